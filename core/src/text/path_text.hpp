#pragma once
// A file path as message text.
#include <filesystem>
#include <string>

namespace kestrelbay::text {

// The path as UTF-8 text, with U+FFFD for bytes that are not.
std::string path_text_lossy(const std::filesystem::path& path);

}  // namespace kestrelbay::text
