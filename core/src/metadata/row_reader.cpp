#include "metadata/row_reader.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "metadata/catalog.hpp"

namespace kestrelbay {

namespace {

using sqlite::StorageClass;

constexpr std::string_view kRowSelect =
    "SELECT features_hash, owner_id, owner_type, owner_category, time_series_type, name,\n"
    "       data_hash, initial_timestamp, resolution, length, horizon, interval, count,\n"
    "       timestamps_hash, units, quantity_kind, unit_system, time_reference,\n"
    "       component_field, percentiles_json, element_type, element_shape,\n"
    "       application_data, id\n"
    "FROM time_series_associations ";

constexpr std::string_view kFeatureSelect =
    "SELECT fs.features_hash, fs.key, fs.value_kind, fs.value_int, fs.value_float,\n"
    "       fs.value_bool, fs.value_str\n"
    "FROM feature_sets fs\n"
    "WHERE fs.features_hash IN\n"
    "      (SELECT features_hash FROM time_series_associations ";

// Positions of the row statement.
enum Col : int {
  kFeaturesHash = 0,
  kOwnerId,
  kOwnerType,
  kOwnerCategory,
  kTimeSeriesType,
  kName,
  kDataHash,
  kInitialTimestamp,
  kResolution,
  kLength,
  kHorizon,
  kInterval,
  kCount,
  kTimestampsHash,
  kUnits,
  kQuantityKind,
  kUnitSystem,
  kTimeReference,
  kComponentField,
  kPercentilesJson,
  kElementType,
  kElementShape,
  kApplicationData,
  kId,
};

// The columns of one row as read, before decoding. Columns that are only
// decoded are views into the statement's current row; the texts the record
// keeps as they are stored are read into owned strings once.
struct RawRow {
  std::span<const std::uint8_t> features_hash;
  std::int64_t owner_id = 0;
  std::string owner_type;
  std::int64_t owner_category = 0;
  std::int64_t time_series_type = 0;
  std::string name;
  std::span<const std::uint8_t> data_hash;
  std::optional<std::string_view> initial_timestamp;
  std::optional<std::string_view> resolution;
  std::optional<std::int64_t> length;
  std::optional<std::string_view> horizon;
  std::optional<std::string_view> interval;
  std::optional<std::int64_t> count;
  std::optional<std::span<const std::uint8_t>> timestamps_hash;
  std::optional<std::string> units;
  std::optional<std::string> quantity_kind;
  std::optional<std::string_view> unit_system;
  std::optional<std::string_view> time_reference;
  std::optional<std::string> component_field;
  std::optional<std::string_view> percentiles_json;
  std::string_view element_type;
  std::optional<std::string_view> element_shape;
  std::optional<std::string> application_data;
  std::int64_t id = 0;
};

Result<RawRow> read_raw(const sqlite::Statement& s) {
  RawRow r;
  r.features_hash = KB_TRY(s.get_blob_view(kFeaturesHash));
  r.owner_id = KB_TRY(s.get_int(kOwnerId));
  r.owner_type = KB_TRY(s.get_text(kOwnerType));
  r.owner_category = KB_TRY(s.get_int(kOwnerCategory));
  r.time_series_type = KB_TRY(s.get_int(kTimeSeriesType));
  r.name = KB_TRY(s.get_text(kName));
  r.data_hash = KB_TRY(s.get_blob_view(kDataHash));
  r.initial_timestamp = KB_TRY(s.get_opt_text_view(kInitialTimestamp));
  r.resolution = KB_TRY(s.get_opt_text_view(kResolution));
  r.length = KB_TRY(s.get_opt_int(kLength));
  r.horizon = KB_TRY(s.get_opt_text_view(kHorizon));
  r.interval = KB_TRY(s.get_opt_text_view(kInterval));
  r.count = KB_TRY(s.get_opt_int(kCount));
  r.timestamps_hash = KB_TRY(s.get_opt_blob_view(kTimestampsHash));
  r.units = KB_TRY(s.get_opt_text(kUnits));
  r.quantity_kind = KB_TRY(s.get_opt_text(kQuantityKind));
  r.unit_system = KB_TRY(s.get_opt_text_view(kUnitSystem));
  r.time_reference = KB_TRY(s.get_opt_text_view(kTimeReference));
  r.component_field = KB_TRY(s.get_opt_text(kComponentField));
  r.percentiles_json = KB_TRY(s.get_opt_text_view(kPercentilesJson));
  r.element_type = KB_TRY(s.get_text_view(kElementType));
  r.element_shape = KB_TRY(s.get_opt_text_view(kElementShape));
  r.application_data = KB_TRY(s.get_opt_text(kApplicationData));
  r.id = KB_TRY(s.get_int(kId));
  return r;
}

Result<ContentHash> hash_of(std::span<const std::uint8_t> blob, int index, std::string_view reason) {
  if (blob.size() != 32) return fail(sqlite::conversion_error(StorageClass::Blob, index, reason));
  ContentHash h;
  std::memcpy(h.bytes.data(), blob.data(), 32);
  return h;
}

Result<std::optional<Period>> decode_period(std::optional<std::string_view> text, int index) {
  if (!text) return std::optional<Period>();
  auto p = Period::parse_iso8601(*text);
  if (!p) return fail(sqlite::conversion_error(StorageClass::Text, index, p.error().message()));
  return std::optional<Period>(*p);
}

// Counts the record holds unsigned; a negative stored count cannot be one.
Result<std::optional<std::uint64_t>> decode_count(std::optional<std::int64_t> v, int index) {
  if (!v) return std::optional<std::uint64_t>();
  if (*v < 0) {
    return fail(sqlite::conversion_error(StorageClass::Integer, index,
                                         fmt::format("negative count: {}", *v)));
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*v));
}

// Decodes into `entry`, a fresh entry, so that the record is built in its
// place; the features hash goes beside it until the feature sets are read.
Result<void> decode(RawRow& r, RowEntry& entry, ContentHash& features_hash) {
  TimeSeriesMetadata& m = entry.metadata;
  if (r.unit_system) {
    auto u = unit_system_from_text(*r.unit_system);
    if (!u) {
      return fail(sqlite::conversion_error(StorageClass::Text, kUnitSystem,
                                           fmt::format("invalid unit_system: {}", *r.unit_system)));
    }
    m.unit_system = *u;
  }
  if (r.time_reference) {
    auto t = TimeReference::parse(*r.time_reference);
    if (!t) {
      return fail(sqlite::conversion_error(
          StorageClass::Text, kTimeReference,
          fmt::format("invalid time_reference: {} ({})", *r.time_reference, t.error().message())));
    }
    m.time_reference = std::move(*t);
  }
  auto category = OwnerCategory::from_code(r.owner_category);
  if (!category) {
    return fail(sqlite::conversion_error(
        StorageClass::Integer, kOwnerCategory,
        fmt::format("invalid owner_category code: {}", r.owner_category)));
  }
  m.owner_category = *category;
  auto kind = TimeSeriesType::from_code(r.time_series_type);
  if (!kind) {
    return fail(sqlite::conversion_error(
        StorageClass::Integer, kTimeSeriesType,
        fmt::format("invalid time_series_type code: {}", r.time_series_type)));
  }
  m.time_series_type = *kind;
  m.data_hash = KB_TRY(hash_of(r.data_hash, kDataHash, "data_hash must be 32 bytes"));
  if (r.initial_timestamp) {
    auto t = parse_rfc3339(*r.initial_timestamp);
    if (!t) return fail(sqlite::conversion_error(StorageClass::Text, kInitialTimestamp, t.error()));
    m.initial_timestamp = *t;
  }
  if (r.timestamps_hash) {
    entry.timestamps_hash =
        KB_TRY(hash_of(*r.timestamps_hash, kTimestampsHash, "timestamps_hash must be 32 bytes"));
  }
  if (r.percentiles_json) {
    auto p = parse_percentiles_json(*r.percentiles_json);
    if (!p) return fail(sqlite::conversion_error(StorageClass::Text, kPercentilesJson, p.error()));
    m.percentiles = std::move(*p);
  }
  auto element_type = ElementType::try_parse(r.element_type);
  if (!element_type) {
    return fail(sqlite::conversion_error(StorageClass::Text, kElementType,
                                         fmt::format("invalid element_type: {}", r.element_type)));
  }
  m.element_type = *element_type;
  if (r.element_shape) {
    auto shape = parse_element_shape_json(*r.element_shape);
    if (!shape) return fail(sqlite::conversion_error(StorageClass::Text, kElementShape, shape.error()));
    m.element_shape = std::move(*shape);
  }
  m.resolution = KB_TRY(decode_period(r.resolution, kResolution));
  m.horizon = KB_TRY(decode_period(r.horizon, kHorizon));
  m.interval = KB_TRY(decode_period(r.interval, kInterval));
  features_hash = KB_TRY(hash_of(r.features_hash, kFeaturesHash, "features_hash must be 32 bytes"));
  m.length = KB_TRY(decode_count(r.length, kLength));
  m.count = KB_TRY(decode_count(r.count, kCount));

  m.id = r.id;
  entry.id = r.id;
  m.owner_id = r.owner_id;
  m.owner_type = std::move(r.owner_type);
  m.name = std::move(r.name);
  m.units = std::move(r.units);
  m.quantity_kind = std::move(r.quantity_kind);
  m.component_field = std::move(r.component_field);
  m.application_data = std::move(r.application_data);
  return {};
}

using FeatureSets = std::unordered_map<ContentHash, FeatureMap>;

Result<void> read_feature_row(const sqlite::Statement& s, FeatureSets& sets) {
  sqlite::Blob hash_bytes = KB_TRY(s.get_blob(0));
  if (hash_bytes.size() != 32) return fail(CoreError::integrity("features_hash is not 32 bytes"));
  ContentHash hash;
  std::memcpy(hash.bytes.data(), hash_bytes.data(), 32);
  std::string key = KB_TRY(s.get_text(1));
  const std::string kind = KB_TRY(s.get_text(2));
  FeatureValue value;
  if (kind == "int") {
    value = KB_TRY(s.get_int(3));
  } else if (kind == "float") {
    value = KB_TRY(s.get_real(4));
  } else if (kind == "bool") {
    value = KB_TRY(s.get_int(5)) != 0;
  } else if (kind == "str") {
    value = KB_TRY(s.get_text(6));
  } else {
    return fail(sqlite::conversion_error(StorageClass::Text, 2,
                                         fmt::format("unknown feature kind: {}", kind)));
  }
  sets[hash].insert_or_assign(std::move(key), std::move(value));
  return {};
}

std::uint64_t canonical_bits(double d) {
  return std::isnan(d) ? 0x7ff8000000000000ull : std::bit_cast<std::uint64_t>(d);
}

bool same_feature(const FeatureValue& a, const FeatureValue& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == FeatureValue::Kind::Float) {
    return canonical_bits(*a.get_if<double>()) == canonical_bits(*b.get_if<double>());
  }
  return a == b;
}

// One JSON value with blanks around its tokens; anything after it is refused.
nlohmann::json parse_json(std::string_view text) { return nlohmann::json::parse(text); }

}  // namespace

bool features_match(const FeatureMap& wanted, const FeatureMap& row) {
  for (const auto& [key, value] : wanted) {
    auto it = row.find(key);
    if (it == row.end() || !same_feature(value, it->second)) return false;
  }
  return true;
}

std::expected<std::vector<double>, std::string> parse_percentiles_json(std::string_view text) {
  try {
    const nlohmann::json j = parse_json(text);
    if (!j.is_array()) {
      return std::unexpected(fmt::format("invalid type: {}, expected a sequence", j.type_name()));
    }
    std::vector<double> out;
    out.reserve(j.size());
    for (const auto& v : j) {
      if (v.is_null()) {
        out.push_back(std::numeric_limits<double>::quiet_NaN());
      } else if (v.is_number()) {
        out.push_back(v.get<double>());
      } else {
        return std::unexpected(fmt::format("invalid type: {}, expected f64", v.type_name()));
      }
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::vector<std::uint64_t>, std::string> parse_element_shape_json(std::string_view text) {
  // The shape of every scalar series, spelled as the writer spells it.
  if (text == "[]") return std::vector<std::uint64_t>();
  try {
    const nlohmann::json j = parse_json(text);
    if (!j.is_array()) {
      return std::unexpected(fmt::format("invalid type: {}, expected a sequence", j.type_name()));
    }
    std::vector<std::uint64_t> out;
    out.reserve(j.size());
    for (const auto& v : j) {
      if (v.is_number_unsigned()) {
        out.push_back(v.get<std::uint64_t>());
      } else if (v.is_number_integer()) {
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
      } else if (v.is_number_float()) {
        return std::unexpected(fmt::format("invalid type: floating point `{}`, expected u64",
                                           v.get<double>()));
      } else {
        return std::unexpected(fmt::format("invalid type: {}, expected u64", v.type_name()));
      }
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Result<QueryResult> Catalog::query_rows(const ListFilter& filter) {
  const WhereClause where = filter.to_where_clause();

  // Rows are decoded straight into the entries; those the features match
  // drops are closed up afterwards.
  QueryResult result;
  std::vector<RowEntry>& entries = result.entries;
  std::vector<ContentHash> features_hashes;
  entries.reserve(4);
  features_hashes.reserve(4);
  {
    sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(std::string(kRowSelect) + where.text));
    KB_TRY_VOID(stmt.bind_all(where.params));
    while (KB_TRY(stmt.step())) {
      RawRow raw = KB_TRY(read_raw(stmt));
      KB_TRY_VOID(decode(raw, entries.emplace_back(), features_hashes.emplace_back()));
    }
  }

  // The store loads the vectors of every matched row, also those the
  // features match drops below; a vector it lacks is only an error for a row
  // that survives.
  for (const RowEntry& row : entries) {
    if (row.timestamps_hash) result.row_timestamps.push_back(*row.timestamps_hash);
  }

  FeatureSets sets;
  {
    sqlite::Statement stmt =
        KB_TRY(connection_.prepare_cached(std::string(kFeatureSelect) + where.text + ")"));
    KB_TRY_VOID(stmt.bind_all(where.params));
    while (KB_TRY(stmt.step())) KB_TRY_VOID(read_feature_row(stmt, sets));
  }

  const bool match_features = filter.features && !filter.features->empty();
  std::unordered_set<ContentHash> seen;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    RowEntry& row = entries[i];
    if (auto it = sets.find(features_hashes[i]); it != sets.end()) {
      row.metadata.features = it->second;
    }
    if (match_features && !features_match(*filter.features, row.metadata.features)) continue;
    if (row.timestamps_hash && seen.insert(*row.timestamps_hash).second) {
      result.distinct_timestamps.push_back(*row.timestamps_hash);
    }
    if (kept != i) entries[kept] = std::move(row);
    ++kept;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  return result;
}

Result<std::vector<TimeSeriesMetadata>> Catalog::list_entries(const ListFilter& filter) {
  QueryResult result = KB_TRY(query_rows(filter));
  std::vector<TimeSeriesMetadata> out;
  out.reserve(result.entries.size());
  for (RowEntry& e : result.entries) out.push_back(std::move(e.metadata));
  return out;
}

Result<ReaderRows> Catalog::list_for_reader(const ListFilter& filter) {
  QueryResult result = KB_TRY(query_rows(filter));
  ReaderRows out;
  out.records.reserve(result.entries.size());
  for (RowEntry& e : result.entries) out.records.push_back(std::move(e.metadata));
  out.timestamps_hashes = std::move(result.distinct_timestamps);
  return out;
}

Result<std::optional<TimeSeriesMetadata>> Catalog::get_by_id(std::int64_t id) {
  std::vector<TimeSeriesMetadata> rows = KB_TRY(list_entries(id_filter(id)));
  if (rows.empty()) return std::optional<TimeSeriesMetadata>();
  return std::optional<TimeSeriesMetadata>(std::move(rows.back()));
}

ListFilter id_filter(std::int64_t id) {
  ListFilter filter;
  filter.ids = std::vector<std::int64_t>{id};
  return filter;
}

}  // namespace kestrelbay
