// Columns of packed datasets decoded straight from their chunks agree with
// the library's own reads of the same columns, and columns written straight
// into the chunks read back through the library with every other cell
// unchanged, for every dtype and element shape, chunks of one or many rows
// with a partial last one, chunks never written, chunks stored without some
// of their filters, and datasets the library wrote itself; with one worker
// and with several.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/chunk_codec.hpp"
#include "codec/worker_pool.hpp"
#include "hdf5_test_support.hpp"
#include "storage/hdf5/chunks/chunk_io.hpp"
#include "storage/hdf5/journal/journal_driver.hpp"
#include "storage/hdf5/packed_columns.hpp"
#include "storage/hdf5/typed_dataset.hpp"

namespace kestrelbay {
namespace {

using namespace hdf5;
using Shape = std::vector<std::uint64_t>;
using Bytes = std::vector<std::uint8_t>;

std::uint64_t product(const Shape& s) {
  std::uint64_t n = 1;
  for (auto e : s) n *= e;
  return n;
}

// Values whose bytes differ from element to element and compress somewhat.
Bytes values(std::uint64_t bytes, std::uint32_t seed) {
  Bytes out(bytes);
  std::mt19937 gen(seed);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(i % 5 == 0 ? gen() : (i / 7 + seed));
  }
  return out;
}

// How the chunks of a case reach the file.
enum class Writer {
  kLibrary,    // the library's hyperslab write through its filters
  kSomeRows,   // the library writes only the rows of every other chunk
  kRawChunks,  // direct chunk writes: some chunks without deflate, some without any filter
};

struct ColumnsCase {
  const char* name;
  Dtype dtype;
  Shape dims;   // rows, slots, element extents
  Shape chunk;  // whole slots and element axes
  CompressionPolicy policy;
  Writer writer;
};

// A new array file, as the store creates one.
H5Id created_file(const std::string& path) {
  H5Lock lock;
  auto fapl = journaled_file_access();
  EXPECT_TRUE(fapl.has_value());
  return fapl ? H5Id(H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl->get())) : H5Id();
}

const CompressionPolicy kShuffle = CompressionPolicy::default_policy();
const CompressionPolicy kDeflateOnly{CompressionPolicy::kDeflate, 6};
const CompressionPolicy kNone = CompressionPolicy::none();

class PackedColumns : public ::testing::TestWithParam<ColumnsCase> {
 protected:
  void SetUp() override {
    path_ = dir_.file("columns.h5");
    file_ = created_file(path_);
    ASSERT_TRUE(file_.valid());
  }

  // The case's dataset, written as the case says.
  H5Id make(const ColumnsCase& c) {
    auto made = create_typed_dataset(file_.get(), "packed", c.dtype, c.dims, std::span<const std::uint64_t>(c.chunk),
                                     c.policy);
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return H5Id();
    H5Id d = std::move(*made);
    const std::uint64_t row_bytes = product(c.dims) / c.dims[0] * c.dtype.size();
    const Bytes all = values(c.dims[0] * row_bytes, 11);
    H5Lock lock;
    if (c.writer == Writer::kRawChunks) {
      write_raw_chunks(d.get(), c, all, row_bytes);
      return d;
    }
    for (std::uint64_t r0 = 0; r0 < c.dims[0]; r0 += c.chunk[0]) {
      const std::uint64_t r1 = std::min(c.dims[0], r0 + c.chunk[0]);
      if (c.writer == Writer::kSomeRows && (r0 / c.chunk[0]) % 2 == 1) continue;
      std::vector<hsize_t> offset(c.dims.size(), 0), count(c.dims.begin(), c.dims.end());
      offset[0] = r0;
      count[0] = r1 - r0;
      H5Id file_space(H5Dget_space(d.get()));
      EXPECT_GE(H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, offset.data(), nullptr, count.data(), nullptr), 0);
      H5Id mem(H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr));
      EXPECT_GE(H5Dwrite(d.get(), memory_type(c.dtype), mem.get(), file_space.get(), H5P_DEFAULT,
                         all.data() + r0 * row_bytes), 0);
    }
    return d;
  }

  // Chunk k is stored with every filter (k % 3 == 0), without deflate
  // (k % 3 == 1) or without any filter (k % 3 == 2), as an optional filter
  // may be skipped; the partial last chunk holds zeros past the extents.
  static void write_raw_chunks(hid_t d, const ColumnsCase& c, const Bytes& all, std::uint64_t row_bytes) {
    auto form = chunked_form(d, c.dtype);
    ASSERT_TRUE(form.has_value());
    const std::uint64_t chunk_bytes = c.chunk[0] * row_bytes;
    for (std::uint64_t r0 = 0, k = 0; r0 < c.dims[0]; r0 += c.chunk[0], ++k) {
      Bytes raw(chunk_bytes, 0);
      const std::uint64_t rows = std::min(c.chunk[0], c.dims[0] - r0);
      std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(r0 * row_bytes), rows * row_bytes, raw.begin());
      codec::ChunkPipeline pipeline = form->pipeline;
      std::uint32_t skipped = 0;
      const std::size_t steps = pipeline.size();
      if (k % 3 == 1 && steps > 0) skipped = 1u << (steps - 1);
      if (k % 3 == 2) skipped = (1u << steps) - 1;
      Bytes stored = raw;
      for (std::size_t s = 0; s < steps; ++s) {
        if (skipped >> s & 1u) continue;
        auto encoded = codec::encode_chunk({pipeline[s]}, stored);
        ASSERT_TRUE(encoded.has_value());
        // A deflate that would not shrink the chunk is skipped, as writers do.
        if (encoded->filter_mask != 0) skipped |= 1u << s;
        stored = std::move(encoded->bytes);
      }
      std::vector<hsize_t> origin(c.dims.size(), 0);
      origin[0] = r0;
      ASSERT_GE(H5Dwrite_chunk(d, H5P_DEFAULT, skipped, origin.data(), stored.size(), stored.data()), 0);
    }
  }

  // Column c as the library's own filters read it.
  static Bytes library_column(hid_t d, const ColumnsCase& c, std::uint64_t column) {
    H5Lock lock;
    std::vector<hsize_t> offset(c.dims.size(), 0), count(c.dims.begin(), c.dims.end());
    offset[1] = column;
    count[1] = 1;
    H5Id file_space(H5Dget_space(d));
    H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, offset.data(), nullptr, count.data(), nullptr);
    H5Id mem(H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr));
    Bytes out(product(c.dims) / c.dims[1] * c.dtype.size());
    EXPECT_GE(H5Dread(d, memory_type(c.dtype), mem.get(), file_space.get(), H5P_DEFAULT, out.data()), 0);
    return out;
  }

  hdf5_test::TempDir dir_;
  std::string path_;
  H5Id file_;
};

TEST_P(PackedColumns, AgreeWithTheLibrary) {
  const ColumnsCase& c = GetParam();
  H5Id d = make(c);
  ASSERT_TRUE(d.valid());
  {
    H5Lock lock;
    d.reset();
    ASSERT_GE(H5Fflush(file_.get(), H5F_SCOPE_LOCAL), 0);
    d = H5Id(H5Dopen2(file_.get(), "packed", H5P_DEFAULT));
  }
  const Shape element(c.dims.begin() + 2, c.dims.end());
  const PackedShape shape{c.dtype, c.dims[0], c.dims[1], element};
  const std::uint64_t slots = c.dims[1];
  std::vector<std::vector<std::uint64_t>> selections{{}, {0}, {slots - 1}};
  for (std::uint64_t k = 0; k < slots; ++k) selections[0].push_back(k);
  if (slots > 3) selections.push_back({0, 2, 3, slots - 1});
  if (slots > 2) {
    selections.push_back({});
    for (std::uint64_t k = 1; k + 1 < slots; ++k) selections.back().push_back(k);
  }
  codec::WorkerPool& pool = codec::WorkerPool::shared();
  const std::size_t before = pool.workers();
  for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    pool.resize(workers);
    for (const auto& columns : selections) {
      SCOPED_TRACE(::testing::Message() << workers << " workers, " << columns.size() << " columns from "
                                        << columns.front());
      std::vector<Bytes> out(columns.size(), Bytes(shape.column_bytes(), 0xee));
      std::vector<ColumnTarget> targets;
      for (std::size_t k = 0; k < columns.size(); ++k) targets.push_back({columns[k], out[k].data()});
      auto decoded = decode_packed_columns(d.get(), "packed", shape, targets);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      ASSERT_TRUE(*decoded) << "the dataset takes the direct path";
      for (std::size_t k = 0; k < columns.size(); ++k) {
        EXPECT_EQ(out[k], library_column(d.get(), c, columns[k])) << "column " << columns[k];
      }
    }
  }
  pool.resize(before);
}

// The dataset's values, row-major, as make() wrote them.
Bytes made_values(const ColumnsCase& c) {
  const std::uint64_t row_bytes = product(c.dims) / c.dims[0] * c.dtype.size();
  Bytes all = values(c.dims[0] * row_bytes, 11);
  if (c.writer == Writer::kSomeRows) {
    for (std::uint64_t r0 = c.chunk[0]; r0 < c.dims[0]; r0 += 2 * c.chunk[0]) {
      const std::uint64_t r1 = std::min(c.dims[0], r0 + c.chunk[0]);
      std::fill(all.begin() + static_cast<std::ptrdiff_t>(r0 * row_bytes),
                all.begin() + static_cast<std::ptrdiff_t>(r1 * row_bytes), 0);
    }
  }
  return all;
}

// Column c of row-major values.
Bytes column_of(const Bytes& all, const PackedShape& shape, std::uint64_t column) {
  const std::uint64_t cell = shape.cell_bytes();
  Bytes out(shape.column_bytes());
  for (std::uint64_t r = 0; r < shape.rows; ++r) {
    std::copy_n(all.begin() + static_cast<std::ptrdiff_t>((r * shape.slots + column) * cell), cell,
                out.begin() + static_cast<std::ptrdiff_t>(r * cell));
  }
  return out;
}

void set_column(Bytes& all, const PackedShape& shape, std::uint64_t column, const std::uint8_t* rows) {
  const std::uint64_t cell = shape.cell_bytes();
  for (std::uint64_t r = 0; r < shape.rows; ++r) {
    auto to = all.begin() + static_cast<std::ptrdiff_t>((r * shape.slots + column) * cell);
    if (rows == nullptr) {
      std::fill_n(to, cell, 0);
    } else {
      std::copy_n(rows + r * cell, cell, to);
    }
  }
}

// The dataset opened again after a direct write, its old handle closed
// first: the library shares one record of the last chunk looked up among
// every open handle of a dataset (storage/hdf5/chunks/chunk_io.hpp).
void reopen(H5Id& d, hid_t file, const char* name) {
  H5Lock lock;
  d.reset();
  d = H5Id(H5Dopen2(file, name, H5P_DEFAULT));
}

// How many chunks of the dataset the file stores.
hsize_t stored_chunks(hid_t d) {
  H5Lock lock;
  H5Id space(H5Dget_space(d));
  hsize_t stored = 0;
  EXPECT_GE(H5Dget_num_chunks(d, space.get(), &stored), 0);
  return stored;
}

TEST_P(PackedColumns, WrittenColumnsLeaveEveryOtherCell) {
  const ColumnsCase& c = GetParam();
  H5Id d = make(c);
  ASSERT_TRUE(d.valid());
  reopen(d, file_.get(), "packed");  // raw chunk writes leave the handle stale
  const Shape element(c.dims.begin() + 2, c.dims.end());
  const PackedShape shape{c.dtype, c.dims[0], c.dims[1], element};
  const std::uint64_t slots = c.dims[1];
  Bytes expected = made_values(c);
  // Writes of one column, of zeros, and of several columns at once (values
  // and zeros mixed), each landing on what the one before left; the other
  // columns decoded from the chunks, or taken from a whole decoded entry
  // kept in step with the file as the backend keeps it (the chunks of the
  // raw cases stored under other masks than the writes choose).
  std::vector<std::vector<std::pair<std::uint64_t, bool>>> writes{{{0, true}}, {{slots - 1, false}}};
  if (slots > 2) writes.push_back({{0, false}, {1, true}, {slots - 1, true}});
  codec::WorkerPool& pool = codec::WorkerPool::shared();
  const std::size_t before = pool.workers();
  std::uint32_t seed = 100;
  for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    pool.resize(workers);
    for (const bool keep : {false, true}) {
      DecodedCache cache;
      DecodedColumns* known = nullptr;
      if (keep) {
        auto filled = cache.fill_whole(d.get(), "packed", shape, false);
        ASSERT_TRUE(filled.has_value()) << filled.error().message();
        known = *filled;
        ASSERT_NE(known, nullptr);
      }
      for (const auto& write : writes) {
        SCOPED_TRACE(::testing::Message() << workers << " workers, " << (keep ? "kept" : "decoded") << ", "
                                          << write.size() << " columns from " << write.front().first);
        std::vector<Bytes> rows;
        std::vector<ColumnSource> sources;
        for (const auto& [column, with_values] : write) {
          rows.push_back(with_values ? values(shape.column_bytes(), ++seed) : Bytes());
          sources.push_back({column, with_values ? rows.back().data() : nullptr});
          set_column(expected, shape, column, sources.back().rows);
        }
        auto written = write_packed_columns(d.get(), "packed", shape, sources, false, known);
        ASSERT_TRUE(written.has_value()) << written.error().message();
        ASSERT_TRUE(written->has_value()) << "the dataset takes the direct path";
        EXPECT_EQ(**written, c.policy.kind == CompressionPolicy::kNone ? AfterWrite::KeepOpen : AfterWrite::Close);
        for (const auto& column : write) {
          if (known != nullptr) cache.patch("packed", column.first, column_of(expected, shape, column.first));
        }
        reopen(d, file_.get(), "packed");
        for (std::uint64_t k = 0; k < slots; ++k) {
          ASSERT_EQ(library_column(d.get(), c, k), column_of(expected, shape, k)) << "column " << k;
        }
      }
    }
  }
  pool.resize(before);
}

// A new dataset's first column: nothing is fetched, every other cell reads
// as zero, and every chunk is stored.
TEST_P(PackedColumns, AFreshDatasetsFirstColumn) {
  const ColumnsCase& c = GetParam();
  auto made = create_typed_dataset(file_.get(), "fresh", c.dtype, c.dims, std::span<const std::uint64_t>(c.chunk),
                                   c.policy);
  ASSERT_TRUE(made) << made.error().message();
  H5Id d = std::move(*made);
  const Shape element(c.dims.begin() + 2, c.dims.end());
  const PackedShape shape{c.dtype, c.dims[0], c.dims[1], element};
  const std::uint64_t column = c.dims[1] / 2;
  const Bytes rows = values(shape.column_bytes(), 5);
  const ColumnSource source{column, rows.data()};
  auto written = write_packed_columns(d.get(), "fresh", shape, std::span(&source, 1), true);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  ASSERT_TRUE(written->has_value());
  reopen(d, file_.get(), "fresh");
  for (std::uint64_t k = 0; k < c.dims[1]; ++k) {
    EXPECT_EQ(library_column(d.get(), c, k), k == column ? rows : Bytes(rows.size(), 0)) << "column " << k;
  }
  EXPECT_EQ(stored_chunks(d.get()), (c.dims[0] + c.chunk[0] - 1) / c.chunk[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Datasets, PackedColumns,
    ::testing::Values(
        ColumnsCase{"f64_one_row_chunks", Dtype::F64, {9, 21}, {1, 21}, kShuffle, Writer::kLibrary},
        ColumnsCase{"f64_partial_last_chunk", Dtype::F64, {23, 13}, {5, 13}, kShuffle, Writer::kLibrary},
        ColumnsCase{"f32_unwritten_chunks", Dtype::F32, {40, 10}, {6, 10}, kShuffle, Writer::kSomeRows},
        ColumnsCase{"i64_raw_chunks", Dtype::I64, {29, 17}, {4, 17}, kShuffle, Writer::kRawChunks},
        ColumnsCase{"u16_deflate_only", Dtype::U16, {31, 9}, {7, 9}, kDeflateOnly, Writer::kLibrary},
        ColumnsCase{"i32_deflate_only_raw", Dtype::I32, {25, 11}, {3, 11}, kDeflateOnly, Writer::kRawChunks},
        ColumnsCase{"i8_unfiltered", Dtype::I8, {19, 6}, {4, 6}, kNone, Writer::kSomeRows},
        ColumnsCase{"bool_cells", Dtype::Bool, {14, 5, 3}, {4, 5, 3}, kShuffle, Writer::kLibrary},
        ColumnsCase{"f64_element_axes", Dtype::F64, {17, 6, 2, 3}, {3, 6, 2, 3}, kShuffle, Writer::kLibrary},
        ColumnsCase{"u32_element_axes_raw", Dtype::U32, {22, 7, 5}, {6, 7, 5}, kShuffle, Writer::kRawChunks},
        ColumnsCase{"f64_one_slot", Dtype::F64, {50, 1}, {8, 1}, kShuffle, Writer::kLibrary},
        // A store's one-year layout, whose chunks are almost all zero while
        // it holds a few columns.
        ColumnsCase{"f64_thousand_slots", Dtype::F64, {12, 1000}, {5, 1000}, kShuffle, Writer::kLibrary},
        ColumnsCase{"f64_thousand_slots_deflate_only", Dtype::F64, {12, 1000}, {5, 1000}, kDeflateOnly,
                    Writer::kSomeRows},
        // Cells so wide that a worker's run is a single row.
        ColumnsCase{"f64_wide_cells", Dtype::F64, {5, 3, 50000}, {1, 3, 50000}, kShuffle, Writer::kLibrary},
        ColumnsCase{"f64_one_row", Dtype::F64, {1, 12}, {1, 12}, kShuffle, Writer::kLibrary},
        ColumnsCase{"u64_unwritten_one_row_chunks", Dtype::U64, {20, 5}, {1, 5}, kShuffle, Writer::kSomeRows}),
    [](const auto& info) { return std::string(info.param.name); });

// Datasets whose chunks cut rows, and reads with the direct path off, are
// left to the region reads: nothing is written.
TEST(PackedColumnsScope, OtherDatasetsAreLeftToRegionReads) {
  hdf5_test::TempDir dir;
  H5Id file = created_file(dir.file("other.h5"));
  ASSERT_TRUE(file.valid());
  const Shape dims{8, 6}, cut{4, 3}, whole_rows{4, 6};
  auto cut_rows = create_typed_dataset(file.get(), "cut", Dtype::F64, dims, std::span<const std::uint64_t>(cut),
                                       kShuffle);
  auto rows = create_typed_dataset(file.get(), "rows", Dtype::F64, dims,
                                   std::span<const std::uint64_t>(whole_rows), kShuffle);
  ASSERT_TRUE(cut_rows && rows);
  const PackedShape shape{Dtype::F64, 8, 6, {}};
  Bytes out(shape.column_bytes(), 0xee);
  const ColumnTarget target{1, out.data()};
  auto decoded = decode_packed_columns(cut_rows->get(), "cut", shape, std::span(&target, 1));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(*decoded);
  set_direct_chunk_io(false);
  decoded = decode_packed_columns(rows->get(), "rows", shape, std::span(&target, 1));
  set_direct_chunk_io(true);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(*decoded);
  EXPECT_EQ(out, Bytes(out.size(), 0xee));
  const ColumnSource source{1, out.data()};
  for (auto [dataset, direct] : {std::pair{cut_rows->get(), true}, std::pair{rows->get(), false}}) {
    set_direct_chunk_io(direct);
    auto written = write_packed_columns(dataset, "other", shape, std::span(&source, 1), false);
    set_direct_chunk_io(true);
    ASSERT_TRUE(written.has_value());
    EXPECT_FALSE(written->has_value());
    EXPECT_EQ(stored_chunks(dataset), 0u) << "nothing was written";
  }
  // The direct path on, never-written chunks read as zeros.
  decoded = decode_packed_columns(rows->get(), "rows", shape, std::span(&target, 1));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(*decoded);
  EXPECT_EQ(out, Bytes(out.size(), 0));
}

// Several datasets decoded in one pass: each as it is decoded alone, those
// the path does not serve (chunks that cut rows) or that have no rows
// among them, with one worker and with several; a damaged chunk of a later
// dataset fails the pass.
TEST(PackedColumnsScope, SeveralDatasetsDecodeTogether) {
  hdf5_test::TempDir dir;
  H5Id file = created_file(dir.file("several.h5"));
  ASSERT_TRUE(file.valid());
  struct Member {
    const char* name;
    Shape dims, chunk;
    std::vector<std::uint64_t> columns;
    bool served;
  };
  const std::vector<Member> members{
      {"narrow", {40, 3}, {7, 3}, {0, 1, 2}, true},
      {"cut", {8, 6}, {4, 3}, {1, 4}, false},
      {"wide", {23, 13}, {5, 13}, {0, 5, 6, 12}, true},
      {"empty", {0, 4}, {1, 4}, {1, 2}, true},
      {"one_chunk", {6, 2}, {6, 2}, {1}, true},
  };
  std::vector<H5Id> datasets;
  std::vector<Bytes> all;
  for (const Member& m : members) {
    auto made = create_typed_dataset(file.get(), m.name, Dtype::F64, m.dims, std::span<const std::uint64_t>(m.chunk),
                                     kShuffle);
    ASSERT_TRUE(made) << made.error().message();
    all.push_back(values(product(m.dims) * 8, static_cast<std::uint32_t>(datasets.size()) + 3));
    if (m.dims[0] > 0) {
      H5Lock lock;
      ASSERT_GE(H5Dwrite(made->get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, all.back().data()), 0);
    }
    datasets.push_back(std::move(*made));
  }
  std::vector<std::string> names;
  for (const Member& m : members) names.emplace_back(m.name);
  std::vector<std::vector<Bytes>> out(members.size());
  std::vector<std::vector<ColumnTarget>> targets(members.size());
  std::vector<PackedDecode> decodes;
  for (std::size_t d = 0; d < members.size(); ++d) {
    const PackedShape shape{Dtype::F64, members[d].dims[0], members[d].dims[1], {}};
    out[d].assign(members[d].columns.size(), Bytes(shape.column_bytes()));
    for (std::size_t k = 0; k < members[d].columns.size(); ++k) {
      targets[d].push_back({members[d].columns[k], out[d][k].data()});
    }
    decodes.push_back({datasets[d].get(), &names[d], shape, targets[d]});
  }
  codec::WorkerPool& pool = codec::WorkerPool::shared();
  const std::size_t before = pool.workers();
  for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    pool.resize(workers);
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    for (auto& columns : out) {
      for (Bytes& column : columns) std::fill(column.begin(), column.end(), 0xee);
    }
    auto served = decode_packed_columns_of(decodes);
    ASSERT_TRUE(served.has_value()) << served.error().message();
    for (std::size_t d = 0; d < members.size(); ++d) {
      SCOPED_TRACE(members[d].name);
      EXPECT_EQ((*served)[d], members[d].served);
      for (std::size_t k = 0; k < members[d].columns.size(); ++k) {
        const Bytes expected = members[d].served ? column_of(all[d], decodes[d].shape, members[d].columns[k])
                                                 : Bytes(decodes[d].shape.column_bytes(), 0xee);
        EXPECT_EQ(out[d][k], expected) << "column " << members[d].columns[k];
      }
    }
  }
  // The last dataset's one chunk damaged: the pass fails.
  {
    H5Lock lock;
    const hsize_t origin[2] = {0, 0};
    const std::uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_GE(H5Dwrite_chunk(datasets.back().get(), H5P_DEFAULT, 0, origin, sizeof garbage, garbage), 0);
  }
  reopen(datasets.back(), file.get(), "one_chunk");
  decodes.back().dataset = datasets.back().get();
  for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    pool.resize(workers);
    auto damaged = decode_packed_columns_of(decodes);
    ASSERT_FALSE(damaged.has_value()) << workers << " workers";
    EXPECT_EQ(damaged.error().kind(), CoreError::Kind::IntegrityError);
  }
  pool.resize(before);
}

TEST(PackedColumnsScope, ADamagedChunkIsAnIntegrityErrorNamingTheDataset) {
  hdf5_test::TempDir dir;
  H5Id file = created_file(dir.file("damaged.h5"));
  ASSERT_TRUE(file.valid());
  const Shape dims{8, 3}, chunk{4, 3};
  auto d = create_typed_dataset(file.get(), "damaged", Dtype::F64, dims, std::span<const std::uint64_t>(chunk),
                                kShuffle);
  ASSERT_TRUE(d);
  {
    H5Lock lock;
    const hsize_t origin[2] = {4, 0};
    const std::uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_GE(H5Dwrite_chunk(d->get(), H5P_DEFAULT, 0, origin, sizeof garbage, garbage), 0);
  }
  const PackedShape shape{Dtype::F64, 8, 3, {}};
  Bytes out(shape.column_bytes());
  const ColumnTarget target{2, out.data()};
  auto decoded = decode_packed_columns(d->get(), "damaged", shape, std::span(&target, 1));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind(), CoreError::Kind::IntegrityError);
  EXPECT_NE(decoded.error().message().find("damaged chunk"), std::string::npos) << decoded.error().message();
  EXPECT_NE(decoded.error().message().find("row 4"), std::string::npos) << decoded.error().message();
}

}  // namespace
}  // namespace kestrelbay
