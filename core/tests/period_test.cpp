/*
 * These tests pin down the `Period` value, which is either a count of calendar months or a fixed
 * duration, and the `Spacing` that wraps one. They go from ISO-8601 text out and in, through
 * equality and hashing, to the grid arithmetic that steps from a start instant, counts steps,
 * finds an index and infers a period from timestamps. Nearly every test is a table of cases run
 * through one loop, with the failing input streamed into the message. The helpers at the top build
 * the instants and the expected error texts. The tests share no mutable state, so they can run in
 * any order.
 */
#include "types/period.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace kestrelbay {
namespace {

// Both constants are in milliseconds, the unit `fixed_millis` and `plus_millis` take: 60 x 60 x
// 1'000 = 3'600'000.
constexpr std::int64_t kHour = 3'600'000;
// 24 x kHour. It stands for a fixed 24 hours, with no calendar meaning.
constexpr std::int64_t kDay = 86'400'000;

// Builds a UTC instant from civil fields. `ns` is the part of the second in nanoseconds, so
// 250'000'000 means a quarter of a second.
Timestamp at(std::int64_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h = 0, std::uint32_t mi = 0,
             std::uint32_t s = 0, std::uint32_t ns = 0) {
  auto t = Timestamp::from_civil(y, mo, d, h, mi, s, ns);
  // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and this
  // one must return a Timestamp. A bad date therefore records a failure and the test goes on with
  // the default instant.
  EXPECT_TRUE(t.has_value()) << y << "-" << mo << "-" << d;
  return t.value_or(Timestamp());
}

// Makes fixed periods finer than a millisecond, which `fixed_millis` cannot express. The result of
// `from_parts` is dereferenced without a check, so pass only parts that form a duration; zero
// seconds with negative nanos does.
Period fixed_parts(std::int64_t seconds, std::int64_t nanos) { return Period::fixed(*Duration::from_parts(seconds, nanos)); }

// `text` is what the reader quotes back: the input after its outer whitespace has been trimmed,
// not the raw argument.
std::string invalid_message(const std::string& text) { return "invalid parameter: invalid ISO-8601 period '" + text + "'"; }
// The reader's other refusal, for text whose tokens are each well formed but belong to both kinds
// of unit.
std::string mixing_message(const std::string& text) {
  return "invalid parameter: ISO-8601 period '" + text + "' mixes calendar (Y/M) and fixed (D/H/M/S) units";
}

// Months are written as years when the count is a nonzero multiple of 12 and otherwise stay whole,
// so 18 gives P18M and not P1Y6M. Fixed periods split into days, hours, minutes and seconds,
// leaving out zero parts and trailing zeros of the fraction. Weeks are written as days.
TEST(PeriodWriter, CanonicalTexts) {
  struct Case {
    Period period;
    const char* text;
  };
  // For example 90'061'001 ms is 86'400'000 + 3'600'000 + 60'000 + 1'001, hence P1DT1H1M1.001S.
  // The two minimum values matter because their magnitude does not fit the signed type they are
  // stored in, so a writer that simply negated them would overflow.
  const Case cases[] = {
      {Period::months(12), "P1Y"},
      {Period::months(24), "P2Y"},
      {Period::months(18), "P18M"},
      {Period::months(0), "P0M"},
      {Period::months(1), "P1M"},
      {Period::months(-1), "-P1M"},
      {Period::months(-12), "-P1Y"},
      {Period::months(-24), "-P2Y"},
      {Period::months(INT32_MIN), "-P2147483648M"},
      {Period::months(INT32_MAX), "P2147483647M"},
      {Period::months(2'147'483'640), "P178956970Y"},
      {Period::fixed_millis(0), "PT0S"},
      {Period::fixed_millis(1), "PT0.001S"},
      {Period::fixed_millis(50), "PT0.05S"},
      {Period::fixed_millis(500), "PT0.5S"},
      {Period::fixed_millis(1'250), "PT1.25S"},
      {Period::fixed_millis(1'500), "PT1.5S"},
      {Period::fixed_millis(59'999), "PT59.999S"},
      {Period::fixed_millis(60'000), "PT1M"},
      {Period::fixed_millis(900'000), "PT15M"},
      {Period::fixed_millis(kHour), "PT1H"},
      {Period::fixed_millis(5'400'000), "PT1H30M"},
      {Period::fixed_millis(kHour + 1'000), "PT1H1S"},
      {Period::fixed_millis(kDay - 1), "PT23H59M59.999S"},
      {Period::fixed_millis(kDay), "P1D"},
      {Period::fixed_millis(kDay + 1), "P1DT0.001S"},
      {Period::fixed_millis(129'600'000), "P1DT12H"},
      {Period::fixed_millis(604'800'000), "P7D"},
      {Period::fixed_millis(90'061'001), "P1DT1H1M1.001S"},
      {Period::fixed_millis(-kHour), "-PT1H"},
      {Period::fixed_millis(-1), "-PT0.001S"},
      {Period::fixed_millis(INT64_MAX), "P106751991167DT7H12M55.807S"},
      {Period::fixed_millis(INT64_MIN), "-P106751991167DT7H12M55.808S"},
      // Finer parts than a millisecond are truncated toward zero.
      {fixed_parts(0, 1'999'900), "PT0.001S"},
      {fixed_parts(0, -500'000), "PT0S"},
      {fixed_parts(0, -1'500'000), "-PT0.001S"},
  };
  for (const auto& c : cases) {
    // The failure message uses the debug form because it shows the nanoseconds, which the ISO text
    // truncates away.
    EXPECT_EQ(c.period.to_iso8601(), c.text) << c.period.debug_string();
    // The fmt formatter is a second way to the same text and must not drift from `to_iso8601`.
    EXPECT_EQ(fmt::format("{}", c.period), c.text);
  }
}

// The reader is more lenient than the writer: it trims outer whitespace, Unicode spaces included,
// takes unit letters in either case, lets units come in any order and adds up repeated ones. A
// leading minus applies to the whole period.
TEST(PeriodReader, AcceptedSpellings) {
  struct Case {
    const char* text;
    Period expected;
  };
  // P2W3D is 14 + 3 = 17 days, PT1M1H is 1 + 60 = 61 minutes and P1M1Y is 1 + 12 = 13 months. A T
  // with nothing after it is accepted once a date part has been read, as in P1DT. The largest
  // fixed value, 9223372036854775.807 s, is exactly INT64_MAX milliseconds.
  const Case cases[] = {
      {"PT1H", Period::fixed_millis(kHour)},
      {"  PT1H", Period::fixed_millis(kHour)},
      {"PT1H\n", Period::fixed_millis(kHour)},
      {"\t PT1H \r\n", Period::fixed_millis(kHour)},
      {"\u00a0PT1H\u3000", Period::fixed_millis(kHour)},
      {"\u2003P1D\u2029", Period::fixed_millis(kDay)},
      {"PT1h", Period::fixed_millis(kHour)},
      {"P1w", Period::fixed_millis(604'800'000)},
      {"P1W", Period::fixed_millis(604'800'000)},
      {"P2W3D", Period::fixed_millis(17 * kDay)},
      {"P1Y2M", Period::months(14)},
      {"P1M1Y", Period::months(13)},
      {"P12M", Period::months(12)},
      {"P1y", Period::months(12)},
      {"PT1M1H", Period::fixed_millis(61 * 60'000)},
      {"P1D1D", Period::fixed_millis(2 * kDay)},
      {"PT60M", Period::fixed_millis(kHour)},
      {"P1DT", Period::fixed_millis(kDay)},
      {"P1DT12H", Period::fixed_millis(129'600'000)},
      {"PT0.5S", Period::fixed_millis(500)},
      {"PT1.05S", Period::fixed_millis(1'050)},
      {"PT1.005S", Period::fixed_millis(1'005)},
      {"PT0.001s", Period::fixed_millis(1)},
      {"PT007S", Period::fixed_millis(7'000)},
      {"PT0S", Period::fixed_millis(0)},
      {"-PT0S", Period::fixed_millis(0)},
      {"P0M", Period::months(0)},
      {"-P0M", Period::months(0)},
      {"-PT1H", Period::fixed_millis(-kHour)},
      {"-P2Y", Period::months(-24)},
      {"-P2147483648M", Period::months(INT32_MIN)},
      {"P2147483647M", Period::months(INT32_MAX)},
      {"PT9223372036854775S", Period::fixed_millis(9'223'372'036'854'775'000)},
      {"PT9223372036854775.807S", Period::fixed_millis(INT64_MAX)},
      {"-PT9223372036854775.807S", Period::fixed_millis(-INT64_MAX)},
  };
  for (const auto& c : cases) {
    const auto r = Period::parse_iso8601(c.text);
    // ASSERT, since dereferencing a failed result on the next line would be undefined. The
    // streamed `r.error()` is evaluated only when the assertion fails, that is, when there is an
    // error to read.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

// Both refusals have the kind InvalidParameter, so it takes the message to tell malformed text
// from mixed units. A sign is allowed only once and only in front of the P, P and T must be upper
// case, and a fraction is allowed only on seconds, with one to three digits.
TEST(PeriodReader, RefusedSpellings) {
  struct Case {
    const char* text;
    std::string message;
  };
  // The large numbers sit just past a limit. PT9223372036854775.808S is one millisecond over
  // INT64_MAX, P2147483648M is one month over INT32_MAX, and 768614336404564651 x 12 =
  // 9'223'372'036'854'775'812 already overflows 64 bits. P0MT0S is still mixing: the units present
  // decide, not their amounts.
  const Case cases[] = {
      {"", invalid_message("")},
      {"   ", invalid_message("")},
      {"P", invalid_message("P")},
      {"PT", invalid_message("PT")},
      {"-P", invalid_message("-P")},
      {"-", invalid_message("-")},
      {"1D", invalid_message("1D")},
      {"pT1H", invalid_message("pT1H")},
      {"pt1h", invalid_message("pt1h")},
      {"+PT1H", invalid_message("+PT1H")},
      {"--PT1H", invalid_message("--PT1H")},
      {"P-1D", invalid_message("P-1D")},
      {"PT1HT1M", invalid_message("PT1HT1M")},
      {"PT 1H", invalid_message("PT 1H")},
      {" PT 1H ", invalid_message("PT 1H")},
      {"PT1H ;", invalid_message("PT1H ;")},
      {"PT1,5S", invalid_message("PT1,5S")},
      {"PT1.0005S", invalid_message("PT1.0005S")},
      {"PT1.S", invalid_message("PT1.S")},
      {"PT.5S", invalid_message("PT.5S")},
      {"PT1.5.5S", invalid_message("PT1.5.5S")},
      {"P1.5D", invalid_message("P1.5D")},
      {"PT1.5H", invalid_message("PT1.5H")},
      {"PH", invalid_message("PH")},
      {"P1", invalid_message("P1")},
      {"PT1", invalid_message("PT1")},
      {"P1H", invalid_message("P1H")},
      {"P1S", invalid_message("P1S")},
      {"PT1D", invalid_message("PT1D")},
      {"PT1W", invalid_message("PT1W")},
      {"PT1Y", invalid_message("PT1Y")},
      {"P1X", invalid_message("P1X")},
      {"P1D\u00e9", invalid_message("P1D\u00e9")},
      {"P\u0661D", invalid_message("P\u0661D")},
      {"Pt1H", invalid_message("Pt1H")},  // a lower-case t is no separator
      {"P9223372036854775807D", invalid_message("P9223372036854775807D")},
      {"P99999999999999999999M", invalid_message("P99999999999999999999M")},
      {"P2147483648M", invalid_message("P2147483648M")},
      {"-P2147483649M", invalid_message("-P2147483649M")},
      {"P768614336404564651Y", invalid_message("P768614336404564651Y")},
      {"PT9223372036854776S", invalid_message("PT9223372036854776S")},
      {"PT9223372036854775.808S", invalid_message("PT9223372036854775.808S")},
      {"PT9223372036854775807S1S", invalid_message("PT9223372036854775807S1S")},
      {"PT9223372036854775S9223372036854775S", invalid_message("PT9223372036854775S9223372036854775S")},
      {"P1000000000000W1000000000000D", invalid_message("P1000000000000W1000000000000D")},
      {"P1MT1.5H", invalid_message("P1MT1.5H")},  // a malformed token wins over mixing
      {"P1M1D", mixing_message("P1M1D")},
      {"P1YT1H", mixing_message("P1YT1H")},
      {"P1MT0S", mixing_message("P1MT0S")},
      {"P0MT0S", mixing_message("P0MT0S")},
      {" P1W1M ", mixing_message("P1W1M")},
  };
  for (const auto& c : cases) {
    const auto r = Period::parse_iso8601(c.text);
    ASSERT_FALSE(r.has_value()) << c.text << " read as " << r->debug_string();
    // Callers can branch on the kind, so it is checked apart from the wording.
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidParameter) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// Writes each value and reads it back, so a change to one side of the format that the other does
// not follow shows up here.
TEST(PeriodReader, WrittenTextsReadBackToTheSameValue) {
  std::vector<Period> values;
  // The counts lie around the switch between years and months (11, 12, 13) and at both ends of the
  // 32-bit range.
  for (std::int32_t m : {0, 1, -1, 11, 12, 13, 24, -24, 120, INT32_MAX, INT32_MIN, INT32_MIN + 1}) {
    values.push_back(Period::months(m));
  }
  // The counts sit on either side of a unit boundary, such as kDay - 1, kDay and kDay + 1, where a
  // carry or a left-out part would go wrong. The list ends at -INT64_MAX, the lowest total the
  // reader takes.
  const std::int64_t fixed_counts[] = {0,        1,           -1,          999,       1'001,     59'999,
                                      60'001,   kHour - 1,   kHour,       kDay - 1,  kDay,      kDay + 1,
                                      7 * kDay, 90'061'001,  -90'061'001, INT64_MAX, -INT64_MAX};
  for (std::int64_t ms : fixed_counts) {
    values.push_back(Period::fixed_millis(ms));
  }
  for (const Period& p : values) {
    const auto r = Period::parse_iso8601(p.to_iso8601());
    ASSERT_TRUE(r.has_value()) << p.to_iso8601() << ": " << r.error().message();
    EXPECT_EQ(*r, p) << p.to_iso8601();
  }
  // The reader's totals stop at 2^63 - 1 ms in magnitude, so the one count
  // beyond (written only for values built in code) does not read back.
  EXPECT_FALSE(Period::parse_iso8601(Period::fixed_millis(INT64_MIN).to_iso8601()).has_value());
  // Lenient spellings are written back in their one canonical form.
  struct Respelling {
    const char* text;
    const char* canonical;
  };
  // PT90S is 60 + 30 seconds, so it comes back as PT1M30S. P1M1Y is 13 months, which is no
  // multiple of 12, so it stays in months as P13M.
  const Respelling respellings[] = {
      {"P12M", "P1Y"}, {"PT60M", "PT1H"}, {"P1W", "P7D"}, {"PT24H", "P1D"}, {"PT90S", "PT1M30S"},
      {"P1M1Y", "P13M"}, {"PT0.500S", "PT0.5S"}, {"-PT0S", "PT0S"}, {"-P0M", "P0M"}, {" p1d ", ""},
  };
  for (const auto& c : respellings) {
    const auto r = Period::parse_iso8601(c.text);
    // A canonical text that ends at once marks a spelling the reader must refuse. The `continue`
    // keeps such a case from reaching the dereference below.
    if (*c.canonical == '\0') {
      EXPECT_FALSE(r.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->to_iso8601(), c.canonical) << c.text;
  }
}

// The kind is part of the value: zero months and a zero duration are unequal, and a
// default-constructed period is the fixed zero.
TEST(PeriodValue, KindsAndZerosAreDistinct) {
  EXPECT_NE(Period::months(0), Period::fixed_millis(0));
  EXPECT_NE(Period::months(1), Period::fixed_millis(1));
  EXPECT_EQ(Period(), Period::fixed_millis(0));
  // Equality sees the duration itself, not only its whole milliseconds.
  EXPECT_NE(fixed_parts(0, 1'500'000), Period::fixed_millis(1));
  // 1'500'000 ns is cut to 1 ms. Two unequal periods can therefore share one whole-millisecond
  // count and one ISO text, so neither can stand in for equality.
  EXPECT_EQ(fixed_parts(0, 1'500'000).whole_millis(), 1);
  EXPECT_EQ(Period::months(1).debug_string(), "Months(1)");
  EXPECT_EQ(Period::fixed_millis(kHour).debug_string(), "Fixed(TimeDelta { secs: 3600, nanos: 0 })");
  // The debug form keeps nanos non-negative and rounds seconds down: -500 ms is -1 s plus
  // 500'000'000 ns.
  EXPECT_EQ(Period::fixed_millis(-500).debug_string(), "Fixed(TimeDelta { secs: -1, nanos: 500000000 })");
  // The hash must agree with equality here: the repeated `months(0)` collapses, while the fixed
  // zero stays a separate element.
  std::unordered_set<Period> set{Period::months(0), Period::fixed_millis(0), Period::months(0)};
  EXPECT_EQ(set.size(), 2u);
}

// A calendar step adds n times the month count to the start's month, keeps the time of day and
// cuts the day to the length of the month it lands in. Starting on the 31st makes each shorter
// month show the cut.
TEST(PeriodAddSteps, CalendarMonthsClampFromTheGridStart) {
  const Timestamp start = at(2024, 1, 31, 6, 30, 15, 250'000'000);
  struct Case {
    std::int64_t n;
    Timestamp expected;
  };
  // 12 * 2024 + 11 steps from January 2024 are 2'024 years and 11 months, so December 4048. Going
  // back, the years run through 0 to -1 with no gap. Year 0 is a leap year, so its February ends
  // on the 29th, while that of year -1 ends on the 28th.
  const Case cases[] = {
      {0, start},
      {1, at(2024, 2, 29, 6, 30, 15, 250'000'000)},
      {2, at(2024, 3, 31, 6, 30, 15, 250'000'000)},
      {3, at(2024, 4, 30, 6, 30, 15, 250'000'000)},
      {4, at(2024, 5, 31, 6, 30, 15, 250'000'000)},
      {13, at(2025, 2, 28, 6, 30, 15, 250'000'000)},
      {-1, at(2023, 12, 31, 6, 30, 15, 250'000'000)},
      {-11, at(2023, 2, 28, 6, 30, 15, 250'000'000)},
      {-12, at(2023, 1, 31, 6, 30, 15, 250'000'000)},
      {-25, at(2021, 12, 31, 6, 30, 15, 250'000'000)},
      {12 * 2024 + 11, at(4048, 12, 31, 6, 30, 15, 250'000'000)},
      {-12 * 2025, at(-1, 1, 31, 6, 30, 15, 250'000'000)},
      {-12 * 2025 + 1, at(-1, 2, 28, 6, 30, 15, 250'000'000)},
      {-12 * 2024 + 1, at(0, 2, 29, 6, 30, 15, 250'000'000)},
  };
  const Period monthly = Period::months(1);
  for (const auto& c : cases) {
    // The optional result is compared directly with an instant, so an empty result fails as well.
    EXPECT_EQ(monthly.add_steps(start, c.n), c.expected) << c.n;
  }
  // Quarterly steps multiply the month count.
  EXPECT_EQ(Period::months(3).add_steps(start, 1), at(2024, 4, 30, 6, 30, 15, 250'000'000));
  // The sign of the period and that of the step count multiply: -1 x 2 goes back two months, to
  // November, whose last day is the 30th.
  EXPECT_EQ(Period::months(-1).add_steps(start, 2), at(2023, 11, 30, 6, 30, 15, 250'000'000));
  // Stepping from the start differs from chaining single steps.
  const Timestamp chained = *monthly.add_steps(*monthly.add_steps(start, 1), 1);
  // Chaining goes January 31, February 29, March 29: the day lost in February does not come back.
  // Two steps from the start give March 31, which is why grid code must multiply from the start
  // and not add to the previous instant.
  EXPECT_EQ(chained, at(2024, 3, 29, 6, 30, 15, 250'000'000));
  EXPECT_NE(chained, *monthly.add_steps(start, 2));
}

// The step is a whole number of milliseconds and is added to the start as it is, so the start's
// 123'456 ns pass through unchanged, forwards and backwards.
TEST(PeriodAddSteps, FixedStepsKeepTheSubMillisecondPart) {
  const Timestamp start = at(2024, 1, 1, 0, 0, 0, 123'456);
  EXPECT_EQ(Period::fixed_millis(kHour).add_steps(start, 25), at(2024, 1, 2, 1, 0, 0, 123'456));
  EXPECT_EQ(Period::fixed_millis(kHour).add_steps(start, -1), at(2023, 12, 31, 23, 0, 0, 123'456));
  // A sub-millisecond duration steps by its truncated count.
  EXPECT_EQ(fixed_parts(0, 1'999'999).add_steps(start, 3), at(2024, 1, 1, 0, 0, 0, 3'123'456));
  // 999'999 ns truncates to 0 ms, so even a thousand steps do not move.
  EXPECT_EQ(fixed_parts(0, 999'999).add_steps(start, 1000), start);
}

// A step gives nothing in two ways: the product of count and period does not fit, or it fits but
// the instant lies outside the range of dates.
TEST(PeriodAddSteps, OverflowAndRangeGiveNothing) {
  const Timestamp start = at(2024, 1, 1);
  struct Case {
    Period period;
    std::int64_t n;
    bool present;
  };
  // The range is tested at both edges. 12 * (262'142 - 2024) + 11 months lands in December 262142
  // and one more month is out; -12 * (2024 + 262'143) lands in January of year -262143 and one
  // less is out. 100'000'000 days are about 273'800 years, past the upper edge.
  const Case cases[] = {
      {Period::months(1), 2'147'483'648, false},
      {Period::months(1), 2'147'483'647, false},  // valid product, but the year leaves the range
      {Period::months(2'147'483'647), 1, false},
      {Period::months(1), -2'147'483'648, false},
      {Period::months(-1), 2'147'483'647, false},
      {Period::months(2), INT64_MAX / 2 + 1, false},
      {Period::months(1), 12 * (262'142 - 2024) + 11, true},
      {Period::months(1), 12 * (262'142 - 2024) + 12, false},
      {Period::months(1), -12 * (2024 + 262'143), true},
      {Period::months(1), -12 * (2024 + 262'143) - 1, false},
      {Period::fixed_millis(1), INT64_MAX, false},
      {Period::fixed_millis(1), INT64_MIN, false},
      {Period::fixed_millis(-1), INT64_MIN, false},
      {Period::fixed_millis(1'000), INT64_MAX / 1'000 + 1, false},
      {Period::fixed_millis(kDay), 365, true},
      {Period::fixed_millis(kDay), 100'000'000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.period.add_steps(start, c.n).has_value(), c.present) << c.period.to_iso8601() << " x " << c.n;
  }
  // Zero steps from the last month of the range still give the start itself; one step leaves the
  // range.
  EXPECT_EQ(Period::months(1).add_steps(at(262'142, 12, 1), 0), at(262'142, 12, 1));
  EXPECT_FALSE(Period::months(1).add_steps(at(262'142, 12, 1), 1).has_value());
  EXPECT_FALSE(Period::fixed_millis(1).add_steps(Timestamp::max(), 1).has_value());
}

// The two counts round in opposite directions: `steps_between` gives the whole steps that fit up
// to `t`, `steps_to_cover` the fewest steps that reach `t` or pass it. They agree when `t` is on
// the grid and otherwise differ by one, except before the start, where both are 0.
TEST(PeriodSteps, CountingStepsDownAndUp) {
  const Timestamp start = at(2024, 1, 1);
  struct Case {
    Period period;
    Timestamp t;
    // Steps completed at or before `t`, never below 0.
    std::int64_t between;
    // Steps needed to reach `t`. One nanosecond past the start already needs 1.
    std::int64_t cover;
  };
  const Period hourly = Period::fixed_millis(kHour);
  const Period monthly = Period::months(1);
  // Quarterly steps from January 1 fall on April 1, July 1 and October 1, so December 31 has 3
  // behind it and needs a 4th, on January 1. A zero or negative period never reaches a later `t`;
  // the counts are then fixed at 0 and 1 instead of dividing by zero or looping.
  const Case cases[] = {
      {hourly, start, 0, 0},
      {hourly, at(2023, 12, 31), 0, 0},
      {hourly, at(2024, 1, 1, 0, 0, 0, 1), 0, 1},
      {hourly, at(2024, 1, 1, 1), 1, 1},
      {hourly, at(2024, 1, 1, 1, 59, 59, 999'000'000), 1, 2},
      {hourly, at(2024, 1, 1, 2), 2, 2},
      {hourly, at(2024, 1, 2), 24, 24},
      {Period::fixed_millis(0), at(2024, 1, 2), 0, 1},
      {Period::fixed_millis(-kHour), at(2024, 1, 2), 0, 1},
      {monthly, at(2024, 1, 31), 0, 1},
      {monthly, at(2024, 2, 1), 1, 1},
      {monthly, at(2024, 2, 1, 0, 0, 0, 1), 1, 2},
      {monthly, at(2025, 1, 1), 12, 12},
      {Period::months(3), at(2024, 12, 31), 3, 4},
      {Period::months(0), at(2025, 1, 1), 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.period.steps_between(start, c.t), c.between)
        << c.period.to_iso8601() << " to " << timestamp_message_text(c.t);
    EXPECT_EQ(c.period.steps_to_cover(start, c.t), c.cover)
        << c.period.to_iso8601() << " to " << timestamp_message_text(c.t);
  }
  // Month ends: the first step from January 31 is February 29.
  const Timestamp jan31 = at(2024, 1, 31);
  // February 28 is the last day of many Februaries, but in 2024 the clamped step is the 29th, so
  // no step is complete yet.
  EXPECT_EQ(monthly.steps_between(jan31, at(2024, 2, 28)), 0);
  EXPECT_EQ(monthly.steps_to_cover(jan31, at(2024, 2, 28)), 1);
  EXPECT_EQ(monthly.steps_between(jan31, at(2024, 2, 29)), 1);
  // The second step goes back to day 31, so March 30 is still one day short of it.
  EXPECT_EQ(monthly.steps_between(jan31, at(2024, 3, 30)), 1);
  EXPECT_EQ(monthly.steps_between(jan31, at(2024, 3, 31)), 2);
  // A later time of day on the same date is still short of the step.
  EXPECT_EQ(monthly.steps_between(at(2024, 1, 15, 12), at(2024, 2, 15, 11, 59, 59)), 0);
  // Landing exactly on the step, time of day included, counts it as done.
  EXPECT_EQ(monthly.steps_between(at(2024, 1, 15, 12), at(2024, 2, 15, 12)), 1);
}

// Unlike the two counting methods, `index_of` does not round: an instant off the grid is an error
// that names the instant, the period and the grid start.
TEST(PeriodIndexOf, ExactPlacesAndRefusals) {
  const Timestamp start = at(2024, 1, 1);
  struct Case {
    Period period;
    Timestamp t;
    std::int64_t index;  // -1: refused with `message`
    std::string message;
  };
  // The order of the checks shows in the messages: an instant before the start is reported as such
  // even for a zero period, and the period's sign is looked at after that. A period of 999'999 ns
  // counts as not positive because it truncates to 0 ms. An accepted example: January 2 at 05:00
  // is 24 + 5 = 29 hourly steps.
  const Case cases[] = {
      {Period::fixed_millis(kHour), start, 0, ""},
      {Period::fixed_millis(kHour), at(2024, 1, 2, 5), 29, ""},
      {Period::fixed_millis(kHour), at(2024, 1, 1, 0, 30), -1,
       "timestamp 2024-01-01 00:30:00 UTC is not aligned to the PT1H grid starting at 2024-01-01 00:00:00 UTC"},
      {Period::fixed_millis(kHour), at(2024, 1, 1, 1, 0, 0, 1), -1,
       "timestamp 2024-01-01 01:00:00.000000001 UTC is not aligned to the PT1H grid starting at 2024-01-01 00:00:00 "
       "UTC"},
      {Period::fixed_millis(kHour), at(2023, 12, 31, 23), -1,
       "timestamp 2023-12-31 23:00:00 UTC is before the PT1H grid starting at 2024-01-01 00:00:00 UTC"},
      {Period::fixed_millis(0), at(2023, 12, 31, 23), -1,
       "timestamp 2023-12-31 23:00:00 UTC is before the PT0S grid starting at 2024-01-01 00:00:00 UTC"},
      {Period::months(0), at(2023, 12, 31, 23), -1,
       "timestamp 2023-12-31 23:00:00 UTC is before the P0M grid starting at 2024-01-01 00:00:00 UTC"},
      {Period::fixed_millis(0), start, -1, "period must be strictly positive"},
      {Period::fixed_millis(-kHour), at(2024, 1, 2), -1, "period must be strictly positive"},
      {Period::months(-1), at(2024, 2, 1), -1, "period must be strictly positive"},
      {fixed_parts(0, 999'999), at(2024, 1, 2), -1, "period must be strictly positive"},
      {Period::months(1), at(2024, 3, 1), 2, ""},
      {Period::months(12), at(2030, 1, 1), 6, ""},
      {Period::months(2), at(2024, 2, 1), -1,
       "timestamp 2024-02-01 00:00:00 UTC is not aligned to the P2M grid starting at 2024-01-01 00:00:00 UTC"},
      {Period::months(1), at(2024, 2, 1, 0, 0, 1), -1,
       "timestamp 2024-02-01 00:00:01 UTC is not aligned to the P1M grid starting at 2024-01-01 00:00:00 UTC"},
  };
  for (const auto& c : cases) {
    const auto r = c.period.index_of(start, c.t);
    if (c.index >= 0) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.index);
    } else {
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidParameter);
      // `message()` puts the prefix in front, so the table holds just the part that varies.
      EXPECT_EQ(r.error().message(), "invalid parameter: " + c.message);
    }
  }
  // Clamped month ends are on the grid; the unclamped date is not.
  const Timestamp jan31 = at(2024, 1, 31);
  EXPECT_EQ(Period::months(1).index_of(jan31, at(2024, 2, 29)), 1);
  // April 30 is step 3 from January 31, cut from day 31. The index is found although neither the
  // day nor the elapsed time is regular.
  EXPECT_EQ(Period::months(1).index_of(jan31, at(2024, 4, 30)), 3);
  EXPECT_FALSE(Period::months(1).index_of(jan31, at(2024, 3, 29)).has_value());
  // A start with a sub-millisecond part keeps it on every step.
  const Timestamp odd = at(2024, 1, 1, 0, 0, 0, 500);
  EXPECT_EQ(Period::fixed_millis(kHour).index_of(odd, at(2024, 1, 1, 3, 0, 0, 500)), 3);
  // The grid is 500 ns past each hour, so the round hour itself is not on it.
  EXPECT_FALSE(Period::fixed_millis(kHour).index_of(odd, at(2024, 1, 1, 3)).has_value());
}

// Checks two entry points for one question, how many steps make up a span. The method and the free
// function must agree on each count and on each error text.
TEST(PeriodStepsIn, PositiveWholeMultiples) {
  struct Case {
    const char* step;
    const char* span;
    std::int64_t steps;  // -1: refused with `message`
    const char* message;
  };
  // Refusals quote the canonical text and not the input, so PT90M appears as PT1H30M. P1D into P1M
  // is refused as a different kind rather than divided, since months have no fixed length in days.
  // A step of 5 months leaves 2 over in 12.
  const Case cases[] = {
      {"PT1H", "P1D", 24, ""},
      {"PT15M", "PT1H", 4, ""},
      {"PT1H", "PT1H", 1, ""},
      {"P1M", "P1Y", 12, ""},
      {"P3M", "P1Y", 4, ""},
      {"PT1H", "PT90M", -1, "PT1H30M is not a positive integer multiple of PT1H"},
      {"PT1H", "PT0S", -1, "PT0S is not a positive integer multiple of PT1H"},
      {"PT1H", "-P1D", -1, "-P1D is not a positive integer multiple of PT1H"},
      {"P5M", "P1Y", -1, "P1Y is not a positive integer multiple of P5M"},
      {"P1M", "P7D", -1, "cannot combine periods of different kinds: P1M and P7D"},
      {"P1D", "P1M", -1, "cannot combine periods of different kinds: P1D and P1M"},
      {"PT0S", "P1D", -1, "period must be strictly positive"},
      {"P0M", "P1Y", -1, "period must be strictly positive"},
      {"-PT1H", "P1D", -1, "period must be strictly positive"},
  };
  for (const auto& c : cases) {
    // Dereferenced without a check, so each text in this table must be one the reader accepts.
    const Period step = *Period::parse_iso8601(c.step);
    const Period span = *Period::parse_iso8601(c.span);
    const auto r = step.steps_in(span);
    // The argument order is the reverse of the method call above: span first, then step.
    const auto by_span = steps_in_span(span, step);
    if (c.steps >= 0) {
      ASSERT_TRUE(r.has_value()) << c.step << " in " << c.span;
      EXPECT_EQ(*r, c.steps);
      ASSERT_TRUE(by_span.has_value());
      // The free function returns an unsigned count, so the cast avoids comparing signed with
      // unsigned.
      EXPECT_EQ(*by_span, static_cast<std::uint64_t>(c.steps));
    } else {
      ASSERT_FALSE(r.has_value()) << c.step << " in " << c.span;
      EXPECT_EQ(r.error().message(), std::string("invalid parameter: ") + c.message);
      ASSERT_FALSE(by_span.has_value());
      // This error is the text itself, while the method returns a CoreError whose `message()` has
      // to be asked for.
      EXPECT_EQ(by_span.error(), std::string("invalid parameter: ") + c.message);
    }
  }
}

// A grid is stable from `offset` when a new grid, started at that step with the same period, gives
// the same `count` instants as the old one. Monthly grids can fail this because the new start may
// carry a day that was already cut.
TEST(PeriodStability, RestartedMonthlyGrids) {
  struct Case {
    Period period;
    Timestamp start;
    // `offset` is the step at which the grid restarts, `count` how many instants are compared, the
    // restart itself included.
    std::uint64_t offset, count;
    bool stable;
  };
  // From January 31 with offset 1 the new grid starts on February 29 and gives March 29 next,
  // where the old one has March 31. With a count of 1 just the shared February 29 is compared, so
  // that case is stable. Offset 0 restarts at the old start and changes nothing.
  const Case cases[] = {
      {Period::fixed_millis(kHour), at(2024, 1, 31), 5, 100, true},
      {Period::months(1), at(2024, 1, 15), 1, 24, true},
      {Period::months(1), at(2024, 1, 15), 7, 1000, true},
      {Period::months(1), at(2024, 1, 31), 1, 2, false},
      {Period::months(1), at(2024, 1, 31), 1, 1, true},
      {Period::months(1), at(2024, 1, 31), 0, 12, true},
      {Period::months(1), at(2024, 1, 31), 2, 2, true},   // restarted on March 31: same day as the start
      {Period::months(1), at(2024, 1, 31), 3, 2, false},  // April 30, then May 30 against May 31
      {Period::months(1), at(2024, 1, 30), 1, 2, false},  // February 29, then March 29 against March 30
      {Period::months(12), at(2024, 2, 29), 1, 4, false}, // 2025-02-28 restarts on the 28th; 2028 differs
      {Period::months(12), at(2024, 2, 29), 1, 3, true},  // 2026 and 2027 have no February 29 anyway
      {Period::months(1), at(2024, 1, 31), UINT64_MAX, 5, true},
      // Both grids leave the range together; the steps before that agree.
      {Period::months(12), at(262'140, 2, 29), 1, 5, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.period.is_stable_from(c.start, c.offset, c.count), c.stable)
        << c.period.to_iso8601() << " from " << timestamp_message_text(c.start) << " offset " << c.offset
        << " count " << c.count;
  }
}

// Inference takes the first gap as a fixed step, and settles on whole months when the fixed step
// misses a later timestamp but a monthly grid from index 0 meets them all.
TEST(PeriodInference, FromExplicitTimestamps) {
  const Timestamp t = at(2024, 1, 1);
  // Offsets are taken from `t`, and the result is dereferenced without a check, so keep the hours
  // small.
  auto plus_hours = [&](std::int64_t h) { return *t.plus_millis(h * kHour); };
  struct Case {
    std::vector<Timestamp> timestamps;
    std::optional<Period> period;
    std::string message;
  };
  // Two points a month apart give a fixed 31 days. Adding March 1 rules that out, as 62 days from
  // January 1 is March 3, and P1M is inferred. The messages give the step in plain seconds,
  // PT3600S and not PT1H, unlike `to_iso8601`. In the last case the step is 334 x 86'400 =
  // 28'857'600 s.
  const Case cases[] = {
      {{t, plus_hours(1), plus_hours(2)}, Period::fixed_millis(kHour), ""},
      {{t, plus_hours(1)}, Period::fixed_millis(kHour), ""},
      {{at(2024, 1, 1), at(2024, 2, 1)}, Period::fixed_millis(31 * kDay), ""},
      {{at(2024, 1, 1), at(2024, 2, 1), at(2024, 3, 1)}, Period::months(1), ""},
      {{at(2024, 1, 31), at(2024, 2, 29), at(2024, 3, 31)}, Period::months(1), ""},
      {{at(2024, 1, 31), at(2024, 4, 30), at(2024, 7, 31)}, Period::months(3), ""},
      {{at(2020, 2, 29), at(2021, 2, 28), at(2022, 2, 28), at(2023, 2, 28), at(2024, 2, 29)}, Period::months(12), ""},
      {{at(2024, 1, 1, 0, 0, 0, 500'000), at(2024, 1, 1, 1, 0, 0, 500'000)}, Period::fixed_millis(kHour), ""},
      {{}, std::nullopt,
       "cannot infer a resolution from 0 timestamp(s): a grid needs at least two to have a step. Construct with an "
       "explicit resolution instead."},
      {{t}, std::nullopt,
       "cannot infer a resolution from 1 timestamp(s): a grid needs at least two to have a step. Construct with an "
       "explicit resolution instead."},
      {{t, t}, std::nullopt,
       "timestamps must be strictly increasing, but index 1 (2024-01-01 00:00:00 UTC) is not after index 0 "
       "(2024-01-01 00:00:00 UTC)"},
      {{plus_hours(1), t}, std::nullopt,
       "timestamps must be strictly increasing, but index 1 (2024-01-01 00:00:00 UTC) is not after index 0 "
       "(2024-01-01 01:00:00 UTC)"},
      {{t, plus_hours(1), plus_hours(3)}, std::nullopt,
       "timestamps are not on a regular grid: index 2 is 2024-01-01 03:00:00 UTC, but a grid stepping from index 0 "
       "(2024-01-01 00:00:00 UTC) by PT3600S lands on 2024-01-01 02:00:00 UTC. These instants need an explicit "
       "timeline -- store them as a NonSequentialTimeSeries (or, if each value holds until the next, a "
       "PersistentTimeSeries)."},
      {{at(2024, 1, 1), at(2024, 1, 2), at(2024, 1, 3), at(2024, 1, 5)}, std::nullopt,
       "timestamps are not on a regular grid: index 3 is 2024-01-05 00:00:00 UTC, but a grid stepping from index 0 "
       "(2024-01-01 00:00:00 UTC) by PT86400S lands on 2024-01-04 00:00:00 UTC. These instants need an explicit "
       "timeline -- store them as a NonSequentialTimeSeries (or, if each value holds until the next, a "
       "PersistentTimeSeries)."},
      // Monthly dates that break at index 3: the monthly grid reached further, so it is named.
      {{at(2024, 1, 1), at(2024, 2, 1), at(2024, 3, 1), at(2024, 4, 2)}, std::nullopt,
       "timestamps are not on a regular grid: index 3 is 2024-04-02 00:00:00 UTC, but a grid stepping from index 0 "
       "(2024-01-01 00:00:00 UTC) by PT2678400S lands on 2024-04-03 00:00:00 UTC. These instants need an explicit "
       "timeline -- store them as a NonSequentialTimeSeries (or, if each value holds until the next, a "
       "PersistentTimeSeries)."},
      // A sub-millisecond step matches no candidate.
      {{t, at(2024, 1, 1, 0, 0, 1, 500'000)}, std::nullopt,
       "timestamps are not on a regular grid: index 1 is 2024-01-01 00:00:01.000500 UTC, but a grid stepping from "
       "index 0 (2024-01-01 00:00:00 UTC) by PT1.0005S lands on 2024-01-01 00:00:01 UTC. These instants need an "
       "explicit timeline -- store them as a NonSequentialTimeSeries (or, if each value holds until the next, a "
       "PersistentTimeSeries)."},
      // The landing instant of the fixed grid lies past the end of the range.
      {{at(262'142, 1, 1), at(262'142, 12, 1), at(262'142, 12, 31)}, std::nullopt,
       "timestamps are not on a regular grid: index 2 is +262142-12-31 00:00:00 UTC, but a grid stepping from "
       "index 0 (+262142-01-01 00:00:00 UTC) by PT28857600S lands on an unrepresentable date. These instants need "
       "an explicit timeline -- store them as a NonSequentialTimeSeries (or, if each value holds until the next, a "
       "PersistentTimeSeries)."},
  };
  for (const auto& c : cases) {
    const auto r = Period::infer_from_timestamps(c.timestamps);
    // The presence of a period, not the message, decides which outcome is expected.
    if (c.period) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.period) << r->to_iso8601();
    } else {
      ASSERT_FALSE(r.has_value()) << r->to_iso8601();
      // The error is a plain string here, without the "invalid parameter: " prefix other refusals
      // carry.
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

// A Spacing holds either a Period or the hash of an explicit list of timestamps. The accessor for
// the kind it does not hold returns null, so callers can test the pointer instead of asking for
// the kind.
TEST(SpacingValue, KindsContentAndDebugForm) {
  ContentHash h;
  // Gives each byte its own value, 0, 8 and so on up to 31 x 8 = 248, which still fits in a byte.
  // A swapped or dropped byte then shows in the debug text below.
  for (std::size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<std::uint8_t>(i * 8);
  const Spacing regular = Spacing::regular(Period::months(1));
  const Spacing irregular = Spacing::irregular(h);
  EXPECT_TRUE(regular.is_regular());
  EXPECT_EQ(regular.kind(), Spacing::Kind::Regular);
  // ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(regular.period(), nullptr);
  EXPECT_EQ(*regular.period(), Period::months(1));
  EXPECT_EQ(regular.timestamps_hash(), nullptr);
  EXPECT_TRUE(irregular.is_irregular());
  ASSERT_NE(irregular.timestamps_hash(), nullptr);
  EXPECT_EQ(*irregular.timestamps_hash(), h);
  EXPECT_EQ(regular.debug_string(), "Regular(Months(1))");
  EXPECT_EQ(Spacing::regular(Period::fixed_millis(kHour)).debug_string(),
            "Regular(Fixed(TimeDelta { secs: 3600, nanos: 0 }))");
  EXPECT_EQ(irregular.debug_string(),
            "Irregular([0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120, 128, 136, 144, 152, 160, "
            "168, 176, 184, 192, 200, 208, 216, 224, 232, 240, 248])");
  EXPECT_NE(Spacing::regular(Period::months(1)), Spacing::regular(Period::fixed_millis(0)));
  // Equality goes by the period's value, so a spacing built from the text P12M equals one built
  // from 12 months.
  EXPECT_EQ(Spacing::regular(*Period::parse_iso8601("P12M")), Spacing::regular(Period::months(12)));
  // Three go in and two remain: the second monthly spacing must hash and compare equal to the
  // first.
  std::unordered_set<Spacing> set{regular, irregular, Spacing::regular(Period::months(1))};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace kestrelbay
