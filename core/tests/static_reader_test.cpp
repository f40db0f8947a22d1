// StaticReader: building over each static kind (refusals, grids, windows,
// grouping and order, time references) and reading at instants, on a file
// store and an in-memory store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "reader/static_reader.hpp"
#include "store_series_support.hpp"

namespace kestrelbay::series_testing {
namespace {

// Builds readers through the store and checks which series may share one timeline, how their
// columns are laid out, and what a read leaves behind. A typical test adds series, builds a reader
// from a filter and perhaps a window, then reads at instants and compares each group's values. The
// reader carries state from call to call: the value buffers, a read flag per group and the last
// instant read, so the order of reads matters within a test. Refusals are compared in full, behind
// this common prefix.
constexpr const char* kInvalid = "invalid parameter: ";

// Takes the series by value, so the caller's own copy keeps its time reference.
SingleTimeSeries zoned(SingleTimeSeries s, TimeReference reference) {
  s.time_reference = std::move(reference);
  return s;
}

class StaticReaderTest : public SeriesStoreTest {
 protected:
  // For builds that are expected to fail: the whole message comes back, prefix included, so a
  // reworded refusal shows up here.
  std::string refusal(ListFilter filter, std::optional<ReadWindow> window = std::nullopt) {
    return error_of(store().build_static_reader_over(std::move(filter), window)).message();
  }
  // The read fills every group, but only one is returned. It is taken as doubles, so groups of
  // another dtype must be decoded by the test itself.
  std::vector<double> read_at(StaticReader& reader, Timestamp when, std::size_t group = 0) {
    must(store().static_read(reader, when));
    return doubles(reader.groups.at(group).values);
  }
};
KB_SERIES_STORE_KINDS(StaticReaderTest);

// The stored hourly series keeps the store from being empty, so the "no match" cases fail on the
// filter and not for want of any series.
TEST_P(StaticReaderTest, RefusalsBeforeAndAfterTheListing) {
  add_one(store(), 1, single("load", ramp(4)));
  const std::string windowed = "build_static_reader_over takes no window for {}: its timeline is the timestamp vector "
                               "the series carry, not a grid to re-anchor. Build the reader and start the sweep where "
                               "you mean to.";
  // The pattern is copied on each call, because replace changes the string in place and the next
  // kind needs the placeholder again.
  auto no_window_for = [&](std::string kind) {
    std::string m = windowed;
    return kInvalid + m.replace(m.find("{}"), 2, kind);
  };
  ReadWindow start_only;
  start_only.start = t0();
  ReadWindow len_only;
  len_only.len = 24;
  ReadWindow with_count;
  with_count.start = t0();
  with_count.count = 2;
  struct Case {
    const char* name;
    ListFilter filter;
    std::optional<ReadWindow> window;
    std::string message;
  };
  // Several cases break more than one rule, and the expected message shows which check comes
  // first. A count is refused before the kind or the resolution is looked at, a length without a
  // start before the kind's own ban on windows, and a start on a forecast kind before the kind
  // itself. A filter without a kind is treated as SingleTimeSeries. The filter helper sets a
  // resolution unless told otherwise, which is what the irregular kinds refuse.
  const std::vector<Case> cases{
      {"no resolution", kind_filter(std::nullopt, std::nullopt), std::nullopt,
       std::string(kInvalid) +
           "build_static_reader requires a resolution filter for SingleTimeSeries (one resolution per reader)"},
      {"a forecast kind", kind_filter(TimeSeriesType::DeterministicSingleTimeSeries), std::nullopt,
       std::string(kInvalid) +
           "build_static_reader handles the static types (SingleTimeSeries / NonSequentialTimeSeries / "
           "PersistentTimeSeries); got DeterministicSingleTimeSeries"},
      {"a forecast kind with a start", kind_filter(TimeSeriesType::Deterministic), start_only,
       no_window_for("Deterministic")},
      {"a start on irregular series", kind_filter(TimeSeriesType::PersistentTimeSeries, std::nullopt), start_only,
       no_window_for("PersistentTimeSeries")},
      {"a count, before all else", kind_filter(TimeSeriesType::Deterministic, std::nullopt), with_count,
       std::string(kInvalid) +
           "build_static_reader_over: `count` counts forecast windows; a static reader's extent is `len`, a number "
           "of timesteps"},
      {"a length without a start", kind_filter(TimeSeriesType::NonSequentialTimeSeries, std::nullopt), len_only,
       std::string(kInvalid) +
           "build_static_reader_over: a reader window needs a start. A length alone does not say where to begin, "
           "and on series that disagree about their grid there is no start to infer"},
      {"a resolution for irregular series", kind_filter(TimeSeriesType::NonSequentialTimeSeries), std::nullopt,
       std::string(kInvalid) +
           "build_static_reader takes no resolution filter for NonSequentialTimeSeries: an irregular series has "
           "none, so the filter would match nothing. Its timeline is the timestamp vector its cohort shares."},
      {"a resolution for step functions", kind_filter(TimeSeriesType::PersistentTimeSeries), std::nullopt,
       std::string(kInvalid) +
           "build_static_reader takes no resolution filter for PersistentTimeSeries: a step function has none, so "
           "the filter would match nothing. Its timeline is the union of its columns' breakpoints."},
      {"no grid match", kind_filter(TimeSeriesType::SingleTimeSeries, hours(2)), std::nullopt,
       std::string(kInvalid) + "build_static_reader: no SingleTimeSeries match the filter"},
      {"no irregular match", kind_filter(TimeSeriesType::NonSequentialTimeSeries, std::nullopt), std::nullopt,
       std::string(kInvalid) + "build_static_reader: no NonSequentialTimeSeries match the filter"},
      {"no step function match", kind_filter(TimeSeriesType::PersistentTimeSeries, std::nullopt), std::nullopt,
       std::string(kInvalid) + "build_static_reader: no PersistentTimeSeries match the filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.filter, c.window), c.message);
  }
}

// The early series covers hours 0 to 9 with values 0 to 9, the late one hours 2 to 7 with values
// 100 to 105. Without a window their start and length differ, so no single index could serve both
// columns.
TEST_P(StaticReaderTest, GridsMustAgreeUnlessAWindowReanchorsThem) {
  add_one(store(), 1, single("early", ramp(10)));
  add_one(store(), 2, single("late", ramp(6, 100), at_hour(2)));
  EXPECT_EQ(refusal(kind_filter(std::nullopt)),
            std::string(kInvalid) +
                "StaticReader requires a uniform grid; series 'late' (owner 2) has grid (2024-01-01T02:00:00Z, PT1H, "
                "6) but the reader grid is (2024-01-01T00:00:00Z, PT1H, 10). Either build the reader over a window (a "
                "start, plus a length if you want one) to sweep a span they share, or filter to one grid with "
                "initial_timestamp + length.");

  ReadWindow window;
  window.start = at_hour(3);
  StaticReader reader = must(store().build_static_reader_over(kind_filter(std::nullopt), window));
  const GridTimeline& grid = *reader.timeline.grid();
  EXPECT_EQ(grid.initial_timestamp, at_hour(3));
  EXPECT_EQ(grid.length, 5u);  // the late series has 5 steps left from hour 3
  ASSERT_EQ(reader.groups.size(), 1u);
  // Each column keeps its own offset to the window's start: hour 3 is step 3 of the early series
  // and step 1 of the late one. A reader index is added to that offset, so index 4 (hour 7) reads
  // steps 7 and 5.
  EXPECT_EQ(reader.groups[0].offsets, (std::vector<std::uint64_t>{3, 1}));
  EXPECT_EQ(read_at(reader, at_hour(3)), (std::vector<double>{3, 101}));
  EXPECT_EQ(read_at(reader, at_hour(7)), (std::vector<double>{7, 105}));
  // The early series still has a value at hour 8, but the window ends with its shortest column, so
  // the read is refused for all of them.
  EXPECT_EQ(error_of(store().static_read(reader, at_hour(8))).message(),
            std::string(kInvalid) + "timestamp 2024-01-01 08:00:00 UTC (index 5) is past the grid extent (5)");

  struct Case {
    const char* name;
    Timestamp start;
    std::optional<std::uint64_t> len;
    std::string message;
  };
  // Each case breaks one condition on the window. Hour 1 fits the early series but precedes the
  // late one; 02:30 is off both grids, and the first column is the one named. Hour 8 is exactly
  // where the late series ends, leaving no step. Six steps from hour 3 would reach hour 8, one
  // more than the late series has.
  const std::vector<Case> cases{
      {"before a start", at_hour(1), std::nullopt,
       "the reader window starts at 2024-01-01T01:00:00Z, which is not on the grid of series 'late' (owner 2) "
       "(2024-01-01T02:00:00Z, PT1H, 6). An anchor must fall at or after a series' start, on one of its own step "
       "boundaries."},
      {"between steps", at_minutes(150), std::nullopt,
       "the reader window starts at 2024-01-01T02:30:00Z, which is not on the grid of series 'early' (owner 1) "
       "(2024-01-01T00:00:00Z, PT1H, 10). An anchor must fall at or after a series' start, on one of its own step "
       "boundaries."},
      {"past the shortest", at_hour(8), std::nullopt,
       "the reader window at 2024-01-01T08:00:00Z is empty: at least one matched series ends there, so there is no "
       "step every column can serve"},
      {"a length of 0", at_hour(3), 0, "the reader window at 2024-01-01T03:00:00Z is empty: a length of 0 reads nothing"},
      {"longer than a series", at_hour(3), 6,
       "series 'late' (owner 2) spans (2024-01-01T02:00:00Z, PT1H, 6) and does not cover the reader window "
       "(2024-01-01T03:00:00Z, PT1H, 6). Narrow the filter, or shorten the window."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadWindow w;
    w.start = c.start;
    w.len = c.len;
    EXPECT_EQ(refusal(kind_filter(std::nullopt), w), kInvalid + c.message);
  }
  // The latest start that still works: hour 7 is the late series' last step, so the shared length
  // is 1 although the early series has three steps left.
  ReadWindow last;
  last.start = at_hour(7);
  EXPECT_EQ(must(store().build_static_reader_over(kind_filter(std::nullopt), last)).timeline.length(), 1u);
}

// The series falls on January 31, February 29, March 31, April 30, May 31 and June 30. April 30 is
// one of its points, but stepping from there gives May 30 where the series has May 31, so the
// window would label values with wrong dates.
TEST_P(StaticReaderTest, MonthGridsReanchorOnlyWhereTheDatesAgree) {
  const Timestamp jan31 = *Timestamp::from_civil(2024, 1, 31);
  add_one(store(), 1, single("monthly", ramp(6), jan31, Period::months(1)));
  ReadWindow april;
  april.start = *Timestamp::from_civil(2024, 4, 30);
  EXPECT_EQ(refusal(kind_filter(std::nullopt, Period::months(1)), april),
            std::string(kInvalid) +
                "a reader window over a P1M grid cannot be re-anchored at 2024-04-30T00:00:00Z: series 'monthly' "
                "(owner 1) starts at 2024-01-31T00:00:00Z, and stepping from the window's own anchor lands on "
                "different dates than stepping from that start. Read the series whole and slice the materialized "
                "timestamps.");
  // March 31 is a month end with 31 days, so stepping from it gives the same dates as stepping
  // from January 31. With a length of 1, the start is the only date the window uses.
  ReadWindow march;
  march.start = *Timestamp::from_civil(2024, 3, 31);
  march.len = 1;
  EXPECT_TRUE(store().build_static_reader_over(kind_filter(std::nullopt, Period::months(1)), march).has_value());
}

// The series are added in an order unlike the expected one, so neither groups nor columns can pass
// by keeping insertion order.
TEST_P(StaticReaderTest, ColumnsAreGroupedByElementTypeAndShapeThenOrderedByOwner) {
  SingleTimeSeries counts = single("counts", {});
  // The first dimension of the shape is time and must equal the length; what follows it is the
  // shape of one element. Data, length and element type are replaced together to stay consistent.
  counts.data = TypedArray::from_slice<std::int32_t>(std::vector<std::int32_t>{1, 2, 3}, {3}).value();
  counts.length = 3;
  counts.element_type = ElementType::scalar(Dtype::I32);
  SingleTimeSeries pairs = single("pairs", {});
  pairs.data = f64_array(ramp(6), {3, 2});
  pairs.length = 3;
  pairs.element_type = ElementType::tuple(Dtype::F64, 2);
  const std::int64_t pair_id = add_one(store(), 1, pairs);
  const std::int64_t count_id = add_one(store(), 1, counts);
  const std::int64_t seven = add_one(store(), 7, single("load", ramp(3)));
  const std::int64_t three_b = add_one(store(), 3, single("wind", ramp(3, 10)));
  const std::int64_t three_a = add_one(store(), 3, single("solar", ramp(3, 20)));
  // Same owner id as the two before but another category, which makes category part of the sort.
  // Its id is not kept; its place is checked below through its value, 31.
  must(store().add_time_series(3, "Bus", OwnerCategory::SupplementalAttribute, single("a", ramp(3, 30)), {}));

  StaticReader reader = must(store().build_static_reader(kind_filter(std::nullopt)));
  ASSERT_EQ(reader.groups.size(), 3u);
  EXPECT_EQ(reader.groups[0].element_type, ElementType::scalar(Dtype::F64));
  EXPECT_EQ(reader.groups[0].ids.size(), 4u);
  EXPECT_EQ(reader.groups[0].ids[0], three_a);  // owner 3 Component: solar, wind; then owner 3 attribute; then 7
  EXPECT_EQ(reader.groups[0].ids[1], three_b);
  EXPECT_EQ(reader.groups[0].ids[3], seven);
  EXPECT_EQ(reader.groups[1].ids, (std::vector<std::int64_t>{count_id}));
  EXPECT_EQ(reader.groups[1].dtype, Dtype::I32);
  EXPECT_EQ(reader.groups[2].ids, (std::vector<std::int64_t>{pair_id}));
  EXPECT_EQ(reader.groups[2].element_shape, (std::vector<std::uint64_t>{2}));
  // The buffer is counted in bytes and already has its size before the first read: one column of
  // two 8-byte doubles.
  EXPECT_EQ(reader.groups[2].values.size(), 16u);
  EXPECT_EQ(reader.column_count(), 6u);

  must(store().static_read(reader, at_hour(1)));
  // Step 1 of each ramp in column order: solar 21, wind 11, the attribute's series 31, load 1.
  EXPECT_EQ(doubles(reader.groups[0].values), (std::vector<double>{21, 11, 31, 1}));
  // The buffer holds raw bytes, so the integer is copied out rather than read through a cast
  // pointer.
  std::int32_t count = 0;
  std::memcpy(&count, reader.groups[1].values.data(), sizeof count);
  EXPECT_EQ(count, 2);
  // Row 1 of the 3 by 2 array, so a tuple's elements stay next to each other.
  EXPECT_EQ(doubles(reader.groups[2].values), (std::vector<double>{2, 3}));
  EXPECT_EQ(reader.last_read, at_hour(1));
}

// Values are owner times 100 plus the hour, so a swapped column or a wrong step shows in the
// number.
TEST_P(StaticReaderTest, OneBackendCallPerGroupAndFailedReadsLeaveTheReaderUnread) {
  for (int owner = 1; owner <= 5; ++owner) add_one(store(), owner, single("load", ramp(24, owner * 100.0)));
  StaticReader reader = must(store().build_static_reader(kind_filter(std::nullopt)));
  // Installed after the build, so only the reads below are counted.
  SpyBackend& spy = spy_on(store());
  const std::vector<double> first = read_at(reader, at_hour(5));
  EXPECT_EQ(first, (std::vector<double>{105, 205, 305, 405, 505}));
  EXPECT_EQ(read_at(reader, at_hour(5)), first);
  // Two reads of five columns make two calls, not ten. The second read is of the same instant and
  // still goes to the backend, so a reader does not answer from its buffers.
  EXPECT_EQ(spy.read_index_into_calls, 2);

  // Between two points, one past the end, and before the start. The good read above had set the
  // flags, so each refusal must clear them; otherwise old values would pass for those of the
  // refused instant.
  for (Timestamp off : {at_minutes(30), at_hour(24), at_hour(-1)}) {
    EXPECT_FALSE(store().static_read(reader, off).has_value());
    EXPECT_FALSE(reader.groups[0].is_read);
    EXPECT_FALSE(reader.last_read.has_value());
  }
  // A refusal does not spoil the reader: the next valid read fills the buffers and sets the flag
  // again.
  EXPECT_EQ(read_at(reader, at_hour(23)), (std::vector<double>{123, 223, 323, 423, 523}));
  EXPECT_TRUE(reader.groups[0].is_read);
}

// Removal takes effect on a reader that is already built: it holds no copy of the arrays, so the
// missing column fails the whole read, the kept column included.
TEST_P(StaticReaderTest, RemovedArraysAreNotFoundAndReaddedOnesAreReadAfresh) {
  const std::int64_t kept = add_one(store(), 1, single("kept", ramp(6)));
  const std::int64_t gone = add_one(store(), 2, single("gone", ramp(6, 50)));
  StaticReader reader = must(store().build_static_reader(kind_filter(std::nullopt)));
  EXPECT_EQ(read_at(reader, at_hour(2)), (std::vector<double>{2, 52}));
  must(store().remove_by_ids(std::vector<std::int64_t>{gone}));
  EXPECT_EQ(error_of(store().static_read(reader, at_hour(2))).kind(), CoreError::Kind::NotFound);
  EXPECT_FALSE(reader.groups[0].is_read);
  // The same values again: the reader finds them wherever they now lie.
  add_one(store(), 3, single("back", ramp(6, 50)));
  // The reader was not rebuilt, and the new series has another name and owner, so its second
  // column cannot depend on the removed association still being there.
  EXPECT_EQ(read_at(reader, at_hour(4)), (std::vector<double>{4, 54}));
  (void)kept;
}

// A read must count for all groups or for none. The groups are filled one after another, so a
// failure in the second comes when the first already holds new values.
TEST_P(StaticReaderTest, AFailureInALaterGroupLeavesTheEarlierOnesUnread) {
  SingleTimeSeries pairs = single("pairs", {});
  pairs.data = f64_array(ramp(6), {3, 2});
  pairs.length = 3;
  pairs.element_type = ElementType::tuple(Dtype::F64, 2);
  add_one(store(), 1, single("load", ramp(3)));
  const std::int64_t pair_id = add_one(store(), 2, pairs);
  StaticReader reader = must(store().build_static_reader(kind_filter(std::nullopt)));
  ASSERT_EQ(reader.groups.size(), 2u);  // the scalar group is read first
  // Sets the flags on both groups first, so the checks below prove that the failed read cleared
  // them.
  must(store().static_read(reader, at_hour(1)));
  must(store().remove_by_ids(std::vector<std::int64_t>{pair_id}));
  EXPECT_EQ(error_of(store().static_read(reader, at_hour(2))).kind(), CoreError::Kind::NotFound);
  EXPECT_EQ(doubles(reader.groups[0].values), (std::vector<double>{2}));  // filled, yet not offered
  // Callers must go by the flag and not by the buffer, which may hold values of an instant whose
  // read failed.
  for (const ColumnGroup& g : reader.groups) EXPECT_FALSE(g.is_read);
  EXPECT_FALSE(reader.last_read.has_value());
}

// The two series carry equal timestamp vectors, so one row number serves both: hour 5 is row 2 in
// each.
TEST_P(StaticReaderTest, IrregularSeriesShareOneVector) {
  const std::vector<Timestamp> axis{at_hour(0), at_hour(1), at_hour(5)};
  add_one(store(), 1, nonseq("a", axis, {1, 2, 3}));
  add_one(store(), 2, nonseq("b", axis, {10, 20, 30}));
  StaticReader reader = must(store().build_static_reader(kind_filter(TimeSeriesType::NonSequentialTimeSeries, std::nullopt)));
  EXPECT_EQ(reader.timeline.length(), 3u);
  EXPECT_EQ(read_at(reader, at_hour(5)), (std::vector<double>{3, 30}));
  EXPECT_EQ(error_of(store().static_read(reader, at_hour(2))).message(),
            std::string(kInvalid) +
                "timestamp 2024-01-01 02:00:00 UTC is not on the reader's timeline (an irregular timeline has no "
                "value between its timestamps, so only the 3 stored instants are readable)");
  // A third series on another vector makes the same filter fail. The message counts vectors, not
  // series: three series, two vectors.
  add_one(store(), 3, nonseq("c", {at_hour(0), at_hour(2)}, {1, 2}));
  EXPECT_EQ(refusal(kind_filter(TimeSeriesType::NonSequentialTimeSeries, std::nullopt)),
            std::string(kInvalid) +
                "StaticReader requires a uniform timeline; the 3 matched NonSequentialTimeSeries lie on 2 different "
                "timestamp vectors. Narrow the filter (by name, owner, or features) to one of them.");
}

// Unlike irregular series, step functions need not share a vector: the timeline is the union of
// hours 0, 1 and 2, and each column looks up its own row.
TEST_P(StaticReaderTest, StepFunctionsReadTheBreakpointInForce) {
  const std::int64_t a = add_one(store(), 1, persistent("a", {at_hour(0), at_hour(2)}, {1, 2}));
  const std::int64_t b = add_one(store(), 2, persistent("b", {at_hour(1)}, {10}));
  StaticReader reader = must(store().build_static_reader(kind_filter(TimeSeriesType::PersistentTimeSeries, std::nullopt)));
  EXPECT_EQ(reader.timeline.length(), 3u);
  EXPECT_EQ(reader.groups[0].ids, (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(read_at(reader, at_hour(1)), (std::vector<double>{1, 10}));
  // 02:30 is no breakpoint of either series, yet it is readable: each column gives the value set
  // at its latest breakpoint, hour 2 for the first and hour 1 for the second.
  EXPECT_EQ(read_at(reader, at_minutes(150)), (std::vector<double>{2, 10}));
  // The first series has a value at 00:30, but the second starts at hour 1. One undefined column
  // refuses the read, and the message names that column's association.
  EXPECT_EQ(error_of(store().static_read(reader, at_minutes(30))).message(),
            fmt::format("{}timestamp 2024-01-01 00:30:00 UTC is before the first breakpoint (2024-01-01 01:00:00 UTC) "
                        "of PersistentTimeSeries association {}, where a step function is undefined. Start the sweep "
                        "at or after that instant, or narrow the reader so it excludes that series.",
                        kInvalid, b));
  EXPECT_FALSE(reader.groups[0].is_read);
}

// UTC and a fixed offset both record instants, so they can share an axis, which is then reported
// as UTC. A zoneless series has no instant to line up with them, so adding one makes the same
// filter fail.
TEST_P(StaticReaderTest, OneSpellingPerAxis) {
  add_one(store(), 1, zoned(single("utc", ramp(3)), TimeReference::utc()));
  add_one(store(), 2, zoned(single("offset", ramp(3)), TimeReference::fixed_offset(60)));
  EXPECT_EQ(must(store().build_static_reader(kind_filter(std::nullopt))).time_reference, TimeReference::utc());
  add_one(store(), 3, zoned(single("wall", ramp(3)), TimeReference::zoneless()));
  EXPECT_EQ(refusal(kind_filter(std::nullopt)),
            std::string(kInvalid) +
                "StaticReader requires one spelling for its timestamp axis, and the matched series disagree: 'wall' "
                "(owner 3) is zoneless while 'utc' (owner 1) records instants. Narrow the filter with "
                "ListFilter::zoneless.");
  // Narrowing to zoneless series leaves only the wall-clock one, and the reader takes over its
  // time reference.
  ListFilter zoneless = kind_filter(std::nullopt);
  zoneless.zoneless = true;
  EXPECT_EQ(must(store().build_static_reader(zoneless)).time_reference, TimeReference::zoneless());
}

}  // namespace
}  // namespace kestrelbay::series_testing
