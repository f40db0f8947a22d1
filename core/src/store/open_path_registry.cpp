/*
 * Keeps a process-wide list of open stores, so that a second open of the same store is refused.
 * Registering turns the path into a key, looks up the file it names, and adds an entry under the
 * mutex; the guard handed back holds that entry's serial, by which it later updates or removes the
 * entry. Functions that touch the list lock the mutex first and reach the entries through
 * entries_here, which drops those inherited over a fork.
 */
#include "store/open_path_registry.hpp"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <vector>

#include "process/fork_guard.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::uint64_t serial = 0;
  fs::path key;
  std::optional<FileId> file;
};

struct Registry {
  std::mutex mutex;
  std::vector<Entry> entries;
  std::uint64_t last_serial = 0;
  pid_t process = 0;  // whose entries these are
};

// The registry, emptied first in a child made by fork. The caller holds its
// mutex.
std::vector<Entry>& entries_here(Registry& r) {
  // `process` starts at 0, so the first call in the process also passes here, clearing an empty
  // list and recording the pid.
  if (r.process != ::getpid()) {
    r.entries.clear();
    r.process = ::getpid();
  }
  return r.entries;
}

Registry* the_registry = nullptr;  // set once, before its fork steps are enrolled

Registry& registry() {
  // Never freed: guards may be dropped during static destruction.
  static Registry* const r = [] {
    the_registry = new Registry();
    // Held across a fork, so that the child finds the list whole; the
    // child's own first use then empties it.
    fork_guard::enroll(fork_guard::Rank::OpenPaths,
                       {[] { the_registry->mutex.lock(); }, [] { the_registry->mutex.unlock(); },
                        [] { fork_guard::remake(the_registry->mutex); }});
    return the_registry;
  }();
  return *r;
}

// Component-wise equality: "a//b" and "a/./b" name the same key as "a/b".
bool same_key(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// The last entry fills the gap, so the list keeps no order and `it` must not be advanced
// afterwards; callers return at once.
void remove_entry(std::vector<Entry>& entries, std::vector<Entry>::iterator it) {
  *it = std::move(entries.back());
  entries.pop_back();
}

}  // namespace

OpenPathGuard::OpenPathGuard(fs::path key, std::uint64_t serial)
    : key_(std::move(key)), serial_(serial), process_(::getpid()) {}

OpenPathGuard::OpenPathGuard(OpenPathGuard&& other) noexcept
    : key_(std::move(other.key_)), serial_(other.serial_), process_(other.process_) {
  other.serial_ = 0;
}

OpenPathGuard& OpenPathGuard::operator=(OpenPathGuard&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    serial_ = other.serial_;
    process_ = other.process_;
    other.serial_ = 0;
  }
  return *this;
}

OpenPathGuard::~OpenPathGuard() { release(); }

void OpenPathGuard::release() {
  // Zeroing the serial first makes a second call do nothing, also in a forked child, where the
  // list is not touched.
  const std::uint64_t serial = std::exchange(serial_, 0);
  if (serial == 0 || process_ != ::getpid()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<Entry>& entries = entries_here(r);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->serial == serial) return remove_entry(entries, it);
  }
}

Result<void> OpenPathGuard::set_file(FileId file) {
  if (serial_ == 0 || process_ != ::getpid()) return {};
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<Entry>& entries = entries_here(r);
  // The whole list is scanned before anything is assigned, so a conflict found after the own entry
  // still leaves that entry's file unchanged. `own` stays null if unregister_open_path removed the
  // entry.
  Entry* own = nullptr;
  for (Entry& entry : entries) {
    if (entry.serial == serial_) {
      own = &entry;
    } else if (entry.file == file) {
      return fail(error::StoreInUse{key_.string()});
    }
  }
  if (own != nullptr) own->file = file;
  return {};
}

fs::path open_path_key(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  // For a path that does not resolve, such as a store yet to be created: with working directory
  // /work, "s.h5" becomes /work/s.h5. The next call resets `ec`, so the later test concerns the
  // folder alone.
  const fs::path parent = path.parent_path();
  fs::path base;
  if (parent.empty()) {
    base = fs::current_path(ec);
  } else {
    base = fs::canonical(parent, ec);
  }
  const fs::path name = path.filename();
  if (!ec && !name.empty()) return base / name;
  return path;
}

Result<OpenPathGuard> register_open_path(const fs::path& path) {
  fs::path key = open_path_key(path);
  std::optional<FileId> file;
  // Without a file id the entry matches by key alone until set_file supplies one.
  if (Result<FileId> named = file_id_at(path)) file = *named;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<Entry>& entries = entries_here(r);
  for (const Entry& entry : entries) {
    if (same_key(entry.key, key) || (file && entry.file == file)) {
      return fail(error::StoreInUse{path.string()});
    }
  }
  // Incremented before use, so the first serial is 1 and 0 stays free to mean a guard without an
  // entry.
  const std::uint64_t serial = ++r.last_serial;
  entries.push_back(Entry{serial, key, file});
  return OpenPathGuard(std::move(key), serial);
}

void unregister_open_path(const fs::path& key) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<Entry>& entries = entries_here(r);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (same_key(it->key, key)) return remove_entry(entries, it);
  }
}

}  // namespace kestrelbay
