#pragma once
// One write of a store: the steps every writing member takes, in the order
// the two halves of the store need them (the order of syncs, and why a power
// cut at any point is safe, is in store/transactions.hpp).
//
// The invariant kept: a committed row never names an array that is not in
// the array file, and an array leaves the file only once no committed row
// names it. A unit keeps it by
//   * refusing, when begun, a store that is unusable (Io) or read-only
//     (ReadOnlyStore), and then opening the write savepoint
//     (transactions.hpp) that every catalog statement of the write runs in;
//   * outside a transaction, refusing when begun and again before the
//     commit a store whose paths no longer name its open files
//     (Store::check_files_in_place), so that no commit lands in files
//     that were moved or deleted under the store;
//   * collecting what the write newly stored in the backend (wrote_array,
//     wrote_axis) and the hashes whose last rows it deleted (freed_array);
//   * on commit, outside a transaction, flushing the backend before the
//     savepoint is released when the write stored anything, so the arrays
//     reach the file before the rows that name them; inside one, the stored
//     hashes join the transaction's lists instead;
//   * only after the release, handing the freed hashes to the open
//     transaction (deleted at its outermost commit) or deleting them from
//     the backend (WriteUnit::free_unreferenced); and, when the release was
//     the catalog commit, checkpointing the catalog once its log is long
//     (Store::checkpoint_after_commit). Neither fails the write, whose
//     commit stands: a failure is a WARN event, and a failed write or sync
//     makes the store unusable;
//   * when dropped without a successful commit, rolling the savepoint back
//     and then removing what the write newly stored, best effort; unless
//     the release that was the catalog commit itself failed, which leaves
//     the commit in doubt (Store::failed_commit: the store becomes
//     unusable), and the stored arrays stay (unreferenced at worst, until
//     compaction); then taking into the store what the failure did beyond
//     the write (Store::note_failures): a catalog that failed makes it
//     unusable, and a transaction that SQLite rolled back on its own ends,
//     so that the next write flushes before its release commits.
// One unit is open on a store at a time: a member that hands its write to
// another member checks with Store::check_writable() and opens none, because
// the release of a nested unit would not be the commit its deletions assume.
#include <span>
#include <string_view>
#include <vector>

#include "hash/content_hash.hpp"
#include "store/transactions.hpp"
#include "types/error.hpp"

namespace kestrelbay {

class Store;

class WriteUnit {
 public:
  // Store::check_writable(), then the write savepoint. InvalidParameter when
  // a unit is already open on the store.
  static Result<WriteUnit> begin(Store& store);

  // A write made only of catalog statements: `body` runs in one unit, which
  // is committed when it succeeds; the body's result either way.
  template <class F>
  static auto run(Store& store, F&& body) -> decltype(body()) {
    WriteUnit unit = KB_TRY(begin(store));
    auto result = body();
    if (!result) return result;
    KB_TRY_VOID(unit.commit());
    return result;
  }

  ~WriteUnit();
  WriteUnit(WriteUnit&& other) noexcept;
  WriteUnit& operator=(WriteUnit&&) = delete;
  WriteUnit(const WriteUnit&) = delete;
  WriteUnit& operator=(const WriteUnit&) = delete;

  // An array, respectively a timestamp vector, this write newly stored.
  void wrote_array(const ContentHash& hash) { written_arrays_.push_back(hash); }
  void wrote_axis(const ContentHash& hash) { written_axes_.push_back(hash); }
  // An array whose last row this write deleted.
  void freed_array(const ContentHash& hash) { freed_arrays_.push_back(hash); }

  // Flushes (outside a transaction, when anything was stored), releases the
  // savepoint, records or frees. A failure before the release leaves the
  // unit open, to be rolled back when dropped; once released the write
  // stands, and a failed deletion or checkpoint is only a WARN event (and,
  // for a failed write or sync, the store's unusability). Once committed
  // the unit does nothing more.
  Result<void> commit();

  // Hashes that no row names any more, after the savepoint that deleted
  // their last rows was released: inside a transaction they are recorded as
  // released (counted again at the outermost commit); outside one they are
  // deleted now, unless the store holds them for the catalog file beside
  // its array file (Store::hold_frees). A failed deletion is no failure of
  // the removal: what is left is named in a WARN event and stays
  // unreferenced in the array file until compaction reclaims it, and a
  // failed write or sync makes the store unusable at once
  // (free_or_leave).
  static void free_unreferenced(Store& store, std::span<const ContentHash> arrays,
                                std::span<const ContentHash> axes);

  // After a commit that landed: deletes now what it left unnamed
  // (Store::free_in_backend, which holds them instead for a catalog in
  // memory). A failure is the WARN event naming what stays in the array file
  // unreferenced until compaction, then Store::note_write_failure, so that
  // the next write is refused with the store's own reason rather than
  // meeting the failure anew. The commit stands and its call returns
  // normally.
  static void free_or_leave(Store& store, std::span<const ContentHash> arrays,
                            std::span<const ContentHash> axes);

 private:
  WriteUnit(Store& store, WriteSavepoint savepoint);

  Store* store_ = nullptr;  // none once committed or moved from
  WriteSavepoint savepoint_;
  std::vector<ContentHash> written_arrays_;
  std::vector<ContentHash> written_axes_;
  std::vector<ContentHash> freed_arrays_;
};

}  // namespace kestrelbay
