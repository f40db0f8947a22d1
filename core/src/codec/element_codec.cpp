/*
 * Converts composite element values to and from a flat f64 array holding one fixed-width row per
 * element. Encoding makes two passes over the values: the first finds the row count and row width
 * and rejects malformed input, the second writes the rows into a buffer allocated once at that
 * size. Decoding goes the other way: the array is checked against its element type first, then cut
 * into rows whose width comes from the type or from the last extent. The two entry points that
 * deal in element types build on the plain encoder, one checking its result against a declared
 * type, the other deriving the type from the kind of values held.
 */
#include "codec/element_codec.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "types/text.hpp"

namespace kestrelbay {

namespace {

// The product of the leading dims, or none when it overflows 64 bits.
std::optional<std::uint64_t> leading_product(std::span<const std::uint64_t> dims) {
  // Starting from 1 means that no leading dims give a product of 1, so an array without leading
  // axes holds exactly one element.
  std::uint64_t p = 1;
  for (std::uint64_t d : dims) {
    if (__builtin_mul_overflow(p, d, &p)) return std::nullopt;
  }
  return p;
}

// Appends the row width as the last extent: leading {2, 3} with width 5 gives {2, 3, 5}, that is
// six rows of five values.
std::vector<std::uint64_t> shape_with_width(std::span<const std::uint64_t> leading,
                                            std::uint64_t width) {
  std::vector<std::uint64_t> shape(leading.begin(), leading.end());
  shape.push_back(width);
  return shape;
}

// The message shows the full shape, row width included, even when the leading dims alone
// overflowed.
CoreError too_many_elements(std::span<const std::uint64_t> shape) {
  return CoreError::invalid(fmt::format("TypedArray: shape {} has more elements than usize can hold",
                                        format_shape(shape)));
}

// Rows of W f64 values, zero-filled up front so the padding needs no writes.
class RowWriter {
 public:
  // The vector value-initialises its bytes to zero, and eight zero bytes read back as the f64 0.0.
  // The size product is not checked here, so the caller must already know that rows * width * 8
  // fits.
  RowWriter(std::size_t rows, std::size_t width) : width_(width), bytes_(rows * width * 8) {}
  void put(std::size_t row, std::size_t slot, double v) {
    // Slots count doubles within a row, so row 2, slot 1 at width 5 is double 11, byte 88. There
    // is no bounds check: the caller keeps slot below the width.
    std::memcpy(bytes_.data() + (row * width_ + slot) * sizeof(double), &v, sizeof v);
  }
  void put_run(std::size_t row, std::size_t slot, std::span<const double> values) {
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes. A step function without x values also arrives here with slot 1 in a row that may be
    // only one wide.
    if (values.empty()) return;
    std::memcpy(bytes_.data() + (row * width_ + slot) * sizeof(double), values.data(),
                values.size_bytes());
  }
  // Callable only on an rvalue, because it moves the buffer out and leaves the writer with nothing
  // to write into.
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  std::size_t width_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

Result<DecodedValues> decode_values(const TypedArray& array, const ElementType& element_type,
                                    std::size_t leading_dims) {
  // Has to run first: the code below indexes the shape at leading_dims and turns stored counts
  // into loop bounds without checking them again.
  KB_TRY_VOID(TypedArray::check_element_type(element_type, array, leading_dims));
  if (array.dtype() != Dtype::F64) return DecodedValues::Raw{};
  if (element_type.kind() == ElementType::Kind::Scalar) return DecodedValues::Raw{};

  auto values_or = array.as_f64_values();
  if (!values_or) return fail(CoreError::integrity(std::move(values_or).error()));
  const std::vector<double>& v = *values_or;

  // The number of doubles per row. Fixed kinds take it from the type, while the piecewise kinds
  // were padded to their widest element, so only the array's last extent knows it.
  std::uint64_t run = 0;
  switch (element_type.kind()) {
    case ElementType::Kind::LinearFunction: run = 2; break;
    case ElementType::Kind::QuadraticFunction: run = 3; break;
    case ElementType::Kind::Tuple: run = element_type.arity(); break;
    case ElementType::Kind::PiecewiseLinear:
    case ElementType::Kind::PiecewiseStep: run = array.shape()[leading_dims]; break;
    case ElementType::Kind::Scalar: break;
  }
  // Besides having nothing to decode, a zero width would make the division below divide by zero.
  if (run == 0) {
    return fail(CoreError::invalid(fmt::format(
        "element_type {} has no values per timestep, so there is nothing to decode",
        element_type.to_string())));
  }
  const std::size_t w = static_cast<std::size_t>(run);
  // All leading axes are flattened into one row index: shape {2, 3, 5} has 30 values, hence 6 rows
  // of width 5.
  const std::size_t rows = v.size() / w;

  switch (element_type.kind()) {
    case ElementType::Kind::LinearFunction: {
      DecodedValues::Linear out;
      out.values.reserve(rows);
      for (std::size_t r = 0; r < rows; ++r) out.values.push_back({v[2 * r], v[2 * r + 1]});
      return out;
    }
    case ElementType::Kind::QuadraticFunction: {
      DecodedValues::Quadratic out;
      out.values.reserve(rows);
      for (std::size_t r = 0; r < rows; ++r) {
        out.values.push_back({v[3 * r], v[3 * r + 1], v[3 * r + 2]});
      }
      return out;
    }
    case ElementType::Kind::Tuple: {
      DecodedValues::Tuples out;
      out.values.reserve(rows);
      for (std::size_t r = 0; r < rows; ++r) {
        out.values.emplace_back(v.begin() + static_cast<std::ptrdiff_t>(r * w),
                                v.begin() + static_cast<std::ptrdiff_t>((r + 1) * w));
      }
      return out;
    }
    case ElementType::Kind::PiecewiseLinear: {
      // The element-type check has made every count whole and fitting its row.
      DecodedValues::PiecewiseLinear out;
      out.values.reserve(rows);
      for (std::size_t r = 0; r < rows; ++r) {
        const double* row = v.data() + r * w;
        const auto n = static_cast<std::size_t>(row[0]);
        std::vector<XyPoint> points;
        points.reserve(n);
        // Point k, counted from 1, sits at slots 2k-1 and 2k, after the count in slot 0. With n =
        // 2 that reads slots 1 to 4, and any padding beyond is ignored.
        for (std::size_t k = 1; k <= n; ++k) points.push_back({row[2 * k - 1], row[2 * k]});
        out.values.push_back(std::move(points));
      }
      return out;
    }
    case ElementType::Kind::PiecewiseStep: {
      DecodedValues::PiecewiseStep out;
      out.values.reserve(rows);
      for (std::size_t r = 0; r < rows; ++r) {
        const double* row = v.data() + r * w;
        const auto n = static_cast<std::size_t>(row[0]);
        StepFunction f;
        // With n = 3 the x values are slots 1 to 3 and the y values slots 4 and 5. For n = 0 the y
        // range would end at row, before its start at row + 1, so both lists are left empty.
        if (n > 0) {
          f.x.assign(row + 1, row + 1 + n);
          f.y.assign(row + 1 + n, row + 2 * n);
        }
        out.values.push_back(std::move(f));
      }
      return out;
    }
    case ElementType::Kind::Scalar: break;
  }
  return DecodedValues::Raw{};
}

Result<TypedArray> encode_values(const DecodedValues& values,
                                 std::span<const std::uint64_t> leading_dims) {
  // First the row width and the element count, so the buffer is sized once.
  std::size_t count = 0;
  std::size_t width = 0;
  switch (values.kind()) {
    case DecodedValues::Kind::Raw:
      return fail(CoreError::invalid(
          "DecodedValues::Raw carries no values to encode: build the TypedArray directly"));
    case DecodedValues::Kind::Tuples: {
      const auto& rows = values.get_if<DecodedValues::Tuples>()->values;
      // The arity is read off the first row, so there must be one and it must not be empty.
      // encode_typed_values also relies on this refusal when it takes front().
      if (rows.empty() || rows.front().empty()) {
        return fail(CoreError::invalid(
            "an empty tuple carries no arity, and tuple(0,\u2026) is not a valid element type: "
            "use encode_as to declare the arity, or build the TypedArray directly"));
      }
      width = rows.front().size();
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].size() != width) {
          return fail(CoreError::invalid(fmt::format(
              "tuple rows must all have the same arity: row {} has {} values, expected {}", i,
              rows[i].size(), width)));
        }
      }
      count = rows.size();
      break;
    }
    case DecodedValues::Kind::Linear:
      count = values.get_if<DecodedValues::Linear>()->values.size();
      width = 2;
      break;
    case DecodedValues::Kind::Quadratic:
      count = values.get_if<DecodedValues::Quadratic>()->values.size();
      width = 3;
      break;
    case DecodedValues::Kind::PiecewiseLinear: {
      const auto& curves = values.get_if<DecodedValues::PiecewiseLinear>()->values;
      std::size_t m = 0;
      for (const auto& c : curves) m = std::max(m, c.size());
      count = curves.size();
      // One slot for the count and two per point. Curves of 1 and 3 points give width 7, the
      // shorter one ending in four zeros; with no points at all the width is 1, leaving just the
      // count.
      width = 2 * m + 1;
      break;
    }
    case DecodedValues::Kind::PiecewiseStep: {
      const auto& steps = values.get_if<DecodedValues::PiecewiseStep>()->values;
      std::size_t m = 0;
      for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::size_t k = steps[i].x.size();
        // Unsigned k - 1 would wrap to a huge number for k = 0, so that case is handled apart.
        const std::size_t need = k == 0 ? 0 : k - 1;
        if (steps[i].y.size() != need) {
          return fail(CoreError::invalid(fmt::format(
              "piecewise_step row {} has {} x-coords, so it needs {} y-values, but has {}", i, k,
              need, steps[i].y.size())));
        }
        m = std::max(m, k);
      }
      count = steps.size();
      // The count, m x values and m - 1 y values add up to 2m, so m = 3 gives 6. For m = 0 the
      // formula would lose the count slot, hence the 1.
      width = m == 0 ? 1 : 2 * m;
      break;
    }
  }

  const std::vector<std::uint64_t> shape = shape_with_width(leading_dims, width);
  const auto product = leading_product(leading_dims);
  if (!product) return fail(too_many_elements(shape));
  // The rows found must fill the leading axes exactly: {2, 3} takes 6 elements, and empty leading
  // dims take one.
  if (static_cast<std::uint64_t>(count) != *product) {
    return fail(CoreError::invalid(
        fmt::format("{} decoded timesteps do not fill leading dims {} ({} expected)", count,
                    format_shape(leading_dims), *product)));
  }
  // The ragged kinds pad every row to the widest one, so the buffer can be far
  // larger than the input; refuse a shape whose size does not fit 64 bits.
  if (!TypedArray::element_count_of(shape)) return fail(too_many_elements(shape));
  // The element count may fit in 64 bits when the byte count does not: 2^61 doubles need 2^64
  // bytes. This must precede RowWriter, which multiplies unchecked.
  if (auto bytes = TypedArray::byte_count_of(Dtype::F64, shape); !bytes) {
    return fail(CoreError::invalid(std::move(bytes).error()));
  }

  RowWriter out(count, width);
  switch (values.kind()) {
    case DecodedValues::Kind::Raw: break;
    case DecodedValues::Kind::Tuples: {
      const auto& rows = values.get_if<DecodedValues::Tuples>()->values;
      for (std::size_t r = 0; r < rows.size(); ++r) out.put_run(r, 0, rows[r]);
      break;
    }
    case DecodedValues::Kind::Linear: {
      const auto& rows = values.get_if<DecodedValues::Linear>()->values;
      for (std::size_t r = 0; r < rows.size(); ++r) {
        out.put(r, 0, rows[r].proportional);
        out.put(r, 1, rows[r].constant);
      }
      break;
    }
    case DecodedValues::Kind::Quadratic: {
      const auto& rows = values.get_if<DecodedValues::Quadratic>()->values;
      for (std::size_t r = 0; r < rows.size(); ++r) {
        out.put(r, 0, rows[r].quadratic);
        out.put(r, 1, rows[r].proportional);
        out.put(r, 2, rows[r].constant);
      }
      break;
    }
    case DecodedValues::Kind::PiecewiseLinear: {
      const auto& curves = values.get_if<DecodedValues::PiecewiseLinear>()->values;
      for (std::size_t r = 0; r < curves.size(); ++r) {
        out.put(r, 0, static_cast<double>(curves[r].size()));
        for (std::size_t k = 0; k < curves[r].size(); ++k) {
          // Here k counts from 0, so the first point goes to slots 1 and 2, the same places the
          // decoder reads with its k from 1.
          out.put(r, 2 * k + 1, curves[r][k].x);
          out.put(r, 2 * k + 2, curves[r][k].y);
        }
      }
      break;
    }
    case DecodedValues::Kind::PiecewiseStep: {
      const auto& steps = values.get_if<DecodedValues::PiecewiseStep>()->values;
      for (std::size_t r = 0; r < steps.size(); ++r) {
        const std::size_t k = steps[r].x.size();
        out.put(r, 0, static_cast<double>(k));
        out.put_run(r, 1, steps[r].x);
        // The y values follow this row's own x values, not the widest row's, so padding gathers at
        // the end. Two x values in a row of width 6 give 2, x1, x2, y1, 0, 0.
        out.put_run(r, 1 + k, steps[r].y);
      }
      break;
    }
  }
  auto array = TypedArray::create(Dtype::F64, shape, std::move(out).take());
  if (!array) return fail(CoreError::invalid(std::move(array).error()));
  return std::move(array).value();
}

Result<TypedArray> encode_as(const DecodedValues& values, const ElementType& element_type,
                             std::span<const std::uint64_t> leading_dims) {
  // An empty tuple list is taken here, since encode_values refuses it for lack of an arity; the
  // declared type supplies the width instead. Everything else goes through encode_values below.
  const auto* tuples = values.get_if<DecodedValues::Tuples>();
  if (tuples && tuples->values.empty() && element_type.kind() == ElementType::Kind::Tuple) {
    const std::vector<std::uint64_t> shape = shape_with_width(leading_dims, element_type.arity());
    const auto product = leading_product(leading_dims);
    if (!product) return fail(too_many_elements(shape));
    // Zero rows fit only if some leading extent is 0, as in {4, 0}. Empty leading dims stand for
    // one element, so they are refused too.
    if (leading_dims.empty() || *product != 0) {
      return fail(CoreError::invalid(
          fmt::format("0 decoded timesteps do not fill leading dims {} ({} expected)",
                      format_shape(leading_dims), *product)));
    }
    auto array = TypedArray::create(Dtype::F64, shape, {});
    if (!array) return fail(CoreError::invalid(std::move(array).error()));
    KB_TRY_VOID(TypedArray::check_element_type(element_type, *array, leading_dims.size()));
    return std::move(array).value();
  }
  TypedArray array = KB_TRY(encode_values(values, leading_dims));
  // The row width came from the values alone, so the declared type has had no say until this
  // check.
  KB_TRY_VOID(TypedArray::check_element_type(element_type, array, leading_dims.size()));
  return array;
}

std::expected<EncodedValues, std::string> encode_typed_values(
    const DecodedValues& values, std::span<const std::uint64_t> leading_dims) {
  // Encoding comes before the type is chosen: its success guarantees that a tuple list has a first
  // row, from which the arity is read below.
  auto array = encode_values(values, leading_dims);
  if (!array) return std::unexpected(array.error().message());
  ElementType element_type;
  switch (values.kind()) {
    case DecodedValues::Kind::Raw:
      return std::unexpected(std::string("these values have no element type of their own"));
    case DecodedValues::Kind::Tuples:
      element_type = ElementType::tuple(
          Dtype::F64, values.get_if<DecodedValues::Tuples>()->values.front().size());
      break;
    case DecodedValues::Kind::Linear: element_type = ElementType::linear_function(); break;
    case DecodedValues::Kind::Quadratic: element_type = ElementType::quadratic_function(); break;
    case DecodedValues::Kind::PiecewiseLinear: element_type = ElementType::piecewise_linear(); break;
    case DecodedValues::Kind::PiecewiseStep: element_type = ElementType::piecewise_step(); break;
  }
  return EncodedValues{std::move(array).value(), element_type};
}

}  // namespace kestrelbay
