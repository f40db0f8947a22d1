#include "store/remove.hpp"

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "metadata/refcounts.hpp"
#include "store/write_unit.hpp"

namespace kestrelbay {
namespace {

constexpr std::string_view kSelectForRemoval =
    "SELECT data_hash, time_series_type, owner_id, owner_category, name, resolution, "
    "features_hash FROM time_series_associations WHERE id = ?1";
constexpr std::string_view kDeleteById = "DELETE FROM time_series_associations WHERE id = ?1";

// The part of a row a removal needs.
struct RemovedRow {
  TimeSeriesType kind;
  SeriesKey key;
};

Result<ContentHash> hash_column(const sqlite::Statement& stmt, int index, std::string_view column) {
  const sqlite::Blob blob = KB_TRY(stmt.get_blob(index));
  if (blob.size() != 32) {
    return fail(CoreError::integrity(fmt::format(
        "malformed catalog row: {} is {} bytes, expected 32", column, blob.size())));
  }
  ContentHash hash;
  std::memcpy(hash.bytes.data(), blob.data(), 32);
  return hash;
}

// Reads and decodes the row; none when no row has the id.
Result<std::optional<RemovedRow>> select_for_removal(Catalog& catalog, std::int64_t id) {
  sqlite::Statement stmt = KB_TRY(catalog.connection().prepare_cached(kSelectForRemoval));
  KB_TRY_VOID(stmt.bind_int64(1, id));
  if (!KB_TRY(stmt.step())) return std::optional<RemovedRow>();
  RemovedRow row;
  row.key.data_hash = KB_TRY(hash_column(stmt, 0, "data_hash"));
  const std::int64_t kind_code = KB_TRY(stmt.get_int(1));
  const auto kind = TimeSeriesType::from_code(kind_code);
  if (!kind) return fail(CoreError::integrity(fmt::format("bad time_series_type code {}", kind_code)));
  row.kind = *kind;
  row.key.owner_id = KB_TRY(stmt.get_int(2));
  const std::int64_t category_code = KB_TRY(stmt.get_int(3));
  const auto category = OwnerCategory::from_code(category_code);
  if (!category) {
    return fail(CoreError::integrity(fmt::format("bad owner_category code {}", category_code)));
  }
  row.key.owner_category = *category;
  row.key.name = KB_TRY(stmt.get_text(4));
  if (const std::optional<std::string> text = KB_TRY(stmt.get_opt_text(5))) {
    auto period = Period::parse_iso8601(*text);
    if (!period) {
      return fail(CoreError::integrity(
          fmt::format("bad period '{}' in catalog: {}", *text, period.error().message())));
    }
    row.key.resolution = *period;
  }
  row.key.features_hash = KB_TRY(hash_column(stmt, 6, "features_hash"));
  return std::optional<RemovedRow>(std::move(row));
}

// Steps 1 to 5: the catalog part, all or nothing; the hashes no row names
// any more go to the unit as freed. The number of distinct ids removed.
Result<std::uint64_t> delete_rows(
    Store& store, WriteUnit& unit, std::span<const std::int64_t> ids,
    const std::optional<std::pair<std::int64_t, OwnerCategory>>& owner) {
  std::unordered_set<std::int64_t> handled;
  std::vector<ContentHash> removed_hashes;
  std::vector<SeriesKey> removed_static;
  for (std::int64_t id : ids) {
    if (!handled.insert(id).second) continue;
    const std::optional<RemovedRow> row = KB_TRY(select_for_removal(store.catalog, id));
    if (!row) return fail(CoreError::not_found());
    if (owner && (row->key.owner_id != owner->first || row->key.owner_category != owner->second)) {
      return fail(error::OwnerMismatch{id, owner->first, owner->second.name(), row->key.owner_id,
                                       row->key.owner_category.name()});
    }
    {
      sqlite::Statement del = KB_TRY(store.catalog.connection().prepare_cached(kDeleteById));
      KB_TRY_VOID(del.bind_int64(1, id));
      KB_TRY_VOID(del.run());
    }
    removed_hashes.push_back(row->key.data_hash);
    if (row->kind == TimeSeriesType::SingleTimeSeries) removed_static.push_back(row->key);
  }

  // A SingleTimeSeries may not leave behind a forecast view that reads its
  // array, unless an equal SingleTimeSeries still backs it.
  for (const SeriesKey& key : removed_static) {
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
  std::uint64_t rows_read = 0;
  {
    sqlite::Connection& connection = catalog.connection();
    std::vector<ContentHash> hashes;
    {
      sqlite::Statement select = KB_TRY(connection.prepare(
          owner ? "SELECT data_hash FROM time_series_associations\n"
                  "             WHERE owner_id = ?1 AND owner_category = ?2"
                : "SELECT data_hash FROM time_series_associations"));
      if (owner) {
        KB_TRY_VOID(select.bind_int64(1, owner->first));
        KB_TRY_VOID(select.bind_int64(2, owner->second.code()));
      }
      while (KB_TRY(select.step())) {
        ++rows_read;
        if (select.column_class(0) != sqlite::StorageClass::Blob) continue;
        const auto blob = select.column_blob(0);
        if (blob.size() != 32) continue;
        ContentHash hash;
        std::memcpy(hash.bytes.data(), blob.data(), 32);
        hashes.push_back(hash);
      }
    }
    if (owner) {
      const sqlite::Value params[] = {owner->first, owner->second.code()};
      KB_TRY(connection.execute(
          "DELETE FROM time_series_associations WHERE owner_id = ?1 AND owner_category = ?2",
          params));
    } else {
      KB_TRY(connection.execute("DELETE FROM time_series_associations"));
      KB_TRY(connection.execute("DELETE FROM feature_sets"));
    }
    for (const ContentHash& hash : hashes) {
      if (KB_TRY(catalog.count_by_data_hash(hash)) == 0) unit.freed_array(hash);
    }
  }
  KB_TRY_VOID(unit.commit());

  const std::vector<ContentHash> orphans = KB_TRY(sweep_timestamp_vectors(*this));
  WriteUnit::free_unreferenced(*this, {}, orphans);
  return rows_read;
}

}  // namespace kestrelbay
