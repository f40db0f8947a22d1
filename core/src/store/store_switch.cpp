#include "store/store_switch.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include "metadata/catalog_side_files.hpp"
#include "storage/array_file_journal.hpp"
#include "storage/common/file_io.hpp"
#include "storage/common/file_ops.hpp"
#include "store/catalog_claims.hpp"
#include "store/persist_recovery.hpp"
#include "store/placement_errors.hpp"
#include "store/placement_locks.hpp"
#include "store/placement_refusals.hpp"
#include "store/store_file_identity.hpp"
#include "store/store_file_names.hpp"
#include "store/store_halves.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

namespace {

// How often a take is retried when the target changed under it (a store
// appeared or went between two looks); each retry follows a change made by
// another process.
constexpr int kTakeTries = 64;

// The error of a switch that passed its commit point and then failed: the
// new store stands; what is left is completed by the next read-write open.
CoreError left_for_open(const CoreError& cause, const StoreFiles& target,
                        const fs::path& kept_catalog, bool with_catalog) {
  return io_with_more(
      cause,
      with_catalog
          ? fmt::format("; the new array file is already in place at {}, and its catalog was "
                        "kept at {}: a read-write open of the store moves it to {} and completes "
                        "the store",
                        display_path(target.array), display_path(kept_catalog),
                        display_path(target.catalog))
          : fmt::format("; the new array file is already in place at {}, whole; what is left "
                        "beside it is deleted by the next call that takes the path (an "
                        "open_without_catalog, persist_arrays_to, persist or create there)",
                        display_path(target.array)));
}

// The commit point's sync failed: whether a power cut keeps the new store
// or the old one is unknown until an open shows it. A new array file with
// no catalog of its own has nothing an open completes; `old_catalog_there`:
// the catalog of the store it replaced is still beside it.
CoreError in_doubt(const CoreError& cause, const StoreFiles& target, bool with_catalog,
                   bool old_catalog_there) {
  if (!with_catalog) {
    return io_with_more(
        cause,
        fmt::format("; the new array file is already in place at {}, whole, but may or may not "
                    "be on disk (a power cut may leave what stood there before); {}",
                    display_path(target.array),
                    old_catalog_there
                        ? fmt::format("the catalog of the store it replaced is still at {}: "
                                      "if the new array file stands, the next read-write open "
                                      "(or open_without_catalog) deletes that catalog, and "
                                      "open_without_catalog then opens the new array file",
                                      display_path(target.catalog))
                        : std::string("it has no catalog for an open to complete: "
                                      "open_without_catalog opens it")));
  }
  return io_with_more(
      cause, fmt::format("; the new store is in place at {} but may or may not be on disk: the "
                         "store there is in doubt until it is opened again, which shows which "
                         "one stands (a read-write open completes the new one)",
                         display_path(target.array)));
}

// The refusal of a call that took a target where no store stood, when a
// name it took (`taken`) is another file's now. Another call's new store
// that took it first (its array file stands at A): StoreExists, as a create
// is told. Any other file: a create's StoreExists as before, and name_taken
// for a replacing call.
CoreError lost_the_name(StoreSwitch::Use use, const StoreFiles& target, const fs::path& shown,
                        const CoreError& taken) {
  if (has_array_file_signature(target.array)) {
    return error::StoreExists{display_path(shown), false,
                              " (another process made a store there while this call ran)"};
  }
  if (use == StoreSwitch::Use::Create) {
    return error::StoreExists{display_path(shown), false, making_elsewhere()};
  }
  return taken;
}

// StoreExists naming the catalog when a catalog or a live claim stands at
// its name.
Result<void> refuse_catalog_there(AtCatalogName at, const StoreFiles& target) {
  if (at == AtCatalogName::Catalog) return fail(error::StoreExists{display_path(target.catalog)});
  if (at == AtCatalogName::LiveClaim) {
    return fail(error::StoreExists{display_path(target.catalog), false, making_elsewhere()});
  }
  return {};
}

// A claim of the free catalog name: made, or taken over from a lone claim
// (the one judged, never one made since), or StoreExists when the name is
// a live claim or a catalog. None: the target changed (a store appeared
// at a free target, unless `beside_array`); look again.
Result<std::optional<HeldFile>> claim_catalog(const StoreFiles& target, bool beside_array) {
  Result<HeldFile> claimed = claim_held_file(target.catalog);
  if (claimed) return std::optional<HeldFile>(std::move(claimed).value());
  if (claimed.error().kind() != CoreError::Kind::StoreExists) return fail(std::move(claimed).error());
  const std::optional<HeldFile> found = KB_TRY(hold_file_at(target.catalog));
  if (!found) return std::optional<HeldFile>();
  if (!beside_array && exists_by_metadata(target.array)) return std::optional<HeldFile>();
  if (KB_TRY(remove_lone_claim(target.catalog))) return std::optional<HeldFile>();
  KB_TRY_VOID(refuse_catalog_there(at_catalog_name(target.catalog), target));
  return std::optional<HeldFile>();
}

// A writable settle refuses a journal with IntegrityError only when the
// journal is not the file's own (written for another file or state).
bool journal_of_another_file(const CoreError& error) {
  return error.kind() == CoreError::Kind::IntegrityError;
}

// Under the array file's writer lock, its journal settled: a switch that
// stopped after its commit point, its catalog (or the mark that it has
// none) waiting under its own name, is completed as a read-write open
// completes it (persist_recovery.hpp): looked for beside a claim or nothing
// at the catalog's name, and beside a catalog whose stamp is another's than
// the array file's. Nothing is looked for beside the array file's own
// catalog, nor beside one whose stamp cannot be read (an open refuses it).
Result<Completion> complete_stopped_beside(const StoreFiles& target) {
  const AtCatalogName at = at_catalog_name(target.catalog);
  if (at == AtCatalogName::LiveClaim) return Completion::None;
  const std::optional<std::string> stamp = array_file_stamp(target.array).value_or(std::nullopt);
  if (!stamp) return Completion::None;
  std::optional<std::string> catalog_stamp;
  if (at == AtCatalogName::Catalog) {
    const StampRead found = catalog_file_stamp(target.catalog);
    if (!found || *found == stamp) return Completion::None;
    catalog_stamp = *found;
  }
  return complete_interrupted_persist(target.array, target.catalog, *stamp, catalog_stamp, false);
}

// What no process holds beside a taken array file goes, except a catalog
// that a switch may have left for it (named by its stamp) where none was
// completed: beside the caller's open store (its open completed what
// stood), or where a completion could not be made (`completed` false). A
// file of another process's store is read for its stamp; when it cannot be
// read, nothing is judged, and nothing deleted. A file from before stamps
// (it carries none) has no catalog named by its stamp: nothing is kept.
void sweep_beside_taken(const fs::path& array, const std::optional<StoreSwitch::OpenHere>& open_here,
                        bool completed) {
  if (open_here) {
    remove_orphaned_temporaries(array, open_here->stamp ? temp_token_of(*open_here->stamp) : "");
    return;
  }
  const StampRead stamp = array_file_stamp(array);
  if (!stamp) return;
  remove_orphaned_temporaries(array, completed || !*stamp ? "" : temp_token_of(**stamp));
}

// Whether the name of the store's catalog, beside the name the call was
// given or beside its array file, is a symbolic link that leads nowhere.
bool catalog_link_dangles(const StoreFiles& target, const fs::path& shown) {
  for (const fs::path& name : {catalog_path_for(shown), catalog_path_for(target.array)}) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(name, ec)) && !ec && !exists_by_metadata(name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<StoreSwitch> StoreSwitch::take(const StoreFiles& target, const fs::path& shown, Use use,
                                      std::string_view generation,
                                      std::optional<OpenHere> open_here) {
  StoreSwitch sw;
  sw.use_ = use;
  sw.target_ = target;
  sw.shown_ = shown;
  const std::string token = generation.empty() ? temp_name_token() : temp_token_of(generation);
  if (use == Use::Repack) {
    KB_TRY_VOID(take_own_array(sw, open_here));
    sw.new_array_ = repack_temp_path(target.array, token);
  } else {
    if (sw.catalog_alone()) {
      KB_TRY_VOID(take_catalog_name(sw, open_here));
    } else {
      KB_TRY_VOID(take_store(sw, open_here));
    }
    sw.new_array_ = sw.catalog_alone() ? fs::path() : persist_temp_path(target.array, token);
    sw.new_catalog_ = persist_temp_path(target.catalog, token);
  }
  // Taken and swept: the record stands before the first temporary does.
  sw.recorded_ = KB_TRY(record_temporaries(target.array));
  return sw;
}

Result<bool> StoreSwitch::complete_stopped(const StoreFiles& target, const fs::path& kept,
                                          bool with_catalog, const std::string& array_stamp,
                                          const fs::path& replaced) {
  StoreSwitch sw;
  sw.use_ = Use::Replace;
  sw.target_ = target;
  sw.shown_ = target.array;
  sw.old_catalog_ = KB_TRY(hold_file_at(target.catalog));
  // A mark deletes only a catalog shown to be another's (not the array
  // file's own, made after the switch, nor one whose stamp cannot be read):
  // judged on the file held, its name checked to lead to it still.
  if (!with_catalog && sw.old_catalog_ &&
      at_catalog_name(target.catalog) == AtCatalogName::Catalog) {
    const StampRead found = catalog_file_stamp(target.catalog);
    if (KB_TRY(file_found_at(target.catalog)) != sw.old_catalog_->id()) {
      return fail(sw.taken_catalog());
    }
    if (!found || *found == std::optional<std::string>(array_stamp)) return false;
  }
  sw.new_catalog_ = kept;
  sw.new_array_ = replaced;
  // The call that stopped passed the commit point: nothing of it is
  // deleted on a failure here.
  sw.switched_ = true;
  KB_TRY_VOID(sw.complete(with_catalog, false));
  return true;
}

Result<void> StoreSwitch::take_own_array(StoreSwitch& sw, const std::optional<OpenHere>& open_here) {
  if (!open_here || !open_here->file) {
    return fail(CoreError::invalid("a repack takes only the array file of the caller's open store"));
  }
  // Another reference to the writer lock the store holds: it is this
  // process's, and stays taken until the store reopened its path.
  std::optional<FileLock> own = FileLock::held(*open_here->file);
  if (!own) {
    return fail(CoreError::invalid("a repack takes only an array file the caller holds locked"));
  }
  if (KB_TRY(file_found_at(sw.target_.array)) != *open_here->file) {
    return fail(name_taken(sw.target_.array, "the array file", "compact"));
  }
  sw.old_array_ = std::move(own);
  // Under the store's writer lock: what stopped calls left beside it is
  // nobody's, but a catalog a switch left for its array file.
  sweep_beside_taken(sw.target_.array, open_here, false);
  return {};
}

Result<void> StoreSwitch::take_catalog_name(StoreSwitch& sw,
                                            const std::optional<OpenHere>& open_here) {
  const StoreFiles& target = sw.target_;
  for (int tries = 0; tries < kTakeTries; ++tries) {
    KB_TRY_VOID(refuse_directories(target, sw.shown_, false));
    if (sw.use_ == Use::Catalog && at_catalog_name(target.catalog) == AtCatalogName::Catalog) {
      // The caller's store's own catalog, shown to be by its stamp, or a
      // plain file at the store's own catalog name beside the array file
      // the store holds: replaced as found.
      std::optional<HeldFile> held = KB_TRY(hold_file_at(target.catalog));
      if (!held || at_catalog_name(target.catalog) != AtCatalogName::Catalog) continue;
      const std::optional<StampRead> own_stamp =
          open_here ? std::optional<StampRead>(StampRead(open_here->stamp)) : std::nullopt;
      const std::optional<HeldHalves> halves =
          open_here && open_here->file
              ? std::optional<HeldHalves>(HeldHalves{*open_here->file, held->id()})
              : std::nullopt;
      KB_TRY_VOID(refuse_halves_of_two_stores(target, sw.shown_, true, own_stamp, halves));
      if (KB_TRY(file_found_at(target.catalog)) != held->id()) continue;
      sw.old_catalog_ = std::move(held);
      sweep_beside_taken(target.array, open_here, false);
      return {};
    }
    Result<std::optional<HeldFile>> claimed = claim_catalog(target, true);
    if (!claimed && sw.use_ == Use::CatalogOnly &&
        claimed.error().kind() == CoreError::Kind::StoreExists &&
        at_catalog_name(target.catalog) == AtCatalogName::Catalog) {
      // A catalog came meanwhile: refused as the look before the take does.
      return fail(catalog_there_already(target.catalog));
    }
    std::optional<HeldFile> claim = KB_TRY(std::move(claimed));
    if (!claim) continue;
    sw.claim_ = std::move(claim);
    // The array file's writer lock is the caller's, and the claim this
    // call's: what stopped calls left beside the store is nobody's but a
    // catalog that a switch left for the array file.
    sweep_beside_taken(target.array, open_here, false);
    return remove_files_durably(catalog_side_files(target.catalog));
  }
  return fail(error::StoreExists{display_path(target.catalog), false, making_elsewhere()});
}

Result<void> StoreSwitch::take_store(StoreSwitch& sw, const std::optional<OpenHere>& open_here) {
  const StoreFiles& target = sw.target_;
  const fs::path& shown = sw.shown_;
  const Use use = sw.use_;
  const bool replace = use != Use::Create;
  for (int tries = 0;; ++tries) {
    if (tries == kTakeTries) {
      return fail(error::StoreExists{display_path(shown), false, making_elsewhere()});
    }
    // Only a catalog or a claim at the catalog's name is ever replaced, and
    // no directory at any name of the store.
    KB_TRY_VOID(refuse_non_catalog(target.catalog, shown));
    KB_TRY_VOID(refuse_directories(target, shown, true));
    if (!replace && exists_by_metadata(target.array)) {
      // A claim beside it is no catalog: the store's catalog lives in
      // memory, or a make stopped.
      const bool without_catalog = at_catalog_name(target.catalog) != AtCatalogName::Catalog;
      return fail(error::StoreExists{display_path(shown), without_catalog});
    }
    std::optional<FileLock> old = replace ? KB_TRY(lock_for_replacing(target.array))
                                          : std::optional<FileLock>();
    if (old) {
      if (KB_TRY(file_found_at(target.array)) != old->file()) continue;
      // A catalog there refuses an arrays-only call, unless a switch that
      // stopped may have left it to be deleted (completed below).
      if (use == Use::ArraysOnly && !catalog_deletion_may_wait(target.catalog, target.array)) {
        KB_TRY_VOID(refuse_catalog_there(at_catalog_name(target.catalog), target));
      }
      // A hot journal of the store being replaced is rolled back now, as
      // its next open would: then no journal of the old file can meet the
      // new one, and until the switch the old store stays whole.
      if (Result<void> settled = settle_array_file_journal(target.array, false);
          !settled) {
        // A journal that is another file's was never the old store's: it
        // goes, as it could meet the new file. Any other failure stops the
        // call with the old store as it was.
        if (!journal_of_another_file(settled.error())) return fail(std::move(settled).error());
        KB_TRY_VOID(remove_files_durably({array_journal_path(target.array)}));
      }
      // The array file may be the new half of a switch that stopped with
      // its catalog (or its mark) waiting: completed first, as a read-write
      // open completes it, so that the call decides on the store that
      // stands and sweeps nothing that store needs; a replacing call that
      // then fails, or is killed, leaves that store. Not beside the caller's
      // open store, whose open completed what stood. A replacing call goes
      // on past a waiting catalog that no open can complete (not a whole
      // database), which it replaces with the rest.
      bool completed = false;
      if (!open_here) {
        Result<Completion> done = complete_stopped_beside(target);
        if (!done && (use == Use::ArraysOnly ||
                      done.error().kind() != CoreError::Kind::MismatchedArtifact)) {
          return fail(std::move(done).error());
        }
        completed = done.has_value();
        if (use == Use::ArraysOnly && *done == Completion::CatalogInPlace) {
          return fail(error::StoreExists{display_path(target.catalog)});
        }
      }
      if (use == Use::ArraysOnly) {
        KB_TRY_VOID(refuse_catalog_there(at_catalog_name(target.catalog), target));
      }
      // The catalog held, then judged with the array file as the other half
      // of one store (both read by their names); a name that led elsewhere
      // meanwhile is looked at again.
      std::optional<HeldFile> catalog = KB_TRY(hold_file_at(target.catalog));
      const std::optional<StampRead> own_stamp =
          open_here ? std::optional<StampRead>(StampRead(open_here->stamp)) : std::nullopt;
      const std::optional<HeldHalves> held =
          catalog ? std::optional<HeldHalves>(HeldHalves{old->file(), catalog->id()}) : std::nullopt;
      KB_TRY_VOID(refuse_halves_of_two_stores(target, shown, true, own_stamp, held));
      const std::optional<FileId> now = KB_TRY(file_found_at(target.catalog));
      if (catalog ? !now || *now != catalog->id() : now.has_value()) continue;
      if (KB_TRY(file_found_at(target.array)) != old->file()) continue;
      sw.old_array_ = std::move(old);
      sw.old_catalog_ = std::move(catalog);
      // Under the store's writer lock: what stopped calls left beside it is
      // nobody's, but a catalog a switch left for its array file that was
      // not completed.
      sweep_beside_taken(target.array, open_here, completed);
      return {};
    }
    if (exists_by_metadata(target.array)) continue;
    const AtCatalogName at = at_catalog_name(target.catalog);
    if (use == Use::ArraysOnly || at == AtCatalogName::LiveClaim) {
      KB_TRY_VOID(refuse_catalog_there(at, target));
    }
    if (replace && at == AtCatalogName::Catalog) {
      // A catalog without its array file: the remains of a store whose
      // array file went. A replacing call replaces it, as found; of two
      // racing for it, the one whose array file takes the free name wins.
      std::optional<HeldFile> held = KB_TRY(hold_file_at(target.catalog));
      if (!held) continue;
      if (at_catalog_name(target.catalog) != AtCatalogName::Catalog) continue;
      // A new store's array file takes its name before its catalog does: a
      // catalog that came after the look at the array file's name may be
      // that of a store just made there, whose array file the next look sees.
      if (exists_by_metadata(target.array)) continue;
      KB_TRY_VOID(refuse_halves_of_two_stores(target, shown, false, std::nullopt));
      sw.old_catalog_ = std::move(held);
      return {};
    }
    std::optional<HeldFile> claim = KB_TRY(claim_catalog(target, false));
    if (!claim) continue;
    // A make that writes no catalog gives its claim back once its array file
    // stands: a claim taken after that lies beside another call's new store,
    // which the next look sees. Given back before anything by its names is
    // deleted as nobody's.
    if (exists_by_metadata(target.array)) {
      KB_TRY_VOID(remove_claimed_file(target.catalog, claim->id()));
      continue;
    }
    sw.claim_ = std::move(claim);
    // Claimed with no array file beside it: no other call is making a store
    // here, and what earlier ones left is nobody's.
    remove_orphaned_temporaries(target.array);
    return remove_files_durably(store_side_file_paths(target.array, target.catalog));
  }
}

StoreSwitch::StoreSwitch(StoreSwitch&& other) noexcept
    : target_(std::move(other.target_)),
      shown_(std::move(other.shown_)),
      use_(other.use_),
      old_array_(std::move(other.old_array_)),
      old_catalog_(std::move(other.old_catalog_)),
      claim_(std::move(other.claim_)),
      new_array_(std::move(other.new_array_)),
      new_catalog_(std::move(other.new_catalog_)),
      new_lock_(std::move(other.new_lock_)),
      new_catalog_id_(other.new_catalog_id_),
      call_(std::move(other.call_)),
      switched_(other.switched_),
      recorded_(other.recorded_),
      moved_(other.moved_) {
  other.moved_ = true;
}

StoreSwitch::~StoreSwitch() {
  if (moved_) return;
  if (!switched_) discard_made();
  if (recorded_) drop_record();
}

void StoreSwitch::drop_record() {
  std::vector<fs::path> made;
  if (!new_array_.empty()) {
    made.push_back(new_array_);
    made.push_back(array_journal_path(new_array_));
  }
  if (!new_catalog_.empty()) {
    made.push_back(new_catalog_);
    for (const fs::path& side : catalog_side_files(new_catalog_)) made.push_back(side);
  }
  drop_temporaries_record(target_.array, made);
}

void StoreSwitch::discard_made() {
  if (!new_array_.empty()) {
    // Only the file this call made: an exchange that could not swap back
    // leaves the file that took the target's name under NA's.
    const Result<std::optional<FileId>> at = file_found_at(new_array_);
    if (!new_lock_.active() || (at && *at == new_lock_.file())) {
      (void)remove_file_if_present(new_array_);
      (void)remove_file_if_present(array_journal_path(new_array_));
    }
  }
  if (!new_catalog_.empty()) {
    (void)remove_file_if_present(new_catalog_);
    for (const fs::path& side : catalog_side_files(new_catalog_)) (void)remove_file_if_present(side);
  }
  if (claim_) {
    (void)remove_claimed_file(target_.catalog, claim_->id());
    claim_.reset();
  }
  (void)file_io::sync_parent_directory(target_.array);
}

Result<void> StoreSwitch::switch_catalog_in() {
  const fs::path& catalog = target_.catalog;
  const FileId found = claim_ ? claim_->id() : old_catalog_->id();
  // No sync of the new catalog's name first: nothing leans on it but the
  // rename, which the one sync after it makes durable with it.
  new_catalog_id_ = KB_TRY(file_id_at(new_catalog_));
  // The side files by the catalog's name are those of the file taken once
  // the name is shown to lead to it: they go before the new catalog could
  // meet them (an old catalog's log was folded into it by the caller).
  if (KB_TRY(file_found_at(catalog)) != found) return fail(taken_catalog());
  KB_TRY_VOID(remove_files_durably(catalog_side_files(catalog)));
  // The commit point: the new catalog takes the name in place of the file
  // taken, and nothing else.
  KB_TRY_VOID(exchange_checked(new_catalog_, catalog, found, taken_catalog()));
  switched_ = true;
  claim_.reset();
  old_catalog_.reset();
  // What came out under the temporary name (the claim, or the old catalog)
  // goes: with or without the swap, a power cut then leaves one catalog.
  (void)remove_file_if_present(new_catalog_);
  if (Result<void> synced = file_io::sync_parent_directory(catalog); !synced) {
    return fail(io_with_more(
        synced.error(),
        fmt::format("; the new catalog is in place at {} but may or may not be on disk, and "
                    "reopening the store shows which",
                    display_path(catalog))));
  }
  return {};
}

Result<void> StoreSwitch::switch_repack_in() {
  const fs::path& array = target_.array;
  // No sync of NA's name first: nothing leans on it but the exchange, which
  // the sync after it makes durable with it. The commit point: NA takes A's
  // name in place of the file the store holds, and nothing else (a file
  // that took the name is swapped back).
  KB_TRY_VOID(exchange_checked(new_array_, array, old_array_->file(), taken_array()));
  switched_ = true;
  // The swap showed that the file under NA's name is the old one: the
  // journal by A's name is that file's and goes, durably, before the new
  // file is opened. Then the old file goes.
  if (Result<void> gone = remove_files_durably({array_journal_path(array)}); !gone) {
    return fail(io_with_more(gone.error(),
                             fmt::format("; the compacted array file is already in place at {}",
                                         display_path(array))));
  }
  (void)remove_file_if_present(new_array_);
  (void)remove_file_if_present(array_journal_path(new_array_));
  if (Result<void> synced = file_io::sync_parent_directory(array); !synced) {
    return fail(io_with_more(
        synced.error(),
        fmt::format("; the compacted array file is in place at {} but may or may not be on disk: "
                    "until the store is opened again, either it or the old one, which holds the "
                    "same series, stands there",
                    display_path(array))));
  }
  return {};
}

Result<void> StoreSwitch::switch_in(bool with_catalog) {
  if (use_ == Use::Repack) return switch_repack_in();
  if (catalog_alone()) {
    if (with_catalog) return switch_catalog_in();
    // Nothing made: the claim is given back.
    discard_made();
    return {};
  }
  // A new array file that pairs with no catalog file, over a file at the
  // catalog's name that goes once it stands: a mark under the kept
  // catalog's name (named by the new stamp) tells the open that completes a
  // stop after the commit point to delete what is there.
  const bool drops_catalog = !with_catalog && old_catalog_.has_value();
  if (drops_catalog) KB_TRY_VOID(write_no_catalog_mark(new_catalog_));
  // The temporaries' names are durable before the switch leans on them.
  KB_TRY_VOID(file_io::sync_parent_directory(new_array_));
  if ((with_catalog || drops_catalog) && new_catalog_.parent_path() != new_array_.parent_path()) {
    KB_TRY_VOID(file_io::sync_parent_directory(new_catalog_));
  }
  // The catalog's name is still what the call took (its claim, or the
  // catalog found): one that another file took meanwhile is never paired
  // with the new array file.
  if (old_array_ && KB_TRY(file_found_at(target_.array)) != old_array_->file()) {
    return fail(taken_array());
  }
  if (claim_ || old_catalog_) {
    const FileId held = claim_ ? claim_->id() : old_catalog_->id();
    if (KB_TRY(file_found_at(target_.catalog)) != held) {
      // No store stood there: another call's new store may have taken the
      // catalog's name first (the remains of a store, which two replacing
      // calls took).
      if (!old_array_) return fail(lost_the_name(use_, target_, shown_, taken_catalog()));
      return fail(taken_catalog());
    }
  }
  if (old_array_) {
    KB_TRY_VOID(exchange_checked(new_array_, target_.array, old_array_->file(), taken_array()));
  } else if (file_io::rename_noreplace(new_array_.c_str(), target_.array.c_str()) != 0) {
    const int code = errno;
    if (code == EEXIST) return fail(lost_the_name(use_, target_, shown_, taken_array()));
    return fail(rename_failure(code, new_array_, target_.array));
  }
  switched_ = true;
  if (Result<void> synced = file_io::sync_parent_directory(target_.array); !synced) {
    return fail(in_doubt(synced.error(), target_, with_catalog,
                         old_catalog_ && at_catalog_name(target_.catalog) == AtCatalogName::Catalog));
  }
  if (Result<void> done = complete(with_catalog, true); !done) {
    // The catalog's name was taken by another file between the check and
    // the switch: the new array file goes back, so that it never pairs
    // with a catalog this call did not make.
    if (is_name_taken(done.error()) && withdraw()) return fail(std::move(done).error());
    // The claim is no catalog: given back, the name waits free for the kept
    // catalog (every open completes the switch either way).
    if (claim_) (void)remove_claimed_file(target_.catalog, claim_->id());
    return fail(left_for_open(done.error(), target_, new_catalog_, with_catalog));
  }
  return {};
}

Result<void> StoreSwitch::complete(bool with_catalog, bool array_journal) {
  const fs::path& catalog = target_.catalog;
  const std::optional<FileId> found = old_catalog_ ? std::optional<FileId>(old_catalog_->id())
                                      : claim_     ? std::optional<FileId>(claim_->id())
                                                   : std::nullopt;
  // The catalog's name still leads to the file taken (or to nothing, when
  // none was): only then are the side files by its name that file's.
  const std::optional<FileId> now = KB_TRY(file_found_at(catalog));
  if (now && now != found) return fail(taken_catalog());
  // The superseded store's side files: its journal (settled empty when it
  // was taken), its catalog's log and index, which would be replayed into
  // the new catalog.
  if (array_journal) KB_TRY_VOID(remove_files_durably({array_journal_path(target_.array)}));
  KB_TRY_VOID(remove_files_durably(catalog_side_files(catalog)));
  if (with_catalog) {
    new_catalog_id_ = KB_TRY(file_id_at(new_catalog_));
    if (found && exists_by_metadata(catalog)) {
      KB_TRY_VOID(exchange_checked(new_catalog_, catalog, *found, taken_catalog()));
    } else if (file_io::rename_noreplace(new_catalog_.c_str(), catalog.c_str()) != 0) {
      const int code = errno;
      return fail(code == EEXIST ? taken_catalog() : rename_failure(code, new_catalog_, catalog));
    }
    KB_TRY_VOID(file_io::sync_parent_directory(catalog));
    claim_.reset();
  } else if (claim_ && KB_TRY(file_found_at(catalog)) != claim_->id()) {
    return fail(taken_catalog());
  } else if (claim_ || old_catalog_) {
    // The claim, or the replaced store's catalog (or a lone claim found):
    // the new array file pairs with no catalog file.
    KB_TRY_VOID(remove_claimed_file(catalog, claim_ ? claim_->id() : old_catalog_->id()));
    claim_.reset();
    KB_TRY_VOID(file_io::sync_parent_directory(catalog));
  }
  // What came out under the temporary names: the old store's files, the
  // claim. Orphans now; a failure to delete them leaves them for the next
  // writable open.
  if (!new_array_.empty()) {
    (void)remove_file_if_present(new_array_);
    (void)remove_file_if_present(array_journal_path(new_array_));
  }
  // A mark stays where the deletion left a link at the catalog's name that
  // leads nowhere: it tells that link from one a user left leading nowhere,
  // so that open_without_catalog makes the catalog through it
  // (catalog_unlinked_by_switch); the call that makes a catalog there
  // deletes it.
  if (with_catalog || !catalog_link_dangles(target_, shown_)) {
    (void)remove_file_if_present(new_catalog_);
  }
  for (const fs::path& side : catalog_side_files(new_catalog_)) (void)remove_file_if_present(side);
  // Not synced: an orphan that comes back after a power cut is deleted by
  // the next writable open.
  old_catalog_.reset();
  return {};
}

CoreError StoreSwitch::taken_array() const {
  return name_taken(target_.array, "the array file", call_);
}

CoreError StoreSwitch::taken_catalog() const {
  return name_taken(target_.catalog, "the catalog", call_);
}

bool StoreSwitch::withdraw() {
  if (!new_lock_.active()) return false;
  if (old_array_) {
    // The old array file waits under the temporary name: swapped back.
    const Result<FileId> out = file_id_at(new_array_);
    if (!out || *out != old_array_->file()) return false;
    if (!exchange_checked(new_array_, target_.array, new_lock_.file(), taken_array())) return false;
  } else if (!remove_claimed_file(target_.array, new_lock_.file())) {
    return false;
  }
  if (!file_io::sync_parent_directory(target_.array)) return false;
  switched_ = false;
  claim_.reset();  // no longer the claim of the name: another file stands there
  return true;
}

void StoreSwitch::unmake() {
  if (switched_ && catalog_alone() && new_catalog_id_) {
    // The array file is the caller's, and stays; only the catalog goes.
    if (Result<std::optional<FileId>> at = file_found_at(target_.catalog); at && *at == new_catalog_id_) {
      (void)remove_files_durably(catalog_and_side_files(target_.catalog));
    }
    return;
  }
  if (!switched_ || !new_lock_.active()) return;
  const Result<std::optional<FileId>> array = file_found_at(target_.array);
  if (!array || *array != new_lock_.file()) return;
  if (new_catalog_id_) {
    if (Result<std::optional<FileId>> at = file_found_at(target_.catalog); at && *at == new_catalog_id_) {
      (void)remove_files_durably(catalog_and_side_files(target_.catalog));
    }
  }
  (void)remove_files_durably({array_journal_path(target_.array), target_.array});
}

}  // namespace kestrelbay
