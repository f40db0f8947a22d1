/*
 * Translates between what a reader asks for and the half-open time ranges or window indexes that
 * cover it. resolve_read_window picks a resolver by kind; each finds the start's index, has
 * window_length settle how many items follow, and derives an exclusive end.
 * forecast_windows_in_range goes the other way, from a range to window indexes, and uses
 * check_slice_reanchors to refuse slices that cannot stand as a grid. Bad requests are reported as
 * invalid, while rows lacking a needed field and overflowing ends are integrity errors.
 */
#include "store/windows.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kestrelbay {
namespace {

constexpr std::string_view kAlignMessage =
    "forecast start_time must align to a window boundary (initial_timestamp + k\u00b7interval)";

// An integrity error, because the absent field belongs to the stored row and no change to the
// request would supply it.
CoreError missing(std::string_view who, std::string_view what) {
  return CoreError::integrity(fmt::format("{} missing {}", who, what));
}

CoreError end_overflow() { return CoreError::integrity("window end timestamp overflow"); }

bool range_zoneless(const ReadWindow& window, const TimeSeriesMetadata& row) {
  // An explicit start carries its own zoneless flag. Otherwise the start comes from the row, so
  // the row's reference decides, and a row without one counts as not zoneless.
  if (window.start) return window.zoneless;
  return row.time_reference && row.time_reference->kind() == TimeReference::Kind::Zoneless;
}

Result<TimeRange> resolve_single(const ReadWindow& window, const TimeSeriesMetadata& row) {
  if (window.count) {
    return fail(CoreError::invalid(
        "count selects forecast windows and does not apply to a SingleTimeSeries; use len"));
  }
  if (!row.initial_timestamp) return fail(missing("SingleTimeSeries", "initial_timestamp"));
  if (!row.resolution) return fail(missing("SingleTimeSeries", "resolution"));
  if (!row.length) return fail(missing("SingleTimeSeries", "length"));
  const Timestamp s = window.start.value_or(*row.initial_timestamp);
  const std::int64_t idx_signed = KB_TRY(row.resolution->index_of(*row.initial_timestamp, s));
  // A negative index would turn into a huge unsigned value, so the single comparison below also
  // refuses it. A stored length of 0 refuses every start.
  const auto idx = static_cast<std::uint64_t>(idx_signed);
  if (idx >= *row.length) {
    return fail(CoreError::invalid(fmt::format(
        "start_time is past the last timestep (resolves to index {}, but only {} step(s) are "
        "stored)",
        idx, *row.length)));
  }
  // The check above guarantees idx < length, which window_length requires. With 24 steps stored,
  // index 20 and no len, it returns 4.
  const std::uint64_t n =
      KB_TRY(window_length(window.len.has_value(), window.len.value_or(0), idx, *row.length,
                           "timesteps"));
  // The end is the step after the last one selected: 4 hourly steps from 20:00 end at 00:00 the
  // next day. The range can therefore overflow although its last step is representable.
  auto end = add_steps_unsigned(*row.resolution, s, n);
  if (!end) return fail(end_overflow());
  return TimeRange{s, *end, range_zoneless(window, row)};
}

Result<TimeRange> resolve_explicit(const ReadWindow& window, const TimeSeriesMetadata& row) {
  const bool persistent = row.time_series_type == TimeSeriesType::PersistentTimeSeries;
  const std::string_view kind = row.time_series_type.name();
  const std::string_view unit = persistent ? "breakpoints" : "timestamps";
  if (window.count) {
    return fail(CoreError::invalid(fmt::format(
        "count selects forecast windows and does not apply to a {}; use len", kind)));
  }
  if (!row.timestamps) return fail(missing(kind, unit));
  const std::vector<Timestamp>& ts = *row.timestamps;
  // Must come before ts.front(), which is undefined on an empty vector. An absent vector is a
  // damaged row, but an empty one is a series with nothing to select.
  if (ts.empty()) {
    return fail(CoreError::invalid(fmt::format("cannot select a window of an empty {}", kind)));
  }
  const Timestamp key = window.start.value_or(ts.front());
  // Binary search relies on the strictly increasing order enforced when the series was added. It
  // finds the first instant not before the key, so the equality test is still needed: among 1, 5
  // and 9, key 6 lands on 9 and is refused.
  const auto at = std::lower_bound(ts.begin(), ts.end(), key);
  if (at == ts.end() || *at != key) {
    return fail(CoreError::invalid(fmt::format(
        "start_time {} is not one of this {}' {}{}", key, kind, unit,
        persistent ? ". Read it by time range to begin at the breakpoint in force at an "
                     "arbitrary instant"
                   : "")));
  }
  const auto first = static_cast<std::uint64_t>(at - ts.begin());
  const std::uint64_t n = KB_TRY(
      window_length(window.len.has_value(), window.len.value_or(0), first, ts.size(), unit));
  Timestamp end;
  // The next stored instant closes the range when there is one. With three timestamps and first 1,
  // n = 1 ends at ts[2], while n = 2 reaches the last and ends one millisecond after it, just
  // enough to include it.
  if (first + n < ts.size()) {
    end = ts[static_cast<std::size_t>(first + n)];
  } else {
    auto after = ts.back().plus_millis(1);
    if (!after) return fail(end_overflow());
    end = *after;
  }
  return TimeRange{key, end, range_zoneless(window, row)};
}

Result<TimeRange> resolve_forecast(const ReadWindow& window, const TimeSeriesMetadata& row) {
  const std::string label = fmt::format("a {}", row.time_series_type.name());
  if (window.len) {
    return fail(CoreError::invalid(fmt::format(
        "len selects timesteps and does not apply to {}, whose windows are selected by count",
        label)));
  }
  if (!row.initial_timestamp) return fail(missing(label, "initial_timestamp"));
  if (!row.interval) return fail(missing(label, "interval"));
  if (!row.count) return fail(missing(label, "count"));
  const Timestamp initial = *row.initial_timestamp;
  const Timestamp s = window.start.value_or(initial);
  const bool zero = is_zero_period(*row.interval);
  std::uint64_t idx = 0;
  // A zero interval gives no grid to index, so the only valid start is the initial timestamp
  // itself and idx stays 0.
  if (!zero) {
    idx = static_cast<std::uint64_t>(KB_TRY(row.interval->index_of(initial, s)));
  } else if (s != initial) {
    return fail(CoreError::invalid(std::string(kAlignMessage)));
  }
  if (idx >= *row.count) {
    return fail(CoreError::invalid(fmt::format(
        "start_time is past the last window (resolves to window index {}, but only {} window(s) "
        "are stored)",
        idx, *row.count)));
  }
  const std::uint64_t n = KB_TRY(window_length(window.count.has_value(), window.count.value_or(0),
                                               idx, *row.count, "windows"));
  // Stepping by a zero interval would return s and make the range empty, so one millisecond is
  // added to keep the start inside. With a daily interval, 3 windows from window 2 end at the
  // start of window 5.
  auto end = zero ? s.plus_millis(1) : add_steps_unsigned(*row.interval, s, n);
  if (!end) return fail(end_overflow());
  return TimeRange{s, *end, range_zoneless(window, row)};
}

}  // namespace

bool is_zero_period(const Period& period) {
  return period.is_months() ? period.month_count() == 0 : period.whole_millis() == 0;
}

std::optional<Timestamp> add_steps_unsigned(const Period& period, Timestamp t, std::uint64_t n) {
  // A larger count would become negative in the signed cast below and step backwards.
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return period.add_steps(t, static_cast<std::int64_t>(n));
}

Result<std::optional<TimeRange>> resolve_read_window(const ReadWindow& window,
                                                     const TimeSeriesMetadata& row) {
  // The zoneless flag alone does not make a window; at least one of start, len or count must be
  // set.
  if (!window.start && !window.len && !window.count) return std::optional<TimeRange>();
  switch (row.time_series_type) {
    case TimeSeriesType::SingleTimeSeries:
      return std::optional<TimeRange>(KB_TRY(resolve_single(window, row)));
    case TimeSeriesType::NonSequentialTimeSeries:
    case TimeSeriesType::PersistentTimeSeries:
      return std::optional<TimeRange>(KB_TRY(resolve_explicit(window, row)));
    case TimeSeriesType::Deterministic:
    case TimeSeriesType::DeterministicSingleTimeSeries:
    case TimeSeriesType::Probabilistic:
    case TimeSeriesType::Scenarios:
      return std::optional<TimeRange>(KB_TRY(resolve_forecast(window, row)));
  }
  return std::optional<TimeRange>();
}

Result<std::uint64_t> window_length(bool given, std::uint64_t value, std::uint64_t start_index,
                                    std::uint64_t total, std::string_view unit) {
  // Callers guarantee start_index < total, so the rest cannot wrap.
  const std::uint64_t rest = total - start_index;
  const std::uint64_t n = given ? value : rest;
  if (n == 0) {
    return fail(CoreError::invalid(fmt::format("requested 0 {}; a read selects at least one", unit)));
  }
  // Comparing with rest instead of adding n to start_index avoids wrapping for very large
  // requests. With 10 stored and index 7, rest is 3 and a request for 4 is refused.
  if (n > rest) {
    return fail(CoreError::invalid(fmt::format(
        "requested {} {} from index {}, past the end of the {} stored", n, unit, start_index,
        total)));
  }
  return n;
}

Result<WindowSelection> forecast_windows_in_range(Timestamp initial_timestamp,
                                                  const Period& interval, std::uint64_t count,
                                                  const std::optional<TimeRange>& range,
                                                  std::string_view name) {
  // Without a range every window is selected, and the interval is not examined at all.
  if (!range) return WindowSelection{0, count, initial_timestamp};
  if (range->end < range->start) return fail(CoreError::invalid("end < start"));
  const bool positive = interval.is_months() ? interval.month_count() > 0
                                             : interval.whole_millis() > 0;
  // A zero interval is accepted only for a forecast of exactly one window, since several would all
  // share one start. Negative intervals fail both tests.
  const bool single_window = is_zero_period(interval) && count == 1;
  if (!positive && !single_window) {
    return fail(CoreError::invalid("forecast interval must be positive"));
  }
  // Only the single-window case gets here. Its start must lie in [start, end), so a range that
  // ends exactly at the initial timestamp selects nothing.
  if (!positive) {
    if (range->start > initial_timestamp) return fail(CoreError::invalid(std::string(kAlignMessage)));
    if (initial_timestamp < range->end) return WindowSelection{0, 1, initial_timestamp};
    return WindowSelection{0, 0, initial_timestamp};
  }

  std::uint64_t lo = 0;
  // A range that starts at or before the first window begins at window 0 and needs no alignment.
  if (range->start > initial_timestamp) {
    auto idx = interval.index_of(initial_timestamp, range->start);
    if (!idx) return fail(CoreError::invalid(std::string(kAlignMessage)));
    lo = static_cast<std::uint64_t>(*idx);
  }
  if (lo >= count) {
    return fail(CoreError::invalid(fmt::format(
        "forecast start_time is past the last window (resolves to window index {}, but only {} "
        "window(s) are stored)",
        lo, count)));
  }
  auto window_start = [&](std::uint64_t k) -> Result<Timestamp> {
    auto t = add_steps_unsigned(interval, initial_timestamp, k);
    if (!t) return fail(CoreError::integrity("window timestamp overflow"));
    return *t;
  };
  // The first window at or after the range's end: window starts increase
  // with their index, so a bisection finds it.
  std::uint64_t a = lo;
  std::uint64_t b = count;
  // Windows before a start before the range's end; those from b on do not. With 10 windows, lo 2
  // and the range ending at window 5's start, mid goes 6, 4, 5 and a settles at 5, selecting
  // windows 2 to 4.
  while (a < b) {
    const std::uint64_t mid = a + (b - a) / 2;
    const Timestamp t = KB_TRY(window_start(mid));
    if (t >= range->end) {
      b = mid;
    } else {
      a = mid + 1;
    }
  }
  const std::uint64_t end = a;
  const Timestamp lo_start = KB_TRY(window_start(lo));
  // The selection is empty when the range ends at or before window lo's start. The indexes are
  // then reset to 0, but lo_start still reports that window's start.
  if (lo < end) {
    KB_TRY_VOID(check_slice_reanchors(interval, initial_timestamp, lo, end - lo, name, "window"));
    return WindowSelection{lo, end, lo_start};
  }
  return WindowSelection{0, 0, lo_start};
}

Result<void> check_slice_reanchors(const Period& period, Timestamp anchor, std::uint64_t first,
                                   std::uint64_t n, std::string_view name, std::string_view unit) {
  // The decision is made here alone. The rest only looks for a concrete example to put in the
  // message, and leaves the detail empty if it finds none.
  if (period.is_stable_from(anchor, first, n)) return {};
  std::string detail;
  if (auto t = add_steps_unsigned(period, anchor, first)) {
    // Step 0 is the new anchor itself and cannot differ. For a monthly grid from January 31 in a
    // common year, a slice at step 1 re-anchors on February 28 and gives March 28, where the
    // series stores March 31.
    for (std::uint64_t i = 1; i < n; ++i) {
      auto reanchored = add_steps_unsigned(period, *t, i);
      std::optional<Timestamp> stored;
      // Keeps first + i from wrapping around to a small step number, which would compare against
      // an unrelated instant.
      if (first <= std::numeric_limits<std::uint64_t>::max() - i) {
        stored = add_steps_unsigned(period, anchor, first + i);
      }
      if (reanchored && stored && *reanchored != *stored) {
        detail = fmt::format(" Re-anchored at {} it would report {} where the series stores {}.",
                             *t, *reanchored, *stored);
        break;
      }
    }
  }
  return fail(CoreError::invalid(fmt::format(
      "series {}: a {} slice starting at {} {} cannot be expressed as a grid of its own. The "
      "stored grid steps from {}, whose day of month is clamped by shorter months, so the slice "
      "does not begin on a day that regenerates it.{} Read the series whole and slice the "
      "materialized timestamps, or store an explicit instant per value with "
      "NonSequentialTimeSeries.",
      name, period.to_iso8601(), unit, first, anchor, detail)));
}

}  // namespace kestrelbay
