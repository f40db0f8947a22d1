// The exchange's JSON reader and writer, the schema validator (against the
// official JSON Schema test suite and the embedded documents), and the row
// readers.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "openapi/json_text.hpp"
#include "openapi/rows.hpp"
#include "openapi/schema/registry.hpp"
#include "openapi/schema/validator.hpp"

namespace kestrelbay::openapi {
namespace {

// Throws on refused text, so a mistake in a test's own JSON ends that test at once instead of
// giving it an empty value.
Json parse(std::string_view text) {
  auto r = read_json(text);
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// Returns the refusal's message and checks that its kind is Serde. Accepted text comes back with
// an "accepted: " prefix, so a case that should have failed shows what was read.
std::string read_error(std::string_view text) {
  auto r = read_json(text);
  if (r) return "accepted: " + to_json_text(*r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Serde);
  return r.error().message();
}

TEST(JsonReader, RefusesMalformedTextWithAClearReason) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Far more brackets than the reader may nest: it must stop at the 128th, as the expected column
  // says, and not recurse through all of them.
  const std::string deep(100000, '[');
  const Case cases[] = {
      {"", "serialization error: EOF while parsing a value at line 1 column 0"},
      {"[1,2", "serialization error: EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "serialization error: EOF while parsing an object at line 1 column 6"},
      {"[\"abc", "serialization error: EOF while parsing a string at line 1 column 5"},
      {"[1,]", "serialization error: expected value at line 1 column 4"},
      {"{\"a\" 1}", "serialization error: expected `:` at line 1 column 6"},
      {"{1:2}", "serialization error: key must be a string at line 1 column 2"},
      {"[1] x", "serialization error: trailing characters at line 1 column 5"},
      {"[1]\f", "serialization error: trailing characters at line 1 column 4"},
      {deep, "serialization error: recursion limit exceeded at line 1 column 128"},
      {"[\"\xff\"]", "serialization error: invalid UTF-8 in string at line 1 column 3"},
      {"[\"\xc0\xaf\"]", "serialization error: invalid UTF-8 in string at line 1 column 3"},
      {"[\"\xed\xa0\x80\"]", "serialization error: invalid UTF-8 in string at line 1 column 3"},
      {"[\"a\nb\"]", "serialization error: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[\"\\x\"]", "serialization error: invalid escape at line 1 column 4"},
      {"[\"\\udc00\"]", "serialization error: lone leading surrogate in hex escape at line 1 column 9"},
      {"[\"\\ud800x\"]", "serialization error: unexpected end of hex escape at line 1 column 9"},
      {"[1e400]", "serialization error: number out of range at line 1 column 2"},
      {"[-1e400]", "serialization error: number out of range at line 1 column 2"},
      {"[1e99999999999999999999]", "serialization error: number out of range at line 1 column 2"},
      {"[\"\\u00g0\"]", "serialization error: invalid escape at line 1 column 7"},
      {std::string("[1") + std::string(400, '0') + "]", "serialization error: number out of range at line 1 column 2"},
      {"[01]", "serialization error: expected `,` or `]` at line 1 column 3"},
      {"[1.]", "serialization error: invalid number at line 1 column 4"},
      {"[-]", "serialization error: invalid number at line 1 column 3"},
      {"[tru]", "serialization error: expected value at line 1 column 2"},
      {"\xef\xbb\xbf[]", "serialization error: expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    // Shortens the trace, since one case is 100000 characters long.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(read_error(c.text), c.message);
  }
}

TEST(JsonReader, NestingUpToTheBoundIsRead) {
  // Exactly kMaxJsonDepth arrays, the innermost one empty; the last check wraps this text in one
  // more pair and expects a refusal.
  const std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(read_json(ok).has_value());
  // Objects count against the same bound as arrays. The scalar in the middle adds no level of its
  // own.
  const std::string objects = [] {
    std::string s;
    for (std::size_t i = 0; i < kMaxJsonDepth; ++i) s += "{\"a\":";
    s += "1";
    for (std::size_t i = 0; i < kMaxJsonDepth; ++i) s += "}";
    return s;
  }();
  EXPECT_TRUE(read_json(objects).has_value());
  EXPECT_FALSE(read_json("[" + ok + "]").has_value());
}

TEST(JsonReader, HoldsNumbersAsTheWireRulesSay) {
  struct Case {
    std::string text;
    Json::value_t type;
    std::string written;
  };
  // Integers keep an integer type as long as they fit 64 bits: 18446744073709551615 is the largest
  // unsigned value, and one more turns into a float. At the low end, -9223372036854775809 becomes
  // the nearest double, which prints as -9223372036854775808.0. "-0" is a float because an integer
  // can't hold the sign of zero. Numbers too small for a double become zero with their sign,
  // unlike numbers too large, which are refused. In the long case the digit 1 stands at decimal
  // place 401, and e+400 shifts it back to 0.1.
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned, "0"},
      {"-0", Json::value_t::number_float, "-0.0"},
      {"-0.0", Json::value_t::number_float, "-0.0"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Json::value_t::number_float, "18446744073709551616.0"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Json::value_t::number_float, "-9223372036854775808.0"},
      {"1.0", Json::value_t::number_float, "1.0"},
      {"1e3", Json::value_t::number_float, "1000.0"},
      {"1E-7", Json::value_t::number_float, "1e-7"},
      {"2.5e-400", Json::value_t::number_float, "0.0"},
      {"-1e-99999999999999999999", Json::value_t::number_float, "-0.0"},
      {"0." + std::string(400, '0') + "1e+400", Json::value_t::number_float, "0.1"},
      {"0.1", Json::value_t::number_float, "0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Json v = parse(c.text);
    EXPECT_EQ(v.type(), c.type);
    EXPECT_EQ(to_json_text(v), c.written);
  }
}

TEST(JsonReader, KeepsTheLastOfRepeatedKeysAndDecodesEscapes) {
  // The whitespace around the object is skipped, and the keys are written in sorted order, not in
  // the order read.
  EXPECT_EQ(to_json_text(parse(" {\"b\":1,\"a\":2,\"b\":3}\r\n")), "{\"a\":2,\"b\":3}");
  EXPECT_EQ(parse("\"\\u00e9\\ud83d\\ude00\\/\\\"\"").get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80/\"");
  EXPECT_EQ(parse("\"\xe2\x82\xac\"").get<std::string>(), "\xe2\x82\xac");
}

TEST(JsonWriter, WritesCompactTextWithTheWireEscapesAndFloatForms) {
  struct Case {
    Json value;
    std::string text;
  };
  // Whole floats keep ".0" so that they read back as floats, and large or tiny ones take an
  // exponent without a plus sign. NaN and infinity have no JSON form and become null. In strings,
  // only the quote, the backslash and control characters below 0x20 are escaped; 0x7f, non-ASCII
  // bytes and the slash go out as they are.
  const Case cases[] = {
      {Json(0.5), "0.5"},
      {Json(50.0), "50.0"},
      {Json(1e-7), "1e-7"},
      {Json(1e21), "1e21"},
      {Json(123456789012.5), "123456789012.5"},
      {Json(std::nan("")), "null"},
      {Json(-INFINITY), "null"},
      {Json(std::string("a\"\\\b\t\n\f\r\x01\x1f\x7f\xc3\xa9/")), "\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9/\""},
      {Json::parse(R"({"z":[1,-2,true,null],"a":{}})"), R"({"a":{},"z":[1,-2,true,null]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json_text(c.value), c.text);
}

// ---------------------------------------------------------------------------
// The official test suite. The installed package carries drafts 3 to 7 only;
// the draft-7 files of the keywords implemented here are run, with the one
// spelling 2020-12 renamed (`definitions` is `$defs`). A case group whose
// schema uses a keyword, or a keyword form, this validator does not implement
// (array-form `items`, `$id`, `maxItems`, ...) is skipped and its reason
// recorded; every other case must give the suite's verdict.

const std::filesystem::path kSuiteRoot = "/usr/share/json-schema-test-suite";

// A file that can't be opened yields empty text, which parse refuses by throwing, so a missing
// suite file can't pass for an empty one.
Json read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse(text);
}

// Renames draft-7 `definitions` to `$defs` in schema positions only, so that
// values of `enum`, `const` and `default` stay as written.
void to_2020_12(Json& schema) {
  // Boolean schemas hold nothing to rename. Array-form `items` also returns here when the first
  // loop below reaches it; the last block of this function handles it.
  if (!schema.is_object()) return;
  // Comes before the loops, so that the schemas just moved to `$defs` are visited there under
  // their new name.
  if (schema.contains("definitions") && !schema.contains("$defs")) {
    schema["$defs"] = std::move(schema["definitions"]);
    schema.erase("definitions");
  }
  if (auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
    std::string text = ref->get<std::string>();
    // Replaces the 14 characters of "#/definitions/" wherever they start, so references into other
    // documents follow too: "a.json#/definitions/b" becomes "a.json#/$defs/b".
    if (auto at = text.find("#/definitions/"); at != std::string::npos) text.replace(at, 14, "#/$defs/");
    *ref = text;
  }
  for (const char* single : {"additionalProperties", "propertyNames", "items", "not", "contains",
                             "additionalItems", "if", "then", "else"}) {
    if (auto it = schema.find(single); it != schema.end()) to_2020_12(*it);
  }
  for (const char* list : {"anyOf", "oneOf", "allOf"}) {
    if (auto it = schema.find(list); it != schema.end() && it->is_array()) {
      for (Json& s : *it) to_2020_12(s);
    }
  }
  // In these maps only the values are schemas. The keys are names chosen by the schema's writer,
  // so a property called `definitions` keeps its name.
  for (const char* map : {"properties", "$defs", "patternProperties", "dependencies"}) {
    if (auto it = schema.find(map); it != schema.end() && it->is_object()) {
      for (auto& [k, s] : it->items()) to_2020_12(s);
    }
  }
  if (auto it = schema.find("items"); it != schema.end() && it->is_array()) {
    for (Json& s : *it) to_2020_12(s);
  }
}

std::expected<Json, std::string> suite_remote(std::string_view uri) {
  constexpr std::string_view kPrefix = "http://localhost:1234/";
  if (!uri.starts_with(kPrefix)) return std::unexpected(std::string("no such remote: ") + std::string(uri));
  const auto file = kSuiteRoot / "remotes" / std::string(uri.substr(kPrefix.size()));
  if (!std::filesystem::exists(file)) return std::unexpected(std::string("no such remote: ") + std::string(uri));
  Json doc = read_file(file);
  // References into this document have had `definitions` rewritten, so the document needs the same
  // renaming or they would not resolve.
  to_2020_12(doc);
  return doc;
}

// Runs each case of the listed files through both the fast check and the collecting one. Groups
// that don't compile are counted by reason, and the totals at the end keep skipping from hiding a
// validator that runs too little.
TEST(SchemaSuite, EveryImplementedKeywordGivesTheSuitesVerdict) {
  if (!std::filesystem::exists(kSuiteRoot / "tests" / "draft7")) GTEST_SKIP() << "json-schema-test-suite is not installed";
  const char* files[] = {"type", "enum", "const", "required", "properties", "additionalProperties",
                         "propertyNames", "items", "minItems", "minimum", "anyOf", "oneOf", "not",
                         "ref", "refRemote", "boolean_schema", "default"};
  std::size_t run_total = 0;
  for (const char* name : files) {
    const Json groups = read_file(kSuiteRoot / "tests" / "draft7" / (std::string(name) + ".json"));
    std::size_t run = 0;
    std::map<std::string, std::size_t> skipped;
    for (const Json& group : groups) {
      Json schema = group["schema"];
      to_2020_12(schema);
      const std::string description = group["description"].get<std::string>();
      // The base URI lies under the prefix that suite_remote serves, so relative references in a
      // schema lead to the suite's remotes.
      auto validator = schema::Validator::compile(schema, "http://localhost:1234/suite.json", suite_remote);
      if (!validator) {
        // Only an unimplemented keyword, or the draft-7 meta-schema (which
        // the package does not ship), may keep a case from running.
        const std::string& why = validator.error();
        const bool meta_schema = why.find("no such remote: http://json-schema.org/draft-07/schema") != std::string::npos;
        // A compile error of another sort fails the test here, so a defect in the compiler can't
        // be booked as a skipped group.
        ASSERT_TRUE(why.starts_with("unsupported keyword") || meta_schema)
            << name << ": " << description << ": " << why;
        // Cuts the location off the message, so that one keyword met in many places adds up under
        // one reason. The sum counts cases, not groups.
        skipped[meta_schema ? "draft-07 meta-schema" : why.substr(0, why.find(" at "))] += group["tests"].size();
        continue;
      }
      for (const Json& test : group["tests"]) {
        const bool expected = test["valid"].get<bool>();
        EXPECT_EQ(validator->is_valid(test["data"]), expected)
            << name << ": " << description << ": " << test["description"].get<std::string>();
        // The collecting pass agrees with the fast one.
        EXPECT_EQ(validator->validate(test["data"]).empty(), expected)
            << name << ": " << description << ": " << test["description"].get<std::string>();
        ++run;
      }
    }
    std::string reasons;
    for (const auto& [reason, n] : skipped) reasons += " [" + reason + ": " + std::to_string(n) + "]";
    std::printf("%-22s %3zu cases run, skipped:%s\n", name, run, reasons.empty() ? " none" : reasons.c_str());
    // A file whose groups were all skipped would otherwise pass without checking anything.
    EXPECT_GT(run, 0u) << name;
    run_total += run;
  }
  // A floor for the whole run: if a change makes the validator refuse keywords it now handles,
  // cases move from run to skipped and this catches the loss.
  EXPECT_GE(run_total, 190u);
}

// An unsupported keyword must stop compilation and not be ignored, because an ignored keyword
// would let invalid rows pass.
TEST(SchemaValidator, RefusesDocumentsItCannotCompile) {
  struct Case {
    std::string schema;
    std::string error;
  };
  const auto none = [](std::string_view uri) -> std::expected<Json, std::string> {
    return std::unexpected("no document at " + std::string(uri));
  };
  // The part after "at" is the base URI plus a JSON pointer to the schema that holds the keyword:
  // "#" is the root, and "#/properties/a" is the schema of property a.
  const Case cases[] = {
      {R"({"maxLength": 3})", "unsupported keyword `maxLength` at vendored:///x.json#"},
      {R"({"properties": {"a": {"$id": "y"}}})", "unsupported keyword `$id` at vendored:///x.json#/properties/a"},
      {R"({"items": [{}]})", "unsupported keyword form `items` (an array) at vendored:///x.json#"},
      {R"({"type": "float"})", "`type` at vendored:///x.json# names no JSON type"},
      {R"({"minItems": -1})", "`minItems` at vendored:///x.json# must be a non-negative integer"},
      {R"({"$ref": "other.json"})", "no document at vendored:///other.json"},
      {R"({"$ref": "#/$defs/missing"})", "unresolvable reference vendored:///x.json#/$defs/missing"},
      {R"({"$ref": "#anchor"})", "unsupported keyword form `$ref` to an anchor (vendored:///x.json#anchor) at vendored:///x.json#"},
      {R"(3)", "schema at vendored:///x.json# is neither an object nor a boolean"},
  };
  for (const Case& c : cases) {
    auto v = schema::Validator::compile(parse(c.schema), "vendored:///x.json", none);
    ASSERT_FALSE(v.has_value()) << c.schema;
    EXPECT_EQ(v.error(), c.error);
  }
}

TEST(SchemaValidator, ASelfReferenceInPlaceEndsWithAnError) {
  // The reference resolves, so compiling succeeds. Checking a value then follows it back to the
  // same schema without moving on in the value, and only a depth limit ends the chain, with the
  // value counted as invalid.
  auto v = schema::Validator::compile(parse(R"({"$ref": "#"})"), "vendored:///x.json", schema::retrieve_vendored);
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->is_valid(Json(1)));
  EXPECT_EQ(v->validate(Json(1)).front().message, "schema reference chain too deep");
}

TEST(SchemaUri, ResolvesReferencesAgainstTheDocumentsBase) {
  using schema::resolve_uri;
  // The reference replaces the last segment of the base path, and its fragment is kept.
  EXPECT_EQ(resolve_uri("vendored:///TimeSeries/SingleTimeSeries.json", "common.json#/$defs/Period"),
            "vendored:///TimeSeries/common.json#/$defs/Period");
  EXPECT_EQ(resolve_uri("vendored:///TimeSeries/SingleTimeSeries.json", "../Core/common.json#/$defs/UnitSystem"),
            "vendored:///Core/common.json#/$defs/UnitSystem");
  // A bare fragment stays within the base document.
  EXPECT_EQ(resolve_uri("vendored:///TimeSeries/common.json", "#/$defs/X"), "vendored:///TimeSeries/common.json#/$defs/X");
  // The base directory is /b/c/, and two steps up lead to the root, which leaves /g.
  EXPECT_EQ(resolve_uri("http://a/b/c/d", "../../g"), "http://a/g");
  EXPECT_EQ(resolve_uri("http://a/b/c/d", "http://x/y"), "http://x/y");
}

TEST(SchemaRegistry, RetrieverServesOnlyEmbeddedDocuments) {
  // The fragment plays no part in choosing the document, and the form without slashes is accepted
  // as well.
  EXPECT_TRUE(schema::retrieve_vendored("vendored:///TimeSeries/common.json#/$defs/Period").has_value());
  EXPECT_TRUE(schema::retrieve_vendored("vendored:TimeSeries/common.json").has_value());
  EXPECT_EQ(schema::retrieve_vendored("http://example.com/a.json").error(),
            "expected a vendored: URI, got http://example.com/a.json");
  // The scheme is compared with its exact case, so a capital V is refused.
  EXPECT_EQ(schema::retrieve_vendored("Vendored:///TimeSeries/common.json").error(),
            "expected a vendored: URI, got Vendored:///TimeSeries/common.json");
  EXPECT_EQ(schema::retrieve_vendored("vendored:///nope.json").error(), "no vendored schema at nope.json");
}

TEST(SchemaRegistry, EveryDocumentCompilesAndTheReservedNamesMatchTheStores) {
  // Compiles each embedded document, so an unsupported keyword or a broken reference in one of
  // them fails here and not at the first import.
  for (std::string_view path : schema::schema_document_paths()) {
    EXPECT_TRUE(schema::compile_schema(path).has_value()) << path;
  }
  EXPECT_EQ(schema::compile_schema("nope.json").error().message(),
            "integrity check failed: nope.json is not one of the vendored schemas");
  for (const char* kind : {"SingleTimeSeries", "NonSequentialTimeSeries", "Deterministic",
                           "DeterministicSingleTimeSeries", "Probabilistic", "Scenarios"}) {
    // The star unwraps the result, and what is left is a pointer. A kind without a schema gives a
    // null pointer and not an error, so callers have to test for null before using it.
    EXPECT_NE(*schema::time_series_validator(kind), nullptr) << kind;
  }
  EXPECT_EQ(*schema::time_series_validator("PersistentTimeSeries"), nullptr);
  // Kind names are matched with their exact case.
  EXPECT_EQ(*schema::time_series_validator("singletimeseries"), nullptr);
  // Validators are compiled once and kept.
  EXPECT_EQ(*schema::time_series_validator("Scenarios"), *schema::time_series_validator("Scenarios"));
  // Equal pointers show that a repeated call returns the same validator object.
  EXPECT_EQ(*schema::supplemental_attribute_validator(), *schema::supplemental_attribute_validator());
}

// A row of the given kind that passes its document.
Json valid_row(std::string_view kind) {
  // Holds the fields of all kinds at once, such as horizon, percentiles and scenario_count, so
  // that one literal serves each of them. That works because the schemas let additional fields
  // pass, as the "comment" case below shows.
  Json row = parse(R"({"association_id":1,"owner_id":1,"owner_type":"G","owner_category":"Component",
      "name":"n","features":{},"uri":"u","element_type":"f64","element_shape":[],
      "initial_timestamp":"2024-01-01T00:00:00Z","resolution":"PT1H","length":3,"horizon":"PT1H",
      "interval":"PT1H","count":1,"percentiles":[0.5],"scenario_count":1})");
  row["time_series_type"] = kind;
  return row;
}

// Gives "valid" or the error text. The two stars unwrap the result and then the pointer, so the
// kind must be one that has a schema; others would dereference null.
std::string wire_error(std::string_view kind, const Json& row, std::size_t index = 0) {
  auto r = schema::validate_wire_row(**schema::time_series_validator(kind), row, index, "time_series_associations");
  return r ? "valid" : r.error().message();
}

TEST(WireRowValidation, ReportsEveryViolationWithItsPointer) {
  const std::string prefix = "invalid parameter: time_series_associations row 0 does not match the TovrinSchemas wire contract: ";
  struct Case {
    std::string kind;
    std::string patch;  // merged into a valid row; null removes a key
    std::string errors;
  };
  // The text before each colon is a JSON pointer to the offending value. It is empty for the row
  // itself, which is why a missing property starts with ": ". Several violations are joined by ";
  // " in key order, so /name comes before /owner_id although the patch lists them the other way
  // round. Some loose values pass on purpose: the timestamp's format isn't checked, only that it
  // is a string. Feature names are compared by exact case, so "name" is reserved and "Name" is
  // allowed.
  const Case cases[] = {
      {"SingleTimeSeries", R"({"uri":null})", R"(: "uri" is a required property)"},
      {"SingleTimeSeries", R"({"association_id":null,"uri":null})",
       R"(: "association_id" is a required property; : "uri" is a required property)"},
      {"SingleTimeSeries", R"({"initial_timestamp":"not a date"})", "valid"},
      {"SingleTimeSeries", R"({"initial_timestamp":5})", R"(/initial_timestamp: 5 is not of type "string")"},
      {"SingleTimeSeries", R"({"comment":"extra"})", "valid"},
      {"SingleTimeSeries", R"({"features":{"name":1}})",
       R"(/features: {"enum":["application_data","array_shape","association_id","component_field","count","data","data_hash","dtype","element_shape","element_type","ext","features","horizon","id","initial_timestamp","interval","length","name","owner_category","owner_id","owner_type","percentiles","quantity_kind","resolution","scenario_count","time_reference","time_series_type","timestamps","timestamps_uri","unit_system","units","uri"]} is not allowed for "name")"},
      {"SingleTimeSeries", R"({"features":{"Name":1,"x":2.5,"y":true,"z":"s"}})", "valid"},
      {"SingleTimeSeries", R"({"features":{"a":[1]}})",
       R"(/features/a: [1] is not valid under any of the schemas listed in the 'anyOf' keyword)"},
      {"SingleTimeSeries", R"({"element_shape":[-1]})", "/element_shape/0: -1 is less than the minimum of 0"},
      {"SingleTimeSeries", R"({"owner_category":"component"})",
       R"(/owner_category: "component" is not one of "Component" or "SupplementalAttribute")"},
      {"SingleTimeSeries", R"({"unit_system":"natural_units"})",
       R"(/unit_system: "natural_units" is not one of "COMPONENT_BASE" or "NATURAL_UNITS")"},
      {"SingleTimeSeries", R"({"unit_system":"NATURAL_UNITS"})", "valid"},
      {"SingleTimeSeries", R"({"time_series_type":"Deterministic"})", R"(/time_series_type: "SingleTimeSeries" was expected)"},
      {"SingleTimeSeries", R"({"array_shape":[]})", "/array_shape: [] has less than 1 item"},
      {"Probabilistic", R"({"percentiles":[]})", "/percentiles: [] has less than 1 item"},
      {"Scenarios", R"({"scenario_count":0})", "/scenario_count: 0 is less than the minimum of 1"},
      {"Deterministic", R"({"count":-1})", "/count: -1 is less than the minimum of 0"},
      {"Deterministic", R"({"owner_id":"1","name":2})",
       R"(/name: 2 is not of type "string"; /owner_id: "1" is not of type "integer")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    Json row = valid_row(c.kind);
    // Follows JSON merge patch rules: {"uri":null} takes uri out of the row, and other values
    // replace or add theirs.
    row.merge_patch(parse(c.patch));
    EXPECT_EQ(wire_error(c.kind, row), c.errors == "valid" ? "valid" : prefix + c.errors);
  }
  // For a value that isn't an object only the type is reported, with no list of missing
  // properties. The index passed in appears as the row number.
  EXPECT_EQ(wire_error("SingleTimeSeries", Json(3), 2),
            "invalid parameter: time_series_associations row 2 does not match the TovrinSchemas wire contract: : 3 is not of type \"object\"");
}

TEST(WireRowValidation, SupplementalRowsNameTheirTable) {
  // The table name and row number in the message come from the arguments, so the caller has to
  // pass the row's real position for the error to point at it.
  auto r = schema::validate_wire_row(**schema::supplemental_attribute_validator(),
                                     parse(R"({"component_id":1,"component_type":"G","attribute_id":2})"), 4,
                                     "supplemental_attribute_associations");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid parameter: supplemental_attribute_associations row 4 does not match the TovrinSchemas wire "
            "contract: : \"attribute_type\" is a required property");
}

// ---------------------------------------------------------------------------
// Row readers

constexpr std::string_view kTsFieldList =
    "`owner_id`, `owner_type`, `owner_category`, `time_series_type`, `name`, `features`, `uri`, "
    "`timestamps_uri`, `data_hash`, `element_type`, `element_shape`, `array_shape`, `time_reference`, "
    "`association_id`, `units`, `quantity_kind`, `unit_system`, `component_field`, `application_data`, "
    "`initial_timestamp`, `resolution`, `length`, `horizon`, `interval`, `count`, `percentiles`, "
    "`scenario_count`";

// Patches a minimal row that has just the required fields and returns "ok" or the reader's error.
// A null in the patch removes the key, so a field that is really null can't be made this way; the
// test below builds such a row directly.
std::string ts_read(const std::string& patch) {
  Json row = parse(R"({"owner_id":1,"owner_type":"G","owner_category":"Component","time_series_type":"SingleTimeSeries",
      "name":"n","features":{},"uri":"u","element_type":"f64","element_shape":[]})");
  row.merge_patch(parse(patch));
  auto r = RawTsRow::from_json(std::move(row));
  return r ? "ok" : r.error();
}

TEST(RowReader, RefusesWhatTheSchemasLeaveOpen) {
  struct Case {
    std::string patch;
    std::string result;
  };
  // "Invalid value" means an integer outside the field's range, and "invalid type" means the wrong
  // sort of value. 9223372036854775808 is one above the largest i64, so it is out of range, while
  // 18446744073709551616 was already read as a float and is refused by type. Floats are refused
  // for integer fields even when whole, and so is -0, which the reader holds as a float. In the
  // last case the name is missing as well, but the unknown field is reported first.
  const Case cases[] = {
      {R"({"comment":"x"})", "unknown field `comment`, expected one of " + std::string(kTsFieldList)},
      {R"({"Name":"x"})", "unknown field `Name`, expected one of " + std::string(kTsFieldList)},
      {R"({"count":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"owner_id":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"owner_id":-9223372036854775808})", "ok"},
      {R"({"owner_id":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"owner_id":-0})", "invalid type: floating point `-0.0`, expected i64"},
      {R"({"owner_id":18446744073709551616})", "invalid type: floating point `18446744073709551616.0`, expected i64"},
      {R"({"length":1.0})", "invalid type: floating point `1.0`, expected usize"},
      {R"({"length":"3"})", "invalid type: string \"3\", expected usize"},
      {R"({"element_shape":[2,-1]})", "invalid value: integer `-1`, expected usize"},
      {R"({"array_shape":{"a":1}})", "invalid type: map, expected a sequence"},
      {R"({"name":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"name":[1]})", "invalid type: sequence, expected a string"},
      {R"({"percentiles":[10,"x"]})", "invalid type: string \"x\", expected f64"},
      {R"({"features":[]})", "invalid type: sequence, expected a map"},
      {R"({"horizon":null,"association_id":null,"percentiles":null,"array_shape":null})", "ok"},
      {R"({"zzz":1,"name":null})", "unknown field `zzz`, expected one of " + std::string(kTsFieldList)},
  };
  for (const Case& c : cases) EXPECT_EQ(ts_read(c.patch), c.result) << c.patch;

  // Null is refused for required fields and for element_shape.
  Json nulls = parse(R"({"owner_id":1,"owner_type":"G","owner_category":"Component","time_series_type":"S",
      "name":"n","features":null,"uri":"u","element_type":"f64","element_shape":[]})");
  // Passes a copy, because the row is changed and read once more below.
  EXPECT_EQ(RawTsRow::from_json(Json(nulls)).error(), "invalid type: null, expected a map");
  nulls["features"] = Json::object();
  nulls["element_shape"] = nullptr;
  EXPECT_EQ(RawTsRow::from_json(std::move(nulls)).error(), "invalid type: null, expected a sequence");
}

TEST(RowReader, ReportsTheFirstMissingFieldInFieldOrder) {
  // The owner_type, name and features fields are all absent, and only the first of them in the
  // field list is named. Once the first two are filled in, the error moves on to features.
  Json row = parse(R"({"owner_id":1,"owner_category":"Component","time_series_type":"S","uri":"u",
      "element_type":"f64","element_shape":[]})");
  EXPECT_EQ(RawTsRow::from_json(Json(row)).error(), "missing field `owner_type`");
  row["owner_type"] = "G";
  row["name"] = "n";
  EXPECT_EQ(RawTsRow::from_json(std::move(row)).error(), "missing field `features`");
}

TEST(RowReader, KeepsTextsFeaturesAndNumbersAsGiven) {
  // The reader takes values as they are and leaves judgement to others: the kind "S" and the
  // array-valued feature are accepted here, though the schema check above refuses an array as a
  // feature.
  Json row = parse(R"({"owner_id":-4,"owner_type":" G ","owner_category":"Component","time_series_type":"S",
      "name":"n","features":{"b":1,"a":[1,2]},"uri":"u","element_type":"f64","element_shape":[2],
      "percentiles":[10,50.5,90],"units":""})");
  const RawTsRow r = *RawTsRow::from_json(std::move(row));
  EXPECT_EQ(r.owner_id, -4);
  EXPECT_EQ(r.owner_type, " G ");
  // An empty text is a value of its own and must not turn into an absent one.
  EXPECT_EQ(r.units, std::optional<std::string>(""));
  EXPECT_EQ(r.element_shape, (std::vector<std::uint64_t>{2}));
  // Whole numbers in the list are widened to doubles, where an integer field would refuse a float.
  EXPECT_EQ(r.percentiles, (std::vector<double>{10.0, 50.5, 90.0}));
  ASSERT_EQ(r.features.size(), 2u);
  // Features come out sorted by name, although "b" was written first.
  EXPECT_EQ(r.features.begin()->first, "a");
  EXPECT_EQ(to_json_text(r.features.at("a")), "[1,2]");
  EXPECT_FALSE(r.horizon.has_value());
}

TEST(RowReader, SupplementalRowsHaveFourFields) {
  // Returns "ok" or the reader's error for a whole row. There is no patching here, so each case
  // below spells out its fields.
  const auto read = [](std::string_view text) {
    auto r = RawSaRow::from_json(parse(text));
    return r ? "ok" : r.error();
  };
  EXPECT_EQ(read(R"({"component_id":1,"component_type":"G","attribute_id":2,"attribute_type":"A"})"), "ok");
  // An additional field is refused even though the four required ones are all present.
  EXPECT_EQ(read(R"({"component_id":1,"component_type":"G","attribute_id":2,"attribute_type":"A","id":3})"),
            "unknown field `id`, expected one of `component_id`, `component_type`, `attribute_id`, `attribute_type`");
  EXPECT_EQ(read(R"({"component_id":9223372036854775808,"component_type":"G","attribute_id":2,"attribute_type":"A"})"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read(R"({"component_id":1,"component_type":"G","attribute_type":"A"})"), "missing field `attribute_id`");
}

}  // namespace
}  // namespace kestrelbay::openapi
