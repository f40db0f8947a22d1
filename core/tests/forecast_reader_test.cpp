// ForecastReader: building (refusals, uniform window timelines, order, slot
// sharing, read plans) and reading window starts through blocks of windows
// or straight from a static array, on a file store and an in-memory store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "reader/forecast_reader.hpp"
#include "store_series_support.hpp"

namespace kestrelbay::series_testing {
namespace {

// Prefix of the refusals that blame the caller's arguments. The integrity error further down has a
// prefix of its own, so that test spells its message in full.
constexpr const char* kInvalid = "invalid parameter: ";

// Window k of a Deterministic whose data is ramp(h * count) of shape [h, count].
std::vector<double> window_of(std::uint64_t h, std::uint64_t count, std::uint64_t k, double first = 0) {
  // The data is row-major with the windows along the last axis, so window k is column k: one value
  // from each of the h rows, count apart. With h = 2, count = 10 and k = 9 that gives 9 and 19.
  // `first` shifts every value, for forecasts told apart by their offset.
  std::vector<double> out;
  for (std::uint64_t i = 0; i < h; ++i) out.push_back(first + double(i * count + k));
  return out;
}

// Windows in these tests start 24 hours apart from 2024-01-01, so day(k) is also the start of
// window k.
Timestamp day(std::int64_t d) { return at_hour(24 * d); }

// Runs each test once per store kind. The helpers assume the reader's two levels: an entry is one
// forecast of one owner and names the slot that holds its values.
class ForecastReaderTest : public SeriesStoreTest {
 protected:
  std::string refusal(ListFilter filter) { return error_of(store().build_forecast_reader(std::move(filter))).message(); }
  // Goes from entry to slot, so entries that share a slot return the same values. It returns the
  // buffer whether or not the slot is marked filled, which lets a test look at a slot after a
  // failed read.
  std::vector<double> window(ForecastReader& reader, std::size_t entry) {
    return doubles(reader.slots.at(reader.entries.at(entry).slot).window);
  }
};
KB_SERIES_STORE_KINDS(ForecastReaderTest);

// The store is empty here, so the first three cases also show that the filter is checked before
// the search: otherwise they would end in the "no forecasts match" message of the last one.
TEST_P(ForecastReaderTest, FilterRefusals) {
  struct Case {
    const char* name;
    ListFilter filter;
    std::string message;
  };
  const std::vector<Case> cases{
      {"a forecast kind without a resolution", kind_filter(TimeSeriesType::Probabilistic, std::nullopt),
       "build_forecast_reader requires a resolution filter (one resolution per reader)"},
      {"no kind", kind_filter(std::nullopt), "build_forecast_reader requires a forecast time_series_type in the filter"},
      {"a static kind", kind_filter(TimeSeriesType::SingleTimeSeries),
       "build_forecast_reader handles forecast types (Deterministic/DeterministicSingleTimeSeries/Probabilistic/"
       "Scenarios); got SingleTimeSeries"},
      {"nothing stored", kind_filter(TimeSeriesType::Deterministic), "build_forecast_reader: no forecasts match the filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.filter), kInvalid + c.message);
  }
}

TEST_P(ForecastReaderTest, TimelinesMustAgree) {
  // Only the window count differs, 3 against 2; start, resolution and interval are equal. Owner 1
  // sets the reader's timeline and the forecast of owner 2 is the one reported.
  add_one(store(), 1, deterministic("a", 4, 3));
  add_one(store(), 2, deterministic("b", 4, 2));
  EXPECT_EQ(refusal(kind_filter(TimeSeriesType::Deterministic)),
            std::string(kInvalid) +
                "ForecastReader requires a uniform window timeline; forecast 'b' (owner 2) has timeline "
                "(2024-01-01T00:00:00, Fixed(TimeDelta { secs: 3600, nanos: 0 }), Fixed(TimeDelta { secs: 86400, "
                "nanos: 0 }), 2) but the reader timeline is (2024-01-01T00:00:00, Fixed(TimeDelta { secs: 3600, "
                "nanos: 0 }), Fixed(TimeDelta { secs: 86400, nanos: 0 }), 3)");
}

TEST_P(ForecastReaderTest, DerivedViewsJoinDeterministicReadersAndReadTheirStretch) {
  // 96 hourly steps, 48-hour windows every 24 hours: 3 windows.
  const std::int64_t base = add_one(store(), 5, single("load", ramp(96, 1000)));
  must(store().transform_single_time_series(hours(48), hours(24), std::nullopt, hourly()));
  // Added last but for the lower owner, so it must come first among the entries: they are ordered
  // by owner, not by insertion.
  const std::int64_t dense = add_one(store(), 2, deterministic("price", 48, 3));
  ForecastReader both = must(store().build_forecast_reader(kind_filter(TimeSeriesType::Deterministic)));
  ASSERT_EQ(both.entries.size(), 2u);
  EXPECT_EQ(both.entries[0].id, dense);
  // The transform stores the derived view as a row with its own id, beside the static series it
  // reads from.
  EXPECT_NE(both.entries[1].id, base);
  EXPECT_EQ(both.slots.size(), 2u);
  EXPECT_EQ(both.time_series_type, TimeSeriesType::Deterministic);
  // A derived view has no windows stored as such: its plan steps 24 rows from one window to the
  // next and takes 48 rows. Window 2 therefore begins at row 2 * 24 = 48.
  EXPECT_EQ(both.slots[1].plan, ReadPlan::direct(24, 48));

  must(store().forecast_read(both, day(2)));
  EXPECT_EQ(window(both, 0), window_of(48, 3, 2));
  const std::vector<double> stretch = window(both, 1);
  ASSERT_EQ(stretch.size(), 48u);
  EXPECT_EQ(stretch.front(), 1048);  // rows 48 .. 95 of the static array
  EXPECT_EQ(stretch.back(), 1095);
  EXPECT_EQ(both.last_read, day(2));

  // The filter is not symmetric: asking for Deterministic also brings in derived views, asking for
  // the derived kind leaves dense forecasts out.
  ForecastReader derived_only =
      must(store().build_forecast_reader(kind_filter(TimeSeriesType::DeterministicSingleTimeSeries)));
  EXPECT_EQ(derived_only.entries.size(), 1u);
  EXPECT_EQ(derived_only.entries[0].id, both.entries[1].id);
}

// Equal data is read into one slot whoever owns it, while each owner keeps an entry. Entries come
// in owner order 1, 4, 9 and slots are numbered as entries first need them, so the slot indices
// run 0, 1, 0.
TEST_P(ForecastReaderTest, IdenticalForecastsShareOneSlot) {
  add_one(store(), 9, deterministic("price", 4, 3));
  add_one(store(), 1, deterministic("price", 4, 3));
  add_one(store(), 4, deterministic("other", 4, 3, 24, 500));
  ForecastReader reader = must(store().build_forecast_reader(kind_filter(TimeSeriesType::Deterministic)));
  ASSERT_EQ(reader.entries.size(), 3u);
  EXPECT_EQ(reader.slots.size(), 2u);
  EXPECT_EQ(reader.entries[0].slot, 0u);  // owner 1
  EXPECT_EQ(reader.entries[1].slot, 1u);  // owner 4
  EXPECT_EQ(reader.entries[2].slot, 0u);  // owner 9
  must(store().forecast_read(reader, day(1)));
  EXPECT_EQ(window(reader, 0), window_of(4, 3, 1));
  EXPECT_EQ(window(reader, 1), window_of(4, 3, 1, 500));
}

TEST_P(ForecastReaderTest, BlocksAreReadOncePerRunOfWindows) {
  add_one(store(), 1, deterministic("price", 2, 10));
  ForecastReader reader = must(store().build_forecast_reader(kind_filter(TimeSeriesType::Deterministic)));
  EXPECT_EQ(reader.slots[0].windows_per_block, 10u);
  // Ten windows in blocks of 4 give the ranges [0, 4), [4, 8) and [8, 10), the last cut at the
  // window count. Left at 10, one read would serve every step.
  reader.slots[0].windows_per_block = 4;  // as if each window were a quarter of a block
  SpyBackend& spy = spy_on(store());
  struct Step {
    std::int64_t window;
    int block_reads;  // total so far
    std::pair<std::uint64_t, std::uint64_t> block;
  };
  // Windows 1 and 3 lie in the block that window 0 loaded, so the total stays at 1. Window 9 loads
  // [8, 10) and window 5 loads [4, 8). A slot holds one block at a time, so window 1 has to load
  // [0, 4) again, the fourth read.
  for (const Step& s : std::vector<Step>{{0, 1, {0, 4}}, {1, 1, {0, 4}}, {3, 1, {0, 4}}, {9, 2, {8, 10}},
                                         {5, 3, {4, 8}}, {1, 4, {0, 4}}}) {
    SCOPED_TRACE(s.window);
    must(store().forecast_read(reader, day(s.window)));
    EXPECT_EQ(spy.read_window_block_into_calls, s.block_reads);
    EXPECT_EQ(reader.slots[0].cached_block, s.block);
    EXPECT_EQ(window(reader, 0), window_of(2, 10, static_cast<std::uint64_t>(s.window)));
  }
  EXPECT_EQ(spy.contains_array_calls, 2);  // the two reads served from a held block
}

// The first read holds all 5 windows, so day 1 could be answered from memory. The array's presence
// is still checked, and the failure drops the held block with the flags, so that no later read can
// be served from removed data.
TEST_P(ForecastReaderTest, ARemovedArrayIsNotFoundEvenFromAHeldBlock) {
  const std::int64_t id = add_one(store(), 1, deterministic("price", 2, 5));
  ForecastReader reader = must(store().build_forecast_reader(kind_filter(TimeSeriesType::Deterministic)));
  must(store().forecast_read(reader, day(0)));
  must(store().remove_by_ids(std::vector<std::int64_t>{id}));
  EXPECT_EQ(error_of(store().forecast_read(reader, day(1))).kind(), CoreError::Kind::NotFound);
  EXPECT_FALSE(reader.slots[0].cached_block.has_value());
  EXPECT_FALSE(reader.slots[0].is_filled);
  EXPECT_FALSE(reader.last_read.has_value());
}

TEST_P(ForecastReaderTest, AFailureInALaterSlotLeavesTheEarlierOnesUnread) {
  add_one(store(), 1, deterministic("price", 2, 5));
  const std::int64_t later = add_one(store(), 2, deterministic("load", 2, 5, 24, 500));
  ForecastReader reader = must(store().build_forecast_reader(kind_filter(TimeSeriesType::Deterministic)));
  ASSERT_EQ(reader.slots.size(), 2u);
  must(store().forecast_read(reader, day(0)));
  // Owner 2's forecast sits in slot 1, so the next read fills slot 0 with day 1 before it fails.
  must(store().remove_by_ids(std::vector<std::int64_t>{later}));
  EXPECT_EQ(error_of(store().forecast_read(reader, day(1))).kind(), CoreError::Kind::NotFound);
  EXPECT_EQ(window(reader, 0), window_of(2, 5, 1));  // filled, yet not offered
  // No slot may stay marked filled after a failure, or a caller could combine windows of different
  // days.
  for (const WindowSlot& slot : reader.slots) EXPECT_FALSE(slot.is_filled);
  EXPECT_FALSE(reader.last_read.has_value());
}

TEST_P(ForecastReaderTest, InstantsThatAreNoWindowStart) {
  add_one(store(), 1, deterministic("price", 2, 3));
  ForecastReader reader = must(store().build_forecast_reader(kind_filter(TimeSeriesType::Deterministic)));
  // A good read first, so the checks below show that a refused instant withdraws the window
  // offered before it.
  must(store().forecast_read(reader, day(0)));
  struct Case {
    Timestamp when;
    std::string message;
  };
  // Three windows start on days 0 to 2. Day 3 is on the grid but past the end, hour 5 falls
  // between two starts, and hour -24 is on the grid's step but before its origin.
  for (const Case& c : std::vector<Case>{
           {day(3), "timestamp 2024-01-04 00:00:00 UTC (index 3) is past the forecast window extent (3)"},
           {at_hour(5), "timestamp 2024-01-01 05:00:00 UTC is not aligned to the P1D grid starting at 2024-01-01 "
                        "00:00:00 UTC"},
           {at_hour(-24), "timestamp 2023-12-31 00:00:00 UTC is before the P1D grid starting at 2024-01-01 "
                          "00:00:00 UTC"}}) {
    EXPECT_EQ(error_of(store().forecast_read(reader, c.when)).message(), kInvalid + c.message);
    EXPECT_FALSE(reader.slots[0].is_filled);
    EXPECT_FALSE(reader.last_read.has_value());
  }
}

TEST_P(ForecastReaderTest, PercentileAndScenarioWindowsAreCutAlongTheirCountAxis) {
  add_one(store(), 1, probabilistic("p", {10, 50, 90}, 4, 5));
  ForecastReader reader = must(store().build_forecast_reader(kind_filter(TimeSeriesType::Probabilistic)));
  EXPECT_EQ(reader.slots[0].window_shape, (std::vector<std::uint64_t>{3, 4}));
  must(store().forecast_read(reader, day(3)));
  std::vector<double> expected;
  // The data has shape [3, 4, 5] with the count axis last, so a window's 12 values lie 5 apart:
  // window 3 is 3, 8, 13 and so on up to 58.
  for (std::uint64_t o = 0; o < 12; ++o) expected.push_back(double(o * 5 + 3));
  EXPECT_EQ(window(reader, 0), expected);

  add_one(store(), 1, scenarios("s", 2, 3, 4));
  ForecastReader cases = must(store().build_forecast_reader(kind_filter(TimeSeriesType::Scenarios)));
  EXPECT_EQ(cases.slots[0].window_shape, (std::vector<std::uint64_t>{2, 3}));
  must(store().forecast_read(cases, day(0)));
  // Same rule with 4 windows: window 0 takes every fourth value of the 24.
  EXPECT_EQ(window(cases, 0), (std::vector<double>{0, 4, 8, 12, 16, 20}));
}

TEST_P(ForecastReaderTest, ADerivedViewLongerThanItsArrayIsAnIntegrityError) {
  const std::int64_t base = add_one(store(), 1, single("load", ramp(95)));
  // The row goes straight into the catalog as a copy of the static one, with its id cleared and
  // window fields set. Three 48-step windows 24 apart need 2 * 24 + 48 = 96 steps, one more than
  // the array has. The build has to notice, before any window is read.
  TimeSeriesMetadata row = *must(store().catalog.get_by_id(base));
  row.id.reset();
  row.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  row.horizon = hours(48);
  row.interval = hours(24);
  row.count = 3;
  must(store().catalog.insert_copied_association(row));
  EXPECT_EQ(refusal(kind_filter(TimeSeriesType::DeterministicSingleTimeSeries)),
            "integrity check failed: DeterministicSingleTimeSeries 'load' needs 96 underlying steps "
            "((count-1)·interval_steps + H) but the array has 95");
}

TEST_P(ForecastReaderTest, SmallerBlocksReadTheSameWindows) {
  // Every window of three forecasts (one shared by two owners), read with
  // whole blocks and with blocks cut to fit ever smaller budgets.
  add_one(store(), 1, deterministic("price", 3, 7));
  // The offset of 100 makes this data differ from that of owners 1 and 3, so the three forecasts
  // need two slots.
  add_one(store(), 2, deterministic("price", 3, 7, 24, 100));
  add_one(store(), 3, deterministic("price", 3, 7));
  const ListFilter filter = kind_filter(TimeSeriesType::Deterministic);
  ForecastReader whole = must(store().build_forecast_reader(filter));
  ASSERT_EQ(whole.slots.size(), 2u);
  // A window is 3 * 8 = 24 bytes, so two whole blocks of 7 take 336 bytes and every budget here
  // forces a cut. Half of 300 holds 6 windows, half of 100 holds 2, half of 48 holds 1, and a
  // budget of 1 still leaves 1.
  for (const std::uint64_t budget : {std::uint64_t{1}, std::uint64_t{48}, std::uint64_t{100}, std::uint64_t{300}}) {
    SCOPED_TRACE(budget);
    ForecastReader cut = must(store().build_forecast_reader(filter));
    fit_blocks_to_budget(cut.slots, budget);
    for (const WindowSlot& slot : cut.slots) EXPECT_LT(slot.windows_per_block, 7u);
    // Steps forward, jumps ahead, goes back and returns to the start, so reads hit held blocks as
    // well as replace them.
    for (std::int64_t d : {0, 1, 2, 6, 3, 5, 4, 0}) {
      must(store().forecast_read(whole, day(d)));
      must(store().forecast_read(cut, day(d)));
      for (std::size_t e = 0; e < whole.entries.size(); ++e) EXPECT_EQ(window(cut, e), window(whole, e));
    }
  }
}

TEST(FitBlocksToBudget, EachBlockedSlotGetsAnEqualShare) {
  // Slots of windows of 3 f64 values (24 bytes); a Direct slot is left as it is.
  auto slot = [](ReadPlan plan, std::uint64_t per_block) {
    WindowSlot s;
    s.plan = plan;
    s.dtype = Dtype::F64;
    s.window_shape = {3};
    s.windows_per_block = per_block;
    return s;
  };
  struct Case {
    std::uint64_t budget;
    std::vector<std::uint64_t> expected;  // windows per block of the slots
  };
  // Shares are counted over the two blocked slots only: 2,400 / 2 = 1,200 bytes is 50 windows of
  // 24 bytes, where a third share for the direct slot would leave 33. A budget of 100 gives 50
  // bytes each, so 2 windows; 10 gives less than one window and is raised to 1.
  for (const Case& c : std::vector<Case>{{1'000'000, {100, 50, 1}},  // fits: unchanged
                                         {3'600, {100, 50, 1}},      // 2,400 + 1,200 bytes: exactly fits
                                         {2'400, {50, 50, 1}},       // a share of 1,200 bytes each
                                         {100, {2, 2, 1}},
                                         {10, {1, 1, 1}}}) {       // at least one window
    SCOPED_TRACE(c.budget);
    std::vector<WindowSlot> slots{slot(ReadPlan::blocked(1), 100), slot(ReadPlan::blocked(1), 50),
                                  slot(ReadPlan::direct(1, 3), 1)};
    fit_blocks_to_budget(slots, c.budget);
    std::vector<std::uint64_t> got;
    for (const WindowSlot& s : slots) got.push_back(s.windows_per_block);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(WindowsPerBlock, AsManyWholeWindowsAsFitInOneMebibyte) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::uint64_t axis;
    std::uint64_t expected;
  };
  // A window of 24 values is 192 bytes, and 1,048,576 / 192 rounds down to 5461; 365 such windows
  // fit whole, so the count is the limit. A window of 200000 values exceeds the mebibyte and still
  // gets a block of 1. An axis outside the shape or a count of zero also gives 1, and windows of
  // zero bytes give the full count without a division by zero.
  for (const Case& c : std::vector<Case>{{{24, 365}, 1, 365},
                                         {{24, 10000}, 1, 5461},
                                         {{1, 2}, 1, 2},
                                         {{200000, 3}, 1, 1},
                                         {{24, 3}, 2, 1},
                                         {{24, 0}, 1, 1},
                                         {{0, 7}, 1, 7}}) {
    EXPECT_EQ(windows_per_block(c.shape, c.axis, Dtype::F64), c.expected);
  }
}

}  // namespace
}  // namespace kestrelbay::series_testing
