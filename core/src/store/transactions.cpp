/*
 * Begins, commits and rolls back nested catalog savepoints, and counts rows to find which stored
 * hashes the array backend may delete. A begin pushes a mark on txn and raises its depth; commit
 * and rollback act on the savepoint of level depth - 1. The outermost commit takes its candidates
 * from the released sets, a rollback from the written lists. The count must see the rows as the
 * outcome leaves them, so it runs before the release in a commit and after the savepoint's
 * rollback in a rollback. Handling a failure can itself end the transaction, so txn has to be
 * tested again afterwards.
 */
#include "store/transactions.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "log/log.hpp"
#include "metadata/catalog.hpp"
#include "metadata/savepoints.hpp"
#include "store/store.hpp"
#include "store/write_unit.hpp"

namespace kestrelbay {

// Levels count from 0 while depth counts from 1: with depth 2 open, the innermost savepoint is
// kestrelbay_txn_1 and the next begin makes kestrelbay_txn_2.
std::string transaction_savepoint_name(std::uint64_t level) {
  return fmt::format("kestrelbay_txn_{}", level);
}

// ---- Write savepoint ----

WriteSavepoint::~WriteSavepoint() { rollback(); }

// The source is left with a null connection, so its destructor rolls nothing back and one handle
// alone answers for the savepoint.
WriteSavepoint::WriteSavepoint(WriteSavepoint&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

WriteSavepoint& WriteSavepoint::operator=(WriteSavepoint&& other) noexcept {
  if (this != &other) {
    // A savepoint this handle still holds is rolled back before the new one is taken over;
    // otherwise it would stay open with no handle to end it.
    rollback();
    connection_ = std::exchange(other.connection_, nullptr);
  }
  return *this;
}

void WriteSavepoint::rollback() noexcept {
  if (connection_ == nullptr) return;
  // The pointer is cleared before the attempt, so a savepoint is rolled back at most once through
  // this handle, even when the statement fails. The result is dropped because the destructor has
  // no way to report it.
  sqlite::Connection* connection = std::exchange(connection_, nullptr);
  if (!connection->is_open()) return;
  (void)roll_back_savepoint(*connection, kWriteSavepointName);
}

Result<void> WriteSavepoint::commit() {
  // An empty, moved-from or already committed handle commits successfully without running a
  // statement.
  if (connection_ == nullptr) return {};
  KB_TRY_VOID(release_savepoint(*connection_, kWriteSavepointName));
  connection_ = nullptr;
  return {};
}

Result<WriteSavepoint> begin_write_savepoint(Catalog& catalog) {
  if (catalog.read_only()) return fail(CoreError::read_only());
  KB_TRY_VOID(begin_savepoint(catalog.connection(), kWriteSavepointName));
  return WriteSavepoint(&catalog.connection());
}

Result<void> commit_write_savepoint(WriteSavepoint& savepoint) { return savepoint.commit(); }

// ---- Counting unreferenced hashes ----

namespace {

// Calls count once per distinct hash and keeps those with zero rows. For the list A, B, A with 0
// rows for A and 2 for B, the result is just A. A failed count returns early, and the savepoint's
// destructor then rolls back and releases it.
template <class Count>
Result<std::vector<ContentHash>> collect_unreferenced(Catalog& catalog,
                                                      std::span<const ContentHash> hashes,
                                                      Count count) {
  std::vector<ContentHash> unreferenced;
  // Returning before the savepoint is begun lets an empty list succeed even on a read-only
  // catalog.
  if (hashes.empty()) return unreferenced;
  WriteSavepoint savepoint = KB_TRY(begin_write_savepoint(catalog));
  std::unordered_set<ContentHash> seen;
  for (const ContentHash& hash : hashes) {
    if (!seen.insert(hash).second) continue;
    const std::int64_t rows = KB_TRY(count(hash));
    if (rows == 0) unreferenced.push_back(hash);
  }
  KB_TRY_VOID(savepoint.commit());
  return unreferenced;
}

// Empties the set and returns its hashes in no particular order.
std::vector<ContentHash> take_set(std::unordered_set<ContentHash>& set) {
  std::vector<ContentHash> out(set.begin(), set.end());
  set.clear();
  return out;
}

}  // namespace

Result<std::vector<ContentHash>> collect_unreferenced_arrays(Catalog& catalog,
                                                             std::span<const ContentHash> hashes) {
  return collect_unreferenced(catalog, hashes,
                              [&](const ContentHash& h) { return catalog.count_by_data_hash(h); });
}

Result<std::vector<ContentHash>> collect_unreferenced_timestamps(
    Catalog& catalog, std::span<const ContentHash> hashes) {
  return collect_unreferenced(
      catalog, hashes, [&](const ContentHash& h) { return catalog.count_by_timestamps_hash(h); });
}

Result<std::vector<ContentHash>> Store::collect_unreferenced_axes() {
  if (!txn) return std::vector<ContentHash>();
  std::vector<ContentHash> axes = std::move(txn->written_axes);
  // A moved-from vector has no guaranteed content, so the clear is what makes the list empty.
  txn->written_axes.clear();
  return collect_unreferenced_timestamps(catalog, axes);
}

// ---- User transactions ----

Result<void> Store::delete_from_backend(std::span<const ContentHash> arrays,
                                        std::span<const ContentHash> axes) {
  // Stops at the first failure, so some of the hashes may be gone and others still stored when an
  // error comes back.
  KB_TRY_VOID(backend->remove_arrays(arrays));
  for (const ContentHash& hash : axes) KB_TRY_VOID(backend->remove_timestamps(hash));
  return {};
}

Result<void> Store::begin_transaction() {
  KB_TRY_VOID(check_writable());
  // The files are checked when the outermost level begins; nested begins skip this.
  if (!txn) KB_TRY_VOID(check_files_in_place());
  const std::uint64_t level = txn ? txn->depth : 0;
  if (catalog.read_only()) return fail(CoreError::read_only());
  // The savepoint comes first and txn changes only once it exists, so a failed begin adds no level
  // to the bookkeeping.
  if (Result<void> begun = begin_savepoint(catalog.connection(), transaction_savepoint_name(level),
                                         SavepointOwner::Caller);
      !begun) {
    note_failures();
    return begun;
  }
  if (!txn) txn.emplace();
  // The mark records where this level's writes start. With 3 arrays and 1 axis already written it
  // is (3, 1), and rolling back this level later cuts the lists to those lengths.
  txn->savepoint_marks.emplace_back(txn->written_arrays.size(), txn->written_axes.size());
  txn->depth = level + 1;
  KB_DEBUG(kStoreLogTarget, "transaction begun", {"depth", level + 1});
  return {};
}

Result<void> Store::commit_transaction() {
  KB_TRY_VOID(check_usable());
  if (!txn) return fail(CoreError::invalid("no transaction is open on this store"));
  // Any unusable_ mark refuses the commit, including one whose reads flag is set.
  if (unusable_) return fail(unusable_error());
  const std::uint64_t depth = txn->depth;
  std::vector<ContentHash> arrays_to_free;
  std::vector<ContentHash> axes_to_free;
  // Flushing and counting belong to the outermost commit alone. An inner commit frees nothing,
  // since an enclosing level can still be rolled back and bring removed rows back.
  if (depth == 1) {
    KB_TRY_VOID(check_files_in_place());
    // Arrays reach the file before the rows that name them are committed.
    KB_TRY_VOID(backend->flush());
    // The lambda gives KB_TRY a place to return to, so a failed count still reaches note_failures
    // below instead of leaving the method directly. The transaction's savepoint is still standing
    // at that point.
    Result<void> counted = [&]() -> Result<void> {
      const std::vector<ContentHash> released_arrays = take_set(txn->released_arrays);
      arrays_to_free = KB_TRY(collect_unreferenced_arrays(catalog, released_arrays));
      const std::vector<ContentHash> released_axes = take_set(txn->released_axes);
      axes_to_free = KB_TRY(collect_unreferenced_timestamps(catalog, released_axes));
      return {};
    }();
    if (!counted) {
      note_failures();
      return counted;
    }
  }
  if (catalog.read_only()) return fail(CoreError::read_only());
  const std::string name = transaction_savepoint_name(depth - 1);
  if (Result<void> released = release_savepoint(catalog.connection(), name, SavepointOwner::Caller); !released) {
    if (depth > 1) {
      note_failures();
      return released;
    }
    // The commit is in doubt (failed_commit): nothing may delete what the
    // transaction stored, and the level ends. SQLite leaves a failed
    // commit's savepoint standing with nothing under it; it goes too.
    txn->written_arrays.clear();
    txn->written_axes.clear();
    (void)roll_back_savepoint(catalog.connection(), name, SavepointOwner::Caller);
    // With txn empty, commit_or_roll_back sees that the level has already ended and does not try a
    // second rollback.
    txn.reset();
    return fail(failed_commit(released.error()));
  }
  if (depth > 1) {
    // The inner level's written hashes now belong to the enclosing level.
    txn->savepoint_marks.pop_back();
    // The written lists stay whole and only the mark goes. With marks (0, 0) and (3, 1), dropping
    // the second leaves (0, 0), so a rollback of the outer level covers the inner level's hashes
    // too.
    txn->depth = depth - 1;
    return {};
  }
  txn.reset();
  // The commit has landed: nothing below fails the call (a caller would
  // take it for a transaction that is not there, and repeat it).
  WriteUnit::free_or_leave(*this, arrays_to_free, axes_to_free);
  checkpoint_after_commit();
  KB_DEBUG(kStoreLogTarget, "transaction committed", {"freed", arrays_to_free.size()},
           {"axes_freed", axes_to_free.size()});
  return {};
}

// Needs an open txn whose catalog savepoints are already rolled back, and leaves txn empty on
// every return, errors included. The pair holds the numbers of arrays and axes deleted.
Result<std::pair<std::size_t, std::size_t>> Store::drop_rolled_back_transaction() {
  if (array_file_broken()) {
    // The array file takes no writes: what the transaction wrote there goes
    // with the rollback of the file to its last commit when the store
    // reopens.
    txn.reset();
    return std::pair<std::size_t, std::size_t>{0, 0};
  }
  // A failed count only leaks arrays, which compaction reclaims.
  const std::vector<ContentHash> written = std::move(txn->written_arrays);
  txn->written_arrays.clear();
  Result<std::vector<ContentHash>> arrays = collect_unreferenced_arrays(catalog, written);
  if (!arrays) {
    txn.reset();
    return fail(std::move(arrays).error());
  }
  // This reads txn->written_axes, so it has to run before the reset.
  Result<std::vector<ContentHash>> axes = collect_unreferenced_axes();
  txn.reset();
  if (!axes) return fail(std::move(axes).error());
  KB_TRY_VOID(delete_from_backend(*arrays, *axes));
  return std::pair<std::size_t, std::size_t>{arrays->size(), axes->size()};
}

Result<void> Store::rollback_transaction() {
  KB_TRY_VOID(check_usable());
  if (!txn) return fail(CoreError::invalid("no transaction is open on this store"));
  const std::uint64_t depth = txn->depth;
  const std::string name = transaction_savepoint_name(depth - 1);
  if (catalog.read_only()) return fail(CoreError::read_only());
  // When this fails the level stays open with its depth and mark untouched, unless note_failures
  // finds that SQLite has ended the whole transaction.
  if (Result<void> rolled_back = roll_back_savepoint(catalog.connection(), name, SavepointOwner::Caller); !rolled_back) {
    note_failures();
    return rolled_back;
  }

  if (depth > 1 && array_file_broken()) {
    // In the catalog alone: what the level wrote in the array file goes
    // with the rollback of the file to its last commit when the store
    // reopens.
    txn->depth = depth - 1;
    if (!txn->savepoint_marks.empty()) txn->savepoint_marks.pop_back();
    KB_DEBUG(kStoreLogTarget, "transaction rolled back in the catalog alone", {"depth", depth - 1});
    return {};
  }

  if (depth > 1) {
    // The depth drops before any counting or deleting, because the catalog level is already gone
    // even if those steps fail. The released sets have no marks and may keep hashes whose rows
    // this rollback restored; the count at the outermost commit finds those rows and spares the
    // hashes.
    txn->depth = depth - 1;
    std::pair<std::uint64_t, std::uint64_t> mark{0, 0};
    if (!txn->savepoint_marks.empty()) {
      mark = txn->savepoint_marks.back();
      txn->savepoint_marks.pop_back();
    }
    // Splits the list at the mark: with 5 entries and a mark of 3, the first 3 stay and the last 2
    // are returned. The minimum keeps the split inside the list if it is shorter than the mark.
    auto cut = [](std::vector<ContentHash>& list, std::uint64_t at) {
      const std::size_t keep = std::min<std::size_t>(list.size(), at);
      std::vector<ContentHash> tail(list.begin() + static_cast<std::ptrdiff_t>(keep), list.end());
      list.resize(keep);
      return tail;
    };
    const std::vector<ContentHash> array_tail = cut(txn->written_arrays, mark.first);
    const std::vector<ContentHash> axis_tail = cut(txn->written_axes, mark.second);
    // A hash in the tail may also be named by a row of an enclosing level or an earlier commit, so
    // being written here is not enough to delete it.
    const std::vector<ContentHash> arrays = KB_TRY(collect_unreferenced_arrays(catalog, array_tail));
    const std::vector<ContentHash> axes = KB_TRY(collect_unreferenced_timestamps(catalog, axis_tail));
    KB_TRY_VOID(delete_from_backend(arrays, axes));
    KB_DEBUG(kStoreLogTarget, "inner transaction rolled back", {"depth", depth - 1},
             {"removed", arrays.size()}, {"axes_removed", axes.size()});
    return {};
  }

  // The catalog savepoint is gone: whatever happens below, the transaction
  // is over.
  const auto [removed, axes_removed] = KB_TRY(drop_rolled_back_transaction());
  KB_DEBUG(kStoreLogTarget, "transaction rolled back", {"removed", removed},
           {"axes_removed", axes_removed});
  return {};
}

// An open txn while the connection is in autocommit mode means that no savepoint is left in
// SQLite, so the bookkeeping is dropped to match. Callers cannot rely on txn still being set after
// this returns.
void Store::note_failures() {
  note_write_failure();
  if (!txn || !catalog.connection().is_open() || !catalog.connection().is_autocommit()) return;
  // SQLite rolled the whole transaction back on its own; the failed
  // statement's error said so.
  const std::uint64_t depth = txn->depth;
  // This call resets txn, which is why the depth for the log events was copied first.
  Result<std::pair<std::size_t, std::size_t>> dropped = drop_rolled_back_transaction();
  if (dropped) {
    KB_WARN(kStoreLogTarget, "the catalog rolled the open transaction back on its own",
            {"depth", depth}, {"removed", dropped->first}, {"axes_removed", dropped->second});
  } else {
    KB_WARN(kStoreLogTarget,
            "the catalog rolled the open transaction back on its own; deleting what it wrote "
            "failed, and that stays in the array file unreferenced until compaction",
            {"depth", depth}, {"error", dropped.error().message()});
  }
}

namespace {

// The error with words added to its text; its kind stays.
CoreError with_words(const CoreError& error, std::string_view words) {
  if (const auto* e = error.get_if<error::Sqlite>()) {
    SqliteFailure failure = e->failure;
    failure.description += words;
    return CoreError::sqlite(std::move(failure));
  }
  if (const auto* e = error.get_if<error::Io>()) {
    IoFailure failure = e->failure;
    failure.description += words;
    return CoreError::io(std::move(failure));
  }
  // Errors of other kinds come back without the added words.
  return error;
}

}  // namespace

// Returns nothing, so a failed checkpoint cannot turn a finished commit into an error; it is
// logged and noted as a write failure.
void Store::checkpoint_after_commit() {
  Result<void> checkpointed = catalog.checkpoint_after_commit();
  if (checkpointed) return;
  KB_WARN(kStoreLogTarget,
          "the checkpoint of the catalog after a commit failed; the commit is in the catalog's log",
          {"error", checkpointed.error().message()});
  note_write_failure();
}

CoreError Store::failed_commit(const CoreError& error) {
  note_write_failure();
  // An earlier unusable_ mark is kept, so the first cause is the one reported.
  if (!unusable_) {
    unusable_ = Unusable{
        fmt::format("a commit of the catalog {} failed ({}); the store must be closed and reopened, "
                    "which shows whether the commit is on disk",
                    catalog_display(), error.message()),
        true, UnusableCause::Catalog};
  }
  return with_words(error,
                    "; the commit may or may not be on disk, and reopening the store shows which");
}

// Returns the commit's own result, so a failed commit is reported as such even when the rollback
// after it succeeds.
Result<void> Store::commit_or_roll_back() {
  Result<void> committed = commit_transaction();
  if (committed || !txn) return committed;
  const std::uint64_t depth = txn->depth;
  // An unchanged depth shows that the rollback failed at the savepoint itself. If only the later
  // deletions failed, the depth is already lower or txn is empty, and the level has ended as
  // intended.
  if (Result<void> rolled_back = rollback_transaction(); !rolled_back && txn && txn->depth == depth) {
    // Neither could end the level; nothing may join it. Closing the store
    // ends it with the catalog connection.
    if (!unusable_ || unusable_->reads) {
      unusable_ = Unusable{
          fmt::format("a transaction could neither be committed ({}) nor rolled back ({}); the store "
                      "must be closed and reopened",
                      committed.error().message(), rolled_back.error().message()),
          false, UnusableCause::Catalog};
    }
    txn.reset();
  }
  return committed;
}

}  // namespace kestrelbay
