#pragma once
// Reading series by catalog id: one id with an optional window and owner
// check, many ids whole (one backend read for all SingleTimeSeries arrays) or
// clipped to a time range, and the metadata of many ids. Reads change
// nothing. The members are declared in store/store.hpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "store/hydrate.hpp"
#include "store/store.hpp"
#include "store/windows.hpp"
#include "types/error.hpp"
#include "types/metadata.hpp"
#include "types/time_series.hpp"

namespace kestrelbay {

// Ids per catalog query when rows are fetched by id.
inline constexpr std::size_t MAX_IDS_PER_QUERY = 500;

// One row per id, in the order given (a repeated id repeated); NotFound for
// the first id without a row. With `with_timestamps` the rows of series with
// explicit timestamps carry their vectors.
Result<std::vector<TimeSeriesMetadata>> fetch_rows_by_ids(Store& store,
                                                          std::span<const std::int64_t> ids,
                                                          bool with_timestamps);

// The single read: the row, the owner check when an owner is given, the
// window, the value.
Result<TimeSeriesValue> read_one_by_id(Store& store, std::int64_t id,
                                       std::optional<std::pair<std::int64_t, OwnerCategory>> owner,
                                       const ReadWindow& window);

// InvalidParameter when the rows mix zoneless series with series that record
// instants, which cannot share one time bound.
Result<void> check_zoneless_mixing(std::string_view operation,
                                   std::span<const TimeSeriesMetadata> rows);

}  // namespace kestrelbay
