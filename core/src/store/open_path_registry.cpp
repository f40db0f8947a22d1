#include "store/open_path_registry.hpp"

#include <mutex>
#include <vector>

namespace kestrelbay {

namespace fs = std::filesystem;

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<fs::path> keys;
};

Registry& registry() {
  // Never freed: guards may be dropped during static destruction.
  static Registry* r = new Registry();
  return *r;
}

// Component-wise equality: "a//b" and "a/./b" name the same key as "a/b".
bool same_key(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

OpenPathGuard::OpenPathGuard(OpenPathGuard&& other) noexcept
    : key_(std::move(other.key_)), active_(other.active_) {
  other.active_ = false;
}

OpenPathGuard& OpenPathGuard::operator=(OpenPathGuard&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

OpenPathGuard::~OpenPathGuard() { release(); }

void OpenPathGuard::release() {
  if (active_) {
    active_ = false;
    unregister_open_path(key_);
  }
}

fs::path open_path_key(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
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
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& entry : r.keys) {
    if (same_key(entry, key)) return fail(error::StoreInUse{path.string()});
  }
  r.keys.push_back(key);
  return OpenPathGuard(std::move(key));
}

void unregister_open_path(const fs::path& key) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto it = r.keys.begin(); it != r.keys.end(); ++it) {
    if (same_key(*it, key)) {
      *it = std::move(r.keys.back());
      r.keys.pop_back();
      return;
    }
  }
}

}  // namespace kestrelbay
