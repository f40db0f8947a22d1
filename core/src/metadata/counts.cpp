/*
 * Answers summary questions about the catalog by reading the table time_series_associations: how
 * many rows, arrays and owners it holds, and which periods and owner ids occur. The scalar counts
 * go through single_count, while the grouped and listed results step their own statements to the
 * end. The two summary records are put together from those scalar counts, with the kinds split by
 * the two code lists below. Nothing here writes, and a failing statement ends the method with its
 * error in place of a partial result.
 */
#include "metadata/counts.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "metadata/catalog.hpp"

namespace kestrelbay {

namespace {

// Stored kind codes, split for the two summary records. A kind in neither list is missing from
// both summaries; a kind in both would count as static and as forecast.
constexpr std::int64_t kStaticCodes[] = {0, 1, 6};
constexpr std::int64_t kForecastCodes[] = {2, 3, 4, 5};

// Expects SQL that yields a row whatever the table holds: an aggregate without GROUP BY does so,
// giving 0 for an empty table. Only column 0 of the first row is read.
Result<std::int64_t> single_count(sqlite::Connection& c, std::string_view sql,
                                  std::span<const sqlite::Value> params = {}) {
  sqlite::Statement stmt = KB_TRY(c.prepare(sql));
  KB_TRY_VOID(stmt.bind_all(params));
  KB_TRY_VOID(stmt.step_row());
  return stmt.get_int(0);
}

}  // namespace

// Kinds without rows do not appear in the result; the others come in ascending order of their
// code.
Result<std::vector<std::pair<TimeSeriesType, std::int64_t>>> Catalog::counts_by_type() {
  sqlite::Statement stmt = KB_TRY(connection_.prepare(
      "SELECT time_series_type, COUNT(*) FROM time_series_associations\n"
      "             GROUP BY time_series_type ORDER BY time_series_type"));
  std::vector<std::pair<TimeSeriesType, std::int64_t>> out;
  while (KB_TRY(stmt.step())) {
    const std::int64_t code = KB_TRY(stmt.get_int(0));
    const std::int64_t n = KB_TRY(stmt.get_int(1));
    // A row group whose code from_code does not know is skipped without an error, so the counts
    // can add up to less than the number of rows.
    if (auto kind = TimeSeriesType::from_code(code)) out.emplace_back(*kind, n);
  }
  return out;
}

Result<std::int64_t> Catalog::num_distinct_arrays() {
  return single_count(connection_, "SELECT COUNT(DISTINCT data_hash) FROM time_series_associations");
}

// GROUP BY gives at most one row per kind, so plain assignment is enough. Rows of other kinds
// naming the array are ignored, and a kind without rows keeps the 0 of the record's default.
Result<ArrayReferenceCounts> Catalog::count_array_references(const ContentHash& data_hash) {
  sqlite::Statement stmt = KB_TRY(connection_.prepare(
      "SELECT time_series_type, COUNT(*) FROM time_series_associations\n"
      "             WHERE data_hash = ?1 GROUP BY time_series_type"));
  KB_TRY_VOID(stmt.bind_blob(1, data_hash.bytes));
  ArrayReferenceCounts out;
  while (KB_TRY(stmt.step())) {
    const std::int64_t code = KB_TRY(stmt.get_int(0));
    const std::int64_t n = KB_TRY(stmt.get_int(1));
    if (code == TimeSeriesType(TimeSeriesType::SingleTimeSeries).code()) out.sts = n;
    if (code == TimeSeriesType(TimeSeriesType::DeterministicSingleTimeSeries).code()) out.dst = n;
  }
  return out;
}

// Counts rows, not arrays: three static rows that share one data hash add 3 here but 1 in
// time_series_counts_detailed.
Result<TimeSeriesCounts> Catalog::get_time_series_counts() {
  TimeSeriesCounts out;
  for (std::int64_t code : kForecastCodes) out.forecasts += KB_TRY(count_by_type(code));
  out.components_with_time_series = KB_TRY(count_owners());
  for (std::int64_t code : kStaticCodes) out.static_time_series += KB_TRY(count_by_type(code));
  return out;
}

Result<DetailedTimeSeriesCounts> Catalog::time_series_counts_detailed() {
  DetailedTimeSeriesCounts out;
  out.components_with_time_series =
      KB_TRY(count_owners_in_category(OwnerCategory(OwnerCategory::Component).code()));
  out.supplemental_attributes_with_time_series =
      KB_TRY(count_owners_in_category(OwnerCategory(OwnerCategory::SupplementalAttribute).code()));
  // The two groups are counted apart, so an array that a SingleTimeSeries row and a
  // DeterministicSingleTimeSeries row both name counts once in each.
  out.static_time_series_count = KB_TRY(count_distinct_arrays_for_types(kStaticCodes));
  out.forecast_count = KB_TRY(count_distinct_arrays_for_types(kForecastCodes));
  return out;
}

Result<std::int64_t> Catalog::count_by_type(std::int64_t kind_code) {
  const sqlite::Value v = kind_code;
  return single_count(connection_,
                      "SELECT COUNT(*) FROM time_series_associations WHERE time_series_type = ?1",
                      {&v, 1});
}

// The pair is what is distinct: owner id 7 present under both categories counts as 2.
Result<std::int64_t> Catalog::count_owners() {
  return single_count(connection_,
                      "SELECT COUNT(*) FROM\n"
                      "             (SELECT DISTINCT owner_id, owner_category FROM "
                      "time_series_associations)");
}

Result<std::int64_t> Catalog::count_owners_in_category(std::int64_t category_code) {
  const sqlite::Value v = category_code;
  return single_count(connection_,
                      "SELECT COUNT(DISTINCT owner_id) FROM time_series_associations\n"
                      "             WHERE owner_category = ?1",
                      {&v, 1});
}

// Builds one "?" per code, so three codes give "IN (?,?,?)" with three bound values. DISTINCT
// works over the listed kinds together: a hash found under two of them counts once. An empty list
// gives "IN ()", which SQLite accepts and which matches no row, so the result is 0.
Result<std::int64_t> Catalog::count_distinct_arrays_for_types(
    std::span<const std::int64_t> kind_codes) {
  std::string marks;
  sqlite::Params params;
  for (std::size_t i = 0; i < kind_codes.size(); ++i) {
    if (i > 0) marks += ',';
    marks += '?';
    params.emplace_back(kind_codes[i]);
  }
  return single_count(connection_,
                      fmt::format("SELECT COUNT(DISTINCT data_hash) FROM time_series_associations\n"
                                  "             WHERE time_series_type IN ({})",
                                  marks),
                      params);
}

// The column name is written into the SQL text, since a placeholder cannot stand for an
// identifier; pass only fixed names, as get_resolutions and get_intervals do. The order is that of
// the stored text, not of the duration: "PT10M" comes before "PT5M".
Result<std::vector<Period>> Catalog::distinct_periods(std::string_view column,
                                                      std::optional<TimeSeriesType> kind) {
  std::string sql = fmt::format(
      "SELECT DISTINCT {0} FROM time_series_associations\n"
      "             WHERE {0} IS NOT NULL",
      column);
  sqlite::Params params;
  // Not exact, so asking for Deterministic also takes in the periods of
  // DeterministicSingleTimeSeries rows.
  if (kind) push_type_filter(sql, params, false, *kind, false);
  sql += fmt::format(" ORDER BY {} ASC", column);

  sqlite::Statement stmt = KB_TRY(connection_.prepare(sql));
  KB_TRY_VOID(stmt.bind_all(params));
  std::vector<std::string> texts;
  while (KB_TRY(stmt.step())) texts.push_back(KB_TRY(stmt.get_text(0)));
  std::vector<Period> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    auto p = Period::parse_iso8601(text);
    // One text that does not parse fails the whole call as an integrity error that quotes it,
    // rather than leaving a period out of the list.
    if (!p) {
      return fail(CoreError::integrity(
          fmt::format("bad period '{}' in catalog: {}", text, p.error().message())));
    }
    out.push_back(*p);
  }
  return out;
}

Result<std::vector<Period>> Catalog::get_resolutions(std::optional<TimeSeriesType> kind) {
  return distinct_periods("resolution", kind);
}

Result<std::vector<Period>> Catalog::get_intervals(std::optional<TimeSeriesType> kind) {
  return distinct_periods("interval", kind);
}

// The placeholders are numbered by position, so values must be pushed in the order their clauses
// are appended: the category, then one or two kind codes, then the resolution. Without an ORDER BY
// the order of the ids is unspecified.
Result<std::vector<std::int64_t>> Catalog::list_owner_ids(OwnerCategory category,
                                                          std::optional<TimeSeriesType> kind,
                                                          std::optional<Period> resolution) {
  std::string sql =
      "SELECT DISTINCT owner_id FROM time_series_associations\n"
      "             WHERE owner_category = ?";
  sqlite::Params params{category.code()};
  if (kind) push_type_filter(sql, params, false, *kind, false);
  if (resolution) {
    sql += " AND resolution = ?";
    params.emplace_back(resolution->to_iso8601());
  }
  sqlite::Statement stmt = KB_TRY(connection_.prepare(sql));
  KB_TRY_VOID(stmt.bind_all(params));
  std::vector<std::int64_t> out;
  while (KB_TRY(stmt.step())) out.push_back(KB_TRY(stmt.get_int(0)));
  return out;
}

}  // namespace kestrelbay
