/*
 * Puts two VFSes between SQLite and its default one, so that files opened through them are listed
 * and can be let go in a process that inherited them by fork. Each listed file carries a base
 * file, and its methods forward to that or give a fixed answer once it is gone. An open first lets
 * go of inherited files, then opens through the base and joins the list; a close leaves it. Asking
 * for either VFS name registers both, once. Registration also wraps the unix VFS's open call,
 * which records, per thread, disk failures in opens for writing.
 */
#include "metadata/catalog_vfs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "process/fork_guard.hpp"
#include "types/disk_failure.hpp"

namespace kestrelbay::sqlite {

namespace {

constexpr const char* kCatalogVfsName = "kestrelbay-catalog";
constexpr const char* kByFolderVfsName = "kestrelbay-by-folder";
constexpr std::string_view kByFolderPrefix = "/proc/self/fd/";

// SQLite keeps pointers to these two after registration, so they must last as long as the process.
sqlite3_vfs g_catalog;
sqlite3_vfs g_by_folder;

// The VFS each call goes to: SQLite's default when it is made (a test may
// make its own the default after a catalog was opened), never one of ours.
sqlite3_vfs* base() {
  sqlite3_vfs* found = sqlite3_vfs_find(nullptr);
  // If one of ours has become the default, forwarding to it would call back into this code without
  // end.
  if (found == &g_catalog || found == &g_by_folder) found = sqlite3_vfs_find("unix");
  return found;
}

// One file opened through these VFSes. The base VFS's own file lies on the
// heap, so that the base may change between opens; `real` is null once the
// file was let go (or its open failed).
struct CatalogFile {
  sqlite3_file header;  // first: SQLite's view of the file
  sqlite3_file* real;
  pid_t opener;
  CatalogFile* prev;
  CatalogFile* next;
};

// The files open in this process, and those a fork left to it.
struct Table {
  std::mutex mutex;
  CatalogFile* first = nullptr;
  // Zero matches no process here, so the first open finds an empty list and records its own
  // process id.
  pid_t process = 0;  // the process that opened every file listed
  // Kept equal to the length of the list; both change together under the mutex.
  int count = 0;
};

// The fork steps capture nothing, so they reach the table through this pointer.
Table* the_table = nullptr;  // set once, before its fork steps are enrolled

Table& table() {
  // Never freed: a fork may come during static destruction.
  static Table* const t = [] {
    the_table = new Table();
    // Holding the mutex across the fork means the child's copy of the list is never caught halfway
    // through a change. The child then remakes the mutex instead of unlocking it.
    fork_guard::enroll(fork_guard::Rank::CatalogFiles,
                       {[] { the_table->mutex.lock(); }, [] { the_table->mutex.unlock(); },
                        [] { fork_guard::remake(the_table->mutex); }});
    return the_table;
  }();
  return *t;
}

// The caller holds the mutex and the file is on the list. Unlinking a file twice would be harmful:
// its null prev would make it look like the first, and the whole list would be dropped.
void unlink_locked(Table& t, CatalogFile* file) {
  if (file->prev != nullptr) file->prev->next = file->next;
  else t.first = file->next;
  if (file->next != nullptr) file->next->prev = file->prev;
  file->prev = file->next = nullptr;
  --t.count;
}

void release_real(CatalogFile* file) {
  sqlite3_file* real = file->real;
  // Cleared first, so the file's methods see it as gone and a second release does nothing. Taking
  // the file off the list is the caller's part.
  file->real = nullptr;
  if (real == nullptr) return;
  if (real->pMethods != nullptr) {
    // The index first: the unix VFS frees its record of the inode only once
    // no file maps it. Neither call deletes or writes anything.
    if (real->pMethods->iVersion >= 2 && real->pMethods->xShmUnmap != nullptr) {
      (void)real->pMethods->xShmUnmap(real, 0);
    }
    (void)real->pMethods->xClose(real);
  }
  // Pairs with sqlite3_malloc in vfs_open. The CatalogFile around it is SQLite's memory and is not
  // freed here.
  sqlite3_free(real);
}

// Before any open: in a process other than the one that opened the files
// listed, each is let go (see the header).
void let_go_of_inherited_files() {
  Table& t = table();
  std::vector<CatalogFile*> inherited;
  {
    std::lock_guard guard(t.mutex);
    const pid_t self = ::getpid();
    // The usual case: this process opened the files listed, and they stay.
    if (t.process == self) return;
    for (CatalogFile* file = t.first; file != nullptr;) {
      // Read before unlinking, which clears the file's links.
      CatalogFile* next = file->next;
      unlink_locked(t, file);
      inherited.push_back(file);
      file = next;
    }
    // Set under the same lock that emptied the list, so only one thread takes the inherited files
    // and later opens join a list of this process's own.
    t.process = self;
  }
  // Outside the mutex: the base VFS takes its own.
  for (CatalogFile* file : inherited) release_real(file);
}

// The cast holds because header is the first member and szOsFile makes SQLite allocate room for a
// whole CatalogFile.
CatalogFile* as_file(sqlite3_file* file) { return reinterpret_cast<CatalogFile*>(file); }
sqlite3_file* real_of(sqlite3_file* file) { return as_file(file)->real; }

// ---- The file's methods: each goes to the base file; a file let go fails.

int file_close(sqlite3_file* f) {
  CatalogFile* file = as_file(f);
  // A file let go has already left the list and had its base closed. Unlinking it again would
  // damage the list, so the close simply succeeds.
  if (file->real == nullptr) return SQLITE_OK;
  Table& t = table();
  {
    std::lock_guard guard(t.mutex);
    unlink_locked(t, file);
  }
  sqlite3_file* real = file->real;
  file->real = nullptr;
  // The base file's memory is freed whatever the close returns; the code is only passed on to
  // SQLite.
  const int rc = real->pMethods->xClose(real);
  sqlite3_free(real);
  return rc;
}
// Once the base file is gone, this and the similar methods below return the I/O error of their own
// operation, so SQLite sees a failed call and no null pointer is followed.
int file_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  sqlite3_file* r = real_of(f);
  return r == nullptr ? SQLITE_IOERR_READ : r->pMethods->xRead(r, out, amount, offset);
}
int file_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  sqlite3_file* r = real_of(f);
  return r == nullptr ? SQLITE_IOERR_WRITE : r->pMethods->xWrite(r, data, amount, offset);
}
int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
  sqlite3_file* r = real_of(f);
  return r == nullptr ? SQLITE_IOERR_TRUNCATE : r->pMethods->xTruncate(r, size);
}
int file_sync(sqlite3_file* f, int flags) {
  sqlite3_file* r = real_of(f);
  return r == nullptr ? SQLITE_IOERR_FSYNC : r->pMethods->xSync(r, flags);
}
int file_size(sqlite3_file* f, sqlite3_int64* out) {
  sqlite3_file* r = real_of(f);
  return r == nullptr ? SQLITE_IOERR_FSTAT : r->pMethods->xFileSize(r, out);
}
int file_lock(sqlite3_file* f, int level) {
  sqlite3_file* r = real_of(f);
  return r == nullptr ? SQLITE_IOERR_LOCK : r->pMethods->xLock(r, level);
}
int file_unlock(sqlite3_file* f, int level) {
  sqlite3_file* r = real_of(f);
  return r == nullptr ? SQLITE_IOERR_UNLOCK : r->pMethods->xUnlock(r, level);
}
int file_check_reserved_lock(sqlite3_file* f, int* out) {
  sqlite3_file* r = real_of(f);
  return r == nullptr ? SQLITE_IOERR_CHECKRESERVEDLOCK : r->pMethods->xCheckReservedLock(r, out);
}
int file_control(sqlite3_file* f, int op, void* arg) {
  sqlite3_file* r = real_of(f);
  // SQLITE_NOTFOUND is how a VFS says it does not handle a file control, so SQLite carries on
  // without it.
  return r == nullptr ? SQLITE_NOTFOUND : r->pMethods->xFileControl(r, op, arg);
}
int file_sector_size(sqlite3_file* f) {
  sqlite3_file* r = real_of(f);
  // This method returns a size and has no way to report an error, so a file let go gives a fixed
  // one.
  return r == nullptr ? 4096 : r->pMethods->xSectorSize(r);
}
int file_device_characteristics(sqlite3_file* f) {
  sqlite3_file* r = real_of(f);
  // Zero claims no special device guarantee, such as atomic writes.
  return r == nullptr ? 0 : r->pMethods->xDeviceCharacteristics(r);
}
int file_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  sqlite3_file* r = real_of(f);
  // The out pointer is cleared so that the caller is not left with a stale mapping address.
  if (r == nullptr) {
    *out = nullptr;
    return SQLITE_IOERR_SHMMAP;
  }
  return r->pMethods->xShmMap(r, region, size, extend, out);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  sqlite3_file* r = real_of(f);
  return r == nullptr ? SQLITE_IOERR_SHMLOCK : r->pMethods->xShmLock(r, offset, n, flags);
}
void file_shm_barrier(sqlite3_file* f) {
  sqlite3_file* r = real_of(f);
  if (r != nullptr) r->pMethods->xShmBarrier(r);
}
int file_shm_unmap(sqlite3_file* f, int delete_flag) {
  sqlite3_file* r = real_of(f);
  // Succeeds for a file let go, since release_real has already unmapped its index.
  return r == nullptr ? SQLITE_OK : r->pMethods->xShmUnmap(r, delete_flag);
}
int file_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  sqlite3_file* r = real_of(f);
  if (r == nullptr) {
    *out = nullptr;
    return SQLITE_IOERR_MMAP;
  }
  return r->pMethods->xFetch(r, offset, amount, out);
}
int file_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  sqlite3_file* r = real_of(f);
  return r == nullptr ? SQLITE_OK : r->pMethods->xUnfetch(r, offset, page);
}

// One table of methods for each version a base file may have: SQLite calls
// only the methods its file's version has.
constexpr sqlite3_io_methods methods_of_version(int version) {
  // Starts zeroed, so methods beyond the given version stay null. The shared-memory methods came
  // with version 2 and the memory-mapped fetches with version 3.
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = file_close;
  m.xRead = file_read;
  m.xWrite = file_write;
  m.xTruncate = file_truncate;
  m.xSync = file_sync;
  m.xFileSize = file_size;
  m.xLock = file_lock;
  m.xUnlock = file_unlock;
  m.xCheckReservedLock = file_check_reserved_lock;
  m.xFileControl = file_control;
  m.xSectorSize = file_sector_size;
  m.xDeviceCharacteristics = file_device_characteristics;
  if (version >= 2) {
    m.xShmMap = file_shm_map;
    m.xShmLock = file_shm_lock;
    m.xShmBarrier = file_shm_barrier;
    m.xShmUnmap = file_shm_unmap;
  }
  if (version >= 3) {
    m.xFetch = file_fetch;
    m.xUnfetch = file_unfetch;
  }
  return m;
}

// Indexed by version - 1.
const sqlite3_io_methods kMethods[3] = {methods_of_version(1), methods_of_version(2),
                                        methods_of_version(3)};

// ---- The unix VFS's open, wrapped (see the header).

using OpenCall = int (*)(const char*, int, int);
OpenCall g_unix_open = nullptr;
// Atomic because a fault may be set while other threads are opening files.
std::atomic<OpenFault> g_open_fault{nullptr};
thread_local std::optional<FailedOpen> t_failed_open;

// Stands in for open inside the unix VFS, so it keeps open's contract: a descriptor, or a negative
// result with errno set.
int recording_open(const char* path, int flags, int mode) {
  int fd = -1;
  if (const OpenFault fault = g_open_fault.load(std::memory_order_acquire); fault != nullptr) {
    // A fault returning 0 lets the real open go ahead; any other value becomes the errno of a
    // failed open, and the disk is not touched.
    if (const int injected = fault(path, flags); injected != 0) {
      errno = injected;
      fd = -1;
    } else {
      fd = g_unix_open(path, flags, mode);
    }
  } else {
    fd = g_unix_open(path, flags, mode);
  }
  // Read-only opens without O_CREAT are passed over. A recorded failure stays after later
  // successful opens, until a newer one replaces it or forget_failed_write_open clears it.
  if (fd < 0 && (flags & (O_RDWR | O_WRONLY | O_CREAT)) != 0) {
    // Building the record may change errno, which SQLite reads after this returns, so it is saved
    // and put back.
    const int error = errno;
    if (kestrelbay::is_disk_failure(error)) t_failed_open = FailedOpen{error, path == nullptr ? "" : path};
    errno = error;
  }
  return fd;
}

void wrap_unix_open() {
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  // The system call methods exist from VFS version 3. Without them open stays unwrapped, and
  // registration still goes on.
  if (unix_vfs == nullptr || unix_vfs->iVersion < 3 || unix_vfs->xGetSystemCall == nullptr) return;
  sqlite3_syscall_ptr current = unix_vfs->xGetSystemCall(unix_vfs, "open");
  if (current == nullptr) return;
  // Stored before the replacement is installed, because recording_open calls through it. The
  // override belongs to the unix VFS itself, so it also sees opens by connections that do not use
  // the VFSes here.
  g_unix_open = reinterpret_cast<OpenCall>(current);
  (void)unix_vfs->xSetSystemCall(unix_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(recording_open));
}

// ---- The VFS.

int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  CatalogFile* file = as_file(f);
  // SQLite calls xClose after a failed open if pMethods is set, so it stays null until the open
  // has succeeded.
  file->header.pMethods = nullptr;
  file->real = nullptr;
  file->prev = file->next = nullptr;
  let_go_of_inherited_files();
  sqlite3_vfs* b = base();
  auto* real = static_cast<sqlite3_file*>(sqlite3_malloc(b->szOsFile));
  if (real == nullptr) return SQLITE_NOMEM;
  // Zeroed so that, if xOpen fails without setting pMethods, the test below reads null and not
  // leftover memory.
  std::memset(real, 0, static_cast<std::size_t>(b->szOsFile));
  const int rc = b->xOpen(b, name, real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // A base may set pMethods even when its open fails, and such a file still has to be closed
    // before its memory is freed.
    if (real->pMethods != nullptr) (void)real->pMethods->xClose(real);
    sqlite3_free(real);
    return rc;
  }
  // Clamped to 1 to 3, the versions kMethods covers: a base file of version 4 is offered as
  // version 3, index 2.
  const int version = real->pMethods->iVersion < 1 ? 1 : (real->pMethods->iVersion > 3 ? 3 : real->pMethods->iVersion);
  file->real = real;
  file->opener = ::getpid();
  file->header.pMethods = &kMethods[version - 1];
  Table& t = table();
  // The file joins the list only when complete. A failed open returned earlier, so it has nothing
  // to unlink.
  std::lock_guard guard(t.mutex);
  file->next = t.first;
  if (t.first != nullptr) t.first->prev = file;
  t.first = file;
  ++t.count;
  return SQLITE_OK;
}
int vfs_delete(sqlite3_vfs*, const char* name, int dir_sync) {
  sqlite3_vfs* b = base();
  return b->xDelete(b, name, dir_sync);
}
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  sqlite3_vfs* b = base();
  return b->xAccess(b, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  sqlite3_vfs* b = base();
  return b->xFullPathname(b, name, size, out);
}
int by_folder_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  const std::string_view text(name);
  // Such a path is kept as given, so that it still goes through the open descriptor and is not
  // resolved to the folder's name. Other paths get the base's treatment.
  if (!text.starts_with(kByFolderPrefix)) return vfs_full_pathname(vfs, name, size, out);
  // The added 1 is the terminating zero: the 20 characters of /proc/self/fd/7/a.db need 21 bytes.
  if (text.size() + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, text.size() + 1);
  return SQLITE_OK;
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return base()->xDlOpen(base(), name); }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) { base()->xDlError(base(), size, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return base()->xDlSym(base(), handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) { base()->xDlClose(base(), handle); }
int vfs_randomness(sqlite3_vfs*, int size, char* out) { return base()->xRandomness(base(), size, out); }
int vfs_sleep(sqlite3_vfs*, int micros) { return base()->xSleep(base(), micros); }
int vfs_current_time(sqlite3_vfs*, double* out) { return base()->xCurrentTime(base(), out); }
int vfs_get_last_error(sqlite3_vfs*, int size, char* out) {
  return base()->xGetLastError(base(), size, out);
}
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  sqlite3_vfs* b = base();
  // Tested on each call, as the default VFS may since have been replaced by an older one. The
  // fallback turns days into milliseconds: 2440587.5 days give 210866760000000.
  if (b->iVersion >= 2 && b->xCurrentTimeInt64 != nullptr) return b->xCurrentTimeInt64(b, out);
  double days = 0;
  const int rc = b->xCurrentTime(b, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

void fill(sqlite3_vfs& vfs, const char* name, sqlite3_vfs* b) {
  std::memset(&vfs, 0, sizeof vfs);
  // Version 2 brings xCurrentTimeInt64. The system call methods of version 3 are not offered and
  // stay null.
  vfs.iVersion = 2;
  // The size of the wrapper alone; the base file is allocated apart, at the size its VFS asks for
  // at each open.
  vfs.szOsFile = static_cast<int>(sizeof(CatalogFile));
  vfs.mxPathname = b->mxPathname;
  vfs.zName = name;
  vfs.xOpen = vfs_open;
  vfs.xDelete = vfs_delete;
  vfs.xAccess = vfs_access;
  vfs.xFullPathname = vfs_full_pathname;
  vfs.xDlOpen = vfs_dl_open;
  vfs.xDlError = vfs_dl_error;
  vfs.xDlSym = vfs_dl_sym;
  vfs.xDlClose = vfs_dl_close;
  vfs.xRandomness = vfs_randomness;
  vfs.xSleep = vfs_sleep;
  vfs.xCurrentTime = vfs_current_time;
  vfs.xGetLastError = vfs_get_last_error;
  vfs.xCurrentTimeInt64 = vfs_current_time_int64;
}

// Registered once, neither as the default.
bool registered() {
  // The outcome is kept, so a failed registration is not tried again in this process.
  static const bool ready = [] {
    // The built-in VFSes can be found only once SQLite is initialized.
    if (sqlite3_initialize() != SQLITE_OK) return false;
    sqlite3_vfs* b = sqlite3_vfs_find(nullptr);
    if (b == nullptr || b->iVersion < 2) return false;
    (void)table();
    wrap_unix_open();
    fill(g_catalog, kCatalogVfsName, b);
    fill(g_by_folder, kByFolderVfsName, b);
    // Must follow fill, which sets the ordinary path method.
    g_by_folder.xFullPathname = by_folder_full_pathname;
    return sqlite3_vfs_register(&g_catalog, 0) == SQLITE_OK &&
           sqlite3_vfs_register(&g_by_folder, 0) == SQLITE_OK;
  }();
  return ready;
}

}  // namespace

// Null when registration failed, so callers must test it. SQLite takes a null VFS name to mean its
// default.
const char* catalog_vfs_name() { return registered() ? kCatalogVfsName : nullptr; }

const char* by_folder_vfs_name() { return registered() ? kByFolderVfsName : nullptr; }

// Refers to the calling thread's own record, which that thread's next recorded failure overwrites;
// copy it if it must last.
const std::optional<FailedOpen>& failed_write_open() { return t_failed_open; }

void forget_failed_write_open() {
  if (t_failed_open) t_failed_open.reset();
}

void set_open_fault(OpenFault fault) {
  (void)registered();
  g_open_fault.store(fault, std::memory_order_release);
}

int open_catalog_files() {
  Table& t = table();
  std::lock_guard guard(t.mutex);
  // In a forked child the list still holds the parent's files until the first open, so they are
  // not counted as its own.
  return t.process == ::getpid() ? t.count : 0;
}

}  // namespace kestrelbay::sqlite
