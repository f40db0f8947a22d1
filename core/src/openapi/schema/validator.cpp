/*
 * Compiles a JSON Schema into a flat vector of nodes and checks instances against it. Compiler
 * gives each subschema it reaches an index, follows `$ref` through the retriever with resolve_uri,
 * and refuses keywords it does not know. Nodes name one another by index, so a recursive schema is
 * simply a cycle in the vector. Run walks nodes and instance together from node 0, either
 * collecting violations with their JSON pointers or stopping at the first one. Compilation must
 * have succeeded before a Validator exists, and the nodes are only read from then on.
 */
#include "openapi/schema/validator.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace kestrelbay::openapi::schema {

namespace {

// Marks an absent subschema. Zero cannot serve, because node 0 is the root and a `$ref` may point
// back to it.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Bounds the chains of `$ref` that do not descend into the instance (a
// schema that refers to itself in place), so validation always ends.
constexpr std::size_t kMaxValidationDepth = 512;

// One bit for each type, so that a `type` list folds into a single mask: ["string", "null"]
// becomes 32 + 1 = 33.
enum TypeBit : unsigned {
  kNull = 1u << 0,
  kBoolean = 1u << 1,
  kObject = 1u << 2,
  kArray = 1u << 3,
  kNumber = 1u << 4,
  kString = 1u << 5,
  kInteger = 1u << 6,
};

// Names are matched exactly. An unknown one gives nullopt, which makes the compilation fail
// instead of leaving a type that is silently ignored.
std::optional<unsigned> type_bit(std::string_view name) {
  if (name == "null") return kNull;
  if (name == "boolean") return kBoolean;
  if (name == "object") return kObject;
  if (name == "array") return kArray;
  if (name == "number") return kNumber;
  if (name == "string") return kString;
  if (name == "integer") return kInteger;
  return std::nullopt;
}

// A float without a fractional part counts as an integer: 3.0 does, 3.5 does not. The isfinite
// test is needed because infinity equals its own floor.
bool is_integral(const Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// The number bit admits any numeric storage, while the integer bit alone also asks for an integral
// value. With `type` "integer", 2.0 therefore passes and 2.5 fails.
bool has_type(const Json& v, unsigned mask) {
  switch (v.type()) {
    case Json::value_t::null: return (mask & kNull) != 0;
    case Json::value_t::boolean: return (mask & kBoolean) != 0;
    case Json::value_t::object: return (mask & kObject) != 0;
    case Json::value_t::array: return (mask & kArray) != 0;
    case Json::value_t::string: return (mask & kString) != 0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return (mask & kNumber) != 0 || ((mask & kInteger) != 0 && is_integral(v));
    default: return false;
  }
}

// Numbers compared exactly: every int64, uint64 and double is exact in the
// x86-64 long double.
long double as_long_double(const Json& v) {
  // Unsigned must be tested first: is_number_integer is also true for unsigned values, and reading
  // 18446744073709551615 as int64 would turn it into -1.
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
  return static_cast<long double>(v.get<double>());
}

// JSON equality with numbers compared by value (1 equals 1.0).
bool json_equal(const Json& a, const Json& b) {
  // Comes before the type comparison, because 1 and 1.0 are stored under different type tags and
  // would be found unequal there.
  if (a.is_number() && b.is_number()) return as_long_double(a) == as_long_double(b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Walks both objects in step, which works because members iterate in key order: equal objects
    // show the same key at each position, however they were written.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !json_equal(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

// Escapes one key for use in a JSON pointer: "a/b~c" becomes "a~1b~0c". Left as it is, the slash
// would read as a step into another level. Compiler uses this for its memo keys and Run for
// instance paths.
std::string escape_pointer_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Gives -1 for a character that is not a hex digit, which percent_decode takes as a sign to leave
// the text alone.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%7E1" to "~1". An incomplete or malformed escape, such as a final "%4" or "%zz", is
// copied unchanged. Pointer escapes are resolved only afterwards, when the fragment is split into
// tokens.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int a = hex_digit(text[i + 1]);
      const int b = hex_digit(text[i + 2]);
      if (a >= 0 && b >= 0) {
        out += static_cast<char>(a * 16 + b);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

struct UriParts {
  std::string scheme;  // without ':'
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Cuts from the right-hand end inwards: the fragment first, since it may contain '?', then the
// query, since it may contain ':' or '/'. Only then can the colon and slashes of the remainder be
// read as structure.
UriParts split_uri(std::string_view uri) {
  UriParts p;
  if (const auto hash = uri.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(uri.substr(hash + 1));
    uri = uri.substr(0, hash);
  }
  if (const auto q = uri.find('?'); q != std::string_view::npos) {
    p.query = std::string(uri.substr(q + 1));
    uri = uri.substr(0, q);
  }
  const auto colon = uri.find(':');
  const auto slash = uri.find('/');
  // A colon ends a scheme only when it precedes the first slash and has text before it; in "a/b:c"
  // it belongs to the path.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash) && colon > 0) {
    p.scheme = std::string(uri.substr(0, colon));
    uri = uri.substr(colon + 1);
  }
  if (uri.starts_with("//")) {
    uri = uri.substr(2);
    const auto end = uri.find('/');
    // With no further slash, `end` is npos and substr takes the whole remainder, so the path is
    // empty.
    p.authority = std::string(uri.substr(0, end));
    uri = end == std::string_view::npos ? std::string_view() : uri.substr(end);
  }
  p.path = std::string(uri);
  return p;
}

// Resolves "." and ".." with a stack of segments: "/a/b/../c.json" pushes a and b, pops b, pushes
// c.json and gives "/a/c.json". A ".." with nothing left to pop is dropped, so the path cannot
// climb above its root.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  const bool absolute = path.starts_with('/');
  std::size_t i = absolute ? 1 : 0;
  bool trailing_slash = false;
  // The bound is inclusive so that a final slash yields one last empty segment: "/a/" gives "a"
  // and "", which join back to "/a/".
  while (i <= path.size()) {
    const auto end = std::min(path.find('/', i), path.size());
    const std::string_view seg = path.substr(i, end - i);
    trailing_slash = false;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing_slash = true;
    } else if (seg == ".") {
      trailing_slash = true;
    } else {
      out.push_back(seg);
    }
    i = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  // A path that ends in a dot segment names a directory, so "/a/b/.." becomes "/a/". The test
  // avoids doubling the slash when only the root is left.
  if (trailing_slash && !result.ends_with('/')) result += '/';
  return result;
}

// Reverses split_uri, writing the marker of an optional part whenever that part is present, even
// if it is empty.
std::string join_uri(const UriParts& p) {
  std::string out;
  if (!p.scheme.empty()) out += p.scheme + ":";
  if (p.authority) out += "//" + *p.authority;
  out += p.path;
  if (p.query) out += "?" + *p.query;
  if (p.fragment) out += "#" + *p.fragment;
  return out;
}

std::string render(const Json& v) { return to_json_text(v); }

}  // namespace

std::string resolve_uri(std::string_view base, std::string_view reference) {
  UriParts r = split_uri(reference);
  const UriParts b = split_uri(base);
  UriParts t;
  if (!r.scheme.empty()) {
    t = r;
    t.path = remove_dot_segments(r.path);
    return join_uri(t);
  }
  t.scheme = b.scheme;
  if (r.authority) {
    t.authority = r.authority;
    t.path = remove_dot_segments(r.path);
    t.query = r.query;
  } else {
    t.authority = b.authority;
    // A reference such as "#/$defs/a" has no path and stays in the base document, so the path and,
    // unless it brings its own, the query are kept.
    if (r.path.empty()) {
      t.path = b.path;
      t.query = r.query ? r.query : b.query;
    } else {
      if (r.path.starts_with('/')) {
        t.path = remove_dot_segments(r.path);
      } else {
        std::string merged;
        // A base with an authority but no path has no slash to cut at; one is supplied so that the
        // host and the new path do not run together.
        if (b.authority && b.path.empty()) {
          merged = "/" + r.path;
        } else {
          // Replaces what follows the base's last slash: "/TimeSeries/Deterministic.json" with
          // "common.json" gives "/TimeSeries/common.json".
          const auto last = b.path.rfind('/');
          merged = (last == std::string::npos ? std::string() : b.path.substr(0, last + 1)) + r.path;
        }
        t.path = remove_dot_segments(merged);
      }
      t.query = r.query;
    }
  }
  t.fragment = r.fragment;
  return join_uri(t);
}

// The compiled form of one subschema. A keyword that was not written stays at kNone, nullopt or
// empty, and Run skips it. Children are indices and not pointers, because the vector holding the
// nodes grows while they are compiled.
struct Validator::Node {
  // None marks a schema written as an object; the other two stand for the literal schemas true and
  // false.
  enum class Boolean : std::uint8_t { None, True, False };
  Boolean boolean = Boolean::None;
  std::optional<unsigned> type_mask;
  // In the order of the schema, for the message only; the test itself uses the mask.
  std::vector<std::string> type_names;
  std::optional<Json> const_value;
  std::optional<Json> enum_values;  // the array as written
  std::vector<std::string> required;         // as written, for the messages
  std::vector<std::string> required_sorted;  // ascending and unique, for the fast pass
  // Ordered by key, which Run relies on when it merges declared properties with an object's
  // members.
  std::map<std::string, std::size_t, std::less<>> properties;
  std::size_t additional_properties = kNone;
  std::size_t property_names = kNone;
  std::size_t items = kNone;
  std::optional<std::uint64_t> min_items;
  std::optional<Json> minimum;
  std::vector<std::size_t> any_of;
  std::vector<std::size_t> one_of;
  std::size_t not_schema = kNone;
  Json not_text;  // the negated schema as written, for its message
  // Checked in addition to the keywords beside it, not in place of them.
  std::size_t ref = kNone;
};

namespace {

using Node = Validator::Node;


// Holds the state of a single compilation. It keeps references to the retriever and the node
// vector, so both must outlive it. After a failure the vector may contain unfilled nodes and must
// be discarded.
class Compiler {
 public:
  Compiler(const Retriever& retriever, std::vector<Node>& nodes) : retriever_(retriever), nodes_(nodes) {}

  std::expected<void, std::string> compile_root(const Json& document, const std::string& base_uri) {
    const std::string doc_uri = without_fragment(base_uri);
    // Registered before compiling, so that references to the document's own URI find it here and
    // do not go to the retriever.
    documents_.emplace(doc_uri, document);
    // With an empty node vector the root gets index 0, which is where validate and is_valid start.
    auto root = compile_at(doc_uri, {});
    if (!root) return std::unexpected(root.error());
    return {};
  }

 private:
  static std::string without_fragment(std::string_view uri) {
    return std::string(uri.substr(0, std::min(uri.find('#'), uri.size())));
  }

  // Fetches a document at most once. The returned pointers stay good while more documents are
  // added, because an unordered_map does not move its elements on rehashing; fill depends on that,
  // as it holds a schema reference while it recurses.
  std::expected<const Json*, std::string> document(const std::string& uri) {
    if (auto it = documents_.find(uri); it != documents_.end()) return &it->second;
    auto fetched = retriever_(uri);
    if (!fetched) return std::unexpected(fetched.error());
    return &documents_.emplace(uri, std::move(*fetched)).first->second;
  }

  // The node of the subschema at `tokens` inside the document `doc_uri`,
  // compiled once.
  std::expected<std::size_t, std::string> compile_at(const std::string& doc_uri,
                                                     const std::vector<std::string>& tokens) {
    std::string pointer;
    for (const auto& t : tokens) pointer += "/" + escape_pointer_token(t);
    const std::string key = doc_uri + "#" + pointer;
    // The node found may still be in the middle of being filled, which is enough here because
    // callers store only its index.
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    const Json* doc = KB_TRY(document(doc_uri));
    const Json* at = doc;
    for (const auto& t : tokens) {
      // Follows the tokens down from the document's root. In an array a token must be a decimal
      // position inside it, as "0" is in anyOf/0.
      if (at->is_object() && at->contains(t)) {
        at = &(*at)[t];
      } else if (at->is_array() && !t.empty() && t.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoull(t) < at->size()) {
        at = &(*at)[std::stoull(t)];
      } else {
        return std::unexpected(fmt::format("unresolvable reference {}", key));
      }
    }
    // The slot and its memo entry must exist before fill runs. A schema that refers back to itself
    // then finds this index; otherwise it would be compiled again without end.
    const std::size_t index = nodes_.size();
    nodes_.emplace_back();
    memo_.emplace(key, index);
    auto ok = fill(index, *at, doc_uri, tokens, key);
    if (!ok) return std::unexpected(ok.error());
    return index;
  }

  // Accepts integral floats, so `minItems` may be written as 2.0; 2.5 and -1 are refused.
  static std::expected<std::uint64_t, std::string> non_negative_integer(const Json& v, std::string_view what,
                                                                        std::string_view at) {
    if (!is_integral(v) || as_long_double(v) < 0) {
      return std::unexpected(fmt::format("{} at {} must be a non-negative integer", what, at));
    }
    return static_cast<std::uint64_t>(as_long_double(v));
  }

  // Takes the tokens by value, because each child extends its own copy. From {"$defs", "a"},
  // adding "properties" and "id" leads to the pointer /$defs/a/properties/id.
  std::expected<std::size_t, std::string> child(const std::string& doc_uri, std::vector<std::string> tokens,
                                                std::initializer_list<std::string_view> more) {
    for (auto m : more) tokens.emplace_back(m);
    return compile_at(doc_uri, tokens);
  }

  // Checks the form of each keyword and compiles the subschemas below this one. The first problem
  // ends the whole compilation, with `where` giving the URI and pointer of the schema at fault.
  std::expected<void, std::string> fill(std::size_t index, const Json& schema, const std::string& doc_uri,
                                        const std::vector<std::string>& tokens, const std::string& where) {
    if (schema.is_boolean()) {
      nodes_[index].boolean = schema.get<bool>() ? Node::Boolean::True : Node::Boolean::False;
      return {};
    }
    if (!schema.is_object()) return std::unexpected(fmt::format("schema at {} is neither an object nor a boolean", where));
    // Refuse unknown keywords before any reference is followed, so the
    // refusal names the keyword rather than a consequence of ignoring it.
    static constexpr std::string_view kKeywords[] = {
        "$schema", "title", "description", "$comment", "default", "discriminator", "readOnly", "format",
        "$defs", "type", "const", "enum", "required", "properties", "additionalProperties", "propertyNames",
        "items", "minItems", "minimum", "anyOf", "oneOf", "not", "$ref"};
    for (const auto& [keyword, value] : schema.items()) {
      (void)value;
      if (std::find(std::begin(kKeywords), std::end(kKeywords), keyword) == std::end(kKeywords)) {
        return std::unexpected(fmt::format("unsupported keyword `{}` at {}", keyword, where));
      }
    }
    // Built apart from nodes_: compiling a child may grow the vector, and a reference to
    // nodes_[index] would then dangle.
    Node node;
    for (const auto& [keyword, value] : schema.items()) {
      if (keyword == "$schema" || keyword == "title" || keyword == "description" || keyword == "$comment") {
        if (!value.is_string()) return std::unexpected(fmt::format("`{}` at {} must be a string", keyword, where));
      } else if (keyword == "default" || keyword == "discriminator") {
        // Annotations.
      } else if (keyword == "readOnly") {
        if (!value.is_boolean()) return std::unexpected(fmt::format("`readOnly` at {} must be a boolean", where));
      } else if (keyword == "format") {
        // Only the keyword's form is checked. Nothing is stored in the node, so validation does
        // not enforce the format on instances.
        if (!value.is_string()) return std::unexpected(fmt::format("`format` at {} must be a string", where));
      } else if (keyword == "$defs") {
        if (!value.is_object()) return std::unexpected(fmt::format("`$defs` at {} must be an object", where));
        for (const auto& [name, sub] : value.items()) {
          (void)sub;
          // Definitions are compiled even if no `$ref` uses them, so an unsupported keyword in an
          // unused one is refused too. The index is dropped; a later reference gets it from the
          // memo.
          KB_TRY(child(doc_uri, tokens, {"$defs", name}));
        }
      } else if (keyword == "type") {
        unsigned mask = 0;
        std::vector<std::string> names;
        auto add = [&](const Json& t) -> bool {
          if (!t.is_string()) return false;
          auto bit = type_bit(t.get<std::string>());
          if (!bit) return false;
          mask |= *bit;
          names.push_back(t.get<std::string>());
          return true;
        };
        bool ok = true;
        if (value.is_array()) {
          for (const Json& t : value) ok = ok && add(t);
        } else {
          ok = add(value);
        }
        if (!ok) return std::unexpected(fmt::format("`type` at {} names no JSON type", where));
        node.type_mask = mask;
        node.type_names = std::move(names);
      } else if (keyword == "const") {
        node.const_value = value;
      } else if (keyword == "enum") {
        if (!value.is_array()) return std::unexpected(fmt::format("`enum` at {} must be an array", where));
        node.enum_values = value;
      } else if (keyword == "required") {
        if (!value.is_array()) return std::unexpected(fmt::format("`required` at {} must be an array", where));
        for (const Json& r : value) {
          if (!r.is_string()) return std::unexpected(fmt::format("`required` at {} must list strings", where));
          node.required.push_back(r.get<std::string>());
        }
        // Sorted as object members are, because the merge in Run only moves forward and would miss
        // a name that came out of order.
        node.required_sorted = node.required;
        std::sort(node.required_sorted.begin(), node.required_sorted.end());
        node.required_sorted.erase(std::unique(node.required_sorted.begin(), node.required_sorted.end()),
                                   node.required_sorted.end());
      } else if (keyword == "properties") {
        if (!value.is_object()) return std::unexpected(fmt::format("`properties` at {} must be an object", where));
        for (const auto& [name, sub] : value.items()) {
          (void)sub;
          node.properties.emplace(name, KB_TRY(child(doc_uri, tokens, {"properties", name})));
        }
      } else if (keyword == "additionalProperties") {
        // The value false compiles to a node of its own, which Run recognises in order to name the
        // unexpected member.
        node.additional_properties = KB_TRY(child(doc_uri, tokens, {"additionalProperties"}));
      } else if (keyword == "propertyNames") {
        node.property_names = KB_TRY(child(doc_uri, tokens, {"propertyNames"}));
      } else if (keyword == "items") {
        if (!value.is_object() && !value.is_boolean()) {
          return std::unexpected(fmt::format("unsupported keyword form `items` (an array) at {}", where));
        }
        node.items = KB_TRY(child(doc_uri, tokens, {"items"}));
      } else if (keyword == "minItems") {
        node.min_items = KB_TRY(non_negative_integer(value, "`minItems`", where));
      } else if (keyword == "minimum") {
        if (!value.is_number()) return std::unexpected(fmt::format("`minimum` at {} must be a number", where));
        node.minimum = value;
      } else if (keyword == "anyOf" || keyword == "oneOf") {
        if (!value.is_array() || value.empty()) {
          return std::unexpected(fmt::format("`{}` at {} must be a non-empty array", keyword, where));
        }
        auto& list = keyword == "anyOf" ? node.any_of : node.one_of;
        for (std::size_t i = 0; i < value.size(); ++i) {
          // The position becomes a pointer token, so the second branch of an anyOf is compiled at
          // .../anyOf/1.
          list.push_back(KB_TRY(child(doc_uri, tokens, {keyword, std::to_string(i)})));
        }
      } else if (keyword == "not") {
        node.not_schema = KB_TRY(child(doc_uri, tokens, {"not"}));
        node.not_text = value;
      } else if (keyword == "$ref") {
        if (!value.is_string()) return std::unexpected(fmt::format("`$ref` at {} must be a string", where));
        // The document's URI is the only base needed, since `$id` is not among the supported
        // keywords and cannot set another.
        const std::string target = resolve_uri(doc_uri, value.get<std::string>());
        const auto hash = target.find('#');
        const std::string target_doc = target.substr(0, std::min(hash, target.size()));
        const std::string fragment = hash == std::string::npos ? std::string() : percent_decode(target.substr(hash + 1));
        // What remains is either empty, meaning the whole document, or a JSON pointer. A named
        // anchor such as "#a" is refused.
        if (!fragment.empty() && fragment[0] != '/') {
          return std::unexpected(fmt::format("unsupported keyword form `$ref` to an anchor ({}) at {}", target, where));
        }
        std::vector<std::string> target_tokens;
        std::size_t i = 1;
        // Splits "/$defs/a~1b" into "$defs" and "a/b", starting at 1 to pass the leading slash.
        // The inclusive bound keeps an empty last token after a final slash, while an empty
        // fragment gives no tokens at all.
        while (i <= fragment.size() && !fragment.empty()) {
          const auto end = std::min(fragment.find('/', i), fragment.size());
          std::string token;
          for (std::size_t k = i; k < end; ++k) {
            // Both escapes are undone in one pass from left to right, so "~01" gives "~1".
            // Replacing "~0" first and "~1" afterwards would wrongly turn it into "/".
            if (fragment[k] == '~' && k + 1 < end && fragment[k + 1] == '0') {
              token += '~';
              ++k;
            } else if (fragment[k] == '~' && k + 1 < end && fragment[k + 1] == '1') {
              token += '/';
              ++k;
            } else {
              token += fragment[k];
            }
          }
          target_tokens.push_back(std::move(token));
          i = end + 1;
        }
        // For a recursive schema this is the index of a node still being filled, possibly this
        // very one.
        node.ref = KB_TRY(compile_at(target_doc, target_tokens));
      } else {
        // Reached only if a keyword is added to kKeywords without a branch above, so the two must
        // be extended together.
        return std::unexpected(fmt::format("unsupported keyword `{}` at {}", keyword, where));
      }
    }
    // Stored last, once the children are compiled and nothing more will be appended on behalf of
    // this node.
    nodes_[index] = std::move(node);
    return {};
  }


  const Retriever& retriever_;
  std::vector<Node>& nodes_;
  // Keyed by URI without fragment.
  std::unordered_map<std::string, Json> documents_;
  // From document URI, '#' and escaped pointer to node index.
  std::unordered_map<std::string, std::size_t> memo_;
};

// Lists enum values for a message: [1, 2, 3] reads "1, 2 or 3", and a single value stands alone.
std::string join_values(const Json& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += i + 1 == values.size() ? " or " : ", ";
    out += render(values[i]);
  }
  return out;
}

// Walks the compiled nodes over one instance. It keeps nothing but a reference to the nodes; the
// path, the error list and the depth are handed down from call to call.
class Run {
 public:
  explicit Run(const std::vector<Node>& nodes) : nodes_(nodes) {}

  // Collects into `errors`, or with none stops at the first violation.
  // Returns whether the instance conforms.
  bool check(std::size_t index, const Json& v, std::string& path, std::vector<ValidationError>* errors,
             std::size_t depth) {
    const Node& n = nodes_[index];
    // Each nested check adds one, whether it follows a `$ref` or goes down into a member or item.
    // A deeply nested instance can therefore reach the limit as well: depth 512 is still checked,
    // 513 is reported.
    if (depth > kMaxValidationDepth) return report(errors, path, "schema reference chain too deep");
    if (n.boolean == Node::Boolean::True) return true;
    if (n.boolean == Node::Boolean::False) {
      if (errors == nullptr) return false;
      return report(errors, path, fmt::format("False schema does not allow {}", render(v)));
    }
    // Matters to the collecting pass, which goes on after a violation and returns the combined
    // outcome at the end.
    bool ok = true;
    // Builds the message only when it is collected: the fast pass, and
    // every branch tried by anyOf, oneOf and not, format nothing.
    auto failed = [&](auto&& message) {
      ok = false;
      if (errors != nullptr) report(errors, path, message());
      // True tells the caller to return at once, which is the case only in the fast pass.
      return errors == nullptr;
    };
    // Continues with the node's other keywords afterwards, so a schema may narrow what it refers
    // to.
    if (n.ref != kNone) {
      if (!check(n.ref, v, path, errors, depth + 1)) {
        ok = false;
        if (errors == nullptr) return false;
      }
    }
    if (n.type_mask && !has_type(v, *n.type_mask)) {
      const auto message = [&] {
        std::string names;
        for (std::size_t i = 0; i < n.type_names.size(); ++i) {
          if (i > 0) names += ", ";
          names += "\"" + n.type_names[i] + "\"";
        }
        return fmt::format("{} is not of type{} {}", render(v), n.type_names.size() == 1 ? "" : "s", names);
      };
      if (failed(message)) return false;
    }
    if (n.const_value && !json_equal(v, *n.const_value)) {
      if (failed([&] { return fmt::format("{} was expected", render(*n.const_value)); })) return false;
    }
    if (n.enum_values) {
      bool found = false;
      for (const Json& e : *n.enum_values) found = found || json_equal(v, e);
      if (!found && failed([&] { return fmt::format("{} is not one of {}", render(v), join_values(*n.enum_values)); })) {
        return false;
      }
    }
    // Applies to numbers only; a string passes here, and refusing it is left to `type`. The object
    // and array keywords below likewise skip instances of other kinds.
    if (n.minimum && v.is_number() && as_long_double(v) < as_long_double(*n.minimum)) {
      if (failed([&] { return fmt::format("{} is less than the minimum of {}", render(v), render(*n.minimum)); })) return false;
    }
    if (v.is_object()) {
      // Members, required names and declared properties are all in key
      // order, so they are matched by merging rather than by lookups.
      if (errors == nullptr) {
        // Moves through the members once. With members a, b, c and required a, c it skips b and
        // matches both names; a member key already past the wanted name proves that name missing.
        auto member = v.begin();
        for (const std::string& r : n.required_sorted) {
          while (member != v.end() && member.key() < r) ++member;
          if (member == v.end() || member.key() != r) return false;
        }
      } else {
        // Goes through the names as the schema lists them, so the messages follow that order. The
        // result of failed is ignored because it is false whenever errors are collected.
        for (const std::string& r : n.required) {
          if (!v.contains(r)) failed([&] { return fmt::format("{} is a required property", quote_text(r)); });
        }
      }
      auto next_property = n.properties.begin();
      for (const auto& [key, value] : v.items()) {
        // One string serves the whole walk: a key is appended for the descent and cut off again at
        // this mark. The fast pass leaves the path untouched, as nobody reads it.
        const std::size_t mark = path.size();
        if (errors != nullptr) path += "/" + escape_pointer_token(key);
        while (next_property != n.properties.end() && next_property->first < key) ++next_property;
        const auto prop = next_property != n.properties.end() && next_property->first == key ? next_property
                                                                                             : n.properties.end();
        bool member_ok = true;
        if (prop != n.properties.end()) {
          member_ok = check(prop->second, value, path, errors, depth + 1);
        } else if (n.additional_properties != kNone) {
          // Members matched by `properties` never come here; this covers only the remaining ones.
          const Node& extra = nodes_[n.additional_properties];
          if (extra.boolean == Node::Boolean::False) {
            // Cut back before reporting, so that the violation points at the object and not at the
            // extra member: "/a" and not "/a/x" for an unexpected x.
            path.resize(mark);
            member_ok = report(errors, path,
                               fmt::format("Additional properties are not allowed ({} was unexpected)", quote_text(key)));
          } else {
            member_ok = check(n.additional_properties, value, path, errors, depth + 1);
          }
        }
        path.resize(mark);
        if (!member_ok) {
          ok = false;
          if (errors == nullptr) return false;
        }
      }
      if (n.property_names != kNone) {
        for (const auto& [key, value] : v.items()) {
          (void)value;
          // The key is checked as a JSON string. The path remains that of the object, since a key
          // has no pointer of its own.
          if (!check(n.property_names, Json(key), path, errors, depth + 1)) {
            ok = false;
            if (errors == nullptr) return false;
          }
        }
      }
    }
    if (v.is_array()) {
      // Too short an array still has its items checked when errors are collected, so both kinds of
      // violation show up together.
      if (n.min_items && v.size() < *n.min_items) {
        if (failed([&] { return fmt::format("{} has less than {} item{}", render(v), *n.min_items, *n.min_items == 1 ? "" : "s"); })) {
          return false;
        }
      }
      if (n.items != kNone) {
        for (std::size_t i = 0; i < v.size(); ++i) {
          const std::size_t mark = path.size();
          if (errors != nullptr) path += "/" + std::to_string(i);
          const bool item_ok = check(n.items, v[i], path, errors, depth + 1);
          path.resize(mark);
          if (!item_ok) {
            ok = false;
            if (errors == nullptr) return false;
          }
        }
      }
    }
    if (!n.any_of.empty()) {
      bool any = false;
      for (std::size_t s : n.any_of) {
        // Branches run without an error list, so a failed anyOf gives one message for the instance
        // and not the complaints of each branch. The first match settles it.
        if (check(s, v, path, nullptr, depth + 1)) {
          any = true;
          break;
        }
      }
      if (!any && failed([&] { return fmt::format("{} is not valid under any of the schemas listed in the 'anyOf' keyword", render(v)); })) {
        return false;
      }
    }
    if (!n.one_of.empty()) {
      std::size_t valid = 0;
      // Every branch is tried, unlike in anyOf, because a second match is a violation too.
      for (std::size_t s : n.one_of) {
        if (check(s, v, path, nullptr, depth + 1)) ++valid;
      }
      if (valid == 0 &&
          failed([&] { return fmt::format("{} is not valid under any of the schemas listed in the 'oneOf' keyword", render(v)); })) {
        return false;
      }
      if (valid > 1 &&
          failed([&] { return fmt::format("{} is valid under more than one of the schemas listed in the 'oneOf' keyword", render(v)); })) {
        return false;
      }
    }
    if (n.not_schema != kNone) {
      // The inner result is inverted: conforming to the negated schema is the violation, and its
      // message quotes that schema as written.
      if (check(n.not_schema, v, path, nullptr, depth + 1) &&
          failed([&] { return fmt::format("{} is not allowed for {}", render(n.not_text), render(v)); })) {
        return false;
      }
    }
    // The fast pass gets here only when nothing failed; the collecting pass also brings back false
    // from violations it has already recorded.
    return ok;
  }

 private:
  // Returns false in either mode, so that a caller can record a violation and give its verdict in
  // one statement.
  static bool report(std::vector<ValidationError>* errors, const std::string& path, std::string message) {
    if (errors != nullptr) errors->push_back(ValidationError{path, std::move(message)});
    return false;
  }

  const std::vector<Node>& nodes_;
};

}  // namespace

std::expected<Validator, std::string> Validator::compile(const Json& document, std::string base_uri,
                                                         const Retriever& retriever) {
  // The Validator keeps only these nodes; the fetched documents and the memo go away with the
  // compiler. Values needed for messages were copied into the nodes for that reason.
  auto nodes = std::make_shared<std::vector<Node>>();
  Compiler compiler(retriever, *nodes);
  if (auto ok = compiler.compile_root(document, base_uri); !ok) return std::unexpected(ok.error());
  return Validator(std::move(nodes));
}

// Errors come in the order in which check meets them, and an empty list means the instance
// conforms. The path starts empty, which is the JSON pointer of the instance itself.
std::vector<ValidationError> Validator::validate(const Json& instance) const {
  std::vector<ValidationError> errors;
  std::string path;
  Run(*nodes_).check(0, instance, path, &errors, 0);
  return errors;
}

bool Validator::is_valid(const Json& instance) const {
  // Required by check's signature, but it stays empty because no errors are collected.
  std::string path;
  return Run(*nodes_).check(0, instance, path, nullptr, 0);
}

}  // namespace kestrelbay::openapi::schema
