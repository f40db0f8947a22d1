#pragma once
// The time axes of the bulk readers. A StaticReader carries one
// ReaderTimeline (a regular grid, one explicit timestamp vector, or the union
// of breakpoint vectors), a ForecastReader one WindowTimeline (the starts of
// its windows). Timelines are built once by the reader builders and never
// change; locating an instant only reads them. Every refusal here is
// InvalidParameter, except a forecast row lacking a timing field
// (IntegrityError: the row is malformed, not the request).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "timestamps/timestamp.hpp"
#include "types/element_type.hpp"
#include "types/error.hpp"
#include "types/metadata.hpp"
#include "types/period.hpp"

namespace kestrelbay {

// Row i is initial_timestamp + i steps of resolution (SingleTimeSeries).
struct GridTimeline {
  Timestamp initial_timestamp;
  Period resolution;
  std::uint64_t length = 0;

  friend bool operator==(const GridTimeline&, const GridTimeline&) = default;
};

// Row i is element i of one strictly increasing vector
// (NonSequentialTimeSeries).
struct TimestampsTimeline {
  std::vector<Timestamp> timestamps;
};

// The distinct breakpoint vectors of the reader's columns and their sorted
// union without repeats; row i is element i of the union, while each column
// reads its own vector (PersistentTimeSeries).
struct BreakpointsTimeline {
  std::vector<std::vector<Timestamp>> vectors;
  std::vector<Timestamp> union_instants;
};

class ReaderTimeline {
 public:
  using Variant = std::variant<GridTimeline, TimestampsTimeline, BreakpointsTimeline>;

  // An empty grid: what a reader holds before it is built.
  ReaderTimeline() = default;
  ReaderTimeline(Variant value) : value_(std::move(value)) {}  // NOLINT: implicit by design

  const Variant& value() const { return value_; }
  const GridTimeline* grid() const { return std::get_if<GridTimeline>(&value_); }
  const TimestampsTimeline* timestamps() const { return std::get_if<TimestampsTimeline>(&value_); }
  const BreakpointsTimeline* breakpoints() const { return std::get_if<BreakpointsTimeline>(&value_); }

  // The series kind the timeline belongs to; its name is the reader's
  // time_series_type.
  TimeSeriesType kind() const;
  // Grid length, vector length, or length of the union.
  std::uint64_t length() const;
  // The instant of row i: "index {} is past the grid extent ({})", "timestamp
  // at index {} on the grid grid is out of range", "index {} is past the
  // timeline extent ({})".
  Result<Timestamp> timestamp_at(std::uint64_t i) const;
  // The first instant (the grid start, else element 0 of the vector); none
  // for an empty vector.
  std::optional<Timestamp> first_instant() const;

 private:
  Variant value_;
};

// Window d starts at initial_timestamp + d intervals. The horizon is not
// part of it.
struct WindowTimeline {
  Timestamp initial_timestamp;
  Period resolution;
  Period interval;
  std::uint64_t count = 0;

  friend bool operator==(const WindowTimeline&, const WindowTimeline&) = default;
};

// The index of `when` on the grid of `length` points from `initial` spaced
// by `step`; `word` names the grid in messages ("grid", "forecast window").
Result<std::uint64_t> locate_on_grid(Timestamp initial, const Period& step, std::uint64_t length,
                                     Timestamp when, std::string_view word);

// The row of the element equal to `when`; only an exact match is a row.
Result<std::uint64_t> locate_in_timestamps(std::span<const Timestamp> timestamps, Timestamp when);

// The largest i with vector[i] <= when; none before the first element or on
// an empty vector.
std::optional<std::uint64_t> row_in_force(std::span<const Timestamp> vector, Timestamp when);

// The chronologically sorted union of the vectors, repeats dropped.
std::vector<Timestamp> union_breakpoints(std::span<const std::vector<Timestamp>> vectors);

// The window timeline of a forecast row: IntegrityError "{kind} missing
// {field}" for the first of initial_timestamp, resolution, interval, count
// that is absent.
Result<WindowTimeline> window_timeline_of(const TimeSeriesMetadata& record);

// "(2024-01-01T00:00:00Z, PT1H, 8760)".
std::string grid_text(Timestamp initial, const Period& resolution, std::uint64_t length);
// "(2024-01-01T00:00:00, Fixed(TimeDelta { secs: 3600, nanos: 0 }), Months(1), 7)".
std::string window_timeline_text(const WindowTimeline& timeline);

}  // namespace kestrelbay
