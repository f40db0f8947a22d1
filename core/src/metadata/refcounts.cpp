/*
 * Answers questions about time_series_associations by hash, key or id: how many rows share an
 * array or a timestamps vector, whether a key is taken, and which distinct hashes the rows name.
 * The counts share one helper and the key probes another, both over cached statements, while the
 * two scans walk the distinct values with a statement of their own. A scan notes a malformed hash
 * as a problem and goes on, but a failing SQLite call ends it. Deleting orphaned feature sets is
 * the one write.
 */
#include "metadata/refcounts.hpp"

#include <fmt/format.h>

#include <cstring>

#include "metadata/catalog.hpp"
#include "types/text.hpp"

namespace kestrelbay {

namespace {

// In SQL `resolution = NULL` is not true even for a NULL resolution, so a series without one is
// matched by the IS NULL pair instead. ?5 stands in both halves but is bound once.
constexpr std::string_view kExistsByKey =
    "SELECT 1 FROM time_series_associations\n"
    "             WHERE owner_id = ?1 AND owner_category = ?2 AND time_series_type = ?3 AND name = ?4\n"
    "               AND ((?5 IS NULL AND resolution IS NULL) OR resolution = ?5)\n"
    "               AND features_hash = ?6\n"
    "             LIMIT 1";

// Narrows the key probe to one array. The first six placeholders must keep the numbers they have
// in kExistsByKey, because probe_key binds both statements.
constexpr std::string_view kExistsByKeyAndDataHash =
    "SELECT 1 FROM time_series_associations\n"
    "             WHERE owner_id = ?1 AND owner_category = ?2 AND time_series_type = ?3 AND name = ?4\n"
    "               AND ((?5 IS NULL AND resolution IS NULL) OR resolution = ?5)\n"
    "               AND features_hash = ?6 AND data_hash = ?7\n"
    "             LIMIT 1";

// COUNT(*) yields one row even when nothing matches, so a row is demanded here and an unknown hash
// gives 0. The statement must have ?1 as its only placeholder.
Result<std::int64_t> count_by_hash(sqlite::Connection& c, std::string_view sql,
                                   const ContentHash& hash) {
  sqlite::Statement stmt = KB_TRY(c.prepare_cached(sql));
  KB_TRY_VOID(stmt.bind_blob(1, hash.bytes));
  KB_TRY_VOID(stmt.step_row());
  return stmt.get_int(0);
}

}  // namespace

// Counts rows, so two series stored over one array give 2; the array is unreferenced only at 0.
Result<std::int64_t> Catalog::count_by_data_hash(const ContentHash& data_hash) {
  return count_by_hash(connection_,
                       "SELECT COUNT(*) FROM time_series_associations WHERE data_hash = ?1",
                       data_hash);
}

// A row whose timestamps_hash is NULL equals no hash and is not counted.
Result<std::int64_t> Catalog::count_by_timestamps_hash(const ContentHash& timestamps_hash) {
  return count_by_hash(connection_,
                       "SELECT COUNT(*) FROM time_series_associations WHERE timestamps_hash = ?1",
                       timestamps_hash);
}

// Runs either key probe; `data_hash` must be given exactly when the statement has ?7. The answer
// is whether the first step finds a row, so the selected 1 is not read.
Result<bool> Catalog::probe_key(std::string_view sql, std::int64_t owner_id,
                                OwnerCategory owner_category, std::string_view name,
                                const std::optional<Period>& resolution,
                                const ContentHash& features_hash, TimeSeriesType kind,
                                const ContentHash* data_hash) {
  sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(sql));
  KB_TRY_VOID(stmt.bind_int64(1, owner_id));
  KB_TRY_VOID(stmt.bind_int64(2, owner_category.code()));
  KB_TRY_VOID(stmt.bind_int64(3, kind.code()));
  KB_TRY_VOID(stmt.bind_text(4, name));
  if (resolution) {
    // Compared as text, so a stored resolution matches only when it is spelled just as to_iso8601
    // spells it.
    KB_TRY_VOID(stmt.bind_text(5, resolution->to_iso8601()));
  } else {
    KB_TRY_VOID(stmt.bind_null(5));
  }
  KB_TRY_VOID(stmt.bind_blob(6, features_hash.bytes));
  // kExistsByKey has no seventh placeholder, and SQLite refuses to bind an index out of range.
  if (data_hash != nullptr) KB_TRY_VOID(stmt.bind_blob(7, data_hash->bytes));
  return stmt.step();
}

Result<bool> Catalog::exists_by_key(std::int64_t owner_id, OwnerCategory owner_category,
                                    std::string_view name, const std::optional<Period>& resolution,
                                    const ContentHash& features_hash, TimeSeriesType kind) {
  return probe_key(kExistsByKey, owner_id, owner_category, name, resolution, features_hash, kind,
                   nullptr);
}

// The kind comes separately because SeriesKey does not hold one.
Result<bool> Catalog::exists_by_key_and_data_hash(const SeriesKey& key, TimeSeriesType kind) {
  return probe_key(kExistsByKeyAndDataHash, key.owner_id, key.owner_category, key.name,
                   key.resolution, key.features_hash, kind, &key.data_hash);
}

Result<bool> Catalog::association_exists(std::int64_t id) {
  sqlite::Statement stmt = KB_TRY(
      connection_.prepare_cached("SELECT 1 FROM time_series_associations WHERE id = ?1 LIMIT 1"));
  KB_TRY_VOID(stmt.bind_int64(1, id));
  return stmt.step();
}

// Takes the type from whichever row SQLite finds first, and so relies on the rows of one array
// agreeing on it. An array no row names is not_found, while a stored text that does not parse is
// an integrity error.
Result<ElementType> Catalog::element_type_of(const ContentHash& data_hash) {
  sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(
      "SELECT element_type FROM time_series_associations WHERE data_hash = ?1 LIMIT 1"));
  KB_TRY_VOID(stmt.bind_blob(1, data_hash.bytes));
  if (!KB_TRY(stmt.step())) return fail(CoreError::not_found());
  const std::string text = KB_TRY(stmt.get_text(0));
  auto parsed = ElementType::try_parse(text);
  if (!parsed) {
    return fail(CoreError::integrity(fmt::format(
        "catalog holds an invalid element_type {} for array {}", text, hash_hex(data_hash))));
  }
  return *parsed;
}

// Meant to run after associations were removed, since one remaining row keeps its set. NOT IN is
// true for nothing once the subquery yields a NULL, so this relies on the associations'
// features_hash not being NULL.
Result<std::int64_t> Catalog::delete_orphaned_feature_sets() {
  return connection_.execute(
      "DELETE FROM feature_sets\n"
      "             WHERE features_hash NOT IN\n"
      "                   (SELECT DISTINCT features_hash FROM time_series_associations)");
}

// DISTINCT applies to the pair, so an array stored under two element types comes out twice, once
// with each.
Result<ArrayScan> Catalog::distinct_arrays() {
  ArrayScan scan;
  sqlite::Statement stmt = KB_TRY(connection_.prepare(
      "SELECT DISTINCT data_hash, element_type FROM time_series_associations"));
  while (KB_TRY(stmt.step())) {
    const std::string element_text = KB_TRY(stmt.get_text(1));
    switch (stmt.column_class(0)) {
      case sqlite::StorageClass::Blob: {
        const std::span<const std::uint8_t> blob = stmt.column_blob(0);
        // Must precede the copy, which would run past the 32 bytes of the hash if the blob were
        // longer.
        if (blob.size() != 32) {
          scan.problems.push_back(fmt::format(
              "malformed catalog row: data_hash is {} bytes, expected 32", blob.size()));
          break;
        }
        ContentHash hash;
        std::copy(blob.begin(), blob.end(), hash.bytes.begin());
        // Judged only after the hash is known to be good, so that the problem can name the array
        // in hex.
        const std::optional<ElementType> element_type = ElementType::try_parse(element_text);
        if (!element_type) {
          scan.problems.push_back(
              fmt::format("malformed catalog row: array {} has an invalid element_type {}",
                          hash_hex(hash), debug_quote(element_text)));
          break;
        }
        scan.arrays.emplace_back(hash, *element_type);
        break;
      }
      case sqlite::StorageClass::Null:
        scan.problems.emplace_back("malformed catalog row: data_hash is NULL, expected a 32-byte blob");
        break;
      case sqlite::StorageClass::Integer:
        scan.problems.emplace_back(
            "malformed catalog row: data_hash is an integer, expected a 32-byte blob");
        break;
      case sqlite::StorageClass::Real:
        scan.problems.emplace_back("malformed catalog row: data_hash is a real, expected a 32-byte blob");
        break;
      case sqlite::StorageClass::Text:
        scan.problems.emplace_back("malformed catalog row: data_hash is text, expected a 32-byte blob");
        break;
    }
  }
  return scan;
}

// NULLs are filtered out in the query because a row may have no timestamps vector, which is no
// problem to report.
Result<TimestampsHashScan> Catalog::distinct_timestamps_hashes() {
  sqlite::Statement stmt = KB_TRY(connection_.prepare(
      "SELECT DISTINCT timestamps_hash FROM time_series_associations\n"
      "             WHERE timestamps_hash IS NOT NULL"));
  TimestampsHashScan out;
  while (KB_TRY(stmt.step())) {
    switch (stmt.column_class(0)) {
      case sqlite::StorageClass::Blob: {
        auto bytes = stmt.column_blob(0);
        // The memcpy takes 32 bytes whatever the blob holds, so a shorter one has to be turned
        // away first.
        if (bytes.size() == 32) {
          ContentHash h;
          std::memcpy(h.bytes.data(), bytes.data(), 32);
          out.hashes.insert(h);
        } else {
          out.problems.push_back(fmt::format(
              "malformed catalog row: timestamps_hash is {} bytes, expected 32", bytes.size()));
        }
        break;
      }
      case sqlite::StorageClass::Null:
        out.problems.emplace_back("malformed catalog row: timestamps_hash is NULL, expected a 32-byte blob");
        break;
      case sqlite::StorageClass::Integer:
        out.problems.emplace_back(
            "malformed catalog row: timestamps_hash is an integer, expected a 32-byte blob");
        break;
      case sqlite::StorageClass::Real:
        out.problems.emplace_back(
            "malformed catalog row: timestamps_hash is a real, expected a 32-byte blob");
        break;
      case sqlite::StorageClass::Text:
        out.problems.emplace_back(
            "malformed catalog row: timestamps_hash is text, expected a 32-byte blob");
        break;
    }
  }
  return out;
}

}  // namespace kestrelbay
