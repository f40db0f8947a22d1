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
#include "storage/common/file_io.hpp"
#include "storage/factory.hpp"
#include "store/hydrate.hpp"
#include "store/name_limits.hpp"
#include "store/persist_recovery.hpp"
#include "store/store.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

namespace {

// The catalog rows as the array copy needs them: those of the store's
// catalog, then those of `also` (the copy of an array file keeps what either
// names; the copy takes each array once).
class RowsForCopy final : public CopyCatalog {
 public:
  explicit RowsForCopy(Catalog& catalog, Catalog* also = nullptr) : catalog_(catalog), also_(also) {}

  Result<std::vector<CopyRow>> list_rows(StorageBackend& backend) override {
    std::vector<CopyRow> out;
    KB_TRY_VOID(append_rows(catalog_, backend, out));
    if (also_ != nullptr) KB_TRY_VOID(append_rows(*also_, backend, out));
    return out;
  }

  Result<ElementType> element_type_of(const ContentHash& hash) override {
    Result<ElementType> type = catalog_.element_type_of(hash);
    if (type || also_ == nullptr || type.error().kind() != CoreError::Kind::NotFound) return type;
    return also_->element_type_of(hash);
  }

 private:
  static Result<void> append_rows(Catalog& catalog, StorageBackend& backend,
                                  std::vector<CopyRow>& out) {
    std::vector<TimeSeriesMetadata> rows = KB_TRY(list_with_timestamps(catalog, &backend, ListFilter{}));
    out.reserve(out.size() + rows.size());
    for (TimeSeriesMetadata& row : rows) {
      out.push_back(CopyRow{row.time_series_type, row.data_hash, std::move(row.element_shape),
                            row.length, row.resolution, std::move(row.timestamps),
                            row.element_type});
    }
    return {};
  }

  Catalog& catalog_;
  Catalog* also_;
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

// What stood at a persist's targets when it began: all that it may
// replace. A free catalog name is claimed at once (an empty file, made
// exclusively), as a create claims it first: of a persist and creates
// racing for one free path, the one that claims the catalog's name wins,
// and the others are refused with StoreExists before they write anything.
// A free array file name is taken only if it still is at the rename.
struct TargetsFound {
  std::optional<FileId> array_file;  // locked since: lock_for_replacing's, or the store's own
  std::optional<FileId> catalog;     // held since (`held`), or the claim
  std::optional<HeldFile> held;
};

// A catalog name that a persist claimed, held open: given back (deleted
// while the name is still the claim) unless the new catalog took its place.
class ClaimedName {
 public:
  ClaimedName() = default;
  ClaimedName(const ClaimedName&) = delete;
  ClaimedName& operator=(const ClaimedName&) = delete;
  ~ClaimedName() { (void)give_back(); }
  void hold(const fs::path& path, HeldFile claim) {
    path_ = path;
    claim_ = std::move(claim);
  }
  bool held() const { return path_.has_value(); }
  // The new catalog replaced the claim.
  void replaced() { path_.reset(); }
  // Deletes the claim now (while it is still the claim).
  Result<void> give_back() {
    if (!path_) return {};
    const fs::path path = *std::exchange(path_, std::nullopt);
    return remove_claimed_file(path, claim_.id());
  }

 private:
  std::optional<fs::path> path_;
  HeldFile claim_;
};

// The side files of a name found free are stale (no file of theirs is
// there) and deleted now, durably, once the name is claimed: then no other
// process is making a store there that they could belong to.
Result<TargetsFound> find_targets(const fs::path& target, const fs::path& catalog,
                                  std::optional<FileId> array_file, ClaimedName& claim) {
  TargetsFound found{array_file, std::nullopt, KB_TRY(hold_file_at(catalog))};
  // A catalog without its array file is a create under way (or one that
  // stopped): its claim of the name came first.
  if (found.held && !found.array_file) return fail(error::StoreExists{display_path(catalog)});
  if (found.held) {
    found.catalog = found.held->id();
  } else {
    HeldFile claimed = KB_TRY(claim_held_file(catalog));
    found.catalog = claimed.id();
    claim.hold(catalog, std::move(claimed));
  }
  // Earlier persists onto this name that stopped left their temporaries;
  // with no store there, nothing else can own them.
  if (!found.array_file && claim.held()) remove_orphaned_temporaries(target);
  if (!found.array_file) KB_TRY_VOID(remove_files_durably({array_journal_path(target)}));
  if (claim.held()) {
    KB_TRY_VOID(remove_files_durably(
        {path_with_suffix(catalog, "-wal"), path_with_suffix(catalog, "-shm")}));
  }
  return found;
}

// Gives a name back that the new array file took when it was free: a
// catalog beside it came from another process creating a store there.
CoreError withdraw_new_file(const fs::path& target, FileId new_file, CoreError refusal) {
  Result<std::optional<FileId>> now = file_found_at(target);
  Result<void> withdrawn;
  if (!now) withdrawn = fail(std::move(now).error());
  else if (*now == new_file) withdrawn = remove_files_durably({target});
  if (withdrawn) return refusal;
  const auto* io = refusal.get_if<error::Io>();
  return CoreError::io(IoFailure{
      EEXIST, fmt::format("{}; the new array file could not be taken back from {}: {}",
                          io ? io->failure.description : refusal.message(), display_path(target),
                          withdrawn.error().message())});
}

// Moves the new array file and then the new catalog into place, each only
// over what stood there at the start (`found`). When the array file is in
// place but the catalog is not, `catalog_kept` is set and the error names
// the kept temporary; when the catalog's name was taken since the array
// file took a free name, the array file is taken back instead.
Result<void> install_persisted_files(const fs::path& temp_arrays, const fs::path& target,
                                     const fs::path& temp_catalog, const fs::path& catalog,
                                     const TargetsFound& found, FileId new_file,
                                     bool& catalog_kept, ClaimedName& claim) {
  // A journal of the file being replaced must never meet the new one, nor
  // an old log the new catalog, also after a power cut.
  KB_TRY_VOID(install_file(temp_arrays, target, found.array_file, {array_journal_path(target)}));
  Result<void> outcome = install_file(
      temp_catalog, catalog, found.catalog,
      {path_with_suffix(catalog, "-wal"), path_with_suffix(catalog, "-shm")});
  if (outcome) {
    claim.replaced();
    return {};
  }
  if (!found.array_file && is_name_taken(outcome.error())) {
    return fail(withdraw_new_file(target, new_file, std::move(outcome).error()));
  }
  catalog_kept = true;
  return fail(catalog_left_behind(outcome.error(), target, temp_catalog, catalog));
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
  // The file being replaced stays locked until the new pair is in place.
  std::optional<FileLock> replaced;
  std::optional<TargetsFound> found;
  // A catalog name claimed here goes again unless the new catalog took it.
  ClaimedName claim;
  if (!onto_own_file) {
    KB_TRY_VOID(refuse_dangling_link(target));
    KB_TRY_VOID(refuse_dangling_link(catalog_path_for(target)));
    KB_TRY_VOID(refuse_shared_catalog(target, own_store_files()));
    target_guard.emplace(KB_TRY(register_open_path(target)));
    replaced = KB_TRY(lock_for_replacing(target));
    found = KB_TRY(find_targets(
        target, catalog_path_for(target),
        replaced ? std::optional<FileId>(replaced->file()) : std::nullopt, claim));
  }

  KB_TRY_VOID(catalog.checkpoint());
  KB_TRY_VOID(backend->flush());
  if (onto_own_file && catalog_mode == CatalogMode::Attached) return {};
  if (onto_own_file) KB_TRY_VOID(refuse_hard_linked_files(true));

  const fs::path& target_arrays = onto_own_file ? array_file() : target;
  const fs::path target_catalog = onto_own_file ? catalog_file() : catalog_path_for(target);
  if (!found) {
    // Its own file, which it holds.
    const FileId own =
        array_lock_.active() ? array_lock_.file() : KB_TRY(file_id_at(target_arrays));
    found = KB_TRY(find_targets(target_arrays, target_catalog, own, claim));
  }
  const std::string token = temp_name_token();
  const fs::path temp_arrays = persist_temp_path(target_arrays, token);
  const fs::path temp_catalog = persist_temp_path(target_catalog, token);
  KB_TRY_VOID(remove_file_if_present(temp_arrays));
  KB_TRY_VOID(remove_file_if_present(temp_catalog));

  const std::string generation = generation_token();
  // Locked from its creation until it has its catalog beside it.
  FileLock temp_lock;
  Result<void> outcome = write_persisted_artifact(temp_arrays, temp_catalog, generation, temp_lock);
  bool catalog_kept = false;

  if (onto_own_file) {
    // The catalog is in memory; its own array file is being replaced. The
    // new file is locked before it takes the name, the old one stays locked
    // until the store reopened its path.
    std::optional<FileLock> replacement;
    // The files may have moved while the new ones were written.
    if (outcome) outcome = check_files_in_place();
    if (outcome) replacement.emplace(std::move(temp_lock));
    const std::uint64_t budget = backend->write_buffer_bytes();
    backend = create_memory_backend();
    if (outcome) {
      outcome = install_persisted_files(temp_arrays, target_arrays, temp_catalog, target_catalog,
                                        *found, replacement->file(), catalog_kept, claim);
    }
    if (!outcome && is_name_taken(outcome.error())) {
      // Another file took the store's name after the check: left as it
      // is, and not reopened as the store's.
      mark_unusable(outcome.error());
      return discard_temporaries_on_error(std::move(outcome), temp_arrays,
                                          array_journal_path(temp_arrays), temp_catalog,
                                          path_with_suffix(temp_catalog, "-journal"));
    }
    if (!reopen_array_file(budget, std::move(replacement))) return check_usable();
    if (outcome) {
      // The new file holds only what the new catalog names.
      held_arrays_.clear();
      held_axes_.clear();
    }
  } else if (outcome) {
    outcome = install_persisted_files(temp_arrays, target, temp_catalog, target_catalog, *found,
                                      temp_lock.file(), catalog_kept, claim);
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
  KB_TRY_VOID(backend->flush());

  const fs::path& catalog_file = files_.catalog;
  const fs::path temp_catalog = persist_temp_path(catalog_file, temp_name_token());
  KB_TRY_VOID(remove_file_if_present(temp_catalog));

  auto write_catalog_copy = [&]() -> Result<void> {
    // What the copy may replace: the catalog file as the store found it
    // now, or a free name.
    const std::optional<FileId> found = KB_TRY(file_found_at(catalog_file));
    if (!found) {
      KB_TRY_VOID(remove_files_durably(
          {path_with_suffix(catalog_file, "-wal"), path_with_suffix(catalog_file, "-shm")}));
    }
    KB_TRY_VOID(Catalog::vacuum_into(catalog.connection(), temp_catalog));
    {
      Catalog copy = KB_TRY(Catalog::open(temp_catalog, false));
      if (const std::optional<std::string> generation = backend->read_catalog_generation()) {
        KB_TRY_VOID(stamp_catalog_copy(copy, *generation));
      }
      KB_TRY_VOID(copy.checkpoint());
    }
    KB_TRY_VOID(sync_file_to_disk(temp_catalog));
    // The array file may have moved while the copy was written.
    KB_TRY_VOID(check_files_in_place());
    return place_file(temp_catalog, catalog_file, found,
                      {path_with_suffix(catalog_file, "-wal"), path_with_suffix(catalog_file, "-shm")});
  };
  KB_TRY_VOID(discard_temporaries_on_error(write_catalog_copy(), temp_catalog,
                                           path_with_suffix(temp_catalog, "-journal")));
  // The new catalog is in place: a failed sync now leaves it unknown which
  // of the two catalogs a power cut would keep.
  if (Result<void> synced = file_io::sync_parent_directory(catalog_file); !synced) {
    const auto* io = synced.error().get_if<error::Io>();
    return fail(CoreError::io(IoFailure{
        io ? io->failure.code : 0,
        fmt::format("{}; the new catalog is in place at {} but may or may not be on disk, and "
                    "reopening the store shows which",
                    io ? io->failure.description : synced.error().message(),
                    display_path(catalog_file))}));
  }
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
  const fs::path target_catalog = catalog_path_for(target);
  KB_TRY_VOID(refuse_dangling_link(target));
  KB_TRY_VOID(refuse_dangling_link(target_catalog));
  KB_TRY_VOID(refuse_shared_catalog(target, own_store_files()));
  OpenPathGuard target_guard = KB_TRY(register_open_path(target));
  const std::optional<FileLock> replaced = KB_TRY(lock_for_replacing(target));
  if (exists_by_metadata(target_catalog)) return fail(error::StoreExists{display_path(target_catalog)});
  // The catalog's name is held while the array file is put in place, so
  // that no create makes a catalog beside it meanwhile; it is given back
  // once the array file stands.
  ClaimedName claim;
  const TargetsFound found = KB_TRY(find_targets(
      target, target_catalog, replaced ? std::optional<FileId>(replaced->file()) : std::nullopt,
      claim));
  KB_TRY_VOID(catalog.checkpoint());
  KB_TRY_VOID(backend->flush());

  const fs::path temp_arrays = persist_temp_path(target, temp_name_token());
  KB_TRY_VOID(remove_file_if_present(temp_arrays));
  const std::string generation = generation_token();
  // Locked from its creation until it is in place.
  FileLock temp_lock;
  Result<void> outcome = write_arrays_file(temp_arrays, generation, true, &temp_lock);
  if (outcome) {
    outcome = place_file(temp_arrays, target, found.array_file, {array_journal_path(target)});
  }
  if (outcome) {
    // The claim is still the catalog's name unless a file was renamed over
    // it: that is another process making a store at this path.
    const Result<std::optional<FileId>> at_catalog = file_found_at(target_catalog);
    if (!found.array_file && at_catalog && *at_catalog && *at_catalog != found.catalog) {
      outcome = fail(withdraw_new_file(target, temp_lock.file(), name_taken(target_catalog)));
    } else {
      // Deleted before the directory sync, which makes both names durable.
      outcome = claim.give_back();
      if (outcome) outcome = file_io::sync_parent_directory(target);
    }
  }
  return discard_temporaries_on_error(std::move(outcome), temp_arrays,
                                      array_journal_path(temp_arrays));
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
