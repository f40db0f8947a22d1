#pragma once
// The identities of files: which file a name leads to (links resolved),
// whether two names lead to one file, the file at a name now, held by a
// descriptor so that its identity stays its own, what a file's first bytes
// say it is, and the one rename that replaces only the file identified.
//
// Owns: how a store names its files once it has them (resolved at its
// create or open), and the file identities (device, inode) that every
// placing step compares before it deletes or replaces anything. Never
// decides whether a call may put a store somewhere
// (placement_refusals.hpp), and never deletes a file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storage/common/file_lock.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// Whether the two paths name one file: their canonical forms compared when
// both can be computed, else the paths as given, component by component.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The absolute path of the file a path names, through every symbolic link:
// its canonical form, else (nothing there yet) the canonical directory, or
// the working directory, joined with its last component, else the path made
// absolute. A store names its files by these, fixed at its create or open,
// so that a rename of it swaps the real file and leaves any link naming the
// new one, and a later change of the working directory moves nothing.
std::filesystem::path resolved_file_path(const std::filesystem::path& path);

// The two files of a store, each resolved (resolved_file_path) from the name
// it was opened by: the array file, and the catalog beside that name.
struct StoreFiles {
  std::filesystem::path array;
  std::filesystem::path catalog;
};
StoreFiles resolve_store_files(const std::filesystem::path& array_path);

// A file held open by a descriptor, for its identity: while it is held its
// (device, inode) names no other file, also after its name was deleted or
// taken (a freed inode number is reused at once on most file systems).
class HeldFile {
 public:
  HeldFile() = default;
  HeldFile(int fd, FileId id, bool through_file_io) : fd_(fd), id_(id), through_file_io_(through_file_io) {}
  HeldFile(HeldFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), id_(other.id_), through_file_io_(other.through_file_io_) {}
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() { close(); }
  FileId id() const { return id_; }
  void close();

 private:
  int fd_ = -1;
  FileId id_;
  bool through_file_io_ = false;
};

// The identity of the open file `fd`, which is `path`; Io naming the path
// when it cannot be read.
Result<FileId> id_of_descriptor(int fd, const std::filesystem::path& path);

// The file at `path` now, held (read-only); none when nothing is there.
Result<std::optional<HeldFile>> hold_file_at(const std::filesystem::path& path);

// Whether anything is at `path`: its metadata can be read (a failure
// counts as nothing there).
bool exists_by_metadata(const std::filesystem::path& path);

// The file at `path` now, if any (by stat); Io for a failure other than
// ENOENT.
Result<std::optional<FileId>> file_found_at(const std::filesystem::path& path);

// The first bytes of every array file of a store, and of every catalog.
inline constexpr std::string_view kArrayFileSignature{"\x89HDF\r\n\x1a\n", 8};
inline constexpr std::string_view kCatalogSignature{"SQLite format 3\0", 16};

// Whether the regular file at `path` begins with `signature`.
bool begins_with_bytes(const std::filesystem::path& path, std::string_view signature);

// Whether the file at `path` begins as an HDF5 file does (its signature at
// offset 0, where every array file of a store has it).
bool has_array_file_signature(const std::filesystem::path& path);

// Whether `path` is another store's array file: the HDF5 signature, and its
// catalog beside it.
bool is_store_array_file(const std::filesystem::path& path);

// Success when both stamps are absent or both are present and equal;
// otherwise MismatchedArtifact ("none" for an absent stamp).
Result<void> check_generation_stamps(const std::optional<std::string>& array_stamp,
                                     const std::optional<std::string>& catalog_stamp);

// Swaps `from` into `to` in place of the file `expected` (held or locked by
// the caller) and checks what came out under `from`: a file that took the
// name meanwhile is swapped back and `taken` returned (the caller's
// name_taken of `to`). Where the file system cannot swap, a check and a
// plain rename. The file that came out stays under `from`; nothing is
// synced.
Result<void> exchange_checked(const std::filesystem::path& from, const std::filesystem::path& to,
                              FileId expected, const CoreError& taken);

}  // namespace kestrelbay
