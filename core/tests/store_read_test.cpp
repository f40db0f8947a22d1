// Reading series back: windows resolved against a row (checked, never
// clamped), ranges clipped during hydration, forecast views gathered from a
// stored SingleTimeSeries, and the by-id read paths.
#include <fmt/format.h>

#include "store/windows.hpp"
#include "store_series_support.hpp"
#include "store/hydrate.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::series_testing;

// ---- Rows for the pure window rules ----

TimeSeriesMetadata single_row(std::uint64_t length = 24) {
  TimeSeriesMetadata row;
  row.name = "s";
  row.time_series_type = TimeSeriesType::SingleTimeSeries;
  row.initial_timestamp = t0();
  row.resolution = hourly();
  row.length = length;
  return row;
}

// Leaves initial_timestamp and resolution unset, so a window on such a row can be resolved against
// nothing but the vector itself: a start has to equal one of its elements.
TimeSeriesMetadata explicit_row(TimeSeriesType kind, std::vector<Timestamp> ts) {
  TimeSeriesMetadata row;
  row.name = "n";
  row.time_series_type = kind;
  // Read before the move below; after it, ts no longer reliably holds the size.
  row.length = ts.size();
  row.timestamps = std::move(ts);
  return row;
}

// Window w of this row starts at t0 plus w times interval. With count 3 and a 24-hour interval the
// starts are hours 0, 24 and 48, and the range covering all of them ends at hour 72, one interval
// past the last start.
TimeSeriesMetadata forecast_row(TimeSeriesType kind, std::uint64_t count, Period interval) {
  TimeSeriesMetadata row;
  row.name = "f";
  row.time_series_type = kind;
  row.initial_timestamp = t0();
  row.resolution = hourly();
  row.horizon = hours(24);
  row.interval = interval;
  row.count = count;
  return row;
}

// The zoneless flag, second field of ReadWindow, stays false here; tests that need it set build
// the struct by hand. To give a count without a start or len, pass std::nullopt for both.
ReadWindow window(std::optional<Timestamp> start, std::optional<std::uint64_t> len = std::nullopt,
                  std::optional<std::uint64_t> count = std::nullopt) {
  return ReadWindow{start, false, len, count};
}

// One row of the table below. The message doubles as the switch: an empty one means the window has
// to resolve to expected, anything else means it has to be refused with exactly that text, and
// expected is then not looked at.
struct WindowCase {
  std::string label;
  TimeSeriesMetadata row;
  ReadWindow window;
  std::optional<TimeRange> expected;  // when it resolves
  std::string message;                // when it is refused
};

// Runs the window rules on hand-built rows with no store behind them, so a failure here points at
// the arithmetic and not at the catalog or backend. Several cases come in pairs on either side of
// a limit, to pin down that a request running past the end is refused instead of shortened.
TEST(ReadWindows, ResolveOrRefuseAgainstTheRow) {
  const std::vector<Timestamp> ts = {at_hour(0), at_hour(2), at_hour(5)};
  // The window in the case that uses this row carries a false zoneless flag, yet the expected
  // range has true as its third field: with no start given, the reference comes from the row.
  TimeSeriesMetadata zoneless = single_row();
  zoneless.time_reference = TimeReference::zoneless();
  // Built complete and then stripped of its count, so the horizon and interval are in place and
  // the missing count is the one thing left to complain about.
  TimeSeriesMetadata no_count = forecast_row(TimeSeriesType::Deterministic, 3, hours(24));
  no_count.count.reset();
  // Ranges are half open. On the 24-step row, hour 23 with no len gives 23 to 24, while len 2 from
  // there would need index 24 and is refused. Explicit timestamps have no following step to end
  // on, so the end is the last selected instant plus 1 ms: from hour 2 with len 2 the picks are
  // hours 2 and 5, and the range ends at hour 5 plus 1 ms. A single window with a zero interval
  // gets the same 1 ms end, since adding the interval would leave the range empty.
  const std::vector<WindowCase> cases = {
      {"two steps from the last", single_row(), window(at_hour(23), 2), std::nullopt,
       "invalid parameter: requested 2 timesteps from index 23, past the end of the 24 stored"},
      {"the last step alone", single_row(), window(at_hour(23)),
       TimeRange{at_hour(23), at_hour(24), false}, ""},
      {"zero steps", single_row(), window(std::nullopt, 0), std::nullopt,
       "invalid parameter: requested 0 timesteps; a read selects at least one"},
      {"start past the end", single_row(), window(at_hour(24)), std::nullopt,
       "invalid parameter: start_time is past the last timestep (resolves to index 24, but only "
       "24 step(s) are stored)"},
      {"count on a static series", single_row(), window(std::nullopt, std::nullopt, 1),
       std::nullopt,
       "invalid parameter: count selects forecast windows and does not apply to a "
       "SingleTimeSeries; use len"},
      {"len alone counts from the first step", single_row(), window(std::nullopt, 3),
       TimeRange{at_hour(0), at_hour(3), false}, ""},
      {"no start takes the series' own reference", zoneless, window(std::nullopt, 1),
       TimeRange{at_hour(0), at_hour(1), true}, ""},
      {"missing length", [] { auto r = single_row(); r.length.reset(); return r; }(),
       window(std::nullopt, 1), std::nullopt,
       "integrity check failed: SingleTimeSeries missing length"},
      {"len on a Scenarios", forecast_row(TimeSeriesType::Scenarios, 3, hours(24)),
       window(std::nullopt, 2), std::nullopt,
       "invalid parameter: len selects timesteps and does not apply to a Scenarios, whose "
       "windows are selected by count"},
      {"timestamps from a stored one",
       explicit_row(TimeSeriesType::NonSequentialTimeSeries, ts), window(at_hour(2), 2),
       TimeRange{at_hour(2), *at_hour(5).plus_millis(1), false}, ""},
      {"timestamps from between two",
       explicit_row(TimeSeriesType::NonSequentialTimeSeries, ts), window(at_hour(1)),
       std::nullopt,
       "invalid parameter: start_time 2024-01-01 01:00:00 UTC is not one of this "
       "NonSequentialTimeSeries' timestamps"},
      {"breakpoints from between two", explicit_row(TimeSeriesType::PersistentTimeSeries, ts),
       window(at_hour(1)), std::nullopt,
       "invalid parameter: start_time 2024-01-01 01:00:00 UTC is not one of this "
       "PersistentTimeSeries' breakpoints. Read it by time range to begin at the breakpoint in "
       "force at an arbitrary instant"},
      {"count on timestamps", explicit_row(TimeSeriesType::PersistentTimeSeries, ts),
       window(std::nullopt, std::nullopt, 1), std::nullopt,
       "invalid parameter: count selects forecast windows and does not apply to a "
       "PersistentTimeSeries; use len"},
      {"empty timestamps", explicit_row(TimeSeriesType::NonSequentialTimeSeries, {}),
       window(std::nullopt, 1), std::nullopt,
       "invalid parameter: cannot select a window of an empty NonSequentialTimeSeries"},
      {"three windows from the second",
       forecast_row(TimeSeriesType::Deterministic, 3, hours(24)), window(at_hour(24), std::nullopt, 3),
       std::nullopt,
       "invalid parameter: requested 3 windows from index 1, past the end of the 3 stored"},
      {"the second window to the end",
       forecast_row(TimeSeriesType::DeterministicSingleTimeSeries, 3, hours(24)),
       window(at_hour(24)), TimeRange{at_hour(24), at_hour(72), false}, ""},
      {"start past the last window", forecast_row(TimeSeriesType::Probabilistic, 3, hours(24)),
       window(at_hour(72)), std::nullopt,
       "invalid parameter: start_time is past the last window (resolves to window index 3, but "
       "only 3 window(s) are stored)"},
      {"one window of a zero interval",
       forecast_row(TimeSeriesType::Deterministic, 1, Period::fixed_millis(0)),
       window(std::nullopt, std::nullopt, 1), TimeRange{t0(), *t0().plus_millis(1), false}, ""},
      {"zero interval off its window",
       forecast_row(TimeSeriesType::Deterministic, 1, Period::fixed_millis(0)),
       window(at_hour(1), std::nullopt, 1), std::nullopt,
       "invalid parameter: forecast start_time must align to a window boundary "
       "(initial_timestamp + k\u00b7interval)"},
      {"missing count", no_count, window(std::nullopt, std::nullopt, 1), std::nullopt,
       "integrity check failed: a Deterministic missing count"},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = resolve_read_window(c.window, c.row);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // Two layers are in play: r says whether resolving succeeded, and the value inside it is
      // itself an optional range. Comparing against the optional expected checks the inner layer
      // too.
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      // Compares the whole text, so the computed index and stored count quoted in a message are
      // under test along with the wording.
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(ReadWindows, StartOffTheGridFailsInTheGridArithmetic) {
  // 23:30 falls between steps 23 and 24 of the hourly grid. Just the error kind and the fragment
  // "not aligned" are required, which leaves the rest of that wording free to change.
  const CoreError e = error_of(resolve_read_window(window(at_minutes(23 * 60 + 30)), single_row()));
  EXPECT_EQ(e.kind(), CoreError::Kind::InvalidParameter);
  EXPECT_NE(e.message().find("not aligned"), std::string::npos) << e.message();
}

TEST(ReadWindows, WindowWithOnlyZonelessSetIsEmpty) {
  // With start, len and count all unset there is nothing to select by, and the flag alone does not
  // create a bound. The result is a success holding no range, which is different from an error.
  const ReadWindow w{std::nullopt, true, std::nullopt, std::nullopt};
  EXPECT_EQ(must(resolve_read_window(w, single_row())), std::nullopt);
}

// Checks how a time range turns into window indices. The expected selection reads as first index,
// index one past the last, and start time of the first selected window. For starts at hours 0, 6
// and 12, the range 6 to 12 takes in just the start at 6 and gives 1, 2, hour 6.
TEST(ReadWindows, ForecastWindowsInRange) {
  struct Case {
    std::string label;
    std::optional<TimeRange> range;
    Period interval;
    std::uint64_t count;
    std::optional<WindowSelection> expected;
    std::string message;
  };
  // Shared by two cases: a start between two windows, and a start after the sole window of a zero
  // interval, where no multiple of the interval can reach it.
  const std::string align =
      "invalid parameter: forecast start_time must align to a window boundary "
      "(initial_timestamp + k\u00b7interval)";
  // Alignment matters only from the first window onward: hour 5 is refused on a 6-hour interval,
  // but hour -5 is accepted and simply begins at window 0. Hour 18 is aligned, yet 18 / 6 = 3 is
  // one past the last index, so it is refused. A zero interval works for one window, because two
  // would share the same start; that one window is selected when its instant lies inside the
  // half-open range, so a range ending exactly at t0 yields the empty selection 0, 0.
  const std::vector<Case> cases = {
      {"no range", std::nullopt, hours(6), 3, WindowSelection{0, 3, t0()}, ""},
      {"one inner window", TimeRange{at_hour(6), at_hour(12)}, hours(6), 3,
       WindowSelection{1, 2, at_hour(6)}, ""},
      {"start between windows", TimeRange{at_hour(5), at_hour(12)}, hours(6), 3, std::nullopt,
       align},
      {"empty range at the first window", TimeRange{t0(), t0()}, hours(6), 3,
       WindowSelection{0, 0, t0()}, ""},
      {"range before the first window", TimeRange{at_hour(-5), at_hour(7)}, hours(6), 3,
       WindowSelection{0, 2, t0()}, ""},
      {"range after the last window", TimeRange{at_hour(18), at_hour(19)}, hours(6), 3,
       std::nullopt,
       "invalid parameter: forecast start_time is past the last window (resolves to window "
       "index 3, but only 3 window(s) are stored)"},
      {"end before start", TimeRange{at_hour(6), at_hour(5)}, hours(6), 3, std::nullopt,
       "invalid parameter: end < start"},
      {"zero interval of two windows", TimeRange{t0(), at_hour(1)}, Period::fixed_millis(0), 2,
       std::nullopt, "invalid parameter: forecast interval must be positive"},
      {"zero interval, one window", TimeRange{at_hour(-1), at_hour(1)}, Period::fixed_millis(0), 1,
       WindowSelection{0, 1, t0()}, ""},
      {"zero interval, range ending at it", TimeRange{at_hour(-1), t0()}, Period::fixed_millis(0),
       1, WindowSelection{0, 0, t0()}, ""},
      {"zero interval, start after it", TimeRange{at_hour(1), at_hour(2)},
       Period::fixed_millis(0), 1, std::nullopt, align},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = forecast_windows_in_range(t0(), c.interval, c.count, c.range, "f");
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // Dereferences expected without a check, so a new case with an empty message must also
      // supply a selection.
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// Monthly steps are counted from the original anchor: January 31 plus one month is clamped to
// February 29, and plus two months is March 31 again. A slice that starts at February 29 and steps
// from there would reach March 29, so it cannot be described by a start and a resolution alone.
TEST(ReadWindows, MonthEndSliceThatDoesNotRegenerateIsRefused) {
  const Timestamp jan31 = *Timestamp::from_civil(2024, 1, 31);
  // A slice of one step passes even at the clamped day, as there is no second step that could
  // disagree with the stored grid.
  EXPECT_TRUE(check_slice_reanchors(Period::months(1), jan31, 1, 1, "m", "timestep"));
  // A fixed 24-hour step never clamps, so any starting step regenerates the rest of the grid.
  EXPECT_TRUE(check_slice_reanchors(hours(24), jan31, 1, 5, "m", "timestep"));
  EXPECT_EQ(error_of(check_slice_reanchors(Period::months(1), jan31, 1, 2, "m", "timestep")).message(),
            "invalid parameter: series m: a P1M slice starting at timestep 1 cannot be expressed "
            "as a grid of its own. The stored grid steps from 2024-01-31 00:00:00 UTC, whose day "
            "of month is clamped by shorter months, so the slice does not begin on a day that "
            "regenerates it. Re-anchored at 2024-02-29 00:00:00 UTC it would report 2024-03-29 "
            "00:00:00 UTC where the series stores 2024-03-31 00:00:00 UTC. Read the series whole "
            "and slice the materialized timestamps, or store an explicit instant per value with "
            "NonSequentialTimeSeries.");
}

// ---- Reads through the store ----

class StoreReadTest : public SeriesStoreTest {
 protected:
  // Files a row as given, naming an array some series already stored.
  std::int64_t file_row(TimeSeriesMetadata row) {
    // Gives the catalog a row without any array data, which lets a test pair an existing array
    // with metadata that the add path did not produce. The returned id is the one to read by.
    return must(store().catalog.insert_copied_association(row));
  }
  // Dereferences the lookup result, so it is meant for ids the test has just stored.
  TimeSeriesMetadata row_of(std::int64_t id) {
    return *must(get_with_timestamps(store().catalog, store().backend.get(), id));
  }
};
KB_SERIES_STORE_KINDS(StoreReadTest);

TEST_P(StoreReadTest, WindowOfAStaticSeries) {
  const std::int64_t id = add_one(store(), 1, single("s", ramp(24)));
  // The ramp holds 0 to 23, so each value equals its hour and the expected 5, 6, 7 can be read off
  // the window. The result is anchored at hour 5, not at the start of the stored series.
  EXPECT_EQ(must(store().read_by_id(id, window(at_hour(5), 3))),
            TimeSeriesValue(single("s", {5, 6, 7}, at_hour(5))));
  // Index 23 plus 2 steps needs 25 of the 24 stored; a window read fails here, while the range
  // reads in the next test clip.
  EXPECT_EQ(error_of(store().read_by_id(id, window(at_hour(23), 2))).kind(),
            CoreError::Kind::InvalidParameter);
}

// Values are chosen to match their hours, so an expected value also tells which stored step or
// timestamp it came from.
TEST_P(StoreReadTest, RangesClipStaticSeries) {
  const std::int64_t s = add_one(store(), 1, single("s", ramp(24)));
  const std::int64_t n = add_one(store(), 1, nonseq("n", {at_hour(0), at_hour(2), at_hour(5)}, {0, 2, 5}));
  const std::int64_t p = add_one(store(), 1, persistent("p", {at_hour(1), at_hour(5)}, {1, 5}));
  struct Case {
    std::string label;
    std::int64_t id;
    TimeRange range;
    std::optional<TimeSeriesValue> expected;
    std::string message;
  };
  // 330 minutes is 05:30, inside step 5, so the range up to hour 7 returns steps 5 and 6 and is
  // anchored at hour 5. A range beyond the data comes back empty and anchored at hour 24, the end
  // of the grid. Explicit timestamps follow the half-open rule, so hour 5 is left out. Breakpoints
  // also bring in the one already in force: at hour 3 that is the one from hour 1, kept at its own
  // timestamp. Before the first breakpoint no value exists, so that is an error and not an empty
  // result.
  const std::vector<Case> cases = {
      {"the step in force at the start", s, {at_minutes(330), at_hour(7)},
       single("s", {5, 6}, at_hour(5)), ""},
      {"an empty range", s, {at_hour(10), at_hour(10)}, single("s", {}, at_hour(10)), ""},
      {"after the series", s, {at_hour(30), at_hour(31)}, single("s", {}, at_hour(24)), ""},
      {"end before start", s, {at_hour(7), at_hour(5)}, std::nullopt,
       "invalid parameter: end < start"},
      {"explicit timestamps", n, {at_hour(2), at_hour(5)},
       nonseq("n", {at_hour(2)}, {2}), ""},
      {"breakpoint in force", p, {at_hour(3), at_hour(6)},
       persistent("p", {at_hour(1), at_hour(5)}, {1, 5}), ""},
      {"before the first breakpoint", p, {at_hour(0), at_hour(6)}, std::nullopt,
       "invalid parameter: PersistentTimeSeries p on owner 1 has no value at the range start "
       "2024-01-01 00:00:00 UTC: it is before the first breakpoint 2024-01-01 01:00:00 UTC, "
       "where a step function is undefined"},
      {"empty range of breakpoints", p, {at_hour(3), at_hour(3)},
       persistent("p", {}, {}), ""},
      {"naive bounds on a series without reference", s, {at_hour(1), at_hour(2), true},
       std::nullopt,
       "invalid parameter: the query bounds carry no zone, but \"s\" on owner 1 records instants "
       "(time_reference unspecified); a wall clock does not name one, and the store will not "
       "guess a zone for it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<std::int64_t> ids = {c.id};
    auto r = store().read_by_ids_range(ids, c.range);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->front(), *c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST_P(StoreReadTest, ForecastWindowsAreCutOut) {
  const std::int64_t d = add_one(store(), 1, deterministic("d", 2, 3));
  // Data [2, 3]: window w holds rows w and 3 + w of the ramp.
  const TimeSeriesValue second = must(store().read_by_id(d, window(at_hour(24), std::nullopt, 1)));
  // std::get throws if the store hands back another alternative, so this line also checks the type
  // of the returned value.
  const Deterministic det = std::get<Deterministic>(second);
  EXPECT_EQ(det.count, 1u);
  EXPECT_EQ(det.initial_timestamp, at_hour(24));
  // Of the six values 0 to 5 in shape 2 by 3, column 1 holds 1 and 4. The window axis is kept at
  // size 1 instead of being dropped.
  EXPECT_EQ(det.data, f64_array({1, 4}, {2, 1}));

  const std::int64_t q = add_one(store(), 1, probabilistic("q", {0.25, 0.75}, 2, 3));
  const std::vector<std::int64_t> ids = {q};
  // The range from 24 to 72 covers the starts at hours 24 and 48 and so drops window 0. The window
  // is the last axis: from the twelve values 0 to 11, those at 0, 3, 6 and 9 go, which leaves the
  // eight listed below.
  const Probabilistic prob = std::get<Probabilistic>(
      must(store().read_by_ids_range(ids, TimeRange{at_hour(24), at_hour(72)})).front());
  EXPECT_EQ(prob.count, 2u);
  EXPECT_EQ(prob.data, f64_array({1, 2, 4, 5, 7, 8, 10, 11}, {2, 2, 2}));
  EXPECT_EQ(prob.percentiles, (std::vector<double>{0.25, 0.75}));
}

TEST_P(StoreReadTest, DerivedViewGathersWindowsFromTheStaticArray) {
  const std::int64_t source = add_one(store(), 1, single("s", ramp(72)));
  // Starting from the source's own row keeps its name, first timestamp, resolution and link to the
  // stored array. Just the fields that make it a forecast are changed, which is why the view reads
  // back under the name "s".
  TimeSeriesMetadata view = row_of(source);
  // The copy still carries the source's id; it is cleared because this is to be a separate
  // association.
  view.id.reset();
  view.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  view.horizon = hours(24);
  view.interval = hours(24);
  // Three windows of 24 steps, 24 apart, need (3 - 1) * 24 + 24 = 72 steps, exactly the length of
  // the ramp.
  view.count = 3;
  const std::int64_t id = file_row(view);
  const Deterministic det = std::get<Deterministic>(must(store().read_by_id(id, {})));
  EXPECT_EQ(det.count, 3u);
  EXPECT_EQ(det.name, "s");
  // Must hold before the loop runs, because the loop indexes up to 23 * 3 + 2 = 71 without a
  // bounds check.
  ASSERT_EQ(det.data.shape(), (std::vector<std::uint64_t>{24, 3}));
  const std::vector<double> values = det.data.as_f64_values().value();
  for (std::size_t k = 0; k < 24; ++k) {
    // Storage is row by row with the window as the fast axis, so step k of window w sits at k * 3
    // + w. In the static array the same value is at w * 24 + k; for k = 1 and w = 2 that is
    // position 5 here and value 49.
    for (std::size_t w = 0; w < 3; ++w) EXPECT_EQ(values[k * 3 + w], double(w * 24 + k));
  }
  // The third window alone.
  const Deterministic last = std::get<Deterministic>(must(store().read_by_id(id, window(at_hour(48)))));
  // The window at hour 48 is index 2, which covers static rows 48 to 71.
  EXPECT_EQ(last.data, f64_array(ramp(24, 48), {24, 1}));

  // A single window of a zero interval reads rows 0 .. H - 1.
  view.interval = Period::fixed_millis(0);
  view.count = 1;
  view.name = "single window";
  const std::int64_t one = file_row(view);
  EXPECT_EQ(std::get<Deterministic>(must(store().read_by_id(one, {}))).data,
            f64_array(ramp(24), {24, 1}));
}

// The rows are accepted when filed, and the contradiction comes to light on reading. Each is
// expected to end in an integrity error with the offending numbers, not in a short or misshapen
// result.
TEST_P(StoreReadTest, InconsistentStoredRowsAreIntegrityErrors) {
  // One step fewer than the 72 that the view below asks for, the smallest shortfall possible.
  const std::int64_t short_source = add_one(store(), 1, single("short", ramp(71)));
  TimeSeriesMetadata view = row_of(short_source);
  view.id.reset();
  view.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  view.horizon = hours(24);
  view.interval = hours(24);
  view.count = 3;
  const std::int64_t too_long = file_row(view);

  TimeSeriesMetadata odd = view;
  odd.name = "odd interval";
  // 90 minutes is one and a half hourly steps, so no whole row offset exists for the second
  // window. This row also has the short array behind it, and the expected message shows that the
  // interval is examined before the extent.
  odd.interval = Period::fixed_millis(90 * 60'000);
  const std::int64_t odd_id = file_row(odd);

  const std::int64_t det = add_one(store(), 1, deterministic("d", 24, 2));
  TimeSeriesMetadata flat = row_of(det);
  flat.id.reset();
  // The array behind this row was stored for a Deterministic as 24 by 2, and a Scenarios needs at
  // least one more dimension.
  flat.time_series_type = TimeSeriesType::Scenarios;
  const std::int64_t flat_id = file_row(flat);

  TimeSeriesMetadata no_length = row_of(short_source);
  no_length.id.reset();
  no_length.name = "no length";
  no_length.length.reset();
  const std::int64_t no_length_id = file_row(no_length);

  struct Case {
    std::int64_t id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {too_long,
       "integrity check failed: DeterministicSingleTimeSeries: (count-1)*interval_steps+H = 72 "
       "exceeds total_len = 71"},
      {odd_id,
       "integrity check failed: DeterministicSingleTimeSeries: interval (PT1H30M) is not an "
       "integer multiple of resolution (PT1H)"},
      {flat_id, "integrity check failed: Scenarios: stored shape [24, 2] must have at least 3 dims"},
      {no_length_id, "integrity check failed: SingleTimeSeries missing length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::vector<std::int64_t> ids = {c.id};
    EXPECT_EQ(error_of(store().read_by_ids(ids, {})).message(), c.message);
  }
}

// Takes the re-anchoring rule through a real read. The stored steps fall on January 31, February
// 29, March 31 and April 30, so two steps from February 29 are refused and one step alone is
// returned.
TEST_P(StoreReadTest, MonthlySliceMustRegenerateItsGrid) {
  const Timestamp jan31 = *Timestamp::from_civil(2024, 1, 31);
  const Timestamp feb29 = *Timestamp::from_civil(2024, 2, 29);
  const std::int64_t id = add_one(store(), 1, single("m", ramp(4), jan31, Period::months(1)));
  const CoreError e = error_of(store().read_by_id(id, window(feb29, 2)));
  EXPECT_NE(e.message().find("a P1M slice starting at timestep 1"), std::string::npos)
      << e.message();
  EXPECT_EQ(must(store().read_by_id(id, window(feb29, 1))),
            TimeSeriesValue(single("m", {1}, feb29, Period::months(1))));
}

TEST_P(StoreReadTest, OwnerAndMissingIds) {
  const std::int64_t id = add_one(store(), 1, single("s", ramp(3)));
  // The owner number matches and just the category differs, so both parts have to agree before a
  // read is allowed.
  EXPECT_EQ(error_of(store().read_by_id_for_owner(id, 1, OwnerCategory::SupplementalAttribute, {}))
                .message(),
            fmt::format("association {} belongs to owner 1 (Component), not to the expected "
                        "owner 1 (SupplementalAttribute)",
                        id));
  EXPECT_EQ(error_of(store().read_by_id_for_owner(id, 2, OwnerCategory::Component, {})).kind(),
            CoreError::Kind::OwnerMismatch);
  EXPECT_TRUE(store().read_by_id_for_owner(id, 1, OwnerCategory::Component, {}));
  EXPECT_EQ(error_of(store().read_by_id(id + 100, {})).message(), "time series not found");
  // One good id and one unknown id: the whole call fails, and the good one is not returned on its
  // own.
  const std::vector<std::int64_t> ids = {id, id + 100};
  EXPECT_EQ(error_of(store().read_by_ids(ids, {})).kind(), CoreError::Kind::NotFound);
  EXPECT_EQ(error_of(store().list_metadata_by_ids(ids)).kind(), CoreError::Kind::NotFound);
}

TEST_P(StoreReadTest, ManyIdsInGivenOrderWithOneBackendRead) {
  const std::int64_t a = add_one(store(), 1, single("a", ramp(3)));
  const std::int64_t b = add_one(store(), 1, single("b", ramp(3, 10)));
  const std::int64_t n = add_one(store(), 1, nonseq("n", {at_hour(0), at_hour(4)}, {1, 2}));
  const std::int64_t d = add_one(store(), 1, deterministic("d", 2, 2));
  // Put in place after the adds, so the recorded sizes come from the reads below.
  SpyBackend& spy = spy_on(store());
  // Neither the order of adding nor free of repeats: b is asked for twice, and the results have to
  // line up with this list position by position.
  const std::vector<std::int64_t> ids = {b, n, a, d, b};
  const std::vector<TimeSeriesValue> values = must(store().read_by_ids(ids, {}));
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0], TimeSeriesValue(single("b", ramp(3, 10))));
  EXPECT_EQ(values[1], TimeSeriesValue(nonseq("n", {at_hour(0), at_hour(4)}, {1, 2})));
  EXPECT_EQ(values[2], TimeSeriesValue(single("a", ramp(3))));
  EXPECT_EQ(values[3], TimeSeriesValue(deterministic("d", 2, 2)));
  EXPECT_EQ(values[4], values[0]);
  // A single element means the backend got one batched call for the whole list, not one call per
  // id.
  EXPECT_EQ(spy.read_arrays_sizes, (std::vector<std::size_t>{3}));

  EXPECT_TRUE(must(store().read_by_ids({}, {})).empty());
  // The spy keeps accumulating, so the earlier 3 is still there. The 0 shows that an empty id list
  // still goes to the backend, with nothing to fetch.
  EXPECT_EQ(spy.read_arrays_sizes, (std::vector<std::size_t>{3, 0}));

  const std::vector<TimeSeriesMetadata> rows = must(store().list_metadata_by_ids(ids));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1].name, "n");
  EXPECT_FALSE(rows[1].timestamps.has_value()) << "metadata reads load no vectors";
  EXPECT_EQ(rows[4].id, b);
}

// The number of bound ids of every row listing by id the connection runs.
int trace_id_listings(unsigned, void* context, void* statement, void*) {
  const std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  // The second test is a prefix check, since rfind from position 0 can match nowhere else. It
  // leaves out a further kind of statement that also filters by an id list, so that just the row
  // listings are counted.
  if (sql.find("AND id IN (") == std::string::npos || sql.rfind("SELECT fs.", 0) == 0) return 0;
  static_cast<std::vector<std::size_t>*>(context)->push_back(
      static_cast<std::size_t>(sqlite3_bind_parameter_count(static_cast<sqlite3_stmt*>(statement))));
  return 0;
}

TEST_P(StoreReadTest, IdListsLongerThanOneQuery) {
  std::vector<AddItem> items;
  // Each series holds its own index as its one value, which lets the final loop tell exactly which
  // series landed at which position.
  for (int i = 0; i < 1201; ++i) items.push_back(item(i, single("s", {double(i)})));
  std::vector<std::int64_t> ids = must(store().add_time_series_bulk(std::move(items)));
  // Reversed so that a result in insertion order would fail: position i has to hold the value 1200
  // - i.
  std::reverse(ids.begin(), ids.end());
  // A repeat of the first id, making 1202 requested ids for 1201 distinct ones.
  ids.push_back(ids.front());
  std::vector<std::size_t> listings;
  sqlite3_trace_v2(store().catalog.connection().raw(), SQLITE_TRACE_STMT, trace_id_listings,
                   &listings);
  std::vector<TimeSeriesValue> values = must(store().read_by_ids(ids, {}));
  // Switches tracing off as soon as the read is done: the callback holds a pointer to the local
  // listings vector, and later statements must not be added to it.
  sqlite3_trace_v2(store().catalog.connection().raw(), 0, nullptr, nullptr);
  // 500 + 500 + 201 = 1201, so the list is split into batches of at most 500 and the repeated id
  // is bound once, although it still gets its own place in the results.
  EXPECT_EQ(listings, (std::vector<std::size_t>{500, 500, 201}));
  ASSERT_EQ(values.size(), 1202u);
  EXPECT_EQ(values.back(), values.front());
  values.pop_back();
  ASSERT_EQ(values.size(), 1201u);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(std::get<SingleTimeSeries>(values[i]).data, f64_array({double(1200 - i)}));
  }
}

TEST_P(StoreReadTest, ZonelessAndAwareSeriesDoNotShareOneBound) {
  SingleTimeSeries wall = single("wall", ramp(3));
  wall.time_reference = TimeReference::zoneless();
  const std::int64_t aware = add_one(store(), 2, single("aware", ramp(3)));
  const std::int64_t zoneless = add_one(store(), 1, wall);
  // The placeholder takes the name of the entry point, as both reads report the same conflict.
  // Because the text is a runtime string, it has to go through fmt::runtime instead of fmt's
  // compile-time format check.
  const std::string message =
      "invalid parameter: {}: the selection mixes zoneless series with series that record "
      "instants, and the two cannot share one time bound. \"wall\" on owner 1 is zoneless; \"aware\" on "
      "owner 2 is not. Split the call, or narrow it with ListFilter::zoneless.";
  // The aware series comes first here, yet the message names the zoneless one first: its wording
  // follows the role of each series, not its place in the list.
  const std::vector<std::int64_t> ids = {aware, zoneless};
  EXPECT_EQ(error_of(store().read_by_ids_range(ids, TimeRange{t0(), at_hour(1)})).message(),
            fmt::format(fmt::runtime(message), "read_by_ids_range"));
  // A window with a start counts as a shared time bound just as a range does, so it is refused for
  // the same reason.
  EXPECT_EQ(error_of(store().read_by_ids(ids, window(t0()))).message(),
            fmt::format(fmt::runtime(message), "read_by_ids"));
  // Without a start there is no shared bound to check.
  EXPECT_EQ(must(store().read_by_ids(ids, window(std::nullopt, 2))).size(), 2u);

  // On its own the zoneless series is readable, given a range whose zoneless flag is set to match.
  // Hours 0 to 2 cover two of its three steps.
  const std::vector<std::int64_t> only_wall = {zoneless};
  EXPECT_EQ(std::get<SingleTimeSeries>(
                must(store().read_by_ids_range(only_wall, TimeRange{t0(), at_hour(2), true})).front())
                .length,
            2u);
}

}  // namespace
}  // namespace kestrelbay
