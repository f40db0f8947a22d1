#pragma once
// UTF-8 well-formedness: the shortest form of each code point, no surrogates,
// nothing past U+10FFFF.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelbay::text {

// The length of the sequence a lead byte starts: 1 for ASCII, 2 to 4 for a
// multi-byte lead, 0 for a byte that starts none (a continuation byte or
// 0xF8..0xFF).
std::size_t utf8_sequence_length(unsigned char lead);

// The length of the well-formed sequence the text starts with; 0 when it
// starts with none (a malformed or cut-off sequence, or an empty text).
std::size_t utf8_sequence_at(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Where and how a text stops being UTF-8.
struct Utf8Error {
  enum class Kind {
    Invalid,    // the sequence at `offset` is malformed
    Truncated,  // the lead byte at `offset` needs more bytes than remain
  };
  std::size_t offset = 0;
  Kind kind = Kind::Invalid;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// The first malformed sequence of the text; none when it is all UTF-8.
std::optional<Utf8Error> first_utf8_error(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !first_utf8_error(text); }

}  // namespace kestrelbay::text
