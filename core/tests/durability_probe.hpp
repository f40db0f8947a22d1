#pragma once
// Watching the order in which a store's files reach the disk, for the tests
// of the write protocol (store/transactions.hpp). One log of events is fed by
// a file_io observer (the array file, its journal, the directories, the files
// of persisting and compaction) and by a wrapping SQLite VFS, made the
// default while the probe lives (the catalog, its log and shared-memory
// file). The VFS can also fail writes or syncs of chosen catalog files with
// a chosen SQLite code and errno, as SQLite's own file layer reports a full
// disk or an I/O error. (The directory sync that SQLite's file layer makes
// inside a log's first sync is not seen.)
//
// A probe must outlive every store opened while it is installed: their
// catalog connections keep using its VFS.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "storage/common/file_io.hpp"

namespace kestrelbay::testing {

struct DiskEvent {
  enum Kind { Create, Write, Truncate, Sync, DirSync, Delete, Rename };
  Kind kind;
  std::string file;  // last component; for DirSync the directory's path
  bool catalog;      // seen by the VFS (a file SQLite writes)
};

class DurabilityProbe final : public file_io::Observer {
 public:
  DurabilityProbe() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "kestrelbay_durability_probe";
    vfs_.szOsFile = static_cast<int>(sizeof(ProbeFile)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &vfs_open;
    vfs_.xDelete = &vfs_delete;
    vfs_.xGetLastError = &vfs_last_error;
    vfs_.pNext = nullptr;
    sqlite3_vfs_register(&vfs_, 1);
    file_io::set_observer(this);
  }
  ~DurabilityProbe() override {
    file_io::set_observer(nullptr);
    sqlite3_vfs_unregister(&vfs_);
  }
  DurabilityProbe(const DurabilityProbe&) = delete;
  DurabilityProbe& operator=(const DurabilityProbe&) = delete;

  std::vector<DiskEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Files (last component) written since their last sync. Truncations do
  // not count: SQLite cuts its log after a checkpoint made the log's content
  // redundant, and the journal's truncations are its own order.
  std::set<std::string> unsynced() const {
    std::lock_guard lock(mutex_);
    return unsynced_;
  }
  // From now on, writes (or syncs) of catalog files whose name ends with
  // `suffix` fail with `code`, errno set to `error`; an empty suffix stops
  // failing.
  void fail_catalog(DiskEvent::Kind kind, std::string suffix, int code, int error) {
    std::lock_guard lock(mutex_);
    fail_kind_ = kind;
    fail_suffix_ = std::move(suffix);
    fail_code_ = code;
    fail_errno_ = error;
  }
  void stop_failing() {
    fail_catalog(DiskEvent::Write, "", 0, 0);
    std::lock_guard lock(mutex_);
    injected_errno_ = 0;
  }

  // Index of the last event of that kind on that file, or -1.
  long last(DiskEvent::Kind kind, const std::string& file) const {
    const std::vector<DiskEvent> all = events();
    for (std::size_t i = all.size(); i-- > 0;) {
      if (all[i].kind == kind && all[i].file == file) return static_cast<long>(i);
    }
    return -1;
  }
  // Whether a directory sync follows event `index`.
  bool directory_synced_after(long index) const {
    const std::vector<DiskEvent> all = events();
    for (std::size_t i = static_cast<std::size_t>(index + 1); i < all.size(); ++i) {
      if (all[i].kind == DiskEvent::DirSync) return true;
    }
    return false;
  }

  // Index of the first event at or after `from` matching, or -1.
  long find(DiskEvent::Kind kind, const std::string& file, std::size_t from = 0) const {
    const std::vector<DiskEvent> all = events();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].kind == kind && all[i].file == file) return static_cast<long>(i);
    }
    return -1;
  }

  // ---- file_io::Observer ----

  void after(const file_io::Call& call, long result, int) override {
    if (result < 0) return;
    std::lock_guard lock(mutex_);
    switch (call.op) {
      case file_io::Op::Open: {
        const std::filesystem::path path(call.path);
        const bool directory = (call.flags & O_DIRECTORY) != 0;
        fds_[static_cast<int>(result)] = directory ? path.string() : path.filename().string();
        if (directory) directories_.insert(static_cast<int>(result));
        if ((call.flags & O_CREAT) != 0) add(DiskEvent::Create, path.filename().string(), false);
        break;
      }
      case file_io::Op::Write: add(DiskEvent::Write, name_of(call.fd), false); break;
      case file_io::Op::Truncate: add(DiskEvent::Truncate, name_of(call.fd), false); break;
      case file_io::Op::DataSync:
      case file_io::Op::Sync:
        add(directories_.contains(call.fd) ? DiskEvent::DirSync : DiskEvent::Sync, name_of(call.fd),
            false);
        break;
      case file_io::Op::Unlink:
        add(DiskEvent::Delete, std::filesystem::path(call.path).filename().string(), false);
        break;
      case file_io::Op::Rename:
        add(DiskEvent::Rename, std::filesystem::path(call.to).filename().string(), false);
        break;
      case file_io::Op::Close:
        fds_.erase(call.fd);
        directories_.erase(call.fd);
        break;
    }
  }

 private:
  struct ProbeFile {
    sqlite3_file base;
    DurabilityProbe* probe;
    char name[256];
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  std::string name_of(int fd) const {
    auto it = fds_.find(fd);
    return it == fds_.end() ? std::string("?") : it->second;
  }

  // Under mutex_.
  void add(DiskEvent::Kind kind, const std::string& file, bool catalog) {
    events_.push_back(DiskEvent{kind, file, catalog});
    if (kind == DiskEvent::Write) unsynced_.insert(file);
    if (kind == DiskEvent::Sync || kind == DiskEvent::Delete) unsynced_.erase(file);
  }
  void record(DiskEvent::Kind kind, const char* file) {
    std::lock_guard lock(mutex_);
    add(kind, file, true);
  }
  // The SQLite code to fail this call on `file` with (errno set), or 0.
  int failure_for(DiskEvent::Kind kind, const char* file) {
    std::lock_guard lock(mutex_);
    const std::string name(file);
    if (fail_suffix_.empty() || kind != fail_kind_ || name.size() < fail_suffix_.size() ||
        name.compare(name.size() - fail_suffix_.size(), fail_suffix_.size(), fail_suffix_) != 0) {
      return 0;
    }
    errno = fail_errno_;
    injected_errno_ = fail_errno_;
    return fail_code_;
  }

  static ProbeFile* as_probe(sqlite3_file* file) { return reinterpret_cast<ProbeFile*>(file); }

  static int file_close(sqlite3_file* file) {
    int rc = as_probe(file)->real()->pMethods->xClose(as_probe(file)->real());
    return rc;
  }
  static int file_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = as_probe(file)->real();
    return real->pMethods->xRead(real, out, amount, offset);
  }
  static int file_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    ProbeFile* p = as_probe(file);
    if (const int rc = p->probe->failure_for(DiskEvent::Write, p->name); rc != 0) return rc;
    const int rc = p->real()->pMethods->xWrite(p->real(), data, amount, offset);
    if (rc == SQLITE_OK) p->probe->record(DiskEvent::Write, p->name);
    return rc;
  }
  static int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
    ProbeFile* p = as_probe(file);
    const int rc = p->real()->pMethods->xTruncate(p->real(), size);
    if (rc == SQLITE_OK) p->probe->record(DiskEvent::Truncate, p->name);
    return rc;
  }
  static int file_sync(sqlite3_file* file, int flags) {
    ProbeFile* p = as_probe(file);
    if (const int rc = p->probe->failure_for(DiskEvent::Sync, p->name); rc != 0) return rc;
    const int rc = p->real()->pMethods->xSync(p->real(), flags);
    if (rc == SQLITE_OK) p->probe->record(DiskEvent::Sync, p->name);
    return rc;
  }
  static int file_size(sqlite3_file* file, sqlite3_int64* size) {
    sqlite3_file* real = as_probe(file)->real();
    return real->pMethods->xFileSize(real, size);
  }
  static int file_lock(sqlite3_file* file, int level) {
    sqlite3_file* real = as_probe(file)->real();
    return real->pMethods->xLock(real, level);
  }
  static int file_unlock(sqlite3_file* file, int level) {
    sqlite3_file* real = as_probe(file)->real();
    return real->pMethods->xUnlock(real, level);
  }
  static int file_check_reserved(sqlite3_file* file, int* out) {
    sqlite3_file* real = as_probe(file)->real();
    return real->pMethods->xCheckReservedLock(real, out);
  }
  static int file_control(sqlite3_file* file, int op, void* arg) {
    sqlite3_file* real = as_probe(file)->real();
    return real->pMethods->xFileControl(real, op, arg);
  }
  static int file_sector_size(sqlite3_file* file) {
    sqlite3_file* real = as_probe(file)->real();
    return real->pMethods->xSectorSize(real);
  }
  static int file_device(sqlite3_file* file) {
    sqlite3_file* real = as_probe(file)->real();
    return real->pMethods->xDeviceCharacteristics(real);
  }
  static int file_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    sqlite3_file* real = as_probe(file)->real();
    return real->pMethods->xShmMap(real, page, size, extend, out);
  }
  static int file_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    sqlite3_file* real = as_probe(file)->real();
    return real->pMethods->xShmLock(real, offset, n, flags);
  }
  static void file_shm_barrier(sqlite3_file* file) {
    sqlite3_file* real = as_probe(file)->real();
    real->pMethods->xShmBarrier(real);
  }
  static int file_shm_unmap(sqlite3_file* file, int remove) {
    sqlite3_file* real = as_probe(file)->real();
    return real->pMethods->xShmUnmap(real, remove);
  }

  static const sqlite3_io_methods* methods() {
    // Version 2: the shared-memory calls a log needs, no memory-mapped reads.
    static const sqlite3_io_methods m = {
        2,           &file_close,          &file_read,          &file_write,
        &file_truncate, &file_sync,        &file_size,          &file_lock,
        &file_unlock, &file_check_reserved, &file_control,      &file_sector_size,
        &file_device, &file_shm_map,       &file_shm_lock,      &file_shm_barrier,
        &file_shm_unmap, nullptr,          nullptr};
    return &m;
  }

  static int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                      int* out_flags) {
    auto* self = static_cast<DurabilityProbe*>(vfs->pAppData);
    ProbeFile* p = as_probe(file);
    p->base.pMethods = nullptr;
    p->probe = self;
    const std::string last = name == nullptr ? std::string() : std::filesystem::path(name).filename().string();
    std::snprintf(p->name, sizeof p->name, "%s", last.c_str());
    const bool existed = name != nullptr && ::access(name, F_OK) == 0;
    const int rc = self->real_->xOpen(self->real_, name, p->real(), flags, out_flags);
    if (rc != SQLITE_OK) return rc;
    p->base.pMethods = methods();
    if (name != nullptr && !existed && (flags & SQLITE_OPEN_CREATE) != 0) {
      self->record(DiskEvent::Create, p->name);
    }
    return SQLITE_OK;
  }
  static int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    auto* self = static_cast<DurabilityProbe*>(vfs->pAppData);
    const int rc = self->real_->xDelete(self->real_, name, sync_dir);
    if (rc == SQLITE_OK) {
      self->record(DiskEvent::Delete, std::filesystem::path(name).filename().c_str());
      if (sync_dir != 0) {
        self->record(DiskEvent::DirSync, std::filesystem::path(name).parent_path().c_str());
      }
    }
    return rc;
  }

  // The errno of the last failure injected, as SQLite's file layer reports
  // the errno of its last failing call.
  static int vfs_last_error(sqlite3_vfs* vfs, int size, char* out) {
    auto* self = static_cast<DurabilityProbe*>(vfs->pAppData);
    std::lock_guard lock(self->mutex_);
    if (self->injected_errno_ != 0) return self->injected_errno_;
    return self->real_->xGetLastError(self->real_, size, out);
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  mutable std::mutex mutex_;
  std::vector<DiskEvent> events_;
  std::set<std::string> unsynced_;
  std::map<int, std::string> fds_;
  std::set<int> directories_;
  DiskEvent::Kind fail_kind_ = DiskEvent::Write;
  std::string fail_suffix_;
  int fail_code_ = 0;
  int fail_errno_ = 0;
  int injected_errno_ = 0;
};

}  // namespace kestrelbay::testing
