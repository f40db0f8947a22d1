#pragma once
// How a file of the file system is named to SQLite: as a URI that gives
// SQLite the path's bytes exactly, whatever they are (a folder whose name
// is not UTF-8 included), and, for a file whose full path passes the unix
// VFS's limit, through a descriptor of its folder.
//
// SQLite's unix VFS refuses a database whose full path (absolute, symbolic
// links resolved), with room for the "-journal" it may put beside it, is
// longer than 504 bytes. Such a file is reached as
// "/proc/self/fd/<folder>/<name>" through the catalog's VFS in the form that
// takes that name as the full path (metadata/catalog_vfs.hpp): the kernel
// resolves it to the folder held open, the journal, log and
// shared-memory names SQLite derives from it lie beside the file, and the
// locks of the file are those of its inode, shared with every other
// connection on it. The descriptor is held as long as SQLite may use a name
// derived from it.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "types/error.hpp"

namespace kestrelbay::sqlite {

// The longest full path of a database file that SQLite's unix VFS opens.
inline constexpr std::size_t kSqliteLongestPath = 512 - 8;

// A folder held open by its descriptor; none held by default.
class HeldFolder {
 public:
  HeldFolder() = default;
  explicit HeldFolder(int fd) : fd_(fd) {}
  HeldFolder(HeldFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder() { close(); }
  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();
  // Never closed: for a connection that SQLite could not close yet.
  void leak() { fd_ = -1; }

 private:
  int fd_ = -1;
};

// What to give SQLite for one file.
struct FileName {
  std::string uri;     // "file:..." with the query, if any
  std::string shown;   // the path as messages name it (UTF-8, lossy)
  HeldFolder folder;   // held while SQLite may reach the file through it
};

// The URI naming `path`, plus "immutable=1" when `immutable`. Refused as an
// invalid path when it holds a NUL character; Io ENAMETOOLONG when it is
// too long for SQLite and its folder cannot be held or reached by its
// descriptor.
Result<FileName> file_name_for(const std::filesystem::path& path, bool immutable = false);

// Io ENAMETOOLONG, naming SQLite's limit and the file, when `path` could
// not be given to SQLite (file_name_for would fail for its length); checked
// before a store makes anything.
Result<void> check_reachable_by_sqlite(const std::filesystem::path& path);

// "file:" + the path's bytes, with those a URI path reads specially (and
// every byte outside printable ASCII) percent-encoded.
std::string uri_of_path(std::string_view bytes);

}  // namespace kestrelbay::sqlite
