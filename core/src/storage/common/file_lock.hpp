#pragma once
// The process's locks on array files: one flock per file (by device and
// inode), shared by every holder in this process through counted references.
//
// Invariant: while any FileLock of this process refers to a file, exactly one
// open file description of this process holds the file's flock, and it is the
// table's own descriptor, never one that reads or writes the file. A flock
// belongs to an open file description and two descriptions of one file
// conflict even within one process, so the descriptors that do the I/O carry
// none: closing or reopening them, or renaming the file, never lapses the
// lock. The mode is fixed when the first reference takes it: a shared request
// beside an exclusive lock of this process shares it; an exclusive request
// beside a shared one is refused as the kernel would refuse it (a conversion
// drops the old lock first when it fails, so it is never tried).
//
// A lock is taken on what a path names when it is taken: after the flock, the
// path is checked to still name the locked file (a rename may have put
// another file there between the open and the flock) and the lock is taken
// again on the new file if not.
//
// fork: the child closes its copies of the table's descriptors at once (a
// child that kept them would keep the parent's locks past the parent's close)
// and starts with an empty table; references it inherited release nothing.
// The table's mutex is held across the fork and every descriptor is opened
// under it, so that the child has no copy the table does not know of.
// The descriptors are close-on-exec. They are opened and closed directly, not
// through file_io: they only read, and change nothing on disk.
#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "types/error.hpp"

namespace kestrelbay {

// A file by device and inode: one file under all its names.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

// The file the path names now; Io (with the path) when it cannot be stat'ed.
Result<FileId> file_id_at(const std::filesystem::path& path);

class FileLock {
 public:
  // A reference to this process's lock of the file at `path`, taking it if
  // this process holds none. Io with code EWOULDBLOCK "unable to lock file
  // ..." (the HDF5 library's words) when another process holds a
  // conflicting lock, or this process a shared one and `exclusive` is asked
  // (lock_refused tells these apart from other failures); Io with the
  // path's errno when it cannot be opened. On a file system without locks it
  // succeeds with locked() false. `expected`: the file must be this one
  // (the caller opened it already); if the path names another, Io ESTALE.
  static Result<FileLock> acquire(const std::filesystem::path& path, bool exclusive,
                                  std::optional<FileId> expected = std::nullopt);
  // Another reference to this process's lock of the file, if it holds one.
  static std::optional<FileLock> held(FileId file);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept : entry_(other.entry_) { other.entry_ = nullptr; }
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock() { release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool active() const { return entry_ != nullptr; }
  // Whether the file system took the lock (false: it supports none).
  bool locked() const;
  bool exclusive() const;
  FileId file() const;
  // Drops this reference; the last one of the file releases its lock.
  void release();

  struct Entry;

 private:
  explicit FileLock(Entry* entry) : entry_(entry) {}
  Entry* entry_ = nullptr;
};

// Whether `error` is acquire's refusal of a lock held elsewhere.
bool lock_refused(const CoreError& error);

}  // namespace kestrelbay
