// Creation of typed datasets (layout, chunking, filters) and the region
// writes and reads over them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hash/content_hash.hpp"
#include "hdf5_test_support.hpp"
#include "storage/hdf5/region.hpp"
#include "storage/hdf5/journal/journal_driver.hpp"
#include "storage/hdf5/typed_dataset.hpp"

namespace kestrelbay {
namespace {

using namespace hdf5;
using Shape = std::vector<std::uint64_t>;

// Checks how typed datasets are laid out, filtered and typed in the file, and that region writes
// and reads reach just the selected cells or fail with the expected error. The fixture makes a new
// file for each test; make() creates datasets in it, and info() flushes and inspects the file by
// path. The region tests work on the open dataset handle and move doubles in and out as raw bytes.
// Error texts are compared through this function, which takes an integrity error's own text and
// falls back to the general message for other kinds.
std::string text_of(const CoreError& e) {
  if (const auto* i = e.get_if<error::IntegrityError>()) return i->text;
  return e.message();
}

class TypedDatasets : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("typed.h5");
    H5Lock lock;
    // The driver of array files, so that inspecting opens share the file.
    auto fapl = journaled_file_access();
    ASSERT_TRUE(fapl.has_value());
    file_ = H5Id(H5Fcreate(path_.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl->get()));
    ASSERT_TRUE(file_.valid());
  }

  Result<H5Id> make(const std::string& name, Dtype dtype, Shape dims,
                    std::optional<Shape> chunk = std::nullopt,
                    CompressionPolicy policy = CompressionPolicy::default_policy()) {
    // Left empty when no chunk is given, which asks for an unchunked dataset. The span points into
    // the chunk parameter, which lives until the call below has returned.
    std::optional<std::span<const std::uint64_t>> chunk_span;
    if (chunk) chunk_span = std::span<const std::uint64_t>(*chunk);
    return create_typed_dataset(file_.get(), name, dtype, dims, chunk_span, policy);
  }

  hdf5_test::DatasetInfo info(const std::string& name) {
    H5Lock lock;
    // Pushes the new dataset out to the file before inspect opens it by path. The lock covers both
    // steps, so no other holder can change the file between them.
    H5Fflush(file_.get(), H5F_SCOPE_LOCAL);
    return hdf5_test::inspect(path_, name);
  }

  // Declared before the file handle and so destroyed after it: the file is closed before its
  // directory is removed.
  hdf5_test::TempDir dir_;
  std::string path_;
  H5Id file_;
};

// The first two rows sit on either side of the compact limit: 7168 values of eight bytes are 57344
// bytes and stay compact, one value more gives 57352 and becomes contiguous. An empty dataset is
// contiguous although it is small, and a given chunk wins over size. The last row shows that a
// chunk of one row is accepted on an axis of length 0.
TEST_F(TypedDatasets, LayoutFollowsSizeAndChunk) {
  struct Row {
    const char* name;
    Dtype dtype;
    Shape dims;
    std::optional<Shape> chunk;
    H5D_layout_t layout;
  } rows[] = {
      {"i64_7168", Dtype::I64, {7168}, std::nullopt, H5D_COMPACT},
      {"i64_7169", Dtype::I64, {7169}, std::nullopt, H5D_CONTIGUOUS},
      {"scalar", Dtype::F64, {}, std::nullopt, H5D_COMPACT},
      {"empty", Dtype::F64, {0}, std::nullopt, H5D_CONTIGUOUS},
      {"one_mib", Dtype::F64, {131072}, std::nullopt, H5D_CONTIGUOUS},
      {"chunked_small", Dtype::F64, {4}, Shape{4}, H5D_CHUNKED},
      {"empty_rows_chunked", Dtype::F64, {0, 4}, Shape{1, 4}, H5D_CHUNKED},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(make(row.name, row.dtype, row.dims, row.chunk).has_value()) << row.name;
    const auto got = info(row.name);
    EXPECT_EQ(got.layout, row.layout) << row.name;
    EXPECT_EQ(got.dims, row.dims) << row.name;
    if (!row.chunk) {
      EXPECT_TRUE(got.filters.empty()) << row.name;
    } else {
      EXPECT_EQ(got.chunk, *row.chunk) << row.name;
    }
  }
  // Empty dims alone would not prove this, since a null dataspace reports rank 0 too.
  EXPECT_TRUE(info("scalar").scalar);
}

// The levels 3 and 7 differ so that a fixed or mixed-up level would show. HDF5 applies filters to
// chunks only, so a policy given without a chunk is dropped and the creation still succeeds.
TEST_F(TypedDatasets, FiltersFollowThePolicyOnlyWhenChunked) {
  ASSERT_TRUE(make("shuffle", Dtype::F64, {100}, Shape{10}, {CompressionPolicy::kDeflateShuffle, 3}));
  ASSERT_TRUE(make("deflate", Dtype::F64, {100}, Shape{10}, {CompressionPolicy::kDeflate, 7}));
  ASSERT_TRUE(make("none", Dtype::F64, {100}, Shape{10}, CompressionPolicy::none()));
  ASSERT_TRUE(make("unchunked", Dtype::F64, {100}, std::nullopt, {CompressionPolicy::kDeflate, 7}));

  auto shuffle = info("shuffle");
  // Order matters: shuffle has to regroup the bytes before deflate compresses them.
  EXPECT_EQ(shuffle.filters, (std::vector<H5Z_filter_t>{H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE}));
  EXPECT_EQ(shuffle.deflate_level, (std::vector<unsigned>{3}));
  auto deflate = info("deflate");
  EXPECT_EQ(deflate.filters, (std::vector<H5Z_filter_t>{H5Z_FILTER_DEFLATE}));
  EXPECT_EQ(deflate.deflate_level, (std::vector<unsigned>{7}));
  auto none = info("none");
  EXPECT_EQ(none.layout, H5D_CHUNKED);
  EXPECT_TRUE(none.filters.empty());
  EXPECT_TRUE(info("unchunked").filters.empty());
}

TEST_F(TypedDatasets, ElementTypesPerDtype) {
  struct Row {
    Dtype dtype;
    H5T_class_t cls;
    std::size_t size;
    H5T_sign_t sign;
  } rows[] = {
      {Dtype::F64, H5T_FLOAT, 8, H5T_SGN_ERROR}, {Dtype::F32, H5T_FLOAT, 4, H5T_SGN_ERROR},
      {Dtype::I64, H5T_INTEGER, 8, H5T_SGN_2},   {Dtype::I32, H5T_INTEGER, 4, H5T_SGN_2},
      {Dtype::U64, H5T_INTEGER, 8, H5T_SGN_NONE}, {Dtype::Bool, H5T_INTEGER, 1, H5T_SGN_NONE},
      {Dtype::I16, H5T_INTEGER, 2, H5T_SGN_2},   {Dtype::I8, H5T_INTEGER, 1, H5T_SGN_2},
      {Dtype::U32, H5T_INTEGER, 4, H5T_SGN_NONE}, {Dtype::U16, H5T_INTEGER, 2, H5T_SGN_NONE},
      {Dtype::U8, H5T_INTEGER, 1, H5T_SGN_NONE},
  };
  for (const Row& row : rows) {
    // Each dataset is named after its dtype, and the opens of "bool" and "u8" further down rely on
    // that.
    const std::string name(row.dtype.name());
    ASSERT_TRUE(make(name, row.dtype, {2}).has_value()) << name;
    const auto got = info(name);
    EXPECT_EQ(got.type_class, row.cls) << name;
    EXPECT_EQ(got.type_size, row.size) << name;
    // Floating-point types have no sign property, so the sign column of their rows is not
    // compared.
    if (row.cls == H5T_INTEGER) {
      EXPECT_EQ(got.sign, row.sign) << name;
    }
  }
  // bool is stored exactly as u8.
  H5Lock lock;
  H5Id b(H5Dopen2(file_.get(), "bool", H5P_DEFAULT));
  H5Id u(H5Dopen2(file_.get(), "u8", H5P_DEFAULT));
  H5Id bt(H5Dget_type(b.get()));
  H5Id ut(H5Dget_type(u.get()));
  // H5Tequal gives zero for different types and a negative value for an error, so only a positive
  // result passes.
  EXPECT_GT(H5Tequal(bt.get(), ut.get()), 0);
}

TEST_F(TypedDatasets, RefusedChunksAndNames) {
  struct Row {
    Shape dims;
    Shape chunk;
    std::string text;
  } rows[] = {
      {{}, {1}, "hdf5: Chunking cannot be enabled for 0-dim datasets"},
      {{5}, {5, 1}, "hdf5: Expected chunk ndim 1, got 2"},
      {{5, 4}, {0, 4}, "hdf5: All chunk dimensions must be positive, got [0, 4]"},
      {{5}, {10}, "hdf5: Chunk dimensions ([10]) exceed data shape ([5])"},
  };
  int i = 0;
  for (const Row& row : rows) {
    // A fresh name for each row keeps the existence check below about this refusal alone.
    const std::string name = "refused" + std::to_string(i++);
    auto made = make(name, Dtype::F64, row.dims, row.chunk);
    ASSERT_FALSE(made.has_value()) << row.text;
    EXPECT_EQ(made.error().kind(), CoreError::Kind::IntegrityError);
    EXPECT_EQ(text_of(made.error()), row.text);
    H5Lock lock;
    // Comparing with exactly 0 also rejects the negative error value. A refused creation must not
    // leave a half-made dataset under the name.
    EXPECT_EQ(H5Lexists(file_.get(), name.c_str(), H5P_DEFAULT), 0) << name;
  }

  ASSERT_TRUE(make("taken", Dtype::I32, {3}).has_value());
  auto again = make("taken", Dtype::F64, {9});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(text_of(again.error()).starts_with("hdf5: ")) << text_of(again.error());
  // The prefix is six characters long, so a longer text means that a reason follows it.
  EXPECT_GT(text_of(again.error()).size(), 6u);
  // The second request differed in both type and length, so either one would show if it had
  // replaced or altered the first dataset.
  const auto kept = info("taken");
  EXPECT_EQ(kept.dims, (Shape{3}));
  EXPECT_EQ(kept.type_size, 4u);
}

// ---- regions --------------------------------------------------------------

std::vector<std::uint8_t> f64_bytes(const std::vector<double>& values) {
  // Copying the bytes keeps the host's order and avoids reading one type through a pointer to
  // another.
  std::vector<std::uint8_t> out(values.size() * 8);
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// The input must hold a whole number of doubles, since the result is sized by the quotient while
// the copy takes every byte.
std::vector<double> f64_values(const std::vector<std::uint8_t>& bytes) {
  std::vector<double> out(bytes.size() / 8);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Ranges are half-open, so the single column 3 becomes {3, 4}. Element axes are appended whole, as
// {0, n}, and an empty element shape adds none.
TEST(RegionSelections, Builders) {
  EXPECT_EQ(column_selection(0, 5, 3, {}), (RegionSelection{{0, 5}, {3, 4}}));
  EXPECT_EQ(row_selection(2, 7, Shape{2, 2}), (RegionSelection{{2, 7}, {0, 2}, {0, 2}}));
  EXPECT_EQ(block_selection(0, 5, 1, 4, Shape{3}), (RegionSelection{{0, 5}, {1, 4}, {0, 3}}));
}

TEST_F(TypedDatasets, ColumnWriteChangesOnlyItsSlot) {
  auto ds = make("packed", Dtype::F64, {4, 10, 3}, Shape{4, 10, 3});
  ASSERT_TRUE(ds.has_value());
  // Four rows of one column with three elements each: 12 values numbered from 1, so none can be
  // confused with the zeros of unwritten cells.
  std::vector<double> column(12);
  for (int i = 0; i < 12; ++i) column[i] = i + 1;
  ASSERT_TRUE(write_region(ds->get(), Dtype::F64, f64_bytes(column), Shape{4, 1, 3},
                           column_selection(0, 4, 2, Shape{3}))
                  .has_value());
  const auto all = f64_values(read_dataset_bytes(ds->get(), Dtype::F64).value());
  ASSERT_EQ(all.size(), 120u);
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 10; ++c) {
      for (std::size_t e = 0; e < 3; ++e) {
        const double expected = c == 2 ? column[r * 3 + e] : 0.0;
        // Row-major position: row 1, column 2, element 0 is at (10 + 2) * 3 = 36 and should hold
        // column[3], which is 4.
        EXPECT_EQ(all[(r * 10 + c) * 3 + e], expected) << r << "," << c << "," << e;
      }
    }
  }
  // The read side of the same selection gives the column back.
  EXPECT_EQ(f64_values(read_region(ds->get(), Dtype::F64, column_selection(0, 4, 2, Shape{3})).value()),
            column);
  // Rows 1 and 2 only, so the three values of row 0 and those of row 3 are left out.
  EXPECT_EQ(f64_values(read_region(ds->get(), Dtype::F64, column_selection(1, 3, 2, Shape{3})).value()),
            (std::vector<double>{4, 5, 6, 7, 8, 9}));
}

TEST_F(TypedDatasets, RegionWriteFailures) {
  auto ds = make("packed", Dtype::F64, {4, 10, 3}, Shape{4, 10, 3});
  ASSERT_TRUE(ds.has_value());
  const auto twelve = f64_bytes(std::vector<double>(12, 1.0));

  // {4, 3} also holds 12 values, so this is refused for its missing column axis: shapes are
  // compared axis by axis and not by element count.
  auto mismatch = write_region(ds->get(), Dtype::F64, twelve, Shape{4, 3},
                               column_selection(0, 4, 2, Shape{3}));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(text_of(mismatch.error()), "hdf5: Shape mismatch: memory ([4, 3]) != destination ([4, 1, 3])");

  // Column 10 is one past the last of ten. Memory and selection agree, so the dataset's extent is
  // what refuses it.
  auto past = write_region(ds->get(), Dtype::F64, twelve, Shape{4, 1, 3},
                           column_selection(0, 4, 10, Shape{3}));
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(text_of(past.error()).starts_with("hdf5: ")) << text_of(past.error());

  // Shape and selection agree on {4, 1}, but the dataset has a third axis.
  auto rank = write_region(ds->get(), Dtype::F64, twelve, Shape{4, 1},
                           RegionSelection{{0, 4}, {0, 1}});
  ASSERT_FALSE(rank.has_value());
  EXPECT_TRUE(text_of(rank.error()).starts_with("hdf5: ")) << text_of(rank.error());

  const auto eleven = f64_bytes(std::vector<double>(11, 7.0));
  // The shape needs 96 bytes and eleven doubles give 88. The error is still an integrity error but
  // carries the "shape error: " prefix instead of "hdf5: ".
  auto short_data = write_region(ds->get(), Dtype::F64, eleven, Shape{4, 1, 3},
                                 column_selection(0, 4, 2, Shape{3}));
  ASSERT_FALSE(short_data.has_value());
  EXPECT_EQ(short_data.error().kind(), CoreError::Kind::IntegrityError);
  EXPECT_TRUE(text_of(short_data.error()).starts_with("shape error: ")) << text_of(short_data.error());

  // The element count would be 2 to the power 65, which wraps to 0 in 64 bits. This shape also
  // differs from the selection, so the expected prefix fixes that the size is refused before the
  // shapes are compared.
  auto overflow = write_region(ds->get(), Dtype::F64, eleven, Shape{1ull << 32, 1ull << 32, 2},
                               column_selection(0, 4, 2, Shape{3}));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_TRUE(text_of(overflow.error()).starts_with("shape error: ")) << text_of(overflow.error());

  // Nothing was written by any of them.
  for (double v : f64_values(read_dataset_bytes(ds->get(), Dtype::F64).value())) EXPECT_EQ(v, 0.0);

  // An empty region writes nothing and succeeds.
  EXPECT_TRUE(write_region(ds->get(), Dtype::F64, {}, Shape{0, 1, 3},
                           column_selection(2, 2, 1, Shape{3}))
                  .has_value());
}

TEST_F(TypedDatasets, RegionReads) {
  auto ds = make("ints", Dtype::I32, {3, 4});
  ASSERT_TRUE(ds.has_value());
  std::vector<std::int32_t> values(12);
  // The value at row r and column c is (4r + c) * 10, which the expectations below count on.
  for (int i = 0; i < 12; ++i) values[i] = i * 10;
  std::vector<std::uint8_t> bytes(48);
  std::memcpy(bytes.data(), values.data(), 48);
  ASSERT_TRUE(write_region(ds->get(), Dtype::I32, bytes, Shape{3, 4}, row_selection(0, 3, Shape{4})));

  // An empty range is a valid request that gives no bytes, not an error.
  EXPECT_TRUE(read_region(ds->get(), Dtype::I32, RegionSelection{{1, 1}, {0, 4}}).value().empty());
  // Exactly to the extent is accepted; one further is refused.
  EXPECT_EQ(read_region(ds->get(), Dtype::I32, RegionSelection{{2, 3}, {3, 4}}).value().size(), 4u);
  // Rows 2 to 4 of a dataset with three rows: a start inside the extent does not help when the end
  // is outside.
  auto past = read_region(ds->get(), Dtype::I32, RegionSelection{{2, 4}, {0, 4}});
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(text_of(past.error()).starts_with("hdf5: ")) << text_of(past.error());
  auto rank = read_region(ds->get(), Dtype::I32, RegionSelection{{0, 1}});
  ASSERT_FALSE(rank.has_value());
  EXPECT_TRUE(text_of(rank.error()).starts_with("hdf5: "));

  // The library converts where a conversion exists.
  const auto doubles = f64_values(read_region(ds->get(), Dtype::F64, row_selection(1, 2, Shape{4})).value());
  // Row 1 holds values 4 to 7, stored as 32-bit integers and returned as 32 bytes of doubles.
  EXPECT_EQ(doubles, (std::vector<double>{40, 50, 60, 70}));

  auto scalar = make("scalar", Dtype::F64, {});
  ASSERT_TRUE(scalar.has_value());
  // A scalar has no axes, so its shape and selection are both empty, yet they stand for one value.
  // That differs from a selection with an empty range, which stands for none.
  ASSERT_TRUE(write_region(scalar->get(), Dtype::F64, f64_bytes({2.5}), Shape{}, RegionSelection{}));
  EXPECT_EQ(f64_values(read_region(scalar->get(), Dtype::F64, RegionSelection{}).value()),
            (std::vector<double>{2.5}));
}

TEST_F(TypedDatasets, BoolBytesPassUnchanged) {
  auto ds = make("flags", Dtype::Bool, {3});
  ASSERT_TRUE(ds.has_value());
  // The 2 is the telling value: a conversion to a truth value would bring it back as 1.
  const std::vector<std::uint8_t> bytes{0, 1, 2};
  ASSERT_TRUE(write_region(ds->get(), Dtype::Bool, bytes, Shape{3}, RegionSelection{{0, 3}}));
  EXPECT_EQ(read_dataset_bytes(ds->get(), Dtype::Bool).value(), bytes);
  EXPECT_EQ(read_region(ds->get(), Dtype::Bool, RegionSelection{{2, 3}}).value(),
            (std::vector<std::uint8_t>{2}));
}

TEST_F(TypedDatasets, StoredDtypeCheck) {
  // The hash only names the array in the error texts, so any recognisable value will do.
  ContentHash h;
  h.bytes.fill(0x11);
  auto u8 = make("u8", Dtype::U8, {2});
  ASSERT_TRUE(u8.has_value());
  EXPECT_TRUE(check_stored_dtype(u8->get(), h, Dtype::U8).has_value());
  // Bool is accepted because its stored type is the same as that of u8. I8 has the same width but
  // is signed, and is refused below.
  EXPECT_TRUE(check_stored_dtype(u8->get(), h, Dtype::Bool).has_value());
  auto refused = check_stored_dtype(u8->get(), h, Dtype::I8);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(text_of(refused.error()),
            "array " + hash_hex(h) + " is stored as u8 but the catalog says i8");

  auto f32 = make("f32", Dtype::F32, {2});
  ASSERT_TRUE(f32.has_value());
  // The check wants the stored type itself, even where the library could convert, as the read of
  // integers as doubles shows.
  auto as_f64 = check_stored_dtype(f32->get(), h, Dtype::F64);
  ASSERT_FALSE(as_f64.has_value());
  EXPECT_EQ(text_of(as_f64.error()),
            "array " + hash_hex(h) + " is stored as f32 but the catalog says f64");

  // A type that is none of the dtypes is refused as well: the file is not
  // trusted to hold what the catalog says.
  H5Lock lock;
  H5Id str(H5Tcopy(H5T_C_S1));
  // Eight bytes is also the width of f64, so a check by size alone would let these strings pass.
  // They are created directly because make() takes only a dtype.
  H5Tset_size(str.get(), 8);
  const hsize_t two = 2;
  H5Id space(H5Screate_simple(1, &two, nullptr));
  H5Id strings(H5Dcreate2(file_.get(), "strings", str.get(), space.get(), H5P_DEFAULT,
                          H5P_DEFAULT, H5P_DEFAULT));
  ASSERT_TRUE(strings.valid());
  auto as_text = check_stored_dtype(strings.get(), h, Dtype::F64);
  ASSERT_FALSE(as_text.has_value());
  EXPECT_EQ(text_of(as_text.error()), "array " + hash_hex(h) +
                                          " is stored as no element type of the format but the "
                                          "catalog says f64");
}

}  // namespace
}  // namespace kestrelbay
