// The shared text helpers: UTF-8 well-formedness and hexadecimal bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace kestrelbay::text {
namespace {

using namespace std::string_view_literals;

// The expected offset is that of the sequence's first byte, not of the byte that breaks it:
// "a\xC3(b" gives 1, where C3 stands, although the bracket at 2 is wrong. Truncated means that the
// text ends before the length announced by the lead byte, and it wins over a bad second byte: F0
// wants four bytes and finds two, so the bracket behind it is not looked at.
TEST(Utf8, FindsTheFirstMalformedSequence) {
  using Kind = Utf8Error::Kind;
  struct Case {
    // The rows use the sv suffix so that an embedded zero byte counts as text; a plain literal
    // converted to a view would stop at "plain".
    std::string_view text;
    std::optional<Utf8Error> expected;
  };
  const Case cases[] = {
      {""sv, std::nullopt},
      {"plain\0ascii"sv, std::nullopt},
      {"\xC2\x80 \xE2\x82\xAC \xF0\x9F\x98\x80"sv, std::nullopt},  // U+0080, U+20AC, U+1F600
      {"\xF4\x8F\xBF\xBF"sv, std::nullopt},                         // U+10FFFF, the last
      {"ab\x80"sv, Utf8Error{2, Kind::Invalid}},                    // a lone continuation byte
      {"\xF8\x88\x80\x80\x80"sv, Utf8Error{0, Kind::Invalid}},      // no lead byte
      {"a\xC3(b"sv, Utf8Error{1, Kind::Invalid}},                   // not a continuation
      {"\xC0\xAF"sv, Utf8Error{0, Kind::Invalid}},                  // overlong, two bytes
      {"\xE0\x9F\xBF"sv, Utf8Error{0, Kind::Invalid}},              // overlong, three bytes
      {"\xF0\x8F\xBF\xBF"sv, Utf8Error{0, Kind::Invalid}},          // overlong, four bytes
      {"x\xED\xA0\x80"sv, Utf8Error{1, Kind::Invalid}},             // a surrogate
      {"\xF4\x90\x80\x80"sv, Utf8Error{0, Kind::Invalid}},          // past U+10FFFF
      {"ok\xE2\x82"sv, Utf8Error{2, Kind::Truncated}},              // cut at the end
      {"\xF0("sv, Utf8Error{0, Kind::Truncated}},                   // too short before its shape
      // Around the eight-byte steps over ASCII.
      {"abcdefg\x80"sv, Utf8Error{7, Kind::Invalid}},
      {"abcdefgh\x80"sv, Utf8Error{8, Kind::Invalid}},
      {"abcdefgh\x80ijklmnop"sv, Utf8Error{8, Kind::Invalid}},
      {"abcdefghijklmnop\xE2\x82"sv, Utf8Error{16, Kind::Truncated}},
      {"\xC3\xA9" "abcdefgh\xC3\xA9" "abcdefgh"sv, std::nullopt},
      {"\xC3\xA9" "abcdefghij\xFF"sv, Utf8Error{12, Kind::Invalid}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(first_utf8_error(c.text), c.expected);
    EXPECT_EQ(is_valid_utf8(c.text), !c.expected.has_value());
  }
}

TEST(Utf8, AsciiIsToldByEveryByteOfTheViewAndNoOther) {
  // Views of each length into bytes that are not ASCII on both sides, with
  // one byte of the view made non-ASCII at each place in turn.
  for (std::size_t length = 0; length <= 20; ++length) {
    // Eight bytes of C3 stand on either side of the view, so an eight-byte read that lets a
    // neighbour into its answer makes the expectations below fail.
    std::string bytes(length + 16, '\xC3');
    std::fill_n(bytes.begin() + 8, length, 'a');
    // The view looks into the string's own storage. The string is not resized after this, so the
    // single-byte writes below show through it.
    const std::string_view view(bytes.data() + 8, length);
    SCOPED_TRACE(length);
    EXPECT_TRUE(is_ascii(view));
    EXPECT_TRUE(is_valid_utf8(view));
    for (std::size_t at = 0; at < length; ++at) {
      SCOPED_TRACE(at);
      bytes[8 + at] = '\x80';
      EXPECT_FALSE(is_ascii(view));
      EXPECT_FALSE(is_valid_utf8(view));
      // The byte is put back so that the next round has exactly one non-ASCII byte, at the next
      // place.
      bytes[8 + at] = 'a';
    }
  }
}

// The length comes from the lead byte's bit pattern alone. C0 gives 2 and F7 gives 4 although no
// well-formed sequence starts with them; 0 marks a byte that cannot lead.
TEST(Utf8, SequenceLengthOfLeadBytes) {
  const std::pair<unsigned char, std::size_t> cases[] = {
      {0x00, 1}, {0x7F, 1}, {0x80, 0}, {0xBF, 0}, {0xC0, 2}, {0xDF, 2},
      {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 0}, {0xFF, 0},
  };
  for (const auto& [lead, length] : cases) {
    SCOPED_TRACE(static_cast<int>(lead));
    EXPECT_EQ(utf8_sequence_length(lead), length);
  }
}

// Unlike the length by lead byte, this looks at the whole sequence: zero stands for empty, cut off
// or malformed.
TEST(Utf8, SequenceAtTheStartOfAText) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {""sv, 0},
      {"a\xFF"sv, 1},                 // only the first sequence counts
      {"\xC2\x80z"sv, 2},
      {"\xE2\x82\xAC"sv, 3},
      {"\xF4\x8F\xBF\xBF"sv, 4},
      {"\xE2\x82"sv, 0},             // cut off
      {"\xC1\xBF"sv, 0},             // overlong
      {"\xED\xA0\x80"sv, 0},        // a surrogate
      {"\xF4\x90\x80\x80"sv, 0},   // past U+10FFFF
      {"\x80"sv, 0},                  // a continuation byte
  };
  for (const auto& [text, length] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(utf8_sequence_at(text), length);
  }
}

TEST(Utf8, AppendsTheShortestFormOfEachCodePoint) {
  // The rows sit on both sides of each change of length: 7F takes one byte and 80 two, 7FF two and
  // 800 three, FFFF three and 10000 four.
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'\0', "\0"sv},
      {0x7F, "\x7F"sv},
      {0x80, "\xC2\x80"sv},
      {0x7FF, "\xDF\xBF"sv},
      {0x800, "\xE0\xA0\x80"sv},
      {0xFFFF, "\xEF\xBF\xBF"sv},
      {0x10000, "\xF0\x90\x80\x80"sv},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"sv},
  };
  for (const auto& [code_point, expected] : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(code_point));
    // The text already there must survive, which shows that the bytes are appended.
    std::string out = "x";
    append_utf8(out, code_point);
    EXPECT_EQ(out, "x" + std::string(expected));
    EXPECT_EQ(utf8_sequence_at(std::string_view(out).substr(1)), expected.size());
  }
}

// The whole text must be digits, so a sign, a space or an 0x prefix is refused, though number
// parsers such as strtol take them.
TEST(Hex, ParsesOneOrTwoDigits) {
  struct Case {
    std::string_view digits;
    std::optional<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"00", 0x00}, {"7f", 0x7F}, {"Ab", 0xAB}, {"FF", 0xFF}, {"9", 0x09},
      {"", std::nullopt},    {"100", std::nullopt}, {"g0", std::nullopt}, {"0x", std::nullopt},
      {"+f", std::nullopt},  {"-1", std::nullopt},  {" f", std::nullopt}, {"f ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.digits));
    EXPECT_EQ(parse_hex_byte(c.digits), c.expected);
  }
}

TEST(Hex, DigitValueOfEveryByte) {
  // The counter is an int because an unsigned char would wrap at 255 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, bytes from 128 up arrive as negative values (128 as -128) and must
    // still give -1.
    const char c = static_cast<char>(b);
    int expected = -1;
    if (b >= '0' && b <= '9') expected = b - '0';
    if (b >= 'a' && b <= 'f') expected = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') expected = b - 'A' + 10;
    EXPECT_EQ(hex_digit_value(c), expected) << b;
  }
}

}  // namespace
}  // namespace kestrelbay::text
