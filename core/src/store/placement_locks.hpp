#pragma once
// The locks a call takes on a store's array file before it replaces or
// copies the store, and the refusal it gives when another process has the
// store open.
//
// Owns: which lock each purpose takes (exclusive to replace, shared to
// copy) and the words of the in-use refusal. Never waits for a lock: a
// store another process has open is refused at once, and nothing is
// changed.
#include <filesystem>
#include <optional>
#include <string_view>

#include "storage/common/file_lock.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// The refusal of a call that would `purpose` ("open", "replace", "copy") the
// store at `array_path` while another process has it open (for writing,
// when `for_writing`): Io EWOULDBLOCK "cannot {purpose} the store at {path}:
// another process has it open[ for writing]; close it there first", then
// `more` when given.
CoreError in_use_refusal(std::string_view purpose, const std::filesystem::path& array_path,
                         bool for_writing, std::string_view more = {});

// The exclusive lock of the array file about to be replaced (by a rename
// over it, or its deletion), to be held across the replacement; none when
// nothing is there. Io EWOULDBLOCK naming the file when another process has
// the store open: its writer's next commits would land in a file that is no
// longer the store's.
Result<std::optional<FileLock>> lock_for_replacing(const std::filesystem::path& array_path);

// The shared lock of the array file that a copy reads, to be held while it
// copies the file and its catalog; none when nothing is there. Io
// EWOULDBLOCK naming the file when another process has it open for writing:
// a commit between the two copies would give a copy whose halves disagree.
Result<std::optional<FileLock>> lock_for_copying(const std::filesystem::path& array_path);

}  // namespace kestrelbay
