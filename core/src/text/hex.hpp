#pragma once
// Hexadecimal digits to bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrelbay::text {

// The byte that one or two hexadecimal digits (either case) spell; none for
// an empty text, a longer one, or any other character (signs included).
std::optional<std::uint8_t> parse_hex_byte(std::string_view digits);

namespace detail {

// -1 for every byte but the sixteen digits of either case.
inline constexpr auto kHexDigitValues = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<std::int8_t>(10 + i);
    table['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return table;
}();

}  // namespace detail

// The value of one hexadecimal digit of either case, or -1. A table rather
// than comparisons: digits of hashes are random, and branches on them are
// mispredicted.
inline int hex_digit_value(char c) { return detail::kHexDigitValues[static_cast<unsigned char>(c)]; }

}  // namespace kestrelbay::text
