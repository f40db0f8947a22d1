#pragma once
// Shared message forms: quoted debug text, shapes in brackets.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrelbay {

// A caller's text as shown in messages: between double quotes, with quotes,
// backslashes and control characters escaped ("\n", "\t", "\r", "\0",
// otherwise "\u{1b}").
std::string debug_quote(std::string_view text);

// A shape as extents in square brackets, separated by ", " ("[24, 3]").
std::string format_shape(std::span<const std::uint64_t> shape);

}  // namespace kestrelbay
