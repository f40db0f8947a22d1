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

#include "text/path_text.hpp"

namespace kestrelbay::sqlite {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kByFolderPrefix = "/proc/self/fd/";
constexpr const char* kByFolderVfsName = "kestrelbay-by-folder";

// The VFS that takes a name under kByFolderPrefix as its own full path (the
// default VFS would resolve the link to the folder's long path) and passes
// every other call to the VFS that was the default when it was made.
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_by_folder;

int by_folder_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out) {
  return g_base->xOpen(g_base, name, file, flags, out);
}
int by_folder_delete(sqlite3_vfs*, const char* name, int dir_sync) {
  return g_base->xDelete(g_base, name, dir_sync);
}
int by_folder_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
int by_folder_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  const std::string_view text(name);
  if (!text.starts_with(kByFolderPrefix)) return g_base->xFullPathname(g_base, name, size, out);
  if (text.size() + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, text.size() + 1);
  return SQLITE_OK;
}
void* by_folder_dl_open(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void by_folder_dl_error(sqlite3_vfs*, int size, char* out) { g_base->xDlError(g_base, size, out); }
void (*by_folder_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_base->xDlSym(g_base, handle, symbol);
}
void by_folder_dl_close(sqlite3_vfs*, void* handle) { g_base->xDlClose(g_base, handle); }
int by_folder_randomness(sqlite3_vfs*, int size, char* out) {
  return g_base->xRandomness(g_base, size, out);
}
int by_folder_sleep(sqlite3_vfs*, int micros) { return g_base->xSleep(g_base, micros); }
int by_folder_current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int by_folder_get_last_error(sqlite3_vfs*, int size, char* out) {
  return g_base->xGetLastError(g_base, size, out);
}
int by_folder_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_base->xCurrentTimeInt64(g_base, out);
}

// Registered once, not as the default; false when SQLite has no default VFS
// of version 2 or later to forward to.
bool by_folder_vfs_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    if (sqlite3_initialize() != SQLITE_OK) return;
    g_base = sqlite3_vfs_find(nullptr);
    if (g_base == nullptr || g_base->iVersion < 2) return;
    std::memset(&g_by_folder, 0, sizeof g_by_folder);
    g_by_folder.iVersion = 2;
    g_by_folder.szOsFile = g_base->szOsFile;
    g_by_folder.mxPathname = g_base->mxPathname;
    g_by_folder.zName = kByFolderVfsName;
    g_by_folder.xOpen = by_folder_open;
    g_by_folder.xDelete = by_folder_delete;
    g_by_folder.xAccess = by_folder_access;
    g_by_folder.xFullPathname = by_folder_full_pathname;
    g_by_folder.xDlOpen = by_folder_dl_open;
    g_by_folder.xDlError = by_folder_dl_error;
    g_by_folder.xDlSym = by_folder_dl_sym;
    g_by_folder.xDlClose = by_folder_dl_close;
    g_by_folder.xRandomness = by_folder_randomness;
    g_by_folder.xSleep = by_folder_sleep;
    g_by_folder.xCurrentTime = by_folder_current_time;
    g_by_folder.xGetLastError = by_folder_get_last_error;
    g_by_folder.xCurrentTimeInt64 = by_folder_current_time_int64;
    ready = sqlite3_vfs_register(&g_by_folder, 0) == SQLITE_OK;
  });
  return ready;
}

// The length of the longest form of `path` that SQLite's full-path rule may
// build on its way: as made absolute, and with the links of its folder
// resolved.
std::size_t full_path_length(const fs::path& path) {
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
  return by_folder_vfs_ready() && ::stat("/proc/self/fd", &st) == 0 && S_ISDIR(st.st_mode);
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
    name.folder = HeldFolder(fd);
    name.uri = uri_of_path(fmt::format("{}{}/{}", kByFolderPrefix, fd, path.filename().native()));
    query = fmt::format("vfs={}{}{}", kByFolderVfsName, query.empty() ? "" : "&", query);
  }
  if (!query.empty()) name.uri += "?" + query;
  return name;
}

}  // namespace kestrelbay::sqlite
