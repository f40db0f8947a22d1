#include "store/write_unit.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/log.hpp"
#include "store/store.hpp"

namespace kestrelbay {

void WriteUnit::free_or_leave(Store& store, std::span<const ContentHash> arrays,
                              std::span<const ContentHash> axes) {
  if (arrays.empty() && axes.empty()) return;
  const Result<void> freed = store.free_in_backend(arrays, axes);
  if (freed) return;
  // What the failure left is not known one by one (one call writes each
  // dataset once): all of it is named, since a failed write takes the array
  // file back to its last commit, which holds all of it.
  auto warn = [&](std::string_view kind, std::span<const ContentHash> left) {
    if (left.empty()) return;
    std::vector<std::string> named;
    named.reserve(left.size());
    for (const ContentHash& hash : left) named.push_back(hash_hex(hash));
    KB_WARN(kStoreLogTarget,
            "the rows are removed, but deleting what they named failed; it stays in the array "
            "file unreferenced until compaction",
            {"kind", kind}, {"left", fmt::format("{}", fmt::join(named, ","))},
            {"count", static_cast<std::uint64_t>(named.size())}, {"error", freed.error().message()});
  };
  warn("arrays", arrays);
  warn("timestamp vectors", axes);
  store.note_write_failure();
}

void WriteUnit::free_unreferenced(Store& store, std::span<const ContentHash> arrays,
                                  std::span<const ContentHash> axes) {
  if (store.txn) {
    store.txn->released_arrays.insert(arrays.begin(), arrays.end());
    store.txn->released_axes.insert(axes.begin(), axes.end());
    return;
  }
  free_or_leave(store, arrays, axes);
}

Result<WriteUnit> WriteUnit::begin(Store& store) {
  KB_TRY_VOID(store.check_writable());
  if (store.write_unit_open_) {
    return fail(CoreError::invalid("a write is already open on this store"));
  }
  // Also here, not only at the commit: a refused write then wrote nothing.
  if (!store.txn) KB_TRY_VOID(store.check_files_in_place());
  WriteSavepoint savepoint = KB_TRY(begin_write_savepoint(store.catalog));
  return WriteUnit(store, std::move(savepoint));
}

WriteUnit::WriteUnit(Store& store, WriteSavepoint savepoint)
    : store_(&store), savepoint_(std::move(savepoint)) {
  store.write_unit_open_ = true;
}

WriteUnit::WriteUnit(WriteUnit&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      savepoint_(std::move(other.savepoint_)),
      written_arrays_(std::move(other.written_arrays_)),
      written_axes_(std::move(other.written_axes_)),
      freed_arrays_(std::move(other.freed_arrays_)) {}

WriteUnit::~WriteUnit() {
  if (store_ == nullptr) return;
  Store& store = *std::exchange(store_, nullptr);
  // The rows go first, so no row is left naming what is removed below.
  savepoint_ = WriteSavepoint();
  store.write_unit_open_ = false;
  // Best effort: the write's own error is what the caller sees.
  (void)store.backend->remove_arrays(written_arrays_);
  for (const ContentHash& hash : written_axes_) (void)store.backend->remove_timestamps(hash);
  // What the failure did beyond this write (a catalog that failed, a
  // transaction that SQLite rolled back with it) ends up in the store
  // before the caller sees the error.
  store.note_failures();
}

Result<void> WriteUnit::commit() {
  if (store_ == nullptr) return {};
  Store& store = *store_;
  const bool wrote = !written_arrays_.empty() || !written_axes_.empty();
  if (!store.txn) KB_TRY_VOID(store.check_files_in_place());
  // The arrays reach the file before the rows that name them.
  if (!store.txn && wrote) KB_TRY_VOID(store.backend->flush());
  // A write of the array file that failed during this one (inside a
  // transaction, where no flush follows) fails it.
  KB_TRY_VOID(store.check_writable());
  if (Result<void> released = savepoint_.commit(); !released) {
    if (store.txn) return released;
    // Outside a transaction this release was the catalog commit, in doubt
    // once it failed (Store::failed_commit): what the write stored stays,
    // so that a commit recovered after a crash names no missing array.
    written_arrays_.clear();
    written_axes_.clear();
    return fail(store.failed_commit(released.error()));
  }
  store_ = nullptr;
  store.write_unit_open_ = false;
  if (store.txn) {
    store.txn->written_arrays.insert(store.txn->written_arrays.end(), written_arrays_.begin(),
                                     written_arrays_.end());
    store.txn->written_axes.insert(store.txn->written_axes.end(), written_axes_.begin(),
                                   written_axes_.end());
  }
  if (!freed_arrays_.empty()) free_unreferenced(store, freed_arrays_, {});
  // Outside a transaction the release was the commit.
  if (!store.txn) store.checkpoint_after_commit();
  return {};
}

}  // namespace kestrelbay
