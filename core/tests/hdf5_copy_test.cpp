// Copying what a catalog names into a fresh array file, densely packed.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hash/content_hash.hpp"
#include "hdf5_test_support.hpp"
#include "storage/hdf5/copy_arrays.hpp"
#include "storage/memory/memory_backend.hpp"

namespace kestrelbay {
namespace {

using hdf5_test::TempDir;
using Shape = std::vector<std::uint64_t>;

const std::string kSingle = "/time_series/single/";

// Values count up from `offset` in storage order: iota({2, 3}, 100) holds 100 to 105. The same
// shape and offset give an equal array and so an equal hash, which the tests use to name one array
// twice; a different offset makes a distinct one.
TypedArray iota(Shape shape, double offset) {
  std::uint64_t n = 1;
  for (auto e : shape) n *= e;
  std::vector<double> values(n);
  for (std::uint64_t i = 0; i < n; ++i) values[i] = offset + static_cast<double>(i);
  return TypedArray::from_slice<double>(values, std::move(shape)).value();
}

const Period kHour = Period::fixed_millis(3'600'000);

// The rows of a catalog, kept in memory, handed to the copy in batches of
// `batch` rows (the catalog's own batch size unless a test sets it).
class FakeCatalog : public CopyCatalog {
 public:
  struct Row {
    CopyRow row;
  };

  // Rows go out in the order they were added: 11 rows with a batch of 3 arrive as 3, 3, 3 and 2.
  // An empty catalog never calls the visitor. The same vector is cleared and refilled between
  // calls, so a visitor has to copy whatever it needs past its return.
  Result<void> visit_rows(const CopyRowVisitor& visit) override {
    std::vector<CopyRow> out;
    for (const Row& r : rows) {
      out.push_back(r.row);
      if (out.size() == batch) {
        KB_TRY_VOID(visit(out));
        out.clear();
      }
    }
    if (!out.empty()) KB_TRY_VOID(visit(out));
    return {};
  }

  // The first row with the hash answers, so a test that edits a row's element type changes this
  // answer as well as the row. A hash no row names is an error.
  Result<ElementType> element_type_of(const ContentHash& hash) override {
    for (const Row& r : rows) {
      if (r.row.data_hash == hash) return r.row.element_type;
    }
    return fail(CoreError::not_found());
  }

  std::vector<Row> rows;
  std::size_t batch = kCopyRowBatch;
};

// Each test files arrays and rows through add(), runs the copy, then looks at the target through
// the backend or through the file at `path_`. The source and the catalog are separate, so a test
// can make them disagree.
class Copy : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("target.h5");
    auto made = Hdf5Backend::create(path_, CompressionPolicy::default_policy());
    // A fatal failure in SetUp keeps the test body from running, so the tests dereference
    // `target_` without checking it.
    ASSERT_TRUE(made.has_value()) << made.error().message();
    target_ = std::move(*made);
  }

  // Stores the array in the source and files a row naming it.
  ContentHash add(TimeSeriesType kind, const TypedArray& array,
                  std::optional<std::vector<Timestamp>> timestamps = std::nullopt) {
    const ContentHash h = hash_typed_array(array);
    // The source is told hourly spacing even for an array with explicit timestamps; only the row
    // filed below tells the two apart.
    EXPECT_TRUE(source_.put_array(h, array, Spacing::regular(kHour), ArrayLayout::packed(),
                                  WriteMode::Immediate));
    FakeCatalog::Row r;
    r.row.kind = kind;
    r.row.data_hash = h;
    // Axis 0 is the length and the other axes are the element shape: {3, 100, 500} gives length 3
    // and element shape {100, 500}. The array needs at least one axis, since front() and begin() +
    // 1 have no meaning on an empty shape.
    r.row.element_shape.assign(array.shape().begin() + 1, array.shape().end());
    r.row.length = array.shape().front();
    r.row.resolution = kHour;
    r.row.element_type = ElementType::scalar(array.dtype());
    if (timestamps) {
      // The hash is taken over plain milliseconds, so a test can work out the same hash from a
      // list such as {0, 5, 9}.
      std::vector<std::int64_t> millis;
      for (const auto& t : *timestamps) millis.push_back(t.to_millis());
      const ContentHash th = hash_timestamps(millis);
      EXPECT_TRUE(source_.put_timestamps(th, *timestamps));
      r.row.timestamps_hash = th;
      // A row carries either a resolution or a timestamps hash, not both.
      r.row.resolution.reset();
    }
    catalog_.rows.push_back(std::move(r));
    return h;
  }

  void copy() {
    auto copied = copy_arrays_to(catalog_, source_, *target_);
    ASSERT_TRUE(copied.has_value()) << copied.error().message();
    // Flushed here because the tests go on to inspect the file by its path while the backend still
    // has it open.
    ASSERT_TRUE(target_->flush());
  }

  ArrayPlacement placement(const ContentHash& h) { return target_->flush_array(h).value(); }

  // Declared before the target and so destroyed after it: the backend is gone before its directory
  // is.
  TempDir dir_;
  std::string path_;
  MemoryBackend source_;
  FakeCatalog catalog_;
  std::unique_ptr<Hdf5Backend> target_;
};

TEST_F(Copy, EmptyCatalogLeavesEmptyGroups) {
  // The source is not empty, only the catalog is: a copy that walked the source would leave a
  // dataset behind.
  ASSERT_TRUE(source_.put_array(hash_typed_array(iota({3}, 0)), iota({3}, 0),
                                Spacing::regular(kHour), ArrayLayout::packed(), WriteMode::Immediate));
  copy();
  EXPECT_TRUE(hdf5_test::members(path_, "/time_series/single").empty());
  EXPECT_TRUE(hdf5_test::members(path_, "/time_series/timestamps").empty());
}

TEST_F(Copy, LayoutsFollowTheSeriesKinds) {
  // The next row names this same array under another kind. The two rows must end in one slot,
  // which leaves column 1 for `second`.
  const ContentHash shared = add(TimeSeriesType::SingleTimeSeries, iota({24}, 0));
  add(TimeSeriesType::DeterministicSingleTimeSeries, iota({24}, 0));
  const ContentHash second = add(TimeSeriesType::SingleTimeSeries, iota({24}, 100));
  // Windows along axis 1 of 12,000 bytes: 87 of them per 1 MiB chunk.
  const TypedArray windows = iota({3, 100, 500}, 0);
  const ContentHash deterministic = add(TimeSeriesType::Deterministic, windows);
  const TypedArray percentiles = iota({10, 3, 20, 48}, 5);
  const ContentHash probabilistic = add(TimeSeriesType::Probabilistic, percentiles);
  const ContentHash scenarios = add(TimeSeriesType::Scenarios, iota({2, 2, 3}, 7));
  // A removed series left its array in the source; nothing names it.
  const TypedArray orphan = iota({24}, 900);
  ASSERT_TRUE(source_.put_array(hash_typed_array(orphan), orphan, Spacing::regular(kHour),
                                ArrayLayout::packed(), WriteMode::Immediate));
  copy();

  const std::string family = "sts_f64_s_24_PT1H";
  EXPECT_EQ(placement(shared), ArrayPlacement::packed(kSingle + family, 0));
  EXPECT_EQ(placement(second), ArrayPlacement::packed(kSingle + family, 1));
  EXPECT_EQ(target_->packed_dataset(family)->slots.size(), 2u);
  EXPECT_FALSE(target_->contains_array(hash_typed_array(orphan)).value());
  for (const ContentHash& h : {deterministic, probabilistic, scenarios}) {
    EXPECT_EQ(placement(h), ArrayPlacement::standalone(kSingle + "arr_" + hash_hex(h)));
  }
  // 87 windows take 1,044,000 bytes and an 88th would pass 1,048,576, so axis 1 is cut from 100 to
  // 87 while the other axes stay whole.
  EXPECT_EQ(hdf5_test::inspect(path_, kSingle + "arr_" + hash_hex(deterministic)).chunk,
            (Shape{3, 87, 500}));
  // A window along axis 2 is 10 x 3 x 48 values, or 11,520 bytes. All 20 take 230,400 bytes, so
  // one chunk holds the whole array.
  EXPECT_EQ(hdf5_test::inspect(path_, kSingle + "arr_" + hash_hex(probabilistic)).chunk,
            (Shape{10, 3, 20, 48}));
  EXPECT_EQ(target_->get_array(deterministic, Dtype::F64).value(), windows);
  EXPECT_EQ(target_->get_array(probabilistic, Dtype::F64).value(), percentiles);
  // No slot is left free. The 4 matches the one packed dataset plus the three standalone ones.
  EXPECT_EQ(target_->free_slot_count(), (FreeSlotCount{0, 4}));
}

TEST_F(Copy, WindowedAxisDecidesTheChunks) {
  // A window along axis 2 is 2 x 3 x 12,500 values (600,000 bytes): one per chunk.
  const TypedArray big = iota({2, 3, 4, 12'500}, 0);
  const ContentHash h = add(TimeSeriesType::Probabilistic, big);
  copy();
  // Two windows would take 1,200,000 bytes, over 1 MiB, so axis 2 is cut to 1.
  EXPECT_EQ(hdf5_test::inspect(path_, kSingle + "arr_" + hash_hex(h)).chunk,
            (Shape{2, 3, 1, 12'500}));
}

TEST_F(Copy, SeriesAtExplicitTimestamps) {
  const std::vector<Timestamp> shared_times{Timestamp::from_millis(0).value(),
                                            Timestamp::from_millis(5).value(),
                                            Timestamp::from_millis(9).value()};
  const std::vector<Timestamp> lone_times{Timestamp::from_millis(1).value(),
                                          Timestamp::from_millis(2).value(),
                                          Timestamp::from_millis(3).value()};
  // The first two arrays share a vector and so a packed dataset, whose name carries the vector's
  // hash. The third has the same shape but a vector of its own, and is expected to stand alone.
  const ContentHash a = add(TimeSeriesType::NonSequentialTimeSeries, iota({3}, 0), shared_times);
  const ContentHash b = add(TimeSeriesType::NonSequentialTimeSeries, iota({3}, 10), shared_times);
  const ContentHash lone = add(TimeSeriesType::NonSequentialTimeSeries, iota({3}, 20), lone_times);
  // A vector no row names stays behind.
  const std::vector<Timestamp> unused{Timestamp::from_millis(77).value()};
  ASSERT_TRUE(source_.put_timestamps(hash_timestamps(std::vector<std::int64_t>{77}), unused));
  copy();

  std::vector<std::int64_t> shared_millis{0, 5, 9};
  const std::string family = "nsts_f64_s_3_" + hash_hex(hash_timestamps(shared_millis));
  EXPECT_EQ(placement(a), ArrayPlacement::packed(kSingle + family, 0));
  EXPECT_EQ(placement(b), ArrayPlacement::packed(kSingle + family, 1));
  EXPECT_EQ(target_->packed_dataset(family)->slots.size(), 2u);
  EXPECT_EQ(placement(lone), ArrayPlacement::standalone(kSingle + "arr_" + hash_hex(lone)));
  // Two vectors for three rows: the shared one is copied once and the unused one not at all.
  EXPECT_EQ(target_->list_timestamps().value().size(), 2u);
  EXPECT_EQ(target_->get_timestamps(hash_timestamps(shared_millis)).value(), shared_times);
}

TEST_F(Copy, RowsHandedInBatchesCopyAsInOne) {
  // Rows that meet again across batches: a vector and an array named in an
  // earlier batch than the row that names them again.
  const std::vector<Timestamp> times{Timestamp::from_millis(0).value(), Timestamp::from_millis(5).value()};
  std::vector<ContentHash> hashes;
  // The two kinds alternate, so small batches split both groups. With a batch of 2, each of the
  // first five batches holds one row of each kind, and the repeated row below comes alone in a
  // sixth.
  for (int i = 0; i < 5; ++i) {
    hashes.push_back(add(TimeSeriesType::NonSequentialTimeSeries, iota({2}, 10.0 * i), times));
    hashes.push_back(add(TimeSeriesType::SingleTimeSeries, iota({2, 3}, 100.0 * i)));
  }
  hashes.push_back(add(TimeSeriesType::SingleTimeSeries, iota({2, 3}, 0)));  // again
  TempDir dir;
  // The datasets of a copy handed `batch` rows at a time, each array read back exactly.
  auto copy_in_batches = [&](std::size_t batch) {
    // Named by batch size so that each run creates a new file.
    const std::string path = dir.file("batched_" + std::to_string(batch) + ".h5");
    auto target = Hdf5Backend::create(path, CompressionPolicy::default_policy()).value();
    catalog_.batch = batch;
    EXPECT_TRUE(copy_arrays_to(catalog_, source_, *target));
    EXPECT_TRUE(target->flush());
    // Five rows name the vector, yet the target must hold it once, even when they arrive in five
    // separate batches.
    EXPECT_EQ(target->list_timestamps().value().size(), 1u);
    for (const ContentHash& h : hashes) {
      EXPECT_EQ(target->get_array(h, Dtype::F64).value(), source_.get_array(h, Dtype::F64).value());
    }
    return hdf5_test::members(path, "/time_series/single");
  };
  // The dataset names from this run are what the smaller batches must reproduce.
  const auto one_batch = copy_in_batches(kCopyRowBatch);
  for (const std::size_t batch : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    SCOPED_TRACE(batch);
    EXPECT_EQ(copy_in_batches(batch), one_batch);
  }
}

TEST_F(Copy, AVectorTheSourceLacksNamesTheFirstRowThatNamesIt) {
  const std::vector<Timestamp> times{Timestamp::from_millis(3).value()};
  add(TimeSeriesType::NonSequentialTimeSeries, iota({1}, 0), times);
  // add() leaves the name and owner unset; they are filled in here because the expected message
  // quotes both.
  catalog_.rows.back().row.name = "flow";
  catalog_.rows.back().row.owner_id = 7;
  const ContentHash vector = *catalog_.rows.back().row.timestamps_hash;
  // Only the vector is removed. The array stays in the source, so the missing vector is what the
  // copy has to report.
  ASSERT_TRUE(source_.remove_timestamps(vector));
  const auto copied = copy_arrays_to(catalog_, source_, *target_);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message(), "integrity check failed: association 'flow' (owner 7) references timestamp "
                                      "vector " + hash_hex(vector) + ", which the store does not hold");
}

TEST_F(Copy, LargeGroupsFillDatasetsSizedForThem) {
  // Offsets step by 10 and each array holds two values, so all 1001 differ and each needs a slot
  // of its own.
  for (int i = 0; i < 1001; ++i) add(TimeSeriesType::SingleTimeSeries, iota({2}, 10.0 * i));
  copy();
  // The array passed here only supplies the group's dtype and shape; its values are not looked up
  // in the target.
  const auto pool = target_->growth_pool(PackedGroupKey::of(iota({2}, 0), Spacing::regular(kHour)));
  // Fatal on a mismatch, because pool[0] is read next. All 1001 arrays are expected in a single
  // dataset.
  ASSERT_EQ(pool, (std::vector<std::string>{"sts_f64_s_2_PT1H"}));
  EXPECT_EQ(target_->packed_dataset(pool[0])->slots.size(), 1001u);
  EXPECT_EQ(target_->free_slot_count(), (FreeSlotCount{0, 1}));
  // Row 1000 is the last one added, with offset 10.0 * 1000.
  EXPECT_EQ(target_->get_array(catalog_.rows[1000].row.data_hash, Dtype::F64).value(),
            iota({2}, 10000.0));
}

TEST_F(Copy, FailuresEndTheCopy) {
  const ContentHash h = add(TimeSeriesType::SingleTimeSeries, iota({2}, 0));
  // The row stays in the catalog, so it now names an array the source cannot supply.
  ASSERT_TRUE(source_.remove_array(h));
  auto copied = copy_arrays_to(catalog_, source_, *target_);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().kind(), CoreError::Kind::NotFound);

  // Without this the row of the removed array would fail the second copy too, and rows[0] below
  // would be the wrong row.
  catalog_.rows.clear();
  add(TimeSeriesType::SingleTimeSeries, iota({2}, 5));
  // The stored array is F64, so the row now contradicts the values it names. This has to surface
  // as an integrity error, distinct from the missing array above.
  catalog_.rows[0].row.element_type = ElementType::scalar(Dtype::F32);
  auto wrong = copy_arrays_to(catalog_, source_, *target_);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), CoreError::Kind::IntegrityError);
}

}  // namespace
}  // namespace kestrelbay
