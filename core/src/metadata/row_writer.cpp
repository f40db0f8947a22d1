/*
 * Turns a TimeSeriesMetadata into one row of time_series_associations and files its features as
 * separate rows of feature_sets, tied together by the features hash. insert_association checks the
 * record, hashes its features, binds the 24 column values, inserts the row and then writes the
 * feature set unless the caller's memo already holds its hash. The small helpers above it give the
 * column forms, with absent optionals stored as NULL, and translate constraint failures.
 * insert_copied_association runs the same path with a memo of its own.
 */
#include <fmt/format.h>

#include <cmath>

#include "metadata/catalog.hpp"
#include "metadata/catalog_instants.hpp"
#include "metadata/row_writer.hpp"
#include "types/features.hpp"

namespace kestrelbay {

namespace {

// The 24 placeholders follow the column list, and the values array in insert_association is laid
// out in the same order; a new column has to be added at the same position in all three.
constexpr std::string_view kInsertRow =
    "INSERT INTO time_series_associations\n"
    "             (id, owner_id, owner_type, owner_category, time_series_type, name, data_hash,\n"
    "              initial_timestamp, resolution, length, horizon, interval, count,\n"
    "              timestamps_hash, units, quantity_kind, unit_system, time_reference,\n"
    "              component_field, percentiles_json, element_type, element_shape,\n"
    "              application_data, features_hash)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15,\n"
    "                     ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)";

// OR IGNORE passes over a row that would break a uniqueness constraint. The memo knows just the
// sets filed through it, so a set stored by an earlier batch can be offered again.
constexpr std::string_view kInsertFeature =
    "INSERT OR IGNORE INTO feature_sets\n"
    "             (features_hash, key, value_kind, value_int, value_float, value_bool, value_str)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

sqlite::Value blob_of(const ContentHash& h) { return sqlite::Blob(h.bytes.begin(), h.bytes.end()); }

// Calls f on the held value alone, so the converters passed in need no handling for an absent one.
template <class T, class F>
sqlite::Value opt(const std::optional<T>& v, F&& f) {
  if (!v) return sqlite::Null{};
  return f(*v);
}

sqlite::Value opt_text(const std::optional<std::string>& v) {
  if (!v) return sqlite::Null{};
  return *v;
}

// The row insert's failure as the callers distinguish it.
CoreError map_insert_error(const CoreError& e, const TimeSeriesMetadata& row) {
  const auto* s = e.get_if<error::Sqlite>();
  if (s == nullptr || s->failure.code != SQLITE_CONSTRAINT) return e;
  if (s->failure.extended_code == SQLITE_CONSTRAINT_UNIQUE) return error::DuplicateTimeSeries{};
  // The id is named just when the record brought one. Without it SQLite picks the id, and the
  // failure falls through to the general form below.
  if (s->failure.extended_code == SQLITE_CONSTRAINT_PRIMARYKEY && row.id) {
    return error::DuplicateAssociationId{*row.id};
  }
  const int ext = s->failure.extended_code;
  return CoreError::sqlite(SqliteFailure{SQLITE_CONSTRAINT, ext, sqlite3_errstr(ext)});
}

}  // namespace

// JSON has no NaN or infinity, hence the null: {0.1, NaN, 0.9} becomes "[0.1,null,0.9]", and an
// empty list "[]". Both infinities also become null, so their sign is not kept.
std::string percentiles_json(std::span<const double> percentiles) {
  std::string out = "[";
  for (std::size_t i = 0; i < percentiles.size(); ++i) {
    if (i > 0) out += ',';
    const double p = percentiles[i];
    if (std::isfinite(p)) {
      out += fmt::format("{}", p);
    } else {
      out += "null";
    }
  }
  out += ']';
  return out;
}

std::string element_shape_json(std::span<const std::uint64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ","));
}

ContentHash timestamps_content_hash(std::span<const Timestamp> timestamps) {
  std::vector<std::int64_t> millis;
  millis.reserve(timestamps.size());
  for (const Timestamp& t : timestamps) millis.push_back(t.to_millis());
  return hash_timestamps(millis);
}

Result<std::int64_t> Catalog::insert_association(const TimeSeriesMetadata& row,
                                                 FeatureSetMemo& memo) {
  // Every path that files a row comes through here: a row the catalog, its
  // exchanged rows or Python could not carry back is never written.
  KB_TRY_VOID(check_row_instants(row));
  // Validation comes before hashing and before the first statement, so a rejected feature map
  // leaves nothing written.
  KB_TRY_VOID(validate_features(row.features));
  const ContentHash features_hash = hash_features(row.features);
  const sqlite::Value features_blob = blob_of(features_hash);

  // An absent id is bound as NULL, which lets SQLite assign one; it is read back after the insert.
  const sqlite::Value values[24] = {
      opt(row.id, [](std::int64_t id) -> sqlite::Value { return id; }),
      row.owner_id,
      row.owner_type,
      row.owner_category.code(),
      row.time_series_type.code(),
      row.name,
      blob_of(row.data_hash),
      opt(row.initial_timestamp, [](Timestamp t) -> sqlite::Value { return catalog_timestamp_text(t); }),
      opt(row.resolution, [](const Period& p) -> sqlite::Value { return p.to_iso8601(); }),
      opt(row.length, [](std::uint64_t n) -> sqlite::Value { return static_cast<std::int64_t>(n); }),
      opt(row.horizon, [](const Period& p) -> sqlite::Value { return p.to_iso8601(); }),
      opt(row.interval, [](const Period& p) -> sqlite::Value { return p.to_iso8601(); }),
      opt(row.count, [](std::uint64_t n) -> sqlite::Value { return static_cast<std::int64_t>(n); }),
      opt(row.timestamps,
          [](const std::vector<Timestamp>& ts) { return blob_of(timestamps_content_hash(ts)); }),
      opt_text(row.units),
      opt_text(row.quantity_kind),
      opt(row.unit_system,
          [](UnitSystem u) -> sqlite::Value { return std::string(unit_system_text(u)); }),
      opt(row.time_reference,
          [](const TimeReference& r) -> sqlite::Value { return r.as_storage_string(); }),
      opt_text(row.component_field),
      opt(row.percentiles,
          [](const std::vector<double>& p) -> sqlite::Value { return percentiles_json(p); }),
      row.element_type.to_string(),
      element_shape_json(row.element_shape),
      opt_text(row.application_data),
      features_blob,
  };

  std::int64_t id = 0;
  {
    sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(kInsertRow));
    KB_TRY_VOID(stmt.bind_all(values));
    if (auto r = stmt.run(); !r) return fail(map_insert_error(r.error(), row));
    // Read at once, with no statement in between, so it is this row's id.
    id = connection_.last_insert_rowid();
  }

  // Reached after the row insert has succeeded, so a rejected row does not mark its feature set as
  // filed. An empty set writes no feature rows; its hash in the association row is the sole trace
  // of it.
  const bool first_time = memo.insert(features_hash).second;
  if (!first_time || row.features.empty()) return id;

  sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(kInsertFeature));
  for (const auto& [key, value] : row.features) {
    // One of the four value columns is filled, chosen by kind, and the other three are NULL: an
    // Integer 5 goes to value_int, with value_kind recording which column to read.
    const sqlite::Value feature[7] = {
        features_blob,
        key,
        std::string(value.kind_name()),
        value.kind() == FeatureValue::Kind::Integer ? feature_sql_value(value) : sqlite::Null{},
        value.kind() == FeatureValue::Kind::Float ? feature_sql_value(value) : sqlite::Null{},
        value.kind() == FeatureValue::Kind::Boolean ? feature_sql_value(value) : sqlite::Null{},
        value.kind() == FeatureValue::Kind::String ? feature_sql_value(value) : sqlite::Null{},
    };
    KB_TRY_VOID(stmt.bind_all(feature));
    KB_TRY_VOID(stmt.run());
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // feature depends on this.
    stmt.reset();
  }
  return id;
}

// The fresh memo means each call offers its feature set again, and OR IGNORE absorbs the repeats.
Result<std::int64_t> Catalog::insert_copied_association(const TimeSeriesMetadata& row) {
  FeatureSetMemo memo;
  return insert_association(row, memo);
}

}  // namespace kestrelbay
