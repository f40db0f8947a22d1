// The names, texts and root attributes of the array file format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hdf5_test_support.hpp"
#include "storage/hdf5/layout.hpp"
#include "version/format_version.hpp"

namespace kestrelbay {
namespace {

using namespace hdf5;

// Checks the storage format's text codecs and root attributes from the outside: what is spelled,
// what is accepted back, and which error text a refusal carries. The codec tests are mostly tables
// of inputs run through one loop, and dataset names are checked in both directions, from key to
// text and from text to key. The attribute tests instead share a fixture that gives each one a
// newly created HDF5 file. The small helpers here build hashes from one repeated byte and pull out
// the error text to compare.
ContentHash hash_from_byte(std::uint8_t b) {
  ContentHash h;
  h.bytes.fill(b);
  return h;
}

// Hex spelling of hash_from_byte(0xcc): 32 bytes of 0xcc give 64 characters 'c'. Tests that mix
// the two rely on this match.
const std::string kHex = std::string(64, 'c');

// An IntegrityError yields its bare text, so expectations need not repeat whatever message() puts
// around it; other kinds fall back to message().
std::string text_of(const CoreError& e) {
  if (const auto* i = e.get_if<error::IntegrityError>()) return i->text;
  return e.message();
}

TEST(PackedDatasetName, SpellsTheKey) {
  const ContentHash ts = hash_from_byte(0xcc);
  // The rows cover both prefixes. A regular spacing ends the name with an ISO 8601 period in its
  // largest unit (3,600,000 ms is PT1H, 12 months is P1Y), while an irregular one ends it with the
  // timestamps hash. An empty shape is spelled "s", and extents are joined with "x".
  struct Row {
    Dtype dtype;
    std::vector<std::uint64_t> shape;
    std::uint64_t length;
    Spacing spacing;
    std::string name;
  } rows[] = {
      {Dtype::F64, {}, 24, Spacing::regular(Period::fixed_millis(3'600'000)), "sts_f64_s_24_PT1H"},
      {Dtype::Bool, {3}, 2, Spacing::regular(Period::months(1)), "sts_bool_3_2_P1M"},
      {Dtype::U8, {2, 2}, 0, Spacing::irregular(ts), "nsts_u8_2x2_0_" + kHex},
      {Dtype::F32, {2, 3}, 96, Spacing::regular(Period::fixed_millis(900'000)), "sts_f32_2x3_96_PT15M"},
      {Dtype::F64, {}, 8760, Spacing::regular(Period::months(12)), "sts_f64_s_8760_P1Y"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(packed_dataset_name(row.dtype, row.shape, row.length, row.spacing), row.name);
    // What the name spells reads back as the same key.
    auto parsed = parse_dataset_name(row.name);
    // Must stop the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << row.name << ": " << parsed.error().message();
    const auto* packed = std::get_if<PackedName>(&*parsed);
    ASSERT_NE(packed, nullptr) << row.name;
    EXPECT_EQ(packed->key.dtype, row.dtype);
    EXPECT_EQ(packed->key.element_shape, row.shape);
    EXPECT_EQ(packed->key.length, row.length);
    EXPECT_EQ(packed->key.spacing, row.spacing);
  }
}

TEST(ParseDatasetName, AcceptsSuffixesAndLenientSpellings) {
  const Spacing hourly = Spacing::regular(Period::fixed_millis(3'600'000));
  // Whatever follows a double underscore is dropped from the key. A plus sign, leading zeros and a
  // lower-case unit are tolerated, and PT60M equals PT1H because both come to 3,600,000 ms.
  for (const char* name : {"sts_f64_s_24_PT1H__7", "sts_f64_s_24_PT1H__anything",
                           "sts_f64_s_+24_PT1h", "sts_f64_s_024_PT60M"}) {
    auto parsed = parse_dataset_name(name);
    ASSERT_TRUE(parsed.has_value()) << name << ": " << parsed.error().message();
    const auto* packed = std::get_if<PackedName>(&*parsed);
    ASSERT_NE(packed, nullptr) << name;
    EXPECT_EQ(packed->key.length, 24u) << name;
    EXPECT_EQ(packed->key.spacing, hourly) << name;
  }
  // The "_h" ending decides first: "foo_h" needs no known prefix, and the next name is a companion
  // although it would otherwise read as a packed name with a suffix.
  EXPECT_TRUE(std::holds_alternative<CompanionName>(parse_dataset_name("foo_h").value()));
  EXPECT_TRUE(std::holds_alternative<CompanionName>(
      parse_dataset_name("sts_f64_s_24_PT1H__1_h").value()));
  auto standalone = parse_dataset_name("arr_" + kHex);
  ASSERT_TRUE(standalone.has_value());
  EXPECT_EQ(std::get<StandaloneName>(*standalone).hash, hash_from_byte(0xcc));
  auto packed_irregular = parse_dataset_name("nsts_i64_s_5_" + kHex + "__3");
  ASSERT_TRUE(packed_irregular.has_value());
  EXPECT_EQ(std::get<PackedName>(*packed_irregular).key.spacing,
            Spacing::irregular(hash_from_byte(0xcc)));
}

TEST(ParseDatasetName, RefusesMalformedNames) {
  const std::string neither = " has neither a 'sts_' nor an 'nsts_' prefix";
  // Each row breaks one part of a name and pins the exact text. A single trailing underscore is no
  // suffix, so "PT1H_" is read whole as a resolution and fails. Shape errors quote only the shape,
  // and the "arr_" row gets the hash parser's own message.
  struct Row {
    std::string name;
    std::string text;
  } rows[] = {
      {"sts_f64_s_24", "bad dataset name sts_f64_s_24"},
      {"sts_f64_s_24_PT1H_", "bad resolution in sts_f64_s_24_PT1H_"},
      {"sts_float64_s_24_PT1H", "bad dtype in sts_float64_s_24_PT1H"},
      {"sts_f64_3x_24_PT1H", "bad element shape '3x'"},
      {"sts_f64_x3_24_PT1H", "bad element shape 'x3'"},
      {"sts_f64_s_-1_PT1H", "bad length in sts_f64_s_-1_PT1H"},
      {"sts_f64_s_24_1H", "bad resolution in sts_f64_s_24_1H"},
      {"nsts_f64_s_24_abc", "bad timestamps hash in nsts_f64_s_24_abc"},
      {"foo", "dataset foo" + neither},
      {"data", "dataset data" + neither},
      {"tsv_" + kHex, "dataset tsv_" + kHex + neither},
      {"arr_12", "hash hex string should be 64 chars, got 2"},
  };
  for (const Row& row : rows) {
    auto parsed = parse_dataset_name(row.name);
    ASSERT_FALSE(parsed.has_value()) << row.name;
    // Checked separately because text_of also returns text for other kinds of error.
    EXPECT_EQ(parsed.error().kind(), CoreError::Kind::IntegrityError) << row.name;
    EXPECT_EQ(text_of(parsed.error()), row.text) << row.name;
  }
}

TEST(CompressionText, WritesAndReadsThePolicy) {
  EXPECT_EQ(compression_text(CompressionPolicy::none()), "none");
  EXPECT_EQ(compression_text({CompressionPolicy::kDeflateShuffle, 3}), "deflate:3:shuffle");
  EXPECT_EQ(compression_text({CompressionPolicy::kDeflate, 6}), "deflate:6:noshuffle");

  const CompressionPolicy fallback = CompressionPolicy::default_policy();
  // Only the exact word "noshuffle" turns shuffling off; "off", "NOSHUFFLE" and an empty third
  // field all leave it on, and a fourth field is ignored. A missing third field, a level above 9,
  // a negative level or another spelling of the first word gives the default policy, not an error.
  struct Row {
    std::optional<std::string> text;
    CompressionPolicy policy;
  } rows[] = {
      {std::nullopt, fallback},
      {"none", CompressionPolicy::none()},
      {"deflate:3:shuffle", {CompressionPolicy::kDeflateShuffle, 3}},
      {"deflate:0:noshuffle", {CompressionPolicy::kDeflate, 0}},
      {"deflate:+7:noshuffle", {CompressionPolicy::kDeflate, 7}},
      {"deflate:07:noshuffle", {CompressionPolicy::kDeflate, 7}},
      {"deflate:9:off", {CompressionPolicy::kDeflateShuffle, 9}},
      {"deflate:9:NOSHUFFLE", {CompressionPolicy::kDeflateShuffle, 9}},
      {"deflate:4:", {CompressionPolicy::kDeflateShuffle, 4}},
      {"deflate:6:noshuffle:extra", {CompressionPolicy::kDeflate, 6}},
      {"deflate:12:noshuffle", fallback},
      {"deflate:300:noshuffle", fallback},
      {"deflate:5", fallback},
      {"Deflate:5:shuffle", fallback},
      {"", fallback},
      {"none ", fallback},
      {"deflate:-1:shuffle", fallback},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_compression_attr(row.text), row.policy) << row.text.value_or("<absent>");
  }
}

TEST(FormatVersion, ParsesThreeDecimalFields) {
  EXPECT_EQ(FormatVersion::parse("0.19.0"), (FormatVersion{0, 19, 0}));
  // A field may carry one plus sign and leading zeros, so "02" reads as 2.
  EXPECT_EQ(FormatVersion::parse("+1.02.+3"), (FormatVersion{1, 2, 3}));
  // The largest 64-bit value is still accepted; the list below holds the next number up, which
  // must be refused and not wrap to 0.
  EXPECT_EQ(FormatVersion::parse("18446744073709551615.0.0"),
            (FormatVersion{UINT64_MAX, 0, 0}));
  for (const char* text : {"0.19", "0.19.0.0", "0..0", "0.-1.0", "0.19.0 ", "0.19.0a", "",
                           "18446744073709551616.0.0", "++1.0.0", "0.+.0"}) {
    EXPECT_EQ(FormatVersion::parse(text), std::nullopt) << text;
  }
  // Fields compare from the left: 18 < 19 decides before 9 and 0 are looked at.
  EXPECT_LT((FormatVersion{0, 18, 9}), (FormatVersion{0, 19, 0}));
  EXPECT_LT((FormatVersion{0, 19, 0}), (FormatVersion{1, 0, 0}));
}

TEST(FormatVersion, OnlyTheCurrentVersionIsReadable) {
  for (bool read_only : {false, true}) {
    auto accepted = check_format_version("0.19.0", read_only);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_FALSE(*accepted);
    // "0.19.00" and "00.19.0" are refused although their fields are numerically those of 0.19.0,
    // so equal numbers are not enough. Text that is no version at all gives the same kind of
    // error.
    for (const char* found : {"0.19.00", "00.19.0", "0.18.9", "0.20.0", "1.0.0", "unspecified"}) {
      auto refused = check_format_version(found, read_only);
      ASSERT_FALSE(refused.has_value()) << found;
      const auto* incompatible = refused.error().get_if<error::IncompatibleFormat>();
      ASSERT_NE(incompatible, nullptr) << found;
      // The error carries the text as it was found, not a normalized version.
      EXPECT_EQ(incompatible->found, found);
      EXPECT_EQ(incompatible->expected, "0.19.0");
    }
  }
}

TEST(ArrayByteLen, MultipliesTheExtents) {
  // 3 * 4 elements of 4 bytes make 48. An empty shape is a scalar with one element, and a zero
  // extent makes the whole array empty.
  EXPECT_EQ(array_byte_len(Dtype::F32, std::vector<std::uint64_t>{3, 4}), 48u);
  EXPECT_EQ(array_byte_len(Dtype::U8, std::vector<std::uint64_t>{}), 1u);
  EXPECT_EQ(array_byte_len(Dtype::F64, std::vector<std::uint64_t>{0, 7}), 0u);
}

class RootAttributes : public ::testing::Test {
 protected:
  void SetUp() override {
    H5Lock lock;
    // H5F_ACC_EXCL fails if the file already exists, so this depends on the directory being new
    // for each test.
    file_ = H5Id(H5Fcreate(dir_.file("attrs.h5").c_str(), H5F_ACC_EXCL, H5P_DEFAULT,
                           H5P_DEFAULT));
    // A fatal failure in SetUp keeps the test body from running with an invalid handle.
    ASSERT_TRUE(file_.valid());
  }
  // Declared before file_ so that it is destroyed after it: the file handle goes first, then the
  // directory.
  hdf5_test::TempDir dir_;
  H5Id file_;
};

TEST_F(RootAttributes, WriteReadReplace) {
  EXPECT_EQ(read_root_attr(file_.get(), "catalog_generation"), std::nullopt);
  ASSERT_TRUE(write_root_attr(file_.get(), "catalog_generation", "first").has_value());
  EXPECT_EQ(read_root_attr(file_.get(), "catalog_generation"), "first");

  // A plain write never overwrites: a second one under the same name fails and the first value
  // stays.
  auto again = write_root_attr(file_.get(), "catalog_generation", "second");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), CoreError::Kind::IntegrityError);
  EXPECT_TRUE(text_of(again.error()).starts_with("hdf5: ")) << text_of(again.error());
  EXPECT_EQ(read_root_attr(file_.get(), "catalog_generation"), "first");

  ASSERT_TRUE(replace_root_attr(file_.get(), "catalog_generation", "second").has_value());
  EXPECT_EQ(read_root_attr(file_.get(), "catalog_generation"), "second");
  // Replacing also works when there is nothing to replace; it then creates the attribute.
  ASSERT_TRUE(replace_root_attr(file_.get(), "fresh", "made by replace").has_value());
  EXPECT_EQ(read_root_attr(file_.get(), "fresh"), "made by replace");
  // An empty string is a stored value and reads back as "", distinct from the nullopt of an absent
  // attribute.
  ASSERT_TRUE(write_root_attr(file_.get(), "empty", "").has_value());
  EXPECT_EQ(read_root_attr(file_.get(), "empty"), "");
  ASSERT_TRUE(write_root_attr(file_.get(), "utf8", "\xc3\xa9t\xc3\xa9").has_value());
  EXPECT_EQ(read_root_attr(file_.get(), "utf8"), "\xc3\xa9t\xc3\xa9");
}

TEST_F(RootAttributes, TextWithNulIsRefusedBeforeTouchingTheFile) {
  // The explicit length keeps the NUL and the "b"; built from the literal alone, the string would
  // end after "a".
  auto refused = write_root_attr(file_.get(), "catalog_generation", std::string("a\0b", 3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(text_of(refused.error()),
            "attr encode: string error: variable length string with internal null");
  H5Lock lock;
  // H5Aexists returns 0 for absent and a negative value on error, so comparing with 0 also rules
  // out a failed query.
  EXPECT_EQ(H5Aexists(file_.get(), "catalog_generation"), 0);
}

TEST_F(RootAttributes, AttributesOfOtherShapesOrTypesReadAsAbsent) {
  H5Lock lock;
  // A one-element array of variable-length strings.
  H5Id str(H5Tcopy(H5T_C_S1));
  H5Tset_size(str.get(), H5T_VARIABLE);
  // Rank 1 with a single element: it holds just one string, yet its dataspace is not scalar, which
  // is the only point under test.
  const hsize_t one = 1;
  H5Id space(H5Screate_simple(1, &one, nullptr));
  H5Id array_attr(H5Acreate2(file_.get(), "listed", str.get(), space.get(), H5P_DEFAULT,
                             H5P_DEFAULT));
  const char* value = "text";
  // For variable-length strings HDF5 expects the address of a char pointer, not the characters
  // themselves.
  ASSERT_GE(H5Awrite(array_attr.get(), str.get(), &value), 0);
  // A scalar number.
  H5Id scalar(H5Screate(H5S_SCALAR));
  H5Id number(H5Acreate2(file_.get(), "number", H5T_NATIVE_INT32, scalar.get(), H5P_DEFAULT,
                         H5P_DEFAULT));
  const std::int32_t n = 3;
  ASSERT_GE(H5Awrite(number.get(), H5T_NATIVE_INT32, &n), 0);
  // A fixed-length string.
  H5Id fixed(H5Tcopy(H5T_C_S1));
  // Four bytes hold "abcd" exactly, with no room for a terminator.
  H5Tset_size(fixed.get(), 4);
  H5Id fixed_attr(H5Acreate2(file_.get(), "fixed", fixed.get(), scalar.get(), H5P_DEFAULT,
                             H5P_DEFAULT));
  ASSERT_GE(H5Awrite(fixed_attr.get(), fixed.get(), "abcd"), 0);

  // All three exist in the file, yet each reads as nullopt, not as an error, so a caller cannot
  // tell them from missing ones.
  EXPECT_EQ(read_root_attr(file_.get(), "listed"), std::nullopt);
  EXPECT_EQ(read_root_attr(file_.get(), "number"), std::nullopt);
  EXPECT_EQ(read_root_attr(file_.get(), "fixed"), std::nullopt);
}

}  // namespace
}  // namespace kestrelbay
