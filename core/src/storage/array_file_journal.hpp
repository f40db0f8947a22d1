#pragma once
// The rollback journal beside an array file, as the store sees it: where it
// lies, and the settle of a hot one before the store reads, copies or
// replaces the file. What the journal is (its records, the order of its
// writes and syncs, rollback, the file's lock) is the array file's commit
// protocol and stays with the backend (storage/hdf5/journal/); callers above
// storage reach it only through these functions.
//
// Owns: the journal's name beside an array file, and the one settle that
// rolls a hot journal back or refuses it. Never opens the file as a store,
// never changes the file but to roll it back to its last commit, and never
// touches a journal whose file a live writer holds (another process, or
// this process with the file open): that writer owns it.
#include <filesystem>
#include <string_view>

#include "types/error.hpp"

namespace kestrelbay {

// The suffix of the rollback journal's name beside an array file.
inline constexpr std::string_view kArrayFileJournalSuffix = "-journal";

// "<path>-journal": the rollback journal of the array file at `array` while
// the file is written.
std::filesystem::path array_file_journal_path(const std::filesystem::path& array);

// With a hot journal beside the array file at `array`: rolls the file back
// to its last commit (writable) or refuses with IntegrityError naming the
// journal (read-only, when the journal holds changes that reached the file,
// or a journal written for another file or state); a journal whose header
// does not verify, or whose writer changed nothing of the file, is removed
// or rolled back (writable) or left (read-only), with a WARN event. A missing or empty journal is no journal,
// and one whose file a live writer holds is left to that writer.
Result<void> settle_array_file_journal(const std::filesystem::path& array, bool read_only);

}  // namespace kestrelbay
