/*
 * Checks calendar arithmetic, the Timestamp and Duration value types and their text forms, mostly
 * by running tables of literal cases through one loop per test. The day count and its inverse are
 * tested first, since later cases are written as civil dates. The range, rounding and ordering
 * tests follow, then formatting and RFC 3339 parsing, and at the end written text is parsed back
 * to the instant it came from. The tests share no state, only the helper that builds an instant
 * from civil fields.
 */
#include "timestamps/timestamp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kestrelbay {
namespace {

// Builds an instant for the tables below. A refused date is recorded as a non-fatal failure and a
// default Timestamp is returned, because gtest's ASSERT macros cannot be used in a function that
// returns a value.
Timestamp at(std::int64_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h = 0, std::uint32_t mi = 0,
             std::uint32_t s = 0, std::uint32_t ns = 0) {
  auto t = Timestamp::from_civil(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(t.has_value()) << y << "-" << mo << "-" << d;
  return t.value_or(Timestamp());
}

// Day 0 is 1970-01-01 and earlier dates count down from -1. The table sits on spots where an
// off-by-one would show: both sides of the 2000 leap day (11'016 and 11'017), and the step from
// year 0 back to year -1 (-719'528 to -719'529), which shows that year 0 exists.
TEST(CivilCalendar, DaysFromCivilAndBackAgreeOnKnownDates) {
  struct Case {
    std::int64_t year;
    std::uint32_t month, day;
    std::int64_t days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},        {1969, 12, 31, -1},     {2000, 3, 1, 11'017},   {2000, 2, 29, 11'016},
      {2024, 1, 31, 19'753},  {2024, 2, 29, 19'782},  {1900, 3, 1, -25'508},  {1600, 1, 1, -135'140},
      {0, 1, 1, -719'528},    {-1, 12, 31, -719'529}, {-400, 3, 1, -865'565}, {9999, 12, 31, 2'932'896},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    // The inverse starts from the table's day number, not from the result above, so matching
    // errors in the two directions cannot cancel out.
    const CivilDate back = civil_from_days(c.days);
    EXPECT_EQ(back.year, c.year) << c.days;
    EXPECT_EQ(back.month, c.month) << c.days;
    EXPECT_EQ(back.day, c.day) << c.days;
  }
}

TEST(CivilCalendar, EveryDayOfFourCenturiesRoundTripsAndIsConsecutive) {
  // 400 years span one full Gregorian cycle, leap-century rules included.
  std::int64_t expected = days_from_civil(1600, 1, 1);
  // The running count moves by one per day and is never reset from the function under test, so a
  // gap, a repeat or a wrong month length shows at the next date. The walk covers 146'097 days,
  // from -135'140 to 10'957.
  for (std::int64_t y = 1600; y < 2000; ++y) {
    for (std::uint32_t m = 1; m <= 12; ++m) {
      for (std::uint32_t d = 1; d <= days_in_month(y, m); ++d) {
        // A fatal check stops at the first bad day; otherwise a systematic error could print a
        // failure for every remaining date.
        ASSERT_EQ(days_from_civil(y, m, d), expected) << y << "-" << m << "-" << d;
        const CivilDate c = civil_from_days(expected);
        ASSERT_TRUE(c.year == y && c.month == m && c.day == d) << expected;
        ++expected;
      }
    }
  }
  EXPECT_EQ(expected, days_from_civil(2000, 1, 1));
}

// Years divisible by 100 are leap only when also divisible by 400, hence 2000 and 0 against 1900
// and -100. The negative years check that the rule holds below zero too.
TEST(CivilCalendar, LeapYearsAndMonthLengths) {
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_TRUE(is_leap_year(2024));
  EXPECT_TRUE(is_leap_year(0));
  EXPECT_TRUE(is_leap_year(-4));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_FALSE(is_leap_year(-100));
  EXPECT_FALSE(is_leap_year(2023));
  EXPECT_EQ(days_in_month(2024, 2), 29u);
  EXPECT_EQ(days_in_month(2023, 2), 28u);
  EXPECT_EQ(days_in_month(2023, 4), 30u);
  EXPECT_EQ(days_in_month(2023, 12), 31u);
}

TEST(TimestampRange, EndsOfTheRepresentableRange) {
  const Timestamp lo = Timestamp::min();
  const Timestamp hi = Timestamp::max();
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(lo.civil(), (CivilDateTime{-262143, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(hi.civil(), (CivilDateTime{262142, 12, 31, 23, 59, 59, 999'999'999}));

  // One year past either end is refused, even on the day nearest to the valid range.
  EXPECT_FALSE(Timestamp::from_civil(262143, 1, 1).has_value());
  EXPECT_FALSE(Timestamp::from_civil(-262144, 12, 31).has_value());
  EXPECT_FALSE(lo.plus_millis(-1).has_value());
  EXPECT_FALSE(hi.plus(Duration::from_millis(1)).has_value());
  EXPECT_TRUE(hi.plus_millis(-1).has_value());

  // The stored form of both ends reads back; one millisecond beyond does not.
  EXPECT_EQ(Timestamp::from_millis(lo.to_millis()), lo);
  EXPECT_FALSE(Timestamp::from_millis(lo.to_millis() - 1).has_value());
  // Unlike the low end, the high end does not come back equal: its 999'999'999 ns are stored as
  // 999 ms and return as 999'000'000 ns. That is why only the sub-second part is compared here.
  const auto hi_ms = Timestamp::from_millis(hi.to_millis());
  ASSERT_TRUE(hi_ms.has_value());
  EXPECT_EQ(hi_ms->subsec_nanos(), 999'000'000u);
  EXPECT_FALSE(Timestamp::from_millis(hi.to_millis() + 1).has_value());
  // Counts this far out lie hundreds of millions of years from the epoch and must come back empty,
  // not wrap into a plausible date.
  EXPECT_FALSE(Timestamp::from_millis(INT64_MAX).has_value());
  EXPECT_FALSE(Timestamp::from_millis(INT64_MIN).has_value());
}

TEST(TimestampFields, CivilFieldsAreRefusedOutOfBounds) {
  struct Case {
    std::int64_t y;
    std::uint32_t mo, d, h, mi, s, ns;
  };
  // Each row breaks a single field, so a refusal can only come from that field. Second 60 is
  // refused as well, which means leap seconds have no representation.
  const Case refused[] = {
      {2024, 0, 1, 0, 0, 0, 0},  {2024, 13, 1, 0, 0, 0, 0},  {2024, 1, 0, 0, 0, 0, 0},
      {2023, 2, 29, 0, 0, 0, 0}, {2024, 4, 31, 0, 0, 0, 0},  {2024, 1, 1, 24, 0, 0, 0},
      {2024, 1, 1, 0, 60, 0, 0}, {2024, 1, 1, 0, 0, 60, 0},  {2024, 1, 1, 0, 0, 0, 1'000'000'000},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(Timestamp::from_civil(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns).has_value())
        << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s << "." << c.ns;
  }
  // The accepted counterpart: the largest time of day on a real leap day, so that the limits above
  // are shown not to be too tight.
  EXPECT_TRUE(Timestamp::from_civil(2024, 2, 29, 23, 59, 59, 999'999'999).has_value());
}

// Seconds may be negative while nanos always count forward from them. So -1 s with 998'999'999 ns
// is -1.000001 ms and is stored as -2, where truncation toward zero would give -1.
TEST(TimestampMillis, StoredFormFloorsTowardThePast) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::int64_t millis;
  };
  const Case cases[] = {
      {0, 0, 0},         {0, 999'999, 0},         {0, 1'000'000, 1},
      {-1, 999'999'999, -1}, {-1, 999'000'000, -1}, {-1, 998'999'999, -2},
      {-1, 0, -1000},    {1'704'067'200, 250'000'000, 1'704'067'200'250},
  };
  for (const auto& c : cases) {
    const auto t = Timestamp::from_unix(c.seconds, c.nanos);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->to_millis(), c.millis) << c.seconds << "s " << c.nanos << "ns";
  }
  const auto minus_one = Timestamp::from_millis(-1);
  ASSERT_TRUE(minus_one.has_value());
  EXPECT_EQ(minus_one->civil(), (CivilDateTime{1969, 12, 31, 23, 59, 59, 999'000'000}));
  // One day and one millisecond before the epoch: the borrow has to pass through the time of day
  // into the date, giving December 30 and not 31.
  EXPECT_EQ(Timestamp::from_millis(-86'400'001)->civil(), (CivilDateTime{1969, 12, 30, 23, 59, 59, 999'000'000}));
}

// Both instants store as the same millisecond, 1'704'067'200'001, yet differ by 1 ns. Only the one
// that falls on a whole millisecond survives the trip through the stored form.
TEST(TimestampOrder, EqualityIncludesTheNanoseconds) {
  const Timestamp a = at(2024, 1, 1, 0, 0, 0, 1'000'000);
  const Timestamp b = at(2024, 1, 1, 0, 0, 0, 1'000'001);
  EXPECT_NE(a, b);
  EXPECT_LT(a, b);
  EXPECT_EQ(*Timestamp::from_millis(a.to_millis()), a);
  EXPECT_NE(*Timestamp::from_millis(b.to_millis()), b);
  EXPECT_LT(at(1969, 12, 31, 23, 59, 59, 999'999'999), at(1970, 1, 1));
}

TEST(TimestampArithmetic, DifferencesAreExactAndInvertAddition) {
  const Timestamp a = at(2024, 3, 1, 0, 0, 0, 100);
  const Timestamp b = at(2024, 2, 28, 23, 59, 59, 999'999'900);
  // The span crosses February 29: 100 ns to reach midnight, 86'400 s for the leap day, then 100 ns
  // more.
  const Duration d = a - b;
  EXPECT_EQ(d.seconds(), 86'400);
  EXPECT_EQ(d.subsec_nanos(), 200);
  EXPECT_EQ(b.plus(d), a);
  const Duration back = b - a;
  EXPECT_TRUE(back.is_negative());
  // A negative duration keeps its nanoseconds non-negative, so the seconds are floored:
  // -86'400.0000002 s reads as -86'401 s plus 999'999'800 ns.
  EXPECT_EQ(back.seconds(), -86'401);
  EXPECT_EQ(back.subsec_nanos(), 999'999'800);
  EXPECT_EQ(a.plus(back), b);
  // The whole range fits a duration.
  EXPECT_EQ((Timestamp::max() - Timestamp::min()).whole_millis(),
            Timestamp::max().to_millis() - Timestamp::min().to_millis());
}

// Durations truncate toward zero, whereas a Timestamp's stored form floors: -0.5 ms becomes 0
// here, but an instant half a millisecond before the epoch is stored as -1.
TEST(DurationMillis, WholeMillisecondsTruncateTowardZero) {
  struct Case {
    std::int64_t seconds, nanos, millis;
  };
  const Case cases[] = {
      {0, 1'999'900, 1},        // 1.9999 ms
      {0, -500'000, 0},         // -0.5 ms
      {0, -1'500'000, -1},      // -1.5 ms
      {-1, 0, -1000},
      {1, -1, 999},
      {0, 3'000'000'000, 3000},  // nanoseconds beyond a second are carried
      {9'223'372'036'854'775, 807'000'000, INT64_MAX},
      {-9'223'372'036'854'776, 192'000'000, INT64_MIN},
  };
  for (const auto& c : cases) {
    const auto d = Duration::from_parts(c.seconds, c.nanos);
    ASSERT_TRUE(d.has_value()) << c.seconds << "s " << c.nanos << "ns";
    EXPECT_EQ(d->whole_millis(), c.millis) << c.seconds << "s " << c.nanos << "ns";
  }
  // One millisecond more than the largest accepted row, so the count would no longer fit in 64
  // bits.
  EXPECT_FALSE(Duration::from_parts(9'223'372'036'854'775, 808'000'000).has_value());
  EXPECT_FALSE(Duration::from_parts(INT64_MAX, 0).has_value());
  // Carrying two seconds out of the nanoseconds would overflow the seconds field itself, so this
  // must be refused too.
  EXPECT_FALSE(Duration::from_parts(INT64_MAX, 2'000'000'000).has_value());
  EXPECT_EQ(Duration::from_millis(INT64_MIN).whole_millis(), INT64_MIN);
  // The debug text exposes the floored pair: -1 ms is held as -1 s plus 999'000'000 ns.
  EXPECT_EQ(Duration::from_millis(-1).debug_string(), "TimeDelta { secs: -1, nanos: 999000000 }");
  EXPECT_EQ(Duration::from_millis(3'600'000).debug_string(), "TimeDelta { secs: 3600, nanos: 0 }");
}

TEST(TimestampText, EveryFormWritesTheSameInstant) {
  struct Case {
    Timestamp t;
    const char* message;
    const char* debug;
    const char* catalog;
    // Carries milliseconds at most: 250'000 ns leaves no fraction at all, while the catalog form
    // writes .000250.
    const char* exchange;
    const char* seconds;
    const char* wall;
  };
  // Apart from the seconds form, a fraction takes the shortest of 3, 6 or 9 digits that holds the
  // value and vanishes when zero. Years are padded to four digits, with a minus sign below zero
  // and a plus sign above 9999.
  const Case cases[] = {
      {at(2024, 1, 31), "2024-01-31 00:00:00 UTC", "2024-01-31T00:00:00Z", "2024-01-31T00:00:00+00:00",
       "2024-01-31T00:00:00Z", "2024-01-31T00:00:00Z", "2024-01-31T00:00:00"},
      {at(2024, 1, 1, 0, 0, 0, 250'000'000), "2024-01-01 00:00:00.250 UTC", "2024-01-01T00:00:00.250Z",
       "2024-01-01T00:00:00.250+00:00", "2024-01-01T00:00:00.250Z", "2024-01-01T00:00:00Z",
       "2024-01-01T00:00:00.250"},
      {at(2024, 1, 1, 0, 0, 0, 250'000), "2024-01-01 00:00:00.000250 UTC", "2024-01-01T00:00:00.000250Z",
       "2024-01-01T00:00:00.000250+00:00", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z",
       "2024-01-01T00:00:00.000250"},
      {at(1999, 12, 31, 23, 59, 59, 1), "1999-12-31 23:59:59.000000001 UTC", "1999-12-31T23:59:59.000000001Z",
       "1999-12-31T23:59:59.000000001+00:00", "1999-12-31T23:59:59Z", "1999-12-31T23:59:59Z",
       "1999-12-31T23:59:59.000000001"},
      {at(7, 3, 4, 5, 6, 7, 8'000'000), "0007-03-04 05:06:07.008 UTC", "0007-03-04T05:06:07.008Z",
       "0007-03-04T05:06:07.008+00:00", "0007-03-04T05:06:07.008Z", "0007-03-04T05:06:07Z",
       "0007-03-04T05:06:07.008"},
      {at(-1, 12, 31), "-0001-12-31 00:00:00 UTC", "-0001-12-31T00:00:00Z", "-0001-12-31T00:00:00+00:00",
       "-0001-12-31T00:00:00Z", "-0001-12-31T00:00:00Z", "-0001-12-31T00:00:00"},
      {at(10000, 1, 1), "+10000-01-01 00:00:00 UTC", "+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00+00:00",
       "+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00"},
      {Timestamp::min(), "-262143-01-01 00:00:00 UTC", "-262143-01-01T00:00:00Z", "-262143-01-01T00:00:00+00:00",
       "-262143-01-01T00:00:00Z", "-262143-01-01T00:00:00Z", "-262143-01-01T00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timestamp_message_text(c.t), c.message);
    // The fmt formatter has to agree with the message text, so logging an instant directly gives
    // the same wording.
    EXPECT_EQ(fmt::format("{}", c.t), c.message);
    EXPECT_EQ(timestamp_debug_text(c.t), c.debug);
    EXPECT_EQ(catalog_timestamp_text(c.t), c.catalog);
    EXPECT_EQ(exchange_timestamp_text(c.t), c.exchange);
    EXPECT_EQ(timestamp_seconds_text(c.t), c.seconds);
    EXPECT_EQ(wall_clock_text(c.t), c.wall);
  }
  // A fixed digit count truncates and does not round, so 1'500 ns gives .000001, and it still
  // writes six zeros for a whole second.
  EXPECT_EQ(format_timestamp(at(2024, 1, 1, 0, 0, 0, 1'500), 'T', FractionDigits::Micros6, "Z"),
            "2024-01-01T00:00:00.000001Z");
  EXPECT_EQ(format_timestamp(at(2024, 1, 1), 'T', FractionDigits::Micros6, "Z"), "2024-01-01T00:00:00.000000Z");
}

TEST(Rfc3339, AcceptedSpellingsGiveTheUtcInstant) {
  struct Case {
    const char* text;
    Timestamp expected;
  };
  // The offset is subtracted to reach UTC: 06:00 at +05:30 is 00:30, and 01:00 on March 1 at
  // +02:00 is 23:00 on February 29. The shift may also leave the four-digit years, to -1 or 10000.
  // Fraction digits past the ninth are dropped, not rounded.
  const Case cases[] = {
      {"2024-01-01T00:00:00Z", at(2024, 1, 1)},
      {"2024-01-01T00:00:00+00:00", at(2024, 1, 1)},
      {"2024-01-01T00:00:00-00:00", at(2024, 1, 1)},
      {"2024-01-01t00:00:00z", at(2024, 1, 1)},
      {"2024-01-01 00:00:00Z", at(2024, 1, 1)},
      {"2024-01-01T06:00:00+05:30", at(2024, 1, 1, 0, 30)},
      {"2024-01-01T00:00:00-07:00", at(2024, 1, 1, 7)},
      {"2024-03-01T01:00:00+02:00", at(2024, 2, 29, 23)},
      {"2024-01-01T00:00:00.25Z", at(2024, 1, 1, 0, 0, 0, 250'000'000)},
      {"2024-01-01T00:00:00.250+00:00", at(2024, 1, 1, 0, 0, 0, 250'000'000)},
      {"2024-01-01T00:00:00.000000001Z", at(2024, 1, 1, 0, 0, 0, 1)},
      {"2024-01-01T00:00:00.1234567899999Z", at(2024, 1, 1, 0, 0, 0, 123'456'789)},
      {"0000-01-01T00:00:00+01:00", at(-1, 12, 31, 23)},
      {"9999-12-31T23:59:59.999-23:59", at(10000, 1, 1, 23, 58, 59, 999'000'000)},
      {"2024-02-29T12:00:00Z", at(2024, 2, 29, 12)},
  };
  for (const auto& c : cases) {
    const auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(Rfc3339, RefusalsNameTheReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Text that stops while still well formed is premature; a wrong character is reported as such,
  // even where a digit is merely absent, as in 2024-1-01. A field beyond its fixed limit, such as
  // day 32, is out of range, while a day that only its month lacks, such as 2023-02-29, gets the
  // last reason.
  const Case cases[] = {
      {"", "premature end of input"},
      {"2024-01-01", "premature end of input"},
      {"2024-01-01T00:00:00", "premature end of input"},
      {"2024-01-01T00:00:00.", "premature end of input"},
      {"2024-01-01T00:00:00+05", "premature end of input"},
      {"2024-01-0", "premature end of input"},
      {"2024-01-01T00:00:00Z ", "trailing input"},
      {"2024-01-01T00:00:00ZZ", "trailing input"},
      {"2024-01-01T00:00:00+00:00:00", "trailing input"},
      {"2024-1-01T00:00:00Z", "input contains invalid characters"},
      {"2024/01/01T00:00:00Z", "input contains invalid characters"},
      {"2024-01-01X00:00:00Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00.Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00UTC", "input contains invalid characters"},
      {"2024-01-01T00:00:00+0500", "input contains invalid characters"},
      {" 2024-01-01T00:00:00Z", "input contains invalid characters"},
      {"+2024-01-01T00:00:00Z", "input contains invalid characters"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-00-01T00:00:00Z", "input is out of range"},
      {"2024-01-32T00:00:00Z", "input is out of range"},
      {"2024-01-01T24:00:00Z", "input is out of range"},
      {"2024-01-01T00:60:00Z", "input is out of range"},
      {"2024-12-31T23:59:60Z", "input is out of range"},
      {"2024-01-01T00:00:00+24:00", "input is out of range"},
      {"2024-01-01T00:00:00+05:60", "input is out of range"},
      {"2023-02-29T00:00:00Z", "no possible date and time matching input"},
      {"2024-04-31T00:00:00Z", "no possible date and time matching input"},
  };
  for (const auto& c : cases) {
    const auto r = parse_rfc3339(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.reason) << c.text;
  }
}

TEST(Rfc3339, WrittenFormsReadBack) {
  // The samples stay within years 0 to 9999, because the parser refuses a leading sign and the
  // writers put one on years outside that span.
  const Timestamp samples[] = {
      at(2024, 1, 1),
      at(2024, 1, 1, 0, 0, 0, 250'000'000),
      at(2024, 2, 29, 23, 59, 59, 999'000'000),
      at(1900, 1, 1, 12, 0, 0, 1),
      at(1969, 12, 31, 23, 59, 59, 999'999'999),
      at(9999, 12, 31, 23, 59, 59, 999'999'999),
      at(0, 1, 1),
  };
  for (const Timestamp t : samples) {
    EXPECT_EQ(parse_rfc3339(catalog_timestamp_text(t)), t) << catalog_timestamp_text(t);
    EXPECT_EQ(parse_rfc3339(timestamp_debug_text(t)), t) << timestamp_debug_text(t);
    // The exchange form drops anything below a millisecond, so the instant is first reduced to its
    // stored form; comparing with the original would fail for samples such as the one with 1 ns.
    const Timestamp millis = *Timestamp::from_millis(t.to_millis());
    EXPECT_EQ(parse_rfc3339(exchange_timestamp_text(millis)), millis) << exchange_timestamp_text(millis);
  }
}

}  // namespace
}  // namespace kestrelbay
