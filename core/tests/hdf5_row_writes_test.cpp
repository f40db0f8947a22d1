// Regions written from a row filler, a band at a time: whichever road a
// region takes (whole chunks of rows straight to the codec, or bands through
// the ordinary region write), the library reads back what the filler made,
// through the handle the write used unless the write asks for it to be
// closed, and from the file.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "codec/worker_pool.hpp"
#include "hdf5_test_support.hpp"
#include "storage/hdf5/chunks/chunk_io.hpp"
#include "storage/hdf5/journal/journal_driver.hpp"
#include "storage/hdf5/region.hpp"
#include "storage/hdf5/typed_dataset.hpp"

namespace kestrelbay {
namespace {

using namespace hdf5;
using Shape = std::vector<std::uint64_t>;
using Bytes = std::vector<std::uint8_t>;

std::uint64_t volume(const RegionSelection& s) {
  std::uint64_t n = 1;
  for (const auto& r : s) n *= r.end - r.start;
  return n;
}

Bytes library_read(hid_t dataset, Dtype dtype, const Shape& dims) {
  H5Lock lock;
  std::uint64_t count = 1;
  for (auto d : dims) count *= d;
  Bytes out(count * dtype.size());
  EXPECT_GE(H5Dread(dataset, memory_type(dtype), H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()), 0);
  return out;
}

const CompressionPolicy kShuffle = CompressionPolicy::default_policy();
const CompressionPolicy kDeflateOnly{CompressionPolicy::kDeflate, 6};
const CompressionPolicy kNone = CompressionPolicy::none();
constexpr std::uint64_t kLarge = 64ull << 20;

struct RowsCase {
  const char* name;
  CompressionPolicy policy;
  Dtype dtype;
  Shape dims;
  Shape chunk;
  std::uint64_t r0, r1;  // the rows of the region; every other axis whole
  std::uint64_t batch_bytes;
  bool whole_chunks;  // the region is made of whole chunks of rows
  std::size_t workers;
};

class RowWrites : public ::testing::TestWithParam<RowsCase> {
 protected:
  void SetUp() override {
    path_ = dir_.file("rows.h5");
    H5Lock lock;
    auto fapl = journaled_file_access();
    ASSERT_TRUE(fapl.has_value());
    file_ = H5Id(H5Fcreate(path_.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl->get()));
    ASSERT_TRUE(file_.valid());
  }

  hdf5_test::TempDir dir_;
  std::string path_;
  H5Id file_;
};

TEST_P(RowWrites, TheLibraryReadsWhatTheFillerMade) {
  const RowsCase& c = GetParam();
  codec::WorkerPool& pool = codec::WorkerPool::shared();
  const std::size_t before = pool.workers();
  pool.resize(c.workers);

  auto made = create_typed_dataset(file_.get(), "d", c.dtype, c.dims,
                                   std::span<const std::uint64_t>(c.chunk), c.policy);
  ASSERT_TRUE(made) << made.error().message();
  H5Id dataset = std::move(*made);
  RegionSelection selection{{c.r0, c.r1}};
  for (std::size_t a = 1; a < c.dims.size(); ++a) selection.push_back({0, c.dims[a]});
  {
    H5Lock lock;
    auto form = chunked_form(dataset.get(), c.dtype);
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(rows_fill_chunks(*form, selection), c.whole_chunks);
  }

  // Row r of the dataset holds bytes that name it, scattered so that they do
  // not compress (chunks are stored with their deflate skipped); rows outside
  // the region stay zero. Every row is asked for exactly once.
  std::uint64_t row_bytes = c.dtype.size();
  for (std::size_t a = 1; a < c.dims.size(); ++a) row_bytes *= c.dims[a];
  auto row_byte = [&](std::uint64_t r, std::uint64_t i) {
    std::uint64_t x = (r << 32 | i) * 0x9e3779b97f4a7c15ull;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(c.dtype == Dtype::Bool ? x % 2 : x >> 24);
  };
  std::mutex asked_mutex;
  std::vector<int> asked(c.r1 - c.r0, 0);
  auto written = write_region_by_rows(
      dataset.get(), c.dtype, selection, c.batch_bytes,
      [&](std::uint64_t r0, std::uint64_t r1, std::span<std::uint8_t> out) {
        ASSERT_EQ(out.size(), (r1 - r0) * row_bytes);
        for (std::uint64_t r = r0; r < r1; ++r) {
          for (std::uint64_t i = 0; i < row_bytes; ++i) out[(r - r0) * row_bytes + i] = row_byte(c.r0 + r, i);
        }
        std::lock_guard guard(asked_mutex);
        for (std::uint64_t r = r0; r < r1; ++r) ++asked[r];
      });
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(asked, std::vector<int>(c.r1 - c.r0, 1));

  Bytes expected(c.dims[0] * row_bytes, 0);
  for (std::uint64_t r = c.r0; r < c.r1; ++r) {
    for (std::uint64_t i = 0; i < row_bytes; ++i) expected[r * row_bytes + i] = row_byte(r, i);
  }
  // Filtered chunks written straight to the file ask for the handle to be
  // closed (the library misreads them through it); anything else keeps it.
  if (c.whole_chunks) {
    EXPECT_EQ(*written == AfterWrite::Close, c.policy != kNone);
  }
  if (c.policy == kNone) {
    EXPECT_EQ(*written, AfterWrite::KeepOpen);
  }
  if (*written == AfterWrite::KeepOpen) {
    EXPECT_EQ(library_read(dataset.get(), c.dtype, c.dims), expected);
  }
  {
    H5Lock lock;
    dataset.reset();
    H5Fflush(file_.get(), H5F_SCOPE_LOCAL);
    dataset = H5Id(H5Dopen2(file_.get(), "d", H5P_DEFAULT));
  }
  EXPECT_EQ(library_read(dataset.get(), c.dtype, c.dims), expected);
  EXPECT_EQ(volume(selection) * c.dtype.size(), (c.r1 - c.r0) * row_bytes);
  pool.resize(before);
}

INSTANTIATE_TEST_SUITE_P(
    Regions, RowWrites,
    ::testing::Values(
        // Packed datasets written whole: chunks of whole rows.
        RowsCase{"packed_one_chunk", kShuffle, Dtype::I8, {24, 745}, {24, 745}, 0, 24, kLarge, true, 1},
        RowsCase{"packed_one_row_chunks", kShuffle, Dtype::F64, {300, 40}, {1, 40}, 0, 300, kLarge, true, 1},
        RowsCase{"packed_last_chunk_overhangs", kShuffle, Dtype::F64, {203, 9}, {5, 9}, 0, 203, kLarge, true, 1},
        RowsCase{"packed_many_small_batches", kShuffle, Dtype::F64, {203, 9}, {5, 9}, 0, 203, 1, true, 1},
        RowsCase{"packed_many_workers", kShuffle, Dtype::F64, {1000, 33}, {3, 33}, 0, 1000, 4096, true, 4},
        RowsCase{"unfiltered_straight_to_file", kNone, Dtype::I32, {130, 6}, {4, 6}, 0, 130, 100, true, 3},
        RowsCase{"deflate_only_element_axes", kDeflateOnly, Dtype::U16, {50, 4, 3}, {7, 4, 3}, 0, 50, kLarge, true, 2},
        RowsCase{"bool_cells", kShuffle, Dtype::Bool, {90, 5}, {8, 5}, 0, 90, 64, true, 1},
        RowsCase{"rows_from_a_chunk_boundary", kShuffle, Dtype::F64, {40, 6}, {4, 6}, 8, 40, kLarge, true, 1},
        // Anything else goes through the ordinary region write in bands.
        RowsCase{"chunks_narrower_than_a_row", kShuffle, Dtype::F64, {30, 7}, {4, 3}, 0, 30, 64, false, 2},
        RowsCase{"rows_cutting_a_chunk", kShuffle, Dtype::F64, {40, 6}, {4, 6}, 3, 37, 100, false, 1},
        RowsCase{"unfiltered_cut", kNone, Dtype::I64, {21, 2}, {5, 2}, 2, 21, 1, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrelbay
