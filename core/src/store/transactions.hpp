#pragma once
// Transactions over both halves of a store, and the write savepoint that every
// catalog write of the store runs in; and the write protocol: the order in
// which the two halves reach the disk, which is what makes a commit durable
// when its call returns and keeps a power cut at any moment from leaving a
// row that names a missing array.
//
// The catalog is an SQLite database with savepoints, run in WAL mode with
// synchronous=FULL: the outermost RELEASE (or an autocommit statement) is a
// commit, and it returns only after the log holding it is synced. The array
// file has a rollback journal (storage/array_file_journal.hpp): each
// backend flush is a commit point after which the file's state is durable,
// and a power cut before one returns the file to the previous one. The array
// half has no savepoints; it is kept consistent by bookkeeping instead (see
// TransactionState below).
//
// Order of syncs for one outermost write (a write outside a transaction, or
// the outermost commit of one), and why a power cut at each point is safe:
//   1. The write stores its new arrays in the array file (through the
//      journal) and its rows in the catalog savepoint (not yet on disk).
//      A cut: the journal rolls the array file back to its last commit
//      point; the catalog is as it was. Nothing happened. Until the journal
//      is synced (a spill, or point 2) nothing of the last commit changed in
//      the file and the journal does not verify, so a writer stopped here
//      (or after its open and reads alone) keeps no read-only open out.
//   2. Backend flush, when the write stored anything: the array file's commit
//      point (journal synced, file synced, journal emptied and synced).
//      A cut before it completes is point 1; after it, the new arrays are
//      durable and no row names them yet: unreferenced, reclaimed by
//      compaction, never read.
//   3. The catalog commit: the log is written and synced (FULL). A cut
//      before the sync returns leaves the old rows, as in 2; once it
//      returned, the rows are durable and name arrays made durable in 2.
//   4. Only now are the arrays that the commit left unnamed deleted from the
//      backend (removals, the outermost commit's frees). The deletions are
//      durable at the array file's next commit point, which follows the
//      durable commit of 3; a cut before it only brings the arrays back,
//      unreferenced. So no durable row ever names a deleted array.
//      With the catalog held in memory over an array file, the durable rows
//      are those of the catalog file beside it, which only a persist
//      replaces: the arrays are held (Store::hold_frees) and deleted only
//      once persist_catalog's new catalog file is in place and its name
//      durable.
//      From here on the call's commit stands: a failure of these deletions,
//      or of the checkpoint below, fails no call (its caller would take the
//      commit for one that is not there, and repeat it); it is a WARN event
//      naming what is left, and a failed write or sync makes the store
//      unusable, as any other does.
//   5. When the commit left the catalog's log long, the store checkpoints it
//      (Store::checkpoint_after_commit): SQLite's own automatic checkpoint,
//      which would run inside the commit and drop its errors, is off
//      (configure_connection). Every commit is in the synced log already; a
//      cut during the checkpoint leaves the log for the reopen to replay.
// Arrays deleted by a rollback (or when a write fails before its commit)
// are ones that the rolled-back rows alone named: no durable row names them,
// so their deletion is safe at any point. A write whose commit statement
// itself failed is in doubt: SQLite may have written the commit to the log
// before the sync or the write that failed, and recovery may find it, so
// that write's arrays are not deleted (WriteUnit::commit and the outermost
// Store::commit_transaction forget them; compaction reclaims them), and the
// store takes no more writes until it is reopened (Store::failed_commit),
// nor after any failed write or sync of the catalog or its log.
//
// Files and names. SQLite syncs the directory of a log or journal it
// creates at that file's first sync, but not of a new database file, nor
// (as configured here) after deleting a file. So the store syncs the directory itself
// (file_io::sync_parent_directory) wherever a name must be durable before
// the call returns: create and open_without_catalog (array file, catalog,
// journal), a writable open that made a missing catalog, open_copy, and
// after every rename of persisting and compaction (store_switch.hpp). A stale
// journal, log or shared-memory file is deleted durably (its directory
// synced) before a new file is renamed into its place, so a cut never
// pairs a new file with the side file of the one it replaced. `create`
// returns only after both stamps and every name are durable: the array
// file's stamp at its commit point, then the catalog's by a FULL commit,
// then the directory; a cut before that leaves a half-made store that
// create refuses (StoreExists) until it is replaced with overwrite.
// Compaction and persisting write each new file under a temporary name and
// sync it before the rename; the repacked array file keeps the catalog's
// stamp, so a cut on either side of its rename leaves an array file that
// holds every array the durable catalog names.
//
// A user transaction is a stack of savepoints named
// "kestrelbay_txn_<n>"; the array half is kept consistent by bookkeeping: the
// hashes written since each level began and the hashes whose last row a
// removal may have deleted. At commit and rollback the catalog is asked by
// counting rows which of them no row names any more, and only those are
// deleted from the array backend. The recorded sets may name more hashes than
// necessary; counting makes that safe.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "hash/content_hash.hpp"
#include "metadata/sqlite.hpp"
#include "types/error.hpp"

namespace kestrelbay {

class Catalog;
class Store;

// The one savepoint name every single write uses; savepoints of one name
// nest, and RELEASE / ROLLBACK TO act on the innermost of that name.
inline constexpr std::string_view kWriteSavepointName = "kestrelbay_write";

// "kestrelbay_txn_<level>", the outermost level being 0.
std::string transaction_savepoint_name(std::uint64_t level);

// The state of an open user transaction.
struct TransactionState {
  // Arrays stored by writes since the outermost begin, in write order;
  // duplicates allowed.
  std::vector<ContentHash> written_arrays;
  // The same for timestamp vectors.
  std::vector<ContentHash> written_axes;
  // Per open level: the lengths of written_arrays and written_axes when that
  // level began.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> savepoint_marks;
  // Arrays whose rows a removal deleted inside the transaction; candidates
  // for deletion at the outermost commit.
  std::unordered_set<ContentHash> released_arrays;
  // The same for timestamp vectors.
  std::unordered_set<ContentHash> released_axes;
  // Number of open levels; 1 without nesting.
  std::uint64_t depth = 0;
};

// One write savepoint on a catalog connection. commit() releases it (outside
// a user transaction that is the commit; inside one the change folds into
// the transaction). Dropping it uncommitted rolls everything done under it
// back and releases it. Must not outlive the catalog it was begun on.
class WriteSavepoint {
 public:
  WriteSavepoint() = default;
  ~WriteSavepoint();
  WriteSavepoint(WriteSavepoint&& other) noexcept;
  WriteSavepoint& operator=(WriteSavepoint&& other) noexcept;
  WriteSavepoint(const WriteSavepoint&) = delete;
  WriteSavepoint& operator=(const WriteSavepoint&) = delete;

  // "RELEASE"; on failure the savepoint stays open and is rolled back when
  // the handle is dropped.
  Result<void> commit();
  bool active() const { return connection_ != nullptr; }

 private:
  friend Result<WriteSavepoint> begin_write_savepoint(Catalog& catalog);
  explicit WriteSavepoint(sqlite::Connection* connection) : connection_(connection) {}
  void rollback() noexcept;

  sqlite::Connection* connection_ = nullptr;
};

// ReadOnlyStore on a read-only catalog; otherwise opens the savepoint.
Result<WriteSavepoint> begin_write_savepoint(Catalog& catalog);

// The same as savepoint.commit().
Result<void> commit_write_savepoint(WriteSavepoint& savepoint);

// The distinct hashes of the list that no catalog row names (as data_hash,
// respectively timestamps_hash), in order of first appearance. Counts inside
// one write savepoint; an empty list runs no statement.
Result<std::vector<ContentHash>> collect_unreferenced_arrays(Catalog& catalog,
                                                             std::span<const ContentHash> hashes);
Result<std::vector<ContentHash>> collect_unreferenced_timestamps(
    Catalog& catalog, std::span<const ContentHash> hashes);

}  // namespace kestrelbay
