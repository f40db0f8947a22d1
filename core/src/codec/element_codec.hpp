#pragma once
// The element value codec: composite elements (tuples, linear and quadratic
// curves, piecewise-linear and piecewise-step functions) are stored as plain
// f64 arrays with one fixed-width row per element. This turns per-element
// logical values into such arrays and back, so no caller needs the layouts.
//
// Row layouts (W = row width, the last extent):
//   tuple(N,f64)        N values
//   linear_function     proportional, constant
//   quadratic_function  quadratic, proportional, constant
//   piecewise_linear    n, x1, y1, ..., xn, yn, zero padding   (W odd)
//   piecewise_step      n, x1..xn, y1..y(n-1), zero padding    (W 1 or even)
// The encoder pads the ragged kinds to the widest element of the whole input.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "types/array.hpp"
#include "types/element_type.hpp"
#include "types/error.hpp"

namespace kestrelbay {

struct LinearCoefficients {
  double proportional = 0;
  double constant = 0;
  friend bool operator==(const LinearCoefficients&, const LinearCoefficients&) = default;
};

struct QuadraticCoefficients {
  double quadratic = 0;
  double proportional = 0;
  double constant = 0;
  friend bool operator==(const QuadraticCoefficients&, const QuadraticCoefficients&) = default;
};

struct XyPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const XyPoint&, const XyPoint&) = default;
};

// A step function: x values and the y values between them (one fewer than
// the x values, or none when there are no x values).
struct StepFunction {
  std::vector<double> x;
  std::vector<double> y;
  friend bool operator==(const StepFunction&, const StepFunction&) = default;
};

// Decoded element values, one entry per element in row-major order over the
// leading axes.
struct DecodedValues {
  // The array's own elements already are the values.
  struct Raw {
    friend bool operator==(const Raw&, const Raw&) = default;
  };
  struct Tuples {
    std::vector<std::vector<double>> values;
    friend bool operator==(const Tuples&, const Tuples&) = default;
  };
  struct Linear {
    std::vector<LinearCoefficients> values;
    friend bool operator==(const Linear&, const Linear&) = default;
  };
  struct Quadratic {
    std::vector<QuadraticCoefficients> values;
    friend bool operator==(const Quadratic&, const Quadratic&) = default;
  };
  struct PiecewiseLinear {
    std::vector<std::vector<XyPoint>> values;
    friend bool operator==(const PiecewiseLinear&, const PiecewiseLinear&) = default;
  };
  struct PiecewiseStep {
    std::vector<StepFunction> values;
    friend bool operator==(const PiecewiseStep&, const PiecewiseStep&) = default;
  };

  enum class Kind : std::uint8_t {
    Raw = 0,
    Tuples = 1,
    Linear = 2,
    Quadratic = 3,
    PiecewiseLinear = 4,
    PiecewiseStep = 5,
  };
  using Variant = std::variant<Raw, Tuples, Linear, Quadratic, PiecewiseLinear, PiecewiseStep>;

  Variant value;

  DecodedValues() = default;
  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, DecodedValues> &&
             std::is_constructible_v<Variant, V &&>)
  DecodedValues(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(value.index()); }
  template <class T> const T* get_if() const { return std::get_if<T>(&value); }

  friend bool operator==(const DecodedValues&, const DecodedValues&) = default;
};

// An encoded array with the element type its values imply.
struct EncodedValues {
  TypedArray array;
  ElementType element_type;
};

// Checks the array against the element type after `leading_dims` leading
// axes, then decodes its rows; Raw for non-f64 arrays and plain scalars.
Result<DecodedValues> decode_values(const TypedArray& array, const ElementType& element_type,
                                    std::size_t leading_dims);

// An f64 array of shape `leading_dims` followed by the row width.
Result<TypedArray> encode_values(const DecodedValues& values,
                                 std::span<const std::uint64_t> leading_dims);

// encode_values for a declared element type, which the result must fit. An
// empty list of tuples encodes under a declared tuple type when the leading
// dims hold no element.
Result<TypedArray> encode_as(const DecodedValues& values, const ElementType& element_type,
                             std::span<const std::uint64_t> leading_dims);

// encode_values plus the element type the variant implies; a refusal is the
// error's display text ("invalid parameter: ...").
std::expected<EncodedValues, std::string> encode_typed_values(
    const DecodedValues& values, std::span<const std::uint64_t> leading_dims);

}  // namespace kestrelbay
