#pragma once
// The limits a store's path keeps: every file the store makes or opens for
// it (the array file and its journal, the catalog and SQLite's journal, log
// and shared-memory files beside it, the temporaries of persists and
// compactions and their journals) has a name within the file system's limit
// for a name (NAME_MAX of its folder), a path within the system's limit for
// a path (PATH_MAX), and a catalog that SQLite can open. Each call that
// makes or opens a store's files checks its path here first, so that a path
// past a limit is refused before anything is made, rather than midway.
#include <filesystem>

#include "types/error.hpp"

namespace kestrelbay {

// Io ENAMETOOLONG naming the limit, the longest name or path the store
// would make for `array_path`, and the longest name or path it allows.
Result<void> check_name_limits(const std::filesystem::path& array_path);

}  // namespace kestrelbay
