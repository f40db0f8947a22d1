#pragma once
// The process-wide registry of open store paths: at most one handle per store
// path per process, since a second handle would keep its own index of packed
// columns and read and write the wrong ones.
#include <filesystem>

#include "types/error.hpp"

namespace kestrelbay {

// Owns one key of the registry; dropping it releases the key.
class OpenPathGuard {
 public:
  OpenPathGuard() = default;
  explicit OpenPathGuard(std::filesystem::path key) : key_(std::move(key)), active_(true) {}
  OpenPathGuard(const OpenPathGuard&) = delete;
  OpenPathGuard& operator=(const OpenPathGuard&) = delete;
  OpenPathGuard(OpenPathGuard&& other) noexcept;
  OpenPathGuard& operator=(OpenPathGuard&& other) noexcept;
  ~OpenPathGuard();

  const std::filesystem::path& key() const { return key_; }
  // Releases the key now (idempotent).
  void release();

 private:
  std::filesystem::path key_;
  bool active_ = false;
};

// The registry key of a path: its canonical form, else the canonical parent
// (or the working directory) joined with its last component, else the path.
std::filesystem::path open_path_key(const std::filesystem::path& path);

// Registers `path`; StoreInUse (naming the path as given) if already held.
Result<OpenPathGuard> register_open_path(const std::filesystem::path& path);

// Removes the first entry equal to `key`; nothing when absent.
void unregister_open_path(const std::filesystem::path& key);

}  // namespace kestrelbay
