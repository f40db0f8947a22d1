// Filing association rows, reading them back and deleting them: the stored
// column forms, duplicate refusals, the strict decoding of every column, and
// the rows a removal or a clearing reads and deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "catalog_test_support.hpp"
#include "metadata/catalog.hpp"

namespace kestrelbay {
namespace {

using testing::exec;
using testing::forecast_row;
using testing::hash_n;
using testing::hours;
using testing::must;
using testing::nsts_row;
using testing::rows_of;
using testing::scalar_int;
using testing::scalar_text;
using testing::sts_row;
using testing::ts;
using testing::TimestampsBackend;

class RowsTest : public ::testing::Test {
 protected:
  // Runs before each test body, so a test starts from an empty database. The accessors below
  // dereference the optional without a check and are therefore valid from this point on, not in a
  // constructor.
  void SetUp() override { catalog_.emplace(must(Catalog::open_in_memory())); }
  Catalog& catalog() { return *catalog_; }
  sqlite::Connection& db() { return catalog_->connection(); }
  // For rows that have to be filed; the id the catalog returned is passed on. Tests that expect a
  // refusal call insert_copied_association themselves, because they need the Result and its error.
  std::int64_t insert(const TimeSeriesMetadata& row) { return must(catalog_->insert_copied_association(row)); }
  // `col` is pasted into the SELECT unquoted, which is what lets callers pass an expression such
  // as lower(hex(data_hash)) to see a blob as text. An absent value becomes the word NULL, so a
  // stored text 'NULL' could not be told apart from it.
  std::string column(std::int64_t id, const std::string& col) {
    auto v = scalar_text(db(), "SELECT " + col + " FROM time_series_associations WHERE id = " +
                                   std::to_string(id));
    return v ? *v : "NULL";
  }

  std::optional<Catalog> catalog_;
};

// A row with optional fields filled and values unlike one another, so that a dropped or swapped
// column shows when the row is compared as a whole. The name max_active_power and the owner -12
// are repeated in the error texts that EveryColumnIsDecodedStrictly builds, so changing them here
// means changing them there.
TimeSeriesMetadata full_row() {
  TimeSeriesMetadata m;
  m.owner_id = -12;
  m.owner_type = "ThermalStandard";
  m.owner_category = OwnerCategory::SupplementalAttribute;
  m.time_series_type = TimeSeriesType::Probabilistic;
  m.name = "max_active_power";
  m.data_hash = hash_n(7);
  // The 250,000,000 nanoseconds are 250 ms and make the stored text carry a fraction, ending in
  // 00.250+00:00; a whole second is stored without one.
  m.initial_timestamp = *Timestamp::from_civil(2024, 3, 31, 22, 0, 0, 250'000'000);
  // 900,000 ms are 900 s, or 15 minutes, which the catalog stores as PT15M.
  m.resolution = Period::fixed_millis(900'000);
  // 48 hours are stored as P2D: the text uses whole days where they fit, not PT48H.
  m.horizon = hours(48);
  m.interval = Period::months(1);
  m.count = 3;
  m.units = "MW";
  m.quantity_kind = "power";
  m.unit_system = UnitSystem::ComponentBase;
  // The offset is in minutes: -420 / 60 = -7 hours, stored as -07:00.
  m.time_reference = TimeReference::fixed_offset(-420);
  m.component_field = "active_power";
  m.percentiles = std::vector<double>{0.1, 0.5, 0.9};
  m.element_type = ElementType::tuple(Dtype::I32, 3);
  m.element_shape = {24, 5};
  m.application_data = "{\"any\": \"thing\"}";
  // One feature of each stored kind: bool, str, float and int. FeatureSetsAreStoredOncePerContent
  // relies on this to see each value column of feature_sets filled once.
  m.features = {{"active", true}, {"region", std::string("north")}, {"weight", 0.25},
                {"year", std::int64_t{2030}}};
  return m;
}

TEST_F(RowsTest, EveryFieldRoundTrips) {
  TimeSeriesMetadata row = full_row();
  const std::int64_t id = insert(row);
  auto back = must(catalog().get_by_id(id));
  ASSERT_TRUE(back.has_value());
  // The row was filed without an id and the one read back carries the id it was given, so the
  // expected copy takes it over before the two are compared.
  row.id = id;
  EXPECT_EQ(*back, row);

  // Absent optionals read back absent, not defaulted.
  TimeSeriesMetadata bare;
  // Just the owner type, name and data hash are set; the rest keeps the defaults of the struct.
  // Equality after the round trip then shows that no reader fills in a value for a column that was
  // empty.
  bare.owner_type = "Bus";
  bare.name = "bare";
  bare.data_hash = hash_n(8);
  const std::int64_t bare_id = insert(bare);
  bare.id = bare_id;
  EXPECT_EQ(*must(catalog().get_by_id(bare_id)), bare);
}

// These texts are the storage format, so a change in any of them changes what existing databases
// hold and how rows compare in SQL. Three rows share the work: one with optional fields filled,
// one with explicit timestamps and one plain row.
TEST_F(RowsTest, ColumnsHoldTheirCanonicalTexts) {
  const std::vector<Timestamp> axis = {ts(2024, 1, 1), ts(2024, 1, 2)};
  TimeSeriesMetadata with_axis = nsts_row("irregular", axis);
  const std::int64_t full = insert(full_row());
  const std::int64_t irregular = insert(with_axis);
  TimeSeriesMetadata scalar = sts_row("scalar");
  scalar.time_reference = TimeReference::zone("America/Denver");
  scalar.unit_system = UnitSystem::NaturalUnits;
  const std::int64_t plain = insert(scalar);
  // `id` picks one of the three rows filed above, `column` may be an SQL expression, and `text` is
  // what the column() helper returns for it.
  struct Case {
    std::int64_t id;
    std::string column;
    std::string text;
  };
  // Integer columns are read as text too, hence "1" and "4" for the category and kind codes. An
  // empty shape is stored as [] and an empty feature map as the hash of an empty map, while a
  // missing timestamps hash or percentile list is a real NULL. The hashes are computed by the same
  // functions the program uses, so these cases check that the right hash lands in the right
  // column, not the hash algorithm.
  const Case cases[] = {
      {full, "initial_timestamp", "2024-03-31T22:00:00.250+00:00"},
      {plain, "initial_timestamp", "2024-01-01T00:00:00+00:00"},
      {full, "resolution", "PT15M"},
      {full, "horizon", "P2D"},
      {full, "interval", "P1M"},
      {full, "percentiles_json", "[0.1,0.5,0.9]"},
      {full, "element_type", "tuple(3,i32)"},
      {full, "element_shape", "[24,5]"},
      {plain, "element_shape", "[]"},
      {plain, "element_type", "f64"},
      {full, "unit_system", "component_base"},
      {plain, "unit_system", "natural_units"},
      {full, "time_reference", "-07:00"},
      {plain, "time_reference", "America/Denver"},
      {full, "owner_category", "1"},
      {full, "time_series_type", "4"},
      {full, "lower(hex(data_hash))", hash_hex(hash_n(7))},
      {irregular, "lower(hex(timestamps_hash))", hash_hex(timestamps_content_hash(axis))},
      {plain, "timestamps_hash", "NULL"},
      {plain, "percentiles_json", "NULL"},
      {plain, "lower(hex(features_hash))", hash_hex(hash_features({}))},
      {full, "lower(hex(features_hash))", hash_hex(hash_features(full_row().features))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(column(c.id, c.column), c.text);
  }
}

TEST_F(RowsTest, FeatureSetsAreStoredOncePerContent) {
  TimeSeriesMetadata a = sts_row("a", 1);
  a.features = full_row().features;
  TimeSeriesMetadata b = sts_row("b", 2);
  b.features = a.features;
  // The memo is shared by the two inserts and remembers feature sets already filed. Both rows have
  // equal features, so their hashes agree and it ends up with one entry, not two.
  FeatureSetMemo memo;
  must(catalog().insert_association(a, memo));
  must(catalog().insert_association(b, memo));
  EXPECT_EQ(memo.size(), 1u);
  must(catalog().insert_copied_association(sts_row("none", 3)));
  // A later call with a fresh memo re-files the set without change.
  TimeSeriesMetadata c = sts_row("c", 4);
  // Its features equal those of the first row, so filing it again meets rows that already exist in
  // feature_sets; the insert has to accept them instead of failing on a repeated key.
  c.features = a.features;
  must(catalog().insert_copied_association(c));

  // A feature fills the one value column that matches its kind and leaves the other three NULL;
  // true is stored as 1. The ORDER BY makes the comparison independent of the order of filing.
  // Three rows with four features each still give four lines here.
  EXPECT_EQ(rows_of(db(), "SELECT key, value_kind, value_int, value_float, value_bool, value_str, "
                          "lower(hex(features_hash)) FROM feature_sets ORDER BY key"),
            (std::vector<std::vector<std::string>>{
                {"active", "bool", "NULL", "NULL", "1", "NULL", hash_hex(hash_features(a.features))},
                {"region", "str", "NULL", "NULL", "NULL", "north", hash_hex(hash_features(a.features))},
                {"weight", "float", "NULL", "0.25", "NULL", "NULL", hash_hex(hash_features(a.features))},
                {"year", "int", "2030", "NULL", "NULL", "NULL", hash_hex(hash_features(a.features))},
            }));
  // The feature-less row wrote no feature row at all.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM feature_sets"), 4);
}

// An identity that is already filed is refused with its own error kind, not with a raw constraint
// failure. The later inserts go through the insert() helper, which expects success, so they prove
// which differences make a new identity.
TEST_F(RowsTest, DuplicateIdentitiesAreRefused) {
  insert(sts_row("load"));
  // The second row asks for the data of hash_n(9), and is refused all the same: the data a row
  // points to does not make it a different series.
  auto again = catalog().insert_copied_association(sts_row("load", 9));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), CoreError::Kind::DuplicateTimeSeries);
  EXPECT_EQ(again.error().message(), "a time series with the same key already exists");

  // Identity takes in interval, features, category and kind.
  insert(forecast_row("da", hours(24)));
  insert(forecast_row("da", hours(1)));
  auto same_interval = catalog().insert_copied_association(forecast_row("da", hours(24), 4));
  ASSERT_FALSE(same_interval.has_value());
  EXPECT_EQ(same_interval.error().kind(), CoreError::Kind::DuplicateTimeSeries);

  TimeSeriesMetadata n1 = nsts_row("irr", {ts(2024, 1, 1)});
  TimeSeriesMetadata n2 = n1;
  // Apart from the feature map this is a copy of n1, so its acceptance rests on the features
  // alone.
  n2.features = {{"scenario", std::string("high")}};
  insert(n1);
  insert(n2);
  TimeSeriesMetadata other_category = sts_row("load");
  // The series 'load' again, as filed at the start of the test but under the other category of
  // owner, which is enough for it to be filed.
  other_category.owner_category = OwnerCategory::SupplementalAttribute;
  insert(other_category);
}

TEST_F(RowsTest, ExplicitIdsAreUsedOrRefused) {
  TimeSeriesMetadata row = sts_row("a");
  // A row that brings an id keeps it; one without an id gets the next number from the catalog.
  row.id = 40;
  EXPECT_EQ(insert(row), 40);
  EXPECT_EQ(insert(sts_row("b")), 41);  // the high-water mark moved up

  // The name is new, so the identity is free and the refusal can come from nothing but the id. It
  // has an error type of its own, which carries the id, and must not be reported as a duplicate
  // series.
  TimeSeriesMetadata taken = sts_row("c");
  taken.id = 40;
  auto refused = catalog().insert_copied_association(taken);
  ASSERT_FALSE(refused.has_value());
  const auto* dup = refused.error().get_if<error::DuplicateAssociationId>();
  ASSERT_NE(dup, nullptr) << refused.error().message();
  EXPECT_EQ(dup->id, 40);
  // Just the beginning is compared, so the advice that may follow it can be reworded without
  // touching this test.
  EXPECT_TRUE(refused.error().message().starts_with("association id 40 is already in use"));

  TimeSeriesMetadata low = sts_row("d");
  low.id = 3;  // free, though below the mark
  EXPECT_EQ(insert(low), 3);
}

// Separates a constraint failure of another cause from the duplicate errors above. The trigger's
// RAISE(ABORT) makes SQLite report SQLITE_CONSTRAINT with the extended code for triggers, and the
// insert has to pass that on as a SQLite error instead of calling the row a duplicate.
TEST_F(RowsTest, OtherConstraintFailuresStaySqliteErrors) {
  exec(db(), "CREATE TRIGGER refuse BEFORE INSERT ON time_series_associations "
             "WHEN NEW.name = 'blocked' BEGIN SELECT RAISE(ABORT, 'blocked by trigger'); END;");
  auto r = catalog().insert_copied_association(sts_row("blocked"));
  ASSERT_FALSE(r.has_value());
  const auto* s = r.error().get_if<error::Sqlite>();
  ASSERT_NE(s, nullptr) << r.error().message();
  EXPECT_EQ(s->failure.code, SQLITE_CONSTRAINT);
  EXPECT_EQ(s->failure.extended_code, SQLITE_CONSTRAINT_TRIGGER);
  // The description is SQLite's standard text for the extended code, not the trigger's own words
  // 'blocked by trigger'.
  EXPECT_EQ(s->failure.description, sqlite3_errstr(SQLITE_CONSTRAINT_TRIGGER));
}

// JSON has no spelling for NaN or infinity, so both are written as null, and null is read as NaN.
// The round trip is lossy for infinity: the third percentile goes in as infinity and comes back as
// NaN, while 0.5 survives between them in its place.
TEST_F(RowsTest, NonFinitePercentilesReadBackAsNaN) {
  TimeSeriesMetadata row = forecast_row("p", hours(24));
  row.time_series_type = TimeSeriesType::Probabilistic;
  row.percentiles = std::vector<double>{std::numeric_limits<double>::quiet_NaN(), 0.5,
                                        std::numeric_limits<double>::infinity()};
  const std::int64_t id = insert(row);
  EXPECT_EQ(column(id, "percentiles_json"), "[null,0.5,null]");
  auto back = must(catalog().get_by_id(id));
  ASSERT_TRUE(back && back->percentiles);
  ASSERT_EQ(back->percentiles->size(), 3u);
  // NaN is unequal to itself, so the lists cannot be compared as a whole and the elements are
  // tested one at a time.
  EXPECT_TRUE(std::isnan((*back->percentiles)[0]));
  EXPECT_EQ((*back->percentiles)[1], 0.5);
  EXPECT_TRUE(std::isnan((*back->percentiles)[2]));
}

// The reader takes more than the writer produces: another offset, spaces inside the JSON and an
// integer among the percentiles. 01:00 at +01:00 is 00:00 UTC, hence the expected midnight.
TEST_F(RowsTest, StoredTextsWithOtherSpellingsDecode) {
  const std::int64_t id = insert(full_row());
  exec(db(), "UPDATE time_series_associations SET initial_timestamp = '2024-01-01T01:00:00+01:00',"
             " percentiles_json = ' [ 1 , 0.5 ] ', element_shape = '[ 3 ]' WHERE id = " +
                 std::to_string(id));
  auto back = must(catalog().get_by_id(id));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->initial_timestamp, ts(2024, 1, 1, 0));
  EXPECT_EQ(back->percentiles, (std::vector<double>{1.0, 0.5}));
  EXPECT_EQ(back->element_shape, (std::vector<std::uint64_t>{3}));
  // An id that no row has gives an empty optional inside a successful result; it is not an error.
  EXPECT_EQ(must(catalog().get_by_id(id + 100)), std::nullopt);
}

// One corrupted column and the exact failure of every listing that reaches it.
struct DecodeCase {
  std::string label;
  // Pasted as it stands after SET, so it can damage several columns at once, which is how the
  // cases on the order of decoding work.
  std::string update;  // SET clause
  // How much of the text belongs here depends on the test. For association rows it starts with
  // "sqlite error: ", and the loop inserts the row's name after that; for feature rows that start
  // is left out; for removals it is the complete text.
  std::string message;  // whole message, or its beginning when `prefix`
  bool prefix = false;
  bool unnamed = false;  // the row's name or owner cannot be read either
};

// What a listing that reaches an unreadable row adds after the reason.
const std::string kAdvice =
    "; a listing that does not reach it still works, remove_by_ids removes it, and verify_integrity lists every "
    "row a listing cannot read";

// The reason the reader gives for an instant text outside the catalog's range.
std::string instant_reason(const std::string& text, const std::string& detail) {
  // Index 7 is the position of initial_timestamp in the reader's SELECT and shifts if a column is
  // added before it. The text starts without "sqlite error: " because the scan for integrity
  // reports the same reason without it.
  return "Conversion error from type Text at index: 7, '" + text +
         "' is not an RFC 3339 date-time in the years 0001 to 9999, the instants the catalog holds (" + detail + ")";
}

// Pins how a damaged column is reported. A value of the wrong storage class gives "Invalid column
// type" with the column's name; one of the right class whose content is refused gives "Conversion
// error" with the reason. An owner_id of 'seven' is the first kind, an owner_category of 7 the
// second.
TEST_F(RowsTest, EveryColumnIsDecodedStrictly) {
  // Range is judged in UTC, after the offset is applied: 00:30 on 1 January of year 1 at +01:00 is
  // 23:30 in year 0, and 23:59:59.999 at -00:01 is 00:00:59.999 in year 10000. A text with a
  // signed year fails earlier, in parsing, so its detail differs. The last three cases fix the
  // order: storage classes are checked before contents are decoded, and unit_system at index 16 is
  // decoded before owner_category at index 3, so decoding does not follow the column order.
  const DecodeCase cases[] = {
      {"features_hash length", "features_hash = X'0102'",
       "sqlite error: Conversion error from type Blob at index: 0, features_hash must be 32 bytes"},
      {"owner_id as text", "owner_id = 'seven'",
       "sqlite error: Invalid column type Text at index: 1, name: owner_id", false, true},
      {"owner_type as blob", "owner_type = X'47'",
       "sqlite error: Invalid column type Blob at index: 2, name: owner_type"},
      {"owner_category code", "owner_category = 7",
       "sqlite error: Conversion error from type Integer at index: 3, invalid owner_category code: 7"},
      {"kind above 6", "time_series_type = 7",
       "sqlite error: Conversion error from type Integer at index: 4, invalid time_series_type code: 7"},
      {"negative kind", "time_series_type = -1",
       "sqlite error: Conversion error from type Integer at index: 4, invalid time_series_type code: -1"},
      {"name not UTF-8", "name = CAST(X'61FF' AS TEXT)",
       "sqlite error: Conversion error from type Text at index: 5, ", true, true},
      {"data_hash length", "data_hash = X'01'",
       "sqlite error: Conversion error from type Blob at index: 6, data_hash must be 32 bytes"},
      {"data_hash as text", "data_hash = 'abc'",
       "sqlite error: Invalid column type Text at index: 6, name: data_hash"},
      {"initial_timestamp", "initial_timestamp = 'yesterday'",
       "sqlite error: " + instant_reason("yesterday", "input contains invalid characters")},
      // Instants outside the years 0001 to 9999, which an older build wrote.
      {"year 10000", "initial_timestamp = '+10000-01-01T00:00:00+00:00'",
       "sqlite error: " + instant_reason("+10000-01-01T00:00:00+00:00", "input contains invalid characters")},
      {"year -2", "initial_timestamp = '-0002-12-31T00:00:00+00:00'",
       "sqlite error: " + instant_reason("-0002-12-31T00:00:00+00:00", "input contains invalid characters")},
      {"year 0", "initial_timestamp = '0000-06-01T00:00:00+00:00'",
       "sqlite error: " + instant_reason("0000-06-01T00:00:00+00:00", "in UTC it is 0000-06-01 00:00:00 UTC")},
      {"year 1 at an offset is year 0 in UTC", "initial_timestamp = '0001-01-01T00:30:00+01:00'",
       "sqlite error: " + instant_reason("0001-01-01T00:30:00+01:00", "in UTC it is 0000-12-31 23:30:00 UTC")},
      {"year 9999 at an offset is year 10000 in UTC", "initial_timestamp = '9999-12-31T23:59:59.999-00:01'",
       "sqlite error: " +
           instant_reason("9999-12-31T23:59:59.999-00:01", "in UTC it is +10000-01-01 00:00:59.999 UTC")},
      {"resolution", "resolution = 'PT1X'",
       "sqlite error: Conversion error from type Text at index: 8, invalid parameter: invalid "
       "ISO-8601 period 'PT1X'"},
      {"length as real", "length = 1.5",
       "sqlite error: Invalid column type Real at index: 9, name: length"},
      {"negative length", "length = -1",
       "sqlite error: Conversion error from type Integer at index: 9, negative count: -1"},
      {"horizon", "horizon = 'soon'",
       "sqlite error: Conversion error from type Text at index: 10, invalid parameter: invalid "
       "ISO-8601 period 'soon'"},
      {"interval", "interval = 'P'",
       "sqlite error: Conversion error from type Text at index: 11, ", true},
      {"count as text", "count = 'two'",
       "sqlite error: Invalid column type Text at index: 12, name: count"},
      {"timestamps_hash length", "timestamps_hash = X'0102030405060708090A0B0C0D0E0F10'",
       "sqlite error: Conversion error from type Blob at index: 13, timestamps_hash must be 32 bytes"},
      {"units as blob", "units = X'00'",
       "sqlite error: Invalid column type Blob at index: 14, name: units"},
      {"unit_system", "unit_system = 'imperial'",
       "sqlite error: Conversion error from type Text at index: 16, invalid unit_system: imperial"},
      {"unit_system case", "unit_system = 'NATURAL_UNITS'",
       "sqlite error: Conversion error from type Text at index: 16, invalid unit_system: NATURAL_UNITS"},
      {"time_reference", "time_reference = '+99:00'",
       "sqlite error: Conversion error from type Text at index: 17, invalid time_reference: +99:00 (",
       true},
      {"percentiles truncated", "percentiles_json = '[0.1,'",
       "sqlite error: Conversion error from type Text at index: 19, ", true},
      {"percentiles trailing", "percentiles_json = '[0.1] x'",
       "sqlite error: Conversion error from type Text at index: 19, ", true},
      {"percentiles of text", "percentiles_json = '[\"a\"]'",
       "sqlite error: Conversion error from type Text at index: 19, ", true},
      {"element_type", "element_type = 'f65'",
       "sqlite error: Conversion error from type Text at index: 20, invalid element_type: f65"},
      {"negative extent", "element_shape = '[-1]'",
       "sqlite error: Conversion error from type Text at index: 21, ", true},
      {"fractional extent", "element_shape = '[1.5]'",
       "sqlite error: Conversion error from type Text at index: 21, ", true},
      {"shape not an array", "element_shape = '3'",
       "sqlite error: Conversion error from type Text at index: 21, ", true},
      {"application_data as blob", "application_data = X'00'",
       "sqlite error: Invalid column type Blob at index: 22, name: application_data"},
      // Reading comes before decoding; decoding follows its fixed order.
      {"read before decode", "unit_system = 'bad', owner_id = 'x'",
       "sqlite error: Invalid column type Text at index: 1, name: owner_id", false, true},
      {"unit_system decoded first", "unit_system = 'bad', owner_category = 9",
       "sqlite error: Conversion error from type Text at index: 16, invalid unit_system: bad"},
      {"category before hashes", "owner_category = 9, data_hash = X'01'",
       "sqlite error: Conversion error from type Integer at index: 3, invalid owner_category code: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The listing below takes in the whole table, so a row damaged by an earlier case in the same
    // catalog could be the one reported.
    Catalog fresh = must(Catalog::open_in_memory());
    const std::int64_t id = must(fresh.insert_copied_association(full_row()));
    exec(fresh.connection(), "PRAGMA ignore_check_constraints = ON; UPDATE time_series_associations SET " +
                                 c.update + " WHERE id = " + std::to_string(id) + ";");
    auto listed = fresh.list_entries({});
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind(), CoreError::Kind::Sqlite);
    // The failure names the row, as much of it as can be read.
    const std::string who = "catalog row " + std::to_string(id) +
                            (c.unnamed ? "" : " ('max_active_power', owner -12)") + " cannot be read: ";
    // Cuts the leading "sqlite error: " off the expected text and puts it back in front of the
    // row's name. For a row with id 1 and category 7 that gives "sqlite error: catalog row 1
    // ('max_active_power', owner -12) cannot be read: Conversion error ...". The cut is by length,
    // so the cases in this table have to start with exactly those 14 characters.
    const std::string message = "sqlite error: " + who + c.message.substr(std::string("sqlite error: ").size());
    const std::string& got = listed.error().message();
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(message)) << got;
      EXPECT_TRUE(got.ends_with(kAdvice)) << got;
      // Strictly longer, so there is some detail between the fixed beginning and the advice; the
      // two checks above would also pass if the decoder's reason were empty.
      EXPECT_GT(got.size(), message.size() + kAdvice.size());
    } else {
      EXPECT_EQ(got, message + kAdvice);
    }
  }
}

// A feature set is shared by the rows that name its hash, so a damaged feature is reported under
// the hash and the key, without a row id and without the advice that row failures carry. The
// indexes count the columns of the feature query, not those of the association query.
TEST_F(RowsTest, FeatureRowsAreDecodedStrictly) {
  const DecodeCase cases[] = {
      {"unknown kind", "value_kind = 'complex'",
       "Conversion error from type Text at index: 2, unknown feature kind: complex"},
      {"int kind without integer", "value_int = 'x'",
       "Invalid column type Text at index: 3, name: value_int"},
      {"missing integer", "value_int = NULL",
       "Invalid column type Null at index: 3, name: value_int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Catalog fresh = must(Catalog::open_in_memory());
    TimeSeriesMetadata row = sts_row("a");
    row.features = {{"year", std::int64_t{2030}}};
    must(fresh.insert_copied_association(row));
    // No WHERE is needed, as the catalog holds a single row with a single feature.
    exec(fresh.connection(),
         "PRAGMA ignore_check_constraints = ON; UPDATE feature_sets SET " + c.update + ";");
    auto listed = fresh.list_entries({});
    ASSERT_FALSE(listed.has_value());
    // The failure names the set and the key.
    EXPECT_EQ(listed.error().message(), "sqlite error: catalog feature set " + hash_hex(hash_features(row.features)) +
                                            " (key 'year') cannot be read: " + c.message);
  }
  // A float feature stored as an integer reads as a float.
  Catalog fresh = must(Catalog::open_in_memory());
  TimeSeriesMetadata row = sts_row("a");
  row.features = {{"weight", 2.0}};
  must(fresh.insert_copied_association(row));
  exec(fresh.connection(), "UPDATE feature_sets SET value_float = CAST(2 AS INTEGER);");
  auto listed = must(fresh.list_entries({}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].features, (FeatureMap{{"weight", 2.0}}));
}

// A row an older build wrote with an instant outside the catalog's range:
// every listing that reaches it fails naming it, every other one works, and
// the scan for integrity names every such row.
TEST_F(RowsTest, AnUnreadableRowFailsOnlyTheListingsThatReachIt) {
  // Four rows of one owner: a and b have different features, c and d have none. Their ids are kept
  // because the damage and the expected messages are both addressed by id.
  TimeSeriesMetadata a = sts_row("a");
  a.features = {{"year", std::int64_t{2030}}};
  TimeSeriesMetadata b = sts_row("b");
  b.features = {{"scenario", std::string("high")}};
  const std::int64_t ia = insert(a);
  const std::int64_t ib = insert(b);
  const std::int64_t ic = insert(sts_row("c"));
  const std::int64_t id = insert(sts_row("d"));
  exec(db(), "UPDATE time_series_associations SET initial_timestamp = '+10000-01-01T00:00:00+00:00' WHERE id = " +
                 std::to_string(ib));
  const std::string b_failure =
      "sqlite error: catalog row " + std::to_string(ib) + " ('b', owner 1) cannot be read: " +
      instant_reason("+10000-01-01T00:00:00+00:00", "input contains invalid characters") + kAdvice;

  const auto names = [](const std::vector<TimeSeriesMetadata>& rows) {
    std::vector<std::string> out;
    for (const TimeSeriesMetadata& m : rows) out.push_back(m.name);
    return out;
  };
  // An ASSERT inside the lambda leaves the lambda, not the test, so the later listings are still
  // tried if one of these calls goes wrong.
  const auto fails_on_b = [&](const Result<std::vector<TimeSeriesMetadata>>& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), b_failure);
  };
  fails_on_b(catalog().list_entries({}));
  // These features match b's, so the listing reaches b and fails, though it asks for none of the
  // other rows.
  ListFilter high;
  high.features = FeatureMap{{"scenario", std::string("high")}};
  fails_on_b(catalog().list_entries(high));
  {
    // Written out because get_by_id returns a different Result type from the one the lambda takes;
    // the message must be the same as for a listing.
    auto r = catalog().get_by_id(ib);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), b_failure);
  }

  // Listings the row is not in: by id, by a column, and by features, which
  // are matched only after the row is read.
  EXPECT_EQ(must(catalog().get_by_id(ia))->name, "a");
  ListFilter by_name;
  by_name.name = "c";
  EXPECT_EQ(names(must(catalog().list_entries(by_name))), (std::vector<std::string>{"c"}));
  // b is in the table being filtered, but its features are scenario = high and do not match year =
  // 2030, so its unreadable instant does not surface and a is returned.
  ListFilter year;
  year.features = FeatureMap{{"year", std::int64_t{2030}}};
  EXPECT_EQ(names(must(catalog().list_entries(year))), (std::vector<std::string>{"a"}));

  // Every unreadable row is found, and so is an unreadable feature row; a
  // malformed data hash is left to the scan of the arrays.
  exec(db(), "PRAGMA ignore_check_constraints = ON;");
  exec(db(), "UPDATE time_series_associations SET unit_system = 'imperial' WHERE id = " + std::to_string(ic));
  // The hash of d is cut to one byte, yet d is missing from the findings below: four things are
  // damaged by now and three are reported.
  exec(db(), "UPDATE time_series_associations SET data_hash = X'01' WHERE id = " + std::to_string(id));
  exec(db(), "UPDATE feature_sets SET value_kind = 'complex' WHERE key = 'year'");
  // Unlike a listing, which stops with an error, this call succeeds and returns the damage as
  // text, without "sqlite error: " in front or the advice at the end.
  std::vector<std::string> findings = must(catalog().unreadable_rows());
  // Sorting makes the test independent of the order of the scan. "catalog feature set" comes
  // before "catalog row", and b's id is smaller than c's, which gives the order expected below.
  std::sort(findings.begin(), findings.end());
  EXPECT_EQ(findings,
            (std::vector<std::string>{
                "catalog feature set " + hash_hex(hash_features(a.features)) +
                    " (key 'year') cannot be read: Conversion error from type Text at index: 2, unknown feature "
                    "kind: complex",
                "catalog row " + std::to_string(ib) + " ('b', owner 1) cannot be read: " +
                    instant_reason("+10000-01-01T00:00:00+00:00", "input contains invalid characters"),
                "catalog row " + std::to_string(ic) +
                    " ('c', owner 1) cannot be read: Conversion error from type Text at index: 16, invalid "
                    "unit_system: imperial",
            }));
}

// A SingleTimeSeries row of `length` hourly steps from `start`.
TimeSeriesMetadata grid_row(Timestamp start, std::uint64_t length,
                            std::optional<TimeReference> reference = std::nullopt) {
  // The hourly step comes from sts_row. The last step lies length - 1 hours after the start, so a
  // length of 1 tests the start alone.
  TimeSeriesMetadata m = sts_row("s");
  m.initial_timestamp = start;
  m.length = length;
  m.time_reference = std::move(reference);
  return m;
}

// Two windows of 24 hourly steps from `start`, `interval` apart.
TimeSeriesMetadata windows_row(Timestamp start, Period interval) {
  // The last window starts one interval after `start` and its last step is 23 hours later. From
  // 9999-12-31 00:00 with an interval of 1 h, that is 1 + 23 = 24 hours on, which is the first
  // instant of year 10000.
  TimeSeriesMetadata m = forecast_row("f", interval);
  m.initial_timestamp = start;
  return m;
}

// The writer files no row with an instant the catalog does not hold, on the
// row's own wall clock as well as in UTC, whichever path hands it over.
TEST_F(RowsTest, RowsWithInstantsOutsideTheRangeAreNotFiled) {
  // The common end of the refusal messages, kept in one place so that a case spells out just the
  // row, the instant and how it was reached.
  const std::string range =
      "the years 0001 to 9999 the catalog holds (0001-01-01 00:00:00 UTC to 9999-12-31 23:59:59.999 UTC, the range "
      "its RFC 3339 text and Python's datetime share)";
  const Timestamp first = ts(1, 1, 1);
  // One hour before the end of the range, so that a single step or a small offset decides. A
  // second hourly step lands on 10000-01-01 00:00; an offset of +120 minutes reads 01:00 on that
  // day; an offset of -60 reads 22:00 and is still inside.
  const Timestamp last_hour = ts(9999, 12, 31, 23);
  // The offset of a named zone cannot be looked up for this check, so a margin of a day stands in
  // for it. 9999-12-31 00:00 is less than 24 hours from the end and is refused; 9999-12-30 23:00
  // is nearly 25 hours from it and is filed.
  const TimeReference tokyo = TimeReference::zone("Asia/Tokyo");
  TimeSeriesMetadata beyond = grid_row(ts(2024, 1, 1), 5);
  // Step 4 of 5 would lie 4 billion months, some 333 million years, after the start. The sum
  // cannot be represented as an instant, and the writer must report that instead of wrapping round
  // to a date that looks valid.
  beyond.resolution = Period::months(1'000'000'000);
  // Built as a row with explicit timestamps and then given the other kind, which changes the
  // wording of the refusal from "timestamp" to "breakpoint". The first entry, index 0, is the one
  // outside the range.
  TimeSeriesMetadata breakpoints = nsts_row("p", {ts(0, 12, 31), ts(2024, 1, 1)});
  breakpoints.time_series_type = TimeSeriesType::PersistentTimeSeries;
  // `message` leaves out the leading "invalid parameter: ", which the loop adds.
  struct Case {
    std::string label;
    TimeSeriesMetadata row;
    std::string message;  // empty when the row is filed
  };
  // Accepted rows stand next to refused ones so that both sides of a limit are fixed. Where
  // several instants are outside, the first is named: of three timestamps, numbers 1 and 2 are in
  // year 10000 and the message gives 1. For grids and windows the last step is worked out from the
  // start, so the message says which step or window it was.
  const std::vector<Case> cases = {
      {"first instant", grid_row(first, 1), ""},
      {"last hour, one step", grid_row(last_hour, 1), ""},
      {"year 10000", grid_row(ts(10000, 1, 1), 1),
       "SingleTimeSeries 's' (owner 1): initial_timestamp is +10000-01-01 00:00:00 UTC, outside " + range},
      {"year 0", grid_row(ts(0, 6, 1), 1),
       "SingleTimeSeries 's' (owner 1): initial_timestamp is 0000-06-01 00:00:00 UTC, outside " + range},
      {"year -1", grid_row(ts(-1, 12, 31), 1),
       "SingleTimeSeries 's' (owner 1): initial_timestamp is -0001-12-31 00:00:00 UTC, outside " + range},
      {"grid runs into year 10000", grid_row(last_hour, 2),
       "SingleTimeSeries 's' (owner 1): its last step, step 1, is +10000-01-01 00:00:00 UTC, outside " + range},
      {"grid past every representable instant", beyond,
       "SingleTimeSeries 's' (owner 1): its last step, step 4, cannot be represented at all, so it lies outside " +
           range},
      {"offset wall clock past year 9999", grid_row(last_hour, 1, TimeReference::fixed_offset(120)),
       "SingleTimeSeries 's' (owner 1): initial_timestamp is 9999-12-31 23:00:00 UTC, which reads "
       "+10000-01-01 01:00:00 on the wall clock of its time reference +02:00, outside " + range},
      {"negative offset at the first hour", grid_row(first, 1, TimeReference::fixed_offset(-60)),
       "SingleTimeSeries 's' (owner 1): initial_timestamp is 0001-01-01 00:00:00 UTC, which reads "
       "0000-12-31 23:00:00 on the wall clock of its time reference -01:00, outside " + range},
      {"negative offset at the last hour", grid_row(last_hour, 1, TimeReference::fixed_offset(-60)), ""},
      {"zoneless keeps its wall clock", grid_row(last_hour, 1, TimeReference::zoneless()), ""},
      {"zone within a day of the end", grid_row(ts(9999, 12, 31, 0), 1, tokyo),
       "SingleTimeSeries 's' (owner 1): initial_timestamp is 9999-12-31 00:00:00 UTC, less than a day from an end "
       "of " + range + "; a series spelled in the zone Asia/Tokyo, whose offset this system cannot look up, keeps "
       "a day inside them"},
      {"zone a day inside the end", grid_row(ts(9999, 12, 30, 23), 1, tokyo), ""},
      {"last window starts in year 10000", windows_row(ts(9999, 12, 31), hours(24)),
       "Deterministic 'f' (owner 1): the start of its last window, window 1, is +10000-01-01 00:00:00 UTC, "
       "outside " + range},
      {"last window ends in year 10000", windows_row(ts(9999, 12, 31), hours(1)),
       "Deterministic 'f' (owner 1): the last step of its last window, window 1, is +10000-01-01 00:00:00 UTC, "
       "outside " + range},
      {"last window ends on the last hour", windows_row(ts(9999, 12, 30, 23), hours(1)), ""},
      {"timestamp in year 10000", nsts_row("n", {ts(2024, 1, 1), ts(10000, 1, 1), ts(10000, 1, 2)}),
       "NonSequentialTimeSeries 'n' (owner 1): timestamp 1 is +10000-01-01 00:00:00 UTC, outside " + range},
      {"breakpoint in year 0", breakpoints,
       "PersistentTimeSeries 'p' (owner 1): breakpoint 0 is 0000-12-31 00:00:00 UTC, outside " + range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Many cases share a name and an owner, so in one catalog the second would be refused as a
    // duplicate before its instants mattered. It also lets the row counts below be exact.
    Catalog fresh = must(Catalog::open_in_memory());
    auto filed = fresh.insert_copied_association(c.row);
    if (c.message.empty()) {
      ASSERT_TRUE(filed.has_value()) << filed.error().message();
      // What is filed reads back.
      EXPECT_EQ(must(fresh.list_entries({})).size(), 1u);
      continue;
    }
    ASSERT_FALSE(filed.has_value());
    EXPECT_EQ(filed.error().kind(), CoreError::Kind::InvalidParameter);
    EXPECT_EQ(filed.error().message(), "invalid parameter: " + c.message);
    // A refusal has to leave nothing behind; a row written before the check and not rolled back
    // would show here.
    EXPECT_EQ(scalar_int(fresh.connection(), "SELECT COUNT(*) FROM time_series_associations"), 0);
  }
}

// Feature rows of sets that no listed row names, even damaged ones, are not
// read: neither a listing of every row nor a filtered one fails on them.
TEST_F(RowsTest, SetsNoListedRowNamesAreNotRead) {
  Catalog fresh = must(Catalog::open_in_memory());
  TimeSeriesMetadata row = sts_row("a");
  row.features = {{"year", std::int64_t{2030}}};
  must(fresh.insert_copied_association(row));
  // Three sets that the filed row does not refer to: one with a hash of the right length, one with
  // a hash of a single byte and one with text in place of a blob. All have an unknown kind, so
  // reading any of them would fail the listing.
  exec(fresh.connection(),
       "PRAGMA ignore_check_constraints = ON;"
       "INSERT INTO feature_sets (features_hash, key, value_kind) VALUES (zeroblob(32), 'k', 'complex');"
       "INSERT INTO feature_sets (features_hash, key, value_kind) VALUES (X'00', 'k', 'complex');"
       "INSERT INTO feature_sets (features_hash, key, value_kind) VALUES ('text', 'k', 'complex');");
  ListFilter by_name;
  by_name.name = "a";
  // With and without a filter, because a listing of the whole table might be tempted to read the
  // whole of feature_sets along with it.
  for (const ListFilter& filter : {ListFilter{}, by_name}) {
    auto listed = must(fresh.list_entries(filter));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].features, row.features);
  }
}

// ---------------------------------------------------------------------------
// Removing rows

TEST_F(RowsTest, ARemovalReadsTheKeyOfItsRowStrictly) {
  // A removal needs the kind and the key of its row, and gets them from a query of seven columns.
  // Columns outside that query, such as initial_timestamp or unit_system, play no part in it, so
  // damage there does not show in this read.
  TimeSeriesMetadata row = sts_row("load", 3);
  row.owner_id = 7;
  row.features = {{"year", std::int64_t{2030}}};
  const std::int64_t id = insert(row);
  const std::optional<RemovalRow> read = must(catalog().removal_row(id));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->kind, TimeSeriesType::SingleTimeSeries);
  EXPECT_EQ(read->key, (SeriesKey{"load", hours(1), hash_n(3), 7, hash_features(row.features),
                                  OwnerCategory::Component}));
  // As with get_by_id, an unknown id is an empty optional and not an error.
  EXPECT_FALSE(must(catalog().removal_row(id + 1)).has_value());
  // The cache is looked up by the exact text of the statement, so rewording the query means
  // changing it here as well. It shows that the prepared statement is kept for the next removal.
  EXPECT_TRUE(db().statement_cache().contains(
      "SELECT data_hash, time_series_type, owner_id, owner_category, name, resolution, features_hash FROM "
      "time_series_associations WHERE id = ?1"));

  // Contents that cannot be used are reported as a failed integrity check, while a wrong storage
  // class stays a SQLite error. data_hash is at index 0 here, not 6 as in the listings, because
  // this query selects it first. The last case damages two columns and fixes that the hash is
  // checked before the kind.
  const DecodeCase cases[] = {
      {"data_hash length", "data_hash = X'01'",
       "integrity check failed: malformed catalog row: data_hash is 1 bytes, expected 32"},
      {"kind code", "time_series_type = 9", "integrity check failed: bad time_series_type code 9"},
      {"owner_category code", "owner_category = 4", "integrity check failed: bad owner_category code 4"},
      {"resolution", "resolution = 'x'",
       "integrity check failed: bad period 'x' in catalog: invalid parameter: invalid ISO-8601 period 'x'"},
      {"features_hash length", "features_hash = X'0102'",
       "integrity check failed: malformed catalog row: features_hash is 2 bytes, expected 32"},
      {"data_hash as text", "data_hash = 'abc'",
       "sqlite error: Invalid column type Text at index: 0, name: data_hash"},
      {"data_hash before the kind", "data_hash = X'01', time_series_type = 9",
       "integrity check failed: malformed catalog row: data_hash is 1 bytes, expected 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Catalog fresh = must(Catalog::open_in_memory());
    const std::int64_t bad = must(fresh.insert_copied_association(sts_row("load")));
    exec(fresh.connection(), "PRAGMA ignore_check_constraints = ON; UPDATE time_series_associations SET " +
                                 c.update + " WHERE id = " + std::to_string(bad) + ";");
    auto r = fresh.removal_row(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Four rows are spread so that the scope of a clearing shows: a and b belong to the owner being
// cleared, c to another owner, and d to an owner with the same id 1 but the other category.
TEST_F(RowsTest, ClearingCountsEveryRowAndKeepsOnlyWellFormedHashes) {
  const std::pair<std::int64_t, OwnerCategory> owner{1, OwnerCategory::Component};
  TimeSeriesMetadata featured = sts_row("a", 1);
  featured.features = {{"year", std::int64_t{2030}}};
  insert(featured);
  const std::int64_t malformed = insert(sts_row("b", 2));
  TimeSeriesMetadata other = sts_row("c", 3);
  other.owner_id = 2;
  other.features = {{"year", std::int64_t{2031}}};
  const std::int64_t kept = insert(other);
  TimeSeriesMetadata attribute = sts_row("d", 4);  // owner 1 of the other category
  attribute.owner_category = OwnerCategory::SupplementalAttribute;
  insert(attribute);
  // The row b now has text where its hash should be. It must still count as a row that a clearing
  // removes, but it has no hash to hand on.
  exec(db(), "PRAGMA ignore_check_constraints = ON; UPDATE time_series_associations SET data_hash = 'text' "
             "WHERE id = " + std::to_string(malformed) + ";");

  const auto& cache = db().statement_cache();
  // Taken after the setup, so that statements prepared by the inserts are already included.
  // `cache` is a reference and shows the current size when it is read again below.
  const std::size_t cached = cache.size();
  // Rows a and b are counted, but the hash of a is the only usable one: 2 rows, 1 hash.
  const RowDataHashes of_owner = must(catalog().data_hashes_of_rows(owner));
  EXPECT_EQ(of_owner.rows, 2u);
  EXPECT_EQ(of_owner.hashes, (std::vector<ContentHash>{hash_n(1)}));
  // Without an owner the whole table is read: 4 rows, and 3 hashes since b has none.
  const RowDataHashes all = must(catalog().data_hashes_of_rows(std::nullopt));
  EXPECT_EQ(all.rows, 4u);
  EXPECT_EQ(all.hashes, (std::vector<ContentHash>{hash_n(1), hash_n(3), hash_n(4)}));

  must(catalog().delete_rows_of(owner));
  // Neither the two reads nor the deletion has added to the cache; the deletion by id below does
  // leave its statement there.
  EXPECT_EQ(cache.size(), cached) << "a clearing prepares its statements afresh";
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM time_series_associations"), 2);
  // One feature row belonged to a, which is gone, and one belongs to c. Clearing an owner leaves
  // both, since a set may be shared with rows of other owners.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM feature_sets"), 2) << "left for compaction";
  // Removes c and leaves d as the last row, so the clearing without an owner still has something
  // to delete.
  must(catalog().delete_association(kept));
  EXPECT_TRUE(cache.contains("DELETE FROM time_series_associations WHERE id = ?1"));
  EXPECT_FALSE(must(catalog().association_exists(kept)));
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM time_series_associations"), 1);
  // With no owner given, the feature rows go as well, including those left over from a and c:
  // without association rows there is nothing left that could name them.
  must(catalog().delete_rows_of(std::nullopt));
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM time_series_associations"), 0);
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM feature_sets"), 0);
}

}  // namespace
}  // namespace kestrelbay
