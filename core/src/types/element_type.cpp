/*
 * Converts series kinds, owner categories, dtypes and element types between codes, text and
 * values, and checks that an array's layout suits its element type. Names live in tables indexed
 * by enumerator value, so lookups in both directions rely on table order. Element-type text is
 * tried as a dtype, then as a fixed word, then as tuple(N,dtype); parse adds the error message to
 * what try_parse decides. The array check goes from cheap to costly: dtype, leading axes, per-step
 * axes, and for the piecewise kinds the first value of each row.
 */
#include "types/element_type.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "types/array.hpp"
#include "types/text.hpp"

namespace kestrelbay {

namespace {

// Indexed by the enumerator's value, and from_name turns a position back into that value, so the
// order must match the enum; a swapped pair would silently exchange two kinds.
constexpr std::array<std::string_view, TimeSeriesType::kCount> kKindNames = {
    "SingleTimeSeries", "NonSequentialTimeSeries", "Deterministic",
    "DeterministicSingleTimeSeries", "Probabilistic", "Scenarios", "PersistentTimeSeries",
};

// The name is the spelling that is parsed and printed, and the size is the bytes per element from
// which TypedArray computes its byte counts.
struct DtypeInfo {
  std::string_view name;
  std::size_t size;
  std::string_view debug_name;
};

// One table: spelling, size and index order belong together.
constexpr std::array<DtypeInfo, Dtype::kCount> kDtypes = {{
    {"f64", 8, "F64"},
    {"f32", 4, "F32"},
    {"i64", 8, "I64"},
    {"i32", 4, "I32"},
    {"u64", 8, "U64"},
    {"bool", 1, "Bool"},
    {"i16", 2, "I16"},
    {"i8", 1, "I8"},
    {"u32", 4, "U32"},
    {"u16", 2, "U16"},
    {"u8", 1, "U8"},
}};

// Length of the Unicode white-space character that starts `s`, or 0.
std::size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  // The range covers tab, line feed, vertical tab, form feed and carriage return.
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  // The remaining characters are matched by their UTF-8 bytes, with the length tested before each
  // further byte is read.
  if (s.size() >= 2 && b0 == 0xc2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xa0) return 2;  // U+0085, U+00A0
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xe2 && b1 == 0x80 &&
        ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
    if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the Unicode white-space character that ends `s`, or 0.
std::size_t trailing_space_len(std::string_view s) {
  // Tries the last one, two and three bytes, and accepts a tail only when one white-space
  // character fills it exactly. For a text ending in U+2009 (e2 80 89) the tails 89 and 80 89 give
  // 0, and the three-byte tail gives 3.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const auto tail = s.substr(s.size() - len);
    if (leading_space_len(tail) == len) return len;
  }
  return 0;
}

// Strips one character per pass from each end. Both helpers return 0 on empty text, so a text of
// blanks alone ends as an empty view and the loops stop.
std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = leading_space_len(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

// An optional single "+", then one or more decimal digits, fitting 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // Only one sign is dropped: "+5" reads as 5, while "++5", "-5" and a lone "+" are refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value never wraps. With 1844674407370955161 read so far, a
    // next digit of 5 gives exactly the 64-bit maximum and passes, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A double in plain decimal notation, shortest digits that read back, never
// an exponent; "NaN", "inf" and "-inf" for the special values.
std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // fmt writes the shortest digits that read back but switches to an exponent for very large and
  // very small values; the rest of the function spreads that exponent out.
  std::string s = fmt::format("{}", v);
  const auto e = s.find('e');
  if (e == std::string::npos) return s;
  // stoi accepts the explicit plus sign and leading zeros of exponents such as "+20" or "-07".
  const int exponent = std::stoi(s.substr(e + 1));
  std::string mantissa = s.substr(0, e);
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  int point = 0;  // digits before the decimal point in the mantissa
  const auto dot = mantissa.find('.');
  if (dot == std::string::npos) {
    digits = mantissa;
    point = static_cast<int>(mantissa.size());
  } else {
    digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  // Moves the decimal point by the exponent. "1.5e-07" has digits "15" and point 1 - 7 = -6,
  // giving "0.00000015"; "1.5e+20" has point 21, so 19 zeros follow the "15".
  point += exponent;
  std::string out = sign;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// The dtype spellings in table order, joined with slashes, for the message of ElementType::parse;
// a new table row shows up there by itself.
std::string dtype_list() {
  std::string out;
  for (const auto& d : kDtypes) {
    if (!out.empty()) out += '/';
    out += d.name;
  }
  return out;
}

}  // namespace

// ---- TimeSeriesType ----------------------------------------------------------

std::optional<TimeSeriesType> TimeSeriesType::from_code(std::int64_t code) {
  // Checked on the full 64-bit code before the cast, so a negative or oversized stored number is
  // refused rather than narrowed into a valid kind.
  if (code < 0 || code >= static_cast<std::int64_t>(kCount)) return std::nullopt;
  return TimeSeriesType(static_cast<Value>(code));
}

std::string_view TimeSeriesType::name() const { return kKindNames[value_]; }

// An exact, case-sensitive match; surrounding blanks are not trimmed.
std::optional<TimeSeriesType> TimeSeriesType::from_name(std::string_view text) {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kKindNames[i] == text) return TimeSeriesType(static_cast<Value>(i));
  }
  return std::nullopt;
}

const std::array<TimeSeriesType, TimeSeriesType::kCount>& TimeSeriesType::all() {
  // Listed in the same order as the name table. The array is static, so the returned reference
  // stays valid.
  static constexpr std::array<TimeSeriesType, kCount> kAll = {
      SingleTimeSeries, NonSequentialTimeSeries, Deterministic, DeterministicSingleTimeSeries,
      Probabilistic,    Scenarios,               PersistentTimeSeries,
  };
  return kAll;
}

// ---- OwnerCategory -----------------------------------------------------------

std::optional<OwnerCategory> OwnerCategory::from_code(std::int64_t code) {
  // Each code is matched by itself, so adding a category means extending this function, name() and
  // from_name() together.
  if (code == 0) return OwnerCategory(Component);
  if (code == 1) return OwnerCategory(SupplementalAttribute);
  return std::nullopt;
}

std::string_view OwnerCategory::name() const {
  return value_ == Component ? "Component" : "SupplementalAttribute";
}

std::optional<OwnerCategory> OwnerCategory::from_name(std::string_view text) {
  if (text == "Component") return OwnerCategory(Component);
  if (text == "SupplementalAttribute") return OwnerCategory(SupplementalAttribute);
  return std::nullopt;
}

// ---- ids ---------------------------------------------------------------------

std::string TimeSeriesId::debug() const { return fmt::format("TimeSeriesId({})", value); }

// For example owner 7 of category Component gives "(7, Component)".
std::string owner_debug(std::int64_t owner_id, OwnerCategory category) {
  return fmt::format("({}, {})", owner_id, category.name());
}

// ---- Dtype -------------------------------------------------------------------

std::optional<Dtype> Dtype::from_code(std::int64_t code) {
  // The accepted range is the range of valid table positions, so the accessors below index kDtypes
  // without a check of their own.
  if (code < 0 || code >= static_cast<std::int64_t>(kCount)) return std::nullopt;
  return Dtype(static_cast<Value>(code));
}

std::string_view Dtype::name() const { return kDtypes[value_].name; }
std::string_view Dtype::debug_name() const { return kDtypes[value_].debug_name; }
std::size_t Dtype::size() const { return kDtypes[value_].size; }

std::optional<Dtype> Dtype::from_name(std::string_view text) {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kDtypes[i].name == text) return Dtype(static_cast<Value>(i));
  }
  return std::nullopt;
}

const std::array<Dtype, Dtype::kCount>& Dtype::all() {
  static constexpr std::array<Dtype, kCount> kAll = {F64, F32, I64, I32, U64, Bool,
                                                     I16, I8,  U32, U16, U8};
  return kAll;
}

// ---- ElementType -------------------------------------------------------------

std::string ElementType::to_string() const {
  // The text written here is what try_parse reads back; a tuple is written without blanks, as in
  // "tuple(3,f64)". With no default label, compilers can warn when a new kind is left out.
  switch (kind_) {
    case Kind::Scalar: return std::string(dtype_.name());
    case Kind::Tuple: return fmt::format("tuple({},{})", arity_, dtype_.name());
    case Kind::LinearFunction: return "linear_function";
    case Kind::QuadraticFunction: return "quadratic_function";
    case Kind::PiecewiseLinear: return "piecewise_linear";
    case Kind::PiecewiseStep: return "piecewise_step";
  }
  return {};
}

std::optional<ElementType> ElementType::try_parse(std::string_view text) {
  if (auto d = Dtype::from_name(text)) return scalar(*d);
  if (text == "piecewise_step") return piecewise_step();
  if (text == "linear_function") return linear_function();
  if (text == "piecewise_linear") return piecewise_linear();
  if (text == "quadratic_function") return quadratic_function();

  constexpr std::string_view kOpen = "tuple(";
  // The opening takes six characters and the closing bracket one, so the length subtraction on the
  // next line cannot wrap; "tuple()" passes with an empty inner part and fails for want of a
  // comma.
  if (text.size() < 7 || !text.starts_with(kOpen) || !text.ends_with(')')) return std::nullopt;
  const std::string_view inner = text.substr(kOpen.size(), text.size() - kOpen.size() - 1);
  const auto comma = inner.find(',');
  if (comma == std::string_view::npos) return std::nullopt;

  // Blanks around either part are allowed, so "tuple( 3 , f64 )" equals "tuple(3,f64)". An arity
  // of 0 is refused.
  const auto arity = parse_u64(trim_unicode(inner.substr(0, comma)));
  if (!arity || *arity == 0) return std::nullopt;
  // The split is at the first comma, so any further comma lands in this part and makes the dtype
  // lookup fail.
  const auto dtype = Dtype::from_name(trim_unicode(inner.substr(comma + 1)));
  if (!dtype) return std::nullopt;
  return tuple(*dtype, *arity);
}

// The same rules as try_parse, with a refusal turned into an error that quotes the text and lists
// the accepted forms.
Result<ElementType> ElementType::parse(std::string_view text) {
  if (auto e = try_parse(text)) return *e;
  return fail(CoreError::invalid(fmt::format(
      "unknown element_type {}; expected a dtype ({}), tuple(N,dtype), linear_function, "
      "quadratic_function, piecewise_linear, or piecewise_step",
      debug_quote(text), dtype_list())));
}

// ---- the element-type check of a typed array ---------------------------------

Result<void> TypedArray::check_element_type(const ElementType& element_type,
                                            const TypedArray& array, std::size_t leading_dims) {
  const std::string et = element_type.to_string();
  const Dtype stored = element_type.storage_dtype();
  if (array.dtype() != stored) {
    return fail(CoreError::invalid(
        fmt::format("element_type {} stores {} values, but the array's dtype is {}", et,
                    stored.name(), array.dtype().name())));
  }
  const auto& shape = array.shape();
  // Must come before the subtraction below, which would wrap for a shape with too few axes.
  if (shape.size() < leading_dims) {
    return fail(CoreError::invalid(
        fmt::format("shape {} has fewer than the {} leading dims its time-series type requires",
                    format_shape(shape), leading_dims)));
  }
  // The axes left after the leading ones: shape {24, 5} with one leading axis gives {5}, and {24}
  // gives an empty span.
  const std::span<const std::uint64_t> per_step(shape.data() + leading_dims,
                                                shape.size() - leading_dims);

  // Accepts exactly one per-step axis of the given width; a bare {24} is refused even for width 1,
  // because the axis itself has to be there.
  auto require_dims = [&](std::uint64_t width) -> Result<void> {
    if (per_step.size() == 1 && per_step[0] == width) return {};
    const std::uint64_t required[] = {width};
    return fail(CoreError::invalid(
        fmt::format("element_type {} requires per-step element dims {}, got {}", et,
                    format_shape(required), format_shape(per_step))));
  };

  switch (element_type.kind()) {
    // Scalars put no condition on the remaining axes, so any number of them passes.
    case ElementType::Kind::Scalar: return {};
    case ElementType::Kind::Tuple: return require_dims(element_type.arity());
    case ElementType::Kind::LinearFunction: return require_dims(2);
    case ElementType::Kind::QuadraticFunction: return require_dims(3);
    case ElementType::Kind::PiecewiseLinear:
    case ElementType::Kind::PiecewiseStep: break;
  }

  const bool linear = element_type.kind() == ElementType::Kind::PiecewiseLinear;
  if (per_step.size() != 1) {
    return fail(CoreError::invalid(fmt::format(
        "element_type {} requires exactly one per-step element dim (the row width), got {}", et,
        format_shape(per_step))));
  }
  const std::uint64_t width = per_step[0];
  // Also keeps the row count below from dividing by zero.
  if (width == 0) {
    return fail(CoreError::invalid(fmt::format(
        "element_type {} requires a row width of at least 1 (the leading count), got {}", et,
        width)));
  }
  // Width 5 leaves room for two points; width 4 could never be filled exactly.
  if (linear && width % 2 == 0) {
    return fail(CoreError::invalid(
        fmt::format("element_type {} cannot have row width {}: {}", et, width,
                    "a row holds 1 + 2*points values, so the width is odd")));
  }
  // Width 1 is let through as the one odd case: it has room for the leading count alone, which the
  // row loop then accepts only when it is 0.
  if (!linear && width % 2 == 1 && width >= 3) {
    return fail(CoreError::invalid(
        fmt::format("element_type {} cannot have row width {}: {}", et, width,
                    "a row holds 2*points values, or 1 when every timestep is empty")));
  }

  // Only the leading count of each row is read; the rest is left alone.
  const std::uint64_t rows = array.element_count() / width;
  const std::uint8_t* data = array.bytes().data();
  constexpr double kTwoTo64 = 18446744073709551616.0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    double count;
    // Copied out because a byte buffer makes no alignment promise for doubles. The stride is
    // counted in doubles, so it relies on the dtype test above.
    std::memcpy(&count, data + r * width * sizeof(double), sizeof count);
    // NaN and the infinities are caught first. Negative zero passes, as it is not less than 0, and
    // then counts as zero points.
    if (!std::isfinite(count) || count < 0 || count != std::trunc(count)) {
      return fail(CoreError::invalid(fmt::format(
          "element_type {}: row {} leading count is {}, which is not a non-negative whole number",
          et, r, plain_decimal(count))));
    }
    // A count of 2^63 or more needs more slots than 64 bits can count; such a
    // count is written out as the whole number it is.
    const bool beyond_u64 = count >= kTwoTo64;
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so the cast is skipped
    // for it and the 0 is only a filler that the flag overrides.
    const std::uint64_t n = beyond_u64 ? 0 : static_cast<std::uint64_t>(count);
    const bool huge = beyond_u64 || n >= (std::uint64_t{1} << 63);
    // Below 2^63 even 2 * n + 1 stays within 64 bits, which is why larger counts are split off
    // first.
    const std::uint64_t needed = huge ? 0 : (linear ? 2 * n + 1 : 2 * n);
    // A row may declare fewer points than it has room for. With a linear width of 7, a count of 2
    // needs 5 slots and passes, while a count of 4 needs 9 and is refused.
    if (huge || needed > width) {
      const std::string count_text =
          beyond_u64 ? fmt::format("{:.0f}", count) : fmt::format("{}", n);
      const std::string needed_text = huge ? std::string("more than usize::MAX")
                                           : fmt::format("{}", needed);
      return fail(CoreError::invalid(fmt::format(
          "element_type {}: row {} declares {} points, which needs {} slots but the row width "
          "is {}",
          et, r, count_text, needed_text, width)));
    }
  }
  return {};
}

}  // namespace kestrelbay
