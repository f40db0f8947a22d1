/*
 * Turns a path into bytes and, from those bytes, into message text: well-formed UTF-8 sequences
 * are copied through, and each byte that starts none becomes U+FFFD.
 */
#include "text/path_text.hpp"

#include <string_view>

#include "text/utf8.hpp"

namespace kestrelbay::text {

std::string path_bytes(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
#else
  return path.native();
#endif
}

std::string path_text_lossy(const std::filesystem::path& path) {
  const std::string native = path_bytes(path);
  std::string out;
  out.reserve(native.size());
  std::size_t i = 0;
  while (i < native.size()) {
    std::string_view rest(native.data() + i, native.size() - i);
    // Find the longest valid prefix one sequence at a time.
    const std::size_t len = utf8_sequence_length(static_cast<unsigned char>(rest[0]));
    if (len != 0 && len <= rest.size() && is_valid_utf8(rest.substr(0, len))) {
      out.append(rest.substr(0, len));
      i += len;
    } else {
      out.append("\xef\xbf\xbd");
      // Just one byte is passed over, so a good character behind a bad lead survives: C3 41 gives
      // U+FFFD and then A.
      ++i;
    }
  }
  return out;
}

}  // namespace kestrelbay::text
