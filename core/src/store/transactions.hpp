#pragma once
// Transactions over both halves of a store, and the write savepoint that every
// catalog write of the store runs in.
//
// The catalog is an SQLite database with savepoints; the array file has a
// rollback journal that makes each backend flush a commit point (a crash
// returns the file to the last one), but no savepoints. So the backend is
// flushed before every catalog commit that names new arrays, and a crash
// between the two leaves only unreferenced arrays, which compaction reclaims.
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
