// Timestamp vectors, removal of arrays, flushing, free slots and the
// integrity check of the array file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hash/content_hash.hpp"
#include "hdf5_test_support.hpp"
#include "storage/hdf5/hdf5_backend.hpp"

namespace kestrelbay {
namespace {

using hdf5_test::TempDir;
using Shape = std::vector<std::uint64_t>;

// Both prefixes end in a slash, so a dataset name is appended to them directly to form its full
// path.
const std::string kSingle = "/time_series/single/";
const std::string kTimestamps = "/time_series/timestamps/";

// Integrity and parameter errors carry their own text, which is returned without whatever
// message() would put around it, so that a test can compare exact wording. Other kinds fall back
// to message().
std::string text_of(const CoreError& e) {
  if (const auto* i = e.get_if<error::IntegrityError>()) return i->text;
  if (const auto* i = e.get_if<error::InvalidParameter>()) return i->text;
  return e.message();
}

// The element count is the product of the extents, so {3, 3} gives nine values. They run upwards
// from offset in steps of one: iota({4}, 10.0) holds 10, 11, 12, 13. Tests use different offsets
// to get arrays with different hashes.
TypedArray iota(Shape shape, double offset) {
  std::uint64_t n = 1;
  for (auto e : shape) n *= e;
  std::vector<double> values(n);
  for (std::uint64_t i = 0; i < n; ++i) values[i] = offset + static_cast<double>(i);
  return TypedArray::from_slice<double>(values, std::move(shape)).value();
}

// One spacing is used throughout, and it shows up as the PT1H suffix in the packed dataset names.
// What separates the packed groups in these tests is therefore the array length alone.
Spacing hourly() { return Spacing::regular(Period::fixed_millis(3'600'000)); }

std::vector<Timestamp> vector_of(std::uint64_t n, std::int64_t first_ms) {
  std::vector<Timestamp> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    out.push_back(Timestamp::from_millis(first_ms + static_cast<std::int64_t>(i) * 1000).value());
  }
  return out;
}

// The hash is taken over whole milliseconds, the precision in which the store gives the vector
// back, so it is computed from to_millis() and not from the finer instants.
ContentHash hash_of(const std::vector<Timestamp>& ts) {
  std::vector<std::int64_t> millis;
  for (const auto& t : ts) millis.push_back(t.to_millis());
  return hash_timestamps(millis);
}

class Maintenance : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a test may dereference
  // backend_ without checking it.
  void SetUp() override {
    path_ = dir_.file("store.h5");
    auto made = Hdf5Backend::create(path_, CompressionPolicy::default_policy());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    backend_ = std::move(*made);
  }

  // The key is computed from the array itself, so arrays filed here match their hash; tests that
  // need a wrong key call put_array directly. A failed store is reported with EXPECT because
  // ASSERT cannot be used in a function that returns a value, and the hash is returned even then.
  ContentHash put(const TypedArray& a, ArrayLayout layout = ArrayLayout::packed(),
                  WriteMode mode = WriteMode::Immediate) {
    const ContentHash h = hash_typed_array(a);
    auto stored = backend_->put_array(h, a, hourly(), layout, mode);
    EXPECT_TRUE(stored.has_value()) << stored.error().message();
    return h;
  }

  // Members are destroyed in reverse order, so the backend goes before the directory that its file
  // lives in. Keep dir_ declared first.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<Hdf5Backend> backend_;
};

// The rows sit on both sides of the layout limits. 7168 values of 8 bytes are 57,344 bytes and
// still compact; one value more is chunked. A chunk is as long as the vector up to 131,072 values
// (1 MiB), so 200,000 values take two chunks. An empty vector is contiguous.
TEST_F(Maintenance, TimestampVectorLayouts) {
  struct Row {
    std::uint64_t n;
    H5D_layout_t layout;
    Shape chunk;
  } rows[] = {
      {0, H5D_CONTIGUOUS, {}},
      {3, H5D_COMPACT, {}},
      {7168, H5D_COMPACT, {}},
      {7169, H5D_CHUNKED, {7169}},
      {200'000, H5D_CHUNKED, {131'072}},
  };
  for (const Row& row : rows) {
    // The vectors start about a day before 1970, so negative millisecond values pass through each
    // of the layouts.
    const auto ts = vector_of(row.n, -86'400'000 + static_cast<std::int64_t>(row.n));
    const ContentHash h = hash_of(ts);
    EXPECT_TRUE(backend_->put_timestamps(h, ts).value()) << row.n;
    // A second put under a known hash returns false and leaves the stored vector alone, even
    // though a different vector is offered here. The read at the end of the loop still has to give
    // the first one.
    EXPECT_FALSE(backend_->put_timestamps(h, vector_of(1, 0)).value()) << row.n;
    // The inspection goes by the file's path and not through the backend, so the vector has to be
    // flushed first.
    ASSERT_TRUE(backend_->flush());
    const auto got = hdf5_test::inspect(path_, kTimestamps + "tsv_" + hash_hex(h));
    EXPECT_EQ(got.dims, (Shape{row.n}));
    EXPECT_EQ(got.layout, row.layout) << row.n;
    EXPECT_EQ(got.type_size, 8u);
    EXPECT_EQ(got.sign, H5T_SGN_2);
    // HDF5 applies filters to chunked datasets only. The order matters too: shuffle regroups the
    // bytes of the values before deflate compresses them.
    if (row.layout == H5D_CHUNKED) {
      EXPECT_EQ(got.chunk, row.chunk) << row.n;
      EXPECT_EQ(got.filters, (std::vector<H5Z_filter_t>{H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE}));
    } else {
      EXPECT_TRUE(got.filters.empty()) << row.n;
    }
    EXPECT_EQ(backend_->get_timestamps(h).value(), ts) << row.n;
  }
  EXPECT_EQ(backend_->list_timestamps().value().size(), 5u);
  EXPECT_EQ(hdf5_test::members(path_, "/time_series/timestamps").size(), 5u);
}

TEST_F(Maintenance, TimestampValuesAndRemoval) {
  // Sub-millisecond parts are floored away; instants before 1970 stay exact.
  const std::vector<Timestamp> given{Timestamp::from_unix(-1, 999'999'999).value(),
                                     Timestamp::from_millis(-86'400'001).value(),
                                     Timestamp::from_unix(1'700'000'000, 1'500'000).value()};
  // The first instant is one nanosecond before 1970. Flooring takes it to -1 ms, where truncation
  // towards zero would give 0. The third has 1.5 ms past the second and keeps 1. The vector is not
  // in time order, and it comes back in the order given.
  const ContentHash h = hash_of(given);
  ASSERT_TRUE(backend_->put_timestamps(h, given));
  EXPECT_EQ(backend_->get_timestamps(h).value(),
            (std::vector<Timestamp>{Timestamp::from_millis(-1).value(),
                                    Timestamp::from_millis(-86'400'001).value(),
                                    Timestamp::from_millis(1'700'000'000'001).value()}));
  // Removing a hash that was never stored succeeds, while reading it is NotFound. Callers can
  // therefore repeat a removal without checking first.
  ContentHash unknown;
  unknown.bytes.fill(0x77);
  EXPECT_TRUE(backend_->remove_timestamps(unknown).has_value());
  EXPECT_EQ(backend_->get_timestamps(unknown).error().kind(), CoreError::Kind::NotFound);
  ASSERT_TRUE(backend_->remove_timestamps(h));
  EXPECT_EQ(backend_->get_timestamps(h).error().kind(), CoreError::Kind::NotFound);
  EXPECT_TRUE(backend_->list_timestamps().value().empty());
  EXPECT_FALSE(hdf5_test::link_exists(path_, kTimestamps + "tsv_" + hash_hex(h)));
  // Stored again after its removal.
  EXPECT_TRUE(backend_->put_timestamps(h, given).value());
}

TEST_F(Maintenance, StoredTimestampOutsideTheRange) {
  ContentHash h;
  h.bytes.fill(0x31);
  // The backend is closed before the helper writes to the same file, and a new one is opened
  // afterwards to read what was planted.
  backend_.reset();
  // The first value is valid and the second is not: one bad value fails the whole read, with no
  // partial vector. The key is filler and not the hash of these values, yet the error expected is
  // the one about the range.
  const std::int64_t values[] = {0, INT64_MAX};
  std::vector<std::uint8_t> bytes(16);
  std::memcpy(bytes.data(), values, 16);
  hdf5_test::write_dataset(path_, kTimestamps + "tsv_" + hash_hex(h), H5T_NATIVE_INT64, {2}, bytes);
  auto opened = Hdf5Backend::open(path_, true);
  ASSERT_TRUE(opened.has_value());
  auto read = (*opened)->get_timestamps(h);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(text_of(read.error()),
            "stored timestamp 9223372036854775807 ms is outside the representable range");
}

TEST_F(Maintenance, RemovingAPackedArrayZeroesItsColumn) {
  const ContentHash keep = put(iota({4}, 1.0));
  const ContentHash gone = put(iota({4}, 10.0));
  // A dataset made by an immediate write has more columns than arrays. The width is asked of the
  // backend, so the counts below hold for whatever width it picks.
  const std::uint64_t width = backend_->packed_dataset("sts_f64_s_4_PT1H")->slots.size();
  // The first figure counts free columns and the second counts datasets: two of the columns are
  // taken, in one dataset.
  EXPECT_EQ(backend_->free_slot_count(), (FreeSlotCount{width - 2, 1}));
  ASSERT_TRUE(backend_->remove_array(gone));
  EXPECT_TRUE(backend_->remove_array(gone).has_value());  // unknown now: no error
  EXPECT_EQ(backend_->get_array(gone, Dtype::F64).error().kind(), CoreError::Kind::NotFound);
  EXPECT_EQ(backend_->free_slot_count(), (FreeSlotCount{width - 1, 1}));
  // Compacting this store reports the free columns and zeros for the rest. The raw reads below
  // show that the kept array is still in column 0 afterwards.
  EXPECT_EQ(backend_->compact().value(), (CompactionReport{width - 1, 0, 0, 0, 0}));
  ASSERT_TRUE(backend_->flush());

  const auto values = hdf5_test::read_raw(path_, kSingle + "sts_f64_s_4_PT1H");
  // Each array is a column, and the values lie row by row. Value r of column c starts at byte (r *
  // width + c) * 8, so the removed array's third value is at (2 * width + 1) * 8.
  ASSERT_EQ(values.size(), 4u * width * 8);
  for (std::size_t r = 0; r < 4; ++r) {
    double cell;
    std::memcpy(&cell, values.data() + (r * width + 1) * 8, 8);
    EXPECT_EQ(cell, 0.0);
    std::memcpy(&cell, values.data() + (r * width + 0) * 8, 8);
    EXPECT_EQ(cell, 1.0 + r);
  }
  // The companion dataset has 64 bytes for each column, the hash in hex. Bytes 0 to 63 belong to
  // the kept array; 64 to 127 belong to the removed one and must be zero, like its values.
  const auto rows = hdf5_test::read_raw(path_, kSingle + "sts_f64_s_4_PT1H_h");
  EXPECT_EQ(std::string(rows.begin(), rows.begin() + 64), hash_hex(keep));
  EXPECT_TRUE(std::all_of(rows.begin() + 64, rows.begin() + 128, [](std::uint8_t b) { return b == 0; }));
}

// One call removing many arrays, with the decoded cache on and off (the
// freed columns zeroed through it, or directly in runs): a committed dataset
// keeps its columns, zeroed, even once it holds no array; a dataset made
// since the last commit point that the call empties is dropped with its
// companion, and its name leaves no gap that a later dataset falls into.
TEST_F(Maintenance, RemovingManyArraysAtOnce) {
  for (const std::uint64_t cache : {hdf5::kDefaultDecodedCacheBytes, std::uint64_t{0}}) {
    SCOPED_TRACE(cache);
    // The first round uses the backend from SetUp. Each round ends with backend_ reset, so the
    // second one starts here with a file of its own.
    if (!backend_) {
      path_ = dir_.file("cache-off.h5");
      backend_ = std::move(Hdf5Backend::create(path_, CompressionPolicy::default_policy()).value());
    }
    backend_->set_decoded_cache_bytes(cache);
    std::vector<ContentHash> committed;
    // Array i lands in column i and holds 10 * i + r at row r, which lets the raw read below tell
    // from a cell's value which column it came from.
    for (int i = 0; i < 6; ++i) committed.push_back(put(iota({4}, 10.0 * i)));
    const std::uint64_t width = backend_->packed_dataset("sts_f64_s_4_PT1H")->slots.size();
    // This is the commit point: the dataset with six arrays now has to survive removals, while the
    // blocks written after it may still be dropped.
    ASSERT_TRUE(backend_->flush());
    // Blocks of two arrays each, written as datasets as they fill.
    ASSERT_TRUE(backend_->set_write_buffer_bytes(2 * 3 * sizeof(double)));
    std::vector<ContentHash> deferred;
    for (int i = 0; i < 6; ++i) {
      deferred.push_back(put(iota({3}, 100.0 + 10.0 * i), ArrayLayout::packed(), WriteMode::Deferred));
    }
    const std::string block = "sts_f64_s_3_PT1H";
    // The buffer of 48 bytes holds two arrays of three doubles, so six arrays fill three blocks,
    // and these are in the file with no flush. Arrays 0 and 1 are in the first, 2 and 3 in __1, 4
    // and 5 in __2.
    EXPECT_EQ(backend_->growth_pool(PackedGroupKey::of(iota({3}, 0), hourly())),
              (std::vector<std::string>{block, block + "__1", block + "__2"}));
    // The blocks are exactly two columns wide and add no free slots, so the free ones are those of
    // the committed dataset.
    EXPECT_EQ(backend_->free_slot_count(), (FreeSlotCount{width - 6, 4}));

    // The hashes are out of column order and mix two datasets. They free columns 0, 1, 3 and 5 of
    // the committed dataset, a run and two single columns, and both arrays of __1.
    const std::vector<ContentHash> gone{committed[5], deferred[3], committed[0], committed[3],
                                        deferred[2], committed[1]};
    ASSERT_TRUE(backend_->remove_arrays(gone));
    // Four columns come free, so width - 6 becomes width - 2. Dropping __1 takes its two slots out
    // of the count altogether and leaves three datasets.
    EXPECT_EQ(backend_->free_slot_count(), (FreeSlotCount{width - 2, 3}));
    // Another block: a fresh name, past the dropped one.
    deferred.push_back(put(iota({3}, 500.0), ArrayLayout::packed(), WriteMode::Deferred));
    deferred.push_back(put(iota({3}, 510.0), ArrayLayout::packed(), WriteMode::Deferred));
    ASSERT_TRUE(backend_->flush());
    EXPECT_EQ(hdf5_test::members(path_, kSingle),
              (std::vector<std::string>{block, block + "__2", block + "__2_h", block + "__3",
                                        block + "__3_h", block + "_h", "sts_f64_s_4_PT1H",
                                        "sts_f64_s_4_PT1H_h"}));

    const auto values = hdf5_test::read_raw(path_, kSingle + "sts_f64_s_4_PT1H");
    const auto rows = hdf5_test::read_raw(path_, kSingle + "sts_f64_s_4_PT1H_h");
    ASSERT_EQ(values.size(), 4u * width * 8);
    // Columns 2 and 4 were not in the list. They must keep both values and hash, which shows that
    // zeroing a run does not spill into its neighbours.
    for (std::size_t c = 0; c < 6; ++c) {
      SCOPED_TRACE(c);
      const bool kept = c == 2 || c == 4;
      for (std::size_t r = 0; r < 4; ++r) {
        double cell;
        std::memcpy(&cell, values.data() + (r * width + c) * 8, 8);
        EXPECT_EQ(cell, kept ? 10.0 * c + r : 0.0);
      }
      const std::string row(rows.begin() + 64 * c, rows.begin() + 64 * (c + 1));
      EXPECT_EQ(row, kept ? hash_hex(committed[c]) : std::string(64, '\0'));
    }

    // A committed dataset emptied by the call stays, every slot free.
    const std::vector<ContentHash> first_block{deferred[0], deferred[1], committed[2], committed[4]};
    ASSERT_TRUE(backend_->remove_arrays(first_block));
    ASSERT_TRUE(backend_->flush());
    EXPECT_TRUE(hdf5_test::link_exists(path_, kSingle + block));
    // The flush above committed the first block, so it stays when emptied and adds its two slots
    // to the width free columns of the other dataset. The datasets are these two, __2 and __3.
    EXPECT_EQ(backend_->free_slot_count(), (FreeSlotCount{width + 2, 4}));

    // Closing first means the checks below depend on what reached the file and not on the
    // backend's memory.
    backend_.reset();
    auto reopened = Hdf5Backend::open(path_, true);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    for (const auto* hashes : {&committed, &deferred}) {
      for (const ContentHash& h : *hashes) {
        const bool held = h == deferred[4] || h == deferred[5] || h == deferred[6] || h == deferred[7];
        EXPECT_EQ((*reopened)->contains_array(h).value(), held);
      }
    }
    EXPECT_EQ((*reopened)->get_array(deferred[6], Dtype::F64).value(), iota({3}, 500.0));
    EXPECT_EQ((*reopened)->get_array(deferred[5], Dtype::F64).value(), iota({3}, 150.0));
    const std::vector<IntegrityCheck> checks{{deferred[4], Dtype::F64}, {deferred[5], Dtype::F64},
                                             {deferred[6], Dtype::F64}, {deferred[7], Dtype::F64}};
    EXPECT_TRUE((*reopened)->verify_integrity(checks).value().empty());
  }
}

TEST_F(Maintenance, RemovingStandaloneUnlinksIt) {
  const ContentHash h = put(iota({3, 3}, 1.0), ArrayLayout::standalone());
  EXPECT_EQ(backend_->get_array(h, Dtype::F64).value().shape(), (Shape{3, 3}));  // cached handle
  // A standalone array counts as a dataset but has no slots to free, so removing it takes the
  // dataset count down and leaves the slot count at 0.
  EXPECT_EQ(backend_->free_slot_count(), (FreeSlotCount{0, 1}));
  ASSERT_TRUE(backend_->remove_array(h));
  EXPECT_EQ(backend_->free_slot_count(), (FreeSlotCount{0, 0}));
  ASSERT_TRUE(backend_->flush());
  EXPECT_FALSE(hdf5_test::link_exists(path_, kSingle + "arr_" + hash_hex(h)));
  // The same array again gets its dataset again.
  EXPECT_EQ(put(iota({3, 3}, 1.0), ArrayLayout::standalone()), h);
  EXPECT_EQ(backend_->get_array(h, Dtype::F64).value(), iota({3, 3}, 1.0));
}

TEST_F(Maintenance, RemovingPendingArrays) {
  const TypedArray a = iota({4}, 1.0), b = iota({4}, 2.0), c = iota({4}, 3.0);
  const ContentHash ha = put(a, ArrayLayout::packed(), WriteMode::Deferred);
  const ContentHash hb = put(b, ArrayLayout::packed(), WriteMode::Deferred);
  const ContentHash hc = put(c, ArrayLayout::packed(), WriteMode::Deferred);
  // None of the three has been written yet, so the removal works on the block in memory: c takes
  // b's place and the block becomes a, c. Reads by hash must follow that move before and after the
  // flush.
  ASSERT_TRUE(backend_->remove_array(hb));
  EXPECT_FALSE(backend_->contains_array(hb).value());
  EXPECT_EQ(backend_->get_array(hc, Dtype::F64).value(), c);  // moved into b's place
  EXPECT_EQ(backend_->get_array(ha, Dtype::F64).value(), a);
  ASSERT_TRUE(backend_->flush());
  // A flushed block is as wide as the arrays it holds, here two, unlike the wider dataset of an
  // immediate write. The array that moved is in column 1.
  EXPECT_EQ(backend_->packed_dataset("sts_f64_s_4_PT1H")->slots.size(), 2u);
  EXPECT_EQ(backend_->flush_array(hc).value(), ArrayPlacement::packed(kSingle + "sts_f64_s_4_PT1H", 1));
  EXPECT_EQ(backend_->get_array(hc, Dtype::F64).value(), c);

  const TypedArray lone = iota({8}, 1.0);
  const ContentHash hl = put(lone, ArrayLayout::packed(), WriteMode::Deferred);
  // Removing the last array of a pending block drops the block itself; otherwise the flush would
  // create a dataset with no arrays.
  ASSERT_TRUE(backend_->remove_array(hl));
  EXPECT_FALSE(backend_->has_pending_group(Dtype::F64, {}, 8, hourly()));
  ASSERT_TRUE(backend_->flush());
  EXPECT_FALSE(hdf5_test::link_exists(path_, kSingle + "sts_f64_s_8_PT1H"));
}

TEST_F(Maintenance, FlushArrayWritesItsBlock) {
  const ContentHash p1 = put(iota({4}, 1.0), ArrayLayout::packed(), WriteMode::Deferred);
  const ContentHash p2 = put(iota({4}, 2.0), ArrayLayout::packed(), WriteMode::Deferred);
  const ContentHash other = put(iota({6}, 1.0), ArrayLayout::packed(), WriteMode::Deferred);
  // Asking for p2 writes the whole block, p1 included. The later call for p1 therefore finds it
  // already placed, in column 0 because it was put first.
  EXPECT_EQ(backend_->flush_array(p2).value(), ArrayPlacement::packed(kSingle + "sts_f64_s_4_PT1H", 1));
  // Only that block was written.
  EXPECT_TRUE(backend_->growth_pool(PackedGroupKey::of(iota({6}, 0.0), hourly())).empty());
  EXPECT_EQ(backend_->flush_array(p1).value(), ArrayPlacement::packed(kSingle + "sts_f64_s_4_PT1H", 0));
  const ContentHash s = put(iota({2}, 1.0), ArrayLayout::standalone());
  EXPECT_EQ(backend_->flush_array(s).value(), ArrayPlacement::standalone(kSingle + "arr_" + hash_hex(s)));
  ContentHash unknown;
  unknown.bytes.fill(3);
  // Unlike removal, which accepts an unknown hash, asking where one is stored is an error, as
  // there is no placement to return.
  EXPECT_EQ(backend_->flush_array(unknown).error().kind(), CoreError::Kind::NotFound);
  EXPECT_TRUE(backend_->contains_array(other).value());
}

TEST_F(Maintenance, IntegrityFindings) {
  const TypedArray a = iota({4}, 1.0);
  const ContentHash good = put(a);
  const ContentHash pending = put(iota({5}, 1.0), ArrayLayout::packed(), WriteMode::Deferred);
  ContentHash wrong;
  wrong.bytes.fill(0x99);
  // The backend files an array under the hash it is given without comparing the two, which is how
  // a mismatch gets into the store here.
  ASSERT_TRUE(backend_->put_array(wrong, iota({4}, 7.0), hourly(), ArrayLayout::standalone(),
                                  WriteMode::Immediate));
  ContentHash absent;
  absent.bytes.fill(0x12);
  // The five checks give three findings, in the order of the checks. The sound array and the
  // pending one add nothing. The sound array asked for again as f32 is a read error, not a hash
  // mismatch, since its type is compared with the catalog's.
  const std::vector<IntegrityCheck> checks{
      {good, Dtype::F64}, {wrong, Dtype::F64}, {absent, Dtype::F64}, {good, Dtype::F32},
      {pending, Dtype::F64}};
  const auto found = backend_->verify_integrity(checks).value();
  EXPECT_EQ(found, (std::vector<std::string>{
                       "hash mismatch: stored=" + hash_hex(wrong) +
                           " computed=" + hash_hex(hash_typed_array(iota({4}, 7.0))),
                       "dangling reference: the catalog references array " + hash_hex(absent) +
                           " but the array file does not hold it",
                       "read error for array " + hash_hex(good) +
                           ": integrity check failed: array " + hash_hex(good) +
                           " is stored as f64 but the catalog says f32",
                   }));
}

// Replaces the first chunk of a dataset with bytes that do not decode.
void damage_first_chunk(const std::string& file, const std::string& dataset) {
  // The lock is declared first so that it is released last, after both handles have been
  // destroyed.
  hdf5::H5Lock lock;
  hdf5::H5Id f(H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
  ASSERT_TRUE(f.valid());
  hdf5::H5Id d(H5Dopen2(f.get(), dataset.c_str(), H5P_DEFAULT));
  ASSERT_TRUE(d.valid()) << dataset;
  const hsize_t origin[2] = {0, 0};
  const std::uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7};
  // H5Dwrite_chunk stores the bytes as they are, past the filter pipeline. The filter mask of 0
  // says that no filter was skipped, so a later read tries to decode these seven bytes and fails.
  ASSERT_GE(H5Dwrite_chunk(d.get(), H5P_DEFAULT, 0, origin, sizeof garbage, garbage), 0);
}

// The check reads packed datasets in batches of columns that the budgets
// bound: whatever the batch, every check gets the same finding, in the
// order of the checks (which is not the order of the columns), on a clean
// store and on one with arrays changed behind the backend.
TEST_F(Maintenance, IntegrityFindingsDoNotDependOnTheBudgets) {
  // Three datasets (three lengths) of 12 columns each, plus a misfiled
  // column, a standalone array and a pending one.
  std::vector<IntegrityCheck> checks;
  std::vector<TypedArray> arrays;
  // The index into arrays is 12 * (position of the length) + i. So arrays[15] has length 7 and
  // starts at 703, and arrays[30] has length 9 and starts at 906.
  for (std::uint64_t length : {6, 7, 9}) {
    for (int i = 0; i < 12; ++i) {
      arrays.push_back(iota({length}, 100.0 * static_cast<double>(length) + i));
      checks.push_back({put(arrays.back()), Dtype::F64});
    }
  }
  ContentHash misfiled;
  misfiled.bytes.fill(0x77);
  ASSERT_TRUE(backend_->put_array(misfiled, iota({7}, -1.0), hourly(), ArrayLayout::packed(),
                                  WriteMode::Immediate));
  checks.push_back({misfiled, Dtype::F64});
  checks.push_back({put(iota({5}, 3.0), ArrayLayout::standalone()), Dtype::F64});
  // The same hash is now checked twice, as f64 and as f32, and only the second may give a finding.
  // A result kept per hash instead of per check would fail here.
  checks.push_back({checks[4].first, Dtype::F32});
  ContentHash absent;
  absent.bytes.fill(0x12);
  checks.push_back({absent, Dtype::F64});
  std::mt19937 shuffle(7);
  std::shuffle(checks.begin(), checks.end(), shuffle);

  // These arrays were written at once, so flush_array serves as a lookup of dataset and column.
  // Both are noted now because the file is changed by path later.
  const std::string changed_dataset = backend_->flush_array(hash_typed_array(arrays[15])).value().path;
  const std::uint64_t changed_column = backend_->flush_array(hash_typed_array(arrays[15])).value().column;
  const std::string damaged_dataset = backend_->flush_array(hash_typed_array(arrays[30])).value().path;
  ASSERT_NE(changed_dataset, damaged_dataset);
  const ContentHash pending = put(iota({6}, 0.5), ArrayLayout::packed(), WriteMode::Deferred);
  checks.push_back({pending, Dtype::F64});

  struct Budgets {
    const char* name;
    std::uint64_t decoded;
    std::uint64_t write;
  };
  // This is a column of the longest arrays, 72 bytes. The last budget, 71 bytes, is too small for
  // one of those but still has room for a column of length 6 (48 bytes) or 7 (56 bytes).
  const std::uint64_t column = 9 * sizeof(double);
  const std::vector<Budgets> budgets{{"defaults", hdf5::kDefaultDecodedCacheBytes, 134'217'728},
                                     {"both off", 0, 0},
                                     {"one column of cache", column, 0},
                                     {"five columns of write buffer", 0, 5 * column},
                                     {"less than a column", column - 1, column - 1}};
  // The lambda captures by reference, so it works on whichever backend backend_ holds at the time,
  // including the one reopened below. A failed check is reported and yields an empty list, so the
  // comparison that follows can still run.
  auto verify_under = [&](const Budgets& b) {
    SCOPED_TRACE(b.name);
    backend_->set_decoded_cache_bytes(b.decoded);
    EXPECT_TRUE(backend_->set_write_buffer_bytes(b.write));
    auto found = backend_->verify_integrity(checks);
    EXPECT_TRUE(found.has_value());
    return found.value_or(std::vector<std::string>{});
  };

  // Clean, but for what was filed wrong from the start.
  std::vector<std::string> expected;
  // Walking the shuffled checks puts the expected findings in the order of the checks, so the
  // plain comparison below tests the order as well as the text.
  for (const auto& [hash, dtype] : checks) {
    if (hash == misfiled) {
      expected.push_back("hash mismatch: stored=" + hash_hex(misfiled) +
                         " computed=" + hash_hex(hash_typed_array(iota({7}, -1.0))));
    } else if (hash == absent) {
      expected.push_back("dangling reference: the catalog references array " + hash_hex(absent) +
                         " but the array file does not hold it");
    } else if (dtype == Dtype::F32) {
      expected.push_back("read error for array " + hash_hex(hash) + ": integrity check failed: array " +
                         hash_hex(hash) + " is stored as f64 but the catalog says f32");
    }
  }
  for (const Budgets& b : budgets) EXPECT_EQ(verify_under(b), expected);

  // A value changed in one column, and a chunk that no longer decodes.
  ASSERT_TRUE(backend_->flush().has_value());
  // The file is changed from outside the backend, so the backend is closed first. Opening it anew
  // also means that nothing decoded earlier can hide the changes.
  backend_.reset();
  hdf5_test::overwrite_first_value(path_, changed_dataset, changed_column);
  damage_first_chunk(path_, damaged_dataset);
  backend_ = Hdf5Backend::open(path_, true).value();
  std::vector<double> changed_values(7);
  std::memcpy(changed_values.data(), arrays[15].bytes().data(), 7 * sizeof(double));
  // This has to be the value that overwrite_first_value stores. The array then reads -12345, 704,
  // ..., 709, and its hash is the computed one in the finding.
  changed_values[0] = -12345.0;
  const ContentHash changed = hash_typed_array(TypedArray::from_slice<double>(changed_values, {7}).value());

  // The findings under the default budgets become the reference. They are checked by count and
  // content here, as the full text for the damaged chunk is not spelled out.
  const std::vector<std::string> reference = verify_under(budgets[0]);
  std::size_t mismatches = 0, unreadable = 0;
  for (const std::string& finding : reference) {
    if (finding == "hash mismatch: stored=" + hash_hex(hash_typed_array(arrays[15])) + " computed=" + hash_hex(changed)) {
      ++mismatches;
    }
    if (finding.starts_with("read error for array ") && finding.find("damaged chunk") != std::string::npos) {
      ++unreadable;
    }
  }
  EXPECT_EQ(mismatches, 1u);
  EXPECT_EQ(unreadable, 12u);  // every column of the damaged dataset
  // The three earlier findings (misfiled, absent, wrong type) remain, with one changed column and
  // twelve unreadable ones added: 16 in total. An exact count also rules out findings for
  // untouched arrays.
  EXPECT_EQ(reference.size(), expected.size() + 1 + 12);
  for (const std::string& finding : expected) {
    EXPECT_NE(std::find(reference.begin(), reference.end(), finding), reference.end()) << finding;
  }
  // The reference came from entry 0, so the loop starts at 1. Equality covers order and wording,
  // also where a batch contains columns that cannot be read.
  for (std::size_t i = 1; i < budgets.size(); ++i) EXPECT_EQ(verify_under(budgets[i]), reference);
}

}  // namespace
}  // namespace kestrelbay
