/*
 * Turns a file-system path into the URI, display text and optional folder descriptor with which
 * SQLite opens it. file_name_for rejects a NUL, then measures the path: one within the limit is
 * percent-encoded as it stands, a longer one is rewritten as a name below a descriptor of its
 * folder. That descriptor travels inside the returned FileName, which must stay alive, or hand its
 * folder on, while SQLite may use the name. check_reachable_by_sqlite makes the same length
 * decision without opening anything.
 */
#include "metadata/sqlite_file_name.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "metadata/catalog_vfs.hpp"
#include "text/path_text.hpp"

namespace kestrelbay::sqlite {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kByFolderPrefix = "/proc/self/fd/";

// The length of the longest form of `path` that SQLite's full-path rule may
// build on its way: as made absolute, and with the links of its folder
// resolved.
std::size_t full_path_length(const fs::path& path) {
  // The error_code overloads keep a failure from throwing: without an absolute form the path's own
  // size counts, and a folder that does not resolve, such as one not made yet, leaves that first
  // length standing.
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  std::size_t longest = ec ? path.native().size() : absolute.native().size();
  const fs::path folder = (ec ? path : absolute).parent_path();
  const fs::path resolved = fs::canonical(folder.empty() ? fs::path(".") : folder, ec);
  if (!ec) longest = std::max(longest, (resolved / path.filename()).native().size());
  return longest;
}

bool too_long_for_sqlite(const fs::path& path) {
  return full_path_length(path) > kSqliteLongestPath;
}

bool folders_reachable_by_descriptor() {
  struct stat st {};
  return by_folder_vfs_name() != nullptr && ::stat("/proc/self/fd", &st) == 0 && S_ISDIR(st.st_mode);
}

CoreError past_sqlite_limit(const fs::path& path, std::string_view why) {
  return CoreError::io(IoFailure{
      ENAMETOOLONG,
      fmt::format("catalog path {} has {} bytes, past SQLite's limit of {} bytes for the full "
                  "path of a database, and {}; use a shorter path",
                  text::path_text_lossy(path), full_path_length(path), kSqliteLongestPath, why)});
}

}  // namespace

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken, or it would leak.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void HeldFolder::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string uri_of_path(std::string_view text) {
  std::string uri = "file:";
  uri.reserve(text.size() + 20);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A continue here moves on to the next byte, already written in its escaped form; a break
    // leaves only the switch, so the byte still reaches the range test below it. "/d/a?b" becomes
    // "file:/d/a%3fb", and "//x/c" becomes "file:/%2fx/c".
    switch (c) {
      case '#': uri += "%23"; continue;
      case '%': uri += "%25"; continue;
      case '?': uri += "%3f"; continue;
      case '\\':
#ifdef _WIN32
        uri += '/';
#else
        // An ordinary file-name character on POSIX; as '/' it would name
        // another file.
        uri += "%5c";
#endif
        continue;
      case '/':
        // "file://x/..." would read x as an authority.
        if (i == 1 && text[0] == '/') {
          uri += "%2f";
          continue;
        }
        break;
      default: break;
    }
    // SQLite decodes each escape to its byte: a name that is not UTF-8
    // reaches the file system as it is.
    if (c >= 0x80 || c < 0x20 || c == 0x7f) {
      uri += fmt::format("%{:02x}", c);
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri;
}

Result<void> check_reachable_by_sqlite(const fs::path& path) {
  if (!too_long_for_sqlite(path) || folders_reachable_by_descriptor()) return {};
  return fail(past_sqlite_limit(path, "this system cannot reach a folder by its descriptor"));
}

Result<FileName> file_name_for(const fs::path& path, bool immutable) {
  const std::string& bytes = path.native();
  FileName name;
  name.shown = text::path_text_lossy(path);
  // Tested before c_str() is used further down, which would cut the path at the NUL and name
  // something else.
  if (bytes.find('\0') != std::string::npos) {
    return fail(CoreError::sqlite(SqliteFailure{SQLITE_CANTOPEN, SQLITE_CANTOPEN,
                                                fmt::format("Invalid path: {}", name.shown)}));
  }
  std::string query = immutable ? "immutable=1" : "";
  if (!too_long_for_sqlite(path)) {
    name.uri = uri_of_path(bytes);
  } else {
    KB_TRY_VOID(check_reachable_by_sqlite(path));
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return fail(CoreError::io_errno(
          errno, fmt::format("cannot open the folder of {}", name.shown)));
    }
    // Owned from here on, so a later early exit closes it.
    name.folder = HeldFolder(fd);
    name.uri = uri_of_path(fmt::format("{}{}/{}", kByFolderPrefix, fd, path.filename().native()));
    // With descriptor 7, file c.sqlite and immutable set, the result is
    // "file:/proc/self/fd/7/c.sqlite?vfs=<name>&immutable=1".
    query = fmt::format("vfs={}{}{}", by_folder_vfs_name(), query.empty() ? "" : "&", query);
  }
  if (!query.empty()) name.uri += "?" + query;
  return name;
}

}  // namespace kestrelbay::sqlite
