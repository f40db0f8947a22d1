// Reads from the array file: batches grouped by packed dataset, rows into
// bulk-reader buffers, forecast window blocks, and the failures of each.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hash/content_hash.hpp"
#include "hdf5_test_support.hpp"
#include "storage/hdf5/hdf5_backend.hpp"

namespace kestrelbay {
namespace {

using hdf5_test::TempDir;
using Shape = std::vector<std::uint64_t>;

// Only these two kinds are compared by their raw text; other kinds fall back to message().
// NotFound failures are checked by kind instead, so their wording is not fixed here.
std::string text_of(const CoreError& e) {
  if (const auto* i = e.get_if<error::IntegrityError>()) return i->text;
  if (const auto* i = e.get_if<error::InvalidParameter>()) return i->text;
  return e.message();
}

// Fills the buffer with consecutive values in storage order, last axis fastest. For shape {24, 2}
// and offset 0, row r holds 2r and 2r + 1, so an expected value can be worked out from its
// position alone.
TypedArray iota(Shape shape, double offset) {
  std::uint64_t n = 1;
  for (auto e : shape) n *= e;
  std::vector<double> values(n);
  for (std::uint64_t i = 0; i < n; ++i) values[i] = offset + static_cast<double>(i);
  return TypedArray::from_slice<double>(values, std::move(shape)).value();
}

// Copies instead of casting, since a byte span need not be aligned for double. The byte count must
// be a multiple of 8: the vector is sized by division, but the copy takes every byte.
std::vector<double> doubles(std::span<const std::uint8_t> bytes) {
  std::vector<double> out(bytes.size() / 8);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

Spacing hourly() { return Spacing::regular(Period::fixed_millis(3'600'000)); }

// Gives each test its own empty store in a temporary directory, so hashes stored by one test are
// unknown to the next.
class Reads : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("store.h5");
    auto made = Hdf5Backend::create(path_, CompressionPolicy::default_policy());
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences a null
    // backend_.
    ASSERT_TRUE(made.has_value()) << made.error().message();
    backend_ = std::move(*made);
  }

  // Stores under the hash of the content and returns that hash as the handle for later reads. The
  // check is EXPECT because the ASSERT macros return void and cannot be used in a function with a
  // result. With Deferred the array stays pending, which lets tests read it before flush() writes
  // its block.
  ContentHash put(const TypedArray& a, ArrayLayout layout = ArrayLayout::packed(),
                  WriteMode mode = WriteMode::Immediate) {
    const ContentHash h = hash_typed_array(a);
    auto stored = backend_->put_array(h, a, hourly(), layout, mode);
    EXPECT_TRUE(stored.has_value()) << stored.error().message();
    return h;
  }

  // Ten packed columns of 24 rows in one dataset; column c holds 100 c + row.
  std::vector<ContentHash> ten_columns() {
    std::vector<ContentHash> hashes;
    // The offsets keep the contents, and so the hashes, distinct. The returned order is the column
    // order, which tests rely on to pick adjacent or distant columns.
    for (int c = 0; c < 10; ++c) hashes.push_back(put(iota({24}, 100.0 * c)));
    return hashes;
  }

  // Declared before backend_ because members are destroyed in reverse order: the backend goes
  // first, while its directory still exists.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<Hdf5Backend> backend_;
};

// Uses get_array as the reference: a batch must return, position by position, what single reads
// return, however the hashes are grouped inside.
TEST_F(Reads, BatchesGroupColumnsOfOneDataset) {
  const auto cols = ten_columns();
  const ContentHash standalone = put(iota({24}, -50.0), ArrayLayout::standalone());
  const ContentHash pending = put(iota({24}, -70.0), ArrayLayout::packed(), WriteMode::Deferred);
  // The sparse row asks for column 9 before column 0, so results must follow the request order and
  // not the order in the dataset. The mixed row puts standalone and pending arrays between packed
  // ones, so grouped results must be put back in their places.
  struct Row {
    const char* name;
    std::vector<ContentHash> hashes;
  } rows[] = {
      {"dense 0, 1, 5", {cols[0], cols[1], cols[5]}},
      {"sparse 0, 9", {cols[9], cols[0]}},
      {"repeated", {cols[3], cols[3]}},
      {"mixed", {standalone, cols[2], pending, cols[0], cols[5]}},
  };
  for (const Row& row : rows) {
    const std::vector<Dtype> dtypes(row.hashes.size(), Dtype::F64);
    auto batch = backend_->read_arrays(row.hashes, dtypes);
    ASSERT_TRUE(batch.has_value()) << row.name << ": " << batch.error().message();
    ASSERT_EQ(batch->size(), row.hashes.size());
    for (std::size_t i = 0; i < row.hashes.size(); ++i) {
      EXPECT_EQ((*batch)[i], backend_->get_array(row.hashes[i], Dtype::F64).value()) << row.name;
    }
  }
  // An empty request succeeds even with one dtype supplied, whereas one dtype for two hashes is
  // refused.
  EXPECT_TRUE(backend_->read_arrays({}, std::vector<Dtype>{Dtype::F64}).value().empty());
  auto counts = backend_->read_arrays(std::vector<ContentHash>{cols[0], cols[1]},
                                      std::vector<Dtype>{Dtype::F64});
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(text_of(counts.error()), "read_arrays: 1 dtypes for 2 hashes");
  // A hash that was never stored. It is paired with a valid one to show that a single missing
  // array fails the whole batch.
  ContentHash unknown;
  unknown.bytes.fill(0xee);
  auto missing = backend_->read_arrays(std::vector<ContentHash>{cols[0], unknown},
                                       std::vector<Dtype>{Dtype::F64, Dtype::F64});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::NotFound);
  auto dtype = backend_->read_arrays(std::vector<ContentHash>{cols[1]}, std::vector<Dtype>{Dtype::F32});
  ASSERT_FALSE(dtype.has_value());
  EXPECT_EQ(text_of(dtype.error()),
            "array " + hash_hex(cols[1]) + " is stored as f64 but the catalog says f32");
}

// Packed, standalone and pending arrays must share the same bounds rules and the same error text.
TEST_F(Reads, SlicesOfEveryLocation) {
  const TypedArray a = iota({24, 2}, 0.0);
  const ContentHash packed = put(a);
  const ContentHash standalone = put(iota({24, 2}, 1000.0), ArrayLayout::standalone());
  const ContentHash pending = put(iota({24, 2}, 2000.0), ArrayLayout::packed(), WriteMode::Deferred);
  for (const ContentHash& h : {packed, standalone, pending}) {
    // A start equal to the length is valid when the slice is empty. The result keeps the trailing
    // extent, giving shape {0, 2}.
    EXPECT_EQ(backend_->get_slice(h, Dtype::F64, 24, 24).value().shape(), (Shape{0, 2}));
    EXPECT_EQ(backend_->get_slice(h, Dtype::F64, 22, 24).value().shape(), (Shape{2, 2}));
    // Covers an end far past the length, a reversed range that lies inside it, and an end just one
    // past it. All three get the same out-of-bounds message.
    for (auto [start, end] : {std::pair<std::uint64_t, std::uint64_t>{3, 30}, {5, 4}, {0, 25}}) {
      auto refused = backend_->get_slice(h, Dtype::F64, start, end);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind(), CoreError::Kind::InvalidParameter);
      EXPECT_EQ(text_of(refused.error()),
                fmt::format("slice {}..{} out of bounds for length 24", start, end));
    }
  }
  EXPECT_EQ(backend_->array_shape(packed).value(), (Shape{24, 2}));
  EXPECT_EQ(backend_->array_shape(pending).value(), (Shape{24, 2}));
  EXPECT_EQ(backend_->array_shape(standalone).value(), (Shape{24, 2}));
  // Row 1 of a two-column array starts at element 1 * 2, hence the values 2 and 3.
  EXPECT_EQ(doubles(backend_->get_slice(packed, Dtype::F64, 1, 2).value().bytes()),
            (std::vector<double>{2, 3}));
}

// Stored u8 may be requested as Bool, and the bytes come back unchanged, even the 2. I8 has the
// same width but is still refused, so matching size is not enough.
TEST_F(Reads, StandaloneU8ReadsAsBool) {
  std::vector<std::uint8_t> bytes{0, 1, 2, 1};
  const TypedArray u8 = TypedArray::from_slice<std::uint8_t>(bytes, {4}).value();
  const ContentHash h = put(u8, ArrayLayout::standalone());
  const TypedArray as_bool = backend_->get_array(h, Dtype::Bool).value();
  EXPECT_EQ(as_bool.dtype(), Dtype::Bool);
  EXPECT_TRUE(std::ranges::equal(as_bool.bytes(), bytes));
  auto refused = backend_->get_array(h, Dtype::I8);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(text_of(refused.error()),
            "array " + hash_hex(h) + " is stored as u8 but the catalog says i8");
}

TEST_F(Reads, RowsIntoBulkBuffers) {
  const auto cols = ten_columns();
  const ContentHash standalone = put(iota({24}, -50.0), ArrayLayout::standalone());
  const ContentHash pending = put(iota({24}, -70.0), ArrayLayout::packed(), WriteMode::Deferred);
  // Starts with three stale bytes to show that a read replaces the contents and does not append to
  // them.
  ByteBuffer buf{9, 9, 9};
  ASSERT_TRUE(backend_->read_index_into(
      std::vector<ContentHash>{standalone, cols[2], cols[0], cols[5], pending, cols[2]},
      Dtype::F64, 4, buf));
  // Row 4 of each array in request order: -50 + 4, 200 + 4, 0 + 4, 500 + 4, -70 + 4. The repeated
  // column 2 fills its slot a second time.
  EXPECT_EQ(doubles(buf), (std::vector<double>{-46, 204, 4, 504, -66, 204}));

  // Here each hash has its own index, so column 1 can be read twice at different rows: 100 + 0 and
  // 100 + 23.
  ASSERT_TRUE(backend_->read_indices_into(
      std::vector<ContentHash>{cols[1], cols[1], standalone, cols[7]}, Dtype::F64,
      std::vector<std::uint64_t>{0, 23, 1, 0}, buf));
  EXPECT_EQ(doubles(buf), (std::vector<double>{100, 123, -49, 700}));

  ASSERT_TRUE(backend_->read_index_into({}, Dtype::F64, 0, buf));
  EXPECT_TRUE(buf.empty());
  ASSERT_TRUE(backend_->read_indices_into({}, Dtype::F64, {}, buf));

  // Known contents, so the check after the count mismatch can prove that the buffer was left
  // untouched.
  buf = {1, 2};
  auto counts = backend_->read_indices_into({}, Dtype::F64, std::vector<std::uint64_t>{0}, buf);
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(text_of(counts.error()), "read_indices_into got 0 hashes and 1 indices");
  EXPECT_EQ(buf, (ByteBuffer{1, 2}));

  const std::string dataset = "sts_f64_s_24_PT1H";
  // An out-of-range packed read reports the index and the dataset, while a standalone one is
  // worded as a one-row slice, 24..25. For UINT64_MAX the message must show the true end, 2^64,
  // which does not fit in 64 bits; a wrapped sum would print 0.
  struct Failure {
    const char* name;
    std::vector<ContentHash> hashes;
    std::uint64_t index;
    CoreError::Kind kind;
    std::string text;
  } failures[] = {
      {"packed past the end", {cols[0]}, 24, CoreError::Kind::InvalidParameter,
       "index 24 out of bounds for dataset " + dataset + " length 24"},
      {"standalone past the end", {standalone}, 24, CoreError::Kind::InvalidParameter,
       "slice 24..25 out of bounds for length 24"},
      {"index + 1 overflows", {standalone}, UINT64_MAX, CoreError::Kind::InvalidParameter,
       "slice 18446744073709551615..18446744073709551616 out of bounds for length 24"},
      {"wrong dtype", {cols[0]}, 0, CoreError::Kind::IntegrityError,
       "array " + hash_hex(cols[0]) + " is stored as f64 but the catalog says i64"},
  };
  for (const Failure& f : failures) {
    // The row expecting an IntegrityError is the dtype mismatch, so it alone asks for I64.
    const Dtype dtype = f.kind == CoreError::Kind::IntegrityError ? Dtype::I64 : Dtype::F64;
    auto same = backend_->read_index_into(f.hashes, dtype, f.index, buf);
    ASSERT_FALSE(same.has_value()) << f.name;
    EXPECT_EQ(same.error().kind(), f.kind) << f.name;
    EXPECT_EQ(text_of(same.error()), f.text) << f.name;
    // Repeats the index once per hash, so both entry points get the same request and must fail
    // with the same text.
    const std::vector<std::uint64_t> indices(f.hashes.size(), f.index);
    auto each = backend_->read_indices_into(f.hashes, dtype, indices, buf);
    ASSERT_FALSE(each.has_value()) << f.name;
    EXPECT_EQ(text_of(each.error()), f.text) << f.name;
  }
}

TEST_F(Reads, WindowBlocks) {
  // A forecast of 5 windows of 4 steps, stored three ways.
  const TypedArray forecast = iota({5, 4}, 0.0);
  const ContentHash standalone = put(forecast, ArrayLayout::standalone_windowed(0));
  const TypedArray packed_array = iota({5, 4}, 100.0);
  const ContentHash packed = put(packed_array);
  const TypedArray pending_array = iota({5, 4}, 200.0);
  const ContentHash pending = put(pending_array, ArrayLayout::packed(), WriteMode::Deferred);
  struct Row {
    ContentHash hash;
    double offset;
  } rows[] = {{standalone, 0.0}, {packed, 100.0}, {pending, 200.0}};
  for (const Row& row : rows) {
    ByteBuffer buf;
    // More than any block below needs, the largest being 80 bytes. A vector does not reallocate
    // within its capacity, so an unchanged data pointer shows that the caller's memory was reused.
    buf.reserve(1024);
    const auto* capacity = buf.data();
    ASSERT_TRUE(backend_->read_window_block_into(row.hash, Dtype::F64, 0, 1, 2, buf));
    const double o = row.offset;
    // Axis 0, start 1, length 2 selects rows 1 and 2 of four values each, a contiguous run from 1
    // * 4 to 2 * 4 + 3.
    EXPECT_EQ(doubles(buf), (std::vector<double>{o + 4, o + 5, o + 6, o + 7, o + 8, o + 9, o + 10, o + 11}));
    EXPECT_EQ(buf.data(), capacity);  // the spare capacity is reused
    // Along axis 1 the block is not contiguous: elements 2 and 3 are taken from each of the five
    // rows and packed together in row order.
    ASSERT_TRUE(backend_->read_window_block_into(row.hash, Dtype::F64, 1, 2, 2, buf));
    EXPECT_EQ(doubles(buf), (std::vector<double>{o + 2, o + 3, o + 6, o + 7, o + 10, o + 11,
                                                 o + 14, o + 15, o + 18, o + 19}));
    ASSERT_TRUE(backend_->read_window_block_into(row.hash, Dtype::F64, 0, 3, 2, buf));
    EXPECT_EQ(buf.size(), 64u);  // ends exactly at the extent
    // A start equal to the extent is accepted when the length is zero, and the earlier contents
    // are cleared.
    ASSERT_TRUE(backend_->read_window_block_into(row.hash, Dtype::F64, 0, 5, 0, buf));
    EXPECT_TRUE(buf.empty());

    // A bad axis is an IntegrityError, while a bad range on a valid axis is an InvalidParameter.
    // In the last case start + len is 2^64 + 1; wrapped to 64 bits it would be 1 and look in
    // range.
    struct Failure {
      std::uint64_t axis, start, len;
      CoreError::Kind kind;
      std::string text;
    } failures[] = {
        {0, 4, 2, CoreError::Kind::InvalidParameter, "window block 4..6 out of bounds for axis length 5"},
        {2, 0, 1, CoreError::Kind::IntegrityError, "count axis 2 out of bounds for shape [5, 4]"},
        {0, UINT64_MAX, 2, CoreError::Kind::InvalidParameter,
         "window block 18446744073709551615..18446744073709551617 out of bounds for axis length 5"},
    };
    for (const Failure& f : failures) {
      // Refilled before each call, since a refused block read must empty the buffer and an already
      // empty one would prove nothing.
      buf.assign(8, 1);
      auto refused = backend_->read_window_block_into(row.hash, Dtype::F64, f.axis, f.start, f.len, buf);
      ASSERT_FALSE(refused.has_value()) << f.text;
      EXPECT_EQ(refused.error().kind(), f.kind) << f.text;
      EXPECT_EQ(text_of(refused.error()), f.text);
      EXPECT_TRUE(buf.empty());
    }
    buf.assign(8, 1);
    EXPECT_FALSE(backend_->read_window_block_into(row.hash, Dtype::F32, 0, 0, 1, buf).has_value());
    EXPECT_TRUE(buf.empty());

    // Single windows: rows start..start+len of the first axis.
    ASSERT_TRUE(backend_->read_window_into(row.hash, Dtype::F64, 4, 1, buf));
    EXPECT_EQ(doubles(buf), (std::vector<double>{o + 16, o + 17, o + 18, o + 19}));
    // Unlike a block read, a refused single-window read keeps the previous contents, here the 32
    // bytes of the last good read.
    auto past = backend_->read_window_into(row.hash, Dtype::F64, 4, 2, buf);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(text_of(past.error()), "slice 4..6 out of bounds for length 5");
    EXPECT_EQ(buf.size(), 32u);  // unchanged
    // The overflow now comes from the length, not the start: 2 + (2^64 - 1) must be reported in
    // full.
    auto overflow = backend_->read_window_into(row.hash, Dtype::F64, 2, UINT64_MAX, buf);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(text_of(overflow.error()), "slice 2..18446744073709551617 out of bounds for length 5");
  }
  // The pending array reads the same after its block is written out.
  ByteBuffer before, after;
  // Has to run before flush(), while the array is still pending, so that the two buffers compare
  // both states of the same array.
  ASSERT_TRUE(backend_->read_window_block_into(pending, Dtype::F64, 1, 1, 3, before));
  ASSERT_TRUE(backend_->flush());
  ASSERT_TRUE(backend_->read_window_block_into(pending, Dtype::F64, 1, 1, 3, after));
  EXPECT_EQ(before, after);

  ContentHash unknown;
  unknown.bytes.fill(0x42);
  // The same contrast for an unknown hash: the block read empties the buffer, while the
  // single-window read below leaves its byte in place.
  ByteBuffer buf{1};
  EXPECT_EQ(backend_->read_window_block_into(unknown, Dtype::F64, 0, 0, 1, buf).error().kind(),
            CoreError::Kind::NotFound);
  EXPECT_TRUE(buf.empty());
  buf = {1};
  EXPECT_EQ(backend_->read_window_into(unknown, Dtype::F64, 0, 1, buf).error().kind(),
            CoreError::Kind::NotFound);
  EXPECT_EQ(buf, (ByteBuffer{1}));
}

TEST_F(Reads, PackedWindowsAlongAnElementAxis) {
  // Packed arrays of shape [3, 4]: count axis 1 cuts the element axis.
  const TypedArray a = iota({3, 4}, 0.0);
  const ContentHash h = put(a);
  // A second array of the same shape with values from 50 up, so elements taken from the wrong
  // array would show in the results.
  put(iota({3, 4}, 50.0));
  ByteBuffer buf;
  ASSERT_TRUE(backend_->read_window_block_into(h, Dtype::F64, 1, 1, 2, buf));
  // Elements 1 and 2 of each row r, that is 4r + 1 and 4r + 2.
  EXPECT_EQ(doubles(buf), (std::vector<double>{1, 2, 5, 6, 9, 10}));
  ASSERT_TRUE(backend_->read_window_block_into(h, Dtype::F64, 0, 1, 2, buf));
  EXPECT_EQ(doubles(buf), (std::vector<double>{4, 5, 6, 7, 8, 9, 10, 11}));
}

}  // namespace
}  // namespace kestrelbay
