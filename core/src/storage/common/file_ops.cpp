/*
 * Turns file system calls into steps that either finish or come back as an Io error naming the
 * path. What changes the disk goes through file_io, while the source of a copy is opened and read
 * directly. Copying and creating share pwrite_all, which hands back a bare errno so that its
 * caller can close descriptors first and word the failure afterwards. Where a close comes between
 * a failure and its report, the errno is saved first, since close may overwrite it.
 */
#include "storage/common/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "storage/common/file_io.hpp"
#include "text/path_text.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return text::path_text_lossy(path); }

// Writes all of `size` bytes at `offset` through file_io, across short and
// interrupted writes: 0, or the errno of the write that failed (EIO for one
// that wrote nothing).
int pwrite_all(int fd, const void* data, std::size_t size, off_t offset) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t done = 0; done < size;) {
    // Each round resumes where the last stopped: of 10 bytes at offset 100, a write that takes 4
    // is followed by one of 6 at offset 104.
    const ssize_t put = file_io::pwrite(fd, bytes + done, size - done,
                                        offset + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    // A write of nothing sets no errno, and retrying it could loop forever, so it ends as EIO.
    if (put <= 0) return put < 0 ? errno : EIO;
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

}  // namespace

Result<void> remove_file_if_present(const fs::path& path) {
  if (file_io::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(CoreError::io_errno(errno, fmt::format("cannot delete {}", shown(path))));
}

Result<void> remove_files_durably(std::span<const fs::path> paths) {
  // Points into the caller's span, which outlives the call.
  std::vector<const fs::path*> one_per_directory;
  for (const fs::path& path : paths) {
    if (file_io::unlink(path.c_str()) != 0) {
      // Skipped before its directory is noted: with a/x and a/y deleted and b/z missing, a is
      // synced once and b not at all.
      if (errno == ENOENT) continue;
      return fail(CoreError::io_errno(errno, fmt::format("cannot delete {}", shown(path))));
    }
    const bool seen = std::any_of(one_per_directory.begin(), one_per_directory.end(),
                                  [&](const fs::path* other) {
                                    return other->parent_path() == path.parent_path();
                                  });
    if (!seen) one_per_directory.push_back(&path);
  }
  for (const fs::path* path : one_per_directory) KB_TRY_VOID(file_io::sync_parent_directory(*path));
  return {};
}

Result<void> remove_files_durably(std::initializer_list<fs::path> paths) {
  // The list's array lives until the caller's full expression ends, so the span stays valid
  // throughout the call.
  return remove_files_durably(std::span<const fs::path>(paths.begin(), paths.size()));
}

Result<void> copy_file_contents(const fs::path& from, const fs::path& to, bool replace) {
  auto failure = [&](int code) {
    return CoreError::io_errno(
        code, fmt::format("cannot copy {} to {}", shown(from), shown(to)));
  };
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(failure(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int code = errno;
    ::close(in);
    return fail(failure(code));
  }
  // The mode counts only when the open creates the file; one truncated by `replace` keeps its own
  // bits.
  const int out = file_io::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL),
                                st.st_mode & 07777);
  if (out < 0) {
    const int code = errno;
    ::close(in);
    return fail(failure(code));
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  int code = 0;
  // Reads and writes share the explicit offset `at`, which advances only after a whole block is
  // written. A file of 2.5 MiB needs at least three reads, then one returning 0 to end the loop
  // with `code` still 0.
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(in, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) code = errno;
      break;
    }
    code = pwrite_all(out, buffer.data(), static_cast<std::size_t>(got), at);
    if (code != 0) break;
    at += got;
  }
  ::close(in);
  // A close can report a write error that came late; it counts only when nothing failed earlier,
  // so the first cause is the one told.
  if (file_io::close(out) != 0 && code == 0) code = errno;
  if (code != 0) return fail(failure(code));
  return {};
}

CoreError rename_failure(int code, const fs::path& from, const fs::path& to) {
  return CoreError::io_errno(code,
                             fmt::format("cannot rename {} to {}", shown(from), shown(to)));
}

Result<void> sync_file_to_disk(const fs::path& path) {
  // Without O_CREAT a missing file is an error here, never a new empty one.
  const int fd = file_io::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(CoreError::io_errno(errno, fmt::format("cannot open {}", shown(path))));
  }
  if (file_io::fsync(fd) != 0) {
    const int code = errno;
    file_io::close(fd);
    return fail(CoreError::io_errno(code, fmt::format("cannot sync {}", shown(path))));
  }
  if (file_io::close(fd) != 0) {
    return fail(CoreError::io_errno(errno, fmt::format("cannot close {}", shown(path))));
  }
  return {};
}

Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  const int fd = file_io::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail(CoreError::io_errno(errno, fmt::format("cannot create {}", shown(path))));
  }
  // For failures while the descriptor is still open. `code` is passed by value, so the close
  // inside cannot change it.
  auto failed = [&](int code, std::string_view what) {
    (void)file_io::close(fd);
    return fail(CoreError::io_errno(code, fmt::format("cannot {} {}", what, shown(path))));
  };
  // With empty `bytes` nothing is written, and the new file is still synced and closed.
  if (const int code = pwrite_all(fd, bytes.data(), bytes.size(), 0); code != 0) {
    return failed(code, "write");
  }
  if (file_io::fsync(fd) != 0) return failed(errno, "sync");
  // Not sent through `failed`, which would close the descriptor a second time, when its number may
  // already belong to another open file.
  if (file_io::close(fd) != 0) {
    return fail(CoreError::io_errno(errno, fmt::format("cannot close {}", shown(path))));
  }
  return {};
}

}  // namespace kestrelbay
