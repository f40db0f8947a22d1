#pragma once
// UTF-8 well-formedness: the shortest form of each code point, no surrogates,
// nothing past U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Whether every byte of the text is ASCII. Catalog texts mostly are, and
// short: a few loads of overlapping words answer without a loop per byte.
inline bool is_ascii(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  auto load = [p]<class Word>(Word, std::size_t at) {
    Word w;
    std::memcpy(&w, p + at, sizeof w);
    return w;
  };
  if (n >= 8) {
    std::uint64_t any = load(std::uint64_t{}, n - 8);
    for (std::size_t i = 0; i + 8 < n; i += 8) any |= load(std::uint64_t{}, i);
    return (any & 0x8080808080808080ull) == 0;
  }
  if (n >= 4) return ((load(std::uint32_t{}, 0) | load(std::uint32_t{}, n - 4)) & 0x80808080u) == 0;
  if (n >= 2) return ((load(std::uint16_t{}, 0) | load(std::uint16_t{}, n - 2)) & 0x8080u) == 0;
  return n == 0 || static_cast<unsigned char>(p[0]) < 0x80;
}

// The first malformed sequence of the text; none when it is all UTF-8.
std::optional<Utf8Error> first_utf8_error(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return is_ascii(text) || !first_utf8_error(text); }

}  // namespace kestrelbay::text
