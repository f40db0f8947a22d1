#pragma once
// The process-wide registry of open stores: at most one handle per store per
// process, since a second handle would keep its own index of packed columns
// and read and write the wrong ones. A store is known by its path and by its
// array file (device and inode), so that one file under two names (a hard
// link, a bind mount) is one store.
//
// fork: the registry of a child made by fork starts empty (the parent's
// stores are not the child's to open), and guards made before the fork
// release nothing in the child. The registry's mutex is held across a fork
// (process/fork_guard.hpp).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "storage/common/file_lock.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// Owns one entry of the registry; dropping it releases the entry.
class OpenPathGuard {
 public:
  OpenPathGuard() = default;
  OpenPathGuard(const OpenPathGuard&) = delete;
  OpenPathGuard& operator=(const OpenPathGuard&) = delete;
  OpenPathGuard(OpenPathGuard&& other) noexcept;
  OpenPathGuard& operator=(OpenPathGuard&& other) noexcept;
  ~OpenPathGuard();

  const std::filesystem::path& key() const { return key_; }
  // The entry's array file from now on: the file the store opened or made,
  // or the one that replaced it. StoreInUse (naming the key) when another
  // entry has that file; the entry keeps its former one then.
  Result<void> set_file(FileId file);
  // Releases the entry now (idempotent).
  void release();

 private:
  friend Result<OpenPathGuard> register_open_path(const std::filesystem::path& path);
  OpenPathGuard(std::filesystem::path key, std::uint64_t serial);

  std::filesystem::path key_;
  std::uint64_t serial_ = 0;  // 0: releases nothing
  pid_t process_ = 0;
};

// The registry key of a path: its canonical form, else the canonical parent
// (or the working directory) joined with its last component, else the path.
std::filesystem::path open_path_key(const std::filesystem::path& path);

// Registers `path`, with the file it names if it names one; StoreInUse
// (naming the path as given) if an entry has that key or that file.
Result<OpenPathGuard> register_open_path(const std::filesystem::path& path);

// Removes the first entry equal to `key`; nothing when absent.
void unregister_open_path(const std::filesystem::path& key);

}  // namespace kestrelbay
