#pragma once
// One feature value and the feature map of a series. Features are part of a
// series' identity; the map is ordered by the names' bytes, which is the order
// of validation and of hashing.
#include <bit>
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrelbay {

class FeatureValue {
 public:
  // Declaration order is also the sort order between kinds.
  enum class Kind : std::uint8_t { Integer = 0, Float = 1, Boolean = 2, String = 3 };
  using Variant = std::variant<std::int64_t, double, bool, std::string>;

  FeatureValue() : value_(std::int64_t{0}) {}
  // From an integer, a double, a bool or a text, as std::variant picks
  // (a plain int becomes an integer, a string literal a string).
  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, FeatureValue> &&
             std::is_constructible_v<Variant, V &&>)
  FeatureValue(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& value() const { return value_; }
  template <class T> const T* get_if() const { return std::get_if<T>(&value_); }

  // The spelling the catalog stores: "int", "float", "bool" or "str".
  std::string_view kind_name() const {
    switch (kind()) {
      case Kind::Integer: return "int";
      case Kind::Float: return "float";
      case Kind::Boolean: return "bool";
      case Kind::String: return "str";
    }
    return "int";
  }

  // Kind first, then value; floats by the IEEE 754 total order, so equality
  // of floats is equality of their bits (0.0 and -0.0 differ).
  friend std::strong_ordering operator<=>(const FeatureValue& a, const FeatureValue& b) {
    if (auto c = a.value_.index() <=> b.value_.index(); c != 0) return c;
    switch (a.kind()) {
      case Kind::Integer: return std::get<0>(a.value_) <=> std::get<0>(b.value_);
      case Kind::Float: return total_order_key(std::get<1>(a.value_)) <=>
                               total_order_key(std::get<1>(b.value_));
      case Kind::Boolean: return std::get<2>(a.value_) <=> std::get<2>(b.value_);
      case Kind::String: return std::get<3>(a.value_) <=> std::get<3>(b.value_);
    }
    return std::strong_ordering::equal;
  }
  friend bool operator==(const FeatureValue& a, const FeatureValue& b) {
    return (a <=> b) == 0;
  }

 private:
  // Maps binary64 bits onto a signed integer that sorts in total order.
  static std::int64_t total_order_key(double d) {
    auto bits = std::bit_cast<std::int64_t>(d);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  }

  Variant value_;
};

// Feature name -> value, ascending by the names' bytes (std::string compares
// as unsigned bytes). Transparent, so lookups take a string_view.
using FeatureMap = std::map<std::string, FeatureValue, std::less<>>;

}  // namespace kestrelbay
