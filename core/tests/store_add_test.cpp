// Adding series: validation before anything is written, deduplicated arrays,
// the single and the bulk path, and calls that fail leaving neither rows nor
// newly stored arrays behind.
#include <fmt/format.h>

#include <cmath>

#include "codec/worker_pool.hpp"

#include "store_series_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::series_testing;

// ---- Validation ----

struct ValidationCase {
  // Shown through SCOPED_TRACE when a check fails, since every row runs through the same few
  // assertions and a line number alone would not tell them apart.
  std::string label;
  // Builds the series only when the loop reaches the row. The lambdas capture the test's locals by
  // reference, so a case can adjust fields after the helper has produced a consistent series.
  std::function<TimeSeriesValue()> series;
  std::string expected;  // the full message; empty when the series passes
  // Stays empty except in the reserved-name row, which needs a feature because that rule concerns
  // the features passed with the item, not the series itself.
  FeatureMap features = {};
};

// Takes the series by value, so the caller's copy is untouched and a helper's temporary can be
// passed straight in.
SingleTimeSeries zoned(SingleTimeSeries s, TimeReference reference) {
  s.time_reference = std::move(reference);
  return s;
}

// `field` is the period that broke the rule, "resolution" for a plain grid and "interval" for a
// forecast. The period is printed through to_iso8601(), so a negative or monthly one appears
// exactly as the library spells it.
std::string calendar_message(const std::string& name, const Period& p, const std::string& field,
                             const std::string& reference) {
  return fmt::format(
      "invalid parameter: series {}: a {} {} cannot be combined with the time reference {}. A "
      "period of a day or more is a span of instants, so on a zone that observes daylight "
      "saving it drifts away from the local clock it looks like -- a daily grid from local "
      "midnight lands an hour earlier after each transition, and a monthly one steps the UTC "
      "calendar. Either build it from the timeline you have (SingleTimeSeries::from_timestamps, "
      "which infers the period and proves the instants lie on it), or store an explicit "
      "instant per value with NonSequentialTimeSeries. Sub-daily periods are unaffected: an "
      "hourly grid in a DST zone is exactly the local clock.",
      name, p.to_iso8601(), field, reference);
}

// `subject` carries the type, the field and, for explicit instants, a zero-based index: the third
// timestamp is reported as "timestamp 2".
std::string finer_message(const std::string& subject, Timestamp t) {
  return fmt::format(
      "invalid parameter: {} {} is finer than a millisecond; the store records instants to the "
      "millisecond, as it does periods. Truncate to a whole millisecond, or scale the unit and "
      "record it in `units`.",
      subject, t);
}

// `finding` names the first instant out of range and its position. For an hourly grid starting at
// 22:00 on 9999-12-31, three values put step 2 at 22:00 + 2 h, which is year 10000 and refused;
// two values end at 23:00 and pass.
std::string range_message(const std::string& series, const std::string& finding) {
  return "invalid parameter: " + series + ": " + finding +
         ", outside the years 0001 to 9999 the catalog holds (0001-01-01 00:00:00 UTC to 9999-12-31 23:59:59.999 "
         "UTC, the range its RFC 3339 text and Python's datetime share)";
}

// Adds to the sub-second part only and never carries into the seconds. The result of from_unix is
// dereferenced unchecked, so the sum must stay a sub-second value it accepts; 500 micros on a
// whole second gives 500,000 ns.
Timestamp with_micros(Timestamp t, std::uint32_t micros) {
  return *Timestamp::from_unix(t.unix_seconds(), t.subsec_nanos() + micros * 1000);
}

// Validation reports one error per item, so the order of the rules is part of what is tested. A
// row that breaks two rules at once pins which is checked first; the others keep everything else
// consistent so that only the intended rule can fire.
TEST(SeriesValidation, RefusesTheFirstBrokenRuleWithItsMessage) {
  // A fixed span of 24 hours, not a calendar unit. The zone rule goes by length, which is why 23
  // hours passes and -24 hours is refused as a day-long period instead of as a non-positive
  // resolution.
  const Period day = hours(24);
  const TimeReference denver = TimeReference::zone("America/Denver");
  const Timestamp half_ms = with_micros(t0(), 500);
  // Messages are compared whole, so rewording one in the validator means changing it here or in
  // the helpers above. An empty expected string means the series must be accepted.
  const std::vector<ValidationCase> cases = {
      {"daily grid on a zone",
       [&] { return TimeSeriesValue(zoned(single("s", ramp(3), t0(), day), denver)); },
       calendar_message("s", day, "resolution", "America/Denver")},
      {"23-hour grid on a zone",
       [&] { return TimeSeriesValue(zoned(single("s", ramp(3), t0(), hours(23)), denver)); }, ""},
      {"negative day on a zone counts its length",
       [&] { return TimeSeriesValue(zoned(single("s", ramp(3), t0(), hours(-24)), denver)); },
       calendar_message("s", hours(-24), "resolution", "America/Denver")},
      {"monthly grid on a zone",
       [&] { return TimeSeriesValue(zoned(single("s", ramp(3), t0(), Period::months(1)), denver)); },
       calendar_message("s", Period::months(1), "resolution", "America/Denver")},
      {"daily grid in UTC",
       [&] { return TimeSeriesValue(zoned(single("s", ramp(3), t0(), day), TimeReference::utc())); },
       ""},
      {"daily grid zoneless",
       [&] {
         return TimeSeriesValue(zoned(single("s", ramp(3), t0(), day), TimeReference::zoneless()));
       },
       ""},
      {"daily grid without a time reference",
       [&] { return TimeSeriesValue(single("s", ramp(3), t0(), day)); }, ""},
      {"daily grid at a fixed offset",
       [&] {
         // The argument is in minutes: 300 is the offset that the warning test below sees spelled
         // "+05:00". A fixed offset has no transitions, so a 24-hour step keeps its local hour and
         // passes where a zone does not.
         return TimeSeriesValue(zoned(single("s", ramp(3), t0(), day), TimeReference::fixed_offset(300)));
       },
       ""},
      {"forecast on a zone fails on its interval",
       [&] {
         // The steps of this forecast are hourly, which a zone allows, but its windows start a day
         // apart. The refusal must therefore name the interval and not the resolution.
         Deterministic f = deterministic("f", 24, 2);
         f.time_reference = denver;
         return TimeSeriesValue(f);
       },
       calendar_message("f", day, "interval", "America/Denver")},
      {"initial timestamp half a millisecond past",
       [&] { return TimeSeriesValue(single("s", ramp(3), half_ms)); },
       finer_message("SingleTimeSeries initial_timestamp", half_ms)},
      {"forecast initial timestamp half a millisecond past",
       [&] {
         Deterministic f = deterministic("f", 2, 1);
         f.initial_timestamp = half_ms;
         return TimeSeriesValue(f);
       },
       finer_message("Deterministic initial_timestamp", half_ms)},
      {"third timestamp finer than a millisecond",
       [&] {
         // One microsecond past the hour is enough to be refused. The first two timestamps are
         // whole, so the reported index shows that every entry is examined, not just the first.
         const Timestamp third = with_micros(at_hour(2), 1);
         return TimeSeriesValue(nonseq("n", {at_hour(0), at_hour(1), third}, ramp(3)));
       },
       finer_message("NonSequentialTimeSeries timestamp 2", with_micros(at_hour(2), 1))},
      {"equal timestamps, also finer: the order wins",
       [&] {
         NonSequentialTimeSeries n = nonseq("n", {at_hour(0), at_hour(1)}, ramp(2));
         // Replaces the valid pair with two equal instants that are also too fine. Count, length
         // and data still agree, so the outcome depends only on whether order or precision is
         // checked first.
         n.timestamps = {with_micros(at_hour(0), 1), with_micros(at_hour(0), 1)};
         return TimeSeriesValue(n);
       },
       "invalid parameter: timestamps must be strictly increasing"},
      {"timestamps, length and data disagree",
       [&] {
         NonSequentialTimeSeries n = nonseq("n", {at_hour(0), at_hour(1)}, ramp(2));
         // Two timestamps and two values remain, so the declared length is the only one of the
         // three numbers that disagrees.
         n.length = 3;
         return TimeSeriesValue(n);
       },
       "invalid parameter: timestamp count, length, and data length must match"},
      {"breakpoints out of order",
       [&] {
         PersistentTimeSeries p = persistent("p", {at_hour(0), at_hour(1)}, ramp(2));
         // Set after construction, so the count still matches the length and the data, and only
         // the order is wrong.
         p.timestamps = {at_hour(1), at_hour(0)};
         return TimeSeriesValue(p);
       },
       "invalid parameter: PersistentTimeSeries breakpoints must be strictly increasing"},
      {"breakpoints and length disagree",
       [&] {
         PersistentTimeSeries p = persistent("p", {at_hour(0), at_hour(1)}, ramp(2));
         p.length = 1;
         return TimeSeriesValue(p);
       },
       "invalid parameter: PersistentTimeSeries breakpoint count, length, and data length must "
       "match"},
      {"breakpoint finer than a millisecond",
       [&] {
         PersistentTimeSeries p = persistent("p", {at_hour(0), at_hour(1)}, ramp(2));
         // Three microseconds on the second breakpoint, reported with the zero-based index 1. The
         // order stays strictly increasing, so the precision rule is the one reached.
         p.timestamps[1] = with_micros(at_hour(1), 3);
         return TimeSeriesValue(p);
       },
       finer_message("PersistentTimeSeries breakpoint 1", with_micros(at_hour(1), 3))},
      // Instants the catalog holds: refused before anything is written.
      {"initial timestamp in year 10000",
       [&] { return TimeSeriesValue(single("s", ramp(2), *Timestamp::from_civil(10000, 1, 1))); },
       range_message("SingleTimeSeries 's' (owner 1)", "initial_timestamp is +10000-01-01 00:00:00 UTC")},
      {"grid past year 9999",
       [&] { return TimeSeriesValue(single("s", ramp(3), *Timestamp::from_civil(9999, 12, 31, 22))); },
       range_message("SingleTimeSeries 's' (owner 1)", "its last step, step 2, is +10000-01-01 00:00:00 UTC")},
      {"grid ending on the last hour",
       [&] { return TimeSeriesValue(single("s", ramp(2), *Timestamp::from_civil(9999, 12, 31, 22))); }, ""},
      {"timestamp in year 0",
       [&] {
         // The last day of year 0 lies one day before the earliest instant allowed. The pair is in
         // order and whole to the millisecond, leaving the range as the only broken rule.
         return TimeSeriesValue(nonseq("n", {*Timestamp::from_civil(0, 12, 31), at_hour(0)}, ramp(2)));
       },
       range_message("NonSequentialTimeSeries 'n' (owner 1)", "timestamp 0 is 0000-12-31 00:00:00 UTC")},
      {"forecast window past year 9999",
       [&] {
         Deterministic f = deterministic("f", 24, 2);
         // The start itself is in range. Window 1 begins a day later, at 01:00 on 9999-12-31, and
         // its last of 24 hourly steps is 23 hours on, at midnight of year 10000. Checking only
         // the window starts would miss it.
         f.initial_timestamp = *Timestamp::from_civil(9999, 12, 30, 1);
         return TimeSeriesValue(f);
       },
       range_message("Deterministic 'f' (owner 1)",
                     "the last step of its last window, window 1, is +10000-01-01 00:00:00 UTC")},
      {"declared length 24 over 23 rows",
       [&] {
         // Only the declared length changes; the array keeps its 23 rows, so the check has to
         // compare the two instead of trusting the field.
         SingleTimeSeries s = single("s", ramp(23));
         s.length = 24;
         return TimeSeriesValue(s);
       },
       "invalid parameter: SingleTimeSeries declares length 24 but its array holds 23 time steps"},
      {"empty series of positive resolution",
       [&] { return TimeSeriesValue(single("s", {})); }, ""},
      {"zero resolution",
       [&] { return TimeSeriesValue(single("s", ramp(2), t0(), Period::fixed_millis(0))); },
       "invalid parameter: SingleTimeSeries resolution PT0S is not a positive whole number of "
       "milliseconds; the store cannot represent it"},
      {"sub-millisecond resolution",
       [&] {
         // 500,000 nanoseconds is half a millisecond: positive, yet not a whole number of
         // milliseconds, so it gets the same message as a zero resolution.
         return TimeSeriesValue(single("s", ramp(2), t0(), Period::fixed(*Duration::from_parts(0, 500'000))));
       },
       fmt::format("invalid parameter: SingleTimeSeries resolution {} is not a positive whole "
                   "number of milliseconds; the store cannot represent it",
                   Period::fixed(*Duration::from_parts(0, 500'000)).to_iso8601())},
      {"zero-width element dimension",
       [&] {
         SingleTimeSeries s = single("s", {});
         // A shape of 24 by 0 holds no values, so an empty buffer fits it, and the length of 24
         // matches the leading axis. Nothing but the zero-width element dimension is left to
         // refuse.
         s.data = f64_array({}, {24, 0});
         s.length = 24;
         return TimeSeriesValue(s);
       },
       "invalid parameter: SingleTimeSeries: array shape [24, 0] has a zero-width element "
       "dimension; every dimension after the 1 layout axes must be at least 1"},
      {"zero rows of width five",
       [&] {
         SingleTimeSeries s = single("s", {});
         // The counterpart of the case above: zero along the time axis is just an empty series,
         // and the element dimension of 5 agrees with the tuple width set next.
         s.data = f64_array({}, {0, 5});
         s.element_type = ElementType::tuple(Dtype::F64, 5);
         return TimeSeriesValue(s);
       },
       ""},
      {"forecast of the wrong window shape",
       [&] {
         Deterministic f = deterministic("f", 24, 2);
         // 72 values fill 24 by 3 exactly, so the array is sound in itself. It disagrees with the
         // forecast, which still declares two windows.
         f.data = f64_array(ramp(24 * 3), {24, 3});
         return TimeSeriesValue(f);
       },
       "invalid parameter: Deterministic: expected shape [24, 2], got [24, 3]"},
      {"reserved feature name",
       [&] { return TimeSeriesValue(single("s", ramp(2))); },
       fmt::format("invalid parameter: feature name \"name\" is reserved: it names a field of a "
                   "time series or of the key that addresses one; reserved names are {}",
                   "application_data, array_shape, association_id, component_field, count, "
                   "data, data_hash, dtype, element_shape, element_type, ext, features, horizon, "
                   "id, initial_timestamp, interval, length, name, owner_category, owner_id, "
                   "owner_type, percentiles, quantity_kind, resolution, scenario_count, "
                   "time_reference, time_series_type, timestamps, timestamps_uri, unit_system, "
                   "units, uri"),
       FeatureMap{{"name", FeatureValue(std::int64_t{1})}}},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Owner 1 is what the range messages quote as "(owner 1)", so changing it here breaks those
    // rows.
    auto prepared = validate_series_for_add(item(1, c.series(), c.features));
    if (c.expected.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(prepared.has_value()) << prepared.error().message();
    } else {
      // Has to be an ASSERT, because error() on the next line may only be called when there is an
      // error. A failure here ends the whole test, including the rows not yet run.
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error().message(), c.expected);
    }
  }
}

TEST(SeriesValidation, ElementTypeMustFitTheArray) {
  SingleTimeSeries s = single("s", ramp(2));
  // The array keeps its doubles while the series claims 64-bit integers. Only the kind and the
  // part of the message naming the claimed type are checked, so the remaining wording is free to
  // change.
  s.element_type = ElementType::scalar(Dtype::I64);
  const CoreError e = error_of(validate_series_for_add(item(1, s)));
  EXPECT_EQ(e.kind(), CoreError::Kind::InvalidParameter);
  EXPECT_NE(e.message().find("element_type i64"), std::string::npos) << e.message();
}

TEST(SeriesValidation, CalendarPeriodAtFixedOffsetWarnsOnce) {
  // Must exist before the call whose events it is to capture. The same recorder serves both halves
  // of the test and is emptied in between.
  RecordedEvents events;
  must(validate_series_for_add(
      item(1, zoned(single("m", ramp(2), t0(), Period::months(1)), TimeReference::fixed_offset(300)))));
  ASSERT_EQ(events->count(std::string(
                "a calendar period on a series spelled at a fixed offset steps on the UTC "
                "calendar, not the offset's: the reference is a spelling, not a grid. Expect up "
                "to a day of drift at a month boundary. For a local-clock grid, use "
                "NonSequentialTimeSeries with explicit timestamps.")),
            1);
  const EventLog::Entry& e = events->entries.back();
  EXPECT_EQ(e.level, log::Level::Warn);
  EXPECT_EQ(e.field("series"), "m");
  EXPECT_EQ(e.field("field"), "resolution");
  EXPECT_EQ(e.field("time_reference"), "+05:00");

  // Without this the warning from the monthly series would still be in the list and the emptiness
  // check below could not pass. A 24-hour period at the same offset must produce no event at all.
  events->entries.clear();
  must(validate_series_for_add(
      item(1, zoned(single("d", ramp(2), t0(), hours(24)), TimeReference::fixed_offset(300)))));
  EXPECT_TRUE(events->entries.empty());
}

// Checks what validation hands on to the write step: the storage layout, the timeline, the content
// hash and the catalog row, before an id exists.
TEST(SeriesValidation, RowLayoutAndTimelinePerKind) {
  const std::vector<Timestamp> ts = {at_hour(0), at_hour(3)};
  struct Case {
    TimeSeriesValue series;
    ArrayLayout layout;
    bool irregular;
    // The size of the array's first axis, which is not always time: 24 steps for the deterministic
    // forecast, but 3 percentiles and 4 scenarios for the last two.
    std::uint64_t length;
    // What is left of the array shape after the first axis. A 24 by 5 forecast gives {5}; three
    // percentiles over 24 steps and 5 windows give {24, 5}. In both, the layout's argument, 1 or
    // 2, is the index of the axis of size 5.
    std::vector<std::uint64_t> element_shape;
  };
  const std::vector<Case> cases = {
      {single("s", ramp(4)), ArrayLayout::packed(), false, 4, {}},
      {nonseq("n", ts, ramp(2)), ArrayLayout::packed(), true, 2, {}},
      {persistent("p", ts, ramp(2)), ArrayLayout::packed(), true, 2, {}},
      {deterministic("d", 24, 5), ArrayLayout::standalone_windowed(1), false, 24, {5}},
      {probabilistic("q", {0.1, 0.5, 0.9}, 24, 5), ArrayLayout::standalone_windowed(2), false, 3,
       {24, 5}},
      {scenarios("c", 4, 24, 5), ArrayLayout::standalone_windowed(2), false, 4, {24, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(time_series_type_of(c.series).name()));
    const PreparedAdd p = must(validate_series_for_add(item(7, c.series)));
    EXPECT_EQ(p.layout, c.layout);
    EXPECT_EQ(p.timeline.is_irregular(), c.irregular);
    EXPECT_EQ(p.row.length, c.length);
    EXPECT_EQ(p.row.element_shape, c.element_shape);
    EXPECT_EQ(p.data_hash, hash_typed_array(data_of(c.series)));
    EXPECT_EQ(p.row.owner_id, 7);
    // Validation leaves the id unset; callers get it only from a completed add.
    EXPECT_FALSE(p.row.id.has_value());
    if (c.irregular) {
      // The timestamp hash is taken over whole milliseconds, which is why finer instants have to
      // be refused earlier: two different vectors could otherwise share a hash.
      EXPECT_EQ(*p.timeline.timestamps_hash(), hash_timestamps(std::vector<std::int64_t>{
                                                   ts[0].to_millis(), ts[1].to_millis()}));
      // The two kinds of timeline fill different fields. An irregular row lists its instants and
      // has no initial timestamp; a regular one has the initial timestamp, with the period held in
      // the timeline.
      EXPECT_EQ(p.row.timestamps, ts);
      EXPECT_FALSE(p.row.initial_timestamp.has_value());
    } else {
      EXPECT_EQ(*p.timeline.period(), hourly());
      EXPECT_EQ(p.row.initial_timestamp, t0());
    }
  }
}

// ---- Adding ----

class StoreAddTest : public SeriesStoreTest {};
// Each TEST_P below runs once for every store kind named by this macro; on_file() lets a test add
// steps that only make sense for a store kept in a file.
KB_SERIES_STORE_KINDS(StoreAddTest);

TEST_P(StoreAddTest, EveryKindReadsBackAsAdded) {
  const std::vector<Timestamp> ts = {at_hour(0), at_hour(2), at_hour(7)};
  // Sets each optional descriptor to something other than its default, so a field dropped on
  // writing or reading makes the comparison fail.
  SingleTimeSeries described = single("described", ramp(5, 10));
  described.units = "MW";
  described.quantity_kind = "power";
  described.unit_system = UnitSystem::ComponentBase;
  described.component_field = "max_active_power";
  described.application_data = "{\"a\":1}";
  described.time_reference = TimeReference::zone("Europe/Oslo");
  SingleTimeSeries tuples = single("tuples", {});
  // Six values in three rows of two. Data, length and element type have to be set together, or
  // validation refuses the series.
  tuples.data = f64_array(ramp(6), {3, 2});
  tuples.length = 3;
  tuples.element_type = ElementType::tuple(Dtype::F64, 2);
  const std::vector<TimeSeriesValue> values = {
      described,
      tuples,
      nonseq("nonseq", ts, ramp(3)),
      persistent("persistent", ts, ramp(3, 1)),
      deterministic("det", 24, 3),
      probabilistic("prob", {0.1, 0.5, 0.9}, 4, 2),
      scenarios("scen", 3, 4, 2),
  };
  std::vector<std::int64_t> ids;
  // Everything is added before anything is read, so a later add that disturbs an earlier series
  // would show up in the loop below.
  for (const TimeSeriesValue& v : values) ids.push_back(add_one(store(), 1, v));
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(descriptors_of(values[i]).name);
    EXPECT_EQ(must(store().read_by_id(ids[i], {})), values[i]);
  }
  if (on_file()) {
    // Uses the ids handed out before closing, which proves that they and the content come from the
    // file and not from memory. Passing true opens the store read-only, as the read-only test
    // relies on.
    Store& reopened = reopen(true);
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(must(reopened.read_by_id(ids[i], {})), values[i]);
    }
  }
}

TEST_P(StoreAddTest, BulkIdsFollowInputOrder) {
  std::vector<AddItem> items;
  // Owner, name and values all depend on i, so an id paired with the wrong item reads back a
  // different series.
  for (int i = 0; i < 5; ++i) items.push_back(item(i, single(fmt::format("s{}", i), ramp(4, i))));
  const std::vector<std::int64_t> ids = must(store().add_time_series_bulk(std::move(items)));
  ASSERT_EQ(ids.size(), 5u);
  // Ids must rise strictly in input order, even though the bulk path may group items for storage.
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(must(store().read_by_id(ids[static_cast<std::size_t>(i)], {})),
              TimeSeriesValue(single(fmt::format("s{}", i), ramp(4, i))));
  }
}

TEST_P(StoreAddTest, SameContentIsStoredOnce) {
  Store& s = store();
  const std::int64_t a = add_one(s, 1, single("a", ramp(24)));
  // Installed after the first add, so its counters cover only the second one, whose content is
  // already there.
  SpyBackend& spy = spy_on(s);
  const std::int64_t b = add_one(s, 1, single("b", ramp(24)));
  EXPECT_EQ(scalar(s, "SELECT COUNT(DISTINCT data_hash) FROM time_series_associations"), 1);
  EXPECT_EQ(spy.flush_calls, 0) << "nothing new was stored";
  EXPECT_EQ(must(s.read_by_id(b, {})), TimeSeriesValue(single("b", ramp(24))));

  // A rolled-back add of content stored before leaves that content alone.
  must(s.begin_transaction());
  add_one(s, 2, single("c", ramp(24)));
  // This list is what a rollback would remove. Content that existed before must not be on it, or
  // undoing this add would delete the array that series a and b still use.
  EXPECT_TRUE(s.transaction()->written_arrays.empty());
  must(s.rollback_transaction());
  EXPECT_TRUE(holds_array(s, hash_typed_array(f64_array(ramp(24)))));
  EXPECT_EQ(must(s.read_by_id(a, {})), TimeSeriesValue(single("a", ramp(24))));
}

TEST_P(StoreAddTest, InvalidItemInBatchWritesNothing) {
  Store& s = store();
  SpyBackend& spy = spy_on(s);
  SingleTimeSeries bad = single("bad", ramp(3));
  // The broken item goes last on purpose. If items were validated and written one by one, the two
  // good ones before it would already have left rows and arrays.
  bad.length = 4;
  std::vector<AddItem> items;
  items.push_back(item(1, single("one", ramp(3, 100))));
  items.push_back(item(1, nonseq("two", {at_hour(0), at_hour(1)}, ramp(2, 200))));
  items.push_back(item(1, bad));
  EXPECT_EQ(error_of(s.add_time_series_bulk(std::move(items))).message(),
            "invalid parameter: SingleTimeSeries declares length 4 but its array holds 3 time "
            "steps");
  EXPECT_EQ(row_count(s), 0);
  // Rows could have been rolled back, so zero rows alone proves little. The sum over all three
  // kinds of write shows that the backend was never asked to store anything.
  EXPECT_EQ(spy.put_array_calls + spy.put_packed_block_calls + spy.put_timestamps_calls, 0);
}

TEST_P(StoreAddTest, DuplicateInBatchUndoesRowsAndNewArrays) {
  Store& s = store();
  add_one(s, 1, single("existing", ramp(4)));
  const std::vector<Timestamp> ts = {at_hour(0), at_hour(5)};
  const ContentHash new_array = hash_typed_array(f64_array(ramp(4, 50)));
  const ContentHash new_axis = hash_timestamps(std::vector<std::int64_t>{ts[0].to_millis(), ts[1].to_millis()});
  const ContentHash old_array = hash_typed_array(f64_array(ramp(4)));

  // The second round starts from the state the first must leave, one row and one array, so
  // leftovers from the first would show in either.
  for (bool in_txn : {false, true}) {
    SCOPED_TRACE(in_txn ? "inside a transaction" : "outside a transaction");
    if (in_txn) must(s.begin_transaction());
    std::vector<AddItem> items;
    items.push_back(item(1, single("fresh", ramp(4, 50))));
    items.push_back(item(1, nonseq("irregular", ts, ramp(2, 70))));
    // Same owner, name and content as the row added at the start. It comes last, so the two new
    // items may have been written already when the duplicate is found; its array must outlive the
    // undo because the earlier row needs it.
    items.push_back(item(1, single("existing", ramp(4))));
    const CoreError e = error_of(s.add_time_series_bulk(std::move(items)));
    EXPECT_EQ(e.kind(), CoreError::Kind::DuplicateTimeSeries);
    EXPECT_EQ(row_count(s), 1);
    EXPECT_FALSE(holds_array(s, new_array));
    EXPECT_FALSE(holds_timestamps(s, new_axis));
    EXPECT_TRUE(holds_array(s, old_array));
    if (in_txn) {
      // A failed call undoes its own work but leaves the caller's transaction open, so the caller
      // still decides whether to commit.
      ASSERT_TRUE(s.in_transaction());
      // The undone arrays and axes must also leave the transaction's own records; a later rollback
      // would otherwise act on content this call has already removed.
      EXPECT_TRUE(s.transaction()->written_arrays.empty());
      EXPECT_TRUE(s.transaction()->written_axes.empty());
      must(s.commit_transaction());
    }
  }
}

TEST_P(StoreAddTest, SharedTimestampVectorAndFeatureSetAreWrittenOnce) {
  Store& s = store();
  SpyBackend& spy = spy_on(s);
  const std::vector<Timestamp> ts = {at_hour(0), at_hour(5), at_hour(6)};
  const FeatureMap features = {{"scenario", FeatureValue(std::string("high"))},
                               {"year", FeatureValue(std::int64_t{2030})}};
  std::vector<AddItem> items;
  items.push_back(item(1, nonseq("a", ts, ramp(3)), features));
  // Different values keep the two arrays distinct, so any sharing counted below comes from the
  // timeline and the features, not from deduplicated data.
  items.push_back(item(2, nonseq("b", ts, ramp(3, 9)), features));
  must(s.add_time_series_bulk(std::move(items)));
  EXPECT_EQ(spy.put_timestamps_calls, 1);
  // One row for each feature of the shared set: scenario and year make two. Written once per
  // series it would be four.
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM feature_sets"), 2);
  // Two series of one timeline and shape share a packed block.
  EXPECT_EQ(spy.put_packed_block_calls, 1);
  EXPECT_EQ(spy.put_array_calls, 0);
}

TEST_P(StoreAddTest, LoneIrregularSeriesIsStoredStandaloneOutsideTransactions) {
  Store& s = store();
  SpyBackend& spy = spy_on(s);
  std::vector<AddItem> items;
  // Makes the batch two items long, so it goes through the bulk path. The grid itself is not among
  // the recorded put_array calls, which leaves the irregular series as the single entry checked
  // below.
  items.push_back(item(1, single("grid", ramp(3))));
  items.push_back(item(1, nonseq("lone", {at_hour(0), at_hour(9)}, ramp(2))));
  must(s.add_time_series_bulk(std::move(items)));
  ASSERT_EQ(spy.put_array_layouts.size(), 1u);
  EXPECT_EQ(spy.put_array_layouts[0], ArrayLayout::standalone());

  // Inside a transaction it stays packed.
  must(s.begin_transaction());
  // Drops the layout recorded for the batch so that the next check sees only the add made inside
  // the transaction.
  spy.put_array_layouts.clear();
  // The values equal those of the series called lone, but put_array is called even for content
  // already present, so the requested layout is still recorded.
  add_one(s, 2, nonseq("in txn", {at_hour(1), at_hour(9)}, ramp(2)));
  must(s.commit_transaction());
  ASSERT_EQ(spy.put_array_layouts.size(), 1u);
  EXPECT_EQ(spy.put_array_layouts[0], ArrayLayout::packed());
}

TEST_P(StoreAddTest, FlushHappensOnlyOutsideTransactionsAndOnlyForNewContent) {
  Store& s = store();
  SpyBackend& spy = spy_on(s);
  add_one(s, 1, single("a", ramp(3)));
  EXPECT_EQ(spy.flush_calls, 1);
  // Writes a new row for known content. The flush count stays at 1 because flushing depends on new
  // arrays, not on new rows.
  add_one(s, 1, single("b", ramp(3)));
  EXPECT_EQ(spy.flush_calls, 1);
  must(s.begin_transaction());
  add_one(s, 1, single("c", ramp(3, 5)));
  std::vector<AddItem> items;
  items.push_back(item(1, single("d", ramp(3, 6))));
  items.push_back(item(1, single("e", ramp(3, 7))));
  must(s.add_time_series_bulk(std::move(items)));
  EXPECT_EQ(spy.flush_calls, 1);
  // The arrays of c, d and e: the single and the bulk path record into the same transaction, so
  // one rollback covers both.
  EXPECT_EQ(s.transaction()->written_arrays.size(), 3u);
  must(s.rollback_transaction());
  EXPECT_EQ(row_count(s), 2);
  EXPECT_FALSE(holds_array(s, hash_typed_array(f64_array(ramp(3, 6)))));
}

TEST_P(StoreAddTest, FailingBackendStepUndoesTheWholeCall) {
  struct Case {
    std::string label;
    std::function<void(SpyBackend&)> arm;
    // When true a second item is added. A batch of one outside a transaction takes the single
    // path, so this flag selects which path meets the failure.
    bool bulk;
  };
  const std::vector<Case> cases = {
      {"flush on the single path", [](SpyBackend& b) { b.fail_flush = true; }, false},
      {"flush on the bulk path", [](SpyBackend& b) { b.fail_flush = true; }, true},
      {"packed block", [](SpyBackend& b) { b.fail_put_packed_block = true; }, true},
      {"standalone array", [](SpyBackend& b) { b.fail_put_array = true; }, false},
  };
  const std::vector<Timestamp> ts = {at_hour(0), at_hour(3)};
  const ContentHash axis =
      hash_timestamps(std::vector<std::int64_t>{ts[0].to_millis(), ts[1].to_millis()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The store is shared by all the cases, which works because each must leave it empty again.
    Store& s = store();
    // The spy from an earlier case is still in place; installing another each time would stack
    // them. Only the first case finds a different backend here and has to wrap it.
    auto* spy = dynamic_cast<SpyBackend*>(s.backend.get());
    if (spy == nullptr) spy = &spy_on(s);
    // Clears what the previous case armed. An old fault left on could fail first with the same
    // message and hide that the step under test was never reached.
    spy->fail_flush = spy->fail_put_packed_block = spy->fail_put_array = false;
    c.arm(*spy);
    std::vector<AddItem> items;
    items.push_back(item(1, nonseq("n", ts, ramp(2, 40))));
    // The irregular series is alone on its timeline and goes to a standalone array, so this
    // regular one is what exercises the packed block.
    if (c.bulk) items.push_back(item(1, single("s", ramp(3, 41))));
    const CoreError e = error_of(s.add_time_series_bulk(std::move(items)));
    EXPECT_EQ(e.message(), "io error: injected failure");
    EXPECT_EQ(row_count(s), 0);
    EXPECT_FALSE(holds_array(s, hash_typed_array(f64_array(ramp(2, 40)))));
    // Says something only in the bulk cases; with a single item this array was never offered to
    // the store.
    EXPECT_FALSE(holds_array(s, hash_typed_array(f64_array(ramp(3, 41)))));
    EXPECT_FALSE(holds_timestamps(s, axis));
  }
}

TEST_P(StoreAddTest, OneItemBatchTakesTheSinglePathOnlyOutsideTransactions) {
  Store& s = store();
  {
    // Each block has its own recorder, so the counts refer to one call and not to the test so far.
    RecordedEvents events;
    std::vector<AddItem> items;
    items.push_back(item(1, single("a", ramp(3))));
    must(s.add_time_series_bulk(std::move(items)));
    EXPECT_EQ(events->count("backend put_array"), 1);
    EXPECT_EQ(events->count("transaction committed"), 1);
    EXPECT_EQ(events->count("bulk-add transaction committed"), 0);
    EXPECT_EQ(events->find("backend put_array")->field("already_present"), "false");
    EXPECT_EQ(events->find("backend put_array")->field("packed"), "true");
    // Three doubles of eight bytes each.
    EXPECT_EQ(events->find("backend put_array")->field("bytes"), "24");
    // The entry point is the bulk one, and the last span shows that the work ended in the
    // per-column path.
    EXPECT_EQ(events->spans, (std::vector<std::string>{"add_time_series_bulk",
                                                       "flush_bulk_add", "add_per_column"}));
  }
  must(s.begin_transaction());
  {
    RecordedEvents events;
    std::vector<AddItem> items;
    items.push_back(item(1, single("b", ramp(3))));
    must(s.add_time_series_bulk(std::move(items)));
    // Inside a transaction even a single item keeps to the bulk path, which does not report
    // put_array and commits under its own event name.
    EXPECT_EQ(events->count("backend put_array"), 0);
    EXPECT_EQ(events->count("bulk-add transaction committed"), 1);
  }
  {
    RecordedEvents events;
    add_one(s, 1, single("c", ramp(3)));
    // Only the add's own savepoint was released, yet the event says so.
    EXPECT_EQ(events->count("transaction committed"), 1);
    // All three series have the same values, so the array stored for the first is found again
    // here. The rows still differ by name, hence three at the end.
    EXPECT_EQ(events->find("backend put_array")->field("already_present"), "true");
  }
  must(s.commit_transaction());
  EXPECT_EQ(row_count(s), 3);
}

TEST_P(StoreAddTest, EmptyBatchAddsNothing) {
  SpyBackend& spy = spy_on(store());
  EXPECT_TRUE(must(store().add_time_series_bulk({})).empty());
  EXPECT_EQ(spy.flush_calls, 0);
}

TEST_P(StoreAddTest, ReadOnlyStoreRefusesEveryAdd) {
  if (!on_file()) GTEST_SKIP() << "only a file store opens read-only";
  add_one(store(), 1, single("a", ramp(3)));
  Store& s = reopen(true);
  // Even an empty batch is refused, though on a writable store it succeeds. The read-only check
  // therefore has to come before any early return for an empty input.
  EXPECT_EQ(error_of(s.add_time_series_bulk({})).kind(), CoreError::Kind::ReadOnlyStore);
  EXPECT_EQ(error_of(s.add_time_series(1, "Generator", OwnerCategory::Component,
                                       single("b", ramp(3)), {}))
                .message(),
            "store is read-only");
}

// Several workers hash a batch's arrays at once; the batch must come out as
// one worker leaves it: the same content hashes, each array stored once, the
// same values.
TEST_P(StoreAddTest, BulkAddOnSeveralWorkersStoresWhatOneWorkerStores) {
  codec::WorkerPool& pool = codec::WorkerPool::shared();
  // The pool is shared by the whole process, so its size is remembered here and restored after the
  // rounds to keep other tests unaffected.
  const std::size_t before = pool.workers();
  std::vector<double> gap = ramp(48);
  // NaN differs from itself under plain comparison, so this series passes the round trip only if
  // array equality allows for it, and the hash has to come out the same in both rounds.
  gap[7] = std::nan("");
  SingleTimeSeries tuples = single("tuples", {});
  tuples.data = f64_array(ramp(8), {4, 2});
  tuples.length = 4;
  tuples.element_type = ElementType::tuple(Dtype::F64, 2);
  const std::vector<TimeSeriesValue> values = {
      single("a", ramp(48)),     single("same_as_a", ramp(48)),
      single("gap", gap),        tuples,
      nonseq("nonseq", {at_hour(0), at_hour(3)}, ramp(2)),
      deterministic("det", 24, 3),
  };
  std::vector<std::vector<std::uint8_t>> hashes_by_round;
  for (std::size_t workers : {4, 1}) {
    SCOPED_TRACE(workers);
    pool.resize(workers);
    // The worker count doubles as the owner id. Both rounds add the same names, which would be
    // refused as duplicates under one owner.
    const auto owner = static_cast<std::int64_t>(workers);
    std::vector<AddItem> items;
    for (const TimeSeriesValue& v : values) items.push_back(item(owner, v));
    const std::vector<std::int64_t> ids = must(store().add_time_series_bulk(std::move(items)));
    ASSERT_EQ(ids.size(), values.size());
    std::vector<std::uint8_t> hashes;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(must(store().read_by_id(ids[i], {})), values[i]);
      const std::vector<std::int64_t> one = {ids[i]};
      const ContentHash hash = must(store().list_metadata_by_ids(one)).front().data_hash;
      // Joins the hashes in input order into one byte string, so a hash attached to the wrong item
      // also makes the rounds differ.
      hashes.insert(hashes.end(), hash.bytes.begin(), hash.bytes.end());
      EXPECT_TRUE(holds_array(store(), hash));
    }
    hashes_by_round.push_back(std::move(hashes));
  }
  pool.resize(before);
  EXPECT_EQ(hashes_by_round[0], hashes_by_round[1]);
  // Computed directly from the input arrays, outside the store and the pool, so that both rounds
  // being wrong in the same way would still be noticed.
  EXPECT_EQ(hashes_by_round[0], [&] {
    std::vector<std::uint8_t> expected;
    for (const TimeSeriesValue& v : values) {
      const ContentHash h = hash_typed_array(data_of(v));
      expected.insert(expected.end(), h.bytes.begin(), h.bytes.end());
    }
    return expected;
  }());
  // Six values per round, of which same_as_a repeats a, leave five distinct hashes. The second
  // round adds six more rows but no new content.
  EXPECT_EQ(scalar(store(), "SELECT COUNT(DISTINCT data_hash) FROM time_series_associations"),
            static_cast<std::int64_t>(values.size() - 1));
}

TEST_P(StoreAddTest, ProbabilisticRowRecordsPercentileCountAsLength) {
  const std::int64_t id = add_one(store(), 1, probabilistic("p", {0.1, 0.5, 0.9}, 24, 5));
  const std::vector<std::int64_t> ids = {id};
  const TimeSeriesMetadata row = must(store().list_metadata_by_ids(ids)).front();
  EXPECT_EQ(row.length, 3u);
  // The array is 3 by 24 by 5. Its first axis went into the length, leaving steps and windows
  // here; this checks the row as read from the catalog, not as validation prepared it.
  EXPECT_EQ(row.element_shape, (std::vector<std::uint64_t>{24, 5}));
  EXPECT_EQ(row.percentiles, (std::vector<double>{0.1, 0.5, 0.9}));
}

}  // namespace
}  // namespace kestrelbay
