#pragma once
// A file path as message text.
#include <filesystem>
#include <string>

namespace kestrelbay::text {

// The bytes of a path as file APIs that take UTF-8 want them (UTF-8 on
// Windows, the native bytes elsewhere).
std::string path_bytes(const std::filesystem::path& path);

// The path as UTF-8 text, with U+FFFD for bytes that are not.
std::string path_text_lossy(const std::filesystem::path& path);

}  // namespace kestrelbay::text
