// Direct chunk reads and writes against the library's own filters, both ways:
// what one writes the other reads back unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <optional>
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

// Selections are half-open, one {start, end} range per axis, so an extent d becomes {0, d}.
RegionSelection whole(const Shape& dims) {
  RegionSelection s;
  for (auto d : dims) s.push_back({0, d});
  return s;
}

// Counts elements, not bytes; callers multiply by the element size. One empty range makes the
// count 0. The subtraction is unsigned, so each range needs start <= end.
std::uint64_t volume(const RegionSelection& s) {
  std::uint64_t n = 1;
  for (const auto& r : s) n *= r.end - r.start;
  return n;
}

// Values that compress (a slow ramp) or do not (random bytes).
Bytes values(std::uint64_t count, Dtype dtype, bool compressible, std::uint32_t seed) {
  // The buffer is in bytes: count elements of dtype.size() bytes each. The same seed gives the
  // same bytes again.
  Bytes out(count * dtype.size());
  std::mt19937 gen(seed);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Only the first byte of each element is nonzero in the ramp, and it grows by one every three
    // elements: with 8-byte elements and seed 5, elements 0 to 2 hold 5 and elements 3 to 5 hold
    // 6, wrapping past 255. The long runs of zeros and repeats are what deflate shrinks.
    out[i] = compressible ? static_cast<std::uint8_t>((i / dtype.size() / 3 + seed) * (i % dtype.size() == 0))
                          : static_cast<std::uint8_t>(gen());
  }
  return out;
}

// The library's own hyperslab write and read, through its filters.
void library_write(hid_t dataset, Dtype dtype, const RegionSelection& s, const Bytes& bytes) {
  H5Lock lock;
  // HDF5 describes a hyperslab by start and length, so the half-open range {3, 6} becomes offset
  // 3, count 3.
  std::vector<hsize_t> offset, count;
  for (const auto& r : s) {
    offset.push_back(r.start);
    count.push_back(r.end - r.start);
  }
  H5Id file_space(H5Dget_space(dataset));
  // The null stride and block both mean 1, which makes the selection one solid box. A failed
  // ASSERT leaves this helper only; the calling test goes on.
  ASSERT_GE(H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, offset.data(), nullptr,
                                count.data(), nullptr), 0);
  // The memory space has just the selection's shape, so the buffer is packed in row-major order
  // with no gaps for the parts of the dataset outside it.
  H5Id mem(H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr));
  ASSERT_GE(H5Dwrite(dataset, memory_type(dtype), mem.get(), file_space.get(), H5P_DEFAULT,
                     bytes.data()), 0);
}

// The counterpart of library_write, with the same packed layout. It checks with EXPECT because an
// ASSERT can only be used in a function returning void.
Bytes library_read(hid_t dataset, Dtype dtype, const RegionSelection& s) {
  H5Lock lock;
  std::vector<hsize_t> offset, count;
  for (const auto& r : s) {
    offset.push_back(r.start);
    count.push_back(r.end - r.start);
  }
  H5Id file_space(H5Dget_space(dataset));
  H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, offset.data(), nullptr, count.data(),
                      nullptr);
  H5Id mem(H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr));
  Bytes out(volume(s) * dtype.size());
  EXPECT_GE(H5Dread(dataset, memory_type(dtype), mem.get(), file_space.get(), H5P_DEFAULT,
                    out.data()), 0);
  return out;
}

// Asks the dataset itself for its chunk form. A dataset the direct path does not take has none;
// that fails the test here, and an empty form is passed on so that the caller still gets a value.
ChunkedForm form_of(hid_t dataset, Dtype dtype) {
  H5Lock lock;
  auto form = chunked_form(dataset, dtype);
  EXPECT_TRUE(form.has_value());
  return form.value_or(ChunkedForm{});
}

Bytes direct_read(hid_t dataset, Dtype dtype, const RegionSelection& s) {
  // Prefilled with 0xee so that a byte the read never touches shows up as a mismatch. With a
  // zeroed buffer, an unwritten chunk that was skipped would look the same as one correctly read
  // as zeros.
  Bytes out(volume(s) * dtype.size(), 0xee);
  auto read = read_chunked_region(dataset, form_of(dataset, dtype), s, out);
  EXPECT_TRUE(read) << read.error().message();
  return out;
}

// Encodes and writes through write_chunked_region with the form read back from the dataset, so the
// bytes must suit the filters the dataset was created with.
void direct_write(hid_t dataset, Dtype dtype, const RegionSelection& s, const Bytes& bytes) {
  auto written = write_chunked_region(dataset, form_of(dataset, dtype), s, bytes);
  ASSERT_TRUE(written) << written.error().message();
}

// Drops the library's cached chunks, so that reads come from the file.
void reopen(H5Id& file, H5Id& dataset, const std::string& name) {
  // The order matters: closing the dataset lets go of its chunk cache, the flush then brings the
  // file up to date, and only then is the dataset opened again. The caller's handle is replaced in
  // place, and the dataset must have no second open handle, which would keep the cache alive.
  H5Lock lock;
  dataset.reset();
  H5Fflush(file.get(), H5F_SCOPE_LOCAL);
  dataset = H5Id(H5Dopen2(file.get(), name.c_str(), H5P_DEFAULT));
  ASSERT_TRUE(dataset.valid());
}

// Gives each test a new file opened through the journaled driver, which the commit and deferral
// checks below depend on.
class ChunkIo : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("chunks.h5");
    H5Lock lock;
    auto fapl = journaled_file_access();
    ASSERT_TRUE(fapl.has_value());
    // H5F_ACC_EXCL refuses an existing file, so a test cannot start on leftovers.
    file_ = H5Id(H5Fcreate(path_.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl->get()));
    ASSERT_TRUE(file_.valid());
  }

  // Creates a chunked dataset in the fixture's file. On failure the test is marked failed and an
  // empty handle comes back, so later calls on it fail too. Names must be unique within one test.
  H5Id make(const std::string& name, Dtype dtype, const Shape& dims, const Shape& chunk,
            CompressionPolicy policy) {
    auto made = create_typed_dataset(file_.get(), name, dtype, dims,
                                     std::span<const std::uint64_t>(chunk), policy);
    EXPECT_TRUE(made) << made.error().message();
    return made ? std::move(*made) : H5Id();
  }

  // Members are destroyed in reverse order, so the file handle goes before the directory that
  // holds the file.
  hdf5_test::TempDir dir_;
  std::string path_;
  H5Id file_;
};

struct FormCase {
  const char* name;
  CompressionPolicy policy;
  Dtype dtype;
  Shape dims;
  Shape chunk;
  bool compressible;
};

// WithParamInterface adds only the parameter to the existing fixture; TestWithParam would bring in
// a second ::testing::Test base.
class ChunkIoRoundTrip : public ChunkIo, public ::testing::WithParamInterface<FormCase> {};

TEST_P(ChunkIoRoundTrip, EachSideReadsWhatTheOtherWrote) {
  const FormCase& c = GetParam();
  const auto all = whole(c.dims);
  const Bytes data = values(volume(all), c.dtype, c.compressible, 5);

  H5Id ours = make("ours", c.dtype, c.dims, c.chunk, c.policy);
  direct_write(ours.get(), c.dtype, all, data);
  // Without the reopen, the comparison could be met from the library's cache instead of the chunks
  // stored in the file.
  reopen(file_, ours, "ours");
  EXPECT_EQ(library_read(ours.get(), c.dtype, all), data);

  // The opposite direction gets a dataset of its own, so nothing written by the direct path can
  // help the direct read.
  H5Id theirs = make("theirs", c.dtype, c.dims, c.chunk, c.policy);
  library_write(theirs.get(), c.dtype, all, data);
  reopen(file_, theirs, "theirs");
  EXPECT_EQ(direct_read(theirs.get(), c.dtype, all), data);

  // A region that cuts chunks: written by merging into them, read by
  // picking from them; the library agrees on every element.
  RegionSelection inner;
  for (std::size_t a = 0; a < c.dims.size(); ++a) {
    // One element comes off each end of an axis, but only where something remains: 7 becomes 1..6,
    // while an extent of 2 would become the empty 1..1 and is kept whole.
    const bool cut = c.dims[a] > 2;
    inner.push_back({cut ? std::uint64_t{1} : std::uint64_t{0}, cut ? c.dims[a] - 1 : c.dims[a]});
  }
  // A seed other than the 5 used above, so that the patch differs from the data it replaces.
  const Bytes patch = values(volume(inner), c.dtype, c.compressible, 9);
  direct_write(theirs.get(), c.dtype, inner, patch);
  EXPECT_EQ(direct_read(theirs.get(), c.dtype, inner), patch);
  // Taken before the reopen and compared with the library's view after it, so the border around
  // the patch, kept by the merge, is checked along with the patch.
  const Bytes after_direct = direct_read(theirs.get(), c.dtype, all);
  reopen(file_, theirs, "theirs");
  EXPECT_EQ(library_read(theirs.get(), c.dtype, inner), patch);
  EXPECT_EQ(library_read(theirs.get(), c.dtype, all), after_direct);
}

const CompressionPolicy kShuffle = CompressionPolicy::default_policy();
const CompressionPolicy kDeflateOnly{CompressionPolicy::kDeflate, 6};
const CompressionPolicy kNone = CompressionPolicy::none();

// The shapes cover chunks that divide the extents and chunks that overhang them. With {10, 7} in
// chunks of {4, 3}, the last chunks hold only rows 8..9 and column 6; with {33} in chunks of {8},
// the fifth chunk holds a single element.
INSTANTIATE_TEST_SUITE_P(
    Forms, ChunkIoRoundTrip,
    ::testing::Values(
        FormCase{"packed_f64", kShuffle, Dtype::F64, {12, 7}, {5, 7}, true},
        FormCase{"edges_both_axes", kShuffle, Dtype::F64, {10, 7}, {4, 3}, true},
        FormCase{"deflate_only_i32", kDeflateOnly, Dtype::I32, {17}, {5}, true},
        FormCase{"unfiltered_i16", kNone, Dtype::I16, {9, 5}, {4, 2}, true},
        FormCase{"bool_cells", kShuffle, Dtype::Bool, {6, 4, 3}, {2, 4, 2}, true},
        FormCase{"element_axes_u64", kShuffle, Dtype::U64, {7, 3, 2}, {3, 3, 2}, true},
        FormCase{"incompressible_f64", kShuffle, Dtype::F64, {40, 9}, {8, 9}, false},
        FormCase{"incompressible_deflate", kDeflateOnly, Dtype::F32, {33}, {8}, false},
        FormCase{"one_chunk", kShuffle, Dtype::F64, {4, 3}, {4, 3}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChunkIo, IncompressibleChunksSkipDeflateInTheirMask) {
  const Shape dims{64}, chunk{32};
  H5Id d = make("noise", Dtype::F64, dims, chunk, kShuffle);
  Bytes data = values(64, Dtype::F64, false, 1);
  // The second chunk compresses, the first does not.
  std::fill(data.begin() + 32 * 8, data.end(), 0);
  direct_write(d.get(), Dtype::F64, whole(dims), data);
  H5Lock lock;
  // Bit n of a chunk's filter mask says that filter n of the pipeline was skipped. Shuffle is
  // filter 0 and deflate filter 1, so 0b10 is a chunk that was shuffled but not deflated, and 0 is
  // one that went through both. The origin is in elements: 32 is the second chunk.
  for (auto [origin, mask] : {std::pair<hsize_t, unsigned>{0, 0b10}, {32, 0}}) {
    // Starts at a value neither case expects, so an output left unset fails.
    unsigned found = 99;
    haddr_t addr = 0;
    hsize_t size = 0;
    ASSERT_GE(H5Dget_chunk_info_by_coord(d.get(), &origin, &found, &addr, &size), 0);
    EXPECT_EQ(found, mask) << origin;
  }
}

TEST_F(ChunkIo, UnwrittenChunksReadAsZeros) {
  const Shape dims{10, 6}, chunk{4, 3};
  H5Id d = make("sparse", Dtype::F64, dims, chunk, kShuffle);
  // No chunk exists yet, so all 60 elements must be zeroed by the read itself.
  EXPECT_EQ(direct_read(d.get(), Dtype::F64, whole(dims)), Bytes(60 * 8, 0));
  // One chunk written by the library; the rest stay unwritten.
  const RegionSelection one{{4, 8}, {3, 6}};
  const Bytes patch = values(12, Dtype::F64, true, 3);
  library_write(d.get(), Dtype::F64, one, patch);
  const Bytes read = direct_read(d.get(), Dtype::F64, whole(dims));
  // The library's write may still sit in its chunk cache here, as nothing was reopened; the direct
  // read has to give the same answer anyway.
  EXPECT_EQ(read, library_read(d.get(), Dtype::F64, whole(dims)));
  EXPECT_EQ(direct_read(d.get(), Dtype::F64, one), patch);
  // A partial write into an unwritten chunk fills the rest with zeros.
  const RegionSelection corner{{9, 10}, {5, 6}};
  direct_write(d.get(), Dtype::F64, corner, Bytes(8, 0x3f));
  reopen(file_, d, "sparse");
  // Element (9, 5) lies in the chunk starting at row 8, column 3. That chunk spans rows 8..11, but
  // the dataset ends at row 10, so 2 x 3 elements are read and the patched one is the last 8
  // bytes.
  Bytes edge = library_read(d.get(), Dtype::F64, {{8, 10}, {3, 6}});
  Bytes expected(6 * 8, 0);
  std::fill(expected.end() - 8, expected.end(), 0x3f);
  EXPECT_EQ(edge, expected);
}

TEST_F(ChunkIo, SeesChunksTheLibraryStillCaches) {
  const Shape dims{8, 4}, chunk{4, 4};
  H5Id d = make("cached", Dtype::F64, dims, chunk, kShuffle);
  // This first write gives the chunks older contents, so a direct read that missed the second
  // write would return values other than those expected.
  library_write(d.get(), Dtype::F64, whole(dims), values(32, Dtype::F64, true, 1));
  // Dirty in the library's chunk cache only, not yet in the file.
  const Bytes second = values(32, Dtype::F64, true, 2);
  library_write(d.get(), Dtype::F64, whole(dims), second);
  EXPECT_EQ(direct_read(d.get(), Dtype::F64, whole(dims)), second);
  // A direct write wins over a dirty cached chunk, partial or whole.
  library_write(d.get(), Dtype::F64, {{0, 1}, {0, 1}}, Bytes(8, 1));
  const Bytes third = values(32, Dtype::F64, true, 3);
  // Covers both chunks entirely. The dirty cached copy of the first must not be written out later
  // over these bytes.
  direct_write(d.get(), Dtype::F64, whole(dims), third);
  library_write(d.get(), Dtype::F64, {{5, 6}, {1, 2}}, Bytes(8, 2));
  // Covers columns 2 and 3 of the chunk whose element (5, 1) was just changed in the library's
  // cache. The merge has to start from that cached state, or the 2s would be lost.
  direct_write(d.get(), Dtype::F64, {{4, 8}, {2, 4}}, Bytes(8 * 8, 4));
  Bytes expected = third;
  // Element (5, 1) of a 4-column dataset is element 21, at byte 168. The loop then sets two
  // elements, 16 bytes, in each of rows 4 to 7.
  std::fill_n(expected.begin() + (5 * 4 + 1) * 8, 8, 2);
  for (std::size_t r = 4; r < 8; ++r) std::fill_n(expected.begin() + (r * 4 + 2) * 8, 16, 4);
  // Closing the dataset writes out any dirty chunk still cached, so a stale copy that outlived the
  // direct writes would overwrite them here and show in the comparison.
  reopen(file_, d, "cached");
  EXPECT_EQ(library_read(d.get(), Dtype::F64, whole(dims)), expected);
}

TEST_F(ChunkIo, DamagedChunkIsAnIntegrityErrorNamingTheDataset) {
  const Shape dims{8}, chunk{4};
  H5Id d = make("damaged", Dtype::F64, dims, chunk, kShuffle);
  {
    H5Lock lock;
    const hsize_t origin = 4;
    const std::uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7};
    // Stores seven raw bytes as the chunk at element 4, with mask 0 claiming that both filters
    // ran, so decoding must try to inflate something that is no zlib stream. The chunk at 0 stays
    // unwritten and reads as zeros, so the error can only come from this one.
    ASSERT_GE(H5Dwrite_chunk(d.get(), H5P_DEFAULT, 0, &origin, sizeof garbage, garbage), 0);
  }
  Bytes out(64);
  // Called without the direct_read helper, which expects success.
  auto read = read_chunked_region(d.get(), form_of(d.get(), Dtype::F64), whole(dims), out);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), CoreError::Kind::IntegrityError);
  EXPECT_NE(read.error().message().find("/damaged"), std::string::npos) << read.error().message();
  EXPECT_NE(read.error().message().find("damaged chunk"), std::string::npos);
  // The region routines report it the same way.
  auto through_region = read_region(d.get(), Dtype::F64, whole(dims));
  ASSERT_FALSE(through_region);
  EXPECT_EQ(through_region.error().kind(), CoreError::Kind::IntegrityError);
}

TEST_F(ChunkIo, OnlyKnownFormsTakeTheDirectPath) {
  H5Lock lock;
  const hsize_t dims[1] = {16}, chunk[1] = {8};
  H5Id space(H5Screate_simple(1, dims, dims));
  // Each case sets up one creation property list. Filters run in the order they are added, so
  // deflate_then_shuffle is a different pipeline from shuffle_deflate. A fill value of one is
  // refused because the direct path reads unwritten chunks as zeros; an explicit zero agrees with
  // that and is accepted.
  struct Case {
    const char* name;
    void (*configure)(hid_t dcpl);
    hid_t type;
    bool direct;
  } cases[] = {
      {"shuffle_deflate", [](hid_t p) { H5Pset_shuffle(p); H5Pset_deflate(p, 4); }, H5T_NATIVE_DOUBLE, true},
      {"fletcher32", [](hid_t p) { H5Pset_deflate(p, 4); H5Pset_fletcher32(p); }, H5T_NATIVE_DOUBLE, false},
      {"deflate_then_shuffle", [](hid_t p) { H5Pset_deflate(p, 4); H5Pset_shuffle(p); }, H5T_NATIVE_DOUBLE, false},
      {"big_endian", [](hid_t p) { H5Pset_deflate(p, 4); }, H5T_IEEE_F64BE, false},
      {"fill_value", [](hid_t p) { const double one = 1; H5Pset_fill_value(p, H5T_NATIVE_DOUBLE, &one); }, H5T_NATIVE_DOUBLE, false},
      {"zero_fill_value", [](hid_t p) { const double zero = 0; H5Pset_fill_value(p, H5T_NATIVE_DOUBLE, &zero); }, H5T_NATIVE_DOUBLE, true},
  };
  for (const auto& c : cases) {
    H5Id dcpl(H5Pcreate(H5P_DATASET_CREATE));
    H5Pset_chunk(dcpl.get(), 1, chunk);
    c.configure(dcpl.get());
    H5Id d(H5Dcreate2(file_.get(), c.name, c.type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT));
    ASSERT_TRUE(d.valid()) << c.name;
    EXPECT_EQ(chunked_form(d.get(), Dtype::F64).has_value(), c.direct) << c.name;
  }
  // With default creation properties the layout is contiguous, so there are no chunks to address.
  H5Id contiguous(H5Dcreate2(file_.get(), "contiguous", H5T_NATIVE_DOUBLE, space.get(),
                             H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  EXPECT_FALSE(chunked_form(contiguous.get(), Dtype::F64).has_value());
  // This dataset stores doubles and is asked for as I64. Both take 8 bytes, so the check has to
  // compare the types and not just their sizes.
  H5Id ints(H5Dopen2(file_.get(), "shuffle_deflate", H5P_DEFAULT));
  EXPECT_FALSE(chunked_form(ints.get(), Dtype::I64).has_value());
}

TEST(ChunkIoCost, ThinRegionsStayWithTheLibrary) {
  // The decision needs no file: it is worked out from the extents, the chunk shape and the element
  // size alone.
  ChunkedForm form;
  form.dims = {8760, 1000};
  form.chunk = {5, 1000};
  form.element_size = 8;
  struct Case {
    RegionSelection selection;
    bool direct;
  } cases[] = {{{{0, 8760}, {0, 1000}}, true},   // the whole dataset
               {{{0, 8760}, {0, 600}}, true},    // a wide block of columns
               {{{0, 8760}, {0, 1}}, false},     // one column
               {{{3, 4}, {0, 1000}}, false},     // one row of a five-row chunk
               {{{0, 5}, {0, 1000}}, true}};     // one whole chunk
  // What differs is the share of each touched chunk that is wanted. One column uses 5 of 5000
  // elements and one row 20%, both left to the library; 600 columns use 60% and a whole chunk all
  // of it, both read directly.
  for (const auto& c : cases) {
    EXPECT_EQ(direct_pays(form, c.selection), c.direct)
        << c.selection[0].start << ".." << c.selection[0].end << " x " << c.selection[1].end;
  }
}

struct LibraryRead {
  Bytes bytes;
  bool deferred = false;  // whether the journaled driver left the read to its caller
};

// Reads the chunk at `row` of a 2-D dataset through the library itself,
// optionally with a deferral armed.
LibraryRead library_read(hid_t dataset, hsize_t row, bool arm_deferral) {
  // Column 0 is the chunk's origin only because the datasets used here have chunks as wide as the
  // dataset.
  const hsize_t origin[2] = {row, 0};
  H5Lock lock;
  hsize_t size = 0;
  // The stored size, after the filters. It sizes the buffer and is also the read length the
  // deferral is armed with.
  EXPECT_GE(H5Dget_chunk_storage_size(dataset, origin, &size), 0);
  LibraryRead read{Bytes(size)};
  std::uint32_t mask = 0;
  std::optional<RawReadDeferral> deferral;
  // Armed only after the size query, so that the chunk read is the next library call made under
  // it.
  if (arm_deferral) deferral.emplace(size);
  EXPECT_GE(H5Dread_chunk(dataset, H5P_DEFAULT, origin, &mask, read.bytes.data()), 0);
  // A deferred read leaves the stored bytes for the caller to fetch, so the buffer is not
  // meaningful then; read_is_deferred uses the flag and ignores the bytes.
  read.deferred = deferral && deferral->deferred().has_value();
  return read;
}

// The stored bytes of the chunk at `row`, as the library reads them.
Bytes library_chunk(hid_t dataset, hsize_t row) { return library_read(dataset, row, false).bytes; }

// Whether the journaled driver leaves the read of this chunk to its caller.
bool read_is_deferred(hid_t dataset, hsize_t row) { return library_read(dataset, row, true).deferred; }

// Chunks are fetched with their bytes read outside the library lock where
// the file holds them in place, and through the journal (under the lock)
// where it holds newer bytes in memory; a file of the library's own driver
// is read by the library. Every way gives the stored bytes.
TEST_F(ChunkIo, FetchedChunksAreTheStoredBytesWhereverTheyWait) {
  const Shape dims{12, 5}, chunk{4, 5};
  H5Id d = make("fetched", Dtype::F64, dims, chunk, kShuffle);
  direct_write(d.get(), Dtype::F64, whole(dims), values(60, Dtype::F64, false, 1));
  // The commit puts the three chunks in place in the file, which is what lets their reads be
  // deferred below.
  ASSERT_TRUE(commit_file(file_.get()).has_value());
  // Rewritten in place, the chunk at row 4 waits in the journal.
  const Bytes newer = values(20, Dtype::F64, false, 2);
  const Bytes before = library_chunk(d.get(), 4);
  {
    H5Lock lock;
    // Encoded with the dataset's own pipeline, since H5Dwrite_chunk stores the bytes as given.
    // form_of takes the library lock again while it is held here, so the lock must stay
    // re-entrant.
    auto encoded = codec::encode_chunk(form_of(d.get(), Dtype::F64).pipeline, newer);
    ASSERT_TRUE(encoded.has_value());
    // The library moves a chunk whose stored size changes. Random values do not deflate, so old
    // and new chunk have equal sizes and the write lands on the old address, where the file's
    // bytes and the journal's differ.
    ASSERT_EQ(encoded->bytes.size(), before.size()) << "incompressible chunks keep their size";
    haddr_t was = 0, now = 0;
    hsize_t origin[2] = {4, 0}, size = 0;
    unsigned mask = 0;
    ASSERT_GE(H5Dget_chunk_info_by_coord(d.get(), origin, &mask, &was, &size), 0);
    ASSERT_GE(H5Dwrite_chunk(d.get(), H5P_DEFAULT, encoded->filter_mask, origin, encoded->bytes.size(),
                             encoded->bytes.data()), 0);
    ASSERT_GE(H5Dget_chunk_info_by_coord(d.get(), origin, &mask, &now, &size), 0);
    ASSERT_EQ(was, now) << "the chunk stays where it was";
  }
  // Shows that the rewrite is visible through the library, so that later comparisons can tell old
  // bytes from new.
  ASSERT_NE(library_chunk(d.get(), 4), before);
  struct Case {
    hsize_t row;
    bool deferred;
  };
  // Rows 0 and 8 were committed and not touched since; row 4 has newer bytes in the journal, and a
  // read straight from the file would return the old ones.
  for (const Case& c : {Case{0, true}, Case{4, false}, Case{8, true}}) {
    EXPECT_EQ(read_is_deferred(d.get(), c.row), c.deferred) << "row " << c.row;
  }
  auto fetch_all = [&](hid_t dataset) {
    // All three chunks go into one call, so in-place and journaled chunks are mixed within a
    // single fetch. The results are filled into the same entries.
    std::vector<StoredChunk> chunks(3);
    for (std::size_t k = 0; k < chunks.size(); ++k) chunks[k].origin = {4 * k, 0};
    auto fetched = fetch_stored_chunks(dataset, chunks);
    EXPECT_TRUE(fetched.has_value()) << fetched.error().message();
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      EXPECT_TRUE(chunks[k].stored);
      EXPECT_EQ(chunks[k].bytes, library_chunk(dataset, 4 * k)) << "row " << 4 * k;
    }
  };
  fetch_all(d.get());
  EXPECT_EQ(direct_read(d.get(), Dtype::F64, {{4, 8}, {0, 5}}), newer);

  // Needed before the switch of driver: the library's own driver knows nothing of the journal and
  // sees only what is in the file.
  ASSERT_TRUE(commit_file(file_.get()).has_value());
  H5Lock lock;
  // The dataset goes first, because an open object can keep its HDF5 file open, and the file has
  // to be fully closed before it is opened with another driver.
  d.reset();
  file_.reset();
  H5Id plain(H5Fopen(path_.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  ASSERT_TRUE(plain.valid());
  H5Id reopened(H5Dopen2(plain.get(), "fetched", H5P_DEFAULT));
  ASSERT_TRUE(reopened.valid());
  EXPECT_FALSE(read_is_deferred(reopened.get(), 0)) << "another driver's file";
  // The same comparison now runs with no deferral available, so the library itself must supply the
  // bytes.
  fetch_all(reopened.get());
  EXPECT_EQ(direct_read(reopened.get(), Dtype::F64, {{4, 8}, {0, 5}}), newer);
}

// The same round trips with several workers decoding and encoding at once.
TEST_F(ChunkIo, ManyWorkersGiveTheSameFile) {
  codec::WorkerPool& pool = codec::WorkerPool::shared();
  // The pool is shared by the whole process, so its size is remembered and put back at the end.
  // The checks in between do not return from this body when they fail, so the restore is still
  // reached.
  const std::size_t before = pool.workers();
  pool.resize(4);
  const Shape dims{400, 50}, chunk{5, 50};
  const auto all = whole(dims);
  const Bytes data = values(volume(all), Dtype::F64, true, 8);
  H5Id d = make("parallel", Dtype::F64, dims, chunk, kShuffle);
  direct_write(d.get(), Dtype::F64, all, data);
  // The dataset has 80 chunks of 5 x 50. Columns 1..39 never fill a chunk's width, and rows 3..396
  // reach into the first and the last chunk, so all 80 are merged rather than replaced.
  const RegionSelection inner{{3, 397}, {1, 40}};
  const Bytes patch = values(volume(inner), Dtype::F64, false, 4);
  direct_write(d.get(), Dtype::F64, inner, patch);
  // Read before the reopen, then compared with the library's view of the stored chunks, which also
  // covers the elements outside the patch.
  const Bytes merged = direct_read(d.get(), Dtype::F64, all);
  reopen(file_, d, "parallel");
  EXPECT_EQ(library_read(d.get(), Dtype::F64, all), merged);
  EXPECT_EQ(library_read(d.get(), Dtype::F64, inner), patch);
  pool.resize(before);
}

}  // namespace
}  // namespace kestrelbay
