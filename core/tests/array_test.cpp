/*
 * Pins down how typed arrays are built, sliced, compared and released, and how an element type is
 * checked against an array's dtype, shape and stored counts. Several tests walk a table that pairs
 * an input with the exact message expected; in the tables that hold both outcomes an empty text
 * stands for success. Small helpers build the arrays and turn a check's result into a text, so a
 * changed wording fails here as surely as a changed rule. No state passes from one test to the
 * next.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "types/array.hpp"

namespace kestrelbay {
namespace {

using Shape = std::vector<std::uint64_t>;

// Builds the array or marks the test as failed. The expectation does not stop the test, so with a
// shape that does not fit the values, value() below throws and ends it there.
TypedArray f64_array(std::vector<double> values, Shape shape) {
  auto a = TypedArray::from_slice<double>(values, std::move(shape));
  EXPECT_TRUE(a.has_value()) << a.error();
  return std::move(a).value();
}

// The byte count must equal the product of the extents times the dtype's size. An empty shape has
// product 1, so an f64 scalar needs 8 bytes, while any zero extent brings the need down to 0.
TEST(TypedArray, CreateChecksTheInvariant) {
  struct Case {
    Dtype dtype;
    Shape shape;
    std::size_t bytes;
    std::string error;  // empty: accepted
  };
  // Two extents of 2^32 multiply to 2^64, which wraps to 0 in 64 bits and would then match the 0
  // bytes given. Likewise 2^62 elements can be counted, but as f64 they need 2^65 bytes, hence the
  // separate message for bytes.
  const std::uint64_t big = std::uint64_t{1} << 32;
  const Case cases[] = {
      {Dtype::F64, {}, 8, ""},
      {Dtype::F64, {}, 0, "TypedArray: 0 bytes does not match shape [] dtype f64 (8 expected)"},
      {Dtype::F64, {0, 5}, 0, ""},
      {Dtype::U8, {0}, 0, ""},
      {Dtype::I16, {3, 4}, 24, ""},
      {Dtype::I16, {3, 4}, 23, "TypedArray: 23 bytes does not match shape [3, 4] dtype i16 (24 expected)"},
      {Dtype::Bool, {2}, 3, "TypedArray: 3 bytes does not match shape [2] dtype bool (2 expected)"},
      // The element count overflows before the byte count is looked at.
      {Dtype::U8, {big, big}, 0, "TypedArray: shape [4294967296, 4294967296] has more elements than usize can hold"},
      // A product that wraps to a small number must not pass.
      {Dtype::U8, {big, big, 0}, 0, "TypedArray: shape [4294967296, 4294967296, 0] has more elements than usize can hold"},
      {Dtype::F64, {std::uint64_t{1} << 62}, 0,
       "TypedArray: shape [4611686018427387904] of f64 needs more bytes than usize can hold"},
      {Dtype::U8, {std::uint64_t{1} << 62, 4}, 0,
       "TypedArray: shape [4611686018427387904, 4] has more elements than usize can hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The bytes are zeros because creation is judged by their number and not by their values.
    auto a = TypedArray::create(c.dtype, c.shape, std::vector<std::uint8_t>(c.bytes));
    if (c.error.empty()) {
      ASSERT_TRUE(a.has_value()) << a.error();
      EXPECT_EQ(a->dtype(), c.dtype);
      EXPECT_EQ(a->shape(), c.shape);
      EXPECT_EQ(a->bytes().size(), c.bytes);
      // An array that creation accepted must also pass the later shape check, so the two have to
      // agree on the rule.
      EXPECT_TRUE(a->check_shape().has_value());
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error(), c.error);
    }
  }
}

// The dtype follows from the template argument, and the number of values must match the product of
// the shape. Mismatches are reported in values, not bytes: 6 values against shape [4].
TEST(TypedArray, FromSliceTakesTheValuesDtype) {
  const std::int32_t ints[] = {1, -2, 3, 4, 5, 6};
  auto a = TypedArray::from_slice<std::int32_t>(ints, {2, 3});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->dtype(), Dtype::I32);
  ASSERT_EQ(a->bytes().size(), 24u);
  std::int32_t second;
  // The array exposes raw bytes, so the second int32 is copied out from offset 4 instead of being
  // read through a cast pointer.
  std::memcpy(&second, a->bytes().data() + 4, 4);
  EXPECT_EQ(second, -2);
  EXPECT_EQ(a->element_count(), 6u);

  const bool flags[] = {true, false};
  auto b = TypedArray::from_slice<bool>(flags, {2});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->dtype(), Dtype::Bool);
  // A bool takes one byte, 1 for true and 0 for false.
  EXPECT_TRUE(std::ranges::equal(b->bytes(), std::vector<std::uint8_t>{1, 0}));

  auto wrong = TypedArray::from_slice<std::int32_t>(ints, {4});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "TypedArray::from_slice: 6 values does not match shape [4] (4 expected)");

  // The empty shape has an element count of 1, so it takes exactly one value.
  auto scalar = TypedArray::from_slice<std::int32_t>(std::span(ints, 1), {});
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(scalar->element_count(), 1u);
}

// A row is one index of the first axis, and the result drops that axis. With shape [3, 2, 2] each
// row holds 4 values, so row 1 starts at value 4 and comes back with shape [2, 2].
TEST(TypedArray, RowCopiesOneStep) {
  const auto a = f64_array({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {3, 2, 2});
  auto r = a.row(1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, f64_array({4, 5, 6, 7}, {2, 2}));
  auto last = a.row(2);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->as_f64_values().value(), (std::vector<double>{8, 9, 10, 11}));

  // A row of a vector is a scalar of shape [].
  auto scalar = f64_array({7, 8}, {2}).row(1);
  ASSERT_TRUE(scalar.has_value());
  EXPECT_TRUE(scalar->shape().empty());
  EXPECT_EQ(scalar->as_f64_values().value(), std::vector<double>{8});
}

// An index must be below the first extent. A scalar has no first axis and counts as 0 steps
// although it holds a value, and UINT64_MAX catches a test written as index + 1 <= steps, which
// would wrap to 0 and pass.
TEST(TypedArray, RowRefusesMissingSteps) {
  struct Case {
    TypedArray array;
    std::uint64_t index;
    std::string error;
  };
  const Case cases[] = {
      {TypedArray::create(Dtype::F64, {0, 5}, {}).value(), 0,
       "step index 0 is past the array's 0 steps"},
      {f64_array({1}, {}), 0, "step index 0 is past the array's 0 steps"},
      {f64_array({1, 2, 3}, {3}), 3, "step index 3 is past the array's 3 steps"},
      {f64_array({1, 2, 3}, {3}), UINT64_MAX,
       "step index 18446744073709551615 is past the array's 3 steps"},
  };
  for (const auto& c : cases) {
    auto r = c.array.row(c.index);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(TypedArray, AsF64Values) {
  const auto a = f64_array({1.5, -0.0, INFINITY}, {3});
  const auto v = a.as_f64_values();
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0], 1.5);
  // -0.0 compares equal to 0.0, so the sign bit is needed to show that the value came through
  // unchanged.
  EXPECT_TRUE(std::signbit((*v)[1]));
  EXPECT_TRUE(std::isinf((*v)[2]));

  // The array must already be f64; float values are refused and not widened.
  const float f[] = {1.0f};
  const auto e = TypedArray::from_slice<float>(f, {1}).value().as_f64_values();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), "expected f64, got f32");
}

// The variants keep the same 8 bytes and change one thing each: the shape, the signedness, the
// dtype together with the shape, and finally the last byte. Equal bytes are therefore not enough
// for equality.
TEST(TypedArray, EqualityComparesDtypeShapeAndBytes) {
  const std::uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto u8 = TypedArray::from_slice<std::uint8_t>(bytes, {8}).value();
  EXPECT_EQ(u8, TypedArray::from_slice<std::uint8_t>(bytes, {8}).value());
  EXPECT_NE(u8, TypedArray::from_slice<std::uint8_t>(bytes, {2, 4}).value());
  EXPECT_NE(u8, TypedArray::create(Dtype::I8, {8}, {1, 2, 3, 4, 5, 6, 7, 8}).value());
  EXPECT_NE(u8, TypedArray::create(Dtype::F64, {}, {1, 2, 3, 4, 5, 6, 7, 8}).value());
  EXPECT_NE(u8, TypedArray::create(Dtype::U8, {8}, {1, 2, 3, 4, 5, 6, 7, 9}).value());
  EXPECT_EQ(TypedArray::create(Dtype::U8, {0}, {}).value(), TypedArray::create(Dtype::U8, {0}, {}).value());
  // An empty u8 array of shape [0] is not the default array, so code looking for the state left by
  // a release has to compare with TypedArray() and not merely look for missing elements.
  EXPECT_NE(TypedArray::create(Dtype::U8, {0}, {}).value(), TypedArray());
}

// Copying shares one block of memory between holders. Release must therefore duplicate the bytes
// while another holder exists, and may give away the block itself once it is the last one.
TEST(TypedArray, CopiesShareTheBytesAndAReleaseNeverTakesThemFromACopy) {
  std::vector<std::uint8_t> values(4096);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint8_t>(i * 7);
  // The vector is passed by copy so that values stays behind as an independent reference for the
  // comparison after the released bytes are overwritten.
  auto a = TypedArray::create(Dtype::U16, {2048}, values).value();
  const TypedArray copy = a;
  EXPECT_EQ(copy.bytes().data(), a.bytes().data());
  EXPECT_EQ(copy, a);

  // While a copy shares them, the released bytes are a copy of their own,
  // and the copy keeps its values whatever is done with them.
  ArrayBytes released = std::move(a).release_storage();
  EXPECT_EQ(a, TypedArray());  // NOLINT(bugprone-use-after-move)
  // Stops here if the memory is still shared, since the fill below would then write through to the
  // copy.
  ASSERT_NE(released.data(), copy.bytes().data());
  std::fill(released.span().begin(), released.span().end(), std::uint8_t{0});
  EXPECT_TRUE(std::ranges::equal(copy.bytes(), values));

  // Once its copies are gone, the last holder hands over the memory itself.
  auto b = TypedArray::create(Dtype::U16, {2048}, values).value();
  // The address is noted before a copy is made and dropped again; the release must return this
  // same address, which shows that the finished copy no longer counts as a holder.
  const std::uint8_t* memory = b.bytes().data();
  { const TypedArray gone = b; }
  EXPECT_EQ(std::move(b).release_storage().data(), memory);
}

// With a single holder the vector is moved out without copying. The source becomes equal to a
// default array and still passes its own shape check, so it can be used again after the release.
TEST(TypedArray, ReleaseBytesHandsOverTheMemoryAndLeavesTheEmptyArray) {
  auto a = TypedArray::create(Dtype::I16, {2, 2}, {1, 0, 2, 0, 3, 0, 4, 0}).value();
  const std::uint8_t* memory = a.bytes().data();
  std::vector<std::uint8_t> bytes = std::move(a).release_bytes();
  EXPECT_EQ(bytes.data(), memory);  // the same allocation, not a copy
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 0, 2, 0, 3, 0, 4, 0}));
  EXPECT_EQ(a, TypedArray());  // NOLINT(bugprone-use-after-move): left in a defined state
  EXPECT_TRUE(a.check_shape().has_value());
}

// The arguments are axis, start and length; the result gives start and end. Start 4 and length 2
// on axis 1 become 4 to 6, and the other axes keep their full extent. A length of 0 gives an empty
// range and is accepted.
TEST(SliceRanges, OneRangePerAxis) {
  const Shape shape = {24, 10, 3};
  const auto r = slice_ranges(shape, 1, 4, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<AxisRange>{{0, 24}, {4, 6}, {0, 3}}));
  const auto first = slice_ranges(shape, 0, 0, 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (std::vector<AxisRange>{{0, 0}, {0, 10}, {0, 3}}));
}

TEST(SliceRanges, RefusesWrappedEndsAndMissingAxes) {
  const Shape shape = {24, 10};
  // UINT64_MAX + 2 wraps to 1, which would look like an end within the extent of 10, so the sum
  // itself has to be checked.
  const auto wrapped = slice_ranges(shape, 1, UINT64_MAX, 2);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().kind(), CoreError::Kind::InvalidParameter);
  const auto no_axis = slice_ranges(shape, 2, 0, 1);
  ASSERT_FALSE(no_axis.has_value());
  EXPECT_EQ(no_axis.error().message(), "invalid parameter: axis 2 is not an axis of shape [24, 10]");
}

// ---- element-type check -------------------------------------------------------

std::string check_message(const ElementType& e, const TypedArray& a, std::size_t leading) {
  auto r = TypedArray::check_element_type(e, a, leading);
  if (r) return "";
  EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidParameter);
  return r.error().message();
}

// Sizes the buffer with the array's own byte count, so the shape always fits. All zeros also means
// that every leading count is 0, which lets the piecewise cases below test the widths alone.
TypedArray zeros(Dtype dtype, Shape shape) {
  const auto n = TypedArray::byte_count_of(dtype, shape).value();
  return TypedArray::create(dtype, std::move(shape), std::vector<std::uint8_t>(n)).value();
}

// The first `leading` extents are the axes in front of the element, and what remains is compared
// with the element type: [5, 3, 2] with 2 leading axes leaves [2], as linear_function needs. The
// order of the checks is visible in the messages: dtype before element dims, so a row with two
// faults reports the dtype.
TEST(CheckElementType, DtypeShapeAndWidthRules) {
  struct Case {
    ElementType type;
    TypedArray array;
    std::size_t leading;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {ElementType::scalar(Dtype::F64), zeros(Dtype::F64, {24}), 1, ""},
      // Scalars accept any per-step dims.
      {ElementType::scalar(Dtype::I32), zeros(Dtype::I32, {24, 3, 2}), 1, ""},
      {ElementType::scalar(Dtype::F64), zeros(Dtype::F32, {24}), 1,
       "invalid parameter: element_type f64 stores f64 values, but the array's dtype is f32"},
      // The dtype is checked first, even when the shape is also wrong.
      {ElementType::tuple(Dtype::U8, 2), zeros(Dtype::Bool, {4, 7}), 1,
       "invalid parameter: element_type tuple(2,u8) stores u8 values, but the array's dtype is bool"},
      {ElementType::linear_function(), zeros(Dtype::F32, {4, 2}), 1,
       "invalid parameter: element_type linear_function stores f64 values, but the array's dtype is f32"},
      {ElementType::scalar(Dtype::F64), zeros(Dtype::F64, {24}), 2,
       "invalid parameter: shape [24] has fewer than the 2 leading dims its time-series type requires"},
      {ElementType::scalar(Dtype::F64), zeros(Dtype::F64, {}), 1,
       "invalid parameter: shape [] has fewer than the 1 leading dims its time-series type requires"},
      {ElementType::tuple(Dtype::U8, 2), zeros(Dtype::U8, {4, 2}), 1, ""},
      {ElementType::tuple(Dtype::U8, 2), zeros(Dtype::U8, {4, 3}), 1,
       "invalid parameter: element_type tuple(2,u8) requires per-step element dims [2], got [3]"},
      {ElementType::tuple(Dtype::U8, 2), zeros(Dtype::U8, {4}), 1,
       "invalid parameter: element_type tuple(2,u8) requires per-step element dims [2], got []"},
      {ElementType::tuple(Dtype::U8, 2), zeros(Dtype::U8, {4, 2, 1}), 1,
       "invalid parameter: element_type tuple(2,u8) requires per-step element dims [2], got [2, 1]"},
      {ElementType::linear_function(), zeros(Dtype::F64, {5, 3, 2}), 2, ""},
      {ElementType::quadratic_function(), zeros(Dtype::F64, {5, 2}), 1,
       "invalid parameter: element_type quadratic_function requires per-step element dims [3], got [2]"},
      {ElementType::piecewise_linear(), zeros(Dtype::F64, {5}), 1,
       "invalid parameter: element_type piecewise_linear requires exactly one per-step element dim "
       "(the row width), got []"},
      {ElementType::piecewise_step(), zeros(Dtype::F64, {5, 2, 2}), 1,
       "invalid parameter: element_type piecewise_step requires exactly one per-step element dim "
       "(the row width), got [2, 2]"},
      {ElementType::piecewise_linear(), zeros(Dtype::F64, {5, 0}), 1,
       "invalid parameter: element_type piecewise_linear requires a row width of at least 1 (the "
       "leading count), got 0"},
      {ElementType::piecewise_linear(), zeros(Dtype::F64, {5, 4}), 1,
       "invalid parameter: element_type piecewise_linear cannot have row width 4: a row holds 1 + "
       "2*points values, so the width is odd"},
      {ElementType::piecewise_step(), zeros(Dtype::F64, {5, 3}), 1,
       "invalid parameter: element_type piecewise_step cannot have row width 3: a row holds "
       "2*points values, or 1 when every timestep is empty"},
      {ElementType::piecewise_step(), zeros(Dtype::F64, {5, 1}), 1, ""},
      {ElementType::piecewise_step(), zeros(Dtype::F64, {5, 6}), 1, ""},
      {ElementType::piecewise_linear(), zeros(Dtype::F64, {5, 1}), 1, ""},
      {ElementType::piecewise_linear(), zeros(Dtype::F64, {0, 7}), 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.to_string() + " " + c.error);
    EXPECT_EQ(check_message(c.type, c.array, c.leading), c.error);
  }
}

// The first slot of a row declares its number of points, which must be whole, not negative and
// small enough for the width. A piecewise_linear row needs 1 + 2 * points slots, so width 5 holds
// up to 2 points; a piecewise_step row needs 2 * points, so width 4 also holds 2. Very large
// counts must not wrap: 2^62 points need 2^63 + 1 slots, which still fits 64 bits, whereas 2^63
// points do not.
TEST(CheckElementType, PiecewiseLeadingCounts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    ElementType type;
    std::uint64_t width;
    double count;  // the leading count of row 2; rows 0 and 1 hold 0 and 1
    std::string error;
  };
  const std::string pl = "invalid parameter: element_type piecewise_linear: row 2 ";
  const std::string ps = "invalid parameter: element_type piecewise_step: row 2 ";
  const Case cases[] = {
      {ElementType::piecewise_linear(), 5, 2, ""},
      {ElementType::piecewise_linear(), 5, -0.0, ""},
      {ElementType::piecewise_linear(), 5, 3,
       pl + "declares 3 points, which needs 7 slots but the row width is 5"},
      {ElementType::piecewise_linear(), 5, 1.5,
       pl + "leading count is 1.5, which is not a non-negative whole number"},
      {ElementType::piecewise_linear(), 5, -1,
       pl + "leading count is -1, which is not a non-negative whole number"},
      {ElementType::piecewise_linear(), 5, nan,
       pl + "leading count is NaN, which is not a non-negative whole number"},
      {ElementType::piecewise_linear(), 5, -nan,
       pl + "leading count is NaN, which is not a non-negative whole number"},
      {ElementType::piecewise_linear(), 5, inf,
       pl + "leading count is inf, which is not a non-negative whole number"},
      {ElementType::piecewise_linear(), 5, -inf,
       pl + "leading count is -inf, which is not a non-negative whole number"},
      // Plain decimal, never an exponent.
      {ElementType::piecewise_linear(), 5, 1e-7,
       pl + "leading count is 0.0000001, which is not a non-negative whole number"},
      {ElementType::piecewise_linear(), 5, -2.5e20,
       pl + "leading count is -250000000000000000000, which is not a non-negative whole number"},
      {ElementType::piecewise_linear(), 5, 1e20,
       pl + "declares 100000000000000000000 points, which needs more than usize::MAX slots but "
            "the row width is 5"},
      {ElementType::piecewise_linear(), 5, 9223372036854775808.0,
       pl + "declares 9223372036854775808 points, which needs more than usize::MAX slots but the "
            "row width is 5"},
      {ElementType::piecewise_linear(), 5, 4611686018427387904.0,
       pl + "declares 4611686018427387904 points, which needs 9223372036854775809 slots but the "
            "row width is 5"},
      {ElementType::piecewise_step(), 4, 2, ""},
      {ElementType::piecewise_step(), 4, 3,
       ps + "declares 3 points, which needs 6 slots but the row width is 4"},
      {ElementType::piecewise_step(), 4, 0.5,
       ps + "leading count is 0.5, which is not a non-negative whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The filler 9 would be refused as a count at these widths, so the check passes only if it
    // reads the first slot of each row and nothing else as a count.
    std::vector<double> values(3 * c.width, 9.0);  // padding values are never looked at
    values[0] = 0;
    values[c.width] = 1;
    // Rows 0 and 1 stay valid, so the message must name row 2.
    values[2 * c.width] = c.count;
    EXPECT_EQ(check_message(c.type, f64_array(values, {3, c.width}), 1), c.error);
  }
}

// The leading axes are flattened into one row number with the last of them running fastest:
// position [1][1] in a 2 by 2 grid is 1 * 2 + 1 = 3.
TEST(CheckElementType, RowsAreNumberedAcrossLeadingAxes) {
  // Width 1 step functions must have every count 0; row 3 is [1][1].
  const auto a = f64_array({0, 0, 0, 1}, {2, 2, 1});
  EXPECT_EQ(check_message(ElementType::piecewise_step(), a, 2),
            "invalid parameter: element_type piecewise_step: row 3 declares 1 points, which needs "
            "2 slots but the row width is 1");
  // Zero counts pass at width 1 even though 2 * points would give 0 slots.
  EXPECT_EQ(check_message(ElementType::piecewise_step(), f64_array({0, 0, 0, 0}, {2, 2, 1}), 2),
            "");
}

}  // namespace
}  // namespace kestrelbay
