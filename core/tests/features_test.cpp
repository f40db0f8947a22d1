/*
 * Tests which feature names are reserved and which feature maps validate_features accepts or
 * refuses. The helpers at the top build the full expected messages, so the refusal table can
 * compare whole texts while listing just the quoted name and the reason. Maps with two bad entries
 * also fix the order of checking, because the message reveals which entry was reached first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "types/features.hpp"

namespace kestrelbay {
namespace {

// Written out by hand instead of joined from kReservedFeatureNames, so that a change to the names
// or their order shows up as a failed message.
const std::string kAllReserved =
    "application_data, array_shape, association_id, component_field, count, data, data_hash, "
    "dtype, element_shape, element_type, ext, features, horizon, id, initial_timestamp, "
    "interval, length, name, owner_category, owner_id, owner_type, percentiles, quantity_kind, "
    "resolution, scenario_count, time_reference, time_series_type, timestamps, timestamps_uri, "
    "unit_system, units, uri";

// The argument must already carry its quotation marks and escapes, as in "\"units\""; it is
// inserted as it stands.
std::string reserved_message(const std::string& quoted) {
  return "invalid parameter: feature name " + quoted +
         " is reserved: it names a field of a time series or of the key that addresses one; "
         "reserved names are " +
         kAllReserved;
}

std::string float_message(const std::string& quoted, const std::string& reason) {
  return "invalid parameter: feature " + quoted + " is " + reason +
         ", which the catalog cannot store faithfully; it would read back as a different value";
}

// Kept apart from float_message because the reason differs: NaN and negative zero would read back
// changed, whereas infinity has no form in JSON.
std::string infinity_message(const std::string& quoted, const std::string& sign) {
  return "invalid parameter: feature " + quoted + " is " + sign +
         " infinity, which the catalog cannot store faithfully; its exchanged rows are JSON, which has no "
         "infinity, so the row would be exported with null there and fail its own schema";
}

TEST(ReservedFeatureNames, ExactBytesOnly) {
  struct Case {
    std::string name;
    bool reserved;
  };
  // The refused names lie close to reserved ones or beyond the ends of the list: "i" is a prefix
  // of "id", "timestamps_urix" extends a listed name, and "aaa" and "zzz" sort before the first
  // and after the last. The explicit length 3 keeps the NUL in the string; a comparison that
  // stopped at NUL would take it for "id".
  const Case cases[] = {
      {"units", true},           {"application_data", true}, {"uri", true},
      {"id", true},              {"timestamps_uri", true},   {"ext", true},
      {"Units", false},          {"units ", false},          {" units", false},
      {"unit", false},           {"", false},                {"i", false},
      {"timestamps_urix", false}, {"zzz", false},            {"aaa", false},
      {std::string("id\0", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_reserved_feature_name(c.name), c.reserved) << '"' << c.name << '"';
  }
  // Every listed name is found by the search, whatever its position.
  for (auto name : kReservedFeatureNames) EXPECT_TRUE(is_reserved_feature_name(name)) << name;
}

TEST(ValidateFeatures, AcceptsStorableMaps) {
  const double max = std::numeric_limits<double>::max();
  // The doubles are edge values that must pass: positive zero, the two finite extremes, and
  // -5e-324, the negative number closest to zero, which must not be mistaken for negative zero.
  const FeatureMap maps[] = {
      {},
      {{"Units", FeatureValue(std::string("MW"))}},
      {{"zero", FeatureValue(0.0)}, {"max", FeatureValue(max)}, {"lowest", FeatureValue(-max)}},
      {{"tiny", FeatureValue(-5e-324)}, {"flag", FeatureValue(false)}},
      {{"n", FeatureValue(std::int64_t{-9})}, {"empty", FeatureValue(std::string())}},
  };
  for (const auto& m : maps) EXPECT_TRUE(validate_features(m).has_value());
}

TEST(ValidateFeatures, RefusesWithMessage) {
  struct Case {
    const char* label;
    FeatureMap features;
    std::string message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A NaN gives the same message with either sign, so its sign must not leak into the text. The
  // rows with two entries write the later name first, to show that the order of insertion does not
  // count.
  const Case cases[] = {
      {"reserved", {{"units", FeatureValue(std::int64_t{1})}}, reserved_message("\"units\"")},
      {"nan", {{"x", FeatureValue(nan)}}, float_message("\"x\"", "NaN")},
      {"negative nan", {{"x", FeatureValue(-nan)}}, float_message("\"x\"", "NaN")},
      {"negative zero", {{"x", FeatureValue(-0.0)}}, float_message("\"x\"", "negative zero")},
      {"positive infinity", {{"x", FeatureValue(inf)}}, infinity_message("\"x\"", "positive")},
      {"negative infinity", {{"x", FeatureValue(-inf)}}, infinity_message("\"x\"", "negative")},
      // Name order again: "a" (infinity) is reached before the NaN of "b".
      {"infinity before NaN", {{"b", FeatureValue(nan)}, {"a", FeatureValue(-inf)}},
       infinity_message("\"a\"", "negative")},
      // Entries are checked in name order: "a" (NaN) comes before "units".
      {"name order", {{"units", FeatureValue(true)}, {"a", FeatureValue(nan)}},
       float_message("\"a\"", "NaN")},
      // Upper case sorts first by bytes, so the reserved "count" is reached after "Z".
      {"byte order", {{"count", FeatureValue(true)}, {"Z", FeatureValue(-0.0)}},
       float_message("\"Z\"", "negative zero")},
      {"quoted name", {{"we\"ird\n", FeatureValue(nan)}}, float_message("\"we\\\"ird\\n\"", "NaN")},
  };
  for (const auto& c : cases) {
    auto r = validate_features(c.features);
    // A wrongly accepted map ends the whole test here, so later rows are not tried; the label
    // tells which row it was.
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidParameter) << c.label;
    EXPECT_EQ(r.error().message(), c.message) << c.label;
  }
}

}  // namespace
}  // namespace kestrelbay
