// Persisting: writing a store's content to new files. Every new file is
// written under a temporary name beside its target, forced to disk, and only
// then moved into place, over nothing but what stood at the target when
// the persist began (a store there held by nobody, locked since; a catalog
// name free then, claimed at once as a create claims it; an array file name
// free then is taken only if it still is). A failure while writing, or a
// target that another process took meanwhile, removes the temporaries and
// the claim, and leaves the targets as they were.
#include <fmt/format.h>

#include "log/log.hpp"
#include "metadata/catalog_side_files.hpp"
#include "metadata/connection.hpp"
#include "storage/common/file_io.hpp"
#include "storage/common/file_ops.hpp"
#include "storage/factory.hpp"
#include "store/hydrate.hpp"
#include "store/name_limits.hpp"
#include "store/persist_recovery.hpp"
#include "store/placement_errors.hpp"
#include "store/placement_refusals.hpp"
#include "store/store.hpp"
#include "store/store_file_identity.hpp"
#include "store/store_file_names.hpp"
#include "store/store_switch.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

namespace {

// The catalog rows as the array copy needs them: those of the store's
// catalog, then those of `also` (the copy of an array file keeps what either
// names; the copy takes each array once). Listed in compact form, handed on
// a batch at a time.
class RowsForCopy final : public CopyCatalog {
 public:
  explicit RowsForCopy(Catalog& catalog, Catalog* also = nullptr) : catalog_(catalog), also_(also) {}

  Result<void> visit_rows(const CopyRowVisitor& visit) override {
    KB_TRY_VOID(visit_catalog(catalog_, visit));
    if (also_ != nullptr) KB_TRY_VOID(visit_catalog(*also_, visit));
    return {};
  }

  Result<ElementType> element_type_of(const ContentHash& hash) override {
    Result<ElementType> type = catalog_.element_type_of(hash);
    if (type || also_ == nullptr || type.error().kind() != CoreError::Kind::NotFound) return type;
    return also_->element_type_of(hash);
  }

 private:
  static Result<void> visit_catalog(Catalog& catalog, const CopyRowVisitor& visit) {
    const ListedRows listed = KB_TRY(catalog.list_rows(ListFilter{}));
    std::vector<CopyRow> batch;
    batch.reserve(std::min(listed.rows.size(), kCopyRowBatch));
    for (const ListedRow& row : listed.rows) {
      CopyRow& out = batch.emplace_back();
      out.kind = row.time_series_type;
      out.data_hash = row.data_hash;
      if (row.element_shape != kNoEntry) out.element_shape = listed.shapes[row.element_shape];
      if (row.has_length) out.length = row.length;
      if (row.resolution != kNoEntry) out.resolution = listed.periods[row.resolution];
      if (row.has_timestamps_hash) out.timestamps_hash = row.timestamps_hash;
      out.element_type = listed.element_types[row.element_type];
      out.name = std::string(listed.texts.at(row.name));
      out.owner_id = row.owner_id;
      if (batch.size() == kCopyRowBatch) {
        KB_TRY_VOID(visit(batch));
        batch.clear();
      }
    }
    if (!batch.empty()) KB_TRY_VOID(visit(batch));
    return {};
  }

  Catalog& catalog_;
  Catalog* also_;
};

// Checkpoints the log of the catalog file at `path` into it, when the log
// holds anything: the file then holds every commit by itself.
Result<void> fold_catalog_log(const fs::path& path) {
  std::error_code ec;
  if (fs::file_size(catalog_log_path(path), ec) == 0 || ec) return {};
  sqlite::Connection connection =
      KB_TRY(sqlite::Connection::open_path(path, CATALOG_READ_WRITE_FLAGS));
  return connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Writes the generation into a catalog copy's identity.
Result<void> stamp_catalog_copy(Catalog& copy, const std::string& generation) {
  if (copy.read_only()) return fail(CoreError::read_only());
  return copy.stamp_identity(generation);
}

}  // namespace

Result<void> Store::write_arrays_file(const fs::path& temp_arrays,
                                      const std::optional<std::string>& generation,
                                      bool sync_to_disk, FileLock* temp_lock, Catalog* also_keep) {
  const CompressionPolicy policy = backend->compression();
  RowsForCopy rows(catalog, also_keep);
  KB_TRY_VOID(write_array_file_copy(temp_arrays, policy, generation, rows, *backend, temp_lock));
  // The closed file committed its last state; a journal left by a failed
  // close would not belong to the file once it is renamed.
  KB_TRY_VOID(remove_file_if_present(array_journal_path(temp_arrays)));
  if (sync_to_disk) KB_TRY_VOID(sync_file_to_disk(temp_arrays));
  return {};
}

// Both temporaries are synced before either is renamed: whenever the new
// array file is in place, its catalog is whole under its temporary name, so
// an open can complete a persist that stopped between the renames. The new
// array file stays locked meanwhile, so that a writable open of another
// store of its name never takes the two for orphans.
Result<void> Store::write_persisted_artifact(const fs::path& temp_arrays,
                                             const fs::path& temp_catalog,
                                             const std::string& generation, FileLock& temp_lock) {
  KB_TRY_VOID(write_arrays_file(temp_arrays, generation, true, &temp_lock));
  KB_TRY_VOID(Catalog::vacuum_into(catalog.connection(), temp_catalog));
  {
    Catalog copy = KB_TRY(Catalog::open(temp_catalog, false));
    KB_TRY_VOID(stamp_catalog_copy(copy, generation));
    KB_TRY_VOID(copy.checkpoint());
  }
  return sync_file_to_disk(temp_catalog);
}

Result<void> Store::swap_backend(const fs::path& at, std::uint64_t write_buffer_bytes) {
  std::unique_ptr<StorageBackend> reopened = KB_TRY(open_array_file(at, read_only));
  backend = std::move(reopened);
  return backend->set_write_buffer_bytes(write_buffer_bytes);
}

Result<void> Store::reopen_array_file(std::uint64_t write_buffer_bytes,
                                      std::optional<FileLock> replacement) {
  // Dropped at the return, after the reopen: the lock the store gave up.
  FileLock given_up;
  if (replacement) {
    Result<FileId> named = file_id_at(array_file());
    if (named && *named == replacement->file()) {
      given_up = std::exchange(array_lock_, std::move(*replacement));
      // A new file no other entry can name.
      if (open_path_guard) (void)open_path_guard->set_file(array_lock_.file());
    }
  }
  Result<void> reopened = swap_backend(array_file(), write_buffer_bytes);
  if (!reopened) mark_unusable(reopened.error());
  return reopened;
}

std::optional<StoreFiles> Store::own_store_files() const {
  if (!path) return std::nullopt;
  return StoreFiles{array_file(), catalog_file()};
}

Result<void> Store::persist_to(const fs::path& target) {
  KB_TRY_VOID(check_usable());
  if (txn) {
    return fail(CoreError::invalid(
        "cannot persist while a transaction is open; commit or roll back first"));
  }
  KB_TRY_VOID(check_name_limits(target));
  // Also the store's own path after its files moved away from it.
  const bool onto_own_file =
      path && (same_file(array_file(), target) ||
               resolved_file_path(target).lexically_normal() == array_file().lexically_normal());
  // Onto its own files, whose real names (not the caller's) are replaced.
  if (onto_own_file) KB_TRY_VOID(check_files_in_place());
  std::optional<OpenPathGuard> target_guard;
  if (!onto_own_file) {
    KB_TRY_VOID(check_target_names(target, own_store_files()));
    target_guard.emplace(KB_TRY(register_open_path(target)));
  }
  KB_TRY_VOID(catalog.checkpoint());
  KB_TRY_VOID(backend->flush());
  if (onto_own_file && catalog_mode == CatalogMode::Attached) return {};
  if (onto_own_file) KB_TRY_VOID(refuse_hard_linked_files(true));

  // The target is taken (a store there under its writer lock: the store's
  // own, which this process holds, or another's) and the new pair switched
  // in by the one protocol of store_switch.hpp.
  const StoreFiles files = onto_own_file ? *own_store_files() : resolve_store_files(target);
  const std::string generation = generation_token();
  std::optional<StoreSwitch::OpenHere> open_here;
  if (onto_own_file) open_here.emplace(StoreSwitch::OpenHere{backend->read_catalog_generation()});
  StoreSwitch made = KB_TRY(
      StoreSwitch::take(files, target, StoreSwitch::Use::Replace, generation, open_here));
  made.said_by("persist_to");
  KB_TRY_VOID(write_persisted_artifact(made.new_array(), made.new_catalog(), generation,
                                       made.new_array_lock()));
  if (!onto_own_file) return made.switch_in(true);

  // The catalog is in memory; its own array file is being replaced. The new
  // file is locked from its creation, the old one stays locked until the
  // store reopened its path.
  // The files may have moved while the new ones were written.
  KB_TRY_VOID(check_files_in_place());
  const std::uint64_t budget = backend->write_buffer_bytes();
  backend = create_memory_backend();
  Result<void> outcome = made.switch_in(true);
  if (!outcome && !made.switched()) {
    if (is_name_taken(outcome.error())) {
      // Another file took the store's name after the check: left as it
      // is, and not reopened as the store's.
      mark_unusable(outcome.error());
      return outcome;
    }
    if (!reopen_array_file(budget, std::nullopt)) return check_usable();
    return outcome;
  }
  std::optional<FileLock> replacement(std::move(made.new_array_lock()));
  if (!reopen_array_file(budget, std::move(replacement))) {
    return fail(io_with_more(check_usable().error(),
                             fmt::format("; the persisted store is in place at {}, whole",
                                         display_path(array_file()))));
  }
  // The new file holds only what the new catalog names.
  held_arrays_.clear();
  held_axes_.clear();
  return outcome;
}

Result<void> Store::persist_catalog() {
  KB_TRY_VOID(check_writable());
  if (txn) {
    return fail(CoreError::invalid(
        "cannot persist the catalog while a transaction is open; commit or roll back first"));
  }
  KB_TRY_VOID(check_files_in_place());
  if (catalog_mode == CatalogMode::Attached) {
    KB_TRY_VOID(catalog.checkpoint());
    return backend->flush();
  }
  if (!path) {
    return fail(CoreError::invalid(
        "an in-memory store has no HDF5 file for a catalog to pair with; use persist_to"));
  }
  KB_TRY_VOID(check_name_limits(files_.array));
  // The catalog file is replaced by name: one of several names would split
  // the store.
  KB_TRY_VOID(refuse_hard_linked(files_.catalog, "the catalog"));
  KB_TRY_VOID(refuse_shared_catalog(files_.array, own_store_files()));
  KB_TRY_VOID(refuse_non_catalog(files_.catalog, files_.array));
  KB_TRY_VOID(backend->flush());

  // The new catalog is made whole under a name of its own and switched in
  // in place of the catalog found, or of a claim of the free name
  // (store_switch.hpp).
  const fs::path& catalog_file = files_.catalog;
  const std::optional<std::string> stamp = backend->read_catalog_generation();
  StoreSwitch made = KB_TRY(StoreSwitch::take(files_, files_.array, StoreSwitch::Use::Catalog, {},
                                              StoreSwitch::OpenHere{stamp, array_lock_.file()}));
  made.said_by("persist_catalog");
  // Locked from its creation on, so that no open or create takes it for the
  // orphan of a stopped call (persist_recovery.hpp).
  FileLock temp_lock;
  auto write_catalog_copy = [&]() -> Result<void> {
    KB_TRY_VOID(Catalog::vacuum_into(catalog.connection(), made.new_catalog()));
    temp_lock = KB_TRY(FileLock::acquire(made.new_catalog(), true));
    {
      Catalog copy = KB_TRY(Catalog::open(made.new_catalog(), false));
      if (stamp) KB_TRY_VOID(stamp_catalog_copy(copy, *stamp));
      KB_TRY_VOID(copy.checkpoint());
    }
    KB_TRY_VOID(sync_file_to_disk(made.new_catalog()));
    // The array file may have moved while the copy was written.
    KB_TRY_VOID(check_files_in_place());
    // Commits that a writer which stopped left in the old catalog's log are
    // part of the saved state until the new catalog stands: folded into the
    // old file first, so that the log the switch deletes holds nothing.
    if (exists_by_metadata(catalog_file)) KB_TRY_VOID(fold_catalog_log(catalog_file));
    return {};
  };
  KB_TRY_VOID(write_catalog_copy());
  KB_TRY_VOID(made.switch_in(true));
  // A replacing create that left a link at the catalog's name leading
  // nowhere marked it so; the catalog stands there now.
  if (stamp) remove_unlinked_mark(catalog_file, *stamp);
  // The rename is durable: the old catalog file is gone for good, and with
  // it the last names of the held hashes.
  release_held_frees();
  if (backend->needs_version_stamp()) KB_TRY_VOID(backend->stamp_data_format_version());
  return {};
}

Result<void> Store::persist_arrays_to(const fs::path& target) {
  KB_TRY_VOID(check_usable());
  if (txn) {
    return fail(CoreError::invalid(
        "cannot persist while a transaction is open; commit or roll back first"));
  }
  if (path && same_file(array_file(), target)) {
    return fail(CoreError::invalid("cannot persist a store's arrays onto its own array file"));
  }
  KB_TRY_VOID(check_name_limits(target));
  KB_TRY_VOID(check_target_names(target, own_store_files()));
  OpenPathGuard target_guard = KB_TRY(register_open_path(target));
  // The catalog's name is claimed while the array file is put in place, so
  // that no create makes a catalog beside it meanwhile; it is given back
  // once the array file stands.
  // Its temporaries are named by the new file's stamp, as a switch's mark
  // that a claim at the catalog's name goes must be (store_switch.hpp).
  const std::string generation = generation_token();
  StoreSwitch made = KB_TRY(StoreSwitch::take(resolve_store_files(target), target,
                                              StoreSwitch::Use::ArraysOnly, generation));
  made.said_by("persist_arrays_to");
  KB_TRY_VOID(catalog.checkpoint());
  KB_TRY_VOID(backend->flush());
  KB_TRY_VOID(write_arrays_file(made.new_array(), generation, true, &made.new_array_lock()));
  return made.switch_in(false);
}

bool Store::hold_frees(std::span<const ContentHash> arrays, std::span<const ContentHash> axes) {
  if (catalog_mode != CatalogMode::Memory || !path) return false;
  held_arrays_.insert(arrays.begin(), arrays.end());
  held_axes_.insert(axes.begin(), axes.end());
  return true;
}

Result<void> Store::free_in_backend(std::span<const ContentHash> arrays,
                                    std::span<const ContentHash> axes) {
  if (hold_frees(arrays, axes)) return {};
  return delete_from_backend(arrays, axes);
}

void Store::release_held_frees() {
  if (held_arrays_.empty() && held_axes_.empty()) return;
  const std::vector<ContentHash> arrays(held_arrays_.begin(), held_arrays_.end());
  const std::vector<ContentHash> axes(held_axes_.begin(), held_axes_.end());
  held_arrays_.clear();
  held_axes_.clear();
  Result<void> outcome = [&]() -> Result<void> {
    const std::vector<ContentHash> unnamed_arrays = KB_TRY(collect_unreferenced_arrays(catalog, arrays));
    const std::vector<ContentHash> unnamed_axes = KB_TRY(collect_unreferenced_timestamps(catalog, axes));
    return delete_from_backend(unnamed_arrays, unnamed_axes);
  }();
  if (!outcome) {
    KB_WARN(kStoreLogTarget,
            "the catalog is persisted, but deleting what it no longer names failed; that stays in "
            "the array file unreferenced until compaction",
            {"count", static_cast<std::uint64_t>(arrays.size() + axes.size())},
            {"error", outcome.error().message()});
  }
}

}  // namespace kestrelbay
