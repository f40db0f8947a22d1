/*
 * Measures, checks and writes UTF-8 sequences. The lead byte gives the length, utf8_sequence_at
 * decodes that many bytes and rejects what is malformed, and first_utf8_error walks a text on top
 * of both to report where it stops being valid.
 */
#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kestrelbay::text {

// Goes by the bit pattern alone: C0, C1 and F5 to F7 get a length here and are refused by the
// value checks in utf8_sequence_at.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

std::size_t utf8_sequence_at(std::string_view text) {
  if (text.empty()) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t len = utf8_sequence_length(s[0]);
  if (len == 0 || len > text.size()) return 0;
  // The lead byte keeps 7 - len payload bits.
  std::uint32_t cp = s[0] & (0x7Fu >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[k] & 0x3Fu);
  }
  // Indexed by length: the least value that needs that many bytes. C0 80 decodes to 0, below 0x80,
  // so this overlong form is refused.
  static constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kShortest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_utf8(std::string& out, char32_t code_point) {
  const auto cp = static_cast<std::uint32_t>(code_point);
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<Utf8Error> first_utf8_error(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Catalog texts are mostly ASCII; those bytes need no table, and eight of
    // them are passed over at once.
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(static_cast<unsigned char>(text[i]));
    if (len == 0) return Utf8Error{i, Utf8Error::Kind::Invalid};
    // Tested before the continuation bytes are looked at, so a text ending in E2 41 is Truncated,
    // not Invalid.
    if (i + len > text.size()) return Utf8Error{i, Utf8Error::Kind::Truncated};
    if (utf8_sequence_at(text.substr(i, len)) == 0) return Utf8Error{i, Utf8Error::Kind::Invalid};
    i += len;
  }
  return std::nullopt;
}

}  // namespace kestrelbay::text
