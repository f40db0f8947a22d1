// Reader timelines: locating instants on grids, timestamp vectors and
// breakpoint vectors, indexing back, unions and the message text forms.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "reader/timeline.hpp"

namespace kestrelbay {
namespace {

// Pins how an instant becomes a row number and back, on regular grids, stored timestamp vectors
// and step-function breakpoints, along with the exact refusal texts. The helpers count whole hours
// from midnight UTC on 2024-01-01, so hour 24 is 2024-01-02 00:00 and hour -1 falls in 2023. The
// calls that can refuse return a value or a CoreError, and tables of cases check either the value
// or the whole message. The tests share no state, so each can change without the others.
Timestamp t0() { return *Timestamp::from_civil(2024, 1, 1); }
Timestamp at_hour(std::int64_t h) { return *t0().plus_millis(h * 3'600'000); }
Period hours(std::int64_t n) { return Period::fixed_millis(n * 3'600'000); }

std::string message_of(const CoreError& e) { return e.message(); }

// Valid indices run from 0 to length - 1: on 24 hourly points hour 23 is index 23, while hour 24
// is refused with the index it would have had. A zero period is accepted for a length of 1, where
// the start is the one instant that matches, and refused for a length of 2.
TEST(LocateOnGrid, IndicesAndRefusals) {
  struct Case {
    const char* name;
    Period step;
    std::uint64_t length;
    Timestamp when;
    // Goes into the message in front of "grid" and "extent", which is why the word "grid" gives
    // "grid grid" in the single-point text.
    std::string word;
    // Empty means the call must refuse; only then is the message compared.
    std::optional<std::uint64_t> index;
    std::string message;  // when refused
  };
  const std::vector<Case> cases{
      {"first point", hours(1), 24, t0(), "grid", 0, ""},
      {"last point", hours(1), 24, at_hour(23), "grid", 23, ""},
      {"one past the end", hours(1), 24, at_hour(24), "grid", std::nullopt,
       "invalid parameter: timestamp 2024-01-02 00:00:00 UTC (index 24) is past the grid extent (24)"},
      {"before the start", hours(1), 24, at_hour(-1), "grid", std::nullopt,
       "invalid parameter: timestamp 2023-12-31 23:00:00 UTC is before the PT1H grid starting at 2024-01-01 "
       "00:00:00 UTC"},
      {"between points", hours(1), 24, *t0().plus_millis(90 * 60'000), "grid", std::nullopt,
       "invalid parameter: timestamp 2024-01-01 01:30:00 UTC is not aligned to the PT1H grid starting at "
       "2024-01-01 00:00:00 UTC"},
      {"single point hit", Period(), 1, t0(), "grid", 0, ""},
      {"single point miss", Period(), 1, *t0().plus_millis(500), "grid", std::nullopt,
       "invalid parameter: timestamp 2024-01-01 00:00:00.500 UTC is off the single-point grid grid at 2024-01-01 "
       "00:00:00 UTC"},
      {"single forecast window miss", Period(), 1, at_hour(1), "forecast window", std::nullopt,
       "invalid parameter: timestamp 2024-01-01 01:00:00 UTC is off the single-point forecast window grid at "
       "2024-01-01 00:00:00 UTC"},
      {"zero step on a longer grid", Period(), 2, t0(), "grid", std::nullopt,
       "invalid parameter: period must be strictly positive"},
      {"forecast window past the extent", hours(24), 3, at_hour(72), "forecast window", std::nullopt,
       "invalid parameter: timestamp 2024-01-04 00:00:00 UTC (index 3) is past the forecast window extent (3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = locate_on_grid(t0(), c.step, c.length, c.when, c.word);
    if (c.index) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.index);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidParameter);
      EXPECT_EQ(message_of(r.error()), c.message);
    }
  }
}

// Months are counted from the start, not from the previous point. January 31 plus one month is
// clamped to February 29, yet plus two months is March 31; stepping on from February 29 would give
// March 29.
TEST(LocateOnGrid, MonthGridFollowsTheCalendar) {
  const Timestamp jan31 = *Timestamp::from_civil(2024, 1, 31);
  const ReaderTimeline grid(GridTimeline{jan31, Period::months(1), 3});
  EXPECT_EQ(*grid.timestamp_at(1), *Timestamp::from_civil(2024, 2, 29));
  EXPECT_EQ(*grid.timestamp_at(2), *Timestamp::from_civil(2024, 3, 31));
  // The way back must land on the clamped date too, so locating cannot divide by a fixed step
  // length.
  EXPECT_EQ(*locate_on_grid(jan31, Period::months(1), 3, *Timestamp::from_civil(2024, 2, 29), "grid"), 1u);
}

TEST(ReaderTimeline, TimestampAtAndLength) {
  const ReaderTimeline grid(GridTimeline{t0(), hours(1), 4});
  const ReaderTimeline vector(TimestampsTimeline{{at_hour(0), at_hour(5)}});
  // The first list holds one breakpoint vector per column, the second their sorted union. Length
  // and indexing go by the union: 3 points from columns of 2 and 1.
  const ReaderTimeline points(BreakpointsTimeline{{{at_hour(0), at_hour(2)}, {at_hour(1)}},
                                                  {at_hour(0), at_hour(1), at_hour(2)}});
  struct Case {
    const char* name;
    // A reference, so the timelines above must outlive the table.
    const ReaderTimeline& timeline;
    TimeSeriesType kind;
    std::uint64_t length;
    Timestamp last;
    std::string past_message;
  };
  const std::vector<Case> cases{
      {"grid", grid, TimeSeriesType::SingleTimeSeries, 4, at_hour(3),
       "invalid parameter: index 4 is past the grid extent (4)"},
      {"timestamps", vector, TimeSeriesType::NonSequentialTimeSeries, 2, at_hour(5),
       "invalid parameter: index 2 is past the timeline extent (2)"},
      {"breakpoints", points, TimeSeriesType::PersistentTimeSeries, 3, at_hour(2),
       "invalid parameter: index 3 is past the timeline extent (3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.timeline.kind(), c.kind);
    EXPECT_EQ(c.timeline.length(), c.length);
    EXPECT_EQ(*c.timeline.timestamp_at(c.length - 1), c.last);
    // The length itself is the first index past the end, so this pair of checks covers both sides
    // of the boundary.
    EXPECT_EQ(c.timeline.timestamp_at(c.length).error().message(), c.past_message);
  }
  // Index 1 is inside the extent of 2, but one hour after the largest timestamp cannot be
  // represented, so the call must refuse instead of wrapping around.
  const ReaderTimeline far(GridTimeline{Timestamp::max(), hours(1), 2});
  EXPECT_EQ(far.timestamp_at(1).error().message(),
            "invalid parameter: timestamp at index 1 on the grid grid is out of range");
}

// Only an exact match counts: hour 3 lies between the stored hours 1 and 5 and is not rounded to
// either. Instants outside the vector and an empty vector are refused as well.
TEST(LocateInTimestamps, OnlyStoredInstantsAreRows) {
  const std::vector<Timestamp> v{at_hour(0), at_hour(1), at_hour(5)};
  EXPECT_EQ(*locate_in_timestamps(v, at_hour(0)), 0u);
  EXPECT_EQ(*locate_in_timestamps(v, at_hour(5)), 2u);
  const std::string between =
      "invalid parameter: timestamp 2024-01-01 03:00:00 UTC is not on the reader's timeline (an irregular timeline "
      "has no value between its timestamps, so only the 3 stored instants are readable)";
  EXPECT_EQ(locate_in_timestamps(v, at_hour(3)).error().message(), between);
  EXPECT_FALSE(locate_in_timestamps(v, at_hour(-1)).has_value());
  EXPECT_FALSE(locate_in_timestamps(v, at_hour(6)).has_value());
  EXPECT_FALSE(locate_in_timestamps({}, at_hour(0)).has_value());
}

// The row in force is the last breakpoint at or before the instant. With breakpoints at hours 0
// and 2, hour 1 gives row 0 and hours 2 and 9 give row 1; before the first breakpoint there is no
// row.
TEST(Breakpoints, RowsInForceAndUnion) {
  const std::vector<Timestamp> a{at_hour(0), at_hour(2)};
  const std::vector<Timestamp> b{at_hour(1)};
  struct Case {
    Timestamp when;
    std::optional<std::uint64_t> in_a;
    std::optional<std::uint64_t> in_b;
  };
  for (const Case& c : std::vector<Case>{{at_hour(1), 0, 0},
                                         {at_hour(2), 1, 0},
                                         {at_hour(9), 1, 0},
                                         {at_hour(0), 0, std::nullopt},
                                         {at_hour(-1), std::nullopt, std::nullopt}}) {
    EXPECT_EQ(row_in_force(a, c.when), c.in_a);
    EXPECT_EQ(row_in_force(b, c.when), c.in_b);
  }
  EXPECT_EQ(row_in_force({}, at_hour(0)), std::nullopt);

  // Hour 2 is in both vectors and must appear once in the union, with the result in ascending
  // order.
  const std::vector<std::vector<Timestamp>> shared{{at_hour(0), at_hour(2), at_hour(4)}, {at_hour(2), at_hour(3)}};
  EXPECT_EQ(union_breakpoints(shared), (std::vector<Timestamp>{at_hour(0), at_hour(2), at_hour(3), at_hour(4)}));
  EXPECT_TRUE(union_breakpoints({}).empty());
}

// The record is filled one field at a time, so each refusal names the next missing field. This
// fixes the order of the checks: initial timestamp, resolution, interval, count.
TEST(WindowTimeline, FromARecordAndItsTexts) {
  TimeSeriesMetadata r;
  r.time_series_type = TimeSeriesType::Deterministic;
  EXPECT_EQ(window_timeline_of(r).error().message(), "integrity check failed: Deterministic missing initial_timestamp");
  r.initial_timestamp = t0();
  EXPECT_EQ(window_timeline_of(r).error().message(), "integrity check failed: Deterministic missing resolution");
  r.resolution = hours(1);
  EXPECT_EQ(window_timeline_of(r).error().message(), "integrity check failed: Deterministic missing interval");
  r.interval = Period::months(1);
  EXPECT_EQ(window_timeline_of(r).error().message(), "integrity check failed: Deterministic missing count");
  r.count = 7;
  const WindowTimeline w = *window_timeline_of(r);
  // Fixed periods are written in seconds, so 24 hours becomes 86400, while calendar periods keep
  // their month count because a month has no fixed length.
  EXPECT_EQ(window_timeline_text(w),
            "(2024-01-01T00:00:00, Fixed(TimeDelta { secs: 3600, nanos: 0 }), Months(1), 7)");
  EXPECT_EQ(window_timeline_text({*t0().plus_millis(250), hours(1), hours(24), 1}),
            "(2024-01-01T00:00:00.250, Fixed(TimeDelta { secs: 3600, nanos: 0 }), Fixed(TimeDelta { secs: 86400, "
            "nanos: 0 }), 1)");
  // Unlike the window text, the grid text leaves out the 250 milliseconds, so two grids that
  // differ by less than a second can read the same.
  EXPECT_EQ(grid_text(*t0().plus_millis(250), hours(1), 8760), "(2024-01-01T00:00:00Z, PT1H, 8760)");
}

}  // namespace
}  // namespace kestrelbay
