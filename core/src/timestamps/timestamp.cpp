/*
 * Converts between UTC instants, calendar fields and text. An instant is whole seconds since 1970
 * plus nanoseconds that count forward, also before 1970, which is why the splits below use floor
 * division. The factories check ranges, and plus() sends its sum through from_unix to have it
 * checked again. The formatter takes its fields from civil(); the RFC 3339 reader scans the text
 * left to right, builds the local time with from_civil and then shifts it by the offset.
 */
#include "timestamps/timestamp.hpp"

#include <fmt/format.h>

namespace kestrelbay {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// C++ division truncates toward zero, which would put the second before 1970 on day 0. Stepping
// down when the signs differ and a remainder is left gives floor_div(-1, 86400) = -1.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// From the remainder: a - floor_div(a, b) * b overflows for a near INT64_MIN.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}
// INT64_MIN % 1000 is -808, and adding 1000 gives the 192 expected here.
static_assert(floor_mod(INT64_MIN, 1000) == 192 && floor_mod(-1, 1000) == 999 && floor_mod(7, 1000) == 7);

// Days since 1970-01-01 of a proleptic Gregorian date, computed over 400-year
// eras so that it is exact for any year a 64-bit day count can hold.
constexpr std::int64_t days_from_civil_impl(std::int64_t y, std::uint32_t m, std::uint32_t d) {
  // The year is counted from March, so that a leap day is the last day of its year and shifts no
  // later month. January and February therefore belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                                        // [0, 399]
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;                                 // March-based month
  // (153 * mp + 2) / 5 is the number of days before month mp: 0 for March, 31 for April, 61 for
  // May, 92 for June.
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(d) - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                // [0, 146096]
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 2000-03-01 the era is 5 and
  // doe is 0, so the result is 5 * 146097 - 719468 = 11017.
  return era * 146'097 + doe - 719'468;
}

// The inverse of days_from_civil_impl, by the same March-based eras. Day 11017 becomes 730485,
// which is era 5 with doe 0, so yoe, doy and mp are 0 and the date is 2000-03-01.
constexpr CivilDate civil_from_days_impl(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  // Takes the leap days out before dividing by 365. The last term matters on the last day of an
  // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the calendar year they were taken from.
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// The first second of kMinYear and the last second of kMaxYear, both inclusive. As constants they
// are worked out at compile time, where an overflow would be an error.
constexpr std::int64_t kMinSeconds = days_from_civil_impl(Timestamp::kMinYear, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kMaxSeconds =
    days_from_civil_impl(Timestamp::kMaxYear, 12, 31) * kSecondsPerDay + (kSecondsPerDay - 1);

static_assert(days_from_civil_impl(1970, 1, 1) == 0);
static_assert(days_from_civil_impl(2000, 3, 1) == 11'017);
static_assert(civil_from_days_impl(-1).year == 1969 && civil_from_days_impl(-1).day == 31);

// Years outside 0 to 9999 carry a sign, and the width of five counts it: -1 gives -0001 and 10000
// gives +10000.
std::string year_text(std::int64_t year) {
  if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
  return fmt::format("{:+05}", year);
}

// Digits that do not fit the chosen form are cut off, not rounded, so a text never names a later
// instant than the value.
std::string fraction_text(std::uint32_t nanos, FractionDigits digits) {
  switch (digits) {
    case FractionDigits::None:
      return {};
    case FractionDigits::Micros6:
      return fmt::format(".{:06}", nanos / 1000);
    case FractionDigits::Millis:
      // Less than a millisecond leaves no fraction at all, rather than .000.
      if (nanos / 1'000'000 == 0) return {};
      return fmt::format(".{:03}", nanos / 1'000'000);
    case FractionDigits::Auto:
      // Auto takes the shortest of no, three, six or nine digits that loses nothing: 1,500,000 ns
      // is not whole milliseconds, so it becomes .001500.
      if (nanos == 0) return {};
      if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
      if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
      return fmt::format(".{:09}", nanos);
  }
  return {};
}

}  // namespace

// ---- Duration ----

std::optional<Duration> Duration::from_parts(std::int64_t seconds, std::int64_t nanos) noexcept {
  // Brings any pair to nanoseconds in [0, 1e9), with the sign carried by the seconds: (0, -1)
  // becomes (-1, 999999999). Overflow of the seconds gives none.
  std::int64_t s = 0;
  if (__builtin_add_overflow(seconds, floor_div(nanos, kNanosPerSecond), &s)) return std::nullopt;
  const auto n = static_cast<std::int32_t>(floor_mod(nanos, kNanosPerSecond));
  // 128 bits, since the seconds times 1e9 can exceed 64. Refusing a total whose milliseconds do
  // not fit keeps the narrowing in whole_millis() exact for these durations.
  const __int128 total = static_cast<__int128>(s) * kNanosPerSecond + n;
  const __int128 millis = total / 1'000'000;  // truncates toward zero
  if (millis > INT64_MAX || millis < INT64_MIN) return std::nullopt;
  return Duration(s, n);
}

std::int64_t Duration::whole_millis() const noexcept {
  const __int128 total = static_cast<__int128>(seconds_) * kNanosPerSecond + nanos_;
  // Truncates toward zero on the joined total, not on the parts: the pair (-1, 999999999) is -1 ns
  // and gives 0, not -1.
  return static_cast<std::int64_t>(total / 1'000'000);
}

// Prints the stored pair, so -1 ns reads as secs: -1, nanos: 999999999.
std::string Duration::debug_string() const {
  return fmt::format("TimeDelta {{ secs: {}, nanos: {} }}", seconds_, nanos_);
}

// ---- calendar ----

std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) noexcept {
  return days_from_civil_impl(year, month, day);
}

CivilDate civil_from_days(std::int64_t days) noexcept { return civil_from_days_impl(days); }

bool is_leap_year(std::int64_t year) noexcept {
  return floor_mod(year, 4) == 0 && (floor_mod(year, 100) != 0 || floor_mod(year, 400) == 0);
}

std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) noexcept {
  static constexpr std::uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Without this check the table would be read out of bounds; 0 makes any day of such a month too
  // large.
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

// ---- Timestamp ----

std::optional<Timestamp> Timestamp::from_unix(std::int64_t seconds, std::uint32_t nanos) noexcept {
  if (nanos >= kNanosPerSecond || seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
  return Timestamp(seconds, nanos);
}

std::optional<Timestamp> Timestamp::from_millis(std::int64_t millis) noexcept {
  // The remainder is never negative, so -1 ms becomes second -1 with 999,000,000 ns.
  return from_unix(floor_div(millis, 1000), static_cast<std::uint32_t>(floor_mod(millis, 1000)) * 1'000'000u);
}

std::optional<Timestamp> Timestamp::from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day,
                                               std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                                               std::uint32_t nanos) noexcept {
  // The day is held against the real month length, because the day arithmetic would quietly turn
  // February 30 into a date in March.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59 || nanos >= kNanosPerSecond) {
    return std::nullopt;
  }
  const std::int64_t s = days_from_civil_impl(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Timestamp(s, nanos);
}

Timestamp Timestamp::min() noexcept { return Timestamp(kMinSeconds, 0); }
Timestamp Timestamp::max() noexcept { return Timestamp(kMaxSeconds, kNanosPerSecond - 1); }

// Pairs with seconds_of_day(): second -1 is day -1 at 86399, so civil() reads it as 1969-12-31
// 23:59:59.
std::int64_t Timestamp::days_since_epoch() const noexcept { return floor_div(seconds_, kSecondsPerDay); }

std::uint32_t Timestamp::seconds_of_day() const noexcept {
  return static_cast<std::uint32_t>(floor_mod(seconds_, kSecondsPerDay));
}

CivilDateTime Timestamp::civil() const noexcept {
  const CivilDate date = civil_from_days_impl(days_since_epoch());
  const std::uint32_t sod = seconds_of_day();
  return CivilDateTime{static_cast<std::int32_t>(date.year), date.month, date.day, sod / 3600, sod / 60 % 60,
                       sod % 60, nanos_};
}

std::optional<Timestamp> Timestamp::plus(Duration d) const noexcept {
  std::int64_t s = 0;
  if (__builtin_add_overflow(seconds_, d.seconds_, &s)) return std::nullopt;
  // With both parts below one second the sum is below two, so a single carry is enough: 0.9 s plus
  // 0.2 s carries one second and leaves 0.1 s. A negative duration needs no other path, as its
  // sign is in the seconds.
  std::int64_t n = static_cast<std::int64_t>(nanos_) + d.nanos_;
  if (n >= kNanosPerSecond) {
    n -= kNanosPerSecond;
    if (__builtin_add_overflow(s, 1, &s)) return std::nullopt;
  }
  // Gives none when the sum leaves the supported years, even if the 64-bit addition held.
  return from_unix(s, static_cast<std::uint32_t>(n));
}

std::optional<Timestamp> Timestamp::plus_millis(std::int64_t millis) const noexcept {
  return plus(Duration::from_millis(millis));
}

Duration operator-(const Timestamp& a, const Timestamp& b) noexcept {
  std::int64_t s = a.seconds_ - b.seconds_;
  std::int64_t n = static_cast<std::int64_t>(a.nanos_) - static_cast<std::int64_t>(b.nanos_);
  // Borrows a second to keep the nanoseconds non-negative: (5 s, 100 ns) minus (3 s, 200 ns) is (1
  // s, 999999900 ns).
  if (n < 0) {
    n += kNanosPerSecond;
    s -= 1;
  }
  return Duration(s, static_cast<std::int32_t>(n));
}

// ---- text forms ----

namespace {

// Two decimal digits of a field below 100.
void append_two_digits(std::string& out, std::uint32_t v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

// Written digit by digit: listings render one text per row, and a format
// string costs several times as much.
std::string format_timestamp(Timestamp t, char separator, FractionDigits fraction, std::string_view suffix) {
  const CivilDateTime c = t.civil();
  std::string out;
  out.reserve(32);
  // The common years skip the format string; the rest go through year_text for their sign.
  if (c.year >= 0 && c.year <= 9999) {
    const auto year = static_cast<std::uint32_t>(c.year);
    append_two_digits(out, year / 100);
    append_two_digits(out, year % 100);
  } else {
    out += year_text(c.year);
  }
  out += '-';
  append_two_digits(out, c.month);
  out += '-';
  append_two_digits(out, c.day);
  out += separator;
  append_two_digits(out, c.hour);
  out += ':';
  append_two_digits(out, c.minute);
  out += ':';
  append_two_digits(out, c.second);
  // Micros6 prints .000000 on a whole second too, keeping its width fixed; the other forms would
  // yield an empty text there.
  if (c.nanos != 0 || fraction == FractionDigits::Micros6) out += fraction_text(c.nanos, fraction);
  out += suffix;
  return out;
}

// Forms ending in Z or +00:00 can be read back by parse_rfc3339 for years 0 to 9999. It refuses
// this one for its " UTC" and wall_clock_text for having no offset.
std::string timestamp_message_text(Timestamp t) { return format_timestamp(t, ' ', FractionDigits::Auto, " UTC"); }
std::string timestamp_debug_text(Timestamp t) { return format_timestamp(t, 'T', FractionDigits::Auto, "Z"); }
std::string catalog_timestamp_text(Timestamp t) { return format_timestamp(t, 'T', FractionDigits::Auto, "+00:00"); }
// Anything finer than a millisecond is lost in this form, as is the whole fraction in
// timestamp_seconds_text.
std::string exchange_timestamp_text(Timestamp t) { return format_timestamp(t, 'T', FractionDigits::Millis, "Z"); }
std::string timestamp_seconds_text(Timestamp t) { return format_timestamp(t, 'T', FractionDigits::None, "Z"); }
std::string wall_clock_text(Timestamp t) { return format_timestamp(t, 'T', FractionDigits::Auto, ""); }

// ---- RFC 3339 reader ----

namespace {

// Views of string literals, which live as long as the program, so the scanner can return them as
// errors without copying.
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kImpossible = "no possible date and time matching input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text whose readers stop at the first error and say which it was. peek() does
// not check for the end, so at_end() must be asked first.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

  // Exactly `count` decimal digits.
  std::expected<std::uint32_t, std::string_view> digits(int count) {
    // Has no overflow check: the callers ask for at most four digits, far below what 32 bits hold.
    std::uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return std::unexpected(kTooShort);
      if (!is_digit(peek())) return std::unexpected(kInvalid);
      v = v * 10 + static_cast<std::uint32_t>(peek() - '0');
      advance();
    }
    return v;
  }

  // A field of exactly two digits within [lo, hi].
  std::expected<std::uint32_t, std::string_view> field(std::uint32_t lo, std::uint32_t hi) {
    auto v = digits(2);
    // The range is looked at only when both digits were read, so a short or invalid field keeps
    // its own error.
    if (v && (*v < lo || *v > hi)) return std::unexpected(kOutOfRange);
    return v;
  }

  std::expected<void, std::string_view> literal(char c) {
    if (at_end()) return std::unexpected(kTooShort);
    if (peek() != c) return std::unexpected(kInvalid);
    advance();
    return {};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::expected<Timestamp, std::string_view> parse_rfc3339_impl(std::string_view text) {
  Scanner s(text);
// Declares its variables in the enclosing scope, so it cannot be wrapped in a block as
// KB_SCAN_VOID is, and each name can be used once per scope.
#define KB_SCAN(var, expr)                                  \
  auto var##_r = (expr);                                    \
  if (!var##_r) return std::unexpected(var##_r.error());    \
  [[maybe_unused]] const auto var = *var##_r
#define KB_SCAN_VOID(expr)                                  \
  do {                                                      \
    auto r_ = (expr);                                       \
    if (!r_) return std::unexpected(r_.error());            \
  } while (0)

  // Exactly four digits and no sign, so the signed years that format_timestamp can write are not
  // read back.
  KB_SCAN(year, s.digits(4));
  KB_SCAN_VOID(s.literal('-'));
  KB_SCAN(month, s.field(1, 12));
  KB_SCAN_VOID(s.literal('-'));
  KB_SCAN(day, s.field(1, 31));
  if (s.at_end()) return std::unexpected(kTooShort);
  if (s.peek() != 'T' && s.peek() != 't' && s.peek() != ' ') return std::unexpected(kInvalid);
  s.advance();
  KB_SCAN(hour, s.field(0, 23));
  KB_SCAN_VOID(s.literal(':'));
  KB_SCAN(minute, s.field(0, 59));
  KB_SCAN_VOID(s.literal(':'));
  // No leap seconds: the time line here has none to put them on.
  KB_SCAN(second, s.field(0, 59));

  std::uint32_t nanos = 0;
  if (!s.at_end() && s.peek() == '.') {
    s.advance();
    if (s.at_end()) return std::unexpected(kTooShort);
    if (!is_digit(s.peek())) return std::unexpected(kInvalid);
    int count = 0;
    while (!s.at_end() && is_digit(s.peek())) {
      // Digits past the ninth are checked and consumed but dropped, so a longer fraction is cut to
      // nanoseconds and nanos stays below 1e9.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s.peek() - '0');
      ++count;
      s.advance();
    }
    // Scales a short fraction to nanoseconds: .5 leaves 5 with count 1, and eight more factors of
    // ten make it 500,000,000.
    for (; count < 9; ++count) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  // The offset is required: a text that ends after the time is too short, not taken as UTC.
  if (s.at_end()) return std::unexpected(kTooShort);
  if (s.peek() == 'Z' || s.peek() == 'z') {
    s.advance();
  } else if (s.peek() == '+' || s.peek() == '-') {
    const bool negative = s.peek() == '-';
    s.advance();
    KB_SCAN(oh, s.field(0, 23));
    KB_SCAN_VOID(s.literal(':'));
    KB_SCAN(om, s.field(0, 59));
    // Made signed before the sign is applied, as the fields are unsigned. +02:00 gives 7200, which
    // is subtracted below, so 12:00+02:00 is 10:00 UTC.
    offset_seconds = (negative ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return std::unexpected(kInvalid);
  }
  if (!s.at_end()) return std::unexpected(kTooLong);
#undef KB_SCAN
#undef KB_SCAN_VOID

  // Asked before from_civil, which would also refuse February 30 but only with none, and the error
  // would then read as out of range. The syntax has been checked to the end by now, so trailing
  // input is reported first.
  if (day > days_in_month(year, month)) return std::unexpected(kImpossible);
  const auto local = Timestamp::from_civil(year, month, day, hour, minute, second, nanos);
  if (!local) return std::unexpected(kOutOfRange);
  // Years 0000..9999 shifted by less than a day stay well inside the range.
  const auto utc = local->plus(Duration::from_millis(-offset_seconds * 1000));
  if (!utc) return std::unexpected(kOutOfRange);
  return *utc;
}

}  // namespace

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  auto r = parse_rfc3339_impl(text);
  if (!r) return std::unexpected(std::string(r.error()));
  return *r;
}

}  // namespace kestrelbay
