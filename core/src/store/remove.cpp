/*
 * Deletes series rows from the catalog and frees the arrays that no remaining row names. Removal
 * by ids, by owner and by filter all end in remove_associations_by_ids, which wraps delete_rows in
 * one write unit; clear_time_series runs its own unit and afterwards sweeps timestamp vectors.
 * Within a unit the order matters: hashes are collected before or while rows go, references are
 * counted once the rows are gone, and the commit comes last.
 */
#include "store/remove.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "metadata/refcounts.hpp"
#include "store/write_unit.hpp"

namespace kestrelbay {
namespace {

// Steps 1 to 5: the catalog part, all or nothing; the hashes no row names
// any more go to the unit as freed. The number of distinct ids removed.
Result<std::uint64_t> delete_rows(
    Store& store, WriteUnit& unit, std::span<const std::int64_t> ids,
    const std::optional<std::pair<std::int64_t, OwnerCategory>>& owner) {
  // Ids already dealt with. A repeat is skipped, as its row is gone by then and would read as not
  // found; {4, 4, 9} removes two rows and returns 2.
  std::unordered_set<std::int64_t> handled;
  std::vector<ContentHash> removed_hashes;
  std::vector<SeriesKey> removed_static;
  for (std::int64_t id : ids) {
    if (!handled.insert(id).second) continue;
    // Read before the delete, since the owner check, the hash and the key all come from the row. A
    // missing id or a wrong owner returns before the caller commits, so earlier deletions of this
    // call do not stand.
    const std::optional<RemovalRow> row = KB_TRY(store.catalog.removal_row(id));
    if (!row) return fail(CoreError::not_found());
    if (owner && (row->key.owner_id != owner->first || row->key.owner_category != owner->second)) {
      return fail(error::OwnerMismatch{id, owner->first, owner->second.name(), row->key.owner_id,
                                       row->key.owner_category.name()});
    }
    KB_TRY_VOID(store.catalog.delete_association(id));
    removed_hashes.push_back(row->key.data_hash);
    if (row->kind == TimeSeriesType::SingleTimeSeries) removed_static.push_back(row->key);
  }

  // A SingleTimeSeries may not leave behind a forecast view that reads its
  // array, unless an equal SingleTimeSeries still backs it.
  for (const SeriesKey& key : removed_static) {
    // Looked up only after the whole delete loop, so a series and the forecast view derived from
    // it can be removed in one call, whichever id comes first.
    const bool view = KB_TRY(store.catalog.exists_by_key_and_data_hash(
        key, TimeSeriesType::DeterministicSingleTimeSeries));
    if (!view) continue;
    const bool backed =
        KB_TRY(store.catalog.exists_by_key_and_data_hash(key, TimeSeriesType::SingleTimeSeries));
    if (!backed) {
      return fail(CoreError::invalid(fmt::format(
          "cannot remove SingleTimeSeries '{}' (owner {}): it backs a "
          "DeterministicSingleTimeSeries; remove the derived forecast first",
          key.name, key.owner_id)));
    }
  }

  // Each hash is counted once, and only after all deletions. If two removed rows share an array,
  // counting after the first deletion would still find the second row and the array would not be
  // freed.
  std::unordered_set<ContentHash> counted;
  for (const ContentHash& hash : removed_hashes) {
    if (!counted.insert(hash).second) continue;
    if (KB_TRY(store.catalog.count_by_data_hash(hash)) == 0) unit.freed_array(hash);
  }
  return static_cast<std::uint64_t>(handled.size());
}

}  // namespace

Result<std::uint64_t> remove_associations_by_ids(
    Store& store, std::span<const std::int64_t> ids,
    std::optional<std::pair<std::int64_t, OwnerCategory>> owner) {
  WriteUnit unit = KB_TRY(WriteUnit::begin(store));
  const std::uint64_t removed = KB_TRY(delete_rows(store, unit, ids, owner));
  KB_TRY_VOID(unit.commit());
  return removed;
}

Result<std::uint64_t> Store::remove_by_ids(std::span<const std::int64_t> ids) {
  KB_TRY_VOID(check_usable());
  KB_SPAN(span, log::Level::Info, kStoreLogTarget, "remove_by_ids",
          {"count", static_cast<std::uint64_t>(ids.size())});
  return remove_associations_by_ids(*this, ids, std::nullopt);
}

Result<std::uint64_t> Store::remove_by_ids_for_owner(std::span<const std::int64_t> ids,
                                                     std::int64_t owner_id,
                                                     OwnerCategory owner_category) {
  KB_TRY_VOID(check_usable());
  KB_SPAN(span, log::Level::Info, kStoreLogTarget, "remove_by_ids_for_owner",
          {"owner", owner_id}, {"count", static_cast<std::uint64_t>(ids.size())});
  return remove_associations_by_ids(*this, ids, std::make_pair(owner_id, owner_category));
}

Result<std::uint64_t> Store::remove_by_filter(const ListFilter& filter) {
  // The removal itself is remove_by_ids's unit.
  KB_TRY_VOID(check_writable());
  const std::vector<TimeSeriesMetadata> rows = KB_TRY(catalog.list_entries(filter.for_catalog()));
  // No match is a success with a count of 0, and no write unit is begun.
  if (rows.empty()) return std::uint64_t{0};
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const TimeSeriesMetadata& row : rows) {
    if (row.id) ids.push_back(*row.id);
  }
  return remove_by_ids(ids);
}

Result<std::uint64_t> Store::clear_time_series(
    std::optional<std::pair<std::int64_t, OwnerCategory>> owner) {
  WriteUnit unit = KB_TRY(WriteUnit::begin(*this));
  // Must come before the deletion: afterwards no row is left to tell which arrays these rows
  // named.
  const RowDataHashes removed = KB_TRY(catalog.data_hashes_of_rows(owner));
  KB_TRY_VOID(catalog.delete_rows_of(owner));
  for (const ContentHash& hash : removed.hashes) {
    // Rows of another owner may name the same array, so a hash is freed only when its count has
    // dropped to zero.
    if (KB_TRY(catalog.count_by_data_hash(hash)) == 0) unit.freed_array(hash);
  }
  KB_TRY_VOID(unit.commit());

  // The rows are removed: a failed sweep only leaves the vectors to
  // compaction.
  Result<std::vector<ContentHash>> orphans = sweep_timestamp_vectors(*this);
  if (!orphans) {
    KB_WARN(kStoreLogTarget,
            "the rows are removed, but finding the timestamp vectors no row names failed; they stay "
            "in the array file unreferenced until compaction",
            {"error", orphans.error().message()});
    // The count of rows, not of hashes, since several rows can share one array. It is returned as
    // a success because the commit has already happened.
    return removed.rows;
  }
  // Only the orphaned vectors are passed here; the data arrays were handed to the unit before its
  // commit.
  WriteUnit::free_unreferenced(*this, {}, *orphans);
  return removed.rows;
}

}  // namespace kestrelbay
