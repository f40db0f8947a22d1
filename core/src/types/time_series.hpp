#pragma once
// The six series values the store adds and reads: the static kinds
// SingleTimeSeries (values on a regular grid), NonSequentialTimeSeries (values
// at explicit timestamps) and PersistentTimeSeries (a step function of
// breakpoints), and the forecast kinds Deterministic, Probabilistic and
// Scenarios (windows issued at a regular interval). The fourth forecast kind
// of the catalog, DeterministicSingleTimeSeries, has no value of its own: its
// windows are read out of a stored SingleTimeSeries and returned as a
// Deterministic.
//
// Every record owns its data array and texts and is moved or copied whole.
// Constructors and validators report failures as plain message texts, which
// each caller wraps into the error of its setting; the grid and window
// operations fail with InvalidParameter.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "timestamps/timestamp.hpp"
#include "types/array.hpp"
#include "types/element_type.hpp"
#include "types/error.hpp"
#include "types/metadata.hpp"
#include "types/period.hpp"
#include "types/time_reference.hpp"

namespace kestrelbay {

// The descriptors every series record carries. The constructors below set the
// element type to the scalar of the data's dtype and leave every optional
// field absent; callers set them afterwards.
struct SeriesDescriptors {
  std::string name;
  std::optional<std::string> application_data;
  ElementType element_type;
  std::optional<std::string> units;
  std::optional<std::string> quantity_kind;
  std::optional<UnitSystem> unit_system;
  std::optional<std::string> component_field;
  std::optional<TimeReference> time_reference;

  friend bool operator==(const SeriesDescriptors&, const SeriesDescriptors&) = default;
};

// Values on a regular grid: step i lies at initial_timestamp + i resolutions,
// always counted from the initial timestamp.
struct SingleTimeSeries : SeriesDescriptors {
  Timestamp initial_timestamp;
  Period resolution;
  // First axis: time; the remaining axes: the element's shape.
  TypedArray data;
  // Number of steps; the data's first extent (0 for an array without extents).
  std::uint64_t length = 0;

  // Infers the resolution from the timestamps (one per value); the
  // timestamps themselves are not kept.
  static std::expected<SingleTimeSeries, std::string> from_timestamps(
      std::span<const Timestamp> timestamps, TypedArray data, std::string name);

  // The instant of step i. InvalidParameter "index {} is past the grid extent
  // ({})" or "timestamp at index {} on the grid grid is out of range".
  Result<Timestamp> timestamp_at(std::uint64_t i) const;

  friend bool operator==(const SingleTimeSeries&, const SingleTimeSeries&) = default;
};

// Values at explicit, strictly increasing timestamps, one per value.
struct NonSequentialTimeSeries : SeriesDescriptors {
  std::vector<Timestamp> timestamps;
  TypedArray data;
  std::uint64_t length = 0;

  // Checks one timestamp per step of the data (the data's first extent, 0 for
  // an array without extents) and their strict order.
  static std::expected<NonSequentialTimeSeries, std::string> create(
      std::vector<Timestamp> timestamps, TypedArray data, std::string name);

  friend bool operator==(const NonSequentialTimeSeries&, const NonSequentialTimeSeries&) = default;
};

// A step function: the value at breakpoint k holds from that breakpoint until
// the next, the last one for ever after; before the first there is no value.
struct PersistentTimeSeries : SeriesDescriptors {
  // The breakpoints, strictly increasing.
  std::vector<Timestamp> timestamps;
  TypedArray data;
  std::uint64_t length = 0;

  // The checks and messages of NonSequentialTimeSeries::create, whose fields
  // are taken over unchanged.
  static std::expected<PersistentTimeSeries, std::string> create(
      std::vector<Timestamp> timestamps, TypedArray data, std::string name);

  // The index of the breakpoint in force at `at`: the greatest breakpoint not
  // later than it.
  std::expected<std::uint64_t, std::string> index_at(Timestamp at) const;

  friend bool operator==(const PersistentTimeSeries&, const PersistentTimeSeries&) = default;
};

// The fields the three forecast records share. Window w starts at
// initial_timestamp + w intervals and covers the horizon in resolution steps;
// H = horizon / resolution steps per window.
struct ForecastFields : SeriesDescriptors {
  Timestamp initial_timestamp;
  Period resolution;
  Period horizon;
  Period interval;
  // Number of windows.
  std::uint64_t count = 0;
  // The window index is the axis right after H in every layout.
  TypedArray data;

  friend bool operator==(const ForecastFields&, const ForecastFields&) = default;
};

// Data shape [H, count, element extents...].
struct Deterministic : ForecastFields {
  // Builds and validates; the element type is the scalar of the data's dtype.
  static std::expected<Deterministic, std::string> create(Timestamp initial_timestamp,
                                                          Period resolution, Period horizon,
                                                          Period interval, std::uint64_t count,
                                                          TypedArray data, std::string name);
  std::expected<void, std::string> validate() const;

  friend bool operator==(const Deterministic&, const Deterministic&) = default;
};

// Data shape [number of percentiles, H, count, element extents...].
struct Probabilistic : ForecastFields {
  // Non-empty, finite and strictly increasing.
  std::vector<double> percentiles;

  static std::expected<Probabilistic, std::string> create(Timestamp initial_timestamp,
                                                          Period resolution, Period horizon,
                                                          Period interval, std::uint64_t count,
                                                          std::vector<double> percentiles,
                                                          TypedArray data, std::string name);
  std::expected<void, std::string> validate() const;

  friend bool operator==(const Probabilistic&, const Probabilistic&) = default;
};

// Data shape [scenario_count, H, count, element extents...].
struct Scenarios : ForecastFields {
  std::uint64_t scenario_count = 0;

  static std::expected<Scenarios, std::string> create(Timestamp initial_timestamp,
                                                      Period resolution, Period horizon,
                                                      Period interval, std::uint64_t count,
                                                      std::uint64_t scenario_count,
                                                      TypedArray data, std::string name);
  std::expected<void, std::string> validate() const;

  friend bool operator==(const Scenarios&, const Scenarios&) = default;
};

// Resolution and horizon strictly positive; the interval strictly positive,
// or zero for a forecast of at most one window. The interval is not compared
// with the other two.
std::expected<void, std::string> validate_forecast_parameters(const Period& resolution,
                                                              const Period& horizon,
                                                              const Period& interval,
                                                              std::uint64_t count);

// The start of window i: initial_timestamp + i intervals. InvalidParameter
// "index {} is past the forecast window extent ({})" or "timestamp at index
// {} on the forecast window grid is out of range".
Result<Timestamp> forecast_window_start(const ForecastFields& forecast, std::uint64_t i);

// The step timestamps of window i of a Deterministic: the window start plus
// k resolutions for each of the data's first extent (H) steps; every window
// restarts the resolution grid at its own start. InvalidParameter; no partial
// vector is returned.
Result<std::vector<Timestamp>> forecast_window_timestamps(const Deterministic& forecast,
                                                          std::uint64_t i);

// One series value of any of the six addable kinds.
using TimeSeriesValue = std::variant<SingleTimeSeries, NonSequentialTimeSeries, Deterministic,
                                     Probabilistic, Scenarios, PersistentTimeSeries>;

// The kind of a series value.
TimeSeriesType time_series_type_of(const TimeSeriesValue& series);
// The descriptors and the data array of a series value, whatever its kind.
const SeriesDescriptors& descriptors_of(const TimeSeriesValue& series);
const TypedArray& data_of(const TimeSeriesValue& series);

}  // namespace kestrelbay
