#include "text/hex.hpp"

#include <charconv>

namespace kestrelbay::text {

std::optional<std::uint8_t> parse_hex_byte(std::string_view digits) {
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  const char* end = digits.data() + digits.size();
  std::uint8_t value = 0;
  const auto [stop, ec] = std::from_chars(digits.data(), end, value, 16);
  if (ec != std::errc{} || stop != end) return std::nullopt;
  return value;
}

}  // namespace kestrelbay::text
