// Injected failures of the store's file calls: a failed sync of each file
// (array file, journal, catalog, its WAL, its rollback journal, the
// directory), a full disk
// (ENOSPC) and a file-size limit (EFBIG) at several moments of a write, and
// for the catalog's log a write or sync that fails after it ran (its bytes
// reached the file). For each: the call fails with the expected kind of
// error, naming the file and the system's error; after a failure of any
// file of the store it refuses every later write (it must be closed and
// reopened) while committed data still reads; a transaction that the
// failure ended is no longer open; the process exits cleanly, or is killed
// where the case says so (the catalog's failures: a killed process leaves
// the log as it stands); and after a reopen the integrity check finds
// nothing, every earlier commit reads back exactly and the failed call left
// nothing (or, where its commit may have reached the disk before the
// failure, all of it); a read-only open made before that reopen refuses only
// a journal that holds changes, and opens the store the reopen finds. A failure after a call's commit landed (the frees of
// a removal or a transaction, the checkpoint that follows a commit) does not
// fail the call: it returns, the store refuses later writes, and the reopen
// finds all of the call. A persist or copy that fails leaves its target as
// it was, and a create that fails while making its catalog leaves nothing;
// where it left something of it, each call that takes the path, made first
// on a copy, works, replaces it whole or refuses (next_calls.hpp).
//
// Each case runs in a child process, so that a crash at exit (a file the
// library still holds when it cleans up) is seen. Its moment is found by a
// dry run of the same calls on a twin store: the calls are traced, and the
// chosen one of the real run is failed before it runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "child_process.hpp"
#include "next_calls.hpp"
#include "powercut_gates.hpp"
#include "powercut_vfs.hpp"
#include "storage/common/file_io.hpp"
#include "store/hydrate.hpp"
#include "store/store_file_names.hpp"
#include "store_series_support.hpp"

namespace kestrelbay::powercut {
namespace {

namespace fs = std::filesystem;
using namespace kestrelbay::series_testing;

// Which file a call is on, and what it does.
// CatalogJournal: the rollback journal through which a new catalog is
// switched to its log.
enum class Target : std::uint8_t { ArrayFile, Journal, Catalog, Wal, CatalogJournal, Directory, Other };
enum class Call : std::uint8_t { Write, Truncate, Sync };

std::string_view target_name(Target t) {
  switch (t) {
    case Target::ArrayFile: return "array file";
    case Target::Journal: return "journal";
    case Target::Catalog: return "catalog";
    case Target::Wal: return "WAL";
    case Target::CatalogJournal: return "catalog's journal";
    case Target::Directory: return "directory";
    case Target::Other: return "other file";
  }
  return "?";
}
std::string_view call_name(Call c) {
  switch (c) {
    case Call::Write: return "write";
    case Call::Truncate: return "truncation";
    case Call::Sync: return "sync";
  }
  return "?";
}

struct Traced {
  Target target;
  Call call;
};

// Sees every write, truncation and sync of the store's files through both
// doors, numbers them from arming, and fails the one numbered `fail_at`:
// before it runs, or (a catalog call, `after_it_ran`) once it ran.
class Injector final : public file_io::Observer, public SqliteSink {
 public:
  // `creating`: the call makes the store, whose new array file is written
  // under a temporary name until it is whole; that file is the array file.
  explicit Injector(fs::path array_path, bool creating = false)
      : array_path_(std::move(array_path)), creating_(creating) {
    install_vfs();
    file_io::set_observer(this);
    set_sqlite_sink(this);
  }
  ~Injector() override {
    file_io::set_observer(nullptr);
    set_sqlite_sink(nullptr);
  }
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  void arm(std::optional<std::size_t> fail_at, int error, bool after_it_ran = false) {
    std::lock_guard lock(mutex_);
    armed_ = true;
    fail_at_ = fail_at;
    error_ = error;
    after_it_ran_ = after_it_ran;
    pending_ = 0;
    trace_.clear();
    hit_.reset();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }
  std::vector<Traced> trace() {
    std::lock_guard lock(mutex_);
    return trace_;
  }
  std::optional<Traced> hit() {
    std::lock_guard lock(mutex_);
    return hit_;
  }

  int before(const file_io::Call& call) override {
    std::lock_guard lock(mutex_);
    switch (call.op) {
      case file_io::Op::Write: return see(fd_target(call.fd), Call::Write);
      case file_io::Op::Truncate: return see(fd_target(call.fd), Call::Truncate);
      case file_io::Op::DataSync:
      case file_io::Op::Sync: return see(fd_target(call.fd), Call::Sync);
      default: return 0;
    }
  }
  void after(const file_io::Call& call, long result, int /*error*/) override {
    std::lock_guard lock(mutex_);
    if (call.op == file_io::Op::Open && result >= 0) {
      const std::string path = call.path;
      Target t = Target::Other;
      if (call.flags & O_DIRECTORY) t = Target::Directory;
      else if (path == array_path_.native() || new_array_file(path, "")) t = Target::ArrayFile;
      else if (path == array_path_.native() + "-journal" || new_array_file(path, "-journal")) t = Target::Journal;
      fds_[static_cast<int>(result)] = t;
    } else if (call.op == file_io::Op::Close) {
      fds_.erase(call.fd);
    }
  }

  int before_write(const SqliteFile& file, std::int64_t, int) override {
    std::lock_guard lock(mutex_);
    return fail_sqlite_write(see_sqlite(sqlite_target(file), Call::Write));
  }
  int after_write(const SqliteFile&, int rc) override {
    std::lock_guard lock(mutex_);
    return rc == SQLITE_OK ? fail_sqlite_write(std::exchange(pending_, 0)) : rc;
  }
  int before_truncate(const SqliteFile& file, std::int64_t) override {
    std::lock_guard lock(mutex_);
    const int e = see(sqlite_target(file), Call::Truncate);
    if (e == 0) return SQLITE_OK;
    errno = e;
    return SQLITE_IOERR_TRUNCATE;
  }
  int before_sync(const SqliteFile& file) override {
    std::lock_guard lock(mutex_);
    return fail_sqlite_sync(see_sqlite(sqlite_target(file), Call::Sync));
  }
  int after_sync(const SqliteFile&, int rc) override {
    std::lock_guard lock(mutex_);
    return rc == SQLITE_OK ? fail_sqlite_sync(std::exchange(pending_, 0)) : rc;
  }

 private:
  // The errno to fail a catalog call with before it runs; one to fail it
  // with after it ran is kept for its after_* call.
  int see_sqlite(Target target, Call call) {
    const int e = see(target, call);
    if (e == 0 || !after_it_ran_) return e;
    pending_ = e;
    return 0;
  }
  // What the unix VFS returns, errno left for sqlite3_system_errno.
  static int fail_sqlite_write(int e) {
    if (e == 0) return SQLITE_OK;
    errno = e;
    return e == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  }
  static int fail_sqlite_sync(int e) {
    if (e == 0) return SQLITE_OK;
    errno = e;
    return SQLITE_IOERR_FSYNC;
  }

  Target fd_target(int fd) const {
    auto it = fds_.find(fd);
    return it == fds_.end() ? Target::Other : it->second;
  }
  static Target sqlite_target(const SqliteFile& file) {
    switch (file.kind) {
      case SqliteFileKind::MainDb: return Target::Catalog;
      case SqliteFileKind::Wal: return Target::Wal;
      case SqliteFileKind::Journal: return Target::CatalogJournal;
      default: return Target::Other;
    }
  }
  // The errno to fail this call with, 0 to let it run.
  int see(Target target, Call call) {
    if (!armed_ || target == Target::Other) return 0;
    const std::size_t index = trace_.size();
    trace_.push_back({target, call});
    if (fail_at_ && index == *fail_at_) {
      hit_ = Traced{target, call};
      return error_;
    }
    return 0;
  }

  // "<array>.persist-<16 hex digits>" with `suffix`, for a create.
  bool new_array_file(const std::string& path, const std::string& suffix) const {
    const std::string prefix = array_path_.native() + ".persist-";
    return creating_ && path.size() == prefix.size() + 16 + suffix.size() && path.starts_with(prefix) &&
           path.ends_with(suffix);
  }

  std::mutex mutex_;
  fs::path array_path_;
  bool creating_ = false;
  std::unordered_map<int, Target> fds_;
  bool armed_ = false;
  std::optional<std::size_t> fail_at_;
  int error_ = 0;
  bool after_it_ran_ = false;
  int pending_ = 0;  // the errno of a call failed once it ran
  std::vector<Traced> trace_;
  std::optional<Traced> hit_;
};

// When in the traced calls of the operation the failure strikes.
enum class Moment : std::uint8_t {
  First,         // the first call on the target of that kind
  Middle,        // the middle one of them
  Last,          // the last one: of a commit's log writes, its commit frame
  AfterJournal,  // the first after the journal's first sync: the commit point's spill
  AfterCommit,   // the first after the WAL's first sync: past the catalog commit
  AfterCatalogJournal,  // the first after the last sync of the catalog's journal: a new catalog's switch to its log
};

// TransactionSpill: adds in a transaction whose catalog pages overflow a
// small page cache, so SQLite writes them to the log before any commit.
// RemovalInATransaction: a transaction that removes an earlier row and adds
// one, committed (the commit frees the removed row's array). LongBulkAdd: a
// bulk add whose commit leaves the log past the checkpoint threshold;
// LongTransaction: the same bulk add in a transaction, whose commit does.
// OpenWithoutCatalog: open_without_catalog on the array file of a store
// whose catalog was deleted; like Create, it makes a catalog.
// PersistToNewPath, PersistOntoAStore, OpenCopy: the source is the prepared
// store, the target "target.h5" beside it (a store with one row for
// PersistOntoAStore).
enum class Operation : std::uint8_t {
  Create, Add, BulkAdd, TransactionCommit, TransactionSpill, Flush, Close,
  Removal, RemovalInATransaction, LongBulkAdd, LongTransaction, PersistToNewPath, PersistOntoAStore, OpenCopy,
  OpenWithoutCatalog
};

// How the process that met the failure ends: closing the store, or killed
// right after the checks of the open store, with nothing closed.
enum class End : std::uint8_t { Close, Kill };

using testing_child::ending_fault;
using testing_child::run_in_child;

// Whether the open store must refuse every later write after the failure.
enum class Fatal : std::uint8_t { No, Yes, Either };

// Which fixes a case needs (powercut_gates.hpp).
enum class Needs : std::uint8_t { Nothing, FatalArrayFailures, DurableCommit };

struct Case {
  const char* name;
  Operation operation;
  Target target;
  Call call;
  int error;
  Moment moment;
  CoreError::Kind kind;  // of the error the call returns
  Fatal fatal;           // later writes refused until the store is reopened (not asked of create, close)
  bool may_commit;       // the call's commit may stand after a reopen
  Needs needs;
  End end = End::Close;
  bool after_it_ran = false;  // a catalog call fails once it ran, its bytes in the file
  const char* says = nullptr;  // words the error must hold
  bool returns = false;  // the failure came after the call's commit landed: the call returns
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

using K = CoreError::Kind;
using T = Target;
using C = Call;
using M = Moment;
using O = Operation;
using F = Fatal;
using E = End;

// What the error of a commit that failed says, and of a failure that made
// SQLite roll the whole transaction back.
constexpr const char* kInDoubt = "the commit may or may not be on disk, and reopening the store shows which";
constexpr const char* kRolledBack = "the transaction was rolled back";
// What the error of a close whose final commit failed says.
constexpr const char* kKeepsLastCommit = "keeps its last commit";

const Case kCases[] = {
    // Create: the error names the file or directory; a create over what is
    // left works.
    {"ArrayFileSyncFailsAtCreate", O::Create, T::ArrayFile, C::Sync, EIO, M::First, K::Io, F::No, false, Needs::FatalArrayFailures},
    {"CatalogWalSyncFailsAtCreate", O::Create, T::Wal, C::Sync, EIO, M::First, K::Sqlite, F::Either, false, Needs::DurableCommit},
    {"DirectorySyncFailsAtCreate", O::Create, T::Directory, C::Sync, EIO, M::First, K::Io, F::No, false, Needs::DurableCommit},
    // The new catalog's own writes: the I/O error itself, never a text of a
    // half-made catalog ("no such table", "readonly database").
    {"CatalogWalFullAtCreate", O::Create, T::Wal, C::Write, ENOSPC, M::First, K::Sqlite, F::No, false, Needs::Nothing,
     E::Close, false, "database or disk is full"},
    {"CatalogFullAtCreate", O::Create, T::Catalog, C::Write, ENOSPC, M::First, K::Sqlite, F::No, false, Needs::Nothing,
     E::Close, false, "database or disk is full"},
    // The array file and its journal: Io naming the file, fatal.
    {"ArrayFileFullAtFirstWriteOfAnAdd", O::Add, T::ArrayFile, C::Write, ENOSPC, M::First, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"ArrayFileTooLargeAtFirstWriteOfAnAdd", O::Add, T::ArrayFile, C::Write, EFBIG, M::First, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"ArrayFileFullMidBulkAdd", O::BulkAdd, T::ArrayFile, C::Write, ENOSPC, M::Middle, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"ArrayFileTooLargeMidBulkAdd", O::BulkAdd, T::ArrayFile, C::Write, EFBIG, M::Middle, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"ArrayFileFullAtTheCommitPoint", O::Add, T::ArrayFile, C::Write, ENOSPC, M::AfterJournal, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"ArrayFileTooLargeAtTheCommitPoint", O::Add, T::ArrayFile, C::Write, EFBIG, M::AfterJournal, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"ArrayFileTooLargeAtATransactionsCommit", O::TransactionCommit, T::ArrayFile, C::Write, EFBIG, M::AfterJournal, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"ArrayFileSyncFails", O::Add, T::ArrayFile, C::Sync, EIO, M::First, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"JournalFullAtItsFirstWrite", O::Add, T::Journal, C::Write, ENOSPC, M::First, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"JournalSyncFails", O::Add, T::Journal, C::Sync, EIO, M::First, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"JournalSyncFailsInABulkAdd", O::BulkAdd, T::Journal, C::Sync, EIO, M::First, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"DirectorySyncFailsWhenTheJournalIsMade", O::Add, T::Directory, C::Sync, EIO, M::First, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    // A close after commits: whatever fails in it, the close says so, no
    // crash at exit, and the reopen finds every commit.
    {"JournalSyncFailsAtClose", O::Close, T::Journal, C::Sync, EIO, M::First, K::Io, F::No, false, Needs::FatalArrayFailures,
     E::Close, false, kKeepsLastCommit},
    {"ArrayFileFullAtClose", O::Close, T::ArrayFile, C::Write, ENOSPC, M::First, K::Io, F::No, false, Needs::FatalArrayFailures,
     E::Close, false, kKeepsLastCommit},
    {"ArrayFileSyncFailsAtClose", O::Close, T::ArrayFile, C::Sync, EIO, M::First, K::Io, F::No, false, Needs::FatalArrayFailures,
     E::Close, false, kKeepsLastCommit},
    // The catalog: Sqlite naming the catalog and the system's error, fatal
    // for the open store like the array file's; the process is killed, so
    // the reopen finds the log as the failure left it. A failed commit may be
    // in the log: the error says so, and the reopen shows all of it or none.
    // A commit whose first log write failed before it ran left nothing.
    {"CatalogWalFullAtAnAddsCommit", O::Add, T::Wal, C::Write, ENOSPC, M::First, K::Sqlite, F::Yes, false, Needs::DurableCommit, E::Kill, false, kInDoubt},
    {"CatalogWalTooLargeAtAnAddsCommit", O::Add, T::Wal, C::Write, EFBIG, M::First, K::Sqlite, F::Yes, false, Needs::DurableCommit, E::Kill, false, kInDoubt},
    {"CatalogWalFullMidBulkAdd", O::BulkAdd, T::Wal, C::Write, ENOSPC, M::Middle, K::Sqlite, F::Yes, false, Needs::DurableCommit, E::Kill, false, kInDoubt},
    {"CatalogWalFullAtTheCommitFrame", O::Add, T::Wal, C::Write, ENOSPC, M::Last, K::Sqlite, F::Yes, false, Needs::DurableCommit, E::Kill, false, kInDoubt},
    {"CatalogWalCommitFrameFailsAfterItRan", O::Add, T::Wal, C::Write, EIO, M::Last, K::Sqlite, F::Yes, true, Needs::DurableCommit, E::Kill, true, kInDoubt},
    {"CatalogWalCommitFrameFullAfterItRanInATransaction", O::TransactionCommit, T::Wal, C::Write, ENOSPC, M::Last, K::Sqlite, F::Yes, true, Needs::DurableCommit, E::Kill, true, kInDoubt},
    {"CatalogWalSyncFailsAtAnAddsCommit", O::Add, T::Wal, C::Sync, EIO, M::First, K::Sqlite, F::Yes, true, Needs::DurableCommit, E::Kill, false, kInDoubt},
    {"CatalogWalSyncFailsAfterItRanAtAnAddsCommit", O::Add, T::Wal, C::Sync, EIO, M::First, K::Sqlite, F::Yes, true, Needs::DurableCommit, E::Kill, true, kInDoubt},
    {"CatalogWalSyncFailsAtABulkAddsCommit", O::BulkAdd, T::Wal, C::Sync, EIO, M::First, K::Sqlite, F::Yes, true, Needs::DurableCommit, E::Kill, false, kInDoubt},
    {"CatalogWalSyncFailsAtATransactionsCommit", O::TransactionCommit, T::Wal, C::Sync, EIO, M::First, K::Sqlite, F::Yes, true, Needs::DurableCommit, E::Kill, false, kInDoubt},
    {"CatalogWalSyncFailsAtATransactionsCommitAndTheStoreCloses", O::TransactionCommit, T::Wal, C::Sync, EIO, M::First, K::Sqlite, F::Yes, true, Needs::DurableCommit, E::Close, false, kInDoubt},
    // A spill of a transaction's pages into the log fails: SQLite rolls the
    // whole transaction back on its own, and so does the store.
    {"CatalogWalFullAtASpillMidTransaction", O::TransactionSpill, T::Wal, C::Write, ENOSPC, M::First, K::Sqlite, F::Yes, false, Needs::DurableCommit, E::Kill, false, kRolledBack},
    {"CatalogWalFullAfterASpillRanMidTransaction", O::TransactionSpill, T::Wal, C::Write, ENOSPC, M::Middle, K::Sqlite, F::Yes, false, Needs::DurableCommit, E::Kill, true, kRolledBack},
    {"CatalogWalWriteFailsAtASpillMidTransaction", O::TransactionSpill, T::Wal, C::Write, EIO, M::First, K::Sqlite, F::Yes, false, Needs::DurableCommit, E::Kill, false, kRolledBack},
    {"CatalogWalSpillFailsAndTheStoreCloses", O::TransactionSpill, T::Wal, C::Write, EIO, M::First, K::Sqlite, F::Yes, false, Needs::DurableCommit, E::Close, false, kRolledBack},
    // Every commit is in the log already; a failed checkpoint is still a
    // failed sync of the catalog.
    {"CatalogSyncFailsAtACheckpoint", O::Flush, T::Catalog, C::Sync, EIO, M::First, K::Sqlite, F::Yes, true, Needs::DurableCommit, E::Kill},
    {"CatalogWriteFailsAtACheckpoint", O::Flush, T::Catalog, C::Write, EIO, M::First, K::Sqlite, F::Yes, true, Needs::DurableCommit, E::Kill},
    // The checkpoint that follows a commit once the log is long: the call
    // returns (its commit is in the log), later writes are refused.
    {"CatalogSyncFailsAtTheCheckpointAfterACommit", O::LongBulkAdd, T::Catalog, C::Sync, EIO, M::First, K::Sqlite, F::Yes, true, Needs::Nothing, E::Kill, false, nullptr, true},
    {"CatalogWriteFailsAtTheCheckpointAfterACommit", O::LongBulkAdd, T::Catalog, C::Write, EIO, M::First, K::Sqlite, F::Yes, true, Needs::Nothing, E::Kill, false, nullptr, true},
    {"CatalogSyncFailsAtTheCheckpointAfterATransactionsCommit", O::LongTransaction, T::Catalog, C::Sync, EIO, M::First, K::Sqlite, F::Yes, true, Needs::Nothing, E::Kill, false, nullptr, true},
    // A new catalog's switch to its log, a commit through a rollback journal
    // (synced twice, then the catalog): the call fails, and what it made goes.
    {"CatalogJournalSyncFailsAtCreate", O::Create, T::CatalogJournal, C::Sync, EIO, M::First, K::Sqlite, F::No, false, Needs::Nothing},
    {"CatalogJournalSecondSyncFailsAtCreate", O::Create, T::CatalogJournal, C::Sync, EIO, M::Last, K::Sqlite, F::No, false, Needs::Nothing},
    {"CatalogSyncFailsAsItSwitchesToItsLogAtCreate", O::Create, T::Catalog, C::Sync, EIO, M::AfterCatalogJournal, K::Sqlite, F::No, false, Needs::Nothing},
    {"CatalogJournalSyncFailsInAnOpenWithoutCatalog", O::OpenWithoutCatalog, T::CatalogJournal, C::Sync, EIO, M::First, K::Sqlite, F::No, false, Needs::Nothing},
    {"CatalogSyncFailsAsItSwitchesToItsLogInAnOpenWithoutCatalog", O::OpenWithoutCatalog, T::Catalog, C::Sync, EIO, M::AfterCatalogJournal, K::Sqlite, F::No, false, Needs::Nothing},
    {"NewCatalogsJournalSyncFailsInAPersistToANewPath", O::PersistToNewPath, T::CatalogJournal, C::Sync, EIO, M::Last, K::Sqlite, F::No, false, Needs::Nothing, E::Kill},
    {"NewCatalogSyncFailsAsItSwitchesToItsLogInAPersistToANewPath", O::PersistToNewPath, T::Catalog, C::Sync, EIO, M::AfterCatalogJournal, K::Sqlite, F::No, false, Needs::Nothing, E::Kill},
    {"NewCatalogsJournalSyncFailsInAPersistOntoAStore", O::PersistOntoAStore, T::CatalogJournal, C::Sync, EIO, M::Last, K::Sqlite, F::No, false, Needs::Nothing, E::Kill},
    {"NewCatalogSyncFailsAsItSwitchesToItsLogInAPersistOntoAStore", O::PersistOntoAStore, T::Catalog, C::Sync, EIO, M::AfterCatalogJournal, K::Sqlite, F::No, false, Needs::Nothing, E::Kill},
    {"NewCatalogsJournalSyncFailsInACopy", O::OpenCopy, T::CatalogJournal, C::Sync, EIO, M::Last, K::Sqlite, F::No, false, Needs::Nothing, E::Kill},
    {"NewCatalogSyncFailsAsItSwitchesToItsLogInACopy", O::OpenCopy, T::Catalog, C::Sync, EIO, M::AfterCatalogJournal, K::Sqlite, F::No, false, Needs::Nothing, E::Kill},
    // Removals free what no row names after their commit, a transaction's at
    // its outermost commit. A failure before the commit point fails the call
    // and leaves nothing; one after it (the frees rewrite a packed dataset)
    // is no failure of the call, whose commit stands whole, but is fatal.
    {"JournalSyncFailsBeforeATransactionThatRemovesCommits", O::RemovalInATransaction, T::Journal, C::Sync, EIO, M::First, K::Io, F::Yes, false, Needs::Nothing, E::Kill},
    {"JournalWriteFailsAsATransactionFreesWhatItRemoved", O::RemovalInATransaction, T::Journal, C::Write, EIO, M::AfterCommit, K::Io, F::Yes, true, Needs::Nothing, E::Kill, false, nullptr, true},
    {"JournalFullAsATransactionFreesWhatItRemoved", O::RemovalInATransaction, T::Journal, C::Write, ENOSPC, M::AfterCommit, K::Io, F::Yes, true, Needs::Nothing, E::Kill, false, nullptr, true},
    {"JournalWriteFailsAsARemovalFrees", O::Removal, T::Journal, C::Write, EIO, M::AfterCommit, K::Io, F::Yes, true, Needs::Nothing, E::Kill, false, nullptr, true},
    {"JournalFullAsARemovalFrees", O::Removal, T::Journal, C::Write, ENOSPC, M::AfterCommit, K::Io, F::Yes, true, Needs::Nothing, E::Kill, false, nullptr, true},
};

// The owners of the rows a case's own call adds; earlier rows have others.
constexpr std::int64_t kFailedOwner = 900;

// Every value committed outside the failed call, by its name: after a kill
// the reopen runs in another process than the commits, and is told names.
TimeSeriesValue committed_value(const std::string& name) {
  if (name == "a") return single("a", ramp(240));
  if (name == "b") return nonseq("b", {at_hour(1), at_hour(3), at_hour(4)}, ramp(3, 7));
  if (name == "c") return deterministic("c", 12, 4, 6, 3);
  if (name == "later") return single("later", ramp(24, 1));
  if (name == "target") return single("target", ramp(48, 2));
  return single(name, ramp(24));  // a row committed right before the call
}

struct Earlier {
  std::int64_t id;
  std::string name;
  bool removed = false;  // by the failed call, whose commit landed: it must not read after the reopen
  TimeSeriesValue value() const { return committed_value(name); }
};

// The target of the persisting and copying operations, beside the store.
fs::path target_beside(const fs::path& store_path) { return store_path.parent_path() / "target.h5"; }

// Rows of LongBulkAdd: one array for all, names long enough that the
// commit's catalog pages pass the log's checkpoint threshold.
constexpr std::size_t kLongBulkRows = 3000;

// A store at `path` with three committed rows, closed and reopened, so that
// the case's call makes the journal anew.
Store prepared_store(const fs::path& path, std::vector<Earlier>& earlier) {
  {
    Store store = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
    std::int64_t owner = 1;
    for (const char* name : {"a", "b", "c"}) earlier.push_back({add_one(store, owner++, committed_value(name)), name});
  }
  return must(Store::open(path, false, CatalogMode::Attached));
}

std::vector<AddItem> long_bulk_items() {
  std::vector<AddItem> items;
  for (std::size_t k = 0; k < kLongBulkRows; ++k) {
    items.push_back(item(kFailedOwner + static_cast<std::int64_t>(k),
                         single(fmt::format("{:05d}{}", k, std::string(2000, 'n')), ramp(24))));
  }
  return items;
}

std::vector<AddItem> bulk_items() {
  std::vector<AddItem> items;
  for (int k = 0; k < 16; ++k) {
    items.push_back(item(kFailedOwner + k, single(fmt::format("bulk{}", k), ramp(2000, 100.0 * k))));
  }
  return items;
}

// The operations that make a store's catalog where there is none.
bool makes_a_store(Operation op) { return op == O::Create || op == O::OpenWithoutCatalog; }

// The store made: a create, or open_without_catalog on a store's array file
// whose catalog was deleted first.
Result<Store> make_store(const fs::path& path, Operation op) {
  if (op == O::Create) return Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached);
  return Store::open_without_catalog(path, CatalogMode::Attached);
}

// A create (or open_without_catalog) of the store, armed; the store is
// closed unarmed.
Result<void> create_store(const fs::path& path, Operation op, Injector& injector,
                          std::optional<std::size_t> fail_at, int error) {
  if (op == O::OpenWithoutCatalog) {
    {
      Store made = KB_TRY(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
      KB_TRY(made.add_time_series(1, "Generator", OwnerCategory::Component, committed_value("a"), {}));
    }
    fs::remove(catalog_path_for(path));
  }
  injector.arm(fail_at, error);
  Result<Store> created = make_store(path, op);
  injector.disarm();
  if (!created) return fail(std::move(created).error());
  return {};
}

// Whatever comes before arming (a transaction's adds, a row committed
// first, which joins `earlier`), then the call itself once armed. A close
// leaves `store` empty.
Result<void> run_operation(std::optional<Store>& store, Operation op, Injector& injector,
                           std::optional<std::size_t> fail_at, int error, bool after_it_ran,
                           std::vector<Earlier>& earlier) {
  auto add_before = [&](std::string name) -> Result<void> {
    const std::int64_t id =
        KB_TRY(store->add_time_series(50, "Generator", OwnerCategory::Component, committed_value(name), {}));
    earlier.push_back({id, std::move(name)});
    return {};
  };
  const auto arm = [&] { injector.arm(fail_at, error, after_it_ran); };
  switch (op) {
    case O::Create:
    case O::OpenWithoutCatalog: return fail(CoreError::invalid("a create has no store to run on"));
    case O::Add:
      arm();
      KB_TRY(store->add_time_series(kFailedOwner, "Generator", OwnerCategory::Component,
                                    single("failed", ramp(240, 5)), {}));
      return {};
    case O::BulkAdd:
      arm();
      KB_TRY(store->add_time_series_bulk(bulk_items()));
      return {};
    case O::TransactionCommit:
      KB_TRY_VOID(store->begin_transaction());
      for (int k = 0; k < 2; ++k) {
        KB_TRY(store->add_time_series(kFailedOwner + k, "Generator", OwnerCategory::Component,
                                      single(fmt::format("txn{}", k), ramp(240, 10.0 * k)), {}));
      }
      arm();
      return store->commit_transaction();
    case O::TransactionSpill:
      KB_TRY_VOID(store->begin_transaction());
      // A cache of a few pages: the transaction's rows overflow it.
      KB_TRY_VOID(store->catalog.connection().execute_batch("PRAGMA cache_size=10;"));
      arm();
      for (int k = 0; k < 300; ++k) {
        KB_TRY(store->add_time_series(kFailedOwner + k, "Generator", OwnerCategory::Component,
                                      single(fmt::format("spilled{}", k), ramp(24, 10.0 * k)), {}));
      }
      // Only the spills are traced, not the commit's own log writes.
      injector.disarm();
      return store->commit_transaction();
    case O::Flush:
      // The row's catalog pages wait in the WAL for the checkpoint.
      KB_TRY_VOID(add_before("before flush"));
      arm();
      return store->flush();
    case O::Close: {
      // The close reports a failed final commit; what it leaves is seen at
      // the reopen.
      KB_TRY_VOID(add_before("before close"));
      arm();
      Result<void> closed = store->close();
      store.reset();
      return closed;
    }
    case O::Removal:
    case O::RemovalInATransaction: {
      // The first earlier row, a packed column: freeing it rewrites the
      // column. (Its bytes are held by the journal until the next commit
      // point, so within the call the journal is written, not synced.)
      Earlier& gone = earlier.front();
      const bool in_a_transaction = op == O::RemovalInATransaction;
      if (in_a_transaction) {
        KB_TRY_VOID(store->begin_transaction());
        KB_TRY(store->remove_by_ids(std::span(&gone.id, 1)));
        KB_TRY(store->add_time_series(kFailedOwner, "Generator", OwnerCategory::Component,
                                      single("added", ramp(240, 3)), {}));
      }
      arm();
      Result<void> done;
      if (in_a_transaction) {
        done = store->commit_transaction();
      } else if (Result<std::uint64_t> removed = store->remove_by_ids(std::span(&gone.id, 1)); !removed) {
        done = fail(std::move(removed).error());
      }
      if (done) gone.removed = true;
      return done;
    }
    case O::LongBulkAdd:
      arm();
      KB_TRY(store->add_time_series_bulk(long_bulk_items()));
      return {};
    case O::LongTransaction:
      KB_TRY_VOID(store->begin_transaction());
      KB_TRY(store->add_time_series_bulk(long_bulk_items()));
      arm();
      return store->commit_transaction();
    case O::PersistToNewPath:
      arm();
      return store->persist_to(target_beside(*store->path));
    case O::PersistOntoAStore: {
      {
        Store target = KB_TRY(Store::create(target_beside(*store->path), false,
                                            CompressionPolicy::default_policy(), CatalogMode::Attached));
        KB_TRY(target.add_time_series(1, "Generator", OwnerCategory::Component, committed_value("target"), {}));
      }
      arm();
      return store->persist_to(target_beside(*store->path));
    }
    case O::OpenCopy: {
      arm();
      Result<Store> copy = Store::open_copy(*store->path, target_beside(*store->path), CatalogMode::Attached);
      if (!copy) return fail(std::move(copy).error());
      return {};
    }
  }
  return {};
}

// "journal write x12, journal sync, ..."
std::string trace_text(const std::vector<Traced>& trace) {
  std::string out;
  for (std::size_t i = 0; i < trace.size();) {
    std::size_t j = i;
    while (j < trace.size() && trace[j].target == trace[i].target && trace[j].call == trace[i].call) ++j;
    out += fmt::format("{}{} {}{}", out.empty() ? "" : ", ", target_name(trace[i].target),
                       call_name(trace[i].call), j - i > 1 ? fmt::format(" x{}", j - i) : "");
    i = j;
  }
  return out.empty() ? "nothing" : out;
}

// The index of the call to fail among the traced calls of the operation.
std::optional<std::size_t> choose(const std::vector<Traced>& trace, const Case& c) {
  std::vector<std::size_t> matching;
  bool journal_synced = false;
  bool wal_synced = false;
  std::optional<std::size_t> last_catalog_journal_sync_at;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].target == T::CatalogJournal && trace[i].call == C::Sync) last_catalog_journal_sync_at = i;
  }
  // None: nothing comes after it.
  const std::size_t last_catalog_journal_sync = last_catalog_journal_sync_at.value_or(trace.size());
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const Traced& t = trace[i];
    const bool match = t.target == c.target && t.call == c.call;
    const bool in_time = (c.moment != M::AfterJournal || journal_synced) &&
                         (c.moment != M::AfterCommit || wal_synced) &&
                         (c.moment != M::AfterCatalogJournal || i > last_catalog_journal_sync);
    if (match && in_time) matching.push_back(i);
    if (t.target == T::Journal && t.call == C::Sync) journal_synced = true;
    if (t.target == T::Wal && t.call == C::Sync) wal_synced = true;
  }
  if (matching.empty()) return std::nullopt;
  if (c.moment == M::Last) return matching.back();
  return c.moment == M::Middle ? matching[matching.size() / 2] : matching.front();
}

bool makes_a_target(const Case& c) {
  return c.operation == O::PersistToNewPath || c.operation == O::PersistOntoAStore || c.operation == O::OpenCopy;
}

std::string file_named_for(const Case& c, const fs::path& path) {
  // The catalog a persist or copy makes is the target's (under a temporary
  // name, for a persist).
  if ((c.target == T::Catalog || c.target == T::CatalogJournal) && makes_a_target(c)) {
    return target_beside(path).filename().string() + ".sqlite";
  }
  switch (c.target) {
    case T::ArrayFile: return path.filename().string();
    case T::Journal: return path.filename().string() + "-journal";
    case T::Catalog:
    case T::Wal:
    case T::CatalogJournal: return path.filename().string() + ".sqlite";
    case T::Directory: return path.parent_path().filename().string();
    case T::Other: return "";
  }
  return "";
}

void check_struck(const Case& c, const std::optional<Traced>& hit, std::vector<std::string>& failures) {
  if (!hit || hit->target != c.target || hit->call != c.call) {
    failures.push_back("the injected failure did not strike the chosen call (the run differed from its dry run)");
  }
}

// The failed call: struck where chosen, and reported as the case expects.
void check_failure(const Case& c, const fs::path& path, const std::optional<Traced>& hit,
                   const Result<void>& outcome, std::vector<std::string>& failures) {
  check_struck(c, hit, failures);
  if (c.returns) {
    if (!outcome) failures.push_back("the call failed although its commit had landed: " + outcome.error().message());
    return;
  }
  if (outcome) {
    failures.push_back("the call succeeded despite the failure");
    return;
  }
  const CoreError& e = outcome.error();
  const std::string message = e.message();
  if (e.kind() != c.kind) {
    failures.push_back(fmt::format("the error is {}, not {}: {}", kind_name(e.kind()), kind_name(c.kind), message));
  }
  // SQLite keeps the errno of a failed sync only as long as nothing after it
  // sets errno (it reads it when the statement fails): there the system's
  // text may be missing.
  const bool text_kept = !(c.kind == K::Sqlite && c.call == C::Sync);
  if (text_kept && message.find(std::strerror(c.error)) == std::string::npos) {
    failures.push_back(fmt::format("the error does not give the system's text \"{}\": {}", std::strerror(c.error), message));
  }
  if (message.find(file_named_for(c, path)) == std::string::npos) {
    failures.push_back(fmt::format("the error does not name {}: {}", file_named_for(c, path), message));
  }
  if (c.says != nullptr && message.find(c.says) == std::string::npos) {
    failures.push_back(fmt::format("the error does not say \"{}\": {}", c.says, message));
  }
  // Only a transaction the caller opened is said to be rolled back: a
  // create, a single write or a close opened none.
  const bool callers_transaction = c.operation == O::TransactionCommit || c.operation == O::TransactionSpill ||
                                   c.operation == O::RemovalInATransaction || c.operation == O::LongTransaction;
  if (!callers_transaction && message.find(kRolledBack) != std::string::npos) {
    failures.push_back(fmt::format("the error speaks of a transaction the caller never opened: {}", message));
  }
}

bool on_the_catalog(const Case& c) {
  return c.target == T::Catalog || c.target == T::Wal || c.target == T::CatalogJournal;
}

// The open store after the failure: committed rows still read; a later
// write is refused (fatal) or works (which then joins `earlier`).
void check_after_failure(const Case& c, const fs::path& path, Store& store, std::vector<Earlier>& earlier,
                         std::vector<std::string>& failures) {
  // A failure of the catalog ends the transaction it struck: SQLite rolled
  // it back, or its commit is in doubt; so does a commit that landed before
  // the failure. Nothing is left to join or end.
  const bool in_a_transaction = c.operation == O::TransactionCommit || c.operation == O::TransactionSpill ||
                                c.operation == O::RemovalInATransaction || c.operation == O::LongTransaction;
  if ((on_the_catalog(c) || c.returns) && in_a_transaction) {
    if (store.in_transaction()) {
      failures.push_back("the store still holds the transaction that the catalog's failure ended");
    } else if (Result<void> rolled_back = store.rollback_transaction();
               rolled_back || rolled_back.error() != CoreError::invalid("no transaction is open on this store")) {
      failures.push_back("a rollback after the failure does not say that no transaction is open: " +
                         (rolled_back ? std::string("it succeeded") : rolled_back.error().message()));
    }
  }
  if (store.in_transaction()) (void)store.rollback_transaction();
  // A read may fail where the failed write left the library's view of the
  // file behind, but then saying so: never other values, never a damage
  // that a reopen does not find.
  for (const Earlier& e : earlier) {
    if (e.removed) continue;
    Result<TimeSeriesValue> value = store.read_by_id(e.id, {});
    if (value && !(*value == e.value())) {
      failures.push_back(fmt::format("earlier row {} reads other values before the reopen", e.id));
    } else if (!value && value.error().message().find("reopen") == std::string::npos) {
      failures.push_back(fmt::format("earlier row {} does not read before the reopen, and the error does not "
                                     "say to close and reopen the store: {}",
                                     e.id, value.error().message()));
    }
  }
  Result<std::int64_t> later =
      store.add_time_series(60, "Generator", OwnerCategory::Component, committed_value("later"), {});
  if (c.fatal == F::Yes && later) {
    failures.push_back("a later write succeeded: the failure was not fatal for the open store");
  } else if (c.fatal == F::No && !later) {
    failures.push_back("a later write failed: " + later.error().message());
  } else if (!later && later.error().message().find("reopen") == std::string::npos) {
    failures.push_back("a later write was refused without saying to close and reopen the store: " +
                       later.error().message());
  } else if (!later && later.error().message().find(file_named_for(c, path)) == std::string::npos) {
    failures.push_back(fmt::format("a later write was refused without naming {}: {}", file_named_for(c, path),
                                   later.error().message()));
  } else if (later) {
    earlier.push_back({*later, "later"});
  }
  if (c.fatal == F::Yes) {
    Result<void> attribute = store.set_store_attribute("after", "failure");
    if (attribute || attribute.error().message().find("reopen") == std::string::npos) {
      failures.push_back("setting a store attribute after the failure was not refused as the add was: " +
                         (attribute ? std::string("it succeeded") : attribute.error().message()));
    }
  }
}

// The dry run on a twin store: the index of the call to fail, or none and
// why.
std::optional<std::size_t> find_moment(const Case& c, const fs::path& twin, std::string& why) {
  fs::create_directories(twin.parent_path());
  std::vector<Earlier> earlier;
  Injector injector(twin, c.operation == O::Create);  // before any open: it learns the descriptors
  std::optional<Store> store;
  if (!makes_a_store(c.operation)) store.emplace(prepared_store(twin, earlier));
  Result<void> done = makes_a_store(c.operation)
                          ? create_store(twin, c.operation, injector, std::nullopt, 0)
                          : run_operation(store, c.operation, injector, std::nullopt, 0, false, earlier);
  store.reset();
  if (!done) {
    why = "the dry run failed: " + done.error().message();
    return std::nullopt;
  }
  const std::vector<Traced> trace = injector.trace();
  const std::optional<std::size_t> at = choose(trace, c);
  if (!at) {
    why = fmt::format("the operation makes no {} of the {} at that moment; it made: {}", call_name(c.call),
                      target_name(c.target), trace_text(trace));
  }
  return at;
}

// Where the failed call left something of it at `path`: every call that
// takes a path made first, each on a copy of the state (next_calls.hpp).
void judge_next_calls(const fs::path& path, std::vector<std::string>& failures) {
  TempDir scratch;
  std::set<std::string> judged;
  for (const std::string& f :
       next_calls::judge(path.parent_path(), path.filename().string(), scratch / "next", &judged)) {
    failures.push_back(fmt::format("{}: {}", path.filename().string(), f));
  }
}

// A failed create: reported as expected, and a create over what it left
// gives a sound store.
std::vector<std::string> run_create_case(const Case& c, const fs::path& path, std::size_t fail_at) {
  std::vector<std::string> failures;
  {
    Injector injector(path, c.operation == O::Create);
    Result<void> outcome = create_store(path, c.operation, injector, fail_at, c.error);
    check_failure(c, path, injector.hit(), outcome, failures);
  }
  // A failed create deletes all it made; open_without_catalog, failing at
  // its catalog, leaves the array file it was given.
  if (c.operation == O::Create || (on_the_catalog(c) && c.target != T::Wal)) {
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(path.parent_path())) {
      const std::string name = entry.path().filename().string();
      const bool given = c.operation == O::OpenWithoutCatalog && name.find(".sqlite") == std::string::npos;
      if (name.starts_with(path.filename().string()) && !given) left.push_back(name);
    }
    if (!left.empty()) failures.push_back(fmt::format("the failed call left: {}", fmt::join(left, ", ")));
  }
  judge_next_calls(path, failures);
  Result<Store> again = c.operation == O::Create
                            ? Store::create_overwrite(path, CompressionPolicy::default_policy(), CatalogMode::Attached)
                            : make_store(path, c.operation);
  if (!again) return {"the call again after the failed one fails: " + again.error().message()};
  const std::int64_t id = add_one(*again, 1, committed_value("after"));
  again = Result<Store>(fail(CoreError::not_found()));  // closes it
  Result<Store> reopened = Store::open(path, false, CatalogMode::Attached);
  if (!reopened) return {"the store created over the failed one does not reopen: " + reopened.error().message()};
  Result<TimeSeriesValue> value = reopened->read_by_id(id, {});
  if (!value || !(*value == committed_value("after"))) {
    failures.push_back("the store created over the failed one does not read back its row");
  }
  return failures;
}

// The call that meets the failure, on a prepared store, and the checks of
// the open store after it; then the store is closed, or (End::Kill) left
// as it is for the process's kill.
void meet_failure(const Case& c, const fs::path& path, std::size_t fail_at, std::vector<Earlier>& earlier,
                  std::vector<std::string>& failures, std::optional<Store>& opened) {
  Injector injector(path);
  opened.emplace(prepared_store(path, earlier));
  Result<void> outcome = run_operation(opened, c.operation, injector, fail_at, c.error, c.after_it_ran, earlier);
  check_failure(c, path, injector.hit(), outcome, failures);
  if (c.operation == O::Close) return;
  // From the failure on, traced again: a fatal failure of the array file's
  // side allows not one more byte of the array file or its journal, up to
  // and with the close. (After the catalog's, the sound array file may still
  // take the deletions of a rollback and its last commit at the close.)
  injector.arm(std::nullopt, 0);
  check_after_failure(c, path, *opened, earlier, failures);
  if (c.end == End::Close) opened.reset();
  if (c.fatal == F::Yes && !on_the_catalog(c)) {
    std::size_t changes = 0;
    for (const Traced& t : injector.trace()) {
      if ((t.target == T::ArrayFile || t.target == T::Journal) && t.call != C::Sync) ++changes;
    }
    if (changes != 0) {
      failures.push_back(fmt::format("after the failure the array file and its journal were still written "
                                     "or truncated {} times (by the later write and the close): {}",
                                     changes, trace_text(injector.trace())));
    }
  }
}

// meet_failure in a child process that is killed at its end; its findings
// and its commits come back through a pipe, one per line.
void meet_failure_and_die(const Case& c, const fs::path& path, std::size_t fail_at, std::vector<Earlier>& earlier,
                          std::vector<std::string>& failures) {
  const testing_child::ChildRun run = run_in_child(
      [&] {
        std::vector<Earlier> seen;
        std::vector<std::string> found;
        // Never destroyed: the store is still open when the process is killed.
        auto* opened = new std::optional<Store>();
        meet_failure(c, path, fail_at, seen, found, *opened);
        std::string out;
        for (std::string f : found) {
          std::replace(f.begin(), f.end(), '\n', ' ');
          out += "failure\t" + f + "\n";
        }
        for (const Earlier& e : seen) {
          out += fmt::format("{}\t{}\t{}\n", e.removed ? "removed" : "earlier", e.id, e.name);
        }
        return out;
      },
      testing_child::End::Kill);
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t');
    const std::string tag = line.substr(0, tab);
    const std::string rest = tab == std::string::npos ? std::string() : line.substr(tab + 1);
    if (tag == "failure") {
      failures.push_back(rest);
    } else if (tag == "earlier" || tag == "removed") {
      const std::size_t next = rest.find('\t');
      earlier.push_back({std::stoll(rest.substr(0, next)), rest.substr(next + 1), tag == "removed"});
    } else {
      failures.push_back("the killed process reported: " + line);
    }
  }
  if (std::string fault = ending_fault(run.status, testing_child::End::Kill); !fault.empty()) {
    failures.push_back(fault);
  }
}

// After a persist or copy that failed: a target store is as it was (its one
// row, sound), a new target path holds nothing, and no temporary is left.
void check_target_as_it_was(const Case& c, const fs::path& path, std::vector<std::string>& failures) {
  const fs::path target = target_beside(path);
  const std::string prefix = target.filename().string();
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(target.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const bool the_store = name == prefix || name == prefix + ".sqlite";
    if (c.operation == O::PersistOntoAStore && the_store) continue;
    left.push_back(name);
  }
  if (!left.empty()) {
    failures.push_back(fmt::format("the failed call left at its target: {}", fmt::join(left, ", ")));
  }
  if (c.operation != O::PersistOntoAStore) return;
  Result<Store> opened = Store::open(target, true, CatalogMode::Attached);
  if (!opened) {
    failures.push_back("the target store does not open after the failed persist: " + opened.error().message());
    return;
  }
  auto rows = list_with_timestamps(opened->catalog, nullptr, ListFilter{});
  if (!rows || rows->size() != 1 || !rows->front().id) {
    failures.push_back("the target store does not hold its one row after the failed persist");
    return;
  }
  Result<TimeSeriesValue> value = opened->read_by_id(*rows->front().id, {});
  if (!value || !(*value == committed_value("target"))) {
    failures.push_back("the target store's row does not read back after the failed persist");
  }
}

// Runs one case; every way it went wrong, one line each.
std::vector<std::string> run_case(const Case& c, const fs::path& dir) {
  std::string why;
  const std::optional<std::size_t> fail_at = find_moment(c, dir / "twin" / "store.h5", why);
  if (!fail_at) return {why};
  const fs::path path = dir / "store.h5";
  if (makes_a_store(c.operation)) return run_create_case(c, path, *fail_at);

  std::vector<std::string> failures;
  std::vector<Earlier> earlier;
  if (c.end == End::Kill) {
    meet_failure_and_die(c, path, *fail_at, earlier, failures);
  } else {
    std::optional<Store> opened;
    meet_failure(c, path, *fail_at, earlier, failures, opened);
  }
  if (makes_a_target(c)) judge_next_calls(target_beside(path), failures);
  {
    // A reader may come before the writer's reopen.
    TempDir scratch;
    for (const std::string& f : next_calls::judge_read_only_open(dir, path.filename().string(), scratch.path())) {
      failures.push_back(f);
    }
  }

  Result<Store> reopened = Store::open(path, false, CatalogMode::Attached);
  if (!reopened) {
    failures.push_back("the store does not reopen: " + reopened.error().message());
    return failures;
  }
  Store& store = *reopened;
  if (auto findings = store.verify_integrity(); !findings) {
    failures.push_back("the integrity check fails after the reopen: " + findings.error().message());
  } else {
    for (const std::string& f : *findings) failures.push_back("integrity after the reopen: " + f);
  }
  for (const Earlier& e : earlier) {
    Result<TimeSeriesValue> value = store.read_by_id(e.id, {});
    if (e.removed) {
      if (value || value.error() != CoreError::not_found()) {
        failures.push_back(fmt::format("row {}, removed by the call that returned, is still there after the reopen",
                                       e.id));
      }
    } else if (!value || !(*value == e.value())) {
      failures.push_back(fmt::format("row {}, committed before, does not read back after the reopen{}", e.id,
                                     value ? "" : ": " + value.error().message()));
    }
  }
  if (makes_a_target(c)) check_target_as_it_was(c, path, failures);
  auto listed = list_with_timestamps(store.catalog, nullptr, ListFilter{});
  if (!listed) {
    failures.push_back("the rows do not list after the reopen: " + listed.error().message());
    return failures;
  }
  std::size_t own = 0;
  for (const TimeSeriesMetadata& row : *listed) {
    if (row.owner_id >= kFailedOwner) ++own;
  }
  const std::size_t all = c.operation == O::BulkAdd                 ? 16
                          : c.operation == O::TransactionCommit     ? 2
                          : c.operation == O::TransactionSpill      ? 300
                          : c.operation == O::LongBulkAdd           ? kLongBulkRows
                          : c.operation == O::LongTransaction       ? kLongBulkRows
                          : c.operation == O::Add                   ? 1
                          : c.operation == O::RemovalInATransaction ? 1
                                                                    : 0;
  if (c.returns && own != all) {
    failures.push_back(fmt::format("{} of the {} rows of the call that returned are visible after the reopen", own, all));
  } else if (!c.returns && own != 0 && !(c.may_commit && own == all)) {
    failures.push_back(fmt::format("{} of the {} rows of the failed call are visible after the reopen", own, all));
  }
  return failures;
}

class FaultInjection : public testing::TestWithParam<Case> {};

TEST_P(FaultInjection, FailsClearlyAndKeepsEveryEarlierCommit) {
  const Case& c = GetParam();
  TempDir dir;
  const testing_child::ChildRun run = run_in_child(
      [&] {
        std::string report;
        for (const std::string& f : run_case(c, dir.path())) report += f + "\n";
        return report;
      },
      testing_child::End::Exit);
  const std::string report = run.output + ending_fault(run.status, testing_child::End::Exit);
  if (report.empty()) return;
  const bool landed = strict_from_env() ||
                      (c.needs == Needs::FatalArrayFailures && kFatalArrayFailuresLanded) ||
                      (c.needs == Needs::DurableCommit && kDurableCommitLanded) || c.needs == Needs::Nothing;
  if (landed) {
    ADD_FAILURE() << report;
  } else {
    GTEST_SKIP() << "fails until "
                 << (c.needs == Needs::FatalArrayFailures ? "kFatalArrayFailuresLanded" : "kDurableCommitLanded")
                 << " (core/tests/powercut_gates.hpp):\n"
                 << report;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultInjection, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// One line of result, as the power-cut state runs print theirs: quiet runs
// (--gtest_brief) show the table's outcome too.
class TableSummary : public testing::Environment {
 public:
  void TearDown() override {
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    std::printf("fault-injection table: %d of %zu cases run (%s), %d failed, %d skipped\n",
                unit.test_to_run_count(), std::size(kCases), strict_from_env() ? "strict" : "gated",
                unit.failed_test_count(), unit.skipped_test_count());
  }
};
[[maybe_unused]] testing::Environment* const kTableSummary =
    testing::AddGlobalTestEnvironment(new TableSummary);

}  // namespace
}  // namespace kestrelbay::powercut
