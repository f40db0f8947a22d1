#include "storage/common/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "process/fork_guard.hpp"
#include "text/path_text.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

struct FileLock::Entry {
  FileId file;
  int fd = -1;  // -1 once a fork left it to the parent
  bool exclusive = false;
  bool locked = false;
  std::size_t references = 0;
};

namespace {

// How often a lock is taken again when the path was replaced under it.
constexpr int kAttempts = 8;

struct Table {
  std::mutex mutex;
  std::map<FileId, FileLock::Entry*> entries;
};

Table* the_table = nullptr;  // set once, before its fork steps are enrolled

// fork: the mutex is held across it, so the child finds the table whole,
// with every descriptor of the process's locks in it (they are opened only
// under the mutex).
void before_fork() { the_table->mutex.lock(); }
void after_fork_in_parent() { the_table->mutex.unlock(); }
void after_fork_in_child() {
  Table& t = *the_table;
  for (auto& [file, entry] : t.entries) {
    if (entry->fd >= 0) ::close(entry->fd);
    entry->fd = -1;
  }
  t.entries.clear();
  fork_guard::remake(t.mutex);
}

Table& table() {
  // Never freed: references may be dropped during static destruction.
  static Table* const t = [] {
    the_table = new Table();
    fork_guard::enroll(fork_guard::Rank::FileLocks, {before_fork, after_fork_in_parent, after_fork_in_child});
    return the_table;
  }();
  return *t;
}

FileId id_of(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

CoreError os_error(int code, std::string_view what, const fs::path& path) {
  return CoreError::io_errno(code, fmt::format("{} {}", what, text::path_text_lossy(path)));
}

CoreError refused(const fs::path& path) {
  // The words the library uses for the same refusal.
  return CoreError::io(IoFailure{
      EWOULDBLOCK, fmt::format("unable to lock file {}, errno = {}, error message = '{}'",
                               text::path_text_lossy(path), EWOULDBLOCK, std::strerror(EWOULDBLOCK))});
}

CoreError replaced(const fs::path& path) {
  return CoreError::io(IoFailure{
      ESTALE, fmt::format("cannot lock {}: another file took its name while it was being opened",
                          text::path_text_lossy(path))});
}

// One attempt: the lock of the file the path names at its open.
Result<FileLock::Entry*> lock_once(Table& t, const fs::path& path, bool exclusive,
                                   std::optional<FileId> expected) {
  // The descriptor is opened under the mutex: a fork in between would give
  // the child a copy the table does not know of, which would keep the lock
  // taken on it alive in the child after the parent released it.
  std::lock_guard guard(t.mutex);
  // Non-blocking, so that a FIFO at the path cannot hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error(errno, "cannot open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(os_error(code, "cannot stat", path));
  }
  const FileId file = id_of(st);
  if (expected && file != *expected) {
    ::close(fd);
    return fail(replaced(path));
  }
  if (auto found = t.entries.find(file); found != t.entries.end()) {
    ::close(fd);
    FileLock::Entry* entry = found->second;
    if (exclusive && !entry->exclusive) return fail(refused(path));
    ++entry->references;
    return entry;
  }
  bool locked = true;
  while (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      ::close(fd);
      return fail(refused(path));
    }
    locked = false;  // ENOLCK, ENOTSUP, EOPNOTSUPP, ENOSYS, EINVAL
    break;
  }
  auto* entry = new FileLock::Entry{file, fd, exclusive, locked, 1};
  t.entries.emplace(file, entry);
  return entry;
}

void drop(Table& t, FileLock::Entry* entry) {
  std::lock_guard guard(t.mutex);
  if (--entry->references > 0) return;
  if (entry->fd >= 0) {
    ::close(entry->fd);
    if (auto found = t.entries.find(entry->file); found != t.entries.end() && found->second == entry) {
      t.entries.erase(found);
    }
  }
  delete entry;
}

}  // namespace

Result<FileId> file_id_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno, "cannot stat", path));
  return id_of(st);
}

Result<FileLock> FileLock::acquire(const fs::path& path, bool exclusive, std::optional<FileId> expected) {
  Table& t = table();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    FileLock lock(KB_TRY(lock_once(t, path, exclusive, expected)));
    // A rename between the open and the flock put another file at the path:
    // the lock taken guards nothing that the path names.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && id_of(st) == lock.file()) return lock;
    if (expected) return fail(replaced(path));
  }
  return fail(replaced(path));
}

std::optional<FileLock> FileLock::held(FileId file) {
  Table& t = table();
  std::lock_guard guard(t.mutex);
  auto found = t.entries.find(file);
  if (found == t.entries.end()) return std::nullopt;
  ++found->second->references;
  return FileLock(found->second);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    entry_ = other.entry_;
    other.entry_ = nullptr;
  }
  return *this;
}

bool FileLock::locked() const { return entry_ != nullptr && entry_->locked && entry_->fd >= 0; }
bool FileLock::exclusive() const { return entry_ != nullptr && entry_->exclusive; }
FileId FileLock::file() const { return entry_ != nullptr ? entry_->file : FileId{}; }

void FileLock::release() {
  if (entry_ == nullptr) return;
  drop(table(), entry_);
  entry_ = nullptr;
}

bool lock_refused(const CoreError& error) {
  const auto* io = error.get_if<error::Io>();
  return io != nullptr && io->failure.code == EWOULDBLOCK;
}

}  // namespace kestrelbay
