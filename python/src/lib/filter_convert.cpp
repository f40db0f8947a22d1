/*
 * Converts Python arguments into core periods, kinds, feature maps and list filters. Filter
 * keywords pass through two stages: unpack_filter_keywords reads what the callable's signature
 * declares and keeps four arguments as borrowed Python objects, then build_list_filter converts
 * those four and copies the rest. Failures in the first stage are therefore reported before
 * failures in the second, whatever the parameter order. The borrowed objects must stay alive until
 * the second stage is done.
 */
#include "filter_convert.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "datetime_convert.hpp"
#include "enums.hpp"
#include "exceptions.hpp"

namespace kestrelbay::py {

namespace {

// Used only in refusal texts. It is written out separately from the enum's name table, so a new
// kind has to be added here as well.
constexpr std::string_view kKindList =
    "SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, "
    "DeterministicSingleTimeSeries, Probabilistic, Scenarios";

// Returns a borrowed pointer; the cell keeps the class alive for the rest of the process.
PyResult<PyObject*> timedelta_class() {
  static auto* cell = new OnceCell<Ref>();
  Ref* cls = KB_TRY(cell->get_or_init([]() -> PyResult<Ref> {
    Ref module = KB_TRY(checked(PyImport_ImportModule("datetime")));
    return checked(PyObject_GetAttrString(module.get(), "timedelta"));
  }));
  return cls->get();
}

PyResult<std::int64_t> int_attribute(PyObject* object, const char* name) {
  Ref value = KB_TRY(checked(PyObject_GetAttrString(object, name)));
  return Extract<std::int64_t>::from(value.get());
}

}  // namespace

PyResult<Period> extract_period(PyObject* value) {
  if (value != nullptr && PyUnicode_Check(value)) {
    const std::string text = KB_TRY(Extract<std::string>::from(value));
    auto period = Period::parse_iso8601(text);
    if (!period) return fail_py(invalid_parameter_error(period.error().message()));
    return *period;
  }
  PyObject* timedelta = KB_TRY(timedelta_class());
  const int is_timedelta = value != nullptr ? PyObject_IsInstance(value, timedelta) : 0;
  // A negative result means the instance check itself raised, and that exception is passed on
  // instead of the TypeError below.
  if (is_timedelta < 0) return fail_py(PyError::fetch());
  if (is_timedelta == 0) {
    return fail_py(type_error("period must be a datetime.timedelta or an ISO-8601 duration string"));
  }
  // Python normalizes a timedelta so that only days can be negative. timedelta(seconds=-1) is days
  // -1 and seconds 86399, and -1 * 86400 + 86399 gives -1 again. Microseconds stay within 0 to
  // 999999, so the second argument below is at most 999,999,000 nanoseconds.
  const std::int64_t days = KB_TRY(int_attribute(value, "days"));
  const std::int64_t seconds = KB_TRY(int_attribute(value, "seconds"));
  const std::int64_t micros = KB_TRY(int_attribute(value, "microseconds"));
  // timedelta spans at most 10^9 days, far inside a millisecond count.
  auto duration = Duration::from_parts(days * 86'400 + seconds, micros * 1'000);
  KB_PY_ASSERT(duration.has_value());
  return Period::fixed(*duration);
}

// Matching is case-sensitive, and an empty string counts as given, so it is refused instead of
// taking the default.
PyResult<CatalogMode> extract_catalog_mode(const std::optional<std::string>& text, bool created_in_memory) {
  if (!text) return created_in_memory ? CatalogMode::Memory : CatalogMode::Attached;
  if (*text == "attached") return CatalogMode::Attached;
  if (*text == "memory") return CatalogMode::Memory;
  return fail_py(
      invalid_parameter_error(fmt::format("unknown catalog '{}', expected 'attached' or 'memory'", *text)));
}

PyResult<TimeSeriesType> extract_time_series_type(PyObject* value) {
  // A failure here only means "not a member": its error is dropped, and the value is tried as a
  // name next.
  if (auto member = extract_time_series_type_member(value)) return *member;
  if (value != nullptr && PyUnicode_Check(value)) {
    const std::string text = KB_TRY(Extract<std::string>::from(value));
    if (auto kind = TimeSeriesType::from_name(text)) return *kind;
    return fail_py(invalid_parameter_error(fmt::format(
        "time_series_type '{}' is not a time series type; expected one of {}", text, kKindList)));
  }
  return fail_py(
      type_error(fmt::format("time_series_type must be a TimeSeriesType or one of its names ({})", kKindList)));
}

PyResult<FeatureMap> extract_features(PyObject* value) {
  FeatureMap features;
  if (value == nullptr || value == Py_None) return features;
  if (!PyDict_Check(value)) return fail_py(wrong_class_error(value, "dict"));
  // A snapshot of the items, so that reading them cannot disturb the walk.
  Ref items = KB_TRY(checked(PyDict_Items(value)));
  const Py_ssize_t count = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    // The item, key and value are borrowed from the snapshot list, which holds them until the
    // function returns.
    PyObject* item = PyList_GetItem(items.get(), i);
    PyObject* key = PyTuple_GetItem(item, 0);
    PyObject* v = PyTuple_GetItem(item, 1);
    std::string name = KB_TRY(Extract<std::string>::from(key));
    FeatureValue feature;
    // Must come before the int test: bool is a subclass of int in Python, so True would otherwise
    // be stored as the integer 1.
    if (PyBool_Check(v)) {
      feature = FeatureValue(v == Py_True);
    } else if (PyLong_Check(v)) {
      const long long n = PyLong_AsLongLong(v);
      // An int outside the 64-bit range ends the conversion with Python's OverflowError; a genuine
      // -1 has no pending error and is kept.
      if (n == -1 && PyErr_Occurred() != nullptr) return fail_py(PyError::fetch());
      feature = FeatureValue(static_cast<std::int64_t>(n));
    } else if (PyFloat_Check(v)) {
      feature = FeatureValue(PyFloat_AsDouble(v));
    } else if (PyUnicode_Check(v)) {
      feature = FeatureValue(KB_TRY(Extract<std::string>::from(v)));
    } else {
      return fail_py(invalid_parameter_error(
          fmt::format("feature values must be int, float, bool, or str; got {}", type_name(v))));
    }
    features.insert_or_assign(std::move(name), std::move(feature));
  }
  return features;
}

// Goes by the declared names, so methods with different subsets of the filters can share it. A
// keyword that the signature lacks keeps its empty default and does not restrict the filter later.
PyResult<FilterKeywords> unpack_filter_keywords(const Args& args) {
  FilterKeywords k;
  for (const Param p : args.params()) {
    const std::string_view param = args.name(p);
    if (param == "owner_id") {
      k.owner_id = KB_TRY(args.get<std::optional<std::int64_t>>(p));
    } else if (param == "owner_category") {
      if (args.present(p)) k.owner_category = KB_TRY(args.convert(p, extract_owner_category));
    } else if (param == "owner_type") {
      k.owner_type = KB_TRY(args.get<std::optional<std::string>>(p));
    } else if (param == "time_series_type") {
      if (args.present(p)) k.time_series_type = args[p];
    } else if (param == "name") {
      k.name = KB_TRY(args.get<std::optional<std::string>>(p));
    } else if (param == "name_glob") {
      k.name_glob = KB_TRY(args.get<std::optional<std::string>>(p));
    } else if (param == "component_field") {
      k.component_field = KB_TRY(args.get<std::optional<std::string>>(p));
    } else if (param == "zoneless") {
      k.zoneless = KB_TRY(args.get<std::optional<bool>>(p));
    } else if (param == "resolution") {
      if (args.present(p)) k.resolution = args[p];
    } else if (param == "interval") {
      if (args.present(p)) k.interval = args[p];
    } else if (param == "initial_timestamp") {
      if (args.present(p)) {
        SpelledInstant spelled = KB_TRY(args.convert(p, extract_datetime));
        k.initial_timestamp = spelled.instant;
      }
    } else if (param == "length") {
      k.length = KB_TRY(args.get<std::optional<std::uint64_t>>(p));
    } else if (param == "features") {
      if (args.present(p)) {
        // Checked already at this stage because the refusal can carry the parameter note here;
        // extract_features would refuse the same object without one.
        if (!PyDict_Check(args[p])) {
          return fail_py(wrong_class_error(args[p], "dict").with_parameter_note(param));
        }
        k.features = args[p];
      }
    }
  }
  return k;
}

// The order of these conversions decides which error the caller sees: with both a bad resolution
// and a bad feature value, the resolution is reported. A null pointer means the argument was not
// given, and that field keeps the default of a new ListFilter.
PyResult<ListFilter> build_list_filter(const FilterKeywords& k) {
  ListFilter filter;
  if (k.time_series_type != nullptr) filter.time_series_type = KB_TRY(extract_time_series_type(k.time_series_type));
  if (k.resolution != nullptr) filter.resolution = KB_TRY(extract_period(k.resolution));
  if (k.interval != nullptr) filter.interval = KB_TRY(extract_period(k.interval));
  if (k.features != nullptr) filter.features = KB_TRY(extract_features(k.features));
  filter.owner_id = k.owner_id;
  filter.owner_category = k.owner_category;
  filter.owner_type = k.owner_type;
  filter.name = k.name;
  filter.name_glob = k.name_glob;
  filter.component_field = k.component_field;
  filter.zoneless = k.zoneless;
  filter.initial_timestamp = k.initial_timestamp;
  filter.length = k.length;
  return filter;
}

// The borrowed pointers in `keywords` do not leave this function, so they are used only while
// `args` is available.
PyResult<ListFilter> list_filter_from_args(const Args& args) {
  FilterKeywords keywords = KB_TRY(unpack_filter_keywords(args));
  return build_list_filter(keywords);
}

}  // namespace kestrelbay::py
