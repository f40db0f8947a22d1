/*
 * Tells which file stands at a name by its device and inode, and replaces a file only if the
 * expected one still stands there. A stat gives the identity of the moment; a descriptor kept in a
 * HeldFile pins the inode, so that a later comparison cannot meet a reused number.
 * exchange_checked compares by stat and relies on its caller to hold or lock the expected file.
 * Failures travel as Result values, but the yes/no questions report none: the probes answer false
 * and same_file falls back to comparing text.
 */
#include "store/store_file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "storage/common/file_io.hpp"
#include "storage/common/file_ops.hpp"
#include "store/open_path_registry.hpp"
#include "store/placement_errors.hpp"
#include "store/store_file_names.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

bool exists_by_metadata(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ea;
  std::error_code eb;
  // Names are compared here, not inodes: two hard links of one file have different canonical paths
  // and count as different.
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) return ca.lexically_normal() == cb.lexically_normal();
  return a.lexically_normal() == b.lexically_normal();
}

fs::path resolved_file_path(const fs::path& path) {
  fs::path key = open_path_key(path);
  if (key.is_absolute()) return key;
  std::error_code ec;
  fs::path absolute = fs::absolute(key, ec);
  return ec ? key : absolute;
}

StoreFiles resolve_store_files(const fs::path& array_path) {
  // The catalog's name is formed before the array file's link is followed: if `s` links to
  // `/data/b`, the catalog is `s.sqlite` beside the link, not `/data/b.sqlite`.
  return StoreFiles{resolved_file_path(array_path),
                    resolved_file_path(catalog_path_for(array_path))};
}

Result<FileId> id_of_descriptor(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(CoreError::io_errno(errno, fmt::format("cannot stat {}", display_path(path))));
  }
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far must go before it is overwritten, or it would leak; the
    // self-check above keeps a self-move from closing its own file.
    close();
    fd_ = std::exchange(other.fd_, -1);
    id_ = other.id_;
    through_file_io_ = other.through_file_io_;
  }
  return *this;
}

void HeldFile::close() {
  if (fd_ < 0) return;
  if (through_file_io_) (void)file_io::close(fd_);
  else (void)::close(fd_);
  fd_ = -1;
}

Result<std::optional<HeldFile>> hold_file_at(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when a FIFO stands at the name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // ENOENT also covers a dangling link and a missing directory.
    if (errno == ENOENT) return std::optional<HeldFile>();
    return fail(CoreError::io_errno(errno, fmt::format("cannot open {}", display_path(path))));
  }
  Result<FileId> id = id_of_descriptor(fd, path);
  if (!id) {
    ::close(fd);
    return fail(std::move(id).error());
  }
  return std::optional<HeldFile>(HeldFile(fd, *id, false));
}

Result<std::optional<FileId>> file_found_at(const fs::path& path) {
  Result<FileId> found = file_id_at(path);
  if (found) return std::optional<FileId>(*found);
  // Other codes, such as EACCES, stay errors, so that "cannot tell" is not taken for "nothing
  // there".
  if (const auto* io = found.error().get_if<error::Io>(); io && io->failure.code == ENOENT) {
    return std::optional<FileId>();
  }
  return fail(std::move(found).error());
}

bool begins_with_bytes(const fs::path& path, std::string_view signature) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string head(signature.size(), '\0');
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  // A short file fails on the count: 10 bytes read against a signature of 16 is no match, and
  // neither is -1 from a failed read.
  return got == static_cast<ssize_t>(head.size()) && head == signature;
}

bool has_array_file_signature(const fs::path& path) { return begins_with_bytes(path, kArrayFileSignature); }

bool is_store_array_file(const fs::path& path) {
  return has_array_file_signature(path) && exists_by_metadata(catalog_path_for(path));
}

Result<void> check_generation_stamps(const std::optional<std::string>& array_stamp,
                                     const std::optional<std::string>& catalog_stamp) {
  if (!array_stamp && !catalog_stamp) return {};
  if (array_stamp && catalog_stamp && *array_stamp == *catalog_stamp) return {};
  return fail(error::MismatchedArtifact{array_stamp.value_or("none"),
                                        catalog_stamp.value_or("none")});
}

Result<void> exchange_checked(const fs::path& from, const fs::path& to, FileId expected,
                              const CoreError& taken) {
  // An empty result also differs from `expected`, so a name that was vacated is refused like one
  // that was taken.
  if (KB_TRY(file_found_at(to)) != expected) return fail(taken);
  if (file_io::rename_exchange(from.c_str(), to.c_str()) != 0) {
    const int code = errno;
    if (code != EINVAL && code != ENOSYS) return fail(rename_failure(code, from, to));
    // After this rename nothing is left under `from`, unlike after a swap.
    if (file_io::rename(from.c_str(), to.c_str()) != 0) return fail(rename_failure(errno, from, to));
    return {};
  }
  // `from` now names what stood at `to` at the swap.
  const Result<FileId> out = file_id_at(from);
  // An identity that cannot be read counts as the wrong file and is swapped back too.
  if (out && *out == expected) return {};
  if (file_io::rename_exchange(from.c_str(), to.c_str()) != 0) {
    return fail(CoreError::io_errno(
        errno, fmt::format("{}; the file that took the name meanwhile is now at {}",
                           taken.message(), display_path(from))));
  }
  return fail(taken);
}

}  // namespace kestrelbay
