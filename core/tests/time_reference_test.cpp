/*
 * Checks how a time reference is written as text, read back, validated and matched against the
 * bounds of a query. Text goes through parse, which either returns a value or explains the
 * refusal, and as_storage_string turns the value back into text. Values made directly by the
 * factories skip that reading, so validate covers the ones that could not be stored and read back
 * faithfully. Refusals are mostly compared as whole messages, so a change of wording in the
 * library shows up here. The tests share constant text and a message builder, but no changing
 * state.
 */
#include "types/time_reference.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrelbay {
namespace {

const std::string kShapeTail =
    " is not shaped like an IANA name (slash-separated components of letters, digits, '_', '+' or '-', each starting "
    "with a letter), e.g. \"America/Denver\"";

// The caller passes the name with its quotes and escapes already written. Nothing is escaped here,
// so the rows themselves fix how a name is shown in a message.
std::string shape_message(const std::string& quoted) {
  return "invalid parameter: time reference zone name " + quoted + kShapeTail;
}

// An offset is spelled as sign, hours and minutes, so -420 becomes "-07:00". The sign has to come
// from the whole offset: in -30 the hour part is 0 and would lose it. INT32_MIN has a magnitude of
// 2147483648, which is 35791394 * 60 + 8 and does not fit in 32 signed bits, so it must be widened
// before it is negated.
TEST(TimeReferenceSpelling, StorageStrings) {
  struct Case {
    TimeReference reference;
    const char* spelling;
  };
  const Case cases[] = {
      {TimeReference::utc(), "utc"},
      {TimeReference::zoneless(), "zoneless"},
      {TimeReference::fixed_offset(-420), "-07:00"},
      {TimeReference::fixed_offset(330), "+05:30"},
      {TimeReference::fixed_offset(0), "+00:00"},
      {TimeReference::fixed_offset(-30), "-00:30"},
      {TimeReference::fixed_offset(1439), "+23:59"},
      {TimeReference::fixed_offset(-1439), "-23:59"},
      // Out of the valid range the same rule still spells it.
      {TimeReference::fixed_offset(1440), "+24:00"},
      {TimeReference::fixed_offset(-6000), "-100:00"},
      {TimeReference::fixed_offset(INT32_MIN), "-35791394:08"},
      {TimeReference::zone("America/Denver"), "America/Denver"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reference.as_storage_string(), c.spelling);
    // The formatter must agree with the storage spelling, including for offsets out of range.
    EXPECT_EQ(fmt::format("{}", c.reference), c.spelling);
  }
}

// Three forms are read: a sign with two hour digits, with four digits, or with a colon between the
// pairs. "+05:30" gives 5 * 60 + 30 = 330 and "-2359" gives -(23 * 60 + 59) = -1439. Hours stop at
// 23 and minutes at 59. The sign must be an ASCII plus or minus; the typographic minus U+2212 is
// refused.
TEST(UtcOffsetReader, AcceptedAndRefusedTexts) {
  struct Case {
    const char* text;
    // Refusal needs a value apart from the numbers, because 0 is a proper answer, as for "-00:00".
    std::optional<std::int32_t> minutes;
  };
  const Case cases[] = {
      {"+05", 300},         {"+0530", 330},       {"+05:30", 330},      {"-07:00", -420},   {"-0700", -420},
      {"-00:00", 0},        {"+00", 0},           {"+23:59", 1439},     {"-2359", -1439},   {"+24:00", std::nullopt},
      {"+05:60", std::nullopt}, {"+5:30", std::nullopt}, {"05:30", std::nullopt}, {"+05:3", std::nullopt},
      {"+05:30:00", std::nullopt}, {"+0a:00", std::nullopt}, {"+05-30", std::nullopt}, {"+053", std::nullopt},
      {"+0:530", std::nullopt}, {"+:0530", std::nullopt}, {"+", std::nullopt},  {"", std::nullopt},
      {" +05:30", std::nullopt}, {"+05:30 ", std::nullopt}, {"\u221205:00", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_utc_offset(c.text), c.minutes) << c.text;
  }
}

// The two keywords match in lower case alone, so "UTC" and "Zoneless" are read as zone names. A
// sign makes an offset when the whole text has an offset's form; inside "Etc/GMT+5" it is just
// part of the name.
TEST(TimeReferenceReader, AcceptedTexts) {
  struct Case {
    const char* text;
    TimeReference expected;
  };
  const Case cases[] = {
      {"utc", TimeReference::utc()},
      {"zoneless", TimeReference::zoneless()},
      {"+05", TimeReference::fixed_offset(300)},
      {"+05:30", TimeReference::fixed_offset(330)},
      {"+0530", TimeReference::fixed_offset(330)},
      {"-00:00", TimeReference::fixed_offset(0)},
      {"UTC", TimeReference::zone("UTC")},
      {"Utc", TimeReference::zone("Utc")},
      {"Etc/UTC", TimeReference::zone("Etc/UTC")},
      {"Zoneless", TimeReference::zone("Zoneless")},
      {"America/Denver", TimeReference::zone("America/Denver")},
      {"America/Argentina/Buenos_Aires", TimeReference::zone("America/Argentina/Buenos_Aires")},
      {"Etc/GMT+5", TimeReference::zone("Etc/GMT+5")},
      {"Etc/GMT-14", TimeReference::zone("Etc/GMT-14")},
      {"America/Port-au-Prince", TimeReference::zone("America/Port-au-Prince")},
  };
  for (const auto& c : cases) {
    const auto r = TimeReference::parse(c.text);
    // The assertion has to come before the dereference below. The text streamed after it, with its
    // call to error(), is evaluated only when the assertion fails.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // -00:00 is zero and is spelled back with a plus sign; UTC and +00:00 differ.
  EXPECT_EQ(TimeReference::parse("-00:00")->as_storage_string(), "+00:00");
  // Equality compares the kind of reference as well as its value, so two references that describe
  // the same clock can still differ.
  EXPECT_NE(TimeReference::fixed_offset(0), TimeReference::utc());
  EXPECT_NE(TimeReference::zone("UTC"), TimeReference::utc());
  // Zone names compare with their case, and parse does not fold it either.
  EXPECT_NE(TimeReference::zone("europe/paris"), TimeReference::zone("Europe/Paris"));
}

// A stored value must come back equal: 345 is written as "+05:45" and read as 5 * 60 + 45. This
// holds for values that pass validate; an offset of 1440 is written as "+24:00", which parse
// refuses.
TEST(TimeReferenceReader, StorageSpellingsReadBack) {
  const TimeReference values[] = {
      TimeReference::utc(),          TimeReference::zoneless(),          TimeReference::fixed_offset(-1439),
      TimeReference::fixed_offset(0), TimeReference::fixed_offset(345),  TimeReference::zone("Asia/Kathmandu"),
  };
  for (const auto& v : values) {
    EXPECT_EQ(TimeReference::parse(v.as_storage_string()), v) << v.as_storage_string();
  }
}

// A text that fails as an offset is then judged as a zone name, so "+24:00" gets the message about
// shape and none about offsets. The checks go from empty to length to shape, and the first failure
// is the one reported.
TEST(TimeReferenceReader, RefusedTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Both names are well shaped, one letter and then 63 or 64 more, so they differ just in which
  // side of the length limit they fall on.
  const std::string name64 = "A" + std::string(63, 'b');
  const std::string name65 = "A" + std::string(64, 'b');
  const Case cases[] = {
      {"", "invalid parameter: time reference zone name is empty"},
      {name65,
       "invalid parameter: time reference zone name is 65 bytes, over the 64-byte limit; no IANA name is anywhere "
       "near that long"},
      // Too long is reported before the shape, even for a badly shaped name.
      {std::string(65, '/'),
       "invalid parameter: time reference zone name is 65 bytes, over the 64-byte limit; no IANA name is anywhere "
       "near that long"},
      {"+24:00", shape_message("\"+24:00\"")},
      {"+05:60", shape_message("\"+05:60\"")},
      {"+5:30", shape_message("\"+5:30\"")},
      {"05:30", shape_message("\"05:30\"")},
      {"+05:3", shape_message("\"+05:3\"")},
      {"+05:30:00", shape_message("\"+05:30:00\"")},
      {"+0a:00", shape_message("\"+0a:00\"")},
      {"America/Argentina/Buenos_Aires/X", shape_message("\"America/Argentina/Buenos_Aires/X\"")},
      {"America/", shape_message("\"America/\"")},
      {"/Denver", shape_message("\"/Denver\"")},
      {"America//Denver", shape_message("\"America//Denver\"")},
      {"1Zone", shape_message("\"1Zone\"")},
      {"_Zone", shape_message("\"_Zone\"")},
      {"America/-Denver", shape_message("\"America/-Denver\"")},
      {"Europe/Paris ", shape_message("\"Europe/Paris \"")},
      {" utc", shape_message("\" utc\"")},
      {"Europe/Pa.ris", shape_message("\"Europe/Pa.ris\"")},
      {"Europe/Z\u00fcrich", shape_message("\"Europe/Z\u00fcrich\"")},
      {"Bad\nName", shape_message("\"Bad\\nName\"")},
      {"Bad\"Name", shape_message("\"Bad\\\"Name\"")},
      {"Bad\\Name", shape_message("\"Bad\\\\Name\"")},
      {"Bad\x1bName", shape_message("\"Bad\\u{1b}Name\"")},
  };
  for (const auto& c : cases) {
    const auto r = TimeReference::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidParameter);
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // Exactly 64 bytes is tested for shape, and this one passes.
  EXPECT_TRUE(TimeReference::parse(name64).has_value());
  // At 64 bytes a name starting with a digit is refused for its shape, not its length, so the
  // limit itself is still allowed.
  EXPECT_EQ(TimeReference::parse("1" + std::string(63, 'b')).error().message(),
            shape_message("\"1" + std::string(63, 'b') + "\""));
}

// The factories accept anything, and validate finds what storage would confuse. A zone named "utc"
// would be written as "utc" and read back as the utc reference, and one named "+05:30" would come
// back as an offset of 330 minutes. Offsets must lie strictly between -1440 and 1440.
TEST(TimeReferenceValidate, ValuesBuiltInCode) {
  struct Case {
    TimeReference reference;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {TimeReference::utc(), ""},
      {TimeReference::zoneless(), ""},
      {TimeReference::fixed_offset(1439), ""},
      {TimeReference::fixed_offset(-1439), ""},
      {TimeReference::fixed_offset(1440),
       "invalid parameter: time reference offset 1440 minutes is not a real UTC offset; it must be strictly within a "
       "day of UTC"},
      {TimeReference::fixed_offset(-1440),
       "invalid parameter: time reference offset -1440 minutes is not a real UTC offset; it must be strictly within "
       "a day of UTC"},
      {TimeReference::zone("UTC"), ""},
      {TimeReference::zone("utc"),
       "invalid parameter: \"utc\" is the storage spelling of a non-zone time reference, so it cannot also be a zone "
       "name; the IANA zone is spelled \"UTC\""},
      {TimeReference::zone("zoneless"),
       "invalid parameter: \"zoneless\" is the storage spelling of a non-zone time reference, so it cannot also be a "
       "zone name; the IANA zone is spelled \"UTC\""},
      {TimeReference::zone("+05:30"),
       "invalid parameter: time reference zone name \"+05:30\" reads as a fixed UTC offset; declare it as one instead"},
      {TimeReference::zone("-07"),
       "invalid parameter: time reference zone name \"-07\" reads as a fixed UTC offset; declare it as one instead"},
      {TimeReference::zone(""), "invalid parameter: time reference zone name is empty"},
      {TimeReference::zone("America//Denver"), shape_message("\"America//Denver\"")},
  };
  for (const auto& c : cases) {
    const auto r = c.reference.validate();
    if (c.message.empty()) {
      // The streamed call to error() runs only if the expectation fails, which is when an error
      // exists.
      EXPECT_TRUE(r.has_value()) << c.reference.as_storage_string() << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.reference.as_storage_string();
      EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidParameter);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// Bounds that name instants fit series that record instants, and bounds without a zone fit
// zoneless series; the two crossed pairings are refused, each with its own message. A series with
// no reference is treated as recording instants, so bounds without a zone are refused there too.
TEST(TimeReferenceQueryBounds, AwareAndNaiveBoundsBySeriesReference) {
  const std::string aware_on_zoneless =
      "invalid parameter: the query bounds name an instant, but this series is zoneless (time_reference "
      "\"zoneless\"); its timestamps are wall clocks, so there is no defined mapping from an instant onto them";
  // The caller supplies the quotes, because a stored spelling is shown quoted and the word
  // unspecified is not.
  auto naive_on = [](const std::string& shown) {
    return "invalid parameter: the query bounds carry no zone, but this series records instants (time_reference " +
           shown + "); a wall clock does not name one, and the store will not guess a zone for it";
  };
  struct Case {
    QueryBounds bounds;
    std::optional<TimeReference> reference;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {QueryBounds::Aware, std::nullopt, ""},
      {QueryBounds::Naive, std::nullopt, naive_on("unspecified")},
      {QueryBounds::Aware, TimeReference::zoneless(), aware_on_zoneless},
      {QueryBounds::Naive, TimeReference::zoneless(), ""},
      {QueryBounds::Aware, TimeReference::utc(), ""},
      {QueryBounds::Naive, TimeReference::utc(), naive_on("\"utc\"")},
      {QueryBounds::Aware, TimeReference::fixed_offset(300), ""},
      {QueryBounds::Naive, TimeReference::fixed_offset(300), naive_on("\"+05:00\"")},
      {QueryBounds::Aware, TimeReference::zone("America/Denver"), ""},
      {QueryBounds::Naive, TimeReference::zone("America/Denver"), naive_on("\"America/Denver\"")},
  };
  for (const auto& c : cases) {
    const auto r = TimeReference::check_query_bounds(c.bounds, c.reference, "this series");
    // A missing reference has no spelling to call for, so the label needs its own word for it.
    const std::string label = (c.bounds == QueryBounds::Aware ? "aware on " : "naive on ") +
                              (c.reference ? c.reference->as_storage_string() : std::string("none"));
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << label;
    } else {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidParameter);
      EXPECT_EQ(r.error().message(), c.message) << label;
    }
  }
  // The subject text is put in as given.
  const auto r = TimeReference::check_query_bounds(QueryBounds::Aware, TimeReference::zoneless(),
                                                   "series 'load' (owner 7)");
  ASSERT_FALSE(r.has_value());
  // A fragment is enough here, as the full wording is compared in the table above.
  EXPECT_NE(r.error().message().find("but series 'load' (owner 7) is zoneless"), std::string::npos);
}

}  // namespace
}  // namespace kestrelbay
