#pragma once
// A wrapping SQLite VFS for the tests: registered as the default, it hands
// every call to the "unix" VFS and tells a sink about the changes SQLite
// makes to the catalog, its write-ahead log and any rollback journal (opens,
// writes, truncations, syncs, deletions, closes), and may fail a write, a
// truncation or a sync before it runs, or a write or a sync after it ran. The power-loss harness records
// through it; the fault-injection tests fail calls through it.
//
// The unix VFS syncs the directory of a write-ahead log or journal it opened
// with SQLITE_OPEN_CREATE at that file's first sync, and of a deleted file
// when xDelete is asked to (dirSync), on a descriptor of its own that no
// wrapper sees. Those directory syncs are caught by replacing the unix VFS's
// "openDirectory" system call, which it calls right before each of them. The
// "-shm" file is opened by the unix VFS itself, outside xOpen, and is not
// reported: it holds no durable state (SQLite rebuilds the WAL index from the
// log).
#include <sqlite3.h>

#include <cstdint>

namespace kestrelbay::powercut {

// Which file of a database an open file is.
enum class SqliteFileKind : std::uint8_t { MainDb, Wal, Journal, Other };

// One file the VFS opened; valid from `opened` until `closed`.
struct SqliteFile {
  std::uint64_t serial = 0;  // unique within the process
  const char* path = nullptr;
  SqliteFileKind kind = SqliteFileKind::Other;
  int flags = 0;             // the xOpen flags
};

class SqliteSink {
 public:
  virtual ~SqliteSink() = default;
  // Fault injection: a nonzero SQLite result code fails the call before it
  // runs; set errno as the unix VFS would have (sqlite3_system_errno reads
  // it through xGetLastError).
  virtual int before_write(const SqliteFile& file, std::int64_t offset, int amount) {
    (void)file;
    (void)offset;
    (void)amount;
    return 0;
  }
  virtual int before_truncate(const SqliteFile& file, std::int64_t size) {
    (void)file;
    (void)size;
    return 0;
  }
  virtual int before_sync(const SqliteFile& file) {
    (void)file;
    return 0;
  }
  // Fault injection after the call ran, its bytes handed to the file: a
  // nonzero SQLite result code returned here replaces the call's own.
  virtual int after_write(const SqliteFile& file, int rc) {
    (void)file;
    return rc;
  }
  virtual int after_sync(const SqliteFile& file, int rc) {
    (void)file;
    return rc;
  }
  // After a call succeeded. `existed` tells whether the path named a file
  // before the open.
  virtual void opened(const SqliteFile& file, bool existed) {
    (void)file;
    (void)existed;
  }
  virtual void wrote(const SqliteFile& file, const void* data, int amount, std::int64_t offset) {
    (void)file;
    (void)data;
    (void)amount;
    (void)offset;
  }
  virtual void truncated(const SqliteFile& file, std::int64_t size) {
    (void)file;
    (void)size;
  }
  virtual void synced(const SqliteFile& file) { (void)file; }
  virtual void closed(const SqliteFile& file) { (void)file; }
  virtual void deleted(const char* path, bool dir_sync) {
    (void)path;
    (void)dir_sync;
  }
  // The directory holding `path_in_directory` was synced.
  virtual void directory_synced(const char* path_in_directory) { (void)path_in_directory; }
};

// Registers the wrapping VFS as the default, once per process; connections
// opened after it use it. Without a sink it only passes calls through.
void install_vfs();
// The sink, or nullptr for none. Set it while no catalog is being written.
void set_sqlite_sink(SqliteSink* sink);
// Whether the directory syncs of the unix VFS are seen (the "openDirectory"
// replacement took). When not, a recorder must model them: the first sync
// of a log or journal opened with SQLITE_OPEN_CREATE also syncs its
// directory, and so does a deletion asked with dirSync.
bool vfs_sees_directory_syncs();

}  // namespace kestrelbay::powercut
