#pragma once
// Hydration: one catalog row, with its array read from the backend, becomes
// one series value, whole or clipped to a time range. A
// DeterministicSingleTimeSeries row is read out of the SingleTimeSeries array
// it shares and comes back as a Deterministic.
#include <optional>

#include "storage/common/backend.hpp"
#include "store/store.hpp"
#include "types/array.hpp"
#include "types/error.hpp"
#include "types/metadata.hpp"
#include "types/time_series.hpp"

namespace kestrelbay {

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
