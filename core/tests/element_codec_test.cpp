/*
 * Checks the conversion between f64 arrays and per-timestep values such as tuples, function
 * coefficients and piecewise curves. An array's leading dimensions count the timesteps and the
 * rest hold one element, so decode_values splits the data into rows and encode_values puts rows
 * back under the given leading dimensions. encode_as checks the result against a declared element
 * type, while encode_typed_values infers the type and returns it with the array. Refusals are
 * compared by their full message, and several tests feed encoded arrays back through
 * decode_values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "codec/element_codec.hpp"

namespace kestrelbay {
namespace {

using Shape = std::vector<std::uint64_t>;
using D = DecodedValues;

// Shape and value count have to agree, and a mismatch is reported here at the helper. EXPECT_TRUE
// is used because ASSERT_TRUE cannot appear in a function that returns a value.
TypedArray f64_array(std::vector<double> values, Shape shape) {
  auto a = TypedArray::from_slice<double>(values, std::move(shape));
  EXPECT_TRUE(a.has_value()) << a.error();
  return std::move(a).value();
}

std::vector<double> values_of(const TypedArray& a) { return a.as_f64_values().value(); }

// Returns an empty string on success, so a table of cases can list "" where encoding should work.
// On failure it also checks the error kind, which saves each caller from doing so.
std::string error_of(const Result<TypedArray>& r) {
  if (r) return "";
  EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidParameter);
  return r.error().message();
}

// Raw is a successful answer, not an error: the array passes the type check, but its values are
// not unpacked. It is given for i32 pairs and also for plain f64 scalars.
TEST(DecodeValues, RawForNonF64AndScalars) {
  const std::int32_t ints[] = {1, 2, 3, 4};
  const auto pairs = TypedArray::from_slice<std::int32_t>(ints, {2, 2}).value();
  auto r = decode_values(pairs, ElementType::tuple(Dtype::I32, 2), 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind(), D::Kind::Raw);

  auto s = decode_values(f64_array({1, 2, 3}, {3}), ElementType::scalar(Dtype::F64), 1);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->kind(), D::Kind::Raw);
}

TEST(DecodeValues, RunsTheElementTypeCheckFirst) {
  struct Case {
    TypedArray array;
    ElementType type;
    // How many axes at the front of the shape index timesteps; the axes after them describe one
    // element. With shape [2, 3] and leading 1 there are two elements of width 3.
    std::size_t leading;
    std::string error;
  };
  // The piecewise case fails on its data, not its shape: the first slot of row 0 says 2 points,
  // and one count plus two x,y pairs needs 1 + 2 * 2 = 5 slots.
  const Case cases[] = {
      {f64_array({1, 2, 3, 4, 5, 6}, {2, 3}), ElementType::linear_function(), 1,
       "invalid parameter: element_type linear_function requires per-step element dims [2], got [3]"},
      {f64_array({1, 2}, {2}), ElementType::linear_function(), 2,
       "invalid parameter: shape [2] has fewer than the 2 leading dims its time-series type requires"},
      {f64_array({1, 2}, {1, 2}), ElementType::tuple(Dtype::F32, 2), 1,
       "invalid parameter: element_type tuple(2,f32) stores f32 values, but the array's dtype is f64"},
      {f64_array({2, 1, 2}, {1, 3}), ElementType::piecewise_linear(), 1,
       "invalid parameter: element_type piecewise_linear: row 0 declares 2 points, which needs 5 "
       "slots but the row width is 3"},
      // A declared tuple of arity 0 has nothing per step to decode.
      {TypedArray::create(Dtype::F64, {3, 0}, {}).value(), ElementType::tuple(Dtype::F64, 0), 1,
       "invalid parameter: element_type tuple(0,f64) has no values per timestep, so there is "
       "nothing to decode"},
  };
  for (const auto& c : cases) {
    auto r = decode_values(c.array, c.type, c.leading);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidParameter);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(DecodeValues, FixedWidthKinds) {
  // The same array decodes as Linear and as Tuples, so the declared type picks the kind and the
  // row width of 2 does not.
  const auto six = f64_array({1, 2, 3, 4, 5, 6}, {3, 2});
  EXPECT_EQ(decode_values(six, ElementType::linear_function(), 1).value(),
            D(D::Linear{{{1, 2}, {3, 4}, {5, 6}}}));
  EXPECT_EQ(decode_values(six, ElementType::tuple(Dtype::F64, 2), 1).value(),
            D(D::Tuples{{{1, 2}, {3, 4}, {5, 6}}}));
  EXPECT_EQ(decode_values(f64_array({1, 2, 3, 4, 5, 6}, {2, 3}), ElementType::quadratic_function(), 1)
                .value(),
            D(D::Quadratic{{{1, 2, 3}, {4, 5, 6}}}));
  // Elements run row-major over several leading axes.
  EXPECT_EQ(decode_values(f64_array({1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2}),
                          ElementType::linear_function(), 2)
                .value(),
            D(D::Linear{{{1, 2}, {3, 4}, {5, 6}, {7, 8}}}));
  // No elements decode to an empty list.
  EXPECT_EQ(decode_values(TypedArray::create(Dtype::F64, {0, 2}, {}).value(),
                          ElementType::linear_function(), 1)
                .value(),
            D(D::Linear{}));
}

TEST(DecodeValues, PiecewiseRowsIgnorePadding) {
  // A row is a point count, then x,y pairs, then padding. Row 0 says 1 and yields (10, 20); row 1
  // says 0 and yields no points; row 2 says 2 and fills all five slots. The 99s would surface as
  // points if the decoder read past the count.
  const auto linear = f64_array({1, 10, 20, 99, 99, 0, 99, 99, 99, 99, 2, 1, 2, 3, 4}, {3, 5});
  EXPECT_EQ(decode_values(linear, ElementType::piecewise_linear(), 1).value(),
            D(D::PiecewiseLinear{{{{10, 20}}, {}, {{1, 2}, {3, 4}}}}));

  // A step row is a count n, then n x-coordinates, then n - 1 y-values. Row 0 reads 2, x 10 and
  // 20, y 5. Row 2 has a single x of 7 and so no y at all.
  const auto step = f64_array({2, 10, 20, 5, 0, 99, 99, 99, 1, 7, 99, 99}, {3, 4});
  EXPECT_EQ(decode_values(step, ElementType::piecewise_step(), 1).value(),
            D(D::PiecewiseStep{{{{10, 20}, {5}}, {{}, {}}, {{7}, {}}}}));
}

TEST(EncodeValues, PiecewiseLinearPadsToTheWidestElement) {
  // The widest curve has three points, so every row gets 1 + 2 * 3 = 7 slots. The one-point row
  // uses three of them and is filled up with four zeros.
  const D values = D::PiecewiseLinear{{{{1, 2}}, {{3, 4}, {5, 6}, {7, 8}}}};
  const Shape leading = {2};
  const auto a = encode_values(values, leading);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->shape(), (Shape{2, 7}));
  EXPECT_EQ(values_of(*a), (std::vector<double>{1, 1, 2, 0, 0, 0, 0, 3, 3, 4, 5, 6, 7, 8}));
  // The zeros added as padding must not come back as points, so the decoded values equal the ones
  // that went in.
  EXPECT_EQ(decode_values(*a, ElementType::piecewise_linear(), 1).value(), values);
}

TEST(EncodeValues, PiecewiseStepWidths) {
  const Shape two = {2};
  // With n x-coordinates a row takes 1 + n + (n - 1) = 2n slots, here 4 for n = 2. The empty curve
  // in front becomes a zero count followed by padding.
  const auto a = encode_values(D::PiecewiseStep{{{{}, {}}, {{1, 2}, {9}}}}, two);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->shape(), (Shape{2, 4}));
  EXPECT_EQ(values_of(*a), (std::vector<double>{0, 0, 0, 0, 2, 1, 2, 9}));

  // An empty curve still needs a slot for its count, so the width is 1 and not the 0 that 2n would
  // give.
  const auto empty = encode_values(D::PiecewiseStep{{{{}, {}}, {{}, {}}}}, two);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->shape(), (Shape{2, 1}));

  const Shape none = {0};
  // With no curves to measure, the width stays at 1, giving shape [0, 1]; the same holds for
  // PiecewiseLinear below.
  const auto nothing = encode_values(D::PiecewiseStep{}, none);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(nothing->shape(), (Shape{0, 1}));
  const auto no_curves = encode_values(D::PiecewiseLinear{}, none);
  ASSERT_TRUE(no_curves.has_value());
  EXPECT_EQ(no_curves->shape(), (Shape{0, 1}));
}

TEST(EncodeValues, Refusals) {
  const Shape one = {1}, two = {2}, three = {3}, four = {4};
  struct Case {
    D values;
    Shape leading;
    std::string error;
  };
  // An empty expected error marks the case that must succeed: no leading dimensions means a
  // product of 1, which a single row fills. For steps, n x-coordinates need n - 1 y-values, except
  // that zero need zero.
  const Case cases[] = {
      {D::Raw{}, one,
       "invalid parameter: DecodedValues::Raw carries no values to encode: build the TypedArray "
       "directly"},
      {D::Tuples{}, {0},
       "invalid parameter: an empty tuple carries no arity, and tuple(0,\u2026) is not a valid "
       "element type: use encode_as to declare the arity, or build the TypedArray directly"},
      {D::Tuples{{{}, {}}}, two,
       "invalid parameter: an empty tuple carries no arity, and tuple(0,\u2026) is not a valid "
       "element type: use encode_as to declare the arity, or build the TypedArray directly"},
      {D::Tuples{{{1, 2}, {3, 4}, {5, 6, 7}}}, three,
       "invalid parameter: tuple rows must all have the same arity: row 2 has 3 values, expected 2"},
      // The arity is checked before the count.
      {D::Tuples{{{1, 2}, {3}}}, four,
       "invalid parameter: tuple rows must all have the same arity: row 1 has 1 values, expected 2"},
      {D::PiecewiseStep{{{{1, 2}, {5}}, {{1, 2, 3}, {4, 5, 6}}}}, two,
       "invalid parameter: piecewise_step row 1 has 3 x-coords, so it needs 2 y-values, but has 3"},
      {D::PiecewiseStep{{{{}, {1}}}}, one,
       "invalid parameter: piecewise_step row 0 has 0 x-coords, so it needs 0 y-values, but has 1"},
      {D::Linear{{{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}}}, four,
       "invalid parameter: 6 decoded timesteps do not fill leading dims [4] (4 expected)"},
      {D::Linear{{{1, 2}}}, {},
       ""},
      {D::Linear{{{1, 2}, {3, 4}}}, {},
       "invalid parameter: 2 decoded timesteps do not fill leading dims [] (1 expected)"},
      {D::Quadratic{}, one,
       "invalid parameter: 0 decoded timesteps do not fill leading dims [1] (1 expected)"},
      // A product of leading dims that wraps to zero must not pass as "no elements".
      {D::Quadratic{}, {std::uint64_t{1} << 32, std::uint64_t{1} << 32},
       "invalid parameter: TypedArray: shape [4294967296, 4294967296, 3] has more elements than "
       "usize can hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // An unexpected success shows up as an empty string against the expected message, so both
    // outcomes go through one comparison.
    EXPECT_EQ(error_of(encode_values(c.values, c.leading)), c.error);
  }
}

TEST(EncodeValues, LeadingDimsShapeTheArray) {
  // Six rows fill 2 * 3 leading positions, and the row width of 2 is appended as the last axis.
  // Rows are laid down in order, so the values come back as 1 to 12.
  D pairs = D::Linear{{{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}}};
  const Shape leading = {2, 3};
  const auto a = encode_values(pairs, leading);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->shape(), (Shape{2, 3, 2}));
  EXPECT_EQ(a->dtype(), Dtype::F64);
  EXPECT_EQ(values_of(*a), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

  // Without leading dimensions the array is one bare element, and its shape is just the row width.
  const auto scalar = encode_values(D::Quadratic{{{1, 2, 3}}}, {});
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(scalar->shape(), (Shape{3}));
}

TEST(EncodeAs, DeclaredTypes) {
  const Shape two = {2};
  // The declared type does not have to match the kind of the values: pairs from a linear function
  // are accepted as a tuple of two f64, because the stored row is the same.
  const D pairs = D::Linear{{{1, 2}, {3, 4}}};
  // Same row width, so a tuple of two f64 values fits.
  EXPECT_EQ(error_of(encode_as(pairs, ElementType::tuple(Dtype::F64, 2), two)), "");
  EXPECT_EQ(error_of(encode_as(pairs, ElementType::tuple(Dtype::F32, 2), two)),
            "invalid parameter: element_type tuple(2,f32) stores f32 values, but the array's "
            "dtype is f64");
  EXPECT_EQ(error_of(encode_as(pairs, ElementType::quadratic_function(), two)),
            "invalid parameter: element_type quadratic_function requires per-step element dims "
            "[3], got [2]");
  // The arity comes from the values, and the declared type is then checked against it; rows are
  // not cut down to fit.
  EXPECT_EQ(error_of(encode_as(D::Tuples{{{1, 2, 3}, {4, 5, 6}}}, ElementType::tuple(Dtype::F64, 2),
                               two)),
            "invalid parameter: element_type tuple(2,f64) requires per-step element dims [2], "
            "got [3]");
}

TEST(EncodeAs, EmptyTuplesNeedADeclaredArityAndNoElements) {
  // An empty list has no row to take a width from, so the declared arity of 3 supplies the last
  // axis.
  const ElementType t3 = ElementType::tuple(Dtype::F64, 3);
  const Shape zero = {0}, zero_by_four = {4, 0};
  const auto a = encode_as(D::Tuples{}, t3, zero);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->shape(), (Shape{0, 3}));
  EXPECT_TRUE(a->bytes().empty());
  // A zero anywhere in the leading dimensions makes their product 0, so an empty list fills [4, 0]
  // and the 4 is kept in the shape.
  const auto b = encode_as(D::Tuples{}, t3, zero_by_four);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->shape(), (Shape{4, 0, 3}));

  const Shape two = {2};
  // Declaring the arity does not excuse missing rows: [2] asks for two, and an empty set of
  // leading dimensions asks for one.
  EXPECT_EQ(error_of(encode_as(D::Tuples{}, t3, two)),
            "invalid parameter: 0 decoded timesteps do not fill leading dims [2] (2 expected)");
  EXPECT_EQ(error_of(encode_as(D::Tuples{}, t3, {})),
            "invalid parameter: 0 decoded timesteps do not fill leading dims [] (1 expected)");
  // The declared dtype still has to be f64.
  EXPECT_EQ(error_of(encode_as(D::Tuples{}, ElementType::tuple(Dtype::I8, 3), zero)),
            "invalid parameter: element_type tuple(3,i8) stores i8 values, but the array's dtype "
            "is f64");
  // Without a declared tuple type the empty list has no arity.
  EXPECT_NE(error_of(encode_as(D::Tuples{}, ElementType::linear_function(), zero))
                .find("an empty tuple carries no arity"),
            std::string::npos);
}

TEST(EncodeTypedValues, InfersTheElementType) {
  struct Case {
    D values;
    Shape leading;
    std::string element_type;
  };
  // The tuple's arity is read from its rows, giving tuple(3,f64). The piecewise_linear case has
  // two leading axes, 1 * 2 = 2 rows, so the decode below must be told to treat both as leading.
  const Case cases[] = {
      {D::Tuples{{{1, 2, 3}}}, {1}, "tuple(3,f64)"},
      {D::Linear{{{1, 2}}}, {1}, "linear_function"},
      {D::Quadratic{{{1, 2, 3}, {4, 5, 6}}}, {2}, "quadratic_function"},
      {D::PiecewiseLinear{{{{0, 1}, {1, 2}}, {}}}, {1, 2}, "piecewise_linear"},
      {D::PiecewiseStep{{{{0, 1, 2}, {5, 6}}}}, {1}, "piecewise_step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element_type);
    const auto r = encode_typed_values(c.values, c.leading);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->element_type.to_string(), c.element_type);
    // Decoding with the inferred type gives the same values back.
    EXPECT_EQ(decode_values(r->array, r->element_type, c.leading.size()).value(), c.values);
  }

  const Shape one = {1};
  // The rows disagree on arity, so there is no tuple type to infer, and the refusal is the one
  // encode_values gives.
  const auto refused = encode_typed_values(D::Tuples{{{1}, {2, 3}}}, Shape{2});
  ASSERT_FALSE(refused.has_value());
  // The error of encode_typed_values is compared as text directly, where the other functions
  // return an error object with a kind and a message.
  EXPECT_EQ(refused.error(),
            "invalid parameter: tuple rows must all have the same arity: row 1 has 2 values, "
            "expected 1");
  // Raw holds no values, so there is neither a type to infer nor an array to build.
  const auto raw = encode_typed_values(D::Raw{}, one);
  ASSERT_FALSE(raw.has_value());
  EXPECT_TRUE(raw.error().starts_with("invalid parameter: DecodedValues::Raw"));
}

TEST(Codec, RoundTripKeepsSpecialValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // These values are easily lost on the way: 1e300 does not fit a 32-bit float, 5e-324 is the
  // smallest positive double and vanishes if subnormals are flushed to zero, and the two curves
  // differ in length, so padding is involved too.
  const D values = D::PiecewiseLinear{{{{-0.0, inf}, {1e300, -inf}}, {{5e-324, 0}}}};
  const Shape leading = {2};
  const auto a = encode_values(values, leading).value();
  const auto back = decode_values(a, ElementType::piecewise_linear(), 1).value();
  ASSERT_EQ(back, values);
  // Zero and negative zero compare equal as doubles, so the sign is checked on its own.
  EXPECT_TRUE(std::signbit(back.get_if<D::PiecewiseLinear>()->values[0][0].x));
}

}  // namespace
}  // namespace kestrelbay
