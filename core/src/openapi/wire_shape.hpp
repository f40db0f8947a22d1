#pragma once
// The one rule tying a catalog record's element_shape to a wire row's: the
// record keeps the stored array's extents after its first axis, forecast axes
// included; the wire row keeps only the per-step element extents. A
// DeterministicSingleTimeSeries shares its SingleTimeSeries' array, so its
// record has no forecast axes to drop.
#include <cstddef>

#include "types/element_type.hpp"

namespace kestrelbay::openapi {

// Leading entries of a record's element_shape that are forecast axes.
inline std::size_t forecast_axes_in_element_shape(TimeSeriesType kind) {
  switch (kind) {
    case TimeSeriesType::Deterministic: return 1;
    case TimeSeriesType::Probabilistic:
    case TimeSeriesType::Scenarios: return 2;
    default: return 0;
  }
}

}  // namespace kestrelbay::openapi
