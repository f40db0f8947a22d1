// Argument conversions and result builders, run in an embedded interpreter.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "embedded.hpp"
#include "enums.hpp"
#include "exceptions.hpp"
#include "filter_convert.hpp"
#include "results.hpp"
#include "series_args.hpp"
#include "series_classes.hpp"

namespace kestrelbay::py {
namespace {

// The pending error of a failed result, raised and taken.
template <class T>
Raised failure_of(PyResult<T> r) {
  // A value where a failure was due is recorded without stopping, and the empty Raised that
  // follows makes the caller's own comparisons fail as well, so error() is not called on a result
  // that has none.
  EXPECT_FALSE(r.has_value());
  if (r.has_value()) return {};
  // The error is moved out of the result and goes through the interpreter's exception state, so
  // the tests compare the Python type, message and notes that a caller would see.
  std::move(r).error().raise();
  return take_raised();
}

// Compares the three parts of the exception. Leaving out notes asserts that there are none, which
// the filter tests use to tell the two conversion phases apart. The message is streamed as well,
// so that a failing table entry can be identified.
void expect_failure(Raised r, const std::string& type, const std::string& message,
                    const std::vector<std::string>& notes = {}) {
  EXPECT_EQ(r.type_name, type) << message;
  EXPECT_EQ(r.message, message);
  EXPECT_EQ(r.notes, notes) << message;
}

// Fills the globals that eval and run work on. The expressions in the tests name these modules and
// the two enum classes directly, so a new helper name has to be added here before a test can use
// it.
void import_helpers() {
  run("import datetime, numpy, warnings\n"
      "from datetime import timedelta, timezone\n");
  // PyDict_SetItemString takes its own reference and steals none, so the class object's existing
  // ownership is unchanged.
  PyDict_SetItemString(globals(), "TimeSeriesType", reinterpret_cast<PyObject*>(*class_type(ClassId::TimeSeriesType)));
  PyDict_SetItemString(globals(), "OwnerCategory", reinterpret_cast<PyObject*>(*class_type(ClassId::OwnerCategory)));
}

class Conversions : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The tests then share one set of globals, so
  // names that a test stores, such as d or held, are still there for later ones.
  static void SetUpTestSuite() { import_helpers(); }
};

// ---------------------------------------------------------------------------
// Periods, kinds, features.

TEST_F(Conversions, PeriodsFromTextAndTimedelta) {
  // The negative case is one day back plus five seconds: -86,400,000 + 5,000 = -86,395,000 ms. The
  // last case, 1500 microseconds, is 1,500,000 ns; it is not a whole number of milliseconds, so
  // fixed_millis could not express it and a dropped fraction would show here.
  const std::vector<std::pair<std::string, Period>> accepted = {
      {"'PT1H'", Period::fixed_millis(3'600'000)},
      {"timedelta(hours=1)", Period::fixed_millis(3'600'000)},
      {"'P1M'", Period::months(1)},
      {"timedelta(days=-1, seconds=5)", Period::fixed_millis(-86'395'000)},
      {"timedelta(0)", Period::fixed_millis(0)},
      {"timedelta(microseconds=1500)", Period::fixed(*Duration::from_parts(0, 1'500'000))},
  };
  for (const auto& [expr, period] : accepted) {
    // The object made by eval lives until the end of the full expression, so the raw pointer stays
    // valid for the whole conversion. The other one-line conversions here depend on the same rule.
    auto r = extract_period(eval(expr).get());
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(r.has_value()) << expr;
    EXPECT_EQ(*r, period) << expr;
  }
  // Text that cannot be a period is an InvalidParameterError, while an object of the wrong type,
  // such as the bare number 3600, is a TypeError. No unit is assumed for a number.
  expect_failure(failure_of(extract_period(eval("'PT1X'").get())), "InvalidParameterError",
                 "invalid parameter: invalid ISO-8601 period 'PT1X'");
  expect_failure(failure_of(extract_period(eval("'P1Y2D'").get())), "InvalidParameterError",
                 "invalid parameter: ISO-8601 period 'P1Y2D' mixes calendar (Y/M) and fixed (D/H/M/S) units");
  expect_failure(failure_of(extract_period(eval("3600").get())), "TypeError",
                 "period must be a datetime.timedelta or an ISO-8601 duration string");
}

// Spliced into the expected messages exactly as it stands, so the order of the names and the
// separators are part of what is tested.
constexpr const char* kKinds =
    "SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, "
    "DeterministicSingleTimeSeries, Probabilistic, Scenarios";

TEST_F(Conversions, SeriesKindsByMemberOrName) {
  const std::vector<std::pair<std::string, TimeSeriesType>> accepted = {
      {"TimeSeriesType.Deterministic", TimeSeriesType::Deterministic},
      {"'Deterministic'", TimeSeriesType::Deterministic},
      {"TimeSeriesType.PersistentTimeSeries", TimeSeriesType::PersistentTimeSeries},
      {"TimeSeriesType.DeterministicSingleTimeSeries", TimeSeriesType::DeterministicSingleTimeSeries},
      {"'Scenarios'", TimeSeriesType::Scenarios},
  };
  for (const auto& [expr, kind] : accepted) {
    auto r = extract_time_series_type(eval(expr).get());
    ASSERT_TRUE(r.has_value()) << expr;
    EXPECT_EQ(*r, kind) << expr;
  }
  // Names are matched with case: 'Deterministic' is accepted above and 'deterministic' is refused.
  // The refusal quotes the text given and lists the accepted names.
  expect_failure(failure_of(extract_time_series_type(eval("'deterministic'").get())), "InvalidParameterError",
                 std::string("time_series_type 'deterministic' is not a time series type; expected one of ") + kKinds);
  expect_failure(failure_of(extract_time_series_type(eval("3").get())), "TypeError",
                 std::string("time_series_type must be a TimeSeriesType or one of its names (") + kKinds + ")");
  // A member of a different enum gets the same TypeError as a plain number; being an enum member
  // is not enough.
  expect_failure(failure_of(extract_time_series_type(eval("OwnerCategory.Component").get())), "TypeError",
                 std::string("time_series_type must be a TimeSeriesType or one of its names (") + kKinds + ")");
}

TEST_F(Conversions, MembersStandForCoreValuesByName) {
  // Walks the core's own list of kinds, so a kind added there without a matching Python member is
  // caught by this loop.
  for (TimeSeriesType kind : TimeSeriesType::all()) {
    Ref member = *time_series_type_member(kind);
    EXPECT_EQ(str_of(member.get()), std::string("TimeSeriesType.") + std::string(kind.name()));
    // The way back from the member must give the kind it was made from.
    EXPECT_EQ(*extract_time_series_type_member(member.get()), kind);
  }
  Ref category = *owner_category_member(OwnerCategory::SupplementalAttribute);
  EXPECT_EQ(*extract_owner_category(category.get()), OwnerCategory::SupplementalAttribute);
  // Owner categories are taken as members only. The text 'Component' is refused here, whereas a
  // series kind may be given by name. None has its own wording, without the word "object".
  expect_failure(failure_of(extract_owner_category(eval("0").get())), "TypeError",
                 "'int' object is not an instance of 'OwnerCategory'");
  expect_failure(failure_of(extract_owner_category(eval("'Component'").get())), "TypeError",
                 "'str' object is not an instance of 'OwnerCategory'");
  expect_failure(failure_of(extract_owner_category(Py_None)), "TypeError",
                 "'None' is not an instance of 'OwnerCategory'");
}

// In Python bool is a subclass of int and numpy.float64 a subclass of float. True must therefore
// come out as a bool and not as 1, and numpy.float64(2.5) passes as a float, while numpy.int64 is
// no int subclass and is refused below.
TEST_F(Conversions, FeatureValuesByExactType) {
  auto r = extract_features(eval("{'d': True, 'c': 1, 'b': 1.0, 'a': 's', 'e': numpy.float64(2.5)}").get());
  ASSERT_TRUE(r.has_value());
  // The integer is spelled std::int64_t{1} to select the integer alternative. The input lists its
  // keys in another order, so equality here also shows that insertion order does not matter.
  const FeatureMap expected = {{"a", FeatureValue(std::string("s"))},
                               {"b", FeatureValue(1.0)},
                               {"c", FeatureValue(std::int64_t{1})},
                               {"d", FeatureValue(true)},
                               {"e", FeatureValue(2.5)}};
  EXPECT_EQ(*r, expected);
  // A null pointer and None both mean that no features were given, and neither is an error.
  EXPECT_TRUE(extract_features(nullptr)->empty());
  EXPECT_TRUE(extract_features(Py_None)->empty());

  expect_failure(failure_of(extract_features(eval("{'a': [1]}").get())), "InvalidParameterError",
                 "feature values must be int, float, bool, or str; got list");
  expect_failure(failure_of(extract_features(eval("{'a': numpy.int64(1)}").get())), "InvalidParameterError",
                 "feature values must be int, float, bool, or str; got int64");
  // The name of NumPy's bool type differs between NumPy releases, so the expected text asks the
  // interpreter for it.
  expect_failure(failure_of(extract_features(eval("{'a': numpy.bool_(True)}").get())), "InvalidParameterError",
                 "feature values must be int, float, bool, or str; got " +
                     str_of(eval("type(numpy.bool_(True)).__name__").get()));
  expect_failure(failure_of(extract_features(eval("{1: 1}").get())), "TypeError",
                 "'int' object is not an instance of 'str'");
  // 2**63 is one more than the largest signed 64-bit value. Only the exception type is compared,
  // not the wording.
  EXPECT_EQ(failure_of(extract_features(eval("{'a': 2**63}").get())).type_name, "OverflowError");
}

// ---------------------------------------------------------------------------
// Keyword filters.

constexpr Signature kListMetadata{
    "Store",
    "list_metadata($self, *, owner_id=None, owner_category=None, owner_type=None, time_series_type=None, "
    "name=None, name_glob=None, component_field=None, zoneless=None, resolution=None, interval=None, "
    "initial_timestamp=None, length=None, features=None)"};

// Takes keyword names with their values as Python expressions, binds them against the signature
// above and converts the bound arguments. A binding failure returns early through KB_TRY. The call
// object is a local that outlives args, so the argument array stays valid until the filter has
// been built.
PyResult<ListFilter> filter_from(const std::vector<std::pair<std::string, std::string>>& keywords) {
  Call call({}, keywords);
  Args args = KB_TRY(bind_arguments(kListMetadata, call.args(), call.nargs, call.kwnames.get()));
  return list_filter_from_args(args);
}

TEST_F(Conversions, EveryFilterKeyword) {
  // Gives a value to each of the thirteen parameters in kListMetadata; a parameter added there
  // needs an entry here and in the expected filter. Zoneless is passed as a numpy.bool_, which is
  // accepted here although the same type is refused as a feature value.
  auto r = filter_from({
      {"owner_id", "5"},
      {"owner_category", "OwnerCategory.SupplementalAttribute"},
      {"owner_type", "'Generator'"},
      {"time_series_type", "'Deterministic'"},
      {"name", "'price'"},
      {"name_glob", "'pri*'"},
      {"component_field", "'max_active_power'"},
      {"zoneless", "numpy.bool_(False)"},
      {"resolution", "'PT1H'"},
      {"interval", "timedelta(hours=24)"},
      {"initial_timestamp", "datetime.datetime(2024, 1, 1, 6, tzinfo=timezone.utc)"},
      {"length", "24"},
      {"features", "{'scenario': 'high'}"},
  });
  ASSERT_TRUE(r.has_value());
  ListFilter expected;
  expected.owner_id = 5;
  expected.owner_category = OwnerCategory::SupplementalAttribute;
  expected.owner_type = "Generator";
  expected.time_series_type = TimeSeriesType::Deterministic;
  expected.name = "price";
  expected.name_glob = "pri*";
  expected.component_field = "max_active_power";
  expected.zoneless = false;
  expected.resolution = Period::fixed_millis(3'600'000);
  expected.interval = Period::fixed_millis(86'400'000);
  expected.initial_timestamp = Timestamp::from_civil(2024, 1, 1, 6);
  expected.length = 24;
  expected.features = FeatureMap{{"scenario", FeatureValue(std::string("high"))}};
  // Comparing whole filters also catches a value that landed in the wrong field.
  EXPECT_EQ(*r, expected);

  // None sets no condition; an empty call sets none at all.
  auto empty = filter_from({{"owner_id", "None"}, {"features", "None"}, {"time_series_type", "None"}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, ListFilter{});
}

// A datetime without tzinfo is read as UTC, not as local time. The sample, 02:30 on 10 March 2024,
// lies in the hour that United States daylight saving time skips, so a reading through such a
// local zone would not give the same instant.
TEST_F(Conversions, NaiveAndUtcInitialTimestampsSelectTheSameInstant) {
  auto naive = filter_from({{"initial_timestamp", "datetime.datetime(2024, 3, 10, 2, 30)"}});
  auto utc = filter_from({{"initial_timestamp", "datetime.datetime(2024, 3, 10, 2, 30, tzinfo=timezone.utc)"}});
  ASSERT_TRUE(naive.has_value() && utc.has_value());
  EXPECT_EQ(naive->initial_timestamp, utc->initial_timestamp);
}

TEST_F(Conversions, FilterRefusals) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> keywords;
    std::string type, message;
    std::vector<std::string> notes;
  };
  // Conversion has two phases. Unpacking checks the simple types and adds a "while processing"
  // note; the later phase turns text and dictionaries into core values and adds none. Features
  // shows both: [1] fails as not being a dict, with a note, while {'a': None} is a dict and fails
  // later on its value, without one.
  const std::vector<Case> cases = {
      {{{"owner_category", "0"}}, "TypeError", "'int' object is not an instance of 'OwnerCategory'",
       {"while processing 'owner_category'"}},
      {{{"owner_id", "'5'"}}, "TypeError", "'str' object cannot be interpreted as an integer",
       {"while processing 'owner_id'"}},
      {{{"length", "-1"}}, "OverflowError", "can't convert negative int to unsigned", {"while processing 'length'"}},
      {{{"zoneless", "1"}}, "TypeError", "'int' object is not an instance of 'bool'", {"while processing 'zoneless'"}},
      {{{"features", "[1]"}}, "TypeError", "'list' object is not an instance of 'dict'", {"while processing 'features'"}},
      {{{"initial_timestamp", "'2024-01-01'"}}, "InvalidParameterError", "expected a datetime, got str",
       {"while processing 'initial_timestamp'"}},
      // The four later conversions raise without a note, in their own order.
      {{{"time_series_type", "3"}},
       "TypeError",
       std::string("time_series_type must be a TimeSeriesType or one of its names (") + kKinds + ")",
       {}},
      {{{"resolution", "'PT1X'"}, {"time_series_type", "'nope'"}},
       "InvalidParameterError",
       std::string("time_series_type 'nope' is not a time series type; expected one of ") + kKinds,
       {}},
      {{{"features", "{'a': None}"}, {"interval", "'P1Y2D'"}},
       "InvalidParameterError",
       "invalid parameter: ISO-8601 period 'P1Y2D' mixes calendar (Y/M) and fixed (D/H/M/S) units",
       {}},
      {{{"features", "{'a': None}"}}, "InvalidParameterError",
       "feature values must be int, float, bool, or str; got NoneType", {}},
      // Unpacking comes before the later conversions, whatever the order given.
      {{{"time_series_type", "3"}, {"length", "-1"}}, "OverflowError", "can't convert negative int to unsigned",
       {"while processing 'length'"}},
  };
  for (const Case& c : cases) expect_failure(failure_of(filter_from(c.keywords)), c.type, c.message, c.notes);
}

// ---------------------------------------------------------------------------
// Series keywords.

PyResult<SeriesFields> convert(SeriesKeywords k, std::optional<TimeReference> inferred = std::nullopt) {
  // The I32 scalar is the element type used when the keywords name none, and inferred plays the
  // same part for the time reference. Because k is taken by value, a test can change its own copy
  // and convert again.
  return convert_series_keywords(std::move(k), ElementType::scalar(Dtype::I32), std::move(inferred));
}

SeriesKeywords with_reference(std::string text) {
  SeriesKeywords k;
  k.time_reference = std::move(text);
  return k;
}

// Both fallbacks are used in the first conversion, and a unit system that was not given stays
// unset instead of receiving a default.
TEST_F(Conversions, SeriesKeywordDefaultsAndPassThrough) {
  SeriesKeywords k;
  k.units = "MW";
  k.application_data = "{\"a\": 1}";
  auto r = convert(k, TimeReference::zoneless());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->element_type, ElementType::scalar(Dtype::I32));
  EXPECT_EQ(r->time_reference, TimeReference::zoneless());
  EXPECT_EQ(r->units, "MW");
  EXPECT_EQ(r->application_data, "{\"a\": 1}");
  EXPECT_EQ(r->unit_system, std::nullopt);

  // The text puts the width before the element type, while ElementType::tuple takes them the other
  // way round. A type given here replaces the I32 fallback.
  k.element_type = "tuple(2,f64)";
  k.unit_system = "component_base";
  r = convert(k);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->element_type, ElementType::tuple(Dtype::F64, 2));
  EXPECT_EQ(r->unit_system, UnitSystem::ComponentBase);
}

TEST_F(Conversions, TimeReferenceKeyword) {
  // Offsets are in minutes: +05:30 is 5 * 60 + 30 = 330, with or without the colon. Case matters
  // for UTC: lower-case "utc" is the UTC reference itself, but "UTC" is a named zone.
  const std::vector<std::pair<std::string, TimeReference>> accepted = {
      {"+05:30", TimeReference::fixed_offset(330)},
      {"+0530", TimeReference::fixed_offset(330)},
      {"utc", TimeReference::utc()},
      {"UTC", TimeReference::zone("UTC")},
      {"America/Denver", TimeReference::zone("America/Denver")},
  };
  for (const auto& [text, reference] : accepted) {
    // The given reference wins over the inferred one.
    auto r = convert(with_reference(text), TimeReference::zoneless());
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(r->time_reference, reference) << text;
  }
  // An offset of 25 hours is refused with a message that lacks the usual "invalid parameter:"
  // prefix. Beyond that, the test asks only that the offending text be quoted.
  Raised bad = failure_of(convert(with_reference("+25:00")));
  EXPECT_EQ(bad.type_name, "InvalidParameterError");
  EXPECT_FALSE(bad.message.starts_with("invalid parameter:")) << bad.message;
  EXPECT_NE(bad.message.find("+25:00"), std::string::npos) << bad.message;
}

TEST_F(Conversions, SeriesKeywordRefusals) {
  SeriesKeywords unit;
  unit.unit_system = "NATURAL_UNITS";
  expect_failure(failure_of(convert(unit)), "InvalidParameterError",
                 "invalid unit_system \"NATURAL_UNITS\"; expected 'natural_units' or 'component_base'");
  SeriesKeywords type;
  type.element_type = "f65";
  type.unit_system = "bad";  // element_type is checked first
  Raised r = failure_of(convert(type));
  EXPECT_EQ(r.type_name, "InvalidParameterError");
  EXPECT_TRUE(r.message.starts_with("invalid parameter: unknown element_type ")) << r.message;
}

TEST_F(Conversions, ZoneUnknownToTheInterpreterWarns) {
  // Under the 'error' filter the warning becomes an exception, which convert has to pass on as a
  // failure instead of dropping it.
  run("warnings.simplefilter('error')\n");
  Raised r = failure_of(convert(with_reference("Nowhere/Atlantis")));
  // With warnings ignored, the same input must succeed and keep the zone name, which shows that an
  // unknown zone is a warning and not a refusal.
  run("warnings.resetwarnings()\n"
      "warnings.simplefilter('ignore')\n");
  EXPECT_EQ(r.type_name, "UserWarning");
  EXPECT_NE(r.message.find("\"Nowhere/Atlantis\""), std::string::npos) << r.message;
  auto kept = convert(with_reference("Nowhere/Atlantis"));
  // The filters belong to the shared interpreter, so they are cleared before the assertion below,
  // which would leave the test early if it failed.
  run("warnings.resetwarnings()\n");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->time_reference, TimeReference::zone("Nowhere/Atlantis"));
}

// Text and UTF-8 bytes give the same string. The byte 0xff cannot start a UTF-8 sequence, so it
// gives no value, just as the number does.
TEST_F(Conversions, MetadataTextFromSchemaValues) {
  EXPECT_EQ(extract_metadata_text(eval("'MW'").get()), "MW");
  EXPECT_EQ(extract_metadata_text(eval("b'MW'").get()), "MW");
  EXPECT_EQ(extract_metadata_text(eval("b'\\xff'").get()), std::nullopt);
  EXPECT_EQ(extract_metadata_text(eval("5").get()), std::nullopt);
  // An absent value must not leave a pending exception behind, or it would surface in some later,
  // unrelated Python call.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// ---------------------------------------------------------------------------
// Series objects in and out.

SingleTimeSeries sample_series(std::string name) {
  // The shape {3} and the length set below both describe these three values and have to be changed
  // together.
  const std::vector<double> values = {1.0, 2.0, 3.0};
  SingleTimeSeries s;
  s.name = std::move(name);
  s.element_type = ElementType::scalar(Dtype::F64);
  s.initial_timestamp = *Timestamp::from_civil(2024, 1, 1);
  s.resolution = Period::fixed_millis(3'600'000);
  s.data = *TypedArray::from_slice<double>(values, {3});
  s.length = 3;
  return s;
}

TEST_F(Conversions, SeriesObjectsAreCopiedOut) {
  Ref object = *series_into_py(TimeSeriesValue(sample_series("load")));
  // PyObject_GetAttrString returns a new reference, so steal takes over its ownership without
  // adding another.
  Ref type = Ref::steal(PyObject_GetAttrString(object.get(), "__class__"));
  EXPECT_EQ(type.get(), reinterpret_cast<PyObject*>(*class_type(ClassId::SingleTimeSeries)));
  auto first = extract_time_series(object.get());
  auto second = extract_time_series(object.get());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(std::get<SingleTimeSeries>(*first), sample_series("load"));
  // A copy: changing it leaves the object's value alone.
  std::get<SingleTimeSeries>(*first).name = "changed";
  EXPECT_EQ(std::get<SingleTimeSeries>(*second).name, "load");
  // Both extractions must have given back their borrow of the object; a count above zero would
  // mean that one is still held.
  EXPECT_EQ(head_of(object.get()).borrow.load(), 0);

  // Six classes are listed, not the seven kinds: DeterministicSingleTimeSeries is missing. A wrong
  // type is an InvalidParameterError here, unlike the TypeError raised for periods and kinds.
  const std::string message =
      "time_series must be SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, "
      "Probabilistic, or Scenarios";
  for (const char* expr : {"TimeSeriesType.Deterministic", "{}", "None"}) {
    expect_failure(failure_of(extract_time_series(eval(expr).get())), "InvalidParameterError", message);
  }
}

// ---------------------------------------------------------------------------
// Metadata dictionaries.

const char* const kMetadataKeys =
    "['owner_id', 'owner_type', 'owner_category', 'time_series_type', 'name', 'data_hash', 'id', "
    "'initial_timestamp', 'length', 'resolution', 'horizon', 'interval', 'count', 'percentiles', "
    "'element_type', 'element_shape', 'timestamps', 'features', 'units', 'quantity_kind', 'unit_system', "
    "'time_reference', 'component_field', 'application_data']";

// A record with its optional fields unset; the tests fill in what they need. The 250,000,000 ns in
// the timestamp appear as .250 in text, and the features are written b before a so that sorting
// can be seen.
TimeSeriesMetadata sample_record() {
  TimeSeriesMetadata r;
  r.id = 12;
  r.owner_id = 5;
  r.owner_type = "Generator";
  r.owner_category = OwnerCategory::SupplementalAttribute;
  r.time_series_type = TimeSeriesType::SingleTimeSeries;
  r.name = "price";
  r.data_hash.bytes.fill(0xab);
  r.initial_timestamp = *Timestamp::from_civil(2024, 1, 1, 0, 0, 0, 250'000'000);
  r.resolution = Period::fixed_millis(3'600'000);
  r.length = 24;
  r.element_type = ElementType::scalar(Dtype::F64);
  r.features = {{"b", FeatureValue(std::int64_t{1})}, {"a", FeatureValue(true)}};
  return r;
}

// Stores the dictionary under the global name d, which the expressions in the tests read, and
// replaces the one from the previous call. The globals hold their own reference, so callers may
// ignore the returned Ref.
Ref dict_of(const TimeSeriesMetadata& r) {
  auto d = metadata_to_py_dict(r);
  EXPECT_TRUE(d.has_value());
  PyDict_SetItemString(globals(), "d", d->get());
  return std::move(*d);
}

TEST_F(Conversions, MetadataDictHasEveryKeyInOrder) {
  dict_of(sample_record());
  EXPECT_EQ(str_of(eval("list(d)").get()), kMetadataKeys);
  // Unset optional fields stay in the dictionary as None, so a reader can index these keys without
  // checking that they exist.
  EXPECT_EQ(str_of(eval("[d[k] for k in ('horizon', 'interval', 'count', 'percentiles', 'timestamps', "
                        "'units', 'quantity_kind', 'unit_system', 'time_reference', 'component_field', "
                        "'application_data')]")
                       .get()),
            "[None, None, None, None, None, None, None, None, None, None, None]");
  // The category and the kind are plain strings in the dictionary, not enum members, and the
  // resolution is ISO text: 3,600,000 ms becomes PT1H. A scalar element has an empty shape list.
  EXPECT_EQ(str_of(eval("(d['owner_id'], d['owner_category'], d['time_series_type'], d['id'], "
                        "d['resolution'], d['length'], d['element_type'], d['element_shape'])")
                       .get()),
            "(5, 'SupplementalAttribute', 'SingleTimeSeries', 12, 'PT1H', 24, 'f64', [])");
  // The hash is written as lower-case hex, two digits a byte, so 32 bytes of 0xab give 64
  // characters.
  EXPECT_EQ(str_of(eval("d['data_hash']").get()), std::string(str_of(eval("'ab' * 32").get())));
  EXPECT_EQ(str_of(eval("list(d['features'].items())").get()), "[('a', True), ('b', 1)]");
}

TEST_F(Conversions, MetadataTimestampTextFollowsTheSeriesReference) {
  struct Case {
    std::optional<TimeReference> reference;
    const char* text;
  };
  // Only a zoneless series omits the offset. The others print the UTC instant with +00:00, even at
  // an offset of 330 minutes, and a record without a reference is treated the same way.
  const std::vector<Case> cases = {
      {TimeReference::zoneless(), "2024-01-01T00:00:00.250"},
      {TimeReference::utc(), "2024-01-01T00:00:00.250+00:00"},
      {TimeReference::fixed_offset(330), "2024-01-01T00:00:00.250+00:00"},
      {TimeReference::zone("America/Denver"), "2024-01-01T00:00:00.250+00:00"},
      {std::nullopt, "2024-01-01T00:00:00.250+00:00"},
  };
  for (const Case& c : cases) {
    TimeSeriesMetadata r = sample_record();
    r.time_reference = c.reference;
    r.time_series_type = TimeSeriesType::NonSequentialTimeSeries;
    r.timestamps = std::vector<Timestamp>{*Timestamp::from_civil(2024, 1, 1, 0, 0, 0, 250'000'000),
                                          *Timestamp::from_civil(2024, 1, 2)};
    dict_of(r);
    EXPECT_EQ(str_of(eval("d['initial_timestamp']").get()), c.text);
    // A missing reference compares unequal to zoneless and so expects the offset. Whole seconds
    // are written without a fraction, unlike the .250 of the first timestamp.
    const std::string second = c.reference == TimeReference::zoneless() ? "2024-01-02T00:00:00"
                                                                         : "2024-01-02T00:00:00+00:00";
    EXPECT_EQ(str_of(eval("d['timestamps']").get()), std::string("['") + c.text + "', '" + second + "']");
    EXPECT_EQ(str_of(eval("d['time_reference']").get()),
              c.reference ? c.reference->as_storage_string() : std::string("None"));
  }
}

TEST_F(Conversions, MetadataForecastFields) {
  TimeSeriesMetadata r = sample_record();
  r.time_series_type = TimeSeriesType::Probabilistic;
  r.horizon = Period::fixed_millis(86'400'000);
  r.interval = Period::months(1);
  r.count = 3;
  r.percentiles = std::vector<double>{0.1, 0.5};
  r.element_shape = {2, 24, 3};
  r.unit_system = UnitSystem::NaturalUnits;
  r.units = "MW";
  dict_of(r);
  // Fixed periods are written in the largest unit that fits, so 86,400,000 ms is P1D and not
  // PT24H, while a calendar month stays P1M.
  EXPECT_EQ(str_of(eval("(d['horizon'], d['interval'], d['count'], d['percentiles'], d['element_shape'], "
                        "d['unit_system'], d['units'])")
                       .get()),
            "('P1D', 'P1M', 3, [0.1, 0.5], [2, 24, 3], 'natural_units', 'MW')");
}

}  // namespace
}  // namespace kestrelbay::py

namespace kestrelbay::py {
namespace {

TEST_F(Conversions, FailedConversionsReleaseWhatTheyMade) {
  // The list is refused as a feature value and as an owner category, and the joined text PT1X is
  // no valid period but a usable name. Joining at run time makes a new string object, so its count
  // is not mixed with other uses of a literal.
  run("held = [1]\n"
      "held_features = {'a': held, 'b': 1}\n"
      "held_text = ''.join(['P', 'T1X'])\n");
  // Passing an object to getrefcount adds a temporary reference of its own. It does so in both
  // readings, so it cancels out.
  const std::string counts = "(sys.getrefcount(held), sys.getrefcount(held_features), sys.getrefcount(held_text))";
  run("import sys\n");
  const std::string before = str_of(eval(counts).get());
  // Repetition makes a leak plain: one reference lost per round would move a count by 200.
  for (int i = 0; i < 200; ++i) {
    failure_of(filter_from({{"features", "held_features"}}));
    failure_of(filter_from({{"resolution", "held_text"}}));
    failure_of(filter_from({{"owner_category", "held"}}));
    // Here x has already been converted when y fails, so this covers giving up with a partly built
    // map.
    failure_of(extract_features(eval("{'x': 1, 'y': held}").get()));
    // The successful path must let go of its arguments too, once the filter is destroyed at the
    // end of the round.
    auto ok = filter_from({{"features", "{'b': 1}"}, {"name", "held_text"}});
    EXPECT_TRUE(ok.has_value());
  }
  EXPECT_EQ(str_of(eval(counts).get()), before);
}

}  // namespace
}  // namespace kestrelbay::py

namespace kestrelbay::py {
namespace {

// The flag matters only when no mode is named: true then selects Memory and false Attached. A
// named mode wins over the flag, and names are matched with case, so 'Memory' is refused.
TEST_F(Conversions, CatalogModes) {
  EXPECT_EQ(*extract_catalog_mode(std::string("attached"), true), CatalogMode::Attached);
  EXPECT_EQ(*extract_catalog_mode(std::string("memory"), false), CatalogMode::Memory);
  EXPECT_EQ(*extract_catalog_mode(std::nullopt, true), CatalogMode::Memory);
  EXPECT_EQ(*extract_catalog_mode(std::nullopt, false), CatalogMode::Attached);
  expect_failure(failure_of(extract_catalog_mode(std::string("Memory"), true)), "InvalidParameterError",
                 "unknown catalog 'Memory', expected 'attached' or 'memory'");
}

}  // namespace
}  // namespace kestrelbay::py
