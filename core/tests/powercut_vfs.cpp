/*
 * Forwards SQLite's file and VFS calls to the unix VFS and tells one process-wide sink what
 * changed, in the order it took effect. install_vfs fills the VFS table and swaps the unix VFS's
 * directory opener for open_directory, so it has to run before the connections that are to be
 * observed. vfs_open then sets up a wrapper around each real file, and kMethods routes later calls
 * on that file through the file_ functions. file_sync and vfs_delete leave thread-local notes that
 * open_directory reads, so a file's sync or deletion reaches the sink before the directory sync
 * that follows it.
 */
#include "powercut_vfs.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace kestrelbay::powercut {

namespace {

constexpr const char* kVfsName = "kestrelbay_powercut";

// Not owned here. The release store and acquire load let a thread that sees the pointer also see
// the sink object as it was before it was set.
std::atomic<SqliteSink*> g_sink{nullptr};
std::atomic<std::uint64_t> g_serial{0};
sqlite3_vfs* g_unix = nullptr;
// The opener that was in place before the swap; open_directory still calls it to do the real work.
sqlite3_syscall_ptr g_open_directory = nullptr;
bool g_sees_directory_syncs = false;

// The open file: the unix VFS's file follows it in the same allocation.
struct WrappedFile {
  // Must stay the first member: SQLite hands back a sqlite3_file pointer and wrapped() casts it to
  // the whole struct.
  sqlite3_file base;
  sqlite3_file* real;
  SqliteFile info;
};

// While a wrapped call runs on this thread: the file being synced or the
// path being deleted, so that a directory sync inside it is reported after
// the change it makes durable (the unix VFS syncs the file, then opens its
// directory; it unlinks, then opens the directory).
thread_local WrappedFile* t_syncing = nullptr;
// Set by open_directory once it has reported the sync, so file_sync does not report the same one
// again.
thread_local bool t_sync_reported = false;
thread_local const char* t_deleting = nullptr;
thread_local bool t_delete_reported = false;

SqliteSink* sink() { return g_sink.load(std::memory_order_acquire); }

WrappedFile* wrapped(sqlite3_file* file) { return reinterpret_cast<WrappedFile*>(file); }

// Flags that match none of the tests, such as those of temporary databases and statement journals,
// give Other, which reported() filters out.
SqliteFileKind kind_of(int flags) {
  if (flags & SQLITE_OPEN_MAIN_DB) return SqliteFileKind::MainDb;
  if (flags & SQLITE_OPEN_WAL) return SqliteFileKind::Wal;
  if (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL)) return SqliteFileKind::Journal;
  return SqliteFileKind::Other;
}

// Only the database files that outlive a connection are reported; temporary
// and delete-on-close files are not the catalog's state.
bool reported(const WrappedFile* file) {
  return file->info.kind != SqliteFileKind::Other && file->info.path != nullptr &&
         (file->info.flags & SQLITE_OPEN_DELETEONCLOSE) == 0;
}

// The sink hears of the close whatever the result code. The info is still readable then because it
// lives in the wrapper, not in the real file just closed.
int file_close(sqlite3_file* f) {
  WrappedFile* file = wrapped(f);
  const int rc = file->real->pMethods->xClose(file->real);
  if (SqliteSink* s = sink(); s != nullptr && reported(file)) s->closed(file->info);
  return rc;
}

int file_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  WrappedFile* file = wrapped(f);
  return file->real->pMethods->xRead(file->real, out, amount, offset);
}

int file_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  WrappedFile* file = wrapped(f);
  // The sink is loaded once, so the hooks before and after the write go to the same object even if
  // another one is set meanwhile.
  SqliteSink* s = reported(file) ? sink() : nullptr;
  if (s != nullptr) {
    // An injected failure returns with the file untouched, and neither wrote nor after_write is
    // called.
    if (const int rc = s->before_write(file->info, offset, amount); rc != SQLITE_OK) return rc;
  }
  const int rc = file->real->pMethods->xWrite(file->real, data, amount, offset);
  if (s == nullptr) return rc;
  // The bytes are reported before after_write may change the result: a write that succeeded and is
  // then turned into SQLITE_IOERR has still been recorded, while one that really failed reaches
  // after_write only.
  if (rc == SQLITE_OK) s->wrote(file->info, data, amount, offset);
  return s->after_write(file->info, rc);
}

int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
  WrappedFile* file = wrapped(f);
  SqliteSink* s = reported(file) ? sink() : nullptr;
  if (s != nullptr) {
    if (const int rc = s->before_truncate(file->info, size); rc != SQLITE_OK) return rc;
  }
  const int rc = file->real->pMethods->xTruncate(file->real, size);
  if (rc == SQLITE_OK && s != nullptr) s->truncated(file->info, size);
  return rc;
}

int file_sync(sqlite3_file* f, int flags) {
  WrappedFile* file = wrapped(f);
  SqliteSink* s = reported(file) ? sink() : nullptr;
  if (s != nullptr) {
    if (const int rc = s->before_sync(file->info); rc != SQLITE_OK) return rc;
  }
  // Set for unreported files too; open_directory does the filtering. It is cleared right after the
  // call so that a later directory open on this thread is not credited to this file.
  t_syncing = file;
  t_sync_reported = false;
  const int rc = file->real->pMethods->xSync(file->real, flags);
  t_syncing = nullptr;
  if (s == nullptr) return rc;
  // If xSync opened the directory, the sink already got synced and then directory_synced, and this
  // is skipped. An ordinary later sync of the same log opens no directory and is reported here.
  if (rc == SQLITE_OK && !t_sync_reported) s->synced(file->info);
  return s->after_sync(file->info, rc);
}

int file_size(sqlite3_file* f, sqlite3_int64* size) {
  return wrapped(f)->real->pMethods->xFileSize(wrapped(f)->real, size);
}
int file_lock(sqlite3_file* f, int level) {
  return wrapped(f)->real->pMethods->xLock(wrapped(f)->real, level);
}
int file_unlock(sqlite3_file* f, int level) {
  return wrapped(f)->real->pMethods->xUnlock(wrapped(f)->real, level);
}
int file_check_reserved(sqlite3_file* f, int* out) {
  return wrapped(f)->real->pMethods->xCheckReservedLock(wrapped(f)->real, out);
}
int file_control(sqlite3_file* f, int op, void* arg) {
  return wrapped(f)->real->pMethods->xFileControl(wrapped(f)->real, op, arg);
}
int file_sector_size(sqlite3_file* f) {
  return wrapped(f)->real->pMethods->xSectorSize(wrapped(f)->real);
}
int file_device_characteristics(sqlite3_file* f) {
  return wrapped(f)->real->pMethods->xDeviceCharacteristics(wrapped(f)->real);
}
int file_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  sqlite3_file* real = wrapped(f)->real;
  // kMethods claims version 3 for every file, so SQLite may call these slots even where the real
  // file's table is older and lacks them.
  if (real->pMethods->iVersion < 2) return SQLITE_IOERR;
  return real->pMethods->xShmMap(real, page, size, extend, out);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  sqlite3_file* real = wrapped(f)->real;
  if (real->pMethods->iVersion < 2) return SQLITE_IOERR;
  return real->pMethods->xShmLock(real, offset, n, flags);
}
void file_shm_barrier(sqlite3_file* f) {
  sqlite3_file* real = wrapped(f)->real;
  if (real->pMethods->iVersion >= 2) real->pMethods->xShmBarrier(real);
}
int file_shm_unmap(sqlite3_file* f, int delete_flag) {
  sqlite3_file* real = wrapped(f)->real;
  if (real->pMethods->iVersion < 2) return SQLITE_OK;
  return real->pMethods->xShmUnmap(real, delete_flag);
}
int file_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  sqlite3_file* real = wrapped(f)->real;
  if (real->pMethods->iVersion < 3) {
    *out = nullptr;
    // Success with a null page tells SQLite that no mapping is available, and it falls back to
    // xRead.
    return SQLITE_OK;
  }
  return real->pMethods->xFetch(real, offset, amount, out);
}
int file_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  sqlite3_file* real = wrapped(f)->real;
  if (real->pMethods->iVersion < 3) return SQLITE_OK;
  return real->pMethods->xUnfetch(real, offset, page);
}

// Filled by position, so the order must match sqlite3_io_methods exactly.
const sqlite3_io_methods kMethods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved,
    file_control,
    file_sector_size,
    file_device_characteristics,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

int vfs_open(sqlite3_vfs* /*vfs*/, const char* name, sqlite3_file* f, int flags,
             int* out_flags) {
  WrappedFile* file = wrapped(f);
  // The real file starts right behind the wrapper, in the space that szOsFile reserves for it.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->info = SqliteFile{};
  file->info.serial = g_serial.fetch_add(1, std::memory_order_relaxed) + 1;
  // The pointer is kept, not copied. It is null for unnamed temporary files, which reported()
  // therefore rejects.
  file->info.path = name;
  file->info.kind = kind_of(flags);
  file->info.flags = flags;
  struct stat st {};
  // Has to be asked before xOpen, which may create the file and make every path look as if it had
  // existed.
  const bool existed = name != nullptr && ::stat(name, &st) == 0;
  const int rc = g_unix->xOpen(g_unix, name, file->real, flags, out_flags);
  // SQLite calls xClose after a failed open if pMethods is set, so the wrapper mirrors whether the
  // real file set its own.
  file->base.pMethods = file->real->pMethods != nullptr ? &kMethods : nullptr;
  if (rc == SQLITE_OK && reported(file)) {
    if (SqliteSink* s = sink()) s->opened(file->info, existed);
  }
  return rc;
}

int vfs_delete(sqlite3_vfs* /*vfs*/, const char* path, int dir_sync) {
  t_deleting = path;
  t_delete_reported = false;
  const int rc = g_unix->xDelete(g_unix, path, dir_sync);
  t_deleting = nullptr;
  // Reached when no directory was opened during the deletion, for instance with dir_sync 0. A
  // failed deletion, including one of a missing file, is not reported.
  if (rc == SQLITE_OK && !t_delete_reported) {
    if (SqliteSink* s = sink()) s->deleted(path, dir_sync != 0);
  }
  return rc;
}

int vfs_access(sqlite3_vfs* /*vfs*/, const char* path, int flags, int* out) {
  return g_unix->xAccess(g_unix, path, flags, out);
}
int vfs_full_pathname(sqlite3_vfs* /*vfs*/, const char* path, int size, char* out) {
  return g_unix->xFullPathname(g_unix, path, size, out);
}
void* vfs_dl_open(sqlite3_vfs* /*vfs*/, const char* path) { return g_unix->xDlOpen(g_unix, path); }
void vfs_dl_error(sqlite3_vfs* /*vfs*/, int size, char* out) { g_unix->xDlError(g_unix, size, out); }
void (*vfs_dl_sym(sqlite3_vfs* /*vfs*/, void* handle, const char* symbol))(void) {
  return g_unix->xDlSym(g_unix, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs* /*vfs*/, void* handle) { g_unix->xDlClose(g_unix, handle); }
int vfs_randomness(sqlite3_vfs* /*vfs*/, int size, char* out) {
  return g_unix->xRandomness(g_unix, size, out);
}
int vfs_sleep(sqlite3_vfs* /*vfs*/, int micros) { return g_unix->xSleep(g_unix, micros); }
int vfs_current_time(sqlite3_vfs* /*vfs*/, double* out) { return g_unix->xCurrentTime(g_unix, out); }
int vfs_get_last_error(sqlite3_vfs* /*vfs*/, int size, char* out) {
  return g_unix->xGetLastError(g_unix, size, out);
}
int vfs_current_time_int64(sqlite3_vfs* /*vfs*/, sqlite3_int64* out) {
  return g_unix->xCurrentTimeInt64(g_unix, out);
}
// Overrides land in the unix VFS's own table, the one that also holds the replaced openDirectory.
int vfs_set_system_call(sqlite3_vfs* /*vfs*/, const char* name, sqlite3_syscall_ptr call) {
  return g_unix->xSetSystemCall(g_unix, name, call);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs* /*vfs*/, const char* name) {
  return g_unix->xGetSystemCall(g_unix, name);
}
const char* vfs_next_system_call(sqlite3_vfs* /*vfs*/, const char* name) {
  return g_unix->xNextSystemCall(g_unix, name);
}

// The unix VFS's openDirectory(path, &fd), called right before each
// directory sync it makes.
int open_directory(const char* path, int* fd) {
  // The table stores a generic function pointer, which must be cast back to its real signature
  // before the call.
  const int rc = reinterpret_cast<int (*)(const char*, int*)>(g_open_directory)(path, fd);
  // On failure nothing is marked as reported, so file_sync or vfs_delete reports the change itself
  // if its call still succeeds.
  if (rc != SQLITE_OK) return rc;
  SqliteSink* s = sink();
  if (s == nullptr) return rc;
  // What the directory sync follows happened first: the file's own sync,
  // or the unlink.
  if (t_syncing != nullptr && reported(t_syncing)) {
    s->synced(t_syncing->info);
    t_sync_reported = true;
  }
  if (t_deleting != nullptr && !t_delete_reported) {
    s->deleted(t_deleting, true);
    t_delete_reported = true;
  }
  s->directory_synced(path);
  return rc;
}

sqlite3_vfs g_vfs;

}  // namespace

void install_vfs() {
  static std::once_flag once;
  // An exception leaves the flag unset, so a later call tries the installation again.
  std::call_once(once, [] {
    if (sqlite3_initialize() != SQLITE_OK) throw std::runtime_error("sqlite3_initialize failed");
    g_unix = sqlite3_vfs_find("unix");
    // Version 3 is the first with the system call methods that the swap below depends on.
    if (g_unix == nullptr || g_unix->iVersion < 3) throw std::runtime_error("no unix VFS");
    std::memset(&g_vfs, 0, sizeof g_vfs);
    g_vfs.iVersion = 3;
    // Room for both files in one allocation: with a 40-byte wrapper and a 120-byte unix file,
    // SQLite reserves 160 bytes and the real file begins at byte 40.
    g_vfs.szOsFile = static_cast<int>(sizeof(WrappedFile)) + g_unix->szOsFile;
    g_vfs.mxPathname = g_unix->mxPathname;
    g_vfs.zName = kVfsName;
    g_vfs.xOpen = vfs_open;
    g_vfs.xDelete = vfs_delete;
    g_vfs.xAccess = vfs_access;
    g_vfs.xFullPathname = vfs_full_pathname;
    g_vfs.xDlOpen = vfs_dl_open;
    g_vfs.xDlError = vfs_dl_error;
    g_vfs.xDlSym = vfs_dl_sym;
    g_vfs.xDlClose = vfs_dl_close;
    g_vfs.xRandomness = vfs_randomness;
    g_vfs.xSleep = vfs_sleep;
    g_vfs.xCurrentTime = vfs_current_time;
    g_vfs.xGetLastError = vfs_get_last_error;
    g_vfs.xCurrentTimeInt64 = vfs_current_time_int64;
    g_vfs.xSetSystemCall = vfs_set_system_call;
    g_vfs.xGetSystemCall = vfs_get_system_call;
    g_vfs.xNextSystemCall = vfs_next_system_call;
    // Fetched before the replacement is set; afterwards the lookup would return open_directory,
    // which would then call itself without end.
    g_open_directory = g_unix->xGetSystemCall(g_unix, "openDirectory");
    // A failed swap is no error: the VFS still works, and syncs and deletions are then reported by
    // file_sync and vfs_delete alone.
    g_sees_directory_syncs =
        g_open_directory != nullptr &&
        g_unix->xSetSystemCall(g_unix, "openDirectory",
                               reinterpret_cast<sqlite3_syscall_ptr>(open_directory)) == SQLITE_OK;
    // Registered last, when the table is complete. The 1 makes it the default, and SQLite keeps
    // the pointer, which is why g_vfs has static storage.
    if (sqlite3_vfs_register(&g_vfs, 1) != SQLITE_OK) {
      throw std::runtime_error("cannot register the test VFS");
    }
  });
}

void set_sqlite_sink(SqliteSink* s) { g_sink.store(s, std::memory_order_release); }

// Also false until install_vfs has run.
bool vfs_sees_directory_syncs() { return g_sees_directory_syncs; }

}  // namespace kestrelbay::powercut
