#pragma once
// The OpenAPI exchange of catalog rows: time-series associations and
// supplemental-attribute associations out of a store as compact JSON arrays
// and back in. Exports read only and validate nothing; imports parse the
// whole document, validate and convert every row before anything is
// written, and then write all rows in one write savepoint, so an import
// leaves either every row of the document or none. Imports write catalog
// rows only: every array and time axis a row names must already be held by
// the store's array backend.
#include <cstdint>
#include <string>
#include <string_view>

#include "store/store.hpp"
#include "types/error.hpp"
#include "types/list_filter.hpp"

namespace kestrelbay::openapi {

// The log target of the exchange's events.
inline constexpr std::string_view kExchangeLogTarget = "kestrelbay_core::openapi";

// The rows the filter matches, sorted by their identity, as one JSON array.
// PersistentTimeSeries has no wire schema: a filter naming it is refused,
// and an unfiltered export leaves such rows out (logged at WARN).
Result<std::string> export_time_series_associations_openapi(Store& store, const ListFilter& filter);

// The number of rows written; each row keeps its association_id.
Result<std::uint64_t> import_time_series_associations_openapi(Store& store, std::string_view json);

// Every supplemental-attribute association, sorted by (component_id,
// attribute_id), without row ids.
Result<std::string> export_supplemental_attribute_associations_openapi(Store& store);

// The number of rows inserted; the catalog assigns fresh row ids.
Result<std::uint64_t> import_supplemental_attribute_associations_openapi(Store& store,
                                                                         std::string_view json);

}  // namespace kestrelbay::openapi
