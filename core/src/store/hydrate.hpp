#pragma once
// Hydration: one catalog row, with its array read from the backend, becomes
// one series value, whole or clipped to a time range. A
// DeterministicSingleTimeSeries row is read out of the SingleTimeSeries array
// it shares and comes back as a Deterministic.
//
// Also the timestamp vectors of catalog rows: the catalog lists rows with the
// hashes of their vectors, and these load the vectors through the catalog's
// cache of recent vectors and the backend.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/common/backend.hpp"
#include "store/store.hpp"
#include "types/array.hpp"
#include "types/error.hpp"
#include "types/metadata.hpp"
#include "types/time_series.hpp"

namespace kestrelbay {

// ---- Catalog rows with their timestamp vectors ----

// The vector of a timestamps hash, from the catalog's cache or the backend
// (a vector loaded from the backend joins the cache).
Result<std::vector<Timestamp>> cached_timestamps(Catalog& catalog, StorageBackend& backend,
                                                 const ContentHash& hash);

// The catalog's listing with, when a backend is given, the vector of every
// record that names one: each distinct vector is loaded once, also for rows
// the features match dropped; NotFound from the backend only fails a
// surviving row (IntegrityError), any other failure fails the listing.
Result<QueryResult> query_rows_with_timestamps(Catalog& catalog, StorageBackend* backend,
                                               const ListFilter& filter);
// The records of that listing, in order.
Result<std::vector<TimeSeriesMetadata>> list_with_timestamps(Catalog& catalog, StorageBackend* backend,
                                                             const ListFilter& filter);
// None when no row has the id.
Result<std::optional<TimeSeriesMetadata>> get_with_timestamps(Catalog& catalog, StorageBackend* backend,
                                                              std::int64_t id);

// Records paired with the index of their axis in `axes`.
struct StaticReaderRows {
  std::vector<std::pair<TimeSeriesMetadata, std::size_t>> rows;
  std::vector<std::vector<Timestamp>> axes;
};
// Every matched row must name a timestamp vector; each distinct vector is
// loaded once, and any failure to load one (NotFound too) is returned.
Result<StaticReaderRows> static_reader_rows(Catalog& catalog, StorageBackend& backend, const ListFilter& filter);

// Distinct, sorted by bytes, over list_with_timestamps. The filter is
// resolved here (for_catalog).
Result<std::vector<std::string>> list_names(Catalog& catalog, StorageBackend* backend, const ListFilter& filter);
Result<std::vector<std::string>> list_owner_types(Catalog& catalog, StorageBackend* backend,
                                                  const ListFilter& filter);

// ---- Hydration ----

Result<TimeSeriesValue> hydrate_series(StorageBackend& backend, const TimeSeriesMetadata& row,
                                       const std::optional<TimeRange>& range);

// The dtype a row's array is read as: the element type's storage dtype.
Dtype read_dtype_of(const TimeSeriesMetadata& row);

// Copies the row's name, element type, units, quantity kind, unit system,
// time reference, component field and application data into the value.
void set_common_fields(SeriesDescriptors& value, const TimeSeriesMetadata& row);

// A whole SingleTimeSeries from its row and its already-read array.
// IntegrityError "SingleTimeSeries missing ..." for a row lacking its grid.
Result<SingleTimeSeries> single_from_row(const TimeSeriesMetadata& row, TypedArray data);

}  // namespace kestrelbay
