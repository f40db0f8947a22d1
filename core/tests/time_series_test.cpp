/*
 * Checks how time series records are built, validated and asked for timestamps, for three kinds of
 * series and three kinds of forecast. Small builders supply timestamps, periods, zero-filled
 * arrays and whole records; the numbers in the arrays do not matter, just their type and shape.
 * Some builders fill the fields directly and so get past the checks in create, which lets validate
 * and the window functions be given records that are wrong on purpose. Forecasts are followed from
 * their parameters through the expected shape to the start of a window and then to its timestamps.
 * The tests share no changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "types/time_series.hpp"

namespace kestrelbay {
namespace {

// The arguments must name a time that the calendar holds, because the helper hands back the value
// itself and not a result. It uses EXPECT since a fatal ASSERT returns nothing and does not
// compile in a function that returns a value.
Timestamp at(std::int64_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h = 0,
             std::uint32_t mi = 0, std::uint32_t s = 0, std::uint32_t nanos = 0) {
  auto t = Timestamp::from_civil(y, mo, d, h, mi, s, nanos);
  EXPECT_TRUE(t.has_value());
  return *t;
}

// A zero-filled array of the given dtype and shape.
TypedArray zeros(std::vector<std::uint64_t> shape, Dtype dtype = Dtype::F64) {
  // The 64-bit start value keeps the product in 64 bits and makes an empty shape count as one
  // element, eight bytes for F64. One zero extent makes the product 0, so {24, 0} needs no bytes.
  std::uint64_t n = std::accumulate(shape.begin(), shape.end(), std::uint64_t{1},
                                    std::multiplies<>{});
  // The element count must be taken before this call, which moves the shape away.
  auto a = TypedArray::create(dtype, std::move(shape),
                              std::vector<std::uint8_t>(n * dtype.size(), 0));
  EXPECT_TRUE(a.has_value());
  return *a;
}

Period hours(std::int64_t n) { return Period::fixed_millis(n * 3'600'000); }
// A day here is a fixed 24 hours, of the same kind as hours, so the two can be divided by each
// other. Months are a different kind of period.
Period days(std::int64_t n) { return Period::fixed_millis(n * 86'400'000); }

std::vector<Timestamp> hourly(Timestamp start, std::size_t n) {
  std::vector<Timestamp> out;
  // The steps are counted from the start each time, which is also how the series computes its own
  // timestamps.
  for (std::size_t i = 0; i < n; ++i) out.push_back(*hours(1).add_steps(start, static_cast<std::int64_t>(i)));
  return out;
}

// ---- SingleTimeSeries ----

TEST(SingleTimeSeries, FromTimestampsInfersTheGrid) {
  const Timestamp t0 = at(2024, 3, 1);
  // The array is I32 and not the builder's default, so the element type checked below must have
  // come from the data.
  auto s = SingleTimeSeries::from_timestamps(hourly(t0, 72), zeros({72}, Dtype::I32), "load");
  ASSERT_TRUE(s.has_value()) << s.error();
  // The resolution is not passed in; it is worked out from the distance between the timestamps.
  EXPECT_EQ(s->resolution, hours(1));
  EXPECT_EQ(s->resolution.to_iso8601(), "PT1H");
  EXPECT_EQ(s->initial_timestamp, t0);
  EXPECT_EQ(s->length, 72u);
  EXPECT_EQ(s->name, "load");
  EXPECT_EQ(s->element_type, ElementType::scalar(Dtype::I32));
  // The factory leaves the optional descriptions unset, and the caller fills in those it needs.
  EXPECT_FALSE(s->units || s->quantity_kind || s->unit_system || s->component_field ||
               s->application_data || s->time_reference);

  // Element extents behind the time axis do not count as steps.
  auto wide = SingleTimeSeries::from_timestamps(hourly(t0, 3), zeros({3, 2}), "w");
  ASSERT_TRUE(wide.has_value()) << wide.error();
  EXPECT_EQ(wide->length, 3u);
}

// The number of timestamps is compared with the first extent before a step is inferred. One
// timestamp for one value passes that comparison and fails later, because a single instant has no
// distance to another.
TEST(SingleTimeSeries, FromTimestampsRefusals) {
  const Timestamp t0 = at(2024, 1, 1);
  struct Case {
    const char* label;
    std::vector<Timestamp> timestamps;
    TypedArray data;
    std::string message;
  };
  const Case cases[] = {
      {"count", hourly(t0, 3), zeros({4}),
       "SingleTimeSeries::from_timestamps: 3 timestamps for 4 value(s); the vector must have one "
       "entry per time step"},
      {"one value", hourly(t0, 1), zeros({1}),
       "cannot infer a resolution from 1 timestamp(s): a grid needs at least two to have a step. "
       "Construct with an explicit resolution instead."},
      // An array without extents has no steps, so it matches zero timestamps.
      {"no extents", {}, zeros({}),
       "cannot infer a resolution from 0 timestamp(s): a grid needs at least two to have a step. "
       "Construct with an explicit resolution instead."},
  };
  for (const auto& c : cases) {
    auto s = SingleTimeSeries::from_timestamps(c.timestamps, c.data, "x");
    ASSERT_FALSE(s.has_value()) << c.label;
    EXPECT_EQ(s.error(), c.message) << c.label;
  }
  // Irregular instants are refused by the inference with its own message.
  std::vector<Timestamp> gap = {t0, at(2024, 1, 1, 1), at(2024, 1, 1, 3)};
  auto s = SingleTimeSeries::from_timestamps(gap, zeros({3}), "x");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().starts_with("timestamps are not on a regular grid: index 2")) << s.error();
}

// The length is a field of its own, not read from the array, so both are set to agree here.
// Nothing is validated, which allows a caller to change one of them afterwards.
SingleTimeSeries grid(Timestamp start, Period resolution, std::uint64_t length) {
  SingleTimeSeries s;
  s.name = "g";
  s.initial_timestamp = start;
  s.resolution = resolution;
  s.data = zeros({length});
  s.length = length;
  return s;
}

// Each index is counted from the start and not from the timestamp before it. From 31 January, one
// month lands on 29 February and two months on 31 March; stepping on from the shortened date would
// give 29 March instead.
TEST(SingleTimeSeries, TimestampAtStepsFromTheStart) {
  struct Case {
    const char* label;
    Timestamp start;
    Period resolution;
    std::uint64_t index;
    Timestamp expected;
  };
  const Case cases[] = {
      {"first", at(2024, 1, 1), hours(1), 0, at(2024, 1, 1)},
      {"last", at(2024, 1, 1), hours(1), 23, at(2024, 1, 1, 23)},
      {"month end, leap year", at(2024, 1, 31), Period::months(1), 1, at(2024, 2, 29)},
      {"back to the 31st", at(2024, 1, 31), Period::months(1), 2, at(2024, 3, 31)},
      {"month end, common year", at(2023, 1, 31), Period::months(1), 1, at(2023, 2, 28)},
      {"a year on", at(2024, 1, 31), Period::months(1), 13, at(2025, 2, 28)},
  };
  for (const auto& c : cases) {
    auto t = grid(c.start, c.resolution, 24).timestamp_at(c.index);
    ASSERT_TRUE(t.has_value()) << c.label << ": " << t.error().message();
    EXPECT_EQ(*t, c.expected) << c.label << ": " << timestamp_message_text(*t);
  }
}

TEST(SingleTimeSeries, TimestampAtRefusals) {
  struct Case {
    const char* label;
    SingleTimeSeries series;
    std::uint64_t index;
    std::string message;
  };
  // The length is raised without adding data so that index 2^63 passes the extent check. What
  // remains to refuse it is the step count, whose signed 64-bit range ends one below that.
  SingleTimeSeries huge = grid(at(2024, 1, 1), hours(1), 0);
  huge.length = std::numeric_limits<std::uint64_t>::max();
  // The extent is checked first, so the calendar row uses index 2 of a length of 3. Two days after
  // 30 December 262142 is the first day of the next year, which cannot be represented.
  const Case cases[] = {
      {"past the end", grid(at(2024, 1, 1), hours(1), 24), 24,
       "invalid parameter: index 24 is past the grid extent (24)"},
      {"empty", grid(at(2024, 1, 1), hours(1), 0), 0,
       "invalid parameter: index 0 is past the grid extent (0)"},
      {"beyond the calendar", grid(at(262142, 12, 30), days(1), 3), 2,
       "invalid parameter: timestamp at index 2 on the grid grid is out of range"},
      // An index past the signed step range cannot be represented either.
      {"index past i64", huge, std::uint64_t{1} << 63,
       "invalid parameter: timestamp at index 9223372036854775808 on the grid grid is out of "
       "range"},
  };
  for (const auto& c : cases) {
    auto t = c.series.timestamp_at(c.index);
    ASSERT_FALSE(t.has_value()) << c.label;
    EXPECT_EQ(t.error().kind(), CoreError::Kind::InvalidParameter) << c.label;
    EXPECT_EQ(t.error().message(), c.message) << c.label;
  }
}

// ---- NonSequentialTimeSeries and PersistentTimeSeries ----

TEST(NonSequentialTimeSeries, CreateChecksCountThenOrder) {
  const Timestamp t0 = at(2024, 1, 1);
  // One million nanoseconds, so this is one millisecond after the other.
  const Timestamp t1 = at(2024, 1, 1, 0, 0, 0, 1'000'000);
  struct Case {
    const char* label;
    std::vector<Timestamp> timestamps;
    TypedArray data;
    std::string message;
  };
  // An array without extents counts as length 0 and not as one value, so a single timestamp does
  // not match it. In the late dip the last instant is still after the first, so it is found by
  // comparing neighbours, not the two ends.
  const Case cases[] = {
      {"count", {t0, t1}, zeros({3}), "timestamp count 2 does not match data length 3"},
      // The count is looked at before the order.
      {"count before order", {t0, t0}, zeros({3}), "timestamp count 2 does not match data length 3"},
      {"no extents", {t0}, zeros({}), "timestamp count 1 does not match data length 0"},
      {"equal", {t0, t0}, zeros({2}), "timestamps must be strictly increasing"},
      {"decreasing", {t1, t0}, zeros({2}), "timestamps must be strictly increasing"},
      {"late dip", {t0, at(2024, 2, 1), at(2024, 3, 1), at(2024, 2, 15)}, zeros({4}),
       "timestamps must be strictly increasing"},
  };
  for (const auto& c : cases) {
    auto s = NonSequentialTimeSeries::create(c.timestamps, c.data, "x");
    ASSERT_FALSE(s.has_value()) << c.label;
    EXPECT_EQ(s.error(), c.message) << c.label;
    // Both types apply the same rules, and since the message does not name the type, one text
    // serves for both.
    auto p = PersistentTimeSeries::create(c.timestamps, c.data, "x");
    ASSERT_FALSE(p.has_value()) << c.label;
    EXPECT_EQ(p.error(), c.message) << c.label;
  }
}

TEST(NonSequentialTimeSeries, CreateKeepsTheAxis) {
  // No timestamps at all is a valid series as long as the first extent is 0 as well.
  auto empty = NonSequentialTimeSeries::create({}, zeros({0}), "none");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->length, 0u);

  // Sub-millisecond steps are still strictly increasing.
  std::vector<Timestamp> ts = {at(2024, 1, 1), at(2024, 1, 1, 0, 0, 0, 1), at(2024, 6, 1)};
  // The length is the first extent, 3, and not the number of values, 6; the shape is kept as
  // given.
  auto s = NonSequentialTimeSeries::create(ts, zeros({3, 2}, Dtype::U8), "ns");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->timestamps, ts);
  EXPECT_EQ(s->length, 3u);
  EXPECT_EQ(s->element_type, ElementType::scalar(Dtype::U8));
  EXPECT_EQ(s->data.shape(), (std::vector<std::uint64_t>{3, 2}));

  auto p = PersistentTimeSeries::create(ts, zeros({3}), "steps");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->timestamps, ts);
  EXPECT_EQ(p->name, "steps");
  EXPECT_EQ(p->length, 3u);
}

// The answer is the last breakpoint at or before the instant. A breakpoint belongs to its own
// step, so 06:00 gives 1 and one nanosecond earlier still gives 0. The last step has no end, so a
// year later is still 1.
TEST(PersistentTimeSeries, IndexAtFindsTheBreakpointInForce) {
  auto p = PersistentTimeSeries::create({at(2024, 1, 1), at(2024, 1, 1, 6)}, zeros({2}), "tariff");
  ASSERT_TRUE(p.has_value());
  struct Case {
    Timestamp when;
    std::uint64_t index;
  };
  const Case cases[] = {
      {at(2024, 1, 1), 0},
      {at(2024, 1, 1, 5, 59), 0},
      {at(2024, 1, 1, 5, 59, 59, 999'999'999), 0},
      {at(2024, 1, 1, 6), 1},
      {at(2025, 1, 1), 1},
  };
  for (const auto& c : cases) {
    auto i = p->index_at(c.when);
    ASSERT_TRUE(i.has_value()) << timestamp_message_text(c.when) << ": " << i.error();
    EXPECT_EQ(*i, c.index) << timestamp_message_text(c.when);
  }

  // Many breakpoints: every breakpoint and every instant between two finds its own.
  std::vector<Timestamp> bps;
  // The breakpoints lie 0, 1, 4, 9 and so on up to 1296 days after the start. The uneven gaps mean
  // that an index cannot be had by dividing by a fixed step.
  for (int k = 0; k < 37; ++k) bps.push_back(*days(1).add_steps(at(2024, 1, 1), k * k));
  auto many = PersistentTimeSeries::create(bps, zeros({37}), "many");
  ASSERT_TRUE(many.has_value());
  for (std::uint64_t k = 0; k < bps.size(); ++k) {
    EXPECT_EQ(many->index_at(bps[k]).value(), k);
    // The smallest gap is one day, so one millisecond later is still short of the next breakpoint.
    EXPECT_EQ(many->index_at(*bps[k].plus_millis(1)).value(), k);
  }
}

TEST(PersistentTimeSeries, IndexAtRefusals) {
  auto p = PersistentTimeSeries::create({at(2024, 1, 1), at(2024, 1, 1, 6)}, zeros({2}), "tariff");
  ASSERT_TRUE(p.has_value());
  // Before the first breakpoint there is no value to hold, so the lookup is refused and does not
  // fall back to index 0.
  auto before = p->index_at(at(2023, 12, 31, 23, 59));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(),
            "PersistentTimeSeries 'tariff' has no value at 2023-12-31 23:59:00 UTC: it is before "
            "the first breakpoint 2024-01-01 00:00:00 UTC, where a step function is undefined");

  // The fraction appears in the message when there is one: 999'000'000 nanoseconds are shown as
  // .999, while whole seconds above have no fraction.
  auto just_before = p->index_at(at(2023, 12, 31, 23, 59, 59, 999'000'000));
  ASSERT_FALSE(just_before.has_value());
  EXPECT_NE(just_before.error().find("at 2023-12-31 23:59:59.999 UTC: it is before"),
            std::string::npos)
      << just_before.error();

  // A series without breakpoints can be built, but it has no value at any instant, and this has
  // its own message. The apostrophe shows that the name is put between the quotes unescaped.
  auto none = PersistentTimeSeries::create({}, zeros({0}), "it's empty");
  ASSERT_TRUE(none.has_value());
  auto r = none->index_at(at(2024, 1, 1, 12));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "PersistentTimeSeries 'it's empty' has no breakpoints, so it has no value at "
            "2024-01-01 12:00:00 UTC");
}

// ---- Forecast parameters and shapes ----

TEST(ForecastParameters, PositivityRules) {
  // The interval has a looser rule than the other two periods, since with no window or just one
  // there is no second start to be told from the first.
  const std::string interval_message =
      "interval must be strictly positive (zero is allowed only for a forecast with at most one "
      "window)";
  struct Case {
    const char* label;
    Period resolution, horizon, interval;
    std::uint64_t count;
    std::string message;  // empty: accepted
  };
  const Period zero = Period::fixed_millis(0);
  // Signs are judged in whole milliseconds, so half of one counts as zero. As a resolution it is
  // refused; as an interval it passes for a single window.
  const Period half_ms = Period::fixed(*Duration::from_parts(0, 500'000));
  // The resolution is looked at before the horizon. A zero interval depends on the count, passing
  // at 0 and 1 and failing at 2, while a negative one is refused even with no windows. How the
  // horizon divides by the resolution is not checked here; the validation of the records does
  // that.
  const Case cases[] = {
      {"valid", hours(1), days(1), days(1), 3, ""},
      {"zero resolution", zero, days(1), days(1), 3, "resolution must be strictly positive"},
      {"sub-millisecond resolution", half_ms, days(1), days(1), 3,
       "resolution must be strictly positive"},
      {"zero months", Period::months(0), Period::months(1), Period::months(1), 1,
       "resolution must be strictly positive"},
      {"negative resolution", hours(-1), days(1), days(1), 1, "resolution must be strictly positive"},
      // Resolution is checked before horizon.
      {"both zero", zero, zero, days(1), 1, "resolution must be strictly positive"},
      {"zero horizon", hours(1), zero, days(1), 3, "horizon must be strictly positive"},
      {"zero interval, one window", hours(1), days(1), zero, 1, ""},
      {"zero interval, no window", hours(1), days(1), zero, 0, ""},
      {"zero month interval, one window", Period::months(1), Period::months(1), Period::months(0), 1,
       ""},
      {"sub-millisecond interval counts as zero", hours(1), days(1), half_ms, 1, ""},
      {"zero interval, two windows", hours(1), days(1), zero, 2, interval_message},
      {"negative interval, no window", hours(1), days(1), hours(-1), 0, interval_message},
      {"negative month interval", Period::months(1), Period::months(1), Period::months(-1), 1,
       interval_message},
      // The interval is not compared with the resolution or the horizon.
      {"interval shorter than resolution", hours(1), days(1), Period::fixed_millis(1), 3, ""},
      {"mixed kinds pass here", hours(1), days(1), Period::months(1), 3, ""},
  };
  for (const auto& c : cases) {
    auto r = validate_forecast_parameters(c.resolution, c.horizon, c.interval, c.count);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.label << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error(), c.message) << c.label;
    }
  }
}

// The fields are set without any check, so a record can carry a shape that contradicts its
// periods. The shape is given as steps per window, number of windows, then the extents of an
// element.
Deterministic deterministic(Period resolution, Period horizon, Period interval,
                            std::uint64_t count, std::vector<std::uint64_t> shape,
                            Timestamp start = Timestamp{}) {
  Deterministic d;
  d.name = "da";
  d.initial_timestamp = start;
  d.resolution = resolution;
  d.horizon = horizon;
  d.interval = interval;
  d.count = count;
  d.data = zeros(std::move(shape));
  return d;
}

// The first extent must be the horizon divided by the resolution: one day by one hour is 24. With
// 3 windows the shape must begin [24, 3], and the extents after that are free.
TEST(Deterministic, Validate) {
  struct Case {
    const char* label;
    Deterministic forecast;
    std::string message;  // empty: valid
  };
  // The checks run from the parameters to the division, the number of axes and at last the
  // extents, and stop at the first failure. The expected shape borrows its element extents from
  // the data, so {24, 2, 2} is reported against [24, 3, 2] and just the window count differs. An
  // hour and a half over one hour is 1.5, so it is refused and not rounded.
  const Case cases[] = {
      {"valid", deterministic(hours(1), days(1), days(1), 3, {24, 3}), ""},
      {"tuple element", deterministic(hours(1), days(1), days(1), 3, {24, 3, 2}), ""},
      {"no windows", deterministic(hours(1), days(1), days(1), 0, {24, 0}), ""},
      {"monthly", deterministic(Period::months(1), Period::months(12), Period::months(1), 2,
                                {12, 2}),
       ""},
      {"count mismatch", deterministic(hours(1), days(1), days(1), 3, {24, 2}),
       "Deterministic: expected shape [24, 3], got [24, 2]"},
      {"axes swapped", deterministic(hours(1), days(1), days(1), 3, {3, 24}),
       "Deterministic: expected shape [24, 3], got [3, 24]"},
      {"element extents carried", deterministic(hours(1), days(1), days(1), 3, {24, 2, 2}),
       "Deterministic: expected shape [24, 3, 2], got [24, 2, 2]"},
      {"one axis", deterministic(hours(1), days(1), days(1), 3, {72}),
       "Deterministic: shape [72] must have at least 2 dims [H, count]"},
      {"no axes", deterministic(hours(1), days(1), days(1), 3, {}),
       "Deterministic: shape [] must have at least 2 dims [H, count]"},
      {"horizon not a multiple", deterministic(hours(1), Period::fixed_millis(5'400'000), days(1), 3,
                                               {24, 3}),
       "invalid parameter: PT1H30M is not a positive integer multiple of PT1H"},
      {"different kinds", deterministic(days(1), Period::months(1), days(1), 3, {24, 3}),
       "invalid parameter: cannot combine periods of different kinds: P1D and P1M"},
      // Parameters come before H, and H before the shape.
      {"parameters first", deterministic(hours(1), Period::fixed_millis(0), days(1), 3, {72}),
       "horizon must be strictly positive"},
      {"H before shape", deterministic(hours(2), hours(3), days(1), 3, {72}),
       "invalid parameter: PT3H is not a positive integer multiple of PT2H"},
  };
  for (const auto& c : cases) {
    auto r = c.forecast.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.label << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error(), c.message) << c.label;
    }
  }
}

// The periods are fixed at one hour and one day, so the step axis must be 24. The percentiles come
// first in the shape, one row for each.
Probabilistic probabilistic(std::vector<double> percentiles, std::vector<std::uint64_t> shape,
                            std::uint64_t count = 2) {
  Probabilistic p;
  p.name = "prob";
  p.resolution = hours(1);
  p.horizon = days(1);
  p.interval = days(1);
  p.count = count;
  p.percentiles = std::move(percentiles);
  p.data = zeros(std::move(shape));
  return p;
}

TEST(Probabilistic, Validate) {
  // NaN compares false with everything, so an order check alone would either give the wrong
  // message or, for a list of one, find nothing to compare. That is why finiteness is a check of
  // its own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* label;
    Probabilistic forecast;
    std::string message;  // empty: valid
  };
  // The list must be non-empty, then finite, then increasing, and only after that is the shape
  // looked at. Values are not held to 0 to 1 or to 0 to 100. The two zeros compare equal as
  // numbers, so they do not increase.
  const Case cases[] = {
      {"valid", probabilistic({0.1, 0.5, 0.9}, {3, 24, 2}), ""},
      {"element extents", probabilistic({0.5}, {1, 24, 2, 4}), ""},
      {"negative and above one", probabilistic({-3.0, 0.0, 150.0}, {3, 24, 2}), ""},
      {"repeated", probabilistic({0.5, 0.5}, {2, 24, 2}),
       "Probabilistic: percentiles must be strictly increasing"},
      {"decreasing", probabilistic({0.9, 0.1}, {2, 24, 2}),
       "Probabilistic: percentiles must be strictly increasing"},
      {"zeros of both signs", probabilistic({-0.0, 0.0}, {2, 24, 2}),
       "Probabilistic: percentiles must be strictly increasing"},
      // The list is looked at before the shape.
      {"empty", probabilistic({}, {24, 2}), "Probabilistic: percentiles must be non-empty"},
      // Non-finite percentiles cannot be written to the catalog faithfully.
      {"nan", probabilistic({0.1, nan, 0.9}, {3, 24, 2}), "Probabilistic: percentiles must be finite"},
      {"lone nan", probabilistic({nan}, {1, 24, 2}), "Probabilistic: percentiles must be finite"},
      {"infinity", probabilistic({0.1, inf}, {2, 24, 2}), "Probabilistic: percentiles must be finite"},
      {"finite before order", probabilistic({0.9, 0.1, -inf}, {3, 24, 2}),
       "Probabilistic: percentiles must be finite"},
      {"two axes", probabilistic({0.1, 0.5, 0.9}, {24, 2}),
       "Probabilistic: shape [24, 2] must have at least 3 dims [P, H, count]"},
      {"wrong percentile axis", probabilistic({0.1, 0.5, 0.9}, {2, 24, 2}),
       "Probabilistic: expected shape [3, 24, 2] (percentiles=3, H=24, count=2), got [2, 24, 2]"},
      {"wrong element extents", probabilistic({0.5}, {1, 24, 3, 4}),
       "Probabilistic: expected shape [1, 24, 2, 4] (percentiles=1, H=24, count=2), got [1, 24, 3, "
       "4]"},
  };
  for (const auto& c : cases) {
    auto r = c.forecast.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.label << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error(), c.message) << c.label;
    }
  }
  // Parameters are checked before the percentiles.
  Probabilistic bad = probabilistic({}, {0});
  // This record has an empty list and a wrong shape too, yet just the resolution is named, because
  // it is checked first.
  bad.resolution = Period::fixed_millis(0);
  EXPECT_EQ(bad.validate().error(), "resolution must be strictly positive");
}

// The number of scenarios is a stored field, unlike the percentile count, which is the length of a
// list. Too few axes has no message of its own here: {24, 2} is answered with the full expected
// shape.
TEST(Scenarios, Validate) {
  auto scenarios = [](std::uint64_t n, std::vector<std::uint64_t> shape) {
    Scenarios s;
    s.name = "sc";
    s.resolution = hours(1);
    s.horizon = days(1);
    s.interval = days(1);
    s.count = 2;
    s.scenario_count = n;
    s.data = zeros(std::move(shape));
    return s;
  };
  struct Case {
    const char* label;
    Scenarios forecast;
    std::string message;
  };
  // Element extents begin at the fourth axis. With fewer axes there are none to borrow, so even an
  // empty shape is reported against plain [1, 24, 2].
  const Case cases[] = {
      {"valid", scenarios(5, {5, 24, 2}), ""},
      {"element extents", scenarios(5, {5, 24, 2, 3}), ""},
      {"two axes", scenarios(5, {24, 2}),
       "Scenarios: expected shape [5, 24, 2] (scenario_count=5, H=24, count=2), got [24, 2]"},
      {"no axes", scenarios(1, {}),
       "Scenarios: expected shape [1, 24, 2] (scenario_count=1, H=24, count=2), got []"},
      {"scenario axis", scenarios(4, {5, 24, 2, 3}),
       "Scenarios: expected shape [4, 24, 2, 3] (scenario_count=4, H=24, count=2), got [5, 24, 2, "
       "3]"},
  };
  for (const auto& c : cases) {
    auto r = c.forecast.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.label << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error(), c.message) << c.label;
    }
  }
  Scenarios bad = scenarios(5, {5, 24, 2});
  // The shape is right and the count is 2, so the zero interval is the sole reason for refusal.
  bad.interval = Period::fixed_millis(0);
  EXPECT_EQ(bad.validate().error(),
            "interval must be strictly positive (zero is allowed only for a forecast with at most "
            "one window)");
}

// The create functions return a record only if it passes, and their errors read the same as those
// of validate. The element type is taken from the array, which is why the good arrays for the
// first and last forecasts use types other than the builder's default.
TEST(ForecastCreate, BuildsValidatedRecords) {
  const Timestamp t0 = at(2024, 1, 1);
  auto d = Deterministic::create(t0, hours(1), days(1), days(1), 3, zeros({24, 3}, Dtype::F32), "d");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->element_type, ElementType::scalar(Dtype::F32));
  EXPECT_EQ(d->initial_timestamp, t0);
  EXPECT_EQ(d->count, 3u);
  EXPECT_EQ(d->name, "d");
  EXPECT_FALSE(d->time_reference.has_value());

  auto bad_d = Deterministic::create(t0, hours(1), days(1), days(1), 3, zeros({24, 2}), "d");
  ASSERT_FALSE(bad_d.has_value());
  EXPECT_EQ(bad_d.error(), "Deterministic: expected shape [24, 3], got [24, 2]");

  auto p = Probabilistic::create(t0, hours(1), days(1), days(1), 2, {0.1, 0.9},
                                 zeros({2, 24, 2}), "p");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->percentiles, (std::vector<double>{0.1, 0.9}));
  // The shape fits two percentiles, so the order is the one thing wrong here.
  auto bad_p = Probabilistic::create(t0, hours(1), days(1), days(1), 2, {0.9, 0.1},
                                     zeros({2, 24, 2}), "p");
  ASSERT_FALSE(bad_p.has_value());
  EXPECT_EQ(bad_p.error(), "Probabilistic: percentiles must be strictly increasing");

  auto s = Scenarios::create(t0, hours(1), days(1), days(1), 2, 5, zeros({5, 24, 2}, Dtype::I64),
                             "s");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->scenario_count, 5u);
  EXPECT_EQ(s->element_type, ElementType::scalar(Dtype::I64));
  auto bad_s = Scenarios::create(t0, hours(1), days(1), days(1), 2, 5, zeros({24, 2}), "s");
  ASSERT_FALSE(bad_s.has_value());
  EXPECT_EQ(bad_s.error(),
            "Scenarios: expected shape [5, 24, 2] (scenario_count=5, H=24, count=2), got [24, 2]");
}

// ---- Windows ----

TEST(ForecastWindows, StartsCountFromTheInitialTimestamp) {
  struct Case {
    const char* label;
    Deterministic forecast;
    std::uint64_t window;
    Timestamp expected;
  };
  // A window starts at the initial timestamp plus the window number times the interval. Month
  // intervals count from the initial date each time, so window 1 is shortened to 29 February and
  // window 2 is back on the 31st. With a zero interval the one window starts at the initial
  // timestamp.
  const Case cases[] = {
      {"first", deterministic(hours(1), days(1), days(1), 3, {24, 3}, at(2024, 1, 1)), 0,
       at(2024, 1, 1)},
      {"daily", deterministic(hours(1), days(1), days(1), 3, {24, 3}, at(2024, 1, 1)), 2,
       at(2024, 1, 3)},
      {"monthly, clamped", deterministic(days(1), days(2), Period::months(1), 3, {2, 3},
                                         at(2024, 1, 31)),
       1, at(2024, 2, 29)},
      {"monthly, back to the 31st", deterministic(days(1), days(2), Period::months(1), 3, {2, 3},
                                                  at(2024, 1, 31)),
       2, at(2024, 3, 31)},
      {"zero interval", deterministic(hours(1), days(1), Period::fixed_millis(0), 1, {24, 1},
                                      at(2024, 5, 5)),
       0, at(2024, 5, 5)},
  };
  for (const auto& c : cases) {
    auto t = forecast_window_start(c.forecast, c.window);
    ASSERT_TRUE(t.has_value()) << c.label << ": " << t.error().message();
    EXPECT_EQ(*t, c.expected) << c.label << ": " << timestamp_message_text(*t);
  }

  // Any forecast record has window starts, not only a Deterministic.
  Probabilistic p = probabilistic({0.5}, {1, 24, 2});
  // The builder leaves this field at its default, so it is set here to give the start below a
  // known date.
  p.initial_timestamp = at(2024, 1, 1);
  EXPECT_EQ(forecast_window_start(p, 1).value(), at(2024, 1, 2));
}

// Three windows are numbered 0 to 2, so 3 is the first one refused. The extent and the calendar
// are separate refusals with different messages.
TEST(ForecastWindows, StartRefusals) {
  auto daily = deterministic(hours(1), days(1), days(1), 3, {24, 3}, at(2024, 1, 1));
  auto past = forecast_window_start(daily, 3);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), CoreError::Kind::InvalidParameter);
  EXPECT_EQ(past.error().message(), "invalid parameter: index 3 is past the forecast window extent (3)");

  // Window 2 is within the count of 3, but it would start two days after 30 December 262142, past
  // the last day that can be represented.
  auto late = deterministic(hours(1), days(1), days(1), 3, {24, 3}, at(262142, 12, 30));
  auto out = forecast_window_start(late, 2);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "invalid parameter: timestamp at index 2 on the forecast window grid is out of range");
  // The window timestamps pass the start's refusal on unchanged.
  EXPECT_EQ(forecast_window_timestamps(late, 2).error().message(), out.error().message());
  EXPECT_EQ(forecast_window_timestamps(daily, 3).error().message(), past.error().message());
}

TEST(ForecastWindows, TimestampsRestartTheGridAtEachWindow) {
  auto daily = deterministic(hours(1), days(1), days(1), 3, {24, 3}, at(2024, 1, 1));
  auto w1 = forecast_window_timestamps(daily, 1);
  ASSERT_TRUE(w1.has_value()) << w1.error().message();
  ASSERT_EQ(w1->size(), 24u);
  // The hours run from 00:00 to 23:00 on 2 January, so the last step ends where the next window
  // begins and does not include it.
  for (std::size_t k = 0; k < 24; ++k) EXPECT_EQ((*w1)[k], at(2024, 1, 2, static_cast<std::uint32_t>(k)));

  // Window 1 starts on the clamped 29 February, and its monthly steps count
  // from there, not from the 31st of the initial timestamp.
  auto monthly = deterministic(Period::months(1), Period::months(3), Period::months(1), 3, {3, 3},
                               at(2024, 1, 31));
  auto m1 = forecast_window_timestamps(monthly, 1);
  ASSERT_TRUE(m1.has_value()) << m1.error().message();
  EXPECT_EQ(*m1, (std::vector<Timestamp>{at(2024, 2, 29), at(2024, 3, 29), at(2024, 4, 29)}));
  auto m0 = forecast_window_timestamps(monthly, 0);
  // Window 0 starts on the 31st itself, so its third step is 31 March, where the steps of window 1
  // went on to the 29th.
  EXPECT_EQ(*m0, (std::vector<Timestamp>{at(2024, 1, 31), at(2024, 2, 29), at(2024, 3, 31)}));

  // The step count is the data's first extent.
  auto no_steps = deterministic(hours(1), days(1), days(1), 1, {0, 1}, at(2024, 1, 1));
  EXPECT_TRUE(forecast_window_timestamps(no_steps, 0).value().empty());
}

TEST(ForecastWindows, TimestampsPastTheCalendarAreRefusedWhole) {
  // Window 0 starts on the last representable day; its second hourly step
  // still exists, but stepping a day further does not.
  auto late = deterministic(hours(12), days(2), days(1), 1, {4, 1}, at(262142, 12, 31));
  auto r = forecast_window_timestamps(late, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid parameter: timestamp at index 2 on the forecast horizon grid is out of range");

  // A zero-width element lets an array claim an enormous step count without
  // holding any bytes; the first unrepresentable step is named, with no
  // attempt to hold all of them.
  auto vast = deterministic(days(1), days(1), days(1), 1, {1, 1}, at(262142, 12, 30));
  // The array is replaced after the record is built. The zero extent makes the byte count 0 while
  // the first extent stays at 2^62. From 30 December, indices 0 and 1 are the last two days, so
  // the walk has to stop at 2.
  vast.data = zeros({std::uint64_t{1} << 62, 1, 0});
  auto v = forecast_window_timestamps(vast, 0);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(),
            "invalid parameter: timestamp at index 2 on the forecast horizon grid is out of range");

  // With every step representable (a zero step, which validation would refuse)
  // the count alone is too large to hold, and is refused instead of allocated.
  vast.resolution = Period::fixed_millis(0);
  auto z = forecast_window_timestamps(vast, 0);
  ASSERT_FALSE(z.has_value());
  // The refusal is an ordinary error of the same kind as the others, so a caller does not have to
  // handle a failed allocation.
  EXPECT_EQ(z.error().kind(), CoreError::Kind::InvalidParameter);
  EXPECT_EQ(z.error().message(),
            "invalid parameter: a forecast window of 4611686018427387904 steps needs more "
            "timestamps than memory can hold");
}

// ---- Series values of any kind ----

TEST(TimeSeriesValue, KindDescriptorsAndData) {
  const std::vector<Timestamp> ts = {at(2024, 1, 1), at(2024, 1, 2)};
  NonSequentialTimeSeries ns = NonSequentialTimeSeries::create(ts, zeros({2}), "ns").value();
  PersistentTimeSeries ps = PersistentTimeSeries::create(ts, zeros({2}), "ps").value();
  // The units must be set before the table is built, because the table holds copies of the
  // records.
  ns.units = "MW";
  struct Case {
    TimeSeriesValue value;
    TimeSeriesType kind;
    std::string name;
  };
  // Each record turns into the general value by itself, and the kind is read from which type it
  // holds. The last row is a default record, with no name and no data, and still has a kind.
  const Case cases[] = {
      {grid(at(2024, 1, 1), hours(1), 4), TimeSeriesType::SingleTimeSeries, "g"},
      {ns, TimeSeriesType::NonSequentialTimeSeries, "ns"},
      {ps, TimeSeriesType::PersistentTimeSeries, "ps"},
      {deterministic(hours(1), days(1), days(1), 3, {24, 3}), TimeSeriesType::Deterministic, "da"},
      {probabilistic({0.5}, {1, 24, 2}), TimeSeriesType::Probabilistic, "prob"},
      {Scenarios{}, TimeSeriesType::Scenarios, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_series_type_of(c.value), c.kind) << c.name;
    EXPECT_EQ(descriptors_of(c.value).name, c.name);
  }
  // Row 1 is the record that was given units, so the descriptions are those of the held record and
  // not defaults. Row 3 is the Deterministic, whose shape is passed through in the same way.
  EXPECT_EQ(descriptors_of(cases[1].value).units, std::optional<std::string>("MW"));
  EXPECT_EQ(data_of(cases[3].value).shape(), (std::vector<std::uint64_t>{24, 3}));
}

TEST(SeriesEquality, ComparesEveryField) {
  // Each case below changes one field of a fresh copy, so an unequal result can be put down to
  // that field.
  auto base = probabilistic({0.0, 0.5}, {2, 24, 2});
  auto same = base;
  EXPECT_EQ(base, same);

  // Percentiles compare numerically: 0.0 equals -0.0.
  auto signed_zero = base;
  // The two zeros differ in their bits, so comparing the bytes of the list would call these
  // records unequal.
  signed_zero.percentiles[0] = -0.0;
  EXPECT_EQ(base, signed_zero);

  // An absent text differs from an empty one.
  auto empty_units = base;
  // The field is now present and empty, whereas in the original it is not set at all.
  empty_units.units = "";
  EXPECT_NE(base, empty_units);

  // Twelve months are one year; a month is not thirty days.
  auto g = grid(at(2024, 1, 1), Period::months(12), 2);
  auto year = g;
  year.resolution = Period::months(12);
  EXPECT_EQ(g, year);
  auto thirty = g;
  // A fixed number of days and a number of months are different kinds of period and do not compare
  // equal.
  thirty.resolution = days(30);
  EXPECT_NE(g, thirty);

  auto zoned = g;
  zoned.time_reference = TimeReference::zone("America/Denver");
  auto other_case = g;
  // The records differ just in the case of the zone name, which must be enough to make them
  // unequal.
  other_case.time_reference = TimeReference::zone("america/denver");
  EXPECT_NE(zoned, other_case);
  // A missing time reference also differs from one that is set, so adding it to a record changes
  // its identity.
  EXPECT_NE(g, zoned);
}

}  // namespace
}  // namespace kestrelbay
