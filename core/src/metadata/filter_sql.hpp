#pragma once
// Rendering filters into SQL: a WHERE text that always starts with "WHERE 1=1"
// and appends one " AND ..." clause per constraint, plus the ordered list of
// values bound to its "?" placeholders. Only fixed column names and feature
// kinds are ever written into the text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/association_tables.hpp"
#include "metadata/sqlite.hpp"
#include "types/element_type.hpp"
#include "types/list_filter.hpp"

namespace kestrelbay {

// The text of a clause that holds no constraint.
inline constexpr std::string_view kEveryRowClause = "WHERE 1=1";

struct WhereClause {
  std::string text;
  sqlite::Params params;  // one per "?" in `text`, in order

  // Whether the clause holds no constraint, so that every row passes it.
  bool matches_every_row() const { return text == kEveryRowClause && params.empty(); }

  friend bool operator==(const WhereClause&, const WhereClause&) = default;
};

// The filter of the two association tables.
struct AssociationFilter {
  std::optional<std::int64_t> first_id;
  std::optional<std::int64_t> second_id;
  std::optional<std::vector<std::string>> first_types;   // an empty list matches nothing
  std::optional<std::vector<std::string>> second_types;  // an empty list matches nothing

  WhereClause to_where_clause(const AssociationTable& table) const;
};

// The kind clause. A non-exact Deterministic selects codes 2 and 3: with IN
// when other narrowing columns (name, name glob, resolution, interval,
// features hash) are constrained, with BETWEEN otherwise.
void push_type_filter(std::string& text, sqlite::Params& params, bool type_exact,
                      TimeSeriesType kind, bool narrowed);

// " AND {column} IN (?, ?, ...)" for a given list; " AND 0" for an empty one;
// nothing for an absent one.
void push_in_list(std::string& text, sqlite::Params& params, std::string_view column,
                  const std::optional<std::vector<std::string>>& list);

// " AND {column} = ?" when the id is given.
void push_eq_clause(std::string& text, sqlite::Params& params, std::string_view column,
                    std::optional<std::int64_t> id);

// The catalog's value column of a feature kind ("value_int", "value_float",
// "value_bool", "value_str") and the bound value of a feature.
std::string_view feature_value_column(const FeatureValue& value);
sqlite::Value feature_sql_value(const FeatureValue& value);

}  // namespace kestrelbay
