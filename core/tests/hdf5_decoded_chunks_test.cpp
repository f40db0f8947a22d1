// Rows of many packed datasets read through their decoded chunks: the
// values agree with the arrays whatever the budget, the order of the reads
// and the number of codec workers; writes retire what was decoded; a chunk
// that does not decode fails the read that needs it; and what is kept
// between reads follows its rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/worker_pool.hpp"
#include "hash/content_hash.hpp"
#include "hdf5_test_support.hpp"
#include "storage/hdf5/chunks/chunk_io.hpp"
#include "storage/hdf5/chunks/decoded_chunks.hpp"
#include "storage/hdf5/hdf5_backend.hpp"

namespace kestrelbay {
namespace {

using hdf5_test::TempDir;
using Shape = std::vector<std::uint64_t>;

constexpr std::uint64_t kRows = 2'000;

Spacing hourly() { return Spacing::regular(Period::fixed_millis(3'600'000)); }

// Values that differ in every cell of every array, so that a cell from the
// wrong row, column or dataset shows.
TypedArray values_of(int seed, Shape shape) {
  std::uint64_t n = 1;
  for (auto e : shape) n *= e;
  std::vector<double> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = seed * 100'000.0 + static_cast<double>(i) + 0.25;
  return TypedArray::from_slice<double>(v, std::move(shape)).value();
}

std::span<const std::uint8_t> row_of(const TypedArray& a, std::uint64_t row) {
  const std::size_t cell = a.bytes().size() / a.shape().front();
  return a.bytes().subspan(row * cell, cell);
}

class DecodedChunksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("store.h5");
    backend_ = std::move(Hdf5Backend::create(path_, CompressionPolicy::default_policy()).value());
  }
  void TearDown() override {
    codec::WorkerPool::shared().resize(1);
    hdf5::set_direct_chunk_io(true);
  }

  ContentHash put(const TypedArray& a, ArrayLayout layout = ArrayLayout::packed(),
                  WriteMode mode = WriteMode::Immediate) {
    const ContentHash h = hash_typed_array(a);
    auto stored = backend_->put_array(h, a, hourly(), layout, mode);
    EXPECT_TRUE(stored.has_value()) << stored.error().message();
    arrays_.emplace(h, a);
    return h;
  }

  // Single adds (a growth pool of datasets of 1 to a few dozen slots, with
  // one to a dozen chunks each), a block of 30 in one dataset, a standalone
  // array and one still pending.
  std::vector<ContentHash> many_datasets() {
    std::vector<ContentHash> hashes;
    for (int i = 0; i < 40; ++i) hashes.push_back(put(values_of(i, {kRows})));
    for (int i = 0; i < 30; ++i) hashes.push_back(put(values_of(100 + i, {kRows}), ArrayLayout::packed(),
                                                      WriteMode::Deferred));
    EXPECT_TRUE(backend_->flush().has_value());
    hashes.push_back(put(values_of(200, {kRows}), ArrayLayout::standalone()));
    hashes.push_back(put(values_of(201, {kRows}), ArrayLayout::packed(), WriteMode::Deferred));
    return hashes;
  }

  // The hashes in a shuffled order with some repeated: runs of adjacent
  // columns, broken runs and a column asked twice.
  static std::vector<ContentHash> scrambled(std::vector<ContentHash> hashes) {
    std::mt19937 rng(5);
    std::shuffle(hashes.begin(), hashes.begin() + static_cast<std::ptrdiff_t>(hashes.size() / 2), rng);
    hashes.push_back(hashes[3]);
    hashes.push_back(hashes[hashes.size() / 2]);
    return hashes;
  }

  ByteBuffer expected(std::span<const ContentHash> hashes, std::span<const std::uint64_t> rows) const {
    ByteBuffer out;
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      const auto bytes = row_of(arrays_.at(hashes[i]), rows.size() == 1 ? rows[0] : rows[i]);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
  }

  void expect_row(std::span<const ContentHash> hashes, std::uint64_t row) {
    ByteBuffer out;
    auto read = backend_->read_index_into(hashes, Dtype::F64, row, out);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    const std::uint64_t rows[] = {row};
    EXPECT_EQ(out, expected(hashes, rows)) << "row " << row;
  }

  void expect_rows(std::span<const ContentHash> hashes, std::span<const std::uint64_t> rows) {
    ByteBuffer out;
    auto read = backend_->read_indices_into(hashes, Dtype::F64, rows, out);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(out, expected(hashes, rows));
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<Hdf5Backend> backend_;
  std::map<ContentHash, TypedArray> arrays_;
};

TEST_F(DecodedChunksTest, RowsAgreeWithTheArraysWhateverTheBudgetAndWorkers) {
  const auto hashes = scrambled(many_datasets());
  struct Case {
    const char* name;
    std::uint64_t budget;
    std::size_t workers;
    bool direct;
  } cases[] = {
      {"default budget", hdf5::kDefaultDecodedChunkBytes, 1, true},
      {"default budget, four workers", hdf5::kDefaultDecodedChunkBytes, 4, true},
      // Room for one chunk at a time: every read goes in parts.
      {"one chunk", 32'768, 1, true},
      {"one chunk, four workers", 32'768, 4, true},
      {"no budget: the library reads every piece", 0, 1, true},
      {"direct chunk path off", hdf5::kDefaultDecodedChunkBytes, 1, false},
  };
  std::vector<std::uint64_t> order;
  for (std::uint64_t r = 0; r < kRows; r += 37) order.push_back(r);  // forwards, across chunk ends
  for (std::uint64_t r : {kRows - 1, std::uint64_t{0}, std::uint64_t{1'999}, std::uint64_t{820}, std::uint64_t{819}}) {
    order.push_back(r);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->set_decoded_chunk_bytes(0);
    backend_->set_decoded_chunk_bytes(c.budget);
    codec::WorkerPool::shared().resize(c.workers);
    hdf5::set_direct_chunk_io(c.direct);
    for (std::uint64_t row : order) {
      expect_row(hashes, row);
      EXPECT_LE(backend_->decoded_chunks_held_bytes(), c.budget);
    }
    // A row of its own for each column: the windowed and breakpoint readers.
    std::vector<std::uint64_t> rows(hashes.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = (i * 389) % kRows;
    expect_rows(hashes, rows);
    for (auto& r : rows) r = kRows - 1 - r;
    expect_rows(hashes, rows);
    if (c.budget == 0 || !c.direct) {
      EXPECT_EQ(backend_->decoded_chunks_held_bytes(), 0u);
    }
  }
}

// A list of packed columns only, swept row by row: each row is copied from
// the chunks, or the decoded column windows, the last row used wherever they
// still hold it, and every row agrees with the arrays across chunk ends,
// under a budget that drops those chunks between rows, while other reads
// change the windows held, after a write, and back and forth. A row past
// the end is refused even where the last chunk held overhangs it. In the
// writing session the growth datasets are held as windows; reopened, every
// run reads from its chunks.
TEST_F(DecodedChunksTest, SweepsOfPackedColumnsAgreeWithTheArrays) {
  std::vector<ContentHash> hashes;
  for (int i = 0; i < 40; ++i) hashes.push_back(put(values_of(i, {kRows})));
  for (int i = 0; i < 30; ++i) {
    hashes.push_back(put(values_of(100 + i, {kRows}), ArrayLayout::packed(), WriteMode::Deferred));
  }
  ASSERT_TRUE(backend_->flush().has_value());
  hashes = scrambled(std::move(hashes));
  struct Case {
    const char* name;
    std::uint64_t budget;
    std::size_t workers;
    bool other_reads;  // a whole array read every 97 rows, which changes the windows held
  } cases[] = {
      {"default budget", hdf5::kDefaultDecodedChunkBytes, 1, false},
      {"default budget, three workers", hdf5::kDefaultDecodedChunkBytes, 3, false},
      {"one chunk: each row drops the chunks of the last", 32'768, 1, false},
      {"other reads between rows", hdf5::kDefaultDecodedChunkBytes, 1, true},
  };
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "reopened" : "writing session");
    if (reopened) {
      backend_.reset();
      backend_ = std::move(Hdf5Backend::open(path_, false).value());
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      backend_->set_decoded_chunk_bytes(0);
      backend_->set_decoded_chunk_bytes(c.budget);
      codec::WorkerPool::shared().resize(c.workers);
      for (std::uint64_t row = 0; row < kRows; ++row) {
        expect_row(hashes, row);
        if (c.other_reads && row % 97 == 0) {
          const ContentHash& h = hashes[(row / 97) % hashes.size()];
          ASSERT_EQ(backend_->get_array(h, Dtype::F64).value(), arrays_.at(h));
        }
      }
      for (std::uint64_t row = kRows; row-- > kRows - 300;) expect_row(hashes, row);
      expect_row(hashes, kRows - 1);
      ByteBuffer out;
      auto past = backend_->read_index_into(hashes, Dtype::F64, kRows, out);
      ASSERT_FALSE(past.has_value());
      EXPECT_EQ(past.error().kind(), CoreError::Kind::InvalidParameter);
    }
  }
  // A write between two rows of a sweep: the next row is read afresh.
  expect_row(hashes, 10);
  hashes.push_back(put(values_of(300, {kRows})));
  ASSERT_TRUE(backend_->remove_array(hashes[0]).has_value());
  hashes.erase(hashes.begin());
  for (std::uint64_t row = 11; row < 40; ++row) expect_row(hashes, row);
}

TEST_F(DecodedChunksTest, TupleElementsComeWhole) {
  std::vector<ContentHash> hashes;
  for (int i = 0; i < 6; ++i) hashes.push_back(put(values_of(i, {kRows, 3})));
  for (std::uint64_t row : {std::uint64_t{0}, std::uint64_t{700}, kRows - 1}) expect_row(hashes, row);
}

// Hash lists read in turn (the groups of one reader, or two readers) each
// keep their resolution: every list reads its own columns.
TEST_F(DecodedChunksTest, AlternatingListsReadTheirOwnColumns) {
  const auto all = many_datasets();
  const std::vector<ContentHash> first(all.begin(), all.begin() + 20);
  const std::vector<ContentHash> second(all.begin() + 20, all.end());
  const std::vector<ContentHash> reversed(all.rbegin(), all.rend());
  for (std::uint64_t row = 0; row < 300; row += 7) {
    expect_row(first, row);
    expect_row(second, row);
    expect_row(reversed, row);
  }
}

// A write after a read retires what the read decoded: a free slot taken in
// a dataset whose chunk is held, a column freed, an array added in another
// dataset.
TEST_F(DecodedChunksTest, WritesRetireDecodedChunks) {
  std::vector<ContentHash> hashes;
  for (int i = 0; i < 9; ++i) hashes.push_back(put(values_of(i, {kRows})));
  expect_row(hashes, 5);
  EXPECT_GT(backend_->decoded_chunks_held_bytes(), 0u);
  // The growth pool's last dataset has free slots: the next put lands there.
  hashes.push_back(put(values_of(50, {kRows})));
  expect_row(hashes, 5);
  ASSERT_TRUE(backend_->remove_array(hashes[9]).has_value());
  hashes.pop_back();
  expect_row(hashes, 5);
  hashes.push_back(put(values_of(51, {kRows})));
  expect_row(hashes, 5);
  expect_row(hashes, 6);
  ByteBuffer out;
  const std::vector<ContentHash> gone{hash_typed_array(values_of(50, {kRows}))};
  auto missing = backend_->read_index_into(gone, Dtype::F64, 5, out);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::NotFound);
}

// Replaces the chunk at `row` of a dataset with bytes that do not inflate.
void damage_chunk(const std::string& file, const std::string& dataset, std::uint64_t row) {
  hdf5::H5Lock lock;
  hdf5::H5Id f(H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
  ASSERT_TRUE(f.valid());
  hdf5::H5Id d(H5Dopen2(f.get(), dataset.c_str(), H5P_DEFAULT));
  ASSERT_TRUE(d.valid()) << dataset;
  const hsize_t origin[2] = {row, 0};
  const std::uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_GE(H5Dwrite_chunk(d.get(), H5P_DEFAULT, 0, origin, sizeof garbage, garbage), 0);
}

TEST_F(DecodedChunksTest, AChunkThatDoesNotDecodeFailsTheReadsThatNeedIt) {
  std::vector<ContentHash> hashes;
  for (int i = 0; i < 30; ++i) hashes.push_back(put(values_of(i, {kRows}), ArrayLayout::packed(), WriteMode::Deferred));
  ASSERT_TRUE(backend_->flush().has_value());
  const std::string dataset = backend_->flush_array(hashes[0]).value().path;
  const hdf5::PackedShape shape{Dtype::F64, kRows, 30, {}};
  backend_.reset();
  const std::uint64_t chunk_rows = [&] {
    hdf5::H5Lock lock;
    hdf5::H5Id f(H5Fopen(path_.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    hdf5::H5Id d(H5Dopen2(f.get(), dataset.c_str(), H5P_DEFAULT));
    return hdf5::row_chunking(d.get(), shape).value().chunk_rows;
  }();
  ASSERT_LT(chunk_rows, kRows);
  damage_chunk(path_, dataset, chunk_rows);  // the second chunk
  backend_ = std::move(Hdf5Backend::open(path_, true).value());
  for (std::size_t workers : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(workers);
    codec::WorkerPool::shared().resize(workers);
    expect_row(hashes, 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
      ByteBuffer out;
      auto read = backend_->read_index_into(hashes, Dtype::F64, chunk_rows + 1, out);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind(), CoreError::Kind::IntegrityError);
      const std::string name = dataset.substr(dataset.rfind('/') + 1);
      EXPECT_NE(read.error().message().find("dataset " + name + ", chunk at row " + std::to_string(chunk_rows)),
                std::string::npos)
          << read.error().message();
    }
    expect_row(hashes, 2 * chunk_rows);
  }
}

// The rule of what stays, on the cache alone: every chunk the last read
// used, others only as room allows, none of a read's own chunks dropped
// for its later ones.
TEST(DecodedChunks, KeepsTheLastReadsChunksAndDropsTheOldestOthers) {
  const std::string a = "a", b = "b";
  hdf5::RowChunking form;
  form.rows = 100;
  form.chunk_rows = 10;
  form.row_bytes = 100;  // 1,000 bytes a chunk
  form.axes = 2;
  hdf5::DecodedChunks chunks(3'000);
  chunks.sync(1);
  for (const std::string* d : {&a, &b}) chunks.form(d, [&] { return std::optional(form); });

  chunks.begin_read();
  EXPECT_NE(chunks.reserve(&a, 0), nullptr);
  EXPECT_NE(chunks.reserve(&a, 1), nullptr);
  EXPECT_NE(chunks.reserve(&b, 0), nullptr);
  EXPECT_EQ(chunks.reserve(&b, 1), nullptr) << "the budget is spent on this read's own chunks";
  chunks.end_read();
  EXPECT_EQ(chunks.held_bytes(), 3'000u);

  chunks.begin_read();
  EXPECT_NE(chunks.find(&a, 0), nullptr);
  EXPECT_NE(chunks.reserve(&b, 1), nullptr) << "room made by the oldest chunk of an earlier read";
  EXPECT_EQ(chunks.find(&a, 1), nullptr);
  EXPECT_NE(chunks.find(&b, 0), nullptr);
  chunks.end_read();

  chunks.sync(2);
  EXPECT_EQ(chunks.held_bytes(), 0u) << "another epoch";
  EXPECT_EQ(chunks.find(&a, 0), nullptr);

  chunks.set_budget(0);
  chunks.form(&a, [&] { return std::optional(form); });
  chunks.begin_read();
  EXPECT_EQ(chunks.reserve(&a, 0), nullptr);
}

}  // namespace
}  // namespace kestrelbay
