/*
 * Parses, prints and steps periods that are either a fixed duration or a number of calendar
 * months; the two kinds are never converted into each other. Parsing sums the date and time parts
 * of a text into one set of totals and refuses a mix of kinds. Grid arithmetic rests on add_steps,
 * which computes a step directly from the start instant. The month searches, the alignment checks
 * and the grid inference test their candidates against it, because dividing month counts ignores
 * days and the clamping at month ends.
 */
#include "types/period.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "text/utf8.hpp"

namespace kestrelbay {

namespace {

constexpr std::int64_t kMillisPerSecond = 1000;
constexpr std::int64_t kMillisPerMinute = 60 * kMillisPerSecond;
constexpr std::int64_t kMillisPerHour = 60 * kMillisPerMinute;
constexpr std::int64_t kMillisPerDay = 24 * kMillisPerHour;
constexpr std::int64_t kMillisPerWeek = 7 * kMillisPerDay;

// ---- white space at the ends of a UTF-8 text ----

bool is_unicode_white_space(std::uint32_t cp) {
  // U+200B, the zero width space, lies just past the 0x2000 range and so is not trimmed.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point starting at byte `at` and its length; a malformed sequence
// reads as one byte that is not white space.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
  // The lead byte is read unchecked, so `at` must be below s.size().
  const auto b0 = static_cast<unsigned char>(s[at]);
  auto cont = [&](std::size_t i) -> int {
    // -1 marks a missing or wrong byte; it cannot clash with a payload, which is 0 to 63.
    if (at + i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[at + i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  const std::size_t len = text::utf8_sequence_length(b0);
  if (len == 1) return {b0, 1};
  if (len == 0) return {0xFFFD, 1};
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four.
  std::uint32_t cp = b0 & (0x7Fu >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const int c = cont(i);
    if (c < 0) return {0xFFFD, 1};
    cp = (cp << 6) | static_cast<std::uint32_t>(c);
  }
  return {cp, len};
}

// The result is a view into s and lives no longer than the text behind it.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto [cp, len] = decode_at(s, begin);
    if (!is_unicode_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Steps back over continuation bytes to find where the last character begins. For U+3000,
    // bytes E3 80 80, start moves back two bytes to E3 and the whole character goes at once.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const auto [cp, len] = decode_at(s, start);
    // The decoded character must end exactly at `end`; if it does not, the tail is malformed and
    // is kept.
    if (start + len != end || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// ---- ISO 8601 reader ----

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Digits only, leading zeros allowed, fitting signed 64 bits.
std::optional<std::int64_t> plain_integer(std::string_view digits) {
  // Also catches seconds with no whole part: in PT.5S the digits before the point are empty, so
  // the text is refused.
  if (digits.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : digits) {
    // A point fails here, so a fraction is accepted for seconds alone and PT1.5H is malformed.
    if (!is_ascii_digit(c)) return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) return std::nullopt;
  }
  return v;
}

// Adds n * unit to total. On false the total may hold a wrapped sum, so the caller must give it
// up.
bool add_product(std::int64_t& total, std::int64_t n, std::int64_t unit) {
  std::int64_t p = 0;
  return !__builtin_mul_overflow(n, unit, &p) && !__builtin_add_overflow(total, p, &total);
}

// Sums shared by both parts of one text. The flags record which units were named even when their
// count is zero, so P0M stays a month period and P0D a fixed one; `any` tells a bare P from a zero
// period.
struct Totals {
  std::int64_t months = 0;
  std::int64_t millis = 0;
  bool calendar = false;
  bool fixed = false;
  bool any = false;
};

// Reads one part (date or time) into the totals; false when it is malformed.
bool read_part(std::string_view part, bool time_part, Totals& totals) {
  std::size_t i = 0;
  // Each turn reads one number and its unit letter. Repeated units add up: P1D1D is two days.
  while (i < part.size()) {
    const std::size_t number_begin = i;
    while (i < part.size() && (is_ascii_digit(part[i]) || part[i] == '.')) ++i;
    const std::string_view number = part.substr(number_begin, i - number_begin);
    if (number.empty() || i >= part.size()) return false;
    char unit = part[i++];
    // Unit letters may be lower case, unlike P and T, which parse_iso8601 looks for as capitals.
    if (unit >= 'a' && unit <= 'z') unit = static_cast<char>(unit - 'a' + 'A');
    if (unit < 'A' || unit > 'Z') return false;
    totals.any = true;

    if (time_part && unit == 'S') {
      std::int64_t ms = 0;
      const std::size_t point = number.find('.');
      if (point == std::string_view::npos) {
        auto w = plain_integer(number);
        if (!w || !add_product(ms, *w, kMillisPerSecond)) return false;
      } else {
        auto w = plain_integer(number.substr(0, point));
        const std::string_view frac = number.substr(point + 1);
        // More than three digits are refused, so nothing finer than a millisecond is rounded away.
        if (!w || frac.empty() || frac.size() > 3) return false;
        // Padding turns the digits into milliseconds: in 1.5 the fraction 5 becomes 500, and ms
        // ends at 1500.
        std::string padded(frac);
        padded.resize(3, '0');
        auto f = plain_integer(padded);
        if (!f || !add_product(ms, *w, kMillisPerSecond) || __builtin_add_overflow(ms, *f, &ms)) return false;
      }
      if (__builtin_add_overflow(totals.millis, ms, &totals.millis)) return false;
      totals.fixed = true;
      continue;
    }

    auto n = plain_integer(number);
    if (!n) return false;
    bool ok = false;
    // M means months in the date part and minutes in the time part, so each part has its own unit
    // table.
    if (!time_part) {
      switch (unit) {
        case 'Y': ok = add_product(totals.months, *n, 12); totals.calendar = true; break;
        case 'M': ok = add_product(totals.months, *n, 1); totals.calendar = true; break;
        case 'W': ok = add_product(totals.millis, *n, kMillisPerWeek); totals.fixed = true; break;
        case 'D': ok = add_product(totals.millis, *n, kMillisPerDay); totals.fixed = true; break;
        default: return false;
      }
    } else {
      switch (unit) {
        case 'H': ok = add_product(totals.millis, *n, kMillisPerHour); break;
        case 'M': ok = add_product(totals.millis, *n, kMillisPerMinute); break;
        default: return false;
      }
      totals.fixed = true;
    }
    if (!ok) return false;
  }
  return true;
}

// The calendar month index of an instant (12 * year + month), days ignored.
std::int64_t month_index(Timestamp t) {
  const CivilDateTime c = t.civil();
  return 12 * static_cast<std::int64_t>(c.year) + static_cast<std::int64_t>(c.month);
}

// A duration as whole seconds with an exact fraction: "PT3600S", "PT1.5S",
// "P0D". Used only in the grid-inference message.
std::string seconds_duration_text(Duration d) {
  if (d.is_zero()) return "P0D";
  std::int64_t secs = d.seconds();
  std::int64_t nanos = d.subsec_nanos();
  std::string sign;
  if (d.is_negative()) {
    sign = "-";
    // The seconds are taken as rounded down, with the nanoseconds counting up from them. So -1.5 s
    // is -2 s plus 500000000 ns; it turns into 1 s and 500000000 ns behind a minus sign,
    // "-PT1.5S".
    if (nanos > 0) {
      secs = -(secs + 1);
      nanos = 1'000'000'000 - nanos;
    } else {
      secs = -secs;
    }
  }
  std::string fraction;
  if (nanos > 0) {
    // Nine digits keep the leading zeros: 5000000 ns gives .005000000, then .005.
    fraction = fmt::format(".{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
  }
  return fmt::format("{}PT{}{}S", sign, secs, fraction);
}

}  // namespace

// ---- text form ----

std::string Period::to_iso8601() const {
  if (kind_ == Kind::Months) {
    // Held in 64 bits so that -2147483648 months still has a magnitude.
    const std::int64_t n = months_;
    const auto m = static_cast<std::uint64_t>(std::llabs(n));
    const char* sign = n < 0 ? "-" : "";
    // Whole years print as years and everything else as months: 24 gives P2Y, 18 gives P18M and 0
    // gives P0M.
    if (n != 0 && m % 12 == 0) return fmt::format("{}P{}Y", sign, m / 12);
    return fmt::format("{}P{}M", sign, m);
  }
  const std::int64_t t = whole_millis();
  const char* sign = t < 0 ? "-" : "";
  // Unsigned so that the most negative count still has a magnitude.
  const std::uint64_t a = t < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(t) : static_cast<std::uint64_t>(t);
  // Days are the largest unit written, so P1W prints as P7D. 5400000 ms leaves 0 days, 1 hour and
  // 30 minutes, hence PT1H30M.
  const std::uint64_t days = a / kMillisPerDay;
  std::uint64_t r = a % kMillisPerDay;
  const std::uint64_t hours = r / kMillisPerHour;
  r %= kMillisPerHour;
  const std::uint64_t minutes = r / kMillisPerMinute;
  r %= kMillisPerMinute;
  const std::uint64_t seconds = r / kMillisPerSecond;
  const std::uint64_t millis = r % kMillisPerSecond;

  std::string date = days >= 1 ? fmt::format("{}D", days) : std::string();
  std::string time;
  if (hours >= 1) time += fmt::format("{}H", hours);
  if (minutes >= 1) time += fmt::format("{}M", minutes);
  if (seconds >= 1 || millis >= 1) {
    if (millis == 0) {
      time += fmt::format("{}S", seconds);
    } else {
      // Three digits keep the leading zeros: 50 ms becomes 050, then 05, and prints as PT0.05S.
      std::string frac = fmt::format("{:03}", millis);
      while (frac.back() == '0') frac.pop_back();
      time += fmt::format("{}.{}S", seconds, frac);
    }
  }
  std::string out = fmt::format("{}P{}", sign, date);
  if (!time.empty()) {
    out += "T" + time;
  } else if (date.empty()) {
    // A period needs at least one unit, so zero prints as PT0S.
    out += "T0S";
  }
  return out;
}

Result<Period> Period::parse_iso8601(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  auto invalid = [&] { return fail(CoreError::invalid(fmt::format("invalid ISO-8601 period '{}'", trimmed))); };

  std::string_view rest = trimmed;
  // One leading minus covers the whole period; the numbers inside carry no sign of their own.
  bool negative = false;
  if (!rest.empty() && rest.front() == '-') {
    negative = true;
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() != 'P') return invalid();
  rest.remove_prefix(1);

  // Without a T the whole rest is the date part. PT gives two empty parts, which read_part accepts
  // and the check of `any` then refuses.
  const std::size_t t = rest.find('T');
  const std::string_view date_part = rest.substr(0, t);
  const std::string_view time_part = t == std::string_view::npos ? std::string_view() : rest.substr(t + 1);

  Totals totals;
  if (!read_part(date_part, false, totals) || !read_part(time_part, true, totals)) return invalid();
  if (totals.calendar && totals.fixed) {
    return fail(CoreError::invalid(
        fmt::format("ISO-8601 period '{}' mixes calendar (Y/M) and fixed (D/H/M/S) units", trimmed)));
  }
  if (!totals.any) return invalid();
  // The totals are sums of unsigned counts and so never negative, which means negating them cannot
  // overflow.
  if (totals.fixed) return fixed_millis(negative ? -totals.millis : totals.millis);
  const std::int64_t months_total = negative ? -totals.months : totals.months;
  // A month count is 32 bits wide: P178956971Y would be 2147483652 months and is refused.
  if (months_total < INT32_MIN || months_total > INT32_MAX) return invalid();
  return months(static_cast<std::int32_t>(months_total));
}

std::string Period::debug_string() const {
  if (kind_ == Kind::Months) return fmt::format("Months({})", months_);
  return fmt::format("Fixed({})", duration_.debug_string());
}

// ---- grid arithmetic ----

std::optional<Timestamp> Period::add_steps(Timestamp t, std::int64_t n) const noexcept {
  if (kind_ == Kind::Fixed) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(n, whole_millis(), &product) || product == INT64_MIN) return std::nullopt;
    return t.plus_millis(product);
  }
  std::int64_t product = 0;
  if (__builtin_mul_overflow(n, static_cast<std::int64_t>(months_), &product)) return std::nullopt;
  // Bounding the product also keeps the month index below far from 64-bit overflow.
  if (product > INT32_MAX || product < -static_cast<std::int64_t>(INT32_MAX)) return std::nullopt;
  if (product == 0) return t;
  const CivilDateTime c = t.civil();
  // Counts months from January of year 0. One month after 31 January 2023 is 2023 * 12 + 0 + 1 =
  // 24277, which is year 2023 and month 2.
  const std::int64_t index = static_cast<std::int64_t>(c.year) * 12 + (c.month - 1) + product;
  // Integer division truncates toward zero, so a negative index is rounded down by hand: -1 gives
  // year -1 and month -1 + 12 + 1 = 12.
  const std::int64_t year = index >= 0 ? index / 12 : -((-index + 11) / 12);
  const auto month = static_cast<std::uint32_t>(index - year * 12 + 1);
  if (year < Timestamp::kMinYear || year > Timestamp::kMaxYear) return std::nullopt;
  // The day is cut from the day of t, not from an earlier step. Two monthly steps from 31 January
  // therefore reach 31 March, while stepping again from the cut 28 February would reach 28 March.
  const std::uint32_t day = std::min(c.day, days_in_month(year, month));
  return Timestamp::from_civil(year, month, day, c.hour, c.minute, c.second, c.nanos);
}

// The largest k whose step is not after t; 0 when t is not after start or the period is not
// positive.
std::int64_t Period::steps_between(Timestamp start, Timestamp t) const noexcept {
  if (t <= start) return 0;
  if (kind_ == Kind::Fixed) {
    const std::int64_t s = whole_millis();
    if (s <= 0) return 0;
    return (t - start).whole_millis() / s;
  }
  const std::int64_t m = months_;
  if (m <= 0) return 0;
  const std::int64_t d = month_index(t) - month_index(start);
  // A first estimate that ignores days. From 31 January to 27 February 2023 it is 1, but that step
  // lands on 28 February, so the loop lowers it to 0.
  std::int64_t k = d > 0 ? d / m : 0;
  while (k > 0) {
    const auto at = add_steps(start, k);
    if (at && *at <= t) break;
    --k;
  }
  // Moves up while the next step still fits, and also stops where the next step has no
  // representable date.
  while (true) {
    const auto next = add_steps(start, k + 1);
    if (!next || *next > t) break;
    ++k;
  }
  return k;
}

// The smallest k whose step reaches t, meaningful for a positive period: with hourly steps, both
// 90 and 120 minutes need 2.
std::int64_t Period::steps_to_cover(Timestamp start, Timestamp t) const noexcept {
  if (t <= start) return 0;
  const std::int64_t k = steps_between(start, t);
  const auto at = add_steps(start, k);
  return (!at || *at < t) ? k + 1 : k;
}

// Unlike steps_between, refuses an instant that falls between two steps.
Result<std::int64_t> Period::index_of(Timestamp start, Timestamp t) const {
  auto placement = [&](std::string_view relation) {
    return fail(CoreError::invalid(fmt::format("timestamp {} is {} the {} grid starting at {}",
                                               timestamp_message_text(t), relation, to_iso8601(),
                                               timestamp_message_text(start))));
  };
  if (t < start) return placement("before");
  if (kind_ == Kind::Months) {
    const std::int64_t m = months_;
    if (m < 1) return fail(CoreError::invalid("period must be strictly positive"));
    const std::int64_t d = month_index(t) - month_index(start);
    // A whole number of month steps is needed but not enough, since day and time of day must match
    // too. From 31 January 2023, 28 February is index 1 and 27 February is not aligned.
    if (d % m == 0) {
      const std::int64_t k = d / m;
      if (add_steps(start, k) == t) return k;
    }
    return placement("not aligned to");
  }
  const std::int64_t s = whole_millis();
  if (s < 1) return fail(CoreError::invalid("period must be strictly positive"));
  const std::int64_t l = (t - start).whole_millis();
  if (l % s == 0) {
    const std::int64_t k = l / s;
    // The division works on whole milliseconds, so this comparison is what rejects an instant a
    // few nanoseconds off the grid.
    if (add_steps(start, k) == t) return k;
  }
  return placement("not aligned to");
}

// This period is the divisor and span the dividend: one hour in a span of one day gives 24.
Result<std::int64_t> Period::steps_in(const Period& span) const {
  // A month has no fixed length, so no ratio exists between the two kinds.
  if (kind_ != span.kind_) {
    return fail(CoreError::invalid(
        fmt::format("cannot combine periods of different kinds: {} and {}", to_iso8601(), span.to_iso8601())));
  }
  const std::int64_t p = kind_ == Kind::Months ? months_ : whole_millis();
  const std::int64_t q = kind_ == Kind::Months ? span.months_ : span.whole_millis();
  if (p < 1) return fail(CoreError::invalid("period must be strictly positive"));
  if (q >= 1 && q % p == 0) return q / p;
  return fail(CoreError::invalid(
      fmt::format("{} is not a positive integer multiple of {}", span.to_iso8601(), to_iso8601())));
}

std::expected<std::uint64_t, std::string> steps_in_span(const Period& span, const Period& step) {
  // The step is the receiver, the reverse of the parameter order. A successful count is at least
  // 1, so the unsigned cast below keeps it.
  auto r = step.steps_in(span);
  if (!r) return std::unexpected(r.error().message());
  return static_cast<std::uint64_t>(*r);
}

// Tells whether a grid restarted at step `offset` repeats the original for `count` instants.
// Monthly from 31 January 2023 with offset 1, the restart is 28 February and continues to 28 March
// where the original has 31 March, so 3 instants or even 2 are not stable.
bool Period::is_stable_from(Timestamp start, std::uint64_t offset, std::uint64_t count) const noexcept {
  if (kind_ == Kind::Fixed) return true;
  if (offset == 0 || count < 2) return true;
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return true;  // start + offset steps is nothing
  const auto off = static_cast<std::int64_t>(offset);
  const auto a = add_steps(start, off);
  if (!a) return true;
  // The day was not cut, so both grids clamp from the same day of the month and agree throughout.
  if (a->civil().day == start.civil().day) return true;
  // A cut day can still agree for a while: yearly from 29 February 2024 with offset 1, the
  // instants of 2025 to 2027 match, and count 4 fails at 2028, a leap year.
  for (std::uint64_t i = 1; i < count; ++i) {
    const auto step = static_cast<std::int64_t>(std::min<std::uint64_t>(i, INT64_MAX));
    const auto restarted = add_steps(*a, step);
    std::int64_t unshifted_index = 0;
    const auto unshifted = __builtin_add_overflow(off, step, &unshifted_index)
                               ? std::nullopt
                               : add_steps(start, unshifted_index);
    if (restarted.has_value() != unshifted.has_value()) return false;
    // Both out of range: every later step lies further out, so all pass.
    if (!restarted) return true;
    if (*restarted != *unshifted) return false;
  }
  return true;
}

// Tries the first gap as a fixed duration, then as whole months, and accepts a candidate only if
// it reproduces every timestamp. The fixed kind wins a tie: 1 January and 1 February alone give 31
// days, not one month.
std::expected<Period, std::string> Period::infer_from_timestamps(std::span<const Timestamp> ts) {
  const std::size_t n = ts.size();
  if (n < 2) {
    return std::unexpected(fmt::format(
        "cannot infer a resolution from {} timestamp(s): a grid needs at least two to have a step. Construct with "
        "an explicit resolution instead.",
        n));
  }
  const Duration delta = ts[1] - ts[0];
  if (delta.is_zero() || delta.is_negative()) {
    return std::unexpected(fmt::format("timestamps must be strictly increasing, but index 1 ({}) is not after index 0 ({})",
                                       timestamp_message_text(ts[1]), timestamp_message_text(ts[0])));
  }

  // The first index at which the grid of `step` from ts[0] misses, or n.
  auto first_miss = [&](const Period& step) -> std::size_t {
    for (std::size_t k = 1; k < n; ++k) {
      // A step with no representable date is an empty optional, which differs from any timestamp
      // and so counts as a miss.
      if (step.add_steps(ts[0], static_cast<std::int64_t>(k)) != ts[k]) return k;
    }
    return n;
  };

  const Period fixed_step = fixed(delta);
  std::size_t g = first_miss(fixed_step);
  if (g == n) return fixed_step;

  const std::int64_t d = month_index(ts[1]) - month_index(ts[0]);
  // For the first days of January, February and March 2023, the 31-day step misses index 2,
  // landing on 4 March; d is 1 and the monthly grid fits.
  if (d >= 1 && d <= INT32_MAX) {
    const Period monthly = months(static_cast<std::int32_t>(d));
    const std::size_t r = first_miss(monthly);
    if (r == n) return monthly;
    // Reports the index reached by whichever candidate matched further.
    g = std::max(g, r);
  }

  const auto landing = fixed_step.add_steps(ts[0], static_cast<std::int64_t>(g));
  return std::unexpected(fmt::format(
      "timestamps are not on a regular grid: index {} is {}, but a grid stepping from index 0 ({}) by {} lands on "
      "{}. These instants need an explicit timeline -- store them as a NonSequentialTimeSeries (or, if each value "
      "holds until the next, a PersistentTimeSeries).",
      g, timestamp_message_text(ts[g]), timestamp_message_text(ts[0]), seconds_duration_text(delta),
      landing ? timestamp_message_text(*landing) : std::string("an unrepresentable date")));
}

// ---- Spacing ----

std::string Spacing::debug_string() const {
  if (const Period* p = period()) return fmt::format("Regular({})", p->debug_string());
  // Relies on a spacing without a period having a timestamps hash, as the pointer is used
  // unchecked.
  return fmt::format("Irregular([{}])", fmt::join(timestamps_hash()->bytes, ", "));
}

}  // namespace kestrelbay
