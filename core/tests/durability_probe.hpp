#pragma once
// Questions about the order in which a store's files reach the disk, for the
// tests of the write protocol (store/transactions.hpp), asked of the
// power-loss harness's record (powercut_record.hpp: every change through
// file_io and through SQLite's file layer, SQLite's own directory syncs
// included). And CatalogFaults, which fails writes or syncs of the catalog's
// log through the harness's VFS as SQLite's file layer reports a full disk
// or an I/O error.
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "powercut_record.hpp"
#include "powercut_vfs.hpp"

namespace kestrelbay::testing {

// One change to a file, named by its last component (a directory sync by the
// directory's path).
struct DiskEvent {
  enum Kind { Create, Write, Truncate, Sync, DirSync, Delete, Rename };
  Kind kind;
  std::string file;
};

// Records every change under `root` (an absolute, existing, empty directory)
// while it lives. A probe must outlive every store it sees being written.
class DurabilityProbe {
 public:
  explicit DurabilityProbe(const std::filesystem::path& root) : recorder_(root) { recorder_.start(); }
  ~DurabilityProbe() { recorder_.stop(); }
  DurabilityProbe(const DurabilityProbe&) = delete;
  DurabilityProbe& operator=(const DurabilityProbe&) = delete;

  // The events asked about below are those after the last mark.
  void mark() { from_ = recorder_.record().events.size(); }

  std::vector<DiskEvent> events() const {
    const powercut::Record& record = recorder_.record();
    std::vector<DiskEvent> out;
    for (std::size_t i = from_; i < record.events.size(); ++i) {
      const powercut::Event& e = record.events[i];
      const std::string name = e.inode < record.inode_names.size() ? record.inode_names[e.inode] : "";
      using K = powercut::EventKind;
      switch (e.kind) {
        case K::Create: out.push_back({DiskEvent::Create, name}); break;
        case K::Write: out.push_back({DiskEvent::Write, name}); break;
        case K::Truncate: out.push_back({DiskEvent::Truncate, name}); break;
        case K::Sync: out.push_back({DiskEvent::Sync, name}); break;
        case K::DirSync: out.push_back({DiskEvent::DirSync, e.path}); break;
        case K::Unlink: out.push_back({DiskEvent::Delete, record.relative(e.path)}); break;
        case K::Rename: out.push_back({DiskEvent::Rename, record.relative(e.to)}); break;
        default: break;
      }
    }
    return out;
  }

  // Files still named that hold writes made since their last sync, over the
  // whole record. Truncations do not count: SQLite cuts its log after a
  // checkpoint made the log's content redundant, and the journal's
  // truncations are its own order.
  std::set<std::string> unsynced() const {
    const powercut::Record& record = recorder_.record();
    std::set<std::uint32_t> dirty;
    std::map<std::string, std::uint32_t> names;
    for (const powercut::Event& e : record.events) {
      using K = powercut::EventKind;
      if (e.kind == K::Write) dirty.insert(e.inode);
      if (e.kind == K::Sync) dirty.erase(e.inode);
      if (e.kind == K::Create) names[e.path] = e.inode;
      if (e.kind == K::Unlink) names.erase(e.path);
      if (e.kind == K::Rename && names.contains(e.path)) {
        names[e.to] = names[e.path];
        names.erase(e.path);
      }
    }
    std::set<std::string> out;
    for (const auto& [path, inode] : names) {
      if (dirty.contains(inode)) out.insert(record.relative(path));
    }
    return out;
  }

  // Index (among events()) of the first event at or after `from` of that
  // kind on that file, or -1.
  long find(DiskEvent::Kind kind, const std::string& file, std::size_t from = 0) const {
    const std::vector<DiskEvent> all = events();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].kind == kind && all[i].file == file) return static_cast<long>(i);
    }
    return -1;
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

 private:
  powercut::Recorder recorder_;
  std::size_t from_ = 0;
};

// From fail() on, writes or syncs of the catalog's log fail with the SQLite
// code given, errno set to the error given; stop() ends it.
class CatalogFaults final : public powercut::SqliteSink {
 public:
  CatalogFaults() {
    powercut::install_vfs();
    powercut::set_sqlite_sink(this);
  }
  ~CatalogFaults() override { powercut::set_sqlite_sink(nullptr); }
  CatalogFaults(const CatalogFaults&) = delete;
  CatalogFaults& operator=(const CatalogFaults&) = delete;

  void fail(DiskEvent::Kind kind, int code, int error) {
    std::lock_guard lock(mutex_);
    kind_ = kind;
    code_ = code;
    error_ = error;
  }
  void stop() { fail(DiskEvent::Write, 0, 0); }

  int before_write(const powercut::SqliteFile& file, std::int64_t, int) override {
    return failure(DiskEvent::Write, file);
  }
  int before_sync(const powercut::SqliteFile& file) override {
    return failure(DiskEvent::Sync, file);
  }

 private:
  int failure(DiskEvent::Kind kind, const powercut::SqliteFile& file) {
    std::lock_guard lock(mutex_);
    if (code_ == 0 || kind != kind_ || file.kind != powercut::SqliteFileKind::Wal) return 0;
    errno = error_;
    return code_;
  }

  std::mutex mutex_;
  DiskEvent::Kind kind_ = DiskEvent::Write;
  int code_ = 0;
  int error_ = 0;
};

}  // namespace kestrelbay::testing
