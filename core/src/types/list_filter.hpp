#pragma once
// ListFilter: the row filter of time_series_associations, shared by listing,
// counting, removal, the bulk readers, the export of rows and the Python
// keyword filters. Every field is optional; an absent field constrains
// nothing and all set fields hold together.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hash/content_hash.hpp"
#include "timestamps/timestamp.hpp"
#include "types/element_type.hpp"
#include "types/feature_value.hpp"
#include "types/period.hpp"

namespace kestrelbay {

// The rendered WHERE text and its parameters (metadata/filter_sql.hpp).
struct WhereClause;

struct ListFilter {
  // Set only by store and catalog code (reads by id); an empty list matches
  // no row.
  std::optional<std::vector<std::int64_t>> ids;
  std::optional<std::int64_t> owner_id;
  std::optional<OwnerCategory> owner_category;
  std::optional<std::string> owner_type;  // exact, case-sensitive
  std::optional<TimeSeriesType> time_series_type;
  // Off: Deterministic also selects the DeterministicSingleTimeSeries rows
  // derived from stored series. Store code sets it where one kind alone must
  // match.
  bool type_exact = false;
  std::optional<std::string> name;       // exact
  std::optional<std::string> name_glob;  // SQLite GLOB pattern
  std::optional<std::string> component_field;
  // True: only zoneless rows; false: every other row, rows without a time
  // reference included.
  std::optional<bool> zoneless;
  std::optional<Period> resolution;
  std::optional<Period> interval;
  std::optional<Timestamp> initial_timestamp;
  std::optional<std::uint64_t> length;
  // Subset match: every given feature present with that kind and value.
  std::optional<FeatureMap> features;
  // The row's whole feature set must equal `features`; resolved into
  // `features_hash` by for_catalog and never rendered itself.
  bool features_exact = false;
  // Whole-set match by the feature-set hash.
  std::optional<ContentHash> features_hash;

  // The filter in the form the catalog renders: every criterion carried over,
  // no id list, a non-exact kind match, and an exact feature match turned into
  // the hash of `features` (of the empty map when absent) with `features`
  // dropped. Applied to a caller's filter immediately before every listing,
  // count, removal, reader build and export.
  ListFilter for_catalog() const;

  // "WHERE 1=1" and one " AND ..." clause per set field, every value bound.
  // `features` is not rendered here (the listing and has_any apply it).
  WhereClause to_where_clause() const;

  friend bool operator==(const ListFilter&, const ListFilter&) = default;
};

}  // namespace kestrelbay
