/*
 * Reads aggregated and distinct views of the time_series_associations table and turns each row
 * into typed values. The two summaries group rows and count them, the grid query also checks that
 * a resolution has a single grid, and the identity listing returns one entry per row of a kind.
 * Columns are read by position, so a SELECT list and the indexes of its reader must change
 * together. A failed read or decode ends the whole call with an error, and the rows gathered so
 * far are dropped.
 */
#include "metadata/summaries.hpp"

#include <fmt/format.h>

#include <cstring>

#include "metadata/catalog.hpp"
#include "metadata/catalog_instants.hpp"

namespace kestrelbay {

namespace {

// GROUP BY treats NULLs as equal, so series without a resolution still fall into one group. Three
// rows that agree in all seven grouped columns come back as one row with a count of 3. The text
// passes through fmt, so a literal brace added to it would have to be doubled.
constexpr std::string_view kStaticSummary =
    "SELECT owner_type, owner_category, time_series_type, name,\n"
    "                    initial_timestamp, resolution, length, COUNT(*)\n"
    "             FROM time_series_associations\n"
    "             WHERE time_series_type IN ({})\n"
    "             GROUP BY owner_type, owner_category, time_series_type, name,\n"
    "                      initial_timestamp, resolution, length";

// Groups by horizon, interval and count where the static query groups by length. The column named
// count is the stored one at index 8; COUNT(*) at index 9 is the size of the group.
constexpr std::string_view kForecastSummary =
    "SELECT owner_type, owner_category, time_series_type, name,\n"
    "                    initial_timestamp, resolution, horizon, interval, count, COUNT(*)\n"
    "             FROM time_series_associations\n"
    "             WHERE time_series_type IN ({})\n"
    "             GROUP BY owner_type, owner_category, time_series_type, name,\n"
    "                      initial_timestamp, resolution, horizon, interval, count";

// A NULL in ?2 or ?3 switches that filter off, so one cached statement serves all four
// combinations. ORDER BY is needed by distinct_static_grids, which compares each row only with the
// one before it.
constexpr std::string_view kStaticGrids =
    "SELECT DISTINCT resolution, initial_timestamp, length\n"
    "             FROM time_series_associations\n"
    "             WHERE time_series_type = ?1 AND (?2 IS NULL OR resolution = ?2)\n"
    "               AND (?3 IS NULL OR owner_category = ?3)\n"
    "             ORDER BY resolution";

// Without an ORDER BY, callers cannot rely on the order of the identities.
constexpr std::string_view kIdentities =
    "SELECT owner_id, owner_category, name, resolution, interval, features_hash, horizon\n"
    "             FROM time_series_associations WHERE time_series_type = ?1";

// The kind codes written into the summaries' text, joined by ", ".
std::string code_list(std::initializer_list<TimeSeriesType::Value> kinds) {
  std::string out;
  for (auto k : kinds) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}", TimeSeriesType(k).code());
  }
  return out;
}

// A code that from_code does not know is reported as damage to the catalog, with the code in the
// message; decode_kind does the same for the series type.
Result<OwnerCategory> decode_category(std::int64_t code) {
  auto c = OwnerCategory::from_code(code);
  if (!c) return fail(CoreError::integrity(fmt::format("bad owner_category code {}", code)));
  return *c;
}

Result<TimeSeriesType> decode_kind(std::int64_t code) {
  auto k = TimeSeriesType::from_code(code);
  if (!k) return fail(CoreError::integrity(fmt::format("bad time_series_type code {}", code)));
  return *k;
}

// Keeps the parser's own message and adds the stored text, so the offending value can be found in
// the table.
Result<Period> decode_period(const std::string& text) {
  auto p = Period::parse_iso8601(text);
  if (!p) {
    return fail(CoreError::integrity(
        fmt::format("bad period '{}' in catalog: {}", text, p.error().message())));
  }
  return *p;
}

// Only NULL means absent here: an empty string goes to the parser like other text.
Result<std::optional<Period>> decode_opt_period(const std::optional<std::string>& text) {
  if (!text) return std::optional<Period>();
  return std::optional<Period>(KB_TRY(decode_period(*text)));
}

// The label serves only the error message, where it tells which column held the bad text.
Result<Timestamp> decode_timestamp(const std::string& text, std::string_view label) {
  auto t = parse_catalog_instant(text);
  if (!t) return fail(CoreError::integrity(fmt::format("bad {}: {}", label, t.error())));
  return *t;
}

Result<std::optional<Timestamp>> decode_opt_timestamp(const std::optional<std::string>& text) {
  if (!text) return std::optional<Timestamp>();
  return std::optional<Timestamp>(KB_TRY(decode_timestamp(*text, "timestamp")));
}

}  // namespace

// Covers the three kinds listed below; other kinds in the table are filtered out by the IN list.
// The order of the result is whatever the grouping yields, as the query asks for none.
Result<std::vector<StaticSummaryRow>> Catalog::static_summary() {
  const std::string sql = fmt::format(
      fmt::runtime(kStaticSummary),
      code_list({TimeSeriesType::SingleTimeSeries, TimeSeriesType::NonSequentialTimeSeries,
                 TimeSeriesType::PersistentTimeSeries}));
  sqlite::Statement stmt = KB_TRY(connection_.prepare(sql));
  std::vector<StaticSummaryRow> out;
  while (KB_TRY(stmt.step())) {
    StaticSummaryRow row;
    row.owner_type = KB_TRY(stmt.get_text(0));
    const std::int64_t category = KB_TRY(stmt.get_int(1));
    const std::int64_t kind = KB_TRY(stmt.get_int(2));
    row.name = KB_TRY(stmt.get_text(3));
    // Timestamp, resolution and length are read as optional because a group may hold NULL there; a
    // NULL in one of the other columns fails the call.
    const auto initial = KB_TRY(stmt.get_opt_text(4));
    const auto resolution = KB_TRY(stmt.get_opt_text(5));
    row.length = KB_TRY(stmt.get_opt_int(6));
    row.count = KB_TRY(stmt.get_int(7));
    row.owner_category = KB_TRY(decode_category(category));
    row.time_series_type = KB_TRY(decode_kind(kind));
    row.initial_timestamp = KB_TRY(decode_opt_timestamp(initial));
    row.resolution = KB_TRY(decode_opt_period(resolution));
    out.push_back(std::move(row));
  }
  return out;
}

// Works like static_summary for the four forecast kinds, with horizon and interval decoded as
// optional periods and the stored count returned as window_count.
Result<std::vector<ForecastSummaryRow>> Catalog::forecast_summary() {
  const std::string sql = fmt::format(
      fmt::runtime(kForecastSummary),
      code_list({TimeSeriesType::Deterministic, TimeSeriesType::DeterministicSingleTimeSeries,
                 TimeSeriesType::Probabilistic, TimeSeriesType::Scenarios}));
  sqlite::Statement stmt = KB_TRY(connection_.prepare(sql));
  std::vector<ForecastSummaryRow> out;
  while (KB_TRY(stmt.step())) {
    ForecastSummaryRow row;
    row.owner_type = KB_TRY(stmt.get_text(0));
    const std::int64_t category = KB_TRY(stmt.get_int(1));
    const std::int64_t kind = KB_TRY(stmt.get_int(2));
    row.name = KB_TRY(stmt.get_text(3));
    const auto initial = KB_TRY(stmt.get_opt_text(4));
    const auto resolution = KB_TRY(stmt.get_opt_text(5));
    const auto horizon = KB_TRY(stmt.get_opt_text(6));
    const auto interval = KB_TRY(stmt.get_opt_text(7));
    row.window_count = KB_TRY(stmt.get_opt_int(8));
    row.count = KB_TRY(stmt.get_int(9));
    row.owner_category = KB_TRY(decode_category(category));
    row.time_series_type = KB_TRY(decode_kind(kind));
    row.initial_timestamp = KB_TRY(decode_opt_timestamp(initial));
    row.resolution = KB_TRY(decode_opt_period(resolution));
    row.horizon = KB_TRY(decode_opt_period(horizon));
    row.interval = KB_TRY(decode_opt_period(interval));
    out.push_back(std::move(row));
  }
  return out;
}

// Returns at most one grid per resolution for SingleTimeSeries, or an integrity error if two
// series of one resolution differ in start or length. With a category given, only that category's
// rows are compared, so a conflict between categories shows only when none is given.
Result<std::vector<StaticGrid>> Catalog::distinct_static_grids(
    std::optional<Period> resolution, std::optional<OwnerCategory> category) {
  sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(kStaticGrids));
  KB_TRY_VOID(stmt.bind_int64(1, TimeSeriesType(TimeSeriesType::SingleTimeSeries).code()));
  if (resolution) {
    // The comparison in SQL is between texts, so a row matches only if it was stored in the
    // spelling to_iso8601 produces.
    KB_TRY_VOID(stmt.bind_text(2, resolution->to_iso8601()));
  } else {
    KB_TRY_VOID(stmt.bind_null(2));
  }
  if (category) {
    KB_TRY_VOID(stmt.bind_int64(3, category->code()));
  } else {
    KB_TRY_VOID(stmt.bind_null(3));
  }
  std::vector<StaticGrid> rows;
  while (KB_TRY(stmt.step())) {
    // Read without the optional forms: a NULL resolution, timestamp or length in a row of this
    // kind is an error here.
    const std::string res_text = KB_TRY(stmt.get_text(0));
    const std::string initial_text = KB_TRY(stmt.get_text(1));
    const std::int64_t length = KB_TRY(stmt.get_int(2));
    StaticGrid grid;
    grid.resolution = KB_TRY(decode_period(res_text));
    grid.initial_timestamp = KB_TRY(decode_timestamp(initial_text, "initial_timestamp"));
    grid.length = length;
    rows.push_back(grid);
  }
  std::vector<StaticGrid> out;
  for (const StaticGrid& g : rows) {
    // DISTINCT has already merged identical triples, so a repeated resolution means a different
    // start or length. Rows (PT1H, t, 24) and (PT1H, t, 48) both survive it; the first is kept and
    // the second fails here, with both pairs in the message.
    if (!out.empty() && out.back().resolution == g.resolution) {
      const StaticGrid& kept = out.back();
      return fail(CoreError::integrity(fmt::format(
          "SingleTimeSeries at resolution {} have more than one (initial_timestamp, length) "
          "pair: ({}, {}) vs ({}, {})",
          g.resolution.to_iso8601(), timestamp_message_text(kept.initial_timestamp), kept.length,
          timestamp_message_text(g.initial_timestamp), g.length)));
    }
    out.push_back(g);
  }
  return out;
}

// Works in two passes: the rows are first copied out as stored, then checked and converted. The
// kind code is bound unchecked, so one that no row carries gives an empty list.
Result<std::vector<SeriesIdentity>> Catalog::list_identities(std::int64_t kind_code) {
  struct Raw {
    std::int64_t owner_id;
    std::int64_t category;
    std::string name;
    std::optional<std::string> resolution;
    std::optional<std::string> interval;
    sqlite::Blob features_hash;
    std::optional<std::string> horizon;
  };
  std::vector<Raw> raws;
  {
    // The inner scope hands the statement back to the cache, reset, before decoding starts; Raw
    // owns its strings and bytes, so nothing refers to the statement's memory afterwards.
    sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(kIdentities));
    KB_TRY_VOID(stmt.bind_int64(1, kind_code));
    while (KB_TRY(stmt.step())) {
      Raw r;
      r.owner_id = KB_TRY(stmt.get_int(0));
      r.category = KB_TRY(stmt.get_int(1));
      r.name = KB_TRY(stmt.get_text(2));
      r.resolution = KB_TRY(stmt.get_opt_text(3));
      r.interval = KB_TRY(stmt.get_opt_text(4));
      r.features_hash = KB_TRY(stmt.get_blob(5));
      r.horizon = KB_TRY(stmt.get_opt_text(6));
      raws.push_back(std::move(r));
    }
  }
  std::vector<SeriesIdentity> out;
  out.reserve(raws.size());
  for (Raw& r : raws) {
    SeriesIdentity id;
    id.owner_id = r.owner_id;
    id.owner_category = KB_TRY(decode_category(r.category));
    // Must come before the memcpy, which reads exactly 32 bytes whatever the blob's size.
    if (r.features_hash.size() != 32) {
      return fail(CoreError::integrity("features_hash is not 32 bytes"));
    }
    std::memcpy(id.features_hash.bytes.data(), r.features_hash.data(), 32);
    id.horizon = KB_TRY(decode_opt_period(r.horizon));
    id.name = std::move(r.name);
    // Resolution and interval stay as the catalog's text, so a malformed one passes unnoticed
    // here, while horizon is parsed and can fail.
    id.resolution = std::move(r.resolution);
    id.interval = std::move(r.interval);
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace kestrelbay
