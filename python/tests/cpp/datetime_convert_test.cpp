// Date-time conversions, run in an embedded interpreter.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datetime_convert.hpp"
#include "embedded.hpp"
#include "timestamps/timestamp.hpp"

namespace kestrelbay::py {
namespace {

// Takes the result by value so that its error can be moved out. raise() turns that error into the
// interpreter's pending exception, and take_raised() then fetches and clears it, so the next
// eval() starts with nothing pending. A result that holds a value instead records a failure and
// gives back an empty Raised, which lets the caller's comparisons run on and fail with their own
// text.
template <class T>
Raised raised_by(PyResult<T> r) {
  EXPECT_FALSE(r.has_value());
  if (r.has_value()) return {};
  std::move(r).error().raise();
  return take_raised();
}

// The result of from_civil is dereferenced unchecked, so the arguments have to name a real civil
// date and time. The last argument counts nanoseconds: 500 microseconds in Python is 500'000 here.
Timestamp at(std::int64_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h = 0, std::uint32_t mi = 0,
             std::uint32_t s = 0, std::uint32_t nanos = 0) {
  return *Timestamp::from_civil(y, mo, d, h, mi, s, nanos);
}

class DatetimeConversion : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The names defined here land in the dictionary
  // that globals() returns, so the expressions in every test below can use them.
  static void SetUpTestSuite() {
    // Keyed lets a case pick the key and the offset independently, which a real ZoneInfo does not
    // allow. Failing raises from utcoffset to show what happens to a foreign exception.
    // denver_file is loaded from a stream without a key argument, so its key is None although its
    // rules are Denver's; it needs the system's zone file at that path.
    run("import datetime, zoneinfo, warnings\n"
        "from datetime import date, timedelta, timezone\n"
        "from zoneinfo import ZoneInfo\n"
        "class Sub(datetime.datetime):\n"
        "    pass\n"
        "class Keyed(datetime.tzinfo):\n"
        "    def __init__(self, key, minutes):\n"
        "        self.key = key\n"
        "        self.minutes = minutes\n"
        "    def utcoffset(self, dt):\n"
        "        return timedelta(minutes=self.minutes)\n"
        "    def dst(self, dt):\n"
        "        return timedelta(0)\n"
        "class Failing(datetime.tzinfo):\n"
        "    def utcoffset(self, dt):\n"
        "        raise RuntimeError('no offset today')\n"
        "with open('/usr/share/zoneinfo/America/Denver', 'rb') as f:\n"
        "    denver_file = ZoneInfo.from_file(f)\n");
  }
};

TEST_F(DatetimeConversion, SpellingAndInstantOfEachKindOfDatetime) {
  struct Case {
    std::string expr;
    std::string spelling;
    Timestamp instant;
  };
  // Each instant is the wall clock minus the offset. Noon in Denver is 18:00 UTC in July (-06:00)
  // but 19:00 in January (-07:00), and midnight at -23:59 is 23:59 UTC on the same day. The Keyed
  // rows show when a key becomes the spelling: 'Europe/Paris' does, while 'not a zone', 'utc',
  // None and the number 7 give way to the numeric offset. A plain timezone is spelled "utc" only
  // for timezone.utc itself; a zero offset named 'UTC' stays "+00:00".
  const std::vector<Case> cases = {
      // A naive value is a wall clock read as UTC, even one that DST skips.
      {"datetime.datetime(2024, 3, 10, 2, 30)", "zoneless", at(2024, 3, 10, 2, 30)},
      {"datetime.datetime(2024, 1, 1, tzinfo=timezone.utc)", "utc", at(2024, 1, 1)},
      {"datetime.datetime(2024, 1, 1, tzinfo=timezone(timedelta(0), 'UTC'))", "+00:00", at(2024, 1, 1)},
      {"datetime.datetime(2024, 1, 1, tzinfo=ZoneInfo('UTC'))", "UTC", at(2024, 1, 1)},
      {"datetime.datetime(2024, 7, 1, 12, tzinfo=ZoneInfo('America/Denver'))", "America/Denver",
       at(2024, 7, 1, 18)},
      {"datetime.datetime(2024, 1, 1, 12, tzinfo=ZoneInfo('America/Denver'))", "America/Denver",
       at(2024, 1, 1, 19)},
      // The repeated hour of a fall-back change: fold picks the instant.
      {"datetime.datetime(2024, 11, 3, 1, 30, tzinfo=ZoneInfo('America/Denver'))", "America/Denver",
       at(2024, 11, 3, 7, 30)},
      {"datetime.datetime(2024, 11, 3, 1, 30, fold=1, tzinfo=ZoneInfo('America/Denver'))", "America/Denver",
       at(2024, 11, 3, 8, 30)},
      // A zone without a key falls back to the offset in force then.
      {"datetime.datetime(2024, 7, 1, 12, tzinfo=denver_file)", "-06:00", at(2024, 7, 1, 18)},
      {"datetime.datetime(2024, 1, 1, 12, tzinfo=denver_file)", "-07:00", at(2024, 1, 1, 19)},
      {"datetime.datetime(2024, 1, 1, 5, 30, tzinfo=timezone(timedelta(hours=5, minutes=30)))", "+05:30",
       at(2024, 1, 1)},
      {"datetime.datetime(2024, 1, 1, tzinfo=timezone(-timedelta(hours=23, minutes=59)))", "-23:59",
       at(2024, 1, 1, 23, 59)},
      {"datetime.datetime(2024, 1, 1, tzinfo=Keyed('Europe/Paris', 60))", "Europe/Paris", at(2023, 12, 31, 23)},
      {"datetime.datetime(2024, 1, 1, tzinfo=Keyed('not a zone', 60))", "+01:00", at(2023, 12, 31, 23)},
      {"datetime.datetime(2024, 1, 1, tzinfo=Keyed('utc', 0))", "+00:00", at(2024, 1, 1)},
      {"datetime.datetime(2024, 1, 1, tzinfo=Keyed('+05:00', 300))", "+05:00", at(2023, 12, 31, 19)},
      {"datetime.datetime(2024, 1, 1, tzinfo=Keyed(None, -90))", "-01:30", at(2024, 1, 1, 1, 30)},
      {"datetime.datetime(2024, 1, 1, tzinfo=Keyed(7, 0))", "+00:00", at(2024, 1, 1)},
      // Sub-millisecond parts pass unchanged.
      {"datetime.datetime(2024, 1, 1, 0, 0, 0, 500)", "zoneless", at(2024, 1, 1, 0, 0, 0, 500'000)},
      {"Sub(2024, 1, 1, 0, 0, 0, 123456, tzinfo=timezone.utc)", "utc", at(2024, 1, 1, 0, 0, 0, 123'456'000)},
      {"datetime.datetime(1, 1, 1)", "zoneless", at(1, 1, 1)},
      {"datetime.datetime(9999, 12, 31, 23, 59, 59, 999999)", "zoneless", at(9999, 12, 31, 23, 59, 59, 999'999'000)},
  };
  for (const auto& c : cases) {
    // The temporary from eval() lives until the end of this statement, so the borrowed pointer is
    // valid for the whole call; r has to stand on its own afterwards.
    auto r = extract_datetime(eval(c.expr).get());
    // An ASSERT, since the lines below dereference r. It ends the test at the first expression
    // that is refused.
    ASSERT_TRUE(r.has_value()) << c.expr;
    EXPECT_EQ(r->reference.as_storage_string(), c.spelling) << c.expr;
    EXPECT_EQ(r->instant, c.instant) << c.expr << ": " << timestamp_debug_text(r->instant);
  }
}

TEST_F(DatetimeConversion, RefusalsAndForeignExceptions) {
  struct Case {
    std::string expr;
    std::string type;
    std::string message;
  };
  // The common tail of the three offset refusals; each row puts the offset in seconds in front of
  // it.
  const std::string kNotWhole =
      " seconds, which is not a whole number of minutes; the store records an offset in minutes, so this "
      "spelling cannot be stored faithfully";
  // date is the base class of datetime, so the first row shows that the wider type is not enough.
  // An offset of 19830 seconds is 330 minutes and 30 seconds, hence refused; a fraction is kept in
  // the message (30.5), and a negative offset keeps its sign (-45). The last two rows expect
  // Python's own exception type and text, not an InvalidParameterError. In the overflow row,
  // midnight of 1 January in year 1 at +01:00 would be 23:00 in year 0, which Python's datetime
  // cannot hold.
  const std::vector<Case> cases = {
      {"date(2024, 1, 1)", "InvalidParameterError", "expected a datetime, got date"},
      {"3", "InvalidParameterError", "expected a datetime, got int"},
      {"'2024-01-01'", "InvalidParameterError", "expected a datetime, got str"},
      {"None", "InvalidParameterError", "expected a datetime, got NoneType"},
      {"datetime.datetime(2024, 1, 1, tzinfo=timezone(timedelta(seconds=30, microseconds=500000)))",
       "InvalidParameterError", "the timestamp's UTC offset is 30.5" + kNotWhole},
      {"datetime.datetime(2024, 1, 1, tzinfo=timezone(timedelta(seconds=19830)))", "InvalidParameterError",
       "the timestamp's UTC offset is 19830" + kNotWhole},
      {"datetime.datetime(2024, 1, 1, tzinfo=timezone(-timedelta(seconds=45)))", "InvalidParameterError",
       "the timestamp's UTC offset is -45" + kNotWhole},
      {"datetime.datetime(2024, 1, 1, tzinfo=Failing())", "RuntimeError", "no offset today"},
      // Carrying an instant at the end of the range to UTC overflows.
      {"datetime.datetime(1, 1, 1, tzinfo=timezone(timedelta(hours=1)))", "OverflowError",
       "date value out of range"},
  };
  for (const auto& c : cases) {
    Raised r = raised_by(extract_datetime(eval(c.expr).get()));
    EXPECT_EQ(r.type_name, c.type) << c.expr;
    EXPECT_EQ(r.message, c.message) << c.expr;
    // The exceptions have to arrive bare, with no note attached on the way.
    EXPECT_TRUE(r.notes.empty()) << c.expr;
  }
}

TEST_F(DatetimeConversion, SequencesAndUniformSpelling) {
  // Elements 0 to 2 are in UTC and element 3 is naive. Extraction accepts the mixture; only
  // check_uniform_spelling objects to it.
  auto items = extract_datetime_sequence(
      eval("[datetime.datetime(2024, 1, 1, h, tzinfo=timezone.utc) for h in range(3)]"
           " + [datetime.datetime(2024, 1, 1, 3)]")
          .get());
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 4u);
  // The message names element 0 and the first element that differs from it, here index 3.
  Raised mixed = raised_by(check_uniform_spelling(*items));
  EXPECT_EQ(mixed.type_name, "InvalidParameterError");
  EXPECT_EQ(mixed.message,
            "timestamps disagree about how they are spelled: element 0 is utc but element 3 is zoneless; one "
            "series records one spelling");

  // Cutting off the naive element leaves three that agree. The success value is itself optional,
  // and it holds the common spelling.
  auto uniform = check_uniform_spelling(std::span(*items).first(3));
  ASSERT_TRUE(uniform.has_value());
  EXPECT_EQ(*uniform, TimeReference::utc());
  // With no elements there is no spelling to report: the check succeeds, but the inner optional is
  // empty. That is why both levels are tested.
  auto none = check_uniform_spelling({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // UTC and a zero offset, and aliases of one zone, do not agree.
  for (const char* expr :
       {"[datetime.datetime(2024, 1, 1, tzinfo=timezone.utc), datetime.datetime(2024, 1, 1, tzinfo=timezone(timedelta(0), 'zero'))]",
        "[datetime.datetime(2024, 1, 1, tzinfo=ZoneInfo('America/Denver')), datetime.datetime(2024, 1, 1, tzinfo=ZoneInfo('US/Mountain'))]"}) {
    auto pair = extract_datetime_sequence(eval(expr).get());
    ASSERT_TRUE(pair.has_value()) << expr;
    // Both pairs denote the same instants, so the refusal rests on the spelling alone.
    EXPECT_FALSE(check_uniform_spelling(*pair).has_value()) << expr;
    // These errors are dropped without going through raised_by(), so the indicator is cleared here
    // to keep a pending exception from disturbing the next eval().
    PyErr_Clear();
  }

  // One bad element fails the whole sequence, with the same text that a single value would get.
  Raised second = raised_by(extract_datetime_sequence(eval("[datetime.datetime(2024, 1, 1), 5]").get()));
  EXPECT_EQ(second.message, "expected a datetime, got int");
  // A Python string can be iterated, yet it is refused as a whole: the type is TypeError, not the
  // InvalidParameterError that a string element gets.
  Raised text = raised_by(extract_datetime_sequence(eval("'2024'").get()));
  EXPECT_EQ(text.type_name, "TypeError");
}

TEST_F(DatetimeConversion, InstantsBackInTheirSpelling) {
  struct Case {
    std::optional<TimeReference> reference;
    Timestamp instant;
    std::string str;
    std::string tzinfo;  // repr of the result's tzinfo
  };
  const Timestamp noon = at(2024, 1, 1, 12);
  // An absent reference renders just as UTC does. An offset of 330 minutes moves 12:00 to 17:30
  // and appears in the repr as 330 * 60 = 19800 seconds. At -420 minutes, 03:00 becomes 20:00 on
  // the day before; Python normalizes a negative timedelta, so -25200 seconds reads as -1 day plus
  // 61200. A zoneless result has no tzinfo, and its 02:30 passes unchanged although Denver's
  // clocks skip that time. 1'500 nanoseconds come out as 1 microsecond.
  const std::vector<Case> cases = {
      {std::nullopt, noon, "2024-01-01 12:00:00+00:00", "datetime.timezone.utc"},
      {TimeReference::utc(), noon, "2024-01-01 12:00:00+00:00", "datetime.timezone.utc"},
      {TimeReference::fixed_offset(330), noon, "2024-01-01 17:30:00+05:30",
       "datetime.timezone(datetime.timedelta(seconds=19800))"},
      {TimeReference::fixed_offset(-420), at(2024, 1, 1, 3), "2023-12-31 20:00:00-07:00",
       "datetime.timezone(datetime.timedelta(days=-1, seconds=61200))"},
      {TimeReference::zone("America/Denver"), noon, "2024-01-01 05:00:00-07:00",
       "zoneinfo.ZoneInfo(key='America/Denver')"},
      {TimeReference::zoneless(), at(2024, 3, 10, 2, 30), "2024-03-10 02:30:00", "None"},
      // Sub-microsecond parts are dropped.
      {TimeReference::zoneless(), at(2024, 1, 1, 0, 0, 0, 1'500), "2024-01-01 00:00:00.000001", "None"},
  };
  for (const auto& c : cases) {
    auto r = instant_to_py_datetime(c.instant, c.reference);
    ASSERT_TRUE(r.has_value()) << c.str;
    EXPECT_EQ(str_of(r->get()), c.str);
    // The attribute lookup returns a new reference, so Ref takes it over. For a naive result this
    // is the None object, whose repr is the "None" in the table.
    Ref tz = Ref::steal(PyObject_GetAttrString(r->get(), "tzinfo"));
    Ref tz_repr = Ref::steal(PyObject_Repr(tz.get()));
    EXPECT_EQ(str_of(tz_repr.get()), c.tzinfo) << c.str;
  }

  // Round trips keep spelling and instant, including the fold of a repeated hour.
  for (const char* expr : {"datetime.datetime(2024, 11, 3, 1, 30, fold=1, tzinfo=ZoneInfo('America/Denver'))",
                           "datetime.datetime(2024, 3, 10, 2, 30)",
                           "datetime.datetime(2024, 5, 5, 5, 5, tzinfo=timezone(timedelta(hours=-3)))"}) {
    // Held in a Ref, unlike the temporaries elsewhere, because its text is compared after both
    // conversions.
    Ref original = eval(expr);
    auto spelled = extract_datetime(original.get());
    ASSERT_TRUE(spelled.has_value()) << expr;
    auto back = instant_to_py_datetime(spelled->instant, spelled->reference);
    ASSERT_TRUE(back.has_value()) << expr;
    auto again = extract_datetime(back->get());
    ASSERT_TRUE(again.has_value()) << expr;
    EXPECT_EQ(again->instant, spelled->instant) << expr;
    EXPECT_EQ(again->reference, spelled->reference) << expr;
    // The text also shows whether the fold survived: 01:30 on 3 November prints -07:00 with fold=1
    // and would print -06:00 without it.
    EXPECT_EQ(str_of(back->get()), str_of(original.get())) << expr;
  }

  // A Timestamp can hold the year 10000, but Python's datetime ends at 9999, so the error is
  // Python's ValueError.
  Raised far = raised_by(instant_to_py_datetime(at(10000, 1, 1), std::nullopt));
  EXPECT_EQ(far.type_name, "ValueError");
  // 1440 minutes are 86400 seconds, a full day. fixed_offset() accepts the number; the refusal
  // comes only on conversion, as Python's timezone needs an offset strictly shorter than 24 hours.
  Raised offset = raised_by(instant_to_py_datetime(noon, TimeReference::fixed_offset(1440)));
  EXPECT_EQ(offset.type_name, "InvalidParameterError");
  EXPECT_EQ(offset.message, "unrepresentable UTC offset 86400");

  auto list = timestamps_to_py_list(std::vector<Timestamp>{noon, at(2024, 1, 2)}, TimeReference::zoneless());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(str_of(list->get()),
            "[datetime.datetime(2024, 1, 1, 12, 0), datetime.datetime(2024, 1, 2, 0, 0)]");
  auto empty = timestamps_to_py_list({}, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(str_of(empty->get()), "[]");
}

TEST_F(DatetimeConversion, MissingZoneWarnsAndRendersInUtc) {
  const std::string warning =
      "time_reference names the IANA zone \"Nowhere/Atlantis\", which this interpreter's tz database does "
      "not have; the instants are stored either way, but rendering them in that zone needs a database that "
      "knows it (try installing or updating the tzdata package)";
  // The catcher is entered by hand because the code it must cover is the C++ call below, which a
  // Python with block could not enclose. The 'always' filter matters: under Python's default rules
  // a repeated warning with the same text and place can be suppressed, and the count below would
  // then be too low.
  run("kb_catcher = warnings.catch_warnings(record=True)\n"
      "kb_log = kb_catcher.__enter__()\n"
      "warnings.simplefilter('always')\n");
  auto list = timestamps_to_py_list(std::vector<Timestamp>{at(2024, 1, 1), at(2024, 1, 2)},
                                    TimeReference::zone("Nowhere/Atlantis"));
  // The filters are restored before the first ASSERT, so an early return cannot leave them changed
  // for later tests. kb_log is a plain list and stays readable.
  run("kb_catcher.__exit__(None, None, None)\n");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(str_of(list->get()),
            "[datetime.datetime(2024, 1, 1, 0, 0, tzinfo=datetime.timezone.utc), "
            "datetime.datetime(2024, 1, 2, 0, 0, tzinfo=datetime.timezone.utc)]");
  // Two instants in the missing zone log two warnings, and the list is still produced, in UTC.
  EXPECT_EQ(str_of(eval("len(kb_log)").get()), "2");
  EXPECT_EQ(str_of(eval("kb_log[0].category.__name__").get()), "UserWarning");
  EXPECT_EQ(str_of(eval("str(kb_log[0].message)").get()), warning);

  // Under the 'error' filter the same warning becomes an exception, which has to come back as the
  // error of the conversion and not be swallowed.
  run("kb_catcher = warnings.catch_warnings()\n"
      "kb_catcher.__enter__()\n"
      "warnings.simplefilter('error')\n");
  Raised escalated = raised_by(instant_to_py_datetime(at(2024, 1, 1), TimeReference::zone("Nowhere/Atlantis")));
  // raised_by() has already taken the exception, so this code runs with none pending.
  run("kb_catcher.__exit__(None, None, None)\n");
  EXPECT_EQ(escalated.type_name, "UserWarning");
  EXPECT_EQ(escalated.message, warning);

  // The length is given explicitly, since a string_view made from the bare literal would stop at
  // the NUL and see just "a".
  Raised nul = raised_by(warn_missing_zone(std::string_view("a\0b", 3)));
  EXPECT_EQ(nul.type_name, "InvalidParameterError");
  EXPECT_EQ(nul.message, "zone name contains an interior NUL");
}

TEST_F(DatetimeConversion, MillisecondsAndTexts) {
  // A negative count lies before the epoch: -1 ms is the last millisecond of 1969, with the
  // nanoseconds still positive at 999'000'000.
  auto instants = millis_to_instants(std::vector<std::int64_t>{-1, 0, 1'704'067'200'250});
  ASSERT_TRUE(instants.has_value());
  EXPECT_EQ(*instants, (std::vector<Timestamp>{at(1969, 12, 31, 23, 59, 59, 999'000'000), at(1970, 1, 1),
                                               at(2024, 1, 1, 0, 0, 0, 250'000'000)}));
  // Two of the three values are out of range; the message names the one that comes first in the
  // input.
  Raised far = raised_by(millis_to_instants(std::vector<std::int64_t>{0, INT64_MAX, INT64_MIN}));
  EXPECT_EQ(far.type_name, "InvalidParameterError");
  EXPECT_EQ(far.message, "timestamp 9223372036854775807 ms is not representable");

  // The fraction is printed with no digits, or in groups of three, as short as the value allows:
  // 250 ms takes three digits, 1'000 ns six and 7 ns nine.
  const std::vector<Timestamp> ts = {at(2024, 1, 1, 0, 0, 0, 250'000'000), at(2024, 1, 1),
                                     at(2024, 1, 1, 0, 0, 0, 1'000), at(2024, 1, 1, 0, 0, 0, 7)};
  EXPECT_EQ(timestamps_to_text(ts, std::nullopt),
            (std::vector<std::string>{"2024-01-01T00:00:00.250+00:00", "2024-01-01T00:00:00+00:00",
                                      "2024-01-01T00:00:00.000001+00:00", "2024-01-01T00:00:00.000000007+00:00"}));
  // The text stays in UTC even with a reference of +01:00: neither the clock nor the suffix is
  // shifted. Only zoneless makes a difference, by leaving the suffix out.
  EXPECT_EQ(timestamps_to_text(ts, TimeReference::fixed_offset(60))[0], "2024-01-01T00:00:00.250+00:00");
  EXPECT_EQ(timestamps_to_text(ts, TimeReference::zoneless()),
            (std::vector<std::string>{"2024-01-01T00:00:00.250", "2024-01-01T00:00:00",
                                      "2024-01-01T00:00:00.000001", "2024-01-01T00:00:00.000000007"}));
}

}  // namespace
}  // namespace kestrelbay::py
