// Deleting series rows: one row by id for a removal, and every row (or one
// owner's rows) for clearing a store.
#include <cstring>

#include <fmt/format.h>

#include "metadata/catalog.hpp"

namespace kestrelbay {

namespace {

// Column order matters: removal_row reads these columns by position 0 to 6, so a column added or
// moved here must shift the indices there.
constexpr std::string_view kSelectForRemoval =
    "SELECT data_hash, time_series_type, owner_id, owner_category, name, resolution, "
    "features_hash FROM time_series_associations WHERE id = ?1";
constexpr std::string_view kDeleteById = "DELETE FROM time_series_associations WHERE id = ?1";

constexpr std::string_view kOwnerDataHashes =
    "SELECT data_hash FROM time_series_associations\n"
    "             WHERE owner_id = ?1 AND owner_category = ?2";
constexpr std::string_view kAllDataHashes = "SELECT data_hash FROM time_series_associations";
constexpr std::string_view kDeleteOwnerRows =
    "DELETE FROM time_series_associations WHERE owner_id = ?1 AND owner_category = ?2";

// Reads a 32-byte hash out of the current row. The size is checked before the memcpy, which copies
// 32 bytes whatever the blob holds; a 20-byte blob thus ends as an integrity error that names the
// column.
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

}  // namespace

// An id with no row gives an empty optional, which callers can tell apart from a failed read.
// Codes, hash sizes and the period text are checked as they are read, and the first bad one ends
// the call with an error instead of a partly filled key.
Result<std::optional<RemovalRow>> Catalog::removal_row(std::int64_t id) {
  sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(kSelectForRemoval));
  KB_TRY_VOID(stmt.bind_int64(1, id));
  if (!KB_TRY(stmt.step())) return std::optional<RemovalRow>();
  RemovalRow row;
  row.key.data_hash = KB_TRY(hash_column(stmt, 0, "data_hash"));
  const std::int64_t kind_code = KB_TRY(stmt.get_int(1));
  const auto kind = TimeSeriesType::from_code(kind_code);
  if (!kind) {
    return fail(CoreError::integrity(fmt::format("bad time_series_type code {}", kind_code)));
  }
  row.kind = *kind;
  row.key.owner_id = KB_TRY(stmt.get_int(2));
  const std::int64_t category_code = KB_TRY(stmt.get_int(3));
  const auto category = OwnerCategory::from_code(category_code);
  if (!category) {
    return fail(CoreError::integrity(fmt::format("bad owner_category code {}", category_code)));
  }
  row.key.owner_category = *category;
  row.key.name = KB_TRY(stmt.get_text(4));
  // A NULL resolution skips the parse and leaves the key's resolution as RemovalRow initialised
  // it.
  if (const std::optional<std::string> text = KB_TRY(stmt.get_opt_text(5))) {
    auto period = Period::parse_iso8601(*text);
    if (!period) {
      return fail(CoreError::integrity(
          fmt::format("bad period '{}' in catalog: {}", *text, period.error().message())));
    }
    row.key.resolution = *period;
  }
  row.key.features_hash = KB_TRY(hash_column(stmt, 6, "features_hash"));
  return std::optional<RemovalRow>(std::move(row));
}

Result<void> Catalog::delete_association(std::int64_t id) {
  sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(kDeleteById));
  KB_TRY_VOID(stmt.bind_int64(1, id));
  return stmt.run();
}

// Gathers the hashes leniently, unlike removal_row: a data_hash that is not a 32-byte blob is
// counted in rows but adds no hash. Three rows, one with a 20-byte blob, give rows = 3 and two
// hashes. Repeated hashes are kept.
Result<RowDataHashes> Catalog::data_hashes_of_rows(
    const std::optional<std::pair<std::int64_t, OwnerCategory>>& owner) {
  RowDataHashes out;
  sqlite::Statement stmt =
      KB_TRY(connection_.prepare(owner ? kOwnerDataHashes : kAllDataHashes));
  if (owner) {
    KB_TRY_VOID(stmt.bind_int64(1, owner->first));
    KB_TRY_VOID(stmt.bind_int64(2, owner->second.code()));
  }
  while (KB_TRY(stmt.step())) {
    ++out.rows;
    if (stmt.column_class(0) != sqlite::StorageClass::Blob) continue;
    const auto blob = stmt.column_blob(0);
    if (blob.size() != 32) continue;
    ContentHash hash;
    std::memcpy(hash.bytes.data(), blob.data(), 32);
    out.hashes.push_back(hash);
  }
  return out;
}

// Feature sets are keyed by hash alone, so rows of different owners can share one. Clearing a
// single owner therefore leaves feature_sets untouched, while clearing everything empties both
// tables.
Result<void> Catalog::delete_rows_of(
    const std::optional<std::pair<std::int64_t, OwnerCategory>>& owner) {
  if (owner) {
    const sqlite::Value params[] = {owner->first, owner->second.code()};
    KB_TRY(connection_.execute(kDeleteOwnerRows, params));
    return {};
  }
  KB_TRY(connection_.execute("DELETE FROM time_series_associations"));
  KB_TRY(connection_.execute("DELETE FROM feature_sets"));
  return {};
}

}  // namespace kestrelbay
