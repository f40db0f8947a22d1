#include "text/hex.hpp"

#include <string_view>

namespace kestrelbay::text {

// Digit by digit rather than through std::from_chars, the general parser.
std::optional<std::uint8_t> parse_hex_byte(std::string_view digits) {
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    const int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace kestrelbay::text
