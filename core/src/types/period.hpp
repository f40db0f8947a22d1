#pragma once
// Period: the length of one step of a time axis (a resolution, interval or
// horizon), either a count of calendar months or a fixed duration, with its
// one canonical ISO 8601 text, the arithmetic of regular grids built on it,
// and Spacing, which says whether an array's values lie on such a grid or at
// explicit timestamps.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "hash/content_hash.hpp"
#include "timestamps/timestamp.hpp"
#include "types/error.hpp"

namespace kestrelbay {

class Period {
 public:
  enum class Kind : std::uint8_t { Fixed, Months };

  // Fixed 0 (PT0S).
  constexpr Period() noexcept = default;

  static constexpr Period fixed(Duration d) noexcept { return Period(Kind::Fixed, d, 0); }
  static constexpr Period fixed_millis(std::int64_t millis) noexcept {
    return fixed(Duration::from_millis(millis));
  }
  static constexpr Period months(std::int32_t count) noexcept { return Period(Kind::Months, Duration(), count); }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr bool is_fixed() const noexcept { return kind_ == Kind::Fixed; }
  constexpr bool is_months() const noexcept { return kind_ == Kind::Months; }
  // The duration of a Fixed period (zero for Months).
  constexpr Duration duration() const noexcept { return duration_; }
  // The month count of a Months period (zero for Fixed).
  constexpr std::int32_t month_count() const noexcept { return months_; }
  // The whole-millisecond count of a Fixed period, truncated toward zero
  // (zero for Months). Every operation below uses this count.
  std::int64_t whole_millis() const noexcept { return duration_.whole_millis(); }

  // The canonical ISO 8601 text ("PT1H", "P1M", "P1Y", "PT0S"); one text per
  // value, so texts compare equal exactly when periods do.
  std::string to_iso8601() const;
  // Reads the canonical text and its lenient spellings (surrounding white
  // space, unit letters of either case, units in any order and repeated,
  // weeks). InvalidParameter "invalid ISO-8601 period '{}'" or "ISO-8601
  // period '{}' mixes calendar (Y/M) and fixed (D/H/M/S) units".
  static Result<Period> parse_iso8601(std::string_view text);

  // "Months(1)" or "Fixed(TimeDelta { secs: 3600, nanos: 0 })".
  std::string debug_string() const;

  // ---- Grid arithmetic. Steps are always counted from the grid start. ----

  // t + n steps; nothing when the product overflows or the instant cannot be
  // represented. Months clamp the day of the month to the target month.
  std::optional<Timestamp> add_steps(Timestamp t, std::int64_t n) const noexcept;
  // The largest k >= 0 with start + k steps <= t; 0 when t is not after the
  // start or the period is not positive.
  std::int64_t steps_between(Timestamp start, Timestamp t) const noexcept;
  // The smallest k with start + k steps >= t; 0 when t is not after the start.
  std::int64_t steps_to_cover(Timestamp start, Timestamp t) const noexcept;
  // The k with start + k steps == t exactly, or InvalidParameter ("timestamp
  // {} is before/not aligned to the {} grid starting at {}", "period must be
  // strictly positive").
  Result<std::int64_t> index_of(Timestamp start, Timestamp t) const;
  // This period taken as the step: span / step when it is a positive whole
  // number, or InvalidParameter.
  Result<std::int64_t> steps_in(const Period& span) const;
  // Whether the grid restarted at step `offset` yields, for its first `count`
  // steps, the same instants as the unshifted grid at offset .. offset+count-1.
  bool is_stable_from(Timestamp start, std::uint64_t offset, std::uint64_t count) const noexcept;
  // The period of a regular grid through these timestamps (Fixed tried first,
  // then whole months), or the message text saying why there is none.
  static std::expected<Period, std::string> infer_from_timestamps(std::span<const Timestamp> timestamps);

  friend constexpr auto operator<=>(const Period&, const Period&) = default;

 private:
  constexpr Period(Kind k, Duration d, std::int32_t m) noexcept : kind_(k), duration_(d), months_(m) {}

  Kind kind_ = Kind::Fixed;
  Duration duration_{};
  std::int32_t months_ = 0;
};

// Period::steps_in(step, span) with the span first, as an unsigned count; a
// failure is the error's whole display text ("invalid parameter: ...").
std::expected<std::uint64_t, std::string> steps_in_span(const Period& span, const Period& step);

// How an array's values lie in time: on a regular grid of a period, or at the
// explicit timestamps whose vector has this content hash.
class Spacing {
 public:
  enum class Kind : std::uint8_t { Regular, Irregular };

  static Spacing regular(Period p) { return Spacing(std::variant<Period, ContentHash>(std::in_place_index<0>, p)); }
  static Spacing irregular(const ContentHash& h) {
    return Spacing(std::variant<Period, ContentHash>(std::in_place_index<1>, h));
  }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  bool is_regular() const noexcept { return value_.index() == 0; }
  bool is_irregular() const noexcept { return value_.index() == 1; }
  // The period of a Regular spacing, else null.
  const Period* period() const noexcept { return std::get_if<0>(&value_); }
  // The timestamp-vector hash of an Irregular spacing, else null.
  const ContentHash* timestamps_hash() const noexcept { return std::get_if<1>(&value_); }

  // "Regular(Months(1))" or "Irregular([1, 2, ..., 32])" (the hash bytes in
  // decimal), for log fields.
  std::string debug_string() const;

  friend auto operator<=>(const Spacing&, const Spacing&) = default;

 private:
  explicit Spacing(std::variant<Period, ContentHash> v) : value_(std::move(v)) {}
  std::variant<Period, ContentHash> value_;
};

}  // namespace kestrelbay

template <>
struct std::hash<kestrelbay::Period> {
  std::size_t operator()(const kestrelbay::Period& p) const noexcept {
    std::size_t h = std::hash<std::int64_t>{}(p.duration().seconds());
    h = h * 1'000'003u ^ static_cast<std::size_t>(p.duration().subsec_nanos());
    h = h * 1'000'003u ^ static_cast<std::size_t>(static_cast<std::uint32_t>(p.month_count()));
    return h * 31u + static_cast<std::size_t>(p.kind());
  }
};

template <>
struct std::hash<kestrelbay::Spacing> {
  std::size_t operator()(const kestrelbay::Spacing& s) const noexcept {
    if (const auto* p = s.period()) return std::hash<kestrelbay::Period>{}(*p);
    return std::hash<kestrelbay::ContentHash>{}(*s.timestamps_hash()) ^ 0x9e3779b97f4a7c15ull;
  }
};

// "{}" writes the canonical text.
template <>
struct fmt::formatter<kestrelbay::Period> : fmt::formatter<std::string_view> {
  auto format(const kestrelbay::Period& p, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_iso8601(), ctx);
  }
};
