// Compaction: orphaned feature sets and timestamp vectors are deleted, and
// the array file is rewritten with only the arrays that rows name, so freed
// packed slots and unreferenced arrays leave the file.
#include <fmt/format.h>

#include <algorithm>

#include "storage/factory.hpp"
#include "store/name_limits.hpp"
#include "store/placement_errors.hpp"
#include "store/store.hpp"
#include "store/store_file_names.hpp"
#include "store/store_switch.hpp"
#include "store/write_unit.hpp"
#include "types/saturating.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

namespace {

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

Result<std::vector<ContentHash>> sweep_timestamp_vectors(Store& store) {
  TimestampsHashScan scan = KB_TRY(store.catalog.distinct_timestamps_hashes());
  if (!scan.problems.empty()) {
    return fail(CoreError::integrity(
        fmt::format("cannot sweep timestamp vectors: {}", scan.problems.front())));
  }
  std::vector<ContentHash> stored = KB_TRY(store.backend->list_timestamps());
  std::erase_if(stored, [&](const ContentHash& hash) { return scan.hashes.contains(hash); });
  std::sort(stored.begin(), stored.end());
  stored.erase(std::unique(stored.begin(), stored.end()), stored.end());
  return stored;
}

Result<std::uint64_t> Store::reclaim_timestamp_vectors(Catalog* saved) {
  std::vector<ContentHash> orphans = KB_TRY(sweep_timestamp_vectors(*this));
  if (saved != nullptr) {
    std::vector<ContentHash> named;
    for (const ContentHash& hash : orphans) {
      if (KB_TRY(saved->count_by_timestamps_hash(hash)) > 0) named.push_back(hash);
    }
    std::erase_if(orphans, [&](const ContentHash& hash) {
      return std::binary_search(named.begin(), named.end(), hash);
    });
    (void)hold_frees({}, named);
  }
  for (const ContentHash& hash : orphans) KB_TRY_VOID(backend->remove_timestamps(hash));
  return static_cast<std::uint64_t>(orphans.size());
}

Result<CompactionReport> Store::compact() {
  KB_TRY_VOID(check_writable());
  if (txn) {
    return fail(CoreError::invalid(
        "cannot compact while a transaction is open; commit or roll back first"));
  }
  if (path) KB_TRY_VOID(check_name_limits(array_file()));
  // The rewrite replaces the array file by name: refused before anything
  // changes when the name no longer leads to the store's file, or is one of
  // several.
  KB_TRY_VOID(check_files_in_place());
  KB_TRY_VOID(refuse_hard_linked_files(true));
  const std::uint64_t size_before = path ? file_size_or_zero(array_file()) : 0;
  KB_TRY_VOID(catalog.checkpoint());
  KB_TRY_VOID(backend->flush());

  CompactionReport report;
  {
    WriteUnit unit = KB_TRY(WriteUnit::begin(*this));
    const std::int64_t deleted = KB_TRY(catalog.delete_orphaned_feature_sets());
    KB_TRY_VOID(unit.commit());
    report.feature_sets_reclaimed = static_cast<std::uint64_t>(deleted);
  }

  // With the catalog in memory, the catalog file beside the array file is
  // the saved state: the sweep and the rewrite keep what it names, and the
  // repacked file keeps the stamp that pairs it with that file.
  std::optional<Catalog> saved = KB_TRY(catalog_file_copy());
  Catalog* also_keep = saved ? &*saved : nullptr;
  report.timestamp_sets_reclaimed = KB_TRY(reclaim_timestamp_vectors(also_keep));

  if (!path) {
    const CompactionReport own = KB_TRY(backend->compact());
    report.slots_reclaimed = own.slots_reclaimed;
    report.datasets_dropped = own.datasets_dropped;
    report.bytes_reclaimed = own.bytes_reclaimed;
    return report;
  }

  const FreeSlotCount before = backend->free_slot_count();
  // The array file is replaced under the store's own writer lock by the
  // one protocol (store_switch.hpp); the catalog stays. The repacked file
  // is locked from its creation, and the old one stays locked until the
  // store reopened its path: another process never finds either unlocked.
  const std::optional<std::string> generation = backend->read_catalog_generation();
  StoreSwitch made = KB_TRY(StoreSwitch::take(*own_store_files(), array_file(),
                                              StoreSwitch::Use::Repack, {},
                                              StoreSwitch::OpenHere{generation, array_lock_.file()}));
  made.said_by("compact");
  KB_TRY_VOID(write_arrays_file(made.new_array(), generation, true, &made.new_array_lock(),
                                also_keep));
  // The files may have moved while the rewrite ran.
  KB_TRY_VOID(check_files_in_place());
  const std::uint64_t budget = backend->write_buffer_bytes();
  // The old file is closed before the swap: nothing of it is written once
  // another file has its name.
  backend = create_memory_backend();
  Result<void> switched = made.switch_in(false);
  if (!switched && !made.switched()) {
    if (is_name_taken(switched.error())) {
      // Another file took the store's name after the check: it is left as
      // it is, and the store, whose file no name leads to now, is not
      // reopened.
      const CoreError taken = error::Io{
          IoFailure{EEXIST,
                    fmt::format("cannot compact the store at {}: another file took its name "
                                "while the compaction ran; that file is left as it is, and this "
                                "store takes no more calls: close it",
                                display_path(array_file()))},
          true};
      mark_unusable(taken);
      return fail(taken);
    }
    if (!reopen_array_file(budget, std::nullopt)) return fail(check_usable().error());
    return fail(std::move(switched).error());
  }
  std::optional<FileLock> replacement(std::move(made.new_array_lock()));
  if (!reopen_array_file(budget, std::move(replacement))) return fail(check_usable().error());
  if (!switched) return fail(std::move(switched).error());

  const std::uint64_t size_after = file_size_or_zero(array_file());
  const FreeSlotCount after = backend->free_slot_count();
  report.slots_reclaimed = before.free_slots;
  report.datasets_dropped = saturating_sub(before.datasets, after.datasets);
  report.bytes_reclaimed = saturating_sub(size_before, size_after);
  return report;
}

}  // namespace kestrelbay
