// Forecast derivation: DeterministicSingleTimeSeries views planned once per
// resolution from the shared static grid and filed as rows naming the
// SingleTimeSeries' array; and the forecast parameters of a store.
#include <fmt/format.h>

#include "store/forecast.hpp"
#include "store_series_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::series_testing;

// The start defaults to t0(), so grids built without one share their first instant. Tests on
// calendar clamping or on differing starts pass their own.
StaticGrid grid(Period resolution, std::int64_t length, Timestamp start = t0()) {
  return StaticGrid{resolution, length, start};
}

TEST(TransformPlanning, WindowCountsAndRefusals) {
  const Timestamp jan31 = *Timestamp::from_civil(2024, 1, 31);
  const Timestamp jan1 = *Timestamp::from_civil(2024, 1, 1);
  // One planning request with its expected outcome. An empty message means the request must plan
  // and count is checked; otherwise the whole refusal text must match and count is ignored.
  struct Case {
    std::string label;
    std::vector<StaticGrid> grids;
    Period horizon;
    Period interval;
    std::uint64_t count;  // of the first grid, when planned
    std::string message;
  };
  const Period h24 = hours(24);
  // For a positive interval the count is (length - horizon steps) / interval steps + 1, rounded
  // down. With 48 hourly values and a 24-step horizon, an interval of 12 gives 24 / 12 + 1 = 3 and
  // an interval of 5 gives 4 + 1 = 5, leaving the last 4 steps uncovered. On the grid from January
  // 31, a two-month window starting on February 29 would step to March 29 while the source holds
  // March 31; windows of one step have no second date to get wrong, so all 4 are planned.
  const std::vector<Case> cases = {
      {"hourly interval", {grid(hourly(), 48)}, h24, hourly(), 25, ""},
      {"twelve hours", {grid(hourly(), 48)}, h24, hours(12), 3, ""},
      {"five hours drops the remainder", {grid(hourly(), 48)}, h24, hours(5), 5, ""},
      {"zero interval over the whole series", {grid(hourly(), 24)}, h24, Period::fixed_millis(0), 1, ""},
      {"interval equal to a whole-series horizon", {grid(hourly(), 24)}, h24, h24, 1, ""},
      {"interval longer than the horizon", {grid(hourly(), 48)}, h24, hours(36), 0,
       fmt::format("invalid parameter: interval {} is longer than the horizon {}, which would "
                   "leave gaps between windows",
                   hours(36).to_iso8601(), h24.to_iso8601())},
      {"calendar horizon on a fixed grid", {grid(hourly(), 48)}, Period::months(2), Period::months(1), 0,
       fmt::format("invalid parameter: horizon P2M is not evenly divisible by resolution {}",
                   hourly().to_iso8601())},
      {"zero horizon", {grid(hourly(), 48)}, Period::fixed_millis(0), Period::fixed_millis(0), 0,
       fmt::format("invalid parameter: horizon PT0S is not evenly divisible by resolution {}",
                   hourly().to_iso8601())},
      {"interval off the resolution", {grid(hourly(), 48)}, h24, Period::fixed_millis(90 * 60'000), 0,
       fmt::format("invalid parameter: interval {} must be zero or a positive integer multiple "
                   "of resolution {}",
                   Period::fixed_millis(90 * 60'000).to_iso8601(), hourly().to_iso8601())},
      {"horizon past the series", {grid(hourly(), 12)}, h24, hourly(), 0,
       fmt::format("invalid parameter: horizon {} (24 steps) exceeds the SingleTimeSeries "
                   "length (12) at resolution {}",
                   h24.to_iso8601(), hourly().to_iso8601())},
      {"zero interval short of the series", {grid(hourly(), 48)}, h24, Period::fixed_millis(0), 0,
       fmt::format("invalid parameter: a zero interval derives a single window covering the "
                   "whole series, but horizon {} (24 steps) does not span the SingleTimeSeries "
                   "length (48) at resolution {}",
                   h24.to_iso8601(), hourly().to_iso8601())},
      {"month-end grid", {grid(Period::months(1), 4, jan31)}, Period::months(2), Period::months(1), 0,
       "invalid parameter: cannot derive DeterministicSingleTimeSeries at resolution P1M: the "
       "source grid steps from 2024-01-31 00:00:00 UTC, whose day of month is clamped by shorter "
       "months, so window 1 could not describe the source's own timestamps -- it would carry "
       "their values under different dates. Anchor the series on a day every month has, or "
       "store its instants explicitly with NonSequentialTimeSeries."},
      {"month-start grid", {grid(Period::months(1), 4, jan1)}, Period::months(2), Period::months(1), 3, ""},
      {"single-step month windows", {grid(Period::months(1), 4, jan31)}, Period::months(1),
       Period::months(1), 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto plan = plan_single_time_series_transform(c.grids, c.horizon, c.interval);
    // The refusal branch must leave the loop body here, because the lines below dereference a plan
    // that does not exist.
    if (!c.message.empty()) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    const WindowPlan w = must(find_static_grid(*plan, c.grids.front().resolution));
    EXPECT_EQ(w.count, c.count);
    // The window keeps the interval as requested, so a zero interval stays zero and is not
    // replaced by the horizon.
    EXPECT_EQ(w.interval, c.interval);
  }
}

// The first grid is the reference: both refusals name it first and then the grid that disagrees
// with it.
TEST(TransformPlanning, EveryGridMustShareTheFirstGridsWindows) {
  const Timestamp jan1 = *Timestamp::from_civil(2024, 1, 1);
  const Timestamp later = *Timestamp::from_civil(2024, 1, 2);
  // Twelve steps of two hours span 24 hours and hold one 24-hour window, while 48 hourly steps
  // hold two. Each grid would plan by itself, so only the comparison between them can refuse.
  const std::vector<StaticGrid> spans = {grid(hours(2), 12, jan1), grid(hourly(), 48, jan1)};
  EXPECT_EQ(error_of(plan_single_time_series_transform(spans, hours(24), hours(24))).message(),
            fmt::format("invalid parameter: transform would produce forecasts with different window "
                        "parameters per resolution: {} gives count 1 at interval {}, {} gives count 2 "
                        "at interval {}",
                        hours(2).to_iso8601(), hours(24).to_iso8601(), hourly().to_iso8601(),
                        hours(24).to_iso8601()));
  // Both grids now span 48 hours and give two windows each, which leaves the start as the only
  // difference.
  const std::vector<StaticGrid> starts = {grid(hours(2), 24, jan1), grid(hourly(), 48, later)};
  EXPECT_EQ(error_of(plan_single_time_series_transform(starts, hours(24), hours(24))).message(),
            fmt::format("invalid parameter: transform is not supported when SingleTimeSeries have "
                        "different initial timestamps: 2024-01-01 00:00:00 UTC at resolution {} vs "
                        "2024-01-02 00:00:00 UTC at resolution {}",
                        hours(2).to_iso8601(), hourly().to_iso8601()));
}

// Window steps are worked out per resolution: 24 hours is 12 steps of the two-hour grid and 24 of
// the hourly one. Lengths 24 and 48 therefore both give (length - horizon) / interval + 1 = 2.
TEST(TransformPlanning, EachResolutionGetsItsOwnCount) {
  const std::vector<StaticGrid> grids = {grid(hours(2), 24), grid(hourly(), 48)};
  const TransformPlan plan = must(plan_single_time_series_transform(grids, hours(24), hours(24)));
  EXPECT_EQ(must(find_static_grid(plan, hourly())).count, 2u);
  EXPECT_EQ(must(find_static_grid(plan, hours(2))).count, 2u);
  // Looking up a resolution that was not planned is an integrity error, not an empty result or a
  // count of zero.
  EXPECT_EQ(error_of(find_static_grid(plan, hours(3))).message(),
            fmt::format("integrity check failed: no static grid was derived for resolution {}",
                        hours(3).to_iso8601()));
  // Having no grids is a success flagged by nothing_to_plan. The store test below depends on the
  // same idea when it transforms an empty store and expects 0.
  EXPECT_TRUE(must(plan_single_time_series_transform({}, hours(24), hours(24))).nothing_to_plan);
  // Default metadata carries no resolution. The second argument only supplies the operation name
  // that the message starts with.
  EXPECT_EQ(error_of(require_resolution(TimeSeriesMetadata{}, "transform_single_time_series")).message(),
            "integrity check failed: transform_single_time_series missing resolution");
}

class StoreForecastTest : public SeriesStoreTest {
 protected:
  // Returns how many views were filed. It unwraps the result with must, so tests that expect a
  // refusal call the store directly instead.
  std::uint64_t transform(Period horizon, Period interval,
                          std::optional<OwnerCategory> category = std::nullopt) {
    return must(store().transform_single_time_series(horizon, interval, category, std::nullopt));
  }
  // Lists the derived views alone. The exclusion test needs this, since it expects an empty list
  // while a stored Deterministic is in the catalog.
  std::vector<TimeSeriesMetadata> views() {
    ListFilter f;
    f.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
    f.type_exact = true;
    return must(store().catalog.list_entries(f));
  }
};
KB_SERIES_STORE_KINDS(StoreForecastTest);

TEST_P(StoreForecastTest, DerivedViewsShareTheSourceArray) {
  Store& s = store();
  EXPECT_EQ(transform(hours(24), hours(12)), 0u) << "no SingleTimeSeries yet";
  const FeatureMap features = {{"scenario", FeatureValue(std::string("base"))}};
  // The two ramps differ in their values, so the sources have two distinct arrays, and only owner
  // 1 has features. Both facts fix the SQL counts expected below.
  add_one(s, 1, single("load", ramp(48)), features);
  add_one(s, 2, single("load", ramp(48, 100)));
  // The spy goes in after the sources are added, so its counters cover the derivation alone.
  SpyBackend& spy = spy_on(s);
  EXPECT_EQ(transform(hours(24), hours(12)), 2u);
  // Call counts cannot be negative, so a zero sum proves that the derivation made none of these
  // three backend calls.
  EXPECT_EQ(spy.put_array_calls + spy.put_packed_block_calls + spy.flush_calls, 0);
  // Four rows now name two arrays, because each view repeats its source's data_hash. The view of
  // owner 1 likewise reuses the feature set already filed for its source.
  EXPECT_EQ(scalar(s, "SELECT COUNT(DISTINCT data_hash) FROM time_series_associations"), 2);
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM feature_sets"), 1);

  const std::vector<TimeSeriesMetadata> rows = views();
  ASSERT_EQ(rows.size(), 2u);
  for (const TimeSeriesMetadata& row : rows) {
    // (48 - 24) / 12 + 1 = 3 windows. The length checked further down stays the source's 48, not
    // the 24 steps of one window.
    EXPECT_EQ(row.count, 3u);
    EXPECT_EQ(row.horizon, hours(24));
    EXPECT_EQ(row.interval, hours(12));
    EXPECT_EQ(row.length, 48u);
  }
  // The order of the listing is not assumed, so the row of owner 1 is picked by its id.
  const TimeSeriesMetadata& first = rows[0].owner_id == 1 ? rows[0] : rows[1];
  EXPECT_EQ(first.features, features);
  // Reading a view by id yields a Deterministic value, with the windows cut from the source array.
  const Deterministic det = std::get<Deterministic>(must(s.read_by_id(*first.id, {})));
  EXPECT_EQ(det.count, 3u);
  // Values lie step by step with the windows side by side, so step s of window w is at s * 3 + w.
  // The last index, 23 * 3 + 2 = 71, closes the 72 values and holds 24 + 23 = 47.
  const std::vector<double> v = det.data.as_f64_values().value();
  // Window 2 starts at step 24.
  EXPECT_EQ(v[0 * 3 + 2], 24.0);
  EXPECT_EQ(v[23 * 3 + 2], 47.0);
}

TEST_P(StoreForecastTest, RepeatedDerivationSkipsOrRefuses) {
  Store& s = store();
  add_one(s, 1, single("a", ramp(48)));
  EXPECT_EQ(transform(hours(24), hours(24)), 1u);
  add_one(s, 2, single("b", ramp(48, 1)));
  // The view of 'a' already exists with the same horizon and interval, so it is skipped without an
  // error and only 'b' counts.
  EXPECT_EQ(transform(hours(24), hours(24)), 1u) << "only the new series";
  EXPECT_EQ(transform(hours(24), hours(24)), 0u);
  const std::int64_t rows = row_count(s);
  // A 48-hour horizon fits the 48 steps once, so planning would succeed. The refusal comes from
  // the existing view at the same interval with another horizon.
  EXPECT_EQ(error_of(s.transform_single_time_series(hours(48), hours(24), std::nullopt, std::nullopt))
                .message(),
            fmt::format("invalid parameter: cannot derive DeterministicSingleTimeSeries for 'a' at "
                        "interval {0}: a view with horizon {0} already exists (requested {1}); "
                        "remove it first or transform at a different interval",
                        hours(24).to_iso8601(), hours(48).to_iso8601()));
  // A refused derivation files nothing, for 'a' or for 'b'.
  EXPECT_EQ(row_count(s), rows);
}

TEST_P(StoreForecastTest, DeterministicAndDerivedViewExcludeEachOther) {
  Store& s = store();
  add_one(s, 1, single("s", ramp(48)));
  add_one(s, 2, single("s", ramp(48, 1)));
  add_one(s, 2, deterministic("s", 24, 2, 12));
  // The stored Deterministic of owner 2 has a 12-hour interval and the request asks for 24, yet
  // they still conflict: exclusion goes by series, not by interval.
  EXPECT_EQ(error_of(s.transform_single_time_series(hours(24), hours(24), std::nullopt, std::nullopt))
                .message(),
            "invalid parameter: cannot derive DeterministicSingleTimeSeries for 's': a "
            "Deterministic forecast of the same series already exists; they are mutually "
            "exclusive");
  // Owner 1 had no conflict, but it gets no view either: one conflicting series refuses the whole
  // derivation.
  EXPECT_TRUE(views().empty());

  // And the other way round: once owner 1 has a view, a Deterministic of the
  // same series cannot be added, whatever its interval, on either path.
  must(s.remove_by_filter([] { ListFilter f; f.owner_id = 2; return f; }()));
  EXPECT_EQ(transform(hours(24), hours(24)), 1u);
  const std::string refusal =
      "invalid parameter: cannot add Deterministic 's': a DeterministicSingleTimeSeries of the "
      "same series already exists; they are mutually exclusive";
  EXPECT_EQ(error_of(s.add_time_series(1, "Generator", OwnerCategory::Component,
                                       deterministic("s", 24, 2, 6), {}))
                .message(),
            refusal);
  // The first item is valid by itself and the conflict is in the second, so the bulk path must
  // check each item and not just the first.
  std::vector<AddItem> items;
  items.push_back(item(1, single("other", ramp(48, 7))));
  items.push_back(item(1, deterministic("s", 24, 2, 12)));
  EXPECT_EQ(error_of(s.add_time_series_bulk(std::move(items))).message(), refusal);
  EXPECT_TRUE(add_one(s, 1, deterministic("s", 24, 2, 12), {{"k", FeatureValue(true)}}) > 0)
      << "another feature set is another series";
}

TEST_P(StoreForecastTest, CategoryAndTransactionsScopeTheDerivation) {
  Store& s = store();
  add_one(s, 1, single("c", ramp(24)));
  // Both series belong to owner id 1, so the category is what separates them, and the filtered
  // transform must return 1 rather than 2.
  must(s.add_time_series(1, "Attr", OwnerCategory::SupplementalAttribute, single("a", ramp(24, 1)), {}));
  must(s.begin_transaction());
  // A zero interval is accepted because the 24-hour horizon spans the whole 24-step series, giving
  // a single window.
  EXPECT_EQ(transform(hours(24), Period::fixed_millis(0), OwnerCategory::SupplementalAttribute), 1u);
  EXPECT_EQ(views().front().owner_category, OwnerCategory::SupplementalAttribute);
  EXPECT_EQ(views().front().count, 1u);
  // Views are catalog rows written inside the transaction, so a rollback takes them away again.
  must(s.rollback_transaction());
  EXPECT_TRUE(views().empty());
}

TEST_P(StoreForecastTest, ForecastParameters) {
  Store& s = store();
  // A store without forecasts answers with default parameters, not with an error.
  EXPECT_EQ(must(s.get_forecast_parameters(std::nullopt, std::nullopt)), ForecastParameters{});
  add_one(s, 1, single("s", ramp(48)));
  transform(hours(24), hours(12));
  const ForecastParameters derived{hours(24), hours(12), 3, hourly(), t0()};
  EXPECT_EQ(must(s.get_forecast_parameters(std::nullopt, std::nullopt)), derived);

  add_one(s, 2, deterministic("d", 6, 4, 6));
  const ForecastParameters stored{hours(6), hours(6), 4, hourly(), t0()};
  // With no filter, the stored Deterministic is reported instead of the derived view. Asking for
  // the view's 12-hour interval selects it, and a resolution that no forecast has gives the
  // defaults again.
  EXPECT_EQ(must(s.get_forecast_parameters(std::nullopt, std::nullopt)), stored);
  EXPECT_EQ(must(s.get_forecast_parameters(hourly(), hours(12))), derived);
  EXPECT_EQ(must(s.get_forecast_parameters(hours(2), std::nullopt)), ForecastParameters{});
}

TEST_P(StoreForecastTest, ReadOnlyStoreRefusesDerivation) {
  if (!on_file()) GTEST_SKIP() << "only a file store opens read-only";
  add_one(store(), 1, single("s", ramp(48)));
  // The source must be added before this reopen, since the store refuses writes afterwards. Use
  // the returned reference from here on.
  Store& s = reopen(true);
  EXPECT_EQ(error_of(s.transform_single_time_series(hours(24), hours(24), std::nullopt, std::nullopt))
                .kind(),
            CoreError::Kind::ReadOnlyStore);
  // Queries still work on the read-only store, and the default answer shows that the refused call
  // filed no view.
  EXPECT_EQ(must(s.get_forecast_parameters(std::nullopt, std::nullopt)), ForecastParameters{});
}

}  // namespace
}  // namespace kestrelbay
