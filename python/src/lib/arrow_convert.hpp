#pragma once
// Arrow conversion of the series classes: `to_arrow()` of the three static
// classes, `Deterministic.to_arrow_windows()` (arrow_export.cpp) and the
// `from_arrow` class methods (arrow_import.cpp).
//
// A table has two columns, "timestamp" (Arrow timestamp in milliseconds,
// zoned by the series' time reference) and "value" (the stored array, one
// nested fixed-size list per element axis), and carries the descriptive
// fields as schema metadata. pyarrow is imported when a conversion runs,
// never at module import.
#include <climits>
#include <cstdint>
#include <optional>

#include "binding.hpp"
#include "timestamps/timestamp.hpp"
#include "types/period.hpp"

namespace kestrelbay::py {

// The pyarrow module; ImportError naming the `kestrelbay[arrow]` extra when
// it cannot be imported (the import's own error is dropped).
PyResult<Ref> import_pyarrow();

// The tail every refusal to round an instant ends with: the table records
// instants to the millisecond, as the store does, in either direction.
inline constexpr const char* kWillNotRound =
    "the store records millisecond instants and will not round one";

// Whether a count of milliseconds since 1970 is an instant the store can
// hold (Timestamp::from_millis succeeds).
inline bool millis_representable(std::int64_t millis) {
  static const std::int64_t lowest = Timestamp::min().to_millis();
  static const std::int64_t highest = Timestamp::max().to_millis();
  return millis >= lowest && millis <= highest;
}

// The grid of a fixed period from a whole-millisecond anchor, in
// milliseconds: step i lies at anchor + i * step, and a step past the range
// of instants has none -- exactly the instants Period::add_steps gives, at a
// fraction of its cost per step.
class MillisGrid {
 public:
  // None for a months period, whose steps need the calendar.
  static std::optional<MillisGrid> of(const Period& period, std::int64_t anchor_ms) {
    if (!period.is_fixed()) return std::nullopt;
    return MillisGrid(anchor_ms, period.whole_millis());
  }
  std::optional<std::int64_t> at(std::uint64_t i) const {
    std::int64_t product = 0;
    std::int64_t sum = 0;
    if (i > static_cast<std::uint64_t>(INT64_MAX) ||
        __builtin_mul_overflow(static_cast<std::int64_t>(i), step_, &product) || product == INT64_MIN ||
        __builtin_add_overflow(anchor_, product, &sum) || !millis_representable(sum)) {
      return std::nullopt;
    }
    return sum;
  }
  // Whether steps 0 to n-1 all exist: each lies between the anchor and step
  // n-1, so checking that one suffices, and unchecked(i) then gives them.
  bool covers(std::uint64_t n) const { return n == 0 || at(n - 1).has_value(); }
  std::int64_t unchecked(std::uint64_t i) const { return anchor_ + static_cast<std::int64_t>(i) * step_; }

 private:
  MillisGrid(std::int64_t anchor, std::int64_t step) : anchor_(anchor), step_(step) {}
  std::int64_t anchor_;
  std::int64_t step_;
};

// The members each class adds (the describe functions call them).
MethodRecord single_time_series_to_arrow_method();
MethodRecord non_sequential_time_series_to_arrow_method();
MethodRecord persistent_time_series_to_arrow_method();
MethodRecord deterministic_to_arrow_windows_method();
MethodRecord single_time_series_from_arrow_method();
MethodRecord non_sequential_time_series_from_arrow_method();
MethodRecord persistent_time_series_from_arrow_method();

}  // namespace kestrelbay::py
