/*
 * Wraps the system calls that change files so that one process-wide observer can watch or fail
 * them. A wrapper fills a Call with the fields its operation uses and passes it with a lambda to
 * observed, which asks the observer, runs the system call and reports the outcome.
 * rename_noreplace tries up to three ways of renaming inside one such call. Errors travel as -1
 * with errno, except that sync_parent_directory turns them into a Result and list_directory
 * returns whatever names it got.
 */
#include "storage/common/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include "text/path_text.hpp"

namespace kestrelbay::file_io {

namespace {

// Not owned: nothing here deletes the observer, so it must outlive its installation. The release
// store pairs with the acquire loads, so a thread that sees the pointer also sees the object
// behind it set up.
std::atomic<Observer*> g_observer{nullptr};

// Runs `run` under the observer, if any, keeping the call's errno.
template <class Run>
auto observed(const Call& call, Run run) -> decltype(run()) {
  Observer* observer = g_observer.load(std::memory_order_acquire);
  if (observer == nullptr) return run();
  if (const int injected = observer->before(call); injected != 0) {
    errno = injected;
    return -1;
  }
  const auto result = run();
  // Saved before after() runs, because the observer may itself make calls that change errno.
  const int error = result < 0 ? errno : 0;
  observer->after(call, static_cast<long>(result), error);
  errno = error;
  return result;
}

}  // namespace

void set_observer(Observer* observer) { g_observer.store(observer, std::memory_order_release); }

int open(const char* path, int flags, mode_t mode) {
  Call call;
  call.op = Op::Open;
  call.path = path;
  call.flags = flags;
  return observed(call, [&] { return ::open(path, flags, mode); });
}

// A short write is returned as it is, with no loop to finish it. The Call's data span points into
// the caller's buffer and is valid only during the call.
ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) {
  Call call;
  call.op = Op::Write;
  call.fd = fd;
  call.offset = static_cast<std::uint64_t>(offset);
  call.data = std::span(static_cast<const std::uint8_t*>(data), size);
  return observed(call, [&] { return ::pwrite(fd, data, size, offset); });
}

int ftruncate(int fd, off_t length) {
  Call call;
  call.op = Op::Truncate;
  call.fd = fd;
  call.length = static_cast<std::uint64_t>(length);
  return observed(call, [&] { return ::ftruncate(fd, length); });
}

int fdatasync(int fd) {
  Call call;
  call.op = Op::DataSync;
  call.fd = fd;
  return observed(call, [&] { return ::fdatasync(fd); });
}

int fsync(int fd) {
  Call call;
  call.op = Op::Sync;
  call.fd = fd;
  return observed(call, [&] { return ::fsync(fd); });
}

int unlink(const char* path) {
  Call call;
  call.op = Op::Unlink;
  call.path = path;
  return observed(call, [&] { return ::unlink(path); });
}

int rename(const char* from, const char* to) {
  Call call;
  call.op = Op::Rename;
  call.path = from;
  call.to = to;
  return observed(call, [&] { return ::rename(from, to); });
}

namespace {

// The errno a test observer makes the file system answer for `method`,
// else 0.
int lacked(Method method) {
  Observer* observer = g_observer.load(std::memory_order_acquire);
  return observer == nullptr ? 0 : observer->lacks(method);
}

int rename_if_free(const char* from, const char* to) {
  if (const int lacking = lacked(Method::RenameNoReplace); lacking != 0) {
    errno = lacking;
  } else if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  // Only these two codes lead on to the hard link. Others, such as EEXIST for a taken name, are
  // final and reach the caller unchanged.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (const int lacking = lacked(Method::HardLink); lacking != 0) {
    // link never replaces an existing name, so it gives the same exclusivity as the flag.
    errno = lacking;
  } else if (::link(from, to) == 0) {
    // The new name is in place. An old name that cannot be dropped stays
    // as a second name of the file: a temporary's, deleted as an orphan.
    (void)::unlink(from);
    return 0;
  }
  if (errno == EEXIST) return -1;
  // These codes are taken to mean that hard links are not available; anything else is a real
  // failure and ends the attempt.
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS) return -1;
  // The claim is what makes the name ours: a file another process put
  // there first fails it with EEXIST, and one put there later finds it.
  const int claim = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (claim < 0) return -1;
  struct stat claimed {};
  // Device and inode identify the claim for the cleanup below. If they cannot be read, the cleanup
  // deletes nothing.
  const bool known = ::fstat(claim, &claimed) == 0;
  if (::rename(from, to) == 0) {
    ::close(claim);
    return 0;
  }
  // Saved because lstat, unlink and close below may overwrite the rename's errno, which is the one
  // to report.
  const int code = errno;
  // Given back only while it is still the claim, which the open descriptor
  // keeps from sharing its inode number with a file made since.
  struct stat now {};
  if (known && ::lstat(to, &now) == 0 && now.st_dev == claimed.st_dev &&
      now.st_ino == claimed.st_ino) {
    (void)::unlink(to);
  }
  ::close(claim);
  errno = code;
  return -1;
}

}  // namespace

int rename_noreplace(const char* from, const char* to) {
  Call call;
  call.op = Op::Rename;
  call.path = from;
  call.to = to;
  call.no_replace = true;
  return observed(call, [&] { return rename_if_free(from, to); });
}

int rename_exchange(const char* from, const char* to) {
  Call call;
  call.op = Op::Rename;
  call.path = from;
  call.to = to;
  call.exchange = true;
  return observed(call, [&] {
    // Unlike rename_if_free, this has no second way: the errno goes straight back to the caller.
    if (const int lacking = lacked(Method::RenameExchange); lacking != 0) {
      errno = lacking;
      return -1;
    }
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
  });
}

int close(int fd) {
  Call call;
  call.op = Op::Close;
  call.fd = fd;
  return observed(call, [&] { return ::close(fd); });
}

std::vector<std::string> list_directory(const std::filesystem::path& directory) {
  const std::filesystem::path at = directory.empty() ? std::filesystem::path(".") : directory;
  if (Observer* observer = g_observer.load(std::memory_order_acquire)) observer->listing(at);
  std::vector<std::string> names;
  DIR* listed = ::opendir(at.c_str());
  // A folder that cannot be opened gives the same empty list as one without entries.
  if (listed == nullptr) return names;
  while (const dirent* entry = ::readdir(listed)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listed);
  return names;
}

Result<void> sync_parent_directory(const std::filesystem::path& path) {
  std::filesystem::path directory = path.parent_path();
  // A bare file name such as "a.h5" has an empty parent path, which open would refuse.
  if (directory.empty()) directory = ".";
  // This and the fsync and close below are the wrappers of this namespace, so an observer sees
  // them as Open, Sync and Close.
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return fail(
        CoreError::io_errno(errno, fmt::format("cannot open directory {}", text::path_text_lossy(directory))));
  }
  const int rc = fsync(fd);
  // Read before close, which may change errno; it is used only when fsync failed. The descriptor
  // is closed on either outcome, and the result of close is ignored.
  const int code = errno;
  close(fd);
  if (rc != 0) {
    return fail(
        CoreError::io_errno(code, fmt::format("cannot sync directory {}", text::path_text_lossy(directory))));
  }
  return {};
}

}  // namespace kestrelbay::file_io
