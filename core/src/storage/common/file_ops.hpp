#pragma once
// Operations on files that are not about stores: deleting (durably or not),
// copying a file's bytes and forcing a file to disk. Each is built on the
// calls of file_io, so that the observers of file_io (the power-loss and
// fault-injection harnesses) see every change they make.
//
// Owns: the order of their steps (deletions before the one sync of each
// directory). Never decides whose a file is, nor whether it may be
// replaced: the callers above storage have judged that before they call.
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string_view>

#include "types/error.hpp"

namespace kestrelbay {

// Deletes the file; one that is not there counts as deleted.
Result<void> remove_file_if_present(const std::filesystem::path& path);

// Deletes each file that is there, then syncs the directory of those that
// were, so that the deletions are durable before the caller puts a new file
// in their place (a stale journal or log that reappeared after a power cut
// would be taken for the new file's).
Result<void> remove_files_durably(std::span<const std::filesystem::path> paths);
Result<void> remove_files_durably(std::initializer_list<std::filesystem::path> paths);

// Copies the bytes of `from` into a new file `to` with the same permission
// bits, through file_io like every other write of a store's files; an
// existing `to` is refused (EEXIST) or, with `replace`, truncated. The copy
// is not forced to disk. A failure leaves what was written for the caller.
Result<void> copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to,
                                bool replace);

// Io with `code` "cannot rename <from> to <to>": how every failed rename of
// a placing call is told.
CoreError rename_failure(int code, const std::filesystem::path& from,
                         const std::filesystem::path& to);

// Opens the file, forces its data to the storage device and closes it.
Result<void> sync_file_to_disk(const std::filesystem::path& path);

// Makes a new file at `path` (EEXIST when the name is taken) holding
// `bytes`, forced to the storage device. Its name is not synced: that is
// the caller's, with the others of its folder.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kestrelbay
