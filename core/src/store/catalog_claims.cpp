#include "store/catalog_claims.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "storage/common/file_io.hpp"
#include "storage/common/file_ops.hpp"
#include "store/store_file_names.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

Result<HeldFile> claim_held_file(const fs::path& path) {
  const int fd = file_io::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return fail(error::StoreExists{display_path(path)});
    return fail(CoreError::io_errno(errno, fmt::format("cannot create {}", display_path(path))));
  }
  Result<FileId> id = id_of_descriptor(fd, path);
  if (!id) {
    (void)file_io::close(fd);
    (void)file_io::unlink(path.c_str());
    return fail(std::move(id).error());
  }
  // On a file system without flock the claim cannot be told from a lone
  // one; it still keeps the name from every other claimer.
  // A checker of lone claims holds the flock for a moment: retried, not
  // waited for without end.
  for (int tries = 0; tries < 1000 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return HeldFile(fd, *id, true);
}

namespace {

// The moment a claimer takes, between making its claim and flocking it.
constexpr auto kClaimFlockGrace = std::chrono::milliseconds(500);

// Whether the open description `fd` of an empty regular file can take the
// flock that a live claim holds: its claimer is gone.
bool claim_unheld(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  (void)::flock(fd, LOCK_UN);
  return true;
}

}  // namespace

bool is_lone_claim(const fs::path& catalog) {
  struct stat st {};
  if (::lstat(catalog.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return false;
  const int fd = ::open(catalog.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool lone = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && claim_unheld(fd)) {
    const auto made = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    const auto age = std::chrono::system_clock::now() - made;
    lone = true;
    if (age < kClaimFlockGrace) {
      std::this_thread::sleep_for(kClaimFlockGrace - age);
      lone = ::fstat(fd, &st) == 0 && st.st_size == 0 && claim_unheld(fd);
    }
  }
  ::close(fd);
  return lone;
}

AtCatalogName at_catalog_name(const fs::path& catalog) {
  struct stat st {};
  if (::lstat(catalog.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? AtCatalogName::Nothing : AtCatalogName::Catalog;
  }
  if (!S_ISREG(st.st_mode) || st.st_size != 0) return AtCatalogName::Catalog;
  return is_lone_claim(catalog) ? AtCatalogName::LoneClaim : AtCatalogName::LiveClaim;
}

Result<bool> remove_lone_claim(const fs::path& catalog) {
  // Most often a catalog: told apart by its size alone.
  if (struct stat st {}; ::lstat(catalog.c_str(), &st) != 0 || st.st_size != 0) return false;
  const std::optional<HeldFile> held = KB_TRY(hold_file_at(catalog));
  if (!held || !is_lone_claim(catalog)) return false;
  if (KB_TRY(file_found_at(catalog)) != held->id()) return false;
  KB_TRY_VOID(remove_files_durably({catalog}));
  return true;
}

Result<void> remove_claimed_file(const fs::path& path, FileId claimed) {
  const std::optional<FileId> now = KB_TRY(file_found_at(path));
  if (now != claimed) return {};
  return remove_file_if_present(path);
}

}  // namespace kestrelbay
