/*
 * Builds the WHERE clauses of catalog queries from filter structs. Each helper appends its
 * condition to the text and, in the same step, its values to the parameter list, so that the n-th
 * "?" always meets the n-th value. The filters start from kEveryRowClause and add conditions only
 * for the fields that are set. Values travel as bound parameters, while column names are written
 * into the text. The two feature functions at the end choose the column and the bound value for a
 * feature and have to agree kind by kind.
 */
#include "metadata/filter_sql.hpp"

#include <fmt/format.h>

namespace kestrelbay {

// Pushes one code or two. An exact Deterministic binds just its own code, 2; a non-exact one binds
// 2 and 3. For the other kinds type_exact and narrowed change nothing.
void push_type_filter(std::string& text, sqlite::Params& params, bool type_exact,
                      TimeSeriesType kind, bool narrowed) {
  if (type_exact || kind != TimeSeriesType::Deterministic) {
    text += " AND time_series_type = ?";
    params.emplace_back(kind.code());
    return;
  }
  // Both forms select the Deterministic rows and the views derived from
  // stored series; IN lets the planner combine it with the narrowing index.
  text += narrowed ? " AND time_series_type IN (?, ?)" : " AND time_series_type BETWEEN ? AND ?";
  // The lower code has to be bound first: BETWEEN 3 AND 2 would match no row.
  params.emplace_back(TimeSeriesType(TimeSeriesType::Deterministic).code());
  params.emplace_back(TimeSeriesType(TimeSeriesType::DeterministicSingleTimeSeries).code());
}

void push_in_list(std::string& text, sqlite::Params& params, std::string_view column,
                  const std::optional<std::vector<std::string>>& list) {
  if (!list) return;
  // The false condition needs no value, and it makes the text differ from kEveryRowClause, so
  // matches_every_row() does not take a filter that matches nothing for an unconstrained one.
  if (list->empty()) {
    text += " AND 0";
    return;
  }
  std::string marks;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) marks += ", ";
    marks += '?';
    params.emplace_back((*list)[i]);
  }
  text += fmt::format(" AND {} IN ({})", column, marks);
}

// Presence decides, not the value: an id of 0 is a constraint like another.
void push_eq_clause(std::string& text, sqlite::Params& params, std::string_view column,
                    std::optional<std::int64_t> id) {
  if (!id) return;
  text += fmt::format(" AND {} = ?", column);
  params.emplace_back(*id);
}

// The conditions are joined by AND. An owner_id of 7 with the name "load" gives "WHERE 1=1 AND
// owner_id = ? AND name = ?" and the values 7 and "load", in that order. A new condition must push
// its values right where it appends its text.
WhereClause ListFilter::to_where_clause() const {
  WhereClause out;
  std::string& text = out.text;
  sqlite::Params& params = out.params;
  text = kEveryRowClause;
  if (ids) {
    if (ids->empty()) {
      text += " AND 0";
    } else {
      text += " AND id IN (";
      for (std::size_t i = 0; i < ids->size(); ++i) {
        if (i > 0) text += ',';
        text += '?';
        params.emplace_back((*ids)[i]);
      }
      text += ')';
    }
  }
  if (owner_id) {
    text += " AND owner_id = ?";
    params.emplace_back(*owner_id);
  }
  if (owner_category) {
    text += " AND owner_category = ?";
    params.emplace_back(owner_category->code());
  }
  if (owner_type) {
    text += " AND owner_type = ?";
    params.emplace_back(*owner_type);
  }
  if (time_series_type) {
    // Only these five fields count as narrowing; an owner or a length, for instance, leaves the
    // BETWEEN form in place.
    const bool narrowed = name || name_glob || resolution || interval || features_hash;
    push_type_filter(text, params, type_exact, *time_series_type, narrowed);
  }
  if (name) {
    text += " AND name = ?";
    params.emplace_back(*name);
  }
  // GLOB is case-sensitive and takes "_" literally. With name set as well, a row has to meet both
  // conditions.
  if (name_glob) {
    text += " AND name GLOB ?";
    params.emplace_back(*name_glob);
  }
  if (component_field) {
    text += " AND component_field = ?";
    params.emplace_back(*component_field);
  }
  // Unset adds nothing. For false the NULL test is needed, because NULL <> 'zoneless' is NULL in
  // SQL and would drop the rows without a time reference.
  if (zoneless) {
    text += *zoneless ? " AND time_reference = 'zoneless'"
                      : " AND (time_reference IS NULL OR time_reference <> 'zoneless')";
  }
  // Periods are compared as text, so a row matches only if its resolution is stored in the very
  // form to_iso8601() writes.
  if (resolution) {
    text += " AND resolution = ?";
    params.emplace_back(resolution->to_iso8601());
  }
  if (initial_timestamp) {
    text += " AND initial_timestamp = ?";
    params.emplace_back(catalog_timestamp_text(*initial_timestamp));
  }
  if (length) {
    text += " AND length = ?";
    params.emplace_back(static_cast<std::int64_t>(*length));
  }
  if (interval) {
    text += " AND interval = ?";
    params.emplace_back(interval->to_iso8601());
  }
  if (features_hash) {
    text += " AND features_hash = ?";
    params.emplace_back(sqlite::Blob(features_hash->bytes.begin(), features_hash->bytes.end()));
  }
  return out;
}

WhereClause AssociationFilter::to_where_clause(const AssociationTable& table) const {
  WhereClause out;
  out.text = kEveryRowClause;
  push_eq_clause(out.text, out.params, table.first_id, first_id);
  push_eq_clause(out.text, out.params, table.second_id, second_id);
  push_in_list(out.text, out.params, table.first_type, first_types);
  push_in_list(out.text, out.params, table.second_type, second_types);
  return out;
}

std::string_view feature_value_column(const FeatureValue& value) {
  switch (value.kind()) {
    case FeatureValue::Kind::Integer: return "value_int";
    case FeatureValue::Kind::Float: return "value_float";
    case FeatureValue::Kind::Boolean: return "value_bool";
    case FeatureValue::Kind::String: return "value_str";
  }
  return "value_int";
}

// The kind chooses which alternative is dereferenced, so kind() and the held value must agree. A
// boolean is bound as 1 or 0, as SQLite has no boolean storage class.
sqlite::Value feature_sql_value(const FeatureValue& value) {
  switch (value.kind()) {
    case FeatureValue::Kind::Integer: return *value.get_if<std::int64_t>();
    case FeatureValue::Kind::Float: return *value.get_if<double>();
    case FeatureValue::Kind::Boolean: return std::int64_t{*value.get_if<bool>() ? 1 : 0};
    case FeatureValue::Kind::String: return *value.get_if<std::string>();
  }
  return sqlite::Null{};
}

}  // namespace kestrelbay
