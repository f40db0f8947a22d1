/*
 * Builds in-memory series and forecasts from timestamps or grid parameters plus a typed array,
 * checks that the two agree, and maps step and window indexes back to timestamps. The static
 * series check their input before filling the object; the forecasts fill their fields first and
 * then run validate, which compares the array's shape with the one the parameters imply. Grid
 * positions go through step_from, so an index too large to represent becomes an error and not a
 * wrapped time. Builders and validators report failures as plain text, while the timestamp lookups
 * return a CoreError.
 */
#include "types/time_series.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "types/text.hpp"

namespace kestrelbay {
namespace {

using Message = std::unexpected<std::string>;

// The number of steps along the first axis; an array without extents has none.
std::uint64_t first_extent(const TypedArray& data) {
  return data.ndim() == 0 ? 0 : data.shape()[0];
}

// t + k steps of the period, for an unsigned step count; a count past the
// signed range cannot be represented either.
std::optional<Timestamp> step_from(const Period& period, Timestamp t, std::uint64_t k) {
  // Without this guard the cast below would make such a count negative, and the steps would run
  // backwards from t.
  if (k > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return period.add_steps(t, static_cast<std::int64_t>(k));
}

CoreError past_extent(std::uint64_t i, std::string_view timeline, std::uint64_t extent) {
  return CoreError::invalid(fmt::format("index {} is past the {} extent ({})", i, timeline, extent));
}

CoreError out_of_range(std::uint64_t i, std::string_view timeline) {
  return CoreError::invalid(
      fmt::format("timestamp at index {} on the {} grid is out of range", i, timeline));
}

// Zero months, or a fixed period under one whole millisecond.
bool is_zero(const Period& p) {
  return p.is_months() ? p.month_count() == 0 : p.whole_millis() == 0;
}

// Works on whole milliseconds as is_zero does, so 0.9 ms counts as zero. A period of -5 ms is
// neither zero nor positive, which is why a negative interval is refused even for a single window.
bool is_strictly_positive(const Period& p) {
  return p.is_months() ? p.month_count() >= 1 : p.whole_millis() >= 1;
}

// The leading extents followed by the data's own extents after `layout_axes`.
std::vector<std::uint64_t> expected_shape(std::initializer_list<std::uint64_t> leading,
                                          const TypedArray& data, std::size_t layout_axes) {
  std::vector<std::uint64_t> shape(leading);
  const auto& actual = data.shape();
  // Copying the data's own trailing extents makes them match by construction, so a comparison
  // tests only the leading axes: {24, 7} against data [24, 7, 3] gives [24, 7, 3]. Data with too
  // few axes gets just the leading extents and then differs in length.
  if (actual.size() > layout_axes) {
    shape.insert(shape.end(), actual.begin() + static_cast<std::ptrdiff_t>(layout_axes),
                 actual.end());
  }
  return shape;
}

// Forecast parameters, then H; returns H.
std::expected<std::uint64_t, std::string> parameters_and_steps(const ForecastFields& f) {
  // Runs before the division so that a zero or negative period is reported by name. A horizon of
  // 24 hours at a resolution of one hour then gives H = 24.
  if (auto ok = validate_forecast_parameters(f.resolution, f.horizon, f.interval, f.count); !ok) {
    return Message(std::move(ok).error());
  }
  return steps_in_span(f.horizon, f.resolution);
}

// Fills the fields that the forecast kinds share and checks nothing. Each create sets its own
// extra field next and calls validate before returning, so it hands out no unchecked forecast.
template <class Forecast>
void set_forecast_fields(Forecast& f, Timestamp initial_timestamp, Period resolution,
                         Period horizon, Period interval, std::uint64_t count, TypedArray data,
                         std::string name) {
  f.name = std::move(name);
  // The dtype must be read before the array is moved into f.data below.
  f.element_type = ElementType::scalar(data.dtype());
  f.initial_timestamp = initial_timestamp;
  f.resolution = resolution;
  f.horizon = horizon;
  f.interval = interval;
  f.count = count;
  f.data = std::move(data);
}

}  // namespace

// ---- Static series ----

std::expected<SingleTimeSeries, std::string> SingleTimeSeries::from_timestamps(
    std::span<const Timestamp> timestamps, TypedArray data, std::string name) {
  const std::uint64_t e = first_extent(data);
  if (timestamps.size() != e) {
    return Message(fmt::format(
        "SingleTimeSeries::from_timestamps: {} timestamps for {} value(s); the vector must have "
        "one entry per time step",
        timestamps.size(), e));
  }
  // The caller passes no resolution; timestamps without a regular step fail here with the
  // inference's own message.
  auto resolution = Period::infer_from_timestamps(timestamps);
  if (!resolution) return Message(std::move(resolution).error());

  SingleTimeSeries series;
  series.name = std::move(name);
  series.element_type = ElementType::scalar(data.dtype());
  // Only the first timestamp and the period are kept; timestamp_at computes the others again from
  // these two.
  series.initial_timestamp = timestamps.front();
  series.resolution = *resolution;
  series.data = std::move(data);
  series.length = e;
  return series;
}

Result<Timestamp> SingleTimeSeries::timestamp_at(std::uint64_t i) const {
  if (i >= length) return fail(past_extent(i, "grid", length));
  // Counts from the start and not from the previous step, so clamped month ends do not add up:
  // from 31 January, step 1 falls on the last day of February but step 2 is 31 March again.
  auto t = step_from(resolution, initial_timestamp, i);
  if (!t) return fail(out_of_range(i, "grid"));
  return *t;
}

std::expected<NonSequentialTimeSeries, std::string> NonSequentialTimeSeries::create(
    std::vector<Timestamp> timestamps, TypedArray data, std::string name) {
  const std::uint64_t e = first_extent(data);
  if (timestamps.size() != e) {
    return Message(
        fmt::format("timestamp count {} does not match data length {}", timestamps.size(), e));
  }
  // Looks for a neighbouring pair whose left value is not earlier than its right, so a repeated
  // timestamp is refused as well as a reversed one. Empty and single-entry vectors have no pair
  // and pass.
  if (std::adjacent_find(timestamps.begin(), timestamps.end(), std::greater_equal<>{}) !=
      timestamps.end()) {
    return Message("timestamps must be strictly increasing");
  }
  NonSequentialTimeSeries series;
  series.name = std::move(name);
  series.element_type = ElementType::scalar(data.dtype());
  // Read before the vector is moved away on the next line.
  series.length = timestamps.size();
  series.timestamps = std::move(timestamps);
  series.data = std::move(data);
  return series;
}

std::expected<PersistentTimeSeries, std::string> PersistentTimeSeries::create(
    std::vector<Timestamp> timestamps, TypedArray data, std::string name) {
  // Reuses the checks of the non-sequential series, so its failures carry the same messages; the
  // parts are then moved across one by one.
  auto built = NonSequentialTimeSeries::create(std::move(timestamps), std::move(data),
                                               std::move(name));
  if (!built) return Message(std::move(built).error());
  PersistentTimeSeries series;
  // The casts limit the move to the shared base part, which leaves the timestamps, data and length
  // of *built intact for the lines below.
  static_cast<SeriesDescriptors&>(series) = std::move(static_cast<SeriesDescriptors&>(*built));
  series.timestamps = std::move(built->timestamps);
  series.data = std::move(built->data);
  series.length = built->length;
  return series;
}

std::expected<std::uint64_t, std::string> PersistentTimeSeries::index_at(Timestamp at) const {
  // Must come before the search: on an empty vector the branch for times before the first
  // breakpoint would call front(), which needs an element.
  if (timestamps.empty()) {
    return Message(fmt::format("PersistentTimeSeries '{}' has no breakpoints, so it has no value at {}",
                               name, at));
  }
  // The first breakpoint later than `at`; the one before it is in force.
  const auto later = std::upper_bound(timestamps.begin(), timestamps.end(), at);
  if (later == timestamps.begin()) {
    return Message(fmt::format(
        "PersistentTimeSeries '{}' has no value at {}: it is before the first breakpoint {}, "
        "where a step function is undefined",
        name, at, timestamps.front()));
  }
  // With breakpoints at 08:00 and 12:00, a query at 11:59 finds 12:00 as the later one and gives
  // 0, while 12:00 itself finds the end and gives 1. A breakpoint is thus in force from its own
  // instant, and the last one has no end.
  return static_cast<std::uint64_t>(later - timestamps.begin() - 1);
}

// ---- Forecasts ----

std::expected<void, std::string> validate_forecast_parameters(const Period& resolution,
                                                              const Period& horizon,
                                                              const Period& interval,
                                                              std::uint64_t count) {
  if (!is_strictly_positive(resolution)) return Message("resolution must be strictly positive");
  if (!is_strictly_positive(horizon)) return Message("horizon must be strictly positive");
  // A single window starts at the initial timestamp whatever the interval is, so zero does no harm
  // there. With two or more windows, a zero interval would start them all at the same instant.
  if (!is_strictly_positive(interval) && !(is_zero(interval) && count <= 1)) {
    return Message(
        "interval must be strictly positive (zero is allowed only for a forecast with at most "
        "one window)");
  }
  return {};
}

std::expected<void, std::string> Deterministic::validate() const {
  const std::uint64_t h = KB_TRY(parameters_and_steps(*this));
  // The shape comparison below would refuse such data as well; this test exists to name the layout
  // in the message.
  if (data.ndim() < 2) {
    return Message(fmt::format("Deterministic: shape {} must have at least 2 dims [H, count]",
                               format_shape(data.shape())));
  }
  // H comes from the horizon, not from the data: H = 24 with 7 windows requires [24, 7], and
  // further axes may have any extent.
  const auto expected = expected_shape({h, count}, data, 2);
  if (expected != data.shape()) {
    return Message(fmt::format("Deterministic: expected shape {}, got {}", format_shape(expected),
                               format_shape(data.shape())));
  }
  return {};
}

std::expected<void, std::string> Probabilistic::validate() const {
  // Calls the two steps of parameters_and_steps separately, so that bad percentiles are reported
  // before a horizon that the resolution does not divide.
  KB_TRY_VOID(validate_forecast_parameters(resolution, horizon, interval, count));
  if (percentiles.empty()) return Message("Probabilistic: percentiles must be non-empty");
  // The catalog keeps percentiles as JSON numbers, which cannot carry a NaN or
  // an infinity; such a series could be written but never read back.
  if (!std::ranges::all_of(percentiles, [](double p) { return std::isfinite(p); })) {
    return Message("Probabilistic: percentiles must be finite");
  }
  // Relies on the finite test above: a NaN compares false with both neighbours, so 0.1, NaN, 0.9
  // would pass this search. Equal percentiles are refused too.
  if (std::adjacent_find(percentiles.begin(), percentiles.end(), std::greater_equal<>{}) !=
      percentiles.end()) {
    return Message("Probabilistic: percentiles must be strictly increasing");
  }
  const std::uint64_t h = KB_TRY(steps_in_span(horizon, resolution));
  if (data.ndim() < 3) {
    return Message(fmt::format("Probabilistic: shape {} must have at least 3 dims [P, H, count]",
                               format_shape(data.shape())));
  }
  const std::uint64_t p = percentiles.size();
  // The percentile axis comes first: 3 percentiles, H = 24 and 7 windows require [3, 24, 7], plus
  // any further axes of the data.
  const auto expected = expected_shape({p, h, count}, data, 3);
  if (expected != data.shape()) {
    return Message(fmt::format(
        "Probabilistic: expected shape {} (percentiles={}, H={}, count={}), got {}",
        format_shape(expected), p, h, count, format_shape(data.shape())));
  }
  return {};
}

std::expected<void, std::string> Scenarios::validate() const {
  const std::uint64_t h = KB_TRY(parameters_and_steps(*this));
  // Data with fewer than three axes needs no test of its own here, because the expected shape has
  // at least three extents and the comparison fails on length.
  const auto expected = expected_shape({scenario_count, h, count}, data, 3);
  if (expected != data.shape()) {
    return Message(fmt::format(
        "Scenarios: expected shape {} (scenario_count={}, H={}, count={}), got {}",
        format_shape(expected), scenario_count, h, count, format_shape(data.shape())));
  }
  return {};
}

std::expected<Deterministic, std::string> Deterministic::create(
    Timestamp initial_timestamp, Period resolution, Period horizon, Period interval,
    std::uint64_t count, TypedArray data, std::string name) {
  Deterministic f;
  set_forecast_fields(f, initial_timestamp, resolution, horizon, interval, count,
                      std::move(data), std::move(name));
  KB_TRY_VOID(f.validate());
  return f;
}

std::expected<Probabilistic, std::string> Probabilistic::create(
    Timestamp initial_timestamp, Period resolution, Period horizon, Period interval,
    std::uint64_t count, std::vector<double> percentiles, TypedArray data, std::string name) {
  Probabilistic f;
  set_forecast_fields(f, initial_timestamp, resolution, horizon, interval, count,
                      std::move(data), std::move(name));
  // Must be set before validate, which refuses an empty list and takes the first extent from its
  // size.
  f.percentiles = std::move(percentiles);
  KB_TRY_VOID(f.validate());
  return f;
}

std::expected<Scenarios, std::string> Scenarios::create(
    Timestamp initial_timestamp, Period resolution, Period horizon, Period interval,
    std::uint64_t count, std::uint64_t scenario_count, TypedArray data, std::string name) {
  Scenarios f;
  set_forecast_fields(f, initial_timestamp, resolution, horizon, interval, count,
                      std::move(data), std::move(name));
  // Must be set before validate, which compares it with the first extent of the data.
  f.scenario_count = scenario_count;
  KB_TRY_VOID(f.validate());
  return f;
}

Result<Timestamp> forecast_window_start(const ForecastFields& forecast, std::uint64_t i) {
  if (i >= forecast.count) return fail(past_extent(i, "forecast window", forecast.count));
  // Windows are spaced by the interval, not the resolution: with a 6-hour interval, window 3
  // starts 18 hours after the initial timestamp.
  auto t = step_from(forecast.interval, forecast.initial_timestamp, i);
  if (!t) return fail(out_of_range(i, "forecast window"));
  return *t;
}

Result<std::vector<Timestamp>> forecast_window_timestamps(const Deterministic& forecast,
                                                          std::uint64_t i) {
  const Timestamp start = KB_TRY(forecast_window_start(forecast, i));
  // The first axis of a deterministic array is H, so its extent is the number of steps in a
  // window.
  const std::uint64_t steps = first_extent(forecast.data);
  // Name the first step that cannot be represented before allocating for all
  // of them. Stepping from one start moves monotonically through time, so the
  // unrepresentable steps are a tail of the window and a bisection finds it.
  if (steps > 0 && !step_from(forecast.resolution, start, steps - 1)) {
    // The bisection needs a lower end that can be represented. This also settles a one-step
    // window, so bad starts at 1 or more below.
    if (!step_from(forecast.resolution, start, 0)) return fail(out_of_range(0, "forecast horizon"));
    std::uint64_t good = 0;
    std::uint64_t bad = steps - 1;
    // Step good can be represented and step bad cannot, on every pass; once they are neighbours,
    // bad is the first failure. With 10 steps failing from step 6, the pair goes (0, 9), (4, 9),
    // (4, 6), (5, 6), and 6 is reported.
    while (bad - good > 1) {
      // Halves the distance because good + bad could overflow for very large extents.
      const std::uint64_t mid = good + (bad - good) / 2;
      (step_from(forecast.resolution, start, mid) ? good : bad) = mid;
    }
    return fail(out_of_range(bad, "forecast horizon"));
  }
  std::vector<Timestamp> out;
  // reserve throws for a count above max_size, so this turns the case into an ordinary error and
  // also makes the narrowing cast below lossless.
  if (steps > out.max_size()) {
    return fail(CoreError::invalid(fmt::format(
        "a forecast window of {} steps needs more timestamps than memory can hold", steps)));
  }
  out.reserve(static_cast<std::size_t>(steps));
  for (std::uint64_t k = 0; k < steps; ++k) {
    auto t = step_from(forecast.resolution, start, k);
    if (!t) return fail(out_of_range(k, "forecast horizon"));
    out.push_back(*t);
  }
  return out;
}

// ---- Series values of any kind ----

TimeSeriesType time_series_type_of(const TimeSeriesValue& series) {
  // There is no catch-all overload, because std::visit needs a matching call for each type in the
  // variant: adding a series type without one here stops the build.
  struct Kind {
    TimeSeriesType operator()(const SingleTimeSeries&) const { return TimeSeriesType::SingleTimeSeries; }
    TimeSeriesType operator()(const NonSequentialTimeSeries&) const {
      return TimeSeriesType::NonSequentialTimeSeries;
    }
    TimeSeriesType operator()(const Deterministic&) const { return TimeSeriesType::Deterministic; }
    TimeSeriesType operator()(const Probabilistic&) const { return TimeSeriesType::Probabilistic; }
    TimeSeriesType operator()(const Scenarios&) const { return TimeSeriesType::Scenarios; }
    TimeSeriesType operator()(const PersistentTimeSeries&) const {
      return TimeSeriesType::PersistentTimeSeries;
    }
  };
  return std::visit(Kind{}, series);
}

const SeriesDescriptors& descriptors_of(const TimeSeriesValue& series) {
  // The explicit return type matters: with a deduced one the lambda would return a copy, and the
  // function a reference to a dead temporary. The result points into series and is valid only
  // while series lives and keeps its current alternative.
  return std::visit([](const auto& s) -> const SeriesDescriptors& { return s; }, series);
}

const TypedArray& data_of(const TimeSeriesValue& series) {
  // Needs each alternative to have a data member. As in descriptors_of, the spelled-out reference
  // type avoids copying the array and returning a dangling reference.
  return std::visit([](const auto& s) -> const TypedArray& { return s.data; }, series);
}

}  // namespace kestrelbay
