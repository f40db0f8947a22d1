/*
 * Pins the digests of typed arrays, timestamps and feature maps to fixed hex strings, and checks
 * which inputs share a digest and which must differ. For arrays, make or of builds a TypedArray,
 * hash_typed_array turns it into a ContentHash, and hash_hex renders that for comparison.
 * array_message spells out the array layout a second time, so that the hash can be compared with a
 * plain SHA-256 of one buffer. The later tests cover the kinds and order of FeatureValue and the
 * two hex readers, parse_hash_hex with its error messages and hash_from_hex_digits with an empty
 * optional. The tests share no state and run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "hash/content_hash.hpp"
#include "text/hex.hpp"

namespace kestrelbay {
namespace {

using Shape = std::vector<std::uint64_t>;
using Bytes = std::vector<std::uint8_t>;

// Views the characters as unsigned bytes without copying them; the length comes from the view, so
// no terminator is hashed.
std::string digest_hex(std::string_view text) {
  return hash_hex(sha256_digest(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

TEST(Sha256, Fips180Vectors) {
  EXPECT_EQ(digest_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes plus the 0x80 marker and the eight-byte length make 65, one more than a block holds,
  // so the padding spills into a second block.
  EXPECT_EQ(digest_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // 112 bytes leave 48 in the second block, and 48 + 9 = 57 still fits, so here the padding needs
  // no block of its own.
  EXPECT_EQ(digest_hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklm"
                       "nopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
  // A million bytes are exactly 15625 blocks of 64, so the final block holds nothing but padding.
  EXPECT_EQ(digest_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Takes the payload as raw bytes, which lets a test store patterns that no typed value would give.
// The check is EXPECT_TRUE because ASSERT_TRUE returns without a value and so does not compile in
// a function that returns one.
TypedArray make(Dtype dtype, Shape shape, Bytes bytes) {
  auto a = TypedArray::create(dtype, std::move(shape), std::move(bytes));
  EXPECT_TRUE(a.has_value()) << a.error();
  return std::move(a).value();
}

// The element type is named at each call: a braced list gives the compiler nothing to deduce T
// from, and T also selects the dtype.
template <class T>
TypedArray of(std::vector<T> values, Shape shape) {
  auto a = TypedArray::from_slice<T>(values, std::move(shape));
  EXPECT_TRUE(a.has_value()) << a.error();
  return std::move(a).value();
}

// Builds a floating-point value from its exact bit pattern, since NaN signs and payloads cannot be
// spelled as ordinary literals.
double f64_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }
float f32_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// Digests computed independently from the message layout; they are part of
// the on-disk contract and must never change.
TEST(HashTypedArray, PinnedDigests) {
  EXPECT_EQ(hash_hex(hash_typed_array(of<double>({1, 2, 3, 4, 5, 6}, {2, 3}))),
            "5f2094537c6a855c201aa8969ed4cf5a1fdda389964bef468e26bffcd6463e26");
  // A signalling NaN with a negative sign hashes as the canonical quiet NaN.
  EXPECT_EQ(hash_hex(hash_typed_array(of<double>({1.5, f64_bits(0xfff0000000000001ULL), -0.0}, {3}))),
            "d2d7f6a1046a491ce715872f444b8844c54e5f37f720460ce72a1b7edafd0c6a");
  // A negative quiet NaN with payload 0x123; both the sign and the payload have to vanish before
  // hashing.
  EXPECT_EQ(hash_hex(hash_typed_array(of<float>({f32_bits(0xffc00123U), 2.0f}, {2}))),
            "caa6043229f94dd99d9907eed16d581fb8d5b4bf1843bbca7faf0cd0d5a49c52");
  // An empty shape means rank zero, which holds one element, hence the single payload byte.
  EXPECT_EQ(hash_hex(hash_typed_array(make(Dtype::Bool, {}, {1}))),
            "a4d91ef2355eaa42f50ca40ffd1bea24914135f32e58857bb85a94cf558d89a4");
}

TEST(HashTypedArray, NansAreCanonicalButZerosKeepTheirSign) {
  // A double is a NaN when its exponent bits are all ones and its mantissa is not zero. The list
  // has the canonical pattern, its negative, the smallest signalling payload, the largest payload,
  // and a negative signalling one.
  const std::uint64_t nans64[] = {0x7ff8000000000000ULL, 0xfff8000000000000ULL,
                                  0x7ff0000000000001ULL, 0x7fffffffffffffffULL,
                                  0xfff4000000000abcULL};
  // The 0.5 in front puts the NaN at the second element, so replacing it must leave the neighbour
  // before it alone.
  const auto canonical64 = hash_typed_array(of<double>({0.5, f64_bits(nans64[0])}, {2}));
  for (std::uint64_t bits : nans64) {
    EXPECT_EQ(hash_typed_array(of<double>({0.5, f64_bits(bits)}, {2})), canonical64)
        << std::hex << bits;
  }
  // Infinity sits right at the NaN boundary and is hashed as stored.
  EXPECT_NE(hash_typed_array(of<double>({0.5, INFINITY}, {2})), canonical64);
  // The two zeros compare equal as doubles but differ in the sign bit, so equal values do not
  // imply equal digests.
  EXPECT_NE(hash_typed_array(of<double>({0.0}, {1})), hash_typed_array(of<double>({-0.0}, {1})));

  // The same boundaries for 32-bit floats, where infinity is 0x7f800000 and the first NaN pattern
  // is one above it.
  const std::uint32_t nans32[] = {0x7fc00000U, 0xffc00000U, 0x7f800001U, 0xffffffffU};
  const auto canonical32 = hash_typed_array(of<float>({f32_bits(nans32[0])}, {1}));
  for (std::uint32_t bits : nans32) {
    EXPECT_EQ(hash_typed_array(of<float>({f32_bits(bits)}, {1})), canonical32) << std::hex << bits;
  }
  EXPECT_NE(hash_typed_array(of<float>({INFINITY}, {1})), canonical32);
  EXPECT_NE(hash_typed_array(of<float>({0.0f}, {1})), hash_typed_array(of<float>({-0.0f}, {1})));
}

TEST(HashTypedArray, IntegerDtypesAreHashedByteForByte) {
  // Bytes that would be NaNs as floats stay as they are for other dtypes.
  const Bytes nan_like = {0x01, 0, 0, 0, 0, 0, 0xf0, 0x7f};
  // Read as little-endian words, the bytes above are 0x7ff0000000000001 and these are
  // 0x7ff8000000000000. If NaNs were rewritten for these dtypes too, both would hash alike and the
  // checks below would fail.
  const Bytes canonical = {0, 0, 0, 0, 0, 0, 0xf8, 0x7f};
  EXPECT_NE(hash_typed_array(make(Dtype::U64, {1}, nan_like)),
            hash_typed_array(make(Dtype::U64, {1}, canonical)));
  EXPECT_NE(hash_typed_array(make(Dtype::U8, {8}, nan_like)),
            hash_typed_array(make(Dtype::U8, {8}, canonical)));
  // A bool is hashed by its stored byte, not its truth value, so 1 and 2 stay apart.
  EXPECT_NE(hash_typed_array(make(Dtype::Bool, {2}, {0, 1})),
            hash_typed_array(make(Dtype::Bool, {2}, {0, 2})));
}

TEST(HashTypedArray, DtypeAndShapeLeadTheMessage) {
  // 48 bytes fill six 8-byte elements or 48 single bytes, so one payload serves several dtypes and
  // shapes and nothing but the header tells those arrays apart.
  const Bytes bytes(48, 0x11);
  const TypedArray arrays[] = {
      make(Dtype::F64, {2, 3}, bytes), make(Dtype::F64, {3, 2}, bytes),
      make(Dtype::F64, {6}, bytes),    make(Dtype::I64, {2, 3}, bytes),
      make(Dtype::U64, {2, 3}, bytes), make(Dtype::U8, {48}, bytes),
      make(Dtype::U8, {48, 1}, bytes), make(Dtype::F64, {0}, {}),
      make(Dtype::F64, {0, 0}, {}),    make(Dtype::F64, {}, Bytes(8, 0x11)),
      make(Dtype::I64, {0}, {}),
  };
  // Any two equal digests would merge in the set and leave it smaller than the array list.
  std::set<ContentHash> seen;
  for (const auto& a : arrays) seen.insert(hash_typed_array(a));
  EXPECT_EQ(seen.size(), std::size(arrays));
}

// The message built in one piece, to check the streamed digest against.
Bytes array_message(const TypedArray& a) {
  // The layout is the dtype name, a zero byte, the rank, each extent, then the payload. For a 2 by
  // 3 array, 1 + 8 + 16 = 25 bytes stand between name and payload.
  Bytes m(a.dtype().name().begin(), a.dtype().name().end());
  m.push_back(0);
  auto put_u64 = [&](std::uint64_t v) {
    // Writes the lowest byte first whatever the host's byte order, so an extent of 3 becomes 03
    // followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put_u64(a.shape().size());
  for (auto e : a.shape()) put_u64(e);
  // The payload is copied as stored, with no NaN rewriting, so a caller comparing digests must
  // pass an array whose NaNs are already canonical.
  m.insert(m.end(), a.bytes().begin(), a.bytes().end());
  return m;
}

TEST(HashTypedArray, StreamedDigestMatchesTheWholeMessage) {
  // Sizes around the block buffer and the SHA-256 block, with NaNs at the ends
  // and in the middle of runs.
  for (std::size_t n : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 63u, 64u, 500u, 4097u}) {
    SCOPED_TRACE(n);
    std::vector<double> with_nan(n), canonical(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Index 0 and the last index are NaNs at every nonzero size, and for n = 1 they are the same
      // element.
      const bool nan = i % 13 == 0 || i + 1 == n;
      // OR-ing in i + 1 keeps the mantissa nonzero; with zero the pattern would be negative
      // infinity. It also gives each NaN its own payload.
      with_nan[i] = nan ? f64_bits(0xfff0000000000000ULL | (i + 1)) : static_cast<double>(i) * 0.5;
      canonical[i] = nan ? f64_bits(0x7ff8000000000000ULL) : with_nan[i];
    }
    const auto a = of<double>(with_nan, {n});
    EXPECT_EQ(hash_typed_array(a), sha256_digest(array_message(of<double>(canonical, {n}))));

    // Three bytes per row give lengths that are often not multiples of eight, such as 21 bytes for
    // n = 7.
    Bytes raw(n * 3);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7);
    const auto u = make(Dtype::U8, {n, 3}, raw);
    EXPECT_EQ(hash_typed_array(u), sha256_digest(array_message(u)));
  }
}

TEST(HashTimestamps, PinnedDigests) {
  // Even an empty list has a fixed digest of its own.
  EXPECT_EQ(hash_hex(hash_timestamps({})),
            "8242ba26f2aac310e09b5c6589555f92fba9ca74c8f75c499b4bac91de847a93");
  // The -1 pins how negative numbers are encoded.
  const std::int64_t ts[] = {0, 1704067200000, -1};
  EXPECT_EQ(hash_hex(hash_timestamps(ts)),
            "dfb83f4f9c35319811207df5d069cb64cd4440cd11bfe103bbb511a2213a8974");
  // The vector's domain keeps it apart from an i64 array of the same numbers.
  EXPECT_NE(hash_timestamps(ts), hash_typed_array(of<std::int64_t>({0, 1704067200000, -1}, {3})));
}

TEST(HashFeatures, PinnedDigests) {
  EXPECT_EQ(hash_hex(hash_features({})),
            "f0f10eb0149a8828ad7505d73262e3e4a70bfdfed90e4c2e9ce6013758296ede");
  // "Year" sorts before the lower-case names, and the two-byte "é" after them.
  FeatureMap features;
  // The names go in unsorted, so the pinned digest depends on the map's order and not on
  // insertion. That order compares bytes as unsigned: 'Y' is 0x59, 'a' is 0x61, and 0xc3 comes
  // last, whereas signed bytes would put it first.
  features.emplace("\xc3\xa9", std::int64_t{-7});
  features.emplace("weight", 0.25);
  features.emplace("active", true);
  features.emplace("Year", 2030);
  features.emplace("scenario", "high");
  EXPECT_EQ(hash_hex(hash_features(features)),
            "758a3918de349586c31364cb83dc789ad8a44d3af7f65ccfc677a74dc20f6c42");
}

// The number one appears as an integer, a float, a boolean and a string, and zero in similar ways,
// so the kind must be part of what is hashed.
TEST(HashFeatures, KindsAndValuesAreDistinguished) {
  const FeatureMap maps[] = {
      {},
      {{"a", 1}},
      {{"a", 1.0}},
      {{"a", true}},
      {{"a", "1"}},
      {{"a", 0}},
      {{"a", 0.0}},
      {{"a", -0.0}},
      {{"a", false}},
      {{"a", ""}},
      {{"b", 1}},
      {{"a", 1}, {"b", 1}},
      // Length prefixes keep names and values from running together.
      {{"ab", "c"}},
      {{"a", "bc"}},
  };
  std::set<ContentHash> seen;
  for (const auto& m : maps) seen.insert(hash_features(m));
  EXPECT_EQ(seen.size(), std::size(maps));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Negating a NaN flips its sign bit, which must not reach the digest.
  EXPECT_EQ(hash_features({{"x", nan}}), hash_features({{"x", -nan}}));
  EXPECT_EQ(hash_features({{"x", f64_bits(0x7ff0000000000001ULL)}}), hash_features({{"x", nan}}));
}

// A string literal decays to a pointer, and converting a pointer to bool outranks a user-defined
// conversion to std::string. With constructors for just those two, "text" would silently become a
// boolean.
TEST(FeatureValue, KindsFromLiteralsAndTotalOrder) {
  // Literals must land in the kind they spell, never in bool.
  EXPECT_EQ(FeatureValue("text").kind(), FeatureValue::Kind::String);
  EXPECT_EQ(FeatureValue(std::string("text")).kind(), FeatureValue::Kind::String);
  EXPECT_EQ(FeatureValue(3).kind(), FeatureValue::Kind::Integer);
  EXPECT_EQ(FeatureValue(std::int64_t{3}).kind(), FeatureValue::Kind::Integer);
  EXPECT_EQ(FeatureValue(3.0).kind(), FeatureValue::Kind::Float);
  EXPECT_EQ(FeatureValue(false).kind(), FeatureValue::Kind::Boolean);
  EXPECT_EQ(FeatureValue(1).kind_name(), "int");
  EXPECT_EQ(FeatureValue(1.0).kind_name(), "float");
  EXPECT_EQ(FeatureValue(true).kind_name(), "bool");
  EXPECT_EQ(FeatureValue("").kind_name(), "str");

  // The sign decides where a NaN goes: -nan sorts below -inf and nan above inf. The order
  // therefore separates two values to which hash_features gives the same digest.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Ascending: kinds in declaration order, floats in IEEE 754 total order.
  const FeatureValue ascending[] = {
      std::int64_t{INT64_MIN}, -1, 0, std::int64_t{INT64_MAX},
      -nan, -inf, -1.0, -5e-324, -0.0, 0.0, 5e-324, 1.0, inf, nan,
      false, true,
      "", "A", "a", "ab", "\xc3\xa9",
  };
  // Comparing neighbours is enough to pin the whole sequence if the order is transitive. It also
  // covers the steps between kinds, such as INT64_MAX before -nan.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1]) << i;
    EXPECT_NE(ascending[i], ascending[i + 1]) << i;
    // A NaN must equal itself here, unlike with the built-in comparison of doubles.
    EXPECT_EQ(ascending[i], ascending[i]) << i;
  }
}

TEST(HashHex, DigitsSpellEveryByteValueAtEveryPlace) {
  for (std::size_t place = 0; place < 32; ++place) {
    for (int value = 0; value < 256; ++value) {
      ContentHash h;
      // Since 37 is odd, the 32 filler bytes all differ (11, 48, 85 and so on), so a digit pair
      // written to the wrong place shows up.
      for (std::size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
      h.bytes[place] = static_cast<std::uint8_t>(value);
      std::string expected;
      for (const std::uint8_t byte : h.bytes) expected += fmt::format("{:02x}", byte);
      // The array holds 64 characters with no terminator, so the string below is built with an
      // explicit size.
      const std::array<char, 64> digits = hash_hex_digits(h);
      ASSERT_EQ(std::string(digits.data(), digits.size()), expected) << "byte " << value << " at " << place;
    }
  }
}

TEST(HashHex, RoundTripAndCase) {
  const auto h = hash_features({});
  const std::string text = hash_hex(h);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(fmt::format("{}", h), text);
  EXPECT_EQ(parse_hash_hex(text).value(), h);
  std::string upper = text;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_hash_hex(upper).value(), h);

  ContentHash edges;
  // Gives 15 at index 1 and 23 at index 2, so with byte 0 cleared the text opens 00 0f 17;
  // dropping a leading zero digit would shift everything after it.
  for (std::size_t i = 0; i < 32; ++i) edges.bytes[i] = static_cast<std::uint8_t>(i * 8 + 7);
  edges.bytes[0] = 0x00;
  edges.bytes[31] = 0xff;
  EXPECT_EQ(parse_hash_hex(hash_hex(edges)).value(), edges);
  EXPECT_TRUE(hash_hex(edges).starts_with("000f17"));
  EXPECT_TRUE(hash_hex(edges).ends_with("ff"));

  // A "+" and one digit reads as that byte.
  std::string plus = text;
  // The sign is accepted in the first place of a pair; the next test shows it refused in the
  // second.
  plus[0] = '+';
  plus[1] = 'a';
  EXPECT_EQ(parse_hash_hex(plus).value().bytes[0], 0x0a);
}

TEST(HashHex, Refusals) {
  const std::string good(64, 'a');
  struct Case {
    std::string text;
    std::string error;
  };
  // Errors name the byte, not the character: characters 10 and 11 form pair 5, and character 3
  // belongs to pair 1.
  std::string bad5 = good;
  bad5[10] = 'x';
  bad5[11] = 'y';
  std::string minus = good;
  minus[0] = '-';
  minus[1] = '1';
  std::string plus_second = good;
  plus_second[3] = '+';
  std::string lone_blank = good;
  lone_blank[63] = ' ';
  // A two-byte character that straddles a pair.
  std::string utf8 = good.substr(0, 61) + "\xc3\xa9" + "a";
  // The length is counted in bytes, so the UTF-8 text passes with 61 + 2 + 1 = 64. Its two-byte
  // character covers places 61 and 62, spoiling pairs 30 and 31, and the first bad pair is the one
  // reported.
  const Case cases[] = {
      {std::string(63, 'a'), "integrity check failed: hash hex string should be 64 chars, got 63"},
      {std::string(65, 'a'), "integrity check failed: hash hex string should be 64 chars, got 65"},
      {"", "integrity check failed: hash hex string should be 64 chars, got 0"},
      {bad5, "integrity check failed: bad hex byte at 5 in " + bad5},
      {minus, "integrity check failed: bad hex byte at 0 in " + minus},
      {plus_second, "integrity check failed: bad hex byte at 1 in " + plus_second},
      {lone_blank, "integrity check failed: bad hex byte at 31 in " + lone_blank},
      {utf8, "integrity check failed: bad hex byte at 30 in " + utf8},
  };
  for (const auto& c : cases) {
    const auto r = parse_hash_hex(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::IntegrityError);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The digit reader takes eight bytes at a time: every byte value at each
// place of a word must read as the one-byte table reads it.
TEST(HashHex, PlainDigitsAgreeWithTheDigitTable) {
  const std::string base = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0000";
  const ContentHash expected = parse_hash_hex(base).value();
  EXPECT_EQ(hash_from_hex_digits(base), expected);
  // These places are mainly the first and last of the eight-byte words, where a slip in the word
  // arithmetic would show.
  for (const std::size_t place : {0u, 1u, 6u, 7u, 8u, 15u, 16u, 31u, 32u, 47u, 48u, 62u, 63u}) {
    for (int c = 0; c < 256; ++c) {
      std::string text = base;
      text[place] = static_cast<char>(c);
      // The local string called text does not get in the way: a name before :: is looked up among
      // namespaces and types, not variables.
      const int digit = text::hex_digit_value(static_cast<char>(c));
      const std::optional<ContentHash> read = hash_from_hex_digits(text);
      ASSERT_EQ(read.has_value(), digit >= 0) << "byte " << c << " at " << place;
      if (!read) continue;
      ContentHash want = expected;
      // An even place is the high half of its byte. Putting 'f' at place 0 turns 0x01 into 0xf1:
      // the mask clears the upper four bits and the new digit is OR-ed in.
      const int shift = place % 2 == 0 ? 4 : 0;
      want.bytes[place / 2] = static_cast<std::uint8_t>((want.bytes[place / 2] & ~(0x0f << shift)) | (digit << shift));
      EXPECT_EQ(*read, want) << "byte " << c << " at " << place;
    }
  }
  // 63 and 65 digits are both refused, even though each character is a valid digit.
  EXPECT_FALSE(hash_from_hex_digits(base.substr(1)));
  EXPECT_FALSE(hash_from_hex_digits(base + "0"));
}

TEST(ContentHash, OrdersByBytesAndHashes) {
  ContentHash a, b;
  // The first and last bytes disagree on which hash is smaller, so the test fails if comparison
  // starts from the end.
  a.bytes[0] = 0x01;
  b.bytes[0] = 0x10;
  b.bytes[31] = 0x00;
  a.bytes[31] = 0xff;
  EXPECT_LT(a, b);
  // Hex text sorts like the bytes because '0' to '9' come before 'a' to 'f' in ASCII.
  EXPECT_LT(hash_hex(a), hash_hex(b));
  std::unordered_set<ContentHash> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace kestrelbay
