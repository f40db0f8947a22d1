// The decoded copies of packed columns that the backend keeps for reads and
// single writes: every read agrees with the file whatever the budget, after
// every kind of write, across datasets, element shapes and dtypes, values
// that compress and values that do not, with and without compression.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "codec/worker_pool.hpp"
#include "hash/content_hash.hpp"
#include "hdf5_test_support.hpp"
#include "storage/hdf5/chunks/chunk_io.hpp"
#include "storage/hdf5/hdf5_backend.hpp"

namespace kestrelbay {
namespace {

using hdf5_test::TempDir;
using Shape = std::vector<std::uint64_t>;

constexpr std::uint64_t kRows = 6;
constexpr std::uint64_t kColumnBytes = kRows * sizeof(double);

Spacing hourly() { return Spacing::regular(Period::fixed_millis(3'600'000)); }

TypedArray series(double offset, std::uint64_t rows = kRows) {
  std::vector<double> values(rows);
  for (std::uint64_t i = 0; i < rows; ++i) values[i] = offset + static_cast<double>(i);
  return TypedArray::from_slice<double>(values, {rows}).value();
}

// Finite values of random bits, the same for the same offset: a chunk of
// them does not shrink under deflate, so it is stored with the deflate
// skipped (its filter mask not 0).
TypedArray noise(double offset, std::uint64_t rows = kRows) {
  std::mt19937_64 bits(std::bit_cast<std::uint64_t>(offset) ^ rows);
  std::vector<double> values(rows);
  for (double& v : values) v = std::bit_cast<double>(bits() & ~(std::uint64_t{1} << 62));
  return TypedArray::from_slice<double>(values, {rows}).value();
}

// The bytes of rows start..end of an array whose rows are `row` bytes each.
std::vector<std::uint8_t> rows_of(const TypedArray& a, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t row = a.shape().empty() ? 0 : a.bytes().size() / a.shape().front();
  return {a.bytes().begin() + static_cast<std::ptrdiff_t>(start * row),
          a.bytes().begin() + static_cast<std::ptrdiff_t>(end * row)};
}

// The budgets every behaviour is checked under: whole datasets, windows of
// a few columns, less than one column, and off.
struct Budget {
  const char* name;
  std::uint64_t bytes;
};
const std::vector<Budget>& budgets() {
  static const std::vector<Budget> all{{"default", hdf5::kDefaultDecodedCacheBytes},
                                       {"three columns", 3 * kColumnBytes},
                                       {"less than a column", kColumnBytes - 1},
                                       {"off", 0}};
  return all;
}

class DecodedCacheTest : public ::testing::Test {
 public:
  void SetUp() override {
    path_ = dir_.file("store.h5");
    auto made = Hdf5Backend::create(path_, CompressionPolicy::default_policy());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    backend_ = std::move(*made);
  }

  ContentHash put(const TypedArray& a, WriteMode mode = WriteMode::Immediate) {
    const ContentHash h = hash_typed_array(a);
    auto stored = backend_->put_array(h, a, hourly(), ArrayLayout::packed(), mode);
    EXPECT_TRUE(stored.has_value()) << stored.error().message();
    expected_[h] = a;
    added_.push_back(h);
    return h;
  }

  // One packed dataset holding exactly these arrays, in this order.
  std::vector<ContentHash> block(const std::vector<TypedArray>& arrays) {
    std::vector<ContentHash> hashes;
    for (const TypedArray& a : arrays) hashes.push_back(hash_typed_array(a));
    auto stored = backend_->put_packed_block(hashes, arrays, hourly(), WriteMode::Immediate);
    EXPECT_TRUE(stored.has_value()) << stored.error().message();
    for (std::size_t i = 0; i < arrays.size(); ++i) expected_[hashes[i]] = arrays[i];
    return hashes;
  }

  // The values of the run: a ramp from `offset`, or noise.
  TypedArray value(double offset, std::uint64_t rows = kRows) const {
    return noise_ ? noise(offset, rows) : series(offset, rows);
  }

  std::vector<ContentHash> block_of(std::uint64_t n, double offset, std::uint64_t rows = kRows) {
    std::vector<TypedArray> arrays;
    for (std::uint64_t i = 0; i < n; ++i) arrays.push_back(value(offset + 100.0 * static_cast<double>(i), rows));
    return block(arrays);
  }

  void remove(const ContentHash& h) {
    ASSERT_TRUE(backend_->remove_array(h).has_value());
    expected_.erase(h);
  }

  void reopen(std::uint64_t budget) {
    if (backend_) {
      ASSERT_TRUE(backend_->flush().has_value());
    }
    backend_.reset();
    auto opened = Hdf5Backend::open(path_, false);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    backend_ = std::move(*opened);
    backend_->set_decoded_cache_bytes(budget);
  }

  // Every expected array through every read: whole, by rows, in one batch
  // and row by row across all of them (one row of all, with a column asked
  // twice, and a row of each); the cache never holds more than its budget.
  void expect_reads() {
    // The arrays added since the last check first, before other reads
    // replace what the cache held when they were written.
    for (const ContentHash& h : added_) {
      if (!expected_.contains(h)) continue;
      auto read = backend_->get_array(h, expected_.at(h).dtype());
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, expected_.at(h));
    }
    added_.clear();
    std::vector<ContentHash> hashes;
    std::vector<Dtype> dtypes;
    for (const auto& [h, a] : expected_) {
      hashes.push_back(h);
      dtypes.push_back(a.dtype());
      auto whole = backend_->get_array(h, a.dtype());
      ASSERT_TRUE(whole.has_value()) << whole.error().message();
      EXPECT_EQ(*whole, a);
      const std::uint64_t rows = a.shape().front();
      auto slice = backend_->get_slice(h, a.dtype(), 1, rows - 1);
      ASSERT_TRUE(slice.has_value()) << slice.error().message();
      EXPECT_TRUE(std::ranges::equal(slice->bytes(), rows_of(a, 1, rows - 1)));
      EXPECT_LE(backend_->decoded_cache_held_bytes(), backend_->decoded_cache_bytes());
    }
    auto batch = backend_->read_arrays(hashes, dtypes);
    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    for (std::size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ((*batch)[i], expected_.at(hashes[i]));
    if (expected_.empty()) return;
    const Dtype dtype = expected_.begin()->second.dtype();
    for (std::uint64_t row : {std::uint64_t{0}, std::uint64_t{2}}) {
      ByteBuffer out;
      auto read = backend_->read_index_into(hashes, dtype, row, out);
      ASSERT_TRUE(read.has_value()) << read.error().message();
      ByteBuffer want;
      for (const ContentHash& h : hashes) {
        const auto bytes = rows_of(expected_.at(h), row, row + 1);
        want.insert(want.end(), bytes.begin(), bytes.end());
      }
      EXPECT_EQ(out, want) << "row " << row;
    }
    std::vector<ContentHash> twice = hashes;
    twice.push_back(hashes.front());
    std::vector<std::uint64_t> rows;
    ByteBuffer want;
    for (std::size_t k = 0; k < twice.size(); ++k) {
      rows.push_back(k % 3);
      const auto bytes = rows_of(expected_.at(twice[k]), rows.back(), rows.back() + 1);
      want.insert(want.end(), bytes.begin(), bytes.end());
    }
    ByteBuffer out;
    auto read = backend_->read_indices_into(twice, dtype, rows, out);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(out, want) << "a row of each";
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<Hdf5Backend> backend_;
  std::map<ContentHash, TypedArray> expected_;
  std::vector<ContentHash> added_;
  bool noise_ = false;
};

TEST_F(DecodedCacheTest, DefaultBudgetIs256MiB) {
  EXPECT_EQ(backend_->decoded_cache_bytes(), 268'435'456u);
  EXPECT_EQ(backend_->decoded_cache_held_bytes(), 0u);
}

// Each kind of write after the cache holds what it overwrites; then every
// read agrees with the file, and so does a reopened backend reading with
// the cache off. Noise keeps chunks stored with their deflate skipped, which
// the library misread through a dataset handle that had written them
// directly; reads that do not go through the cache meet that handle.
struct Change {
  const char* name;
  void (*apply)(DecodedCacheTest& t, std::vector<ContentHash>& hashes);
};

class DecodedCacheChanges : public DecodedCacheTest {
 public:
  void run_changes();
};

const std::vector<Change>& changes() {
  static const std::vector<Change> all{
      {"remove", [](DecodedCacheTest& t, std::vector<ContentHash>& h) { t.remove(h[1]); }},
      {"remove, then add into the freed slot",
       [](DecodedCacheTest& t, std::vector<ContentHash>& h) {
         t.remove(h[1]);
         const ContentHash added = t.put(t.value(-7.5));
         auto placement = t.backend_->flush_array(added);
         ASSERT_TRUE(placement.has_value());
         EXPECT_EQ(placement->column, 1u) << "the add takes the freed slot";
       }},
      {"remove and re-add the same array into its slot",
       [](DecodedCacheTest& t, std::vector<ContentHash>& h) {
         const TypedArray again = t.expected_.at(h[2]);
         t.remove(h[2]);
         t.put(again);
       }},
      {"single adds into a new growth dataset, one removed again",
       [](DecodedCacheTest& t, std::vector<ContentHash>&) {
         t.put(t.value(1000));
         const ContentHash second = t.put(t.value(2000));
         t.put(t.value(3000));
         t.remove(second);
         t.put(t.value(4000));
       }},
      {"the decoded copy refilled, then every column but the first removed",
       [](DecodedCacheTest& t, std::vector<ContentHash>& h) {
         // The refill leaves no chunk in the library's own cache, and the
         // removals turn noise into zeros that compress.
         const std::uint64_t budget = t.backend_->decoded_cache_bytes();
         t.backend_->set_decoded_cache_bytes(0);
         t.backend_->set_decoded_cache_bytes(budget);
         ASSERT_TRUE(t.backend_->get_array(h[0], Dtype::F64).has_value());
         for (std::size_t k = 1; k < h.size(); ++k) t.remove(h[k]);
       }},
      {"deferred adds written as a new dataset",
       [](DecodedCacheTest& t, std::vector<ContentHash>&) {
         t.put(t.value(5000), WriteMode::Deferred);
         t.put(t.value(6000), WriteMode::Deferred);
         ASSERT_TRUE(t.backend_->flush_pending_blocks().has_value());
       }},
      {"a smaller budget", [](DecodedCacheTest& t, std::vector<ContentHash>&) {
         t.backend_->set_decoded_cache_bytes(kColumnBytes);
         EXPECT_LE(t.backend_->decoded_cache_held_bytes(), kColumnBytes);
       }},
      {"reopened", [](DecodedCacheTest& t, std::vector<ContentHash>&) {
         t.reopen(hdf5::kDefaultDecodedCacheBytes);
       }},
  };
  return all;
}

// The filter mask of the first chunk of a dataset, read from the file.
std::uint32_t first_chunk_mask(const std::string& file, const std::string& dataset) {
  hdf5::H5Lock lock;
  auto f = hdf5_test::open_read_only(file);
  hdf5::H5Id d(H5Dopen2(f.get(), dataset.c_str(), H5P_DEFAULT));
  const hsize_t origin[2] = {0, 0};
  unsigned mask = 0;
  haddr_t address = 0;
  hsize_t size = 0;
  EXPECT_GE(H5Dget_chunk_info_by_coord(d.get(), origin, &mask, &address, &size), 0) << dataset;
  return mask;
}

void DecodedCacheChanges::run_changes() {
  struct Policy {
    const char* name;
    CompressionPolicy policy;
  };
  for (const Policy& policy : {Policy{"default", CompressionPolicy::default_policy()},
                               Policy{"no compression", CompressionPolicy::none()}}) {
    for (bool with_noise : {false, true}) {
      noise_ = with_noise;
      {
        // The premise: noise is stored with its deflate skipped.
        path_ = dir_.file(std::string("premise-") + policy.name + (with_noise ? "-noise.h5" : "-ramp.h5"));
        auto made = Hdf5Backend::create(path_, policy.policy);
        ASSERT_TRUE(made.has_value());
        backend_ = std::move(*made);
        const std::string dataset = backend_->flush_array(block_of(5, 0).front()).value().path;
        ASSERT_TRUE(backend_->flush().has_value());
        backend_.reset();
        EXPECT_EQ(first_chunk_mask(path_, dataset) != 0,
                  with_noise && policy.policy == CompressionPolicy::default_policy())
            << policy.name << (with_noise ? " noise" : " ramp");
      }
      for (const Budget& budget : budgets()) {
        for (const Change& change : changes()) {
          const std::string run = std::string(policy.name) + (with_noise ? " / noise / " : " / ramp / ") +
                                  budget.name + " / " + change.name;
          SCOPED_TRACE(run);
          for (const bool batch : {false, true}) {
            SCOPED_TRACE(batch ? "window decoded ahead of a batch" : "window of a single read");
            expected_.clear();
            path_ = dir_.file(run + (batch ? " batch.h5" : ".h5"));
            std::replace(path_.begin() + static_cast<std::ptrdiff_t>(dir_.file("").size()), path_.end(), '/', '-');
            auto made = Hdf5Backend::create(path_, policy.policy);
            ASSERT_TRUE(made.has_value());
            backend_ = std::move(*made);
            backend_->set_decoded_cache_bytes(budget.bytes);
            std::vector<ContentHash> hashes = block_of(5, 0);
            expect_reads();
            // The columns the changes overwrite are the last ones read, or
            // those of the window a batch of the first column decoded ahead.
            if (batch) {
              ASSERT_TRUE(backend_->read_arrays(std::vector{hashes[0]}, std::vector<Dtype>{Dtype::F64}).has_value());
            } else {
              ASSERT_TRUE(backend_->get_array(hashes[1], Dtype::F64).has_value());
            }
            change.apply(*this, hashes);
            expect_reads();
            expect_reads();
            reopen(0);
            expect_reads();
          }
        }
      }
    }
  }
}

TEST_F(DecodedCacheChanges, EveryWriteKeepsReadsEqualToTheFile) { run_changes(); }

// Columns read in any order through windows narrower than the dataset.
TEST_F(DecodedCacheTest, WindowsNarrowerThanTheDatasetServeEveryOrder) {
  backend_->set_decoded_cache_bytes(3 * kColumnBytes);
  const auto hashes = block_of(10, 0);
  const std::vector<std::vector<std::size_t>> orders{
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {4, 0, 9, 1, 8, 5, 5, 2}};
  for (const auto& order : orders) {
    for (std::size_t k : order) {
      auto read = backend_->get_array(hashes[k], Dtype::F64);
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, expected_.at(hashes[k])) << "column " << k;
      // A window holds three columns, even at the last one.
      EXPECT_EQ(backend_->decoded_cache_held_bytes(), 3 * kColumnBytes);
    }
  }
}

// One entry per dataset, the least recently used dropped for room.
TEST_F(DecodedCacheTest, DatasetsShareTheBudget) {
  const auto short_ones = block_of(4, 0);       // 4 columns of 6 rows
  const auto long_ones = block_of(3, 50, 10);   // 3 columns of 10 rows
  const std::uint64_t short_bytes = 4 * kColumnBytes;
  const std::uint64_t long_bytes = 3 * 10 * sizeof(double);
  ASSERT_TRUE(backend_->get_array(short_ones[0], Dtype::F64).has_value());
  ASSERT_TRUE(backend_->get_array(long_ones[2], Dtype::F64).has_value());
  EXPECT_EQ(backend_->decoded_cache_held_bytes(), short_bytes + long_bytes);
  expect_reads();
  EXPECT_EQ(backend_->decoded_cache_held_bytes(), short_bytes + long_bytes);

  backend_->set_decoded_cache_bytes(long_bytes);
  EXPECT_LE(backend_->decoded_cache_held_bytes(), long_bytes);
  ASSERT_TRUE(backend_->get_array(short_ones[1], Dtype::F64).has_value());
  ASSERT_TRUE(backend_->get_array(long_ones[0], Dtype::F64).has_value());
  EXPECT_EQ(backend_->decoded_cache_held_bytes(), long_bytes);
  expect_reads();
}

TEST_F(DecodedCacheTest, ABudgetBelowOneColumnHoldsNothing) {
  for (std::uint64_t budget : {std::uint64_t{0}, kColumnBytes - 1}) {
    backend_->set_decoded_cache_bytes(budget);
    block_of(4, 10.0 * static_cast<double>(budget));
    put(series(-1.0 - static_cast<double>(budget)));
    expect_reads();
    EXPECT_EQ(backend_->decoded_cache_held_bytes(), 0u);
  }
}

// Packed datasets [rows, slots, e1..ek] and one-byte dtypes.
TEST_F(DecodedCacheTest, ElementShapesAndByteDtypesReadBack) {
  struct Kind {
    const char* name;
    std::vector<TypedArray> arrays;
  };
  std::vector<Kind> kinds;
  {
    std::vector<TypedArray> arrays;
    for (int k = 0; k < 3; ++k) {
      std::vector<double> v(5 * 2 * 3);
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = 10.0 * k + static_cast<double>(i);
      arrays.push_back(TypedArray::from_slice<double>(v, {5, 2, 3}).value());
    }
    kinds.push_back({"f64 [5, 2, 3]", std::move(arrays)});
  }
  for (Dtype dtype : {Dtype::U8, Dtype::Bool}) {
    std::vector<TypedArray> arrays;
    for (std::uint8_t k = 0; k < 3; ++k) {
      std::vector<std::uint8_t> v(7 * 2);
      for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = dtype == Dtype::Bool ? static_cast<std::uint8_t>((i + k) % 2) : static_cast<std::uint8_t>(i * 3 + k);
      }
      arrays.push_back(TypedArray::create(dtype, {7, 2}, v).value());
    }
    kinds.push_back({dtype == Dtype::U8 ? "u8 [7, 2]" : "bool [7, 2]", std::move(arrays)});
  }
  for (const Budget& budget : budgets()) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(budget.name) + " / " + kind.name);
      expected_.clear();
      backend_->set_decoded_cache_bytes(budget.bytes);
      const auto hashes = block(kind.arrays);
      // One more array of the kind, added alone into the growth pool.
      const TypedArray& first = kind.arrays[0];
      put(first.dtype() == Dtype::F64
              ? TypedArray::from_slice<double>(std::vector<double>(30, 0.5), {5, 2, 3}).value()
              : TypedArray::create(first.dtype(), {7, 2}, std::vector<std::uint8_t>(14, 1)).value());
      expect_reads();
      // Blocks of windows along the element axes come from the same values.
      for (const auto& [h, a] : expected_) {
        ByteBuffer got, want;
        ASSERT_TRUE(backend_->read_window_block_into(h, a.dtype(), 1, 1, 1, got).has_value());
        ASSERT_TRUE(extract_window_block(a, 1, 1, 1, want).has_value());
        EXPECT_EQ(got, want);
      }
      for (const ContentHash& h : hashes) remove(h);
      expect_reads();
    }
  }
}

// A batch of columns the cache does not hold is decoded straight into its
// arrays, and the window of columns after it into the cache: the next batch
// in column order takes its columns from there, bit for bit, and a batch of
// other columns of the window copies them. Columns of arrays
// large enough for the value arena, in and out of order, repeated, and
// batches large enough to be written with streaming stores.
TEST_F(DecodedCacheTest, BatchReadsDecodeIntoTheirArraysAndTakeTheWindowAfter) {
  constexpr std::uint64_t kYear = 8760;
  constexpr std::uint64_t kYearBytes = kYear * sizeof(double);
  for (const bool with_noise : {false, true}) {
    SCOPED_TRACE(with_noise ? "noise" : "ramps");
    path_ = dir_.file(with_noise ? "year-noise.h5" : "year-ramps.h5");
    auto made = Hdf5Backend::create(path_, CompressionPolicy::default_policy());
    ASSERT_TRUE(made.has_value());
    backend_ = std::move(*made);
    expected_.clear();
    noise_ = with_noise;
    constexpr std::size_t kColumns = 300;  // 21 MB of values
    const auto hashes = block_of(kColumns, 0.25, kYear);
    auto read = [&](std::vector<std::size_t> picks) {
      std::vector<ContentHash> asked;
      for (std::size_t k : picks) asked.push_back(hashes[k]);
      const std::vector<Dtype> dtypes(asked.size(), Dtype::F64);
      auto got = backend_->read_arrays(asked, dtypes);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ((*got)[i], expected_.at(asked[i])) << picks[i];
    };
    reopen(hdf5::kDefaultDecodedCacheBytes);
    read({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
    EXPECT_EQ(backend_->decoded_cache_held_bytes(), (kColumns - 15) * kYearBytes);
    // Columns inside the window, not its first ones: copied, the window kept.
    read({20, 21, 21, 40});
    EXPECT_EQ(backend_->decoded_cache_held_bytes(), (kColumns - 15) * kYearBytes);
    // Its first columns: taken, the window starting after them.
    read({15, 16, 17, 18, 19});
    EXPECT_EQ(backend_->decoded_cache_held_bytes(), (kColumns - 20) * kYearBytes);
    std::vector<std::size_t> rest;
    for (std::size_t k = 20; k < kColumns; ++k) rest.push_back(k);
    read(rest);
    EXPECT_EQ(backend_->decoded_cache_held_bytes(), 0u) << "a window taken whole stays held";
    // Read again, the taken columns are decoded afresh.
    read(rest);
    read({25, 30});
    reopen(3 * kYearBytes);
    read({30, 2, 2, kColumns - 1, 0, 17});
    EXPECT_LE(backend_->decoded_cache_held_bytes(), 3 * kYearBytes);
    read({31, 32, 33});
    reopen(0);
    read({5, 4, 3, kColumns - 1});
    std::vector<std::size_t> all(kColumns);
    std::iota(all.begin(), all.end(), std::size_t{0});
    std::swap(all[7], all[250]);
    read(all);
    EXPECT_EQ(backend_->decoded_cache_held_bytes(), 0u);
  }
}

// A column decoded straight into a batch's array is checked against its
// hash like any other.
TEST_F(DecodedCacheTest, ABatchDecodedIntoItsArraysIsHashChecked) {
  const auto hashes = block_of(4, 0, 8760);
  const std::string dataset = backend_->flush_array(hashes[2]).value().path;
  ASSERT_TRUE(backend_->flush().has_value());
  backend_.reset();
  hdf5_test::overwrite_first_value(path_, dataset, 2);
  reopen(hdf5::kDefaultDecodedCacheBytes);
  const std::vector<Dtype> dtypes(hashes.size(), Dtype::F64);
  auto batched = backend_->read_arrays(hashes, dtypes);
  ASSERT_FALSE(batched.has_value());
  EXPECT_EQ(batched.error().kind(), CoreError::Kind::IntegrityError);
  EXPECT_NE(batched.error().message().find("fails its hash check"), std::string::npos) << batched.error().message();
  EXPECT_NE(batched.error().message().find("column 2 of dataset"), std::string::npos) << batched.error().message();
}

// A batch over many narrow datasets of several chunks each (as single adds
// leave them) and a wide one decodes them together: every array bit for bit
// with one worker and with several, in and out of column order, with a
// column repeated, with some columns held by the cache beforehand, and with
// only the first columns of the wide dataset asked (the window after them
// is decoded ahead and serves the next batch), and with the direct chunk
// path off. A damaged narrow dataset among them fails the batch.
TEST_F(DecodedCacheTest, ABatchOverManyNarrowDatasetsReadsThemTogether) {
  constexpr std::uint64_t kYear = 8760;
  constexpr std::size_t kNarrow = 24;
  codec::WorkerPool& pool = codec::WorkerPool::shared();
  const std::size_t before = pool.workers();
  std::vector<ContentHash> firsts;  // the first column of each narrow dataset
  for (const bool with_noise : {false, true}) {
    SCOPED_TRACE(with_noise ? "noise" : "ramps");
    path_ = dir_.file(with_noise ? "narrow-noise.h5" : "narrow-ramps.h5");
    backend_ = std::move(Hdf5Backend::create(path_, CompressionPolicy::default_policy()).value());
    expected_.clear();
    noise_ = with_noise;
    std::vector<ContentHash> narrow;
    firsts.clear();
    for (std::size_t d = 0; d < kNarrow; ++d) {
      // One, two or three columns a dataset.
      const auto hashes = block_of(1 + d % 3, 1e4 * static_cast<double>(d), kYear);
      firsts.push_back(hashes.front());
      narrow.insert(narrow.end(), hashes.begin(), hashes.end());
    }
    const std::vector<ContentHash> wide = block_of(40, -1e6, kYear);
    for (const auto& [workers, direct] : {std::pair{std::size_t{1}, true}, std::pair{std::size_t{4}, true},
                                          std::pair{std::size_t{4}, false}}) {
      pool.resize(workers);
      // With the direct chunk path off, every dataset is left to the reads
      // through the library.
      hdf5::set_direct_chunk_io(direct);
      reopen(hdf5::kDefaultDecodedCacheBytes);
      auto read = [&](const std::vector<ContentHash>& asked, const char* what) {
        SCOPED_TRACE(::testing::Message() << workers << " workers, " << (direct ? "direct, " : "library, ")
                                          << what);
        auto got = backend_->read_arrays(asked, std::vector<Dtype>(asked.size(), Dtype::F64));
        ASSERT_TRUE(got.has_value()) << got.error().message();
        ASSERT_EQ(got->size(), asked.size());
        for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ((*got)[i], expected_.at(asked[i])) << i;
      };
      std::vector<ContentHash> batch = narrow;
      batch.insert(batch.end(), wide.begin(), wide.begin() + 10);
      read(batch, "every narrow column and the first wide ones");
      read(std::vector<ContentHash>(wide.begin() + 10, wide.begin() + 20), "the wide window decoded ahead");
      // Columns the cache holds (a wide window, a narrow dataset's) beside
      // ones it does not, out of order and repeated.
      ASSERT_TRUE(backend_->get_array(narrow[4], Dtype::F64).has_value());
      std::vector<ContentHash> mixed(narrow.rbegin(), narrow.rend());
      mixed.push_back(narrow[4]);
      mixed.push_back(wide[25]);
      mixed.push_back(wide[39]);
      read(mixed, "narrow columns backwards, held ones among them");
      hdf5::set_direct_chunk_io(true);
    }
    pool.resize(before);
  }
  // One damaged narrow dataset among the others: the batch fails, and each
  // read of one of the others alone still answers.
  const std::string damaged = backend_->flush_array(firsts[7]).value().path;
  ASSERT_TRUE(backend_->flush().has_value());
  backend_.reset();
  hdf5_test::overwrite_first_value(path_, damaged, 0);
  for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    pool.resize(workers);
    reopen(hdf5::kDefaultDecodedCacheBytes);
    std::vector<ContentHash> all;
    for (const auto& [h, a] : expected_) all.push_back(h);
    auto batched = backend_->read_arrays(all, std::vector<Dtype>(all.size(), Dtype::F64));
    ASSERT_FALSE(batched.has_value()) << workers << " workers";
    EXPECT_EQ(batched.error().kind(), CoreError::Kind::IntegrityError);
  }
  pool.resize(before);
}

// A column decoded with its neighbour's window is still checked against its
// hash on its first read.
TEST_F(DecodedCacheTest, ValuesFromTheCacheAreHashChecked) {
  for (const Budget& budget : budgets()) {
    SCOPED_TRACE(budget.name);
    path_ = dir_.file(std::string("corrupt-") + budget.name + ".h5");
    auto made = Hdf5Backend::create(path_, CompressionPolicy::default_policy());
    ASSERT_TRUE(made.has_value());
    backend_ = std::move(*made);
    expected_.clear();
    const auto hashes = block_of(3, 0);
    const std::string dataset = backend_->flush_array(hashes[1]).value().path;
    ASSERT_TRUE(backend_->flush().has_value());
    backend_.reset();
    hdf5_test::overwrite_first_value(path_, dataset, 1);
    reopen(budget.bytes);
    EXPECT_EQ(backend_->get_array(hashes[0], Dtype::F64).value(), expected_.at(hashes[0]));
    auto bad = backend_->get_array(hashes[1], Dtype::F64);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), CoreError::Kind::IntegrityError);
    EXPECT_NE(bad.error().message().find("fails its hash check"), std::string::npos) << bad.error().message();
    const std::vector<ContentHash> batch{hashes[2], hashes[1]};
    const std::vector<Dtype> dtypes{Dtype::F64, Dtype::F64};
    auto batched = backend_->read_arrays(batch, dtypes);
    ASSERT_FALSE(batched.has_value());
    EXPECT_EQ(batched.error().kind(), CoreError::Kind::IntegrityError);
  }
}

// Memory returns with the backend, and a single add into a dataset too
// large for the budget still lands.
TEST_F(DecodedCacheTest, DatasetsLargerThanTheBudgetAreWrittenDirectly) {
  backend_->set_decoded_cache_bytes(3 * kColumnBytes);
  const auto hashes = block_of(6, 0);
  remove(hashes[3]);
  put(series(77));
  expect_reads();
  EXPECT_GT(backend_->decoded_cache_held_bytes(), 0u);
  reopen(3 * kColumnBytes);
  EXPECT_EQ(backend_->decoded_cache_held_bytes(), 0u);
  expect_reads();
}

}  // namespace
}  // namespace kestrelbay
