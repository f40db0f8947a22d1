#pragma once
// Timestamp: an instant on the UTC line to the nanosecond, over the proleptic
// Gregorian calendar from year -262143 to year 262142; Duration: an exact
// signed span between two instants. Also the text forms in which instants are
// written (messages, catalog, exchanged rows, debug output) and the RFC 3339
// reader.
//
// Calendar conversion is done in 64-bit arithmetic here because std::chrono's
// calendar types do not reach the whole range.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrelbay {

class Timestamp;

// An exact signed duration: whole seconds (rounded toward minus infinity) and
// a nanosecond part from 0 to 999,999,999, so -0.5 s is {-1 s, 500,000,000 ns}.
// Its length, truncated toward zero to whole milliseconds, always fits a signed
// 64-bit count.
class Duration {
 public:
  constexpr Duration() noexcept = default;

  // Any signed 64-bit count of milliseconds.
  static constexpr Duration from_millis(std::int64_t millis) noexcept {
    std::int64_t s = millis / 1000;
    std::int64_t r = millis % 1000;
    if (r < 0) {
      s -= 1;
      r += 1000;
    }
    return Duration(s, static_cast<std::int32_t>(r * 1'000'000));
  }
  // seconds + nanos (nanos may be any value and is normalised); nothing when
  // the whole-millisecond length would not fit a signed 64-bit count.
  static std::optional<Duration> from_parts(std::int64_t seconds, std::int64_t nanos) noexcept;

  // Whole seconds, rounded toward minus infinity.
  constexpr std::int64_t seconds() const noexcept { return seconds_; }
  // Nanoseconds past seconds(), 0 to 999,999,999.
  constexpr std::int32_t subsec_nanos() const noexcept { return nanos_; }

  // Whole milliseconds, truncated toward zero (-0.5 ms is 0, 1.9999 ms is 1).
  std::int64_t whole_millis() const noexcept;

  constexpr bool is_zero() const noexcept { return seconds_ == 0 && nanos_ == 0; }
  constexpr bool is_negative() const noexcept { return seconds_ < 0; }

  // "TimeDelta { secs: 3600, nanos: 0 }": seconds() and subsec_nanos().
  std::string debug_string() const;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

 private:
  constexpr Duration(std::int64_t s, std::int32_t n) noexcept : seconds_(s), nanos_(n) {}
  friend class Timestamp;
  friend Duration operator-(const Timestamp& a, const Timestamp& b) noexcept;

  std::int64_t seconds_ = 0;
  std::int32_t nanos_ = 0;
};

// A proleptic Gregorian date and time of day, as read off a Timestamp.
struct CivilDateTime {
  std::int32_t year = 1970;
  std::uint32_t month = 1;   // 1..12
  std::uint32_t day = 1;     // 1..31
  std::uint32_t hour = 0;    // 0..23
  std::uint32_t minute = 0;  // 0..59
  std::uint32_t second = 0;  // 0..59
  std::uint32_t nanos = 0;   // 0..999,999,999

  friend constexpr bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

class Timestamp {
 public:
  static constexpr std::int32_t kMinYear = -262143;
  static constexpr std::int32_t kMaxYear = 262142;

  // 1970-01-01T00:00:00 UTC.
  constexpr Timestamp() noexcept = default;

  // Seconds since 1970-01-01T00:00:00 UTC plus nanoseconds (0..999,999,999);
  // nothing outside the representable range or for nanos out of bounds.
  static std::optional<Timestamp> from_unix(std::int64_t seconds, std::uint32_t nanos = 0) noexcept;
  // Signed milliseconds since 1970 (the stored form), split by floor division
  // (-1 is 1969-12-31T23:59:59.999); nothing outside the representable range.
  static std::optional<Timestamp> from_millis(std::int64_t millis) noexcept;
  // A calendar date and time of day read as UTC; nothing for a field out of
  // bounds (month 13, February 30, hour 24, second 60, ...) or a year outside
  // the representable range.
  static std::optional<Timestamp> from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day,
                                             std::uint32_t hour = 0, std::uint32_t minute = 0,
                                             std::uint32_t second = 0, std::uint32_t nanos = 0) noexcept;

  // The first and last representable instants.
  static Timestamp min() noexcept;
  static Timestamp max() noexcept;

  // Whole seconds since 1970 (rounded toward minus infinity).
  constexpr std::int64_t unix_seconds() const noexcept { return seconds_; }
  // Nanoseconds past unix_seconds().
  constexpr std::uint32_t subsec_nanos() const noexcept { return nanos_; }
  // The stored form: milliseconds since 1970, sub-millisecond part floored.
  constexpr std::int64_t to_millis() const noexcept {
    return seconds_ * 1000 + static_cast<std::int64_t>(nanos_ / 1'000'000);
  }
  // Days since 1970-01-01 (negative before) and seconds of that day.
  std::int64_t days_since_epoch() const noexcept;
  std::uint32_t seconds_of_day() const noexcept;

  CivilDateTime civil() const noexcept;

  // This instant shifted by a duration or a count of milliseconds; nothing
  // when the result leaves the representable range.
  std::optional<Timestamp> plus(Duration d) const noexcept;
  std::optional<Timestamp> plus_millis(std::int64_t millis) const noexcept;

  // The exact span from b to a (always fits: the range is far below 2^63 ms).
  friend Duration operator-(const Timestamp& a, const Timestamp& b) noexcept;

  // Time order; equality includes the nanoseconds.
  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  constexpr Timestamp(std::int64_t s, std::uint32_t n) noexcept : seconds_(s), nanos_(n) {}

  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, day 1..31,
// not checked against the month) and its inverse. Exact over the whole
// Timestamp range.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) noexcept;
struct CivilDate {
  std::int64_t year;
  std::uint32_t month;
  std::uint32_t day;
};
CivilDate civil_from_days(std::int64_t days) noexcept;
bool is_leap_year(std::int64_t year) noexcept;
std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) noexcept;

// How the second's fraction is written.
enum class FractionDigits {
  Auto,      // none when zero, else 3, 6 or 9 digits: the fewest that are exact
  Millis,    // none when the milliseconds are zero, else exactly 3 (finer parts dropped)
  Micros6,   // always exactly 6 (finer parts dropped)
  None,      // never (whole seconds)
};

// Builds a timestamp text: date, separator, time, fraction, suffix. The date
// is year-month-day with a four-digit year (a sign and at least four digits
// outside 0 to 9999), two-digit month and day; the time is hh:mm:ss.
std::string format_timestamp(Timestamp t, char separator, FractionDigits fraction, std::string_view suffix);

// Message form: "2024-01-31 00:00:00 UTC" ("2024-01-31 00:00:00.500 UTC").
std::string timestamp_message_text(Timestamp t);
// Debug form: "2024-01-31T00:00:00Z" (fraction as in the message form).
std::string timestamp_debug_text(Timestamp t);
// The catalog's text: RFC 3339 in UTC with the offset "+00:00" and a fraction
// only when it is not zero ("2024-01-01T00:00:00.250+00:00").
std::string catalog_timestamp_text(Timestamp t);
// The text of exchanged rows: RFC 3339 in UTC with "Z", no fraction or exactly
// three digits ("2024-01-01T00:00:00Z", "2024-01-01T00:00:00.250Z").
std::string exchange_timestamp_text(Timestamp t);
// Whole seconds with "Z", milliseconds dropped ("2024-01-01T06:00:00Z").
std::string timestamp_seconds_text(Timestamp t);
// A wall clock without an offset, fraction only when not zero
// ("2024-01-01T00:00:00", "2024-01-01T00:00:00.250").
std::string wall_clock_text(Timestamp t);

// Reads an RFC 3339 date-time ("Z", "z" or a "+hh:mm"/"-hh:mm" offset; "T",
// "t" or a blank between date and time; an optional fraction of one or more
// digits, read to the nanosecond, digits past the ninth ignored) and gives the
// UTC instant. On failure the text is the reason: "input is out of range",
// "no possible date and time matching input", "input contains invalid
// characters", "premature end of input" or "trailing input".
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

}  // namespace kestrelbay

template <>
struct std::hash<kestrelbay::Timestamp> {
  std::size_t operator()(const kestrelbay::Timestamp& t) const noexcept {
    return std::hash<std::int64_t>{}(t.unix_seconds()) * 1'000'003u ^ t.subsec_nanos();
  }
};

// "{}" writes the message form.
template <>
struct fmt::formatter<kestrelbay::Timestamp> : fmt::formatter<std::string_view> {
  auto format(const kestrelbay::Timestamp& t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrelbay::timestamp_message_text(t), ctx);
  }
};
