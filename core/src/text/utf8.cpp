#include "text/utf8.hpp"

#include <cstdint>

namespace kestrelbay::text {

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

std::optional<Utf8Error> first_utf8_error(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Catalog texts are mostly ASCII; those bytes need no table.
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(s[i]);
    if (len == 1) {
      ++i;
      continue;
    }
    if (len == 0) return Utf8Error{i, Utf8Error::Kind::Invalid};
    if (i + len > n) return Utf8Error{i, Utf8Error::Kind::Truncated};
    // The lead byte keeps 7 - len payload bits.
    std::uint32_t cp = s[i] & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return Utf8Error{i, Utf8Error::Kind::Invalid};
      cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    static constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return Utf8Error{i, Utf8Error::Kind::Invalid};
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace kestrelbay::text
