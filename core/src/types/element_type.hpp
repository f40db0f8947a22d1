#pragma once
// The closed vocabularies every layer passes around: series kinds, owner
// categories, association ids, element dtypes and logical element types, with
// their stored codes and canonical text forms.
//
// The enumerations are small classes around an unscoped enum so that they
// carry their own readers (`Dtype::from_name`, ...) while still working in
// `switch` statements and comparisons:
//   Dtype d = Dtype::F64;  switch (d) { case Dtype::F64: ... }
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "types/error.hpp"

namespace kestrelbay {

// The seven series kinds; the value is the code the catalog stores.
class TimeSeriesType {
 public:
  enum Value : std::uint8_t {
    SingleTimeSeries = 0,
    NonSequentialTimeSeries = 1,
    Deterministic = 2,
    DeterministicSingleTimeSeries = 3,
    Probabilistic = 4,
    Scenarios = 5,
    PersistentTimeSeries = 6,
  };
  static constexpr std::size_t kCount = 7;

  constexpr TimeSeriesType() = default;
  constexpr TimeSeriesType(Value v) : value_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }  // NOLINT: for switch and ==

  // The stored code, 0 to 6.
  constexpr std::int64_t code() const { return static_cast<std::int64_t>(value_); }
  // Exactly 0 to 6; anything else is none.
  static std::optional<TimeSeriesType> from_code(std::int64_t code);
  // The kind name ("SingleTimeSeries", ...); also its debug form.
  std::string_view name() const;
  // The kind whose name equals the text byte for byte; otherwise none.
  static std::optional<TimeSeriesType> from_name(std::string_view text);
  // All kinds in code order.
  static const std::array<TimeSeriesType, kCount>& all();

 private:
  Value value_ = SingleTimeSeries;
};

// Owner categories; the value is the code the catalog stores.
class OwnerCategory {
 public:
  enum Value : std::uint8_t {
    Component = 0,
    SupplementalAttribute = 1,
  };

  constexpr OwnerCategory() = default;
  constexpr OwnerCategory(Value v) : value_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }  // NOLINT: for switch and ==

  constexpr std::int64_t code() const { return static_cast<std::int64_t>(value_); }
  // Exactly 0 or 1; anything else is none.
  static std::optional<OwnerCategory> from_code(std::int64_t code);
  // "Component" or "SupplementalAttribute" (a static text, as messages need).
  std::string_view name() const;
  // Inverse of `name`, byte for byte; otherwise none.
  static std::optional<OwnerCategory> from_name(std::string_view text);

 private:
  Value value_ = Component;
};

// The catalog id of one association, kept apart from owner ids by its type.
struct TimeSeriesId {
  std::int64_t value = 0;

  constexpr TimeSeriesId() = default;
  constexpr explicit TimeSeriesId(std::int64_t v) : value(v) {}
  friend constexpr auto operator<=>(const TimeSeriesId&, const TimeSeriesId&) = default;

  // "TimeSeriesId(12)".
  std::string debug() const;
};

// Debug form of an owner: "(5, Component)".
std::string owner_debug(std::int64_t owner_id, OwnerCategory category);

// The eleven primitive element dtypes; the value is the dtype's index/code.
// Elements are always little-endian; bool is one byte, 0 or 1.
class Dtype {
 public:
  enum Value : std::uint8_t {
    F64 = 0,
    F32 = 1,
    I64 = 2,
    I32 = 3,
    U64 = 4,
    Bool = 5,
    I16 = 6,
    I8 = 7,
    U32 = 8,
    U16 = 9,
    U8 = 10,
  };
  static constexpr std::size_t kCount = 11;

  constexpr Dtype() = default;
  constexpr Dtype(Value v) : value_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }  // NOLINT: for switch and ==

  // Index in the dtype table, 0 to 10.
  constexpr std::int64_t code() const { return static_cast<std::int64_t>(value_); }
  static std::optional<Dtype> from_code(std::int64_t code);
  // "f64", "bool", ...
  std::string_view name() const;
  // "F64", "Bool", ...
  std::string_view debug_name() const;
  // Element size in bytes.
  std::size_t size() const;
  // The dtype whose spelling equals the text exactly; otherwise none.
  static std::optional<Dtype> from_name(std::string_view text);
  // All dtypes in table order.
  static const std::array<Dtype, kCount>& all();

 private:
  Value value_ = F64;
};

// The logical element type of a series.
class ElementType {
 public:
  enum class Kind : std::uint8_t {
    Scalar = 0,
    Tuple = 1,
    LinearFunction = 2,
    QuadraticFunction = 3,
    PiecewiseLinear = 4,
    PiecewiseStep = 5,
  };

  // A plain f64 scalar.
  constexpr ElementType() = default;

  static constexpr ElementType scalar(Dtype dtype) { return {Kind::Scalar, dtype, 0}; }
  // The reader never yields arity 0, but a caller may build one; the array
  // checks and the codec refuse it.
  static constexpr ElementType tuple(Dtype dtype, std::uint64_t arity) {
    return {Kind::Tuple, dtype, arity};
  }
  static constexpr ElementType linear_function() { return {Kind::LinearFunction, Dtype::F64, 0}; }
  static constexpr ElementType quadratic_function() {
    return {Kind::QuadraticFunction, Dtype::F64, 0};
  }
  static constexpr ElementType piecewise_linear() { return {Kind::PiecewiseLinear, Dtype::F64, 0}; }
  static constexpr ElementType piecewise_step() { return {Kind::PiecewiseStep, Dtype::F64, 0}; }

  constexpr Kind kind() const { return kind_; }
  // The dtype of the stored array: the payload dtype for Scalar and Tuple,
  // f64 for the four function kinds.
  constexpr Dtype storage_dtype() const { return dtype_; }
  // The arity of a Tuple; 0 for every other kind.
  constexpr std::uint64_t arity() const { return arity_; }
  constexpr bool is_function() const {
    return kind_ != Kind::Scalar && kind_ != Kind::Tuple;
  }

  // Canonical text: "f64", "tuple(3,f64)", "linear_function", ...
  std::string to_string() const;
  // Lenient reader: a canonical text or one of the accepted spellings of a
  // tuple (blanks, "+", leading zeros in the arity); otherwise none.
  static std::optional<ElementType> try_parse(std::string_view text);
  // As try_parse, but none is InvalidParameter naming the text.
  static Result<ElementType> parse(std::string_view text);

  friend constexpr bool operator==(const ElementType&, const ElementType&) = default;

 private:
  constexpr ElementType(Kind kind, Dtype dtype, std::uint64_t arity)
      : kind_(kind), dtype_(dtype), arity_(arity) {}

  Kind kind_ = Kind::Scalar;
  Dtype dtype_ = Dtype::F64;
  std::uint64_t arity_ = 0;
};

}  // namespace kestrelbay

// "{}" writes the canonical text / name.
template <>
struct fmt::formatter<kestrelbay::Dtype> : fmt::formatter<std::string_view> {
  auto format(kestrelbay::Dtype d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(d.name(), ctx);
  }
};
template <>
struct fmt::formatter<kestrelbay::TimeSeriesType> : fmt::formatter<std::string_view> {
  auto format(kestrelbay::TimeSeriesType t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.name(), ctx);
  }
};
template <>
struct fmt::formatter<kestrelbay::OwnerCategory> : fmt::formatter<std::string_view> {
  auto format(kestrelbay::OwnerCategory c, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.name(), ctx);
  }
};
template <>
struct fmt::formatter<kestrelbay::ElementType> : fmt::formatter<std::string_view> {
  auto format(const kestrelbay::ElementType& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
