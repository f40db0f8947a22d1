// Persisting: writing a store's content to new files. Every new file is
// written under a temporary name beside its target, forced to disk, and only
// then renamed over the target; a failure while writing removes the
// temporaries and leaves the targets as they were.
#include <fmt/format.h>

#include "storage/factory.hpp"
#include "store/hydrate.hpp"
#include "store/store.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

namespace {

// The catalog rows as the array copy needs them.
class RowsForCopy final : public CopyCatalog {
 public:
  explicit RowsForCopy(Catalog& catalog) : catalog_(catalog) {}

  Result<std::vector<CopyRow>> list_rows(StorageBackend& backend) override {
    std::vector<TimeSeriesMetadata> rows = KB_TRY(list_with_timestamps(catalog_, &backend, ListFilter{}));
    std::vector<CopyRow> out;
    out.reserve(rows.size());
    for (TimeSeriesMetadata& row : rows) {
      out.push_back(CopyRow{row.time_series_type, row.data_hash, std::move(row.element_shape),
                            row.length, row.resolution, std::move(row.timestamps),
                            row.element_type});
    }
    return out;
  }

  Result<ElementType> element_type_of(const ContentHash& hash) override {
    return catalog_.element_type_of(hash);
  }

 private:
  Catalog& catalog_;
};

template <class... Paths>
Result<void> discard_temporaries_on_error(Result<void> outcome, const Paths&... temporaries) {
  if (!outcome) (..., (void)remove_file_if_present(temporaries));
  return outcome;
}

// Writes the generation into a catalog copy's identity.
Result<void> stamp_catalog_copy(Catalog& copy, const std::string& generation) {
  if (copy.read_only()) return fail(CoreError::read_only());
  return copy.stamp_identity(generation);
}

// The array file is already the new one: the catalog temporary is kept and
// named, and the next read-write open completes the pair with it
// (persist_recovery.hpp).
CoreError catalog_left_behind(const CoreError& cause, const fs::path& target,
                              const fs::path& temp_catalog, const fs::path& catalog) {
  const IoFailure* io = nullptr;
  if (const auto* e = cause.get_if<error::Io>()) io = &e->failure;
  return CoreError::io(IoFailure{
      io ? io->code : 0,
      fmt::format("{}; the new array file is already in place at {}, and its catalog was kept "
                  "at {}: a read-write open of the store moves it to {} and completes the store",
                  io ? io->description : cause.message(), display_path(target),
                  display_path(temp_catalog), display_path(catalog))});
}

// Moves the new array file and then the new catalog over the targets. When
// the array file is in place but the catalog is not, `catalog_kept` is set
// and the error names the kept temporary.
Result<void> install_persisted_files(const fs::path& temp_arrays, const fs::path& target,
                                     const fs::path& temp_catalog, const fs::path& catalog,
                                     bool& catalog_kept) {
  // A journal of the file being replaced must never meet the new one, nor
  // an old log the new catalog, also after a power cut.
  KB_TRY_VOID(remove_files_durably({array_journal_path(target)}));
  KB_TRY_VOID(replace_file(temp_arrays, target));
  auto rest = [&]() -> Result<void> {
    KB_TRY_VOID(remove_files_durably(
        {path_with_suffix(catalog, "-wal"), path_with_suffix(catalog, "-shm")}));
    return replace_file(temp_catalog, catalog);
  };
  Result<void> outcome = rest();
  if (!outcome) {
    catalog_kept = true;
    return fail(catalog_left_behind(outcome.error(), target, temp_catalog, catalog));
  }
  return {};
}

}  // namespace

Result<void> Store::write_arrays_file(const fs::path& temp_arrays,
                                      const std::optional<std::string>& generation,
                                      bool sync_to_disk) {
  const CompressionPolicy policy = backend->compression();
  RowsForCopy rows(catalog);
  KB_TRY_VOID(write_array_file_copy(temp_arrays, policy, generation, rows, *backend));
  // The closed file committed its last state; a journal left by a failed
  // close would not belong to the file once it is renamed.
  KB_TRY_VOID(remove_file_if_present(array_journal_path(temp_arrays)));
  if (sync_to_disk) KB_TRY_VOID(sync_file_to_disk(temp_arrays));
  return {};
}

// Both temporaries are synced before either is renamed: whenever the new
// array file is in place, its catalog is whole under its temporary name, so
// an open can complete a persist that stopped between the renames.
Result<void> Store::write_persisted_artifact(const fs::path& temp_arrays,
                                             const fs::path& temp_catalog,
                                             const std::string& generation) {
  KB_TRY_VOID(write_arrays_file(temp_arrays, generation, true));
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
    Result<FileId> named = file_id_at(*path);
    if (named && *named == replacement->file()) {
      given_up = std::exchange(array_lock_, std::move(*replacement));
      // A new file no other entry can name.
      if (open_path_guard) (void)open_path_guard->set_file(array_lock_.file());
    }
  }
  Result<void> reopened = swap_backend(*path, write_buffer_bytes);
  if (!reopened) mark_unusable(reopened.error());
  return reopened;
}

Result<void> Store::persist_to(const fs::path& target) {
  KB_TRY_VOID(check_usable());
  if (txn) {
    return fail(CoreError::invalid(
        "cannot persist while a transaction is open; commit or roll back first"));
  }
  const bool onto_own_file = path && same_file(*path, target);
  std::optional<OpenPathGuard> target_guard;
  // The file being replaced stays locked until the new pair is in place.
  std::optional<FileLock> replaced;
  if (!onto_own_file) {
    target_guard.emplace(KB_TRY(register_open_path(target)));
    replaced = KB_TRY(lock_for_replacing(target));
  }

  KB_TRY_VOID(catalog.checkpoint());
  KB_TRY_VOID(backend->flush());
  if (onto_own_file && catalog_mode == CatalogMode::Attached) return {};

  const fs::path target_catalog = catalog_path_for(target);
  const std::string token = temp_name_token();
  const fs::path temp_arrays = persist_temp_path(target, token);
  const fs::path temp_catalog = persist_temp_path(target_catalog, token);
  KB_TRY_VOID(remove_file_if_present(temp_arrays));
  KB_TRY_VOID(remove_file_if_present(temp_catalog));

  const std::string generation = generation_token();
  Result<void> outcome = write_persisted_artifact(temp_arrays, temp_catalog, generation);
  bool catalog_kept = false;

  if (onto_own_file) {
    // The catalog is in memory; its own array file is being replaced. The
    // new file is locked before it takes the name, the old one stays locked
    // until the store reopened its path.
    std::optional<FileLock> replacement;
    if (outcome) {
      Result<FileLock> locked = FileLock::acquire(temp_arrays, true);
      if (locked) replacement.emplace(std::move(*locked));
      else outcome = fail(std::move(locked).error());
    }
    const std::uint64_t budget = backend->write_buffer_bytes();
    backend = create_memory_backend();
    if (outcome) {
      outcome = install_persisted_files(temp_arrays, target, temp_catalog, target_catalog,
                                        catalog_kept);
    }
    if (!reopen_array_file(budget, std::move(replacement))) return check_usable();
    if (outcome) note_halves_paired();
  } else if (outcome) {
    // Locked before it takes the name, until its catalog is beside it.
    Result<FileLock> replacement = FileLock::acquire(temp_arrays, true);
    if (!replacement) outcome = fail(std::move(replacement).error());
    if (outcome) {
      outcome = install_persisted_files(temp_arrays, target, temp_catalog, target_catalog,
                                        catalog_kept);
    }
  }
  const fs::path temp_journal = array_journal_path(temp_arrays);
  if (catalog_kept) {
    return discard_temporaries_on_error(std::move(outcome), temp_arrays, temp_journal);
  }
  // With the rollback journal of a new catalog whose switch to the log failed.
  return discard_temporaries_on_error(std::move(outcome), temp_arrays, temp_journal,
                                      temp_catalog, path_with_suffix(temp_catalog, "-journal"));
}

Result<void> Store::persist_catalog() {
  KB_TRY_VOID(check_writable());
  if (txn) {
    return fail(CoreError::invalid(
        "cannot persist the catalog while a transaction is open; commit or roll back first"));
  }
  if (catalog_mode == CatalogMode::Attached) {
    KB_TRY_VOID(catalog.checkpoint());
    return backend->flush();
  }
  if (!path) {
    return fail(CoreError::invalid(
        "an in-memory store has no HDF5 file for a catalog to pair with; use persist_to"));
  }
  KB_TRY_VOID(backend->flush());

  const fs::path catalog_file = catalog_path_for(*path);
  const fs::path temp_catalog = persist_temp_path(catalog_file, temp_name_token());
  KB_TRY_VOID(remove_file_if_present(temp_catalog));

  auto write_catalog_copy = [&]() -> Result<void> {
    KB_TRY_VOID(Catalog::vacuum_into(catalog.connection(), temp_catalog));
    {
      Catalog copy = KB_TRY(Catalog::open(temp_catalog, false));
      if (const std::optional<std::string> generation = backend->read_catalog_generation()) {
        KB_TRY_VOID(stamp_catalog_copy(copy, *generation));
      }
      KB_TRY_VOID(copy.checkpoint());
    }
    KB_TRY_VOID(sync_file_to_disk(temp_catalog));
    KB_TRY_VOID(remove_files_durably(
        {path_with_suffix(catalog_file, "-wal"), path_with_suffix(catalog_file, "-shm")}));
    return replace_file(temp_catalog, catalog_file);
  };
  KB_TRY_VOID(discard_temporaries_on_error(write_catalog_copy(), temp_catalog,
                                           path_with_suffix(temp_catalog, "-journal")));
  note_halves_paired();
  if (backend->needs_version_stamp()) KB_TRY_VOID(backend->stamp_data_format_version());
  return {};
}

Result<void> Store::persist_arrays_to(const fs::path& target) {
  KB_TRY_VOID(check_usable());
  if (txn) {
    return fail(CoreError::invalid(
        "cannot persist while a transaction is open; commit or roll back first"));
  }
  if (path && same_file(*path, target)) {
    return fail(CoreError::invalid("cannot persist a store's arrays onto its own array file"));
  }
  OpenPathGuard target_guard = KB_TRY(register_open_path(target));
  const std::optional<FileLock> replaced = KB_TRY(lock_for_replacing(target));
  const fs::path target_catalog = catalog_path_for(target);
  {
    std::error_code ec;
    const fs::file_status status = fs::status(target_catalog, ec);
    if (!ec && fs::exists(status)) return fail(error::StoreExists{display_path(target_catalog)});
  }
  KB_TRY_VOID(catalog.checkpoint());
  KB_TRY_VOID(backend->flush());

  const fs::path temp_arrays = persist_temp_path(target, temp_name_token());
  KB_TRY_VOID(remove_file_if_present(temp_arrays));
  const std::string generation = generation_token();
  Result<void> outcome = write_arrays_file(temp_arrays, generation, true);
  std::optional<FileLock> replacement;
  if (outcome) {
    Result<FileLock> locked = FileLock::acquire(temp_arrays, true);
    if (locked) replacement.emplace(std::move(*locked));
    else outcome = fail(std::move(locked).error());
  }
  if (outcome) outcome = remove_files_durably({array_journal_path(target)});
  if (outcome) outcome = replace_file(temp_arrays, target);
  return discard_temporaries_on_error(std::move(outcome), temp_arrays,
                                      array_journal_path(temp_arrays));
}

Result<void> Store::prepare_array_deletion() {
  if (catalog_mode != CatalogMode::Memory || !path || read_only || arrays_restamped_) return {};
  // The file catalog beside the array file stops matching it from here on.
  const std::string generation = generation_token();
  KB_TRY_VOID(backend->write_catalog_generation(generation));
  KB_TRY_VOID(backend->flush());
  KB_TRY_VOID(catalog.stamp_identity(generation));
  arrays_restamped_ = true;
  return {};
}

}  // namespace kestrelbay
