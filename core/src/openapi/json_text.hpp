#pragma once
// The JSON text of exchanged rows: a strict reader that produces nlohmann
// values and a compact writer, both of this project's own because the wire
// rules differ from the library's.
//
// Reader invariants: the whole text is one value followed only by blanks
// (space, tab, line feed, carriage return); strings are valid UTF-8 with no raw
// control characters and no lone surrogate escapes; objects keep the last of
// repeated keys; a number without fraction and exponent is an integer when it
// lies in -2^63 .. 2^64-1 (unsigned when not negative), otherwise a float, and
// "-0" is the float -0.0; a number too large for a float is refused, one too
// small reads as zero; nesting deeper than kMaxJsonDepth is refused. The reader
// never recurses, so no input can exhaust the stack.
//
// Writer invariants: no whitespace outside strings; object keys in ascending
// byte order (nlohmann's object map); integers in decimal; floats in their
// shortest round-trip form, always with a fraction or an exponent, non-finite
// ones as null; strings with the escapes \" \\ \b \t \n \f \r, \u00xx for the
// other control characters, everything else as UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "types/error.hpp"

namespace kestrelbay::openapi {

using Json = nlohmann::json;

inline constexpr std::size_t kMaxJsonDepth = 127;

// The value the text holds, or Serde with the reason, line and column.
Result<Json> read_json(std::string_view text);

// Appends the compact text of a value. Containers nest at most as deep as the
// reader allows, so the recursion is bounded.
void write_json(std::string& out, const Json& value);
std::string to_json_text(const Json& value);
void write_json_string(std::string& out, std::string_view text);
void write_json_double(std::string& out, double value);

// A text in double quotes with the writer's escapes, for messages.
std::string quote_text(std::string_view text);

}  // namespace kestrelbay::openapi
