#pragma once
// Hexadecimal digits to bytes.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrelbay::text {

// The byte that one or two hexadecimal digits (either case) spell; none for
// an empty text, a longer one, or any other character (signs included).
std::optional<std::uint8_t> parse_hex_byte(std::string_view digits);

}  // namespace kestrelbay::text
