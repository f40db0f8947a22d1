/*
 * Turns one lock attempt into a held lock, an empty optional when no array file is there, or an
 * error; replacing and copying share this path and differ in lock mode and wording.
 */
#include "store/placement_locks.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "store/store_file_names.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

CoreError in_use_refusal(std::string_view purpose, const fs::path& array_path, bool for_writing,
                         std::string_view more) {
  return CoreError::io(IoFailure{
      EWOULDBLOCK, fmt::format("cannot {} the store at {}: another process has it open{}; close "
                               "it there first{}",
                               purpose, display_path(array_path), for_writing ? " for writing" : "",
                               more)});
}

namespace {

// The lock of an array file that is there for the `purpose` ("replace",
// "copy"); none when nothing is.
Result<std::optional<FileLock>> lock_if_present(const fs::path& array_path, bool exclusive,
                                                std::string_view purpose) {
  Result<FileLock> lock = FileLock::acquire(array_path, exclusive);
  if (lock) return std::optional<FileLock>(std::move(*lock));
  // A shared lock is refused only while another holder has it exclusively, so a copy's refusal
  // adds "for writing"; an exclusive lock is refused by readers too, so a replacement's does not.
  if (lock_refused(lock.error())) return fail(in_use_refusal(purpose, array_path, !exclusive));
  // A missing file is success with nothing held: a file created at that name afterwards is not
  // covered. Other failures pass on unchanged.
  if (const auto* io = lock.error().get_if<error::Io>(); io && io->failure.code == ENOENT) {
    return std::optional<FileLock>();
  }
  return fail(std::move(lock).error());
}

}  // namespace

Result<std::optional<FileLock>> lock_for_replacing(const fs::path& array_path) {
  return lock_if_present(array_path, true, "replace");
}

Result<std::optional<FileLock>> lock_for_copying(const fs::path& array_path) {
  return lock_if_present(array_path, false, "copy");
}

}  // namespace kestrelbay
