#pragma once
// Read windows: a caller's start, length and window count resolved against
// one catalog row into a checked time range (refused, never clamped, when it
// leaves the grid or the series), and the two range rules of forecasts and
// calendar grids.
#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/common/backend.hpp"
#include "store/store.hpp"
#include "timestamps/timestamp.hpp"
#include "types/error.hpp"
#include "types/metadata.hpp"
#include "types/period.hpp"

namespace kestrelbay {

// The windows a range selects: [first, end) and the start of window first.
struct WindowSelection {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  Timestamp first_start;

  friend bool operator==(const WindowSelection&, const WindowSelection&) = default;
};

// None for an empty window (the whole series).
Result<std::optional<TimeRange>> resolve_read_window(const ReadWindow& window,
                                                     const TimeSeriesMetadata& row);

// The number of items a window selects from `start_index`: `value` when
// given, else the rest; refused when zero or past the end of `total`.
Result<std::uint64_t> window_length(bool given, std::uint64_t value, std::uint64_t start_index,
                                    std::uint64_t total, std::string_view unit);

// The forecast windows (starting at initial + k intervals, k < count) whose
// start lies in the range; a range that starts after the first window must
// start on a window boundary.
Result<WindowSelection> forecast_windows_in_range(Timestamp initial_timestamp,
                                                  const Period& interval, std::uint64_t count,
                                                  const std::optional<TimeRange>& range,
                                                  std::string_view name);

// Refuses a slice of a calendar-month grid that, re-anchored at its first
// step, would not reproduce the stored steps (month-end clamping).
Result<void> check_slice_reanchors(const Period& period, Timestamp anchor, std::uint64_t first,
                                   std::uint64_t n, std::string_view name, std::string_view unit);

// Whether a period is zero months or zero whole milliseconds.
bool is_zero_period(const Period& period);

// t + n steps for an unsigned count; none when it cannot be represented.
std::optional<Timestamp> add_steps_unsigned(const Period& period, Timestamp t, std::uint64_t n);

}  // namespace kestrelbay
