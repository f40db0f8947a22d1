/*
 * Converts between instants and row numbers for three kinds of axis: stepping arithmetic on a
 * grid, binary search in one timestamp vector, and binary search in a breakpoint vector, whose
 * union serves as the shared axis. The locating functions take plain values and spans, not a
 * ReaderTimeline, so the caller picks the one that fits the alternative held. The searches rely on
 * ascending input and do not check it.
 */
#include "reader/timeline.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "store/windows.hpp"

namespace kestrelbay {

TimeSeriesType ReaderTimeline::kind() const {
  // The case numbers are positions in Variant, so reordering its alternatives would change the
  // reported kind without a compile error.
  switch (value_.index()) {
    case 0: return TimeSeriesType::SingleTimeSeries;
    case 1: return TimeSeriesType::NonSequentialTimeSeries;
    default: return TimeSeriesType::PersistentTimeSeries;
  }
}

std::uint64_t ReaderTimeline::length() const {
  if (const auto* g = grid()) return g->length;
  if (const auto* t = timestamps()) return t->timestamps.size();
  return breakpoints()->union_instants.size();
}

Result<Timestamp> ReaderTimeline::timestamp_at(std::uint64_t i) const {
  if (const auto* g = grid()) {
    if (i >= g->length) {
      return fail(CoreError::invalid(fmt::format("index {} is past the {} extent ({})", i, "grid", g->length)));
    }
    // An index within the length can still step beyond the range of Timestamp, hence this second
    // check.
    const std::optional<Timestamp> t = add_steps_unsigned(g->resolution, g->initial_timestamp, i);
    if (!t) {
      return fail(CoreError::invalid(fmt::format("timestamp at index {} on the {} grid is out of range", i, "grid")));
    }
    return *t;
  }
  const std::vector<Timestamp>& v =
      timestamps() ? timestamps()->timestamps : breakpoints()->union_instants;
  if (i >= v.size()) {
    return fail(CoreError::invalid(fmt::format("index {} is past the timeline extent ({})", i, v.size())));
  }
  return v[static_cast<std::size_t>(i)];
}

std::optional<Timestamp> ReaderTimeline::first_instant() const {
  // A grid yields its start even at length 0, so a value here does not prove that row 0 exists.
  if (const auto* g = grid()) return g->initial_timestamp;
  const std::vector<Timestamp>& v =
      timestamps() ? timestamps()->timestamps : breakpoints()->union_instants;
  if (v.empty()) return std::nullopt;
  return v.front();
}


Result<std::uint64_t> locate_on_grid(Timestamp initial, const Period& step, std::uint64_t length,
                                     Timestamp when, std::string_view word) {
  // A zero step cannot be divided into an offset, so a single point is matched by equality; zero
  // steps with another length go on to index_of.
  if (is_zero_period(step) && length == 1) {
    if (when == initial) return 0;
    return fail(CoreError::invalid(fmt::format("timestamp {} is off the single-point {} grid at {}",
                                               timestamp_message_text(when), word,
                                               timestamp_message_text(initial))));
  }
  const std::int64_t n = KB_TRY(step.index_of(initial, when));
  // A negative n turns into a huge index (-1 becomes 2^64 - 1), so the one upper bound check
  // covers it too.
  const auto index = static_cast<std::uint64_t>(n);
  if (index >= length) {
    return fail(CoreError::invalid(fmt::format("timestamp {} (index {}) is past the {} extent ({})",
                                               timestamp_message_text(when), index, word, length)));
  }
  return index;
}

Result<std::uint64_t> locate_in_timestamps(std::span<const Timestamp> timestamps, Timestamp when) {
  // With {10, 20, 30}, 20 gives row 1, while 25 stops at 30 and is refused.
  const auto it = std::lower_bound(timestamps.begin(), timestamps.end(), when);
  if (it != timestamps.end() && *it == when) return static_cast<std::uint64_t>(it - timestamps.begin());
  return fail(CoreError::invalid(fmt::format(
      "timestamp {} is not on the reader's timeline (an irregular timeline has no value between its "
      "timestamps, so only the {} stored instants are readable)",
      timestamp_message_text(when), timestamps.size())));
}

std::optional<std::uint64_t> row_in_force(std::span<const Timestamp> vector, Timestamp when) {
  // Without this guard upper_bound could return begin, and the subtraction below would wrap.
  if (vector.empty() || when < vector.front()) return std::nullopt;
  // upper_bound passes equal elements, so with {10, 20, 30} both 20 and 25 give row 1, and 99
  // gives row 2.
  const auto it = std::upper_bound(vector.begin(), vector.end(), when);
  return static_cast<std::uint64_t>(it - vector.begin()) - 1;
}

std::vector<Timestamp> union_breakpoints(std::span<const std::vector<Timestamp>> vectors) {
  std::vector<Timestamp> all;
  std::size_t total = 0;
  for (const auto& v : vectors) total += v.size();
  all.reserve(total);
  for (const auto& v : vectors) all.insert(all.end(), v.begin(), v.end());
  // unique drops only adjacent repeats, so sorting comes first: {10, 30} and {10, 20} become 10,
  // 10, 20, 30, then 10, 20, 30.
  std::stable_sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

Result<WindowTimeline> window_timeline_of(const TimeSeriesMetadata& record) {
  auto missing = [&](std::string_view field) {
    return fail(CoreError::integrity(fmt::format("{} missing {}", record.time_series_type.name(), field)));
  };
  // These checks also guard the dereferences in the return below.
  if (!record.initial_timestamp) return missing("initial_timestamp");
  if (!record.resolution) return missing("resolution");
  if (!record.interval) return missing("interval");
  if (!record.count) return missing("count");
  return WindowTimeline{*record.initial_timestamp, *record.resolution, *record.interval, *record.count};
}

std::string grid_text(Timestamp initial, const Period& resolution, std::uint64_t length) {
  return fmt::format("({}, {}, {})", timestamp_seconds_text(initial), resolution.to_iso8601(), length);
}

std::string window_timeline_text(const WindowTimeline& timeline) {
  return fmt::format("({}, {}, {}, {})",
                     format_timestamp(timeline.initial_timestamp, 'T', FractionDigits::Millis, ""),
                     timeline.resolution.debug_string(), timeline.interval.debug_string(), timeline.count);
}

}  // namespace kestrelbay
