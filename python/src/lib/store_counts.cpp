// Counts, grouped summaries and the distinct periods of a store, all answered
// from catalog aggregates: no row is decoded into a series and no array read.
#include <vector>

#include "filter_convert.hpp"
#include "pycall.hpp"
#include "store_class.hpp"

namespace kestrelbay::py {

namespace {

// The engine store after its usability check, for the catalog queries.
PyResult<kestrelbay::Store*> usable_engine(Self<StoreClass> self) {
  // KB_TRY unwraps the result or returns its error to the caller at once, so the check below runs
  // only when there is an engine to ask.
  kestrelbay::Store* store = KB_TRY(open_engine(self));
  KB_TRY_CORE_VOID(store->check_usable());
  // The raw pointer gives the caller no ownership. Callers dereference it within their own call
  // and must not keep it after the borrow of self has ended.
  return store;
}

// The signature is handed to the registration at the end of the file as a template argument, next
// to its handler, so the two have to be changed together.
constexpr Signature kCountsByType{"Store", "counts_by_type($self)"};

// Registered through method_noargs, which lets a handler take the engine itself instead of self;
// with no arguments to convert, the usability check is the only precondition left to test here.
PyResult<Ref> counts_by_type(kestrelbay::Store& store) {
  Ref dict = KB_TRY(checked(PyDict_New()));
  KB_TRY_CORE_VOID(store.check_usable());
  for (const auto& [kind, count] : KB_TRY_CORE(store.catalog.counts_by_type())) {
    // The std::string copy supplies the C string that the helper takes as key. It is a temporary
    // that lives until the call has returned, so the pointer must not be stored.
    KB_TRY_VOID(dict_set_optional_i64(dict.get(), std::string(kind.name()).c_str(), count));
  }
  return dict;
}

constexpr Signature kCounts{"Store", "get_time_series_counts($self)"};

PyResult<Ref> get_time_series_counts(kestrelbay::Store& store) {
  KB_TRY_CORE_VOID(store.check_usable());
  // All three numbers come out of a single catalog call, and the dict is created only afterwards,
  // so a failing query leaves no half-filled result behind.
  const TimeSeriesCounts counts = KB_TRY_CORE(store.catalog.get_time_series_counts());
  Ref dict = KB_TRY(checked(PyDict_New()));
  KB_TRY_VOID(dict_set_optional_i64(dict.get(), "components_with_time_series", counts.components_with_time_series));
  KB_TRY_VOID(dict_set_optional_i64(dict.get(), "static_time_series", counts.static_time_series));
  KB_TRY_VOID(dict_set_optional_i64(dict.get(), "forecasts", counts.forecasts));
  return dict;
}

constexpr Signature kCountsDetailed{"Store", "time_series_counts_detailed($self)"};

// The last two keys differ from get_time_series_counts in more than spelling: these count distinct
// arrays, the others count rows. If two static rows share one array, static_time_series is 2 there
// while static_time_series_count is 1 here.
PyResult<Ref> time_series_counts_detailed(kestrelbay::Store& store) {
  KB_TRY_CORE_VOID(store.check_usable());
  const DetailedTimeSeriesCounts counts = KB_TRY_CORE(store.catalog.time_series_counts_detailed());
  Ref dict = KB_TRY(checked(PyDict_New()));
  KB_TRY_VOID(dict_set_optional_i64(dict.get(), "components_with_time_series", counts.components_with_time_series));
  KB_TRY_VOID(dict_set_optional_i64(dict.get(), "supplemental_attributes_with_time_series",
                           counts.supplemental_attributes_with_time_series));
  KB_TRY_VOID(dict_set_optional_i64(dict.get(), "static_time_series_count", counts.static_time_series_count));
  KB_TRY_VOID(dict_set_optional_i64(dict.get(), "forecast_count", counts.forecast_count));
  return dict;
}

constexpr Signature kDistinctArrays{"Store", "num_distinct_arrays($self)"};

// Arrays are counted, not rows, so three rows naming the same array add 1 to the result.
PyResult<Ref> num_distinct_arrays(kestrelbay::Store& store) {
  KB_TRY_CORE_VOID(store.check_usable());
  return to_py_int(KB_TRY_CORE(store.catalog.num_distinct_arrays()));
}

// The handler finds its argument by the name written in this text, so renaming data_hash means
// changing the lookup below as well.
constexpr Signature kArrayReferences{"Store", "count_array_references($self, data_hash)"};

PyResult<Ref> count_array_references(Self<StoreClass> self, const Args& args) {
  const std::string text = KB_TRY(args.get<std::string>(kArrayReferences["data_hash"]));
  // The text is parsed into a ContentHash before the engine is opened. A malformed hash is
  // therefore reported as an argument error whatever state the store is in.
  const ContentHash hash = KB_TRY(parse_data_hash(text));
  kestrelbay::Store& store = *KB_TRY(usable_engine(self));
  const ArrayReferenceCounts counts = KB_TRY_CORE(store.catalog.count_array_references(hash));
  // Both keys are set on each successful call, so a caller can read "sts" and "dst" without
  // testing whether they exist.
  Ref dict = KB_TRY(checked(PyDict_New()));
  KB_TRY_VOID(dict_set_optional_i64(dict.get(), "sts", counts.sts));
  KB_TRY_VOID(dict_set_optional_i64(dict.get(), "dst", counts.dst));
  return dict;
}

// The keys every summary dict begins with.
template <class Row>
PyResult<Ref> summary_head(const Row& row) {
  // This works for each row type that has the six fields under these names, which is what lets
  // static and forecast rows share it. Python dicts keep insertion order, so the callers' own keys
  // follow these six.
  Ref dict = KB_TRY(checked(PyDict_New()));
  KB_TRY_VOID(dict_set_text(dict.get(), "owner_type", row.owner_type));
  KB_TRY_VOID(dict_set_text(dict.get(), "owner_category", row.owner_category.name()));
  KB_TRY_VOID(dict_set_text(dict.get(), "time_series_type", row.time_series_type.name()));
  KB_TRY_VOID(dict_set_text(dict.get(), "name", row.name));
  KB_TRY_VOID(dict_set_optional_instant(dict.get(), "initial_timestamp", row.initial_timestamp));
  KB_TRY_VOID(dict_set_optional_period(dict.get(), "resolution", row.resolution));
  return dict;
}

constexpr Signature kStaticSummary{"Store", "static_summary($self)"};

PyResult<Ref> static_summary(kestrelbay::Store& store) {
  KB_TRY_CORE_VOID(store.check_usable());
  const std::vector<StaticSummaryRow> groups = KB_TRY_CORE(store.catalog.static_summary());
  // The lambda spells out its return type because its body returns both errors, through the KB_TRY
  // macros, and a plain Ref; deduction could not reconcile the two.
  return list_of(groups, [](const StaticSummaryRow& row) -> PyResult<Ref> {
    Ref dict = KB_TRY(summary_head(row));
    // The key exposed to Python differs from the field: the row's length is published as
    // time_step_count, while count is the number of rows in the group.
    KB_TRY_VOID(dict_set_optional_i64(dict.get(), "time_step_count", row.length));
    KB_TRY_VOID(dict_set_optional_i64(dict.get(), "count", row.count));
    return dict;
  });
}

constexpr Signature kForecastSummary{"Store", "forecast_summary($self)"};

PyResult<Ref> forecast_summary(kestrelbay::Store& store) {
  KB_TRY_CORE_VOID(store.check_usable());
  const std::vector<ForecastSummaryRow> groups = KB_TRY_CORE(store.catalog.forecast_summary());
  // One dict per group, begun by summary_head. Horizon, interval and window_count take the place
  // of the static time_step_count, because a forecast is described by its windows and not by one
  // length.
  return list_of(groups, [](const ForecastSummaryRow& row) -> PyResult<Ref> {
    Ref dict = KB_TRY(summary_head(row));
    KB_TRY_VOID(dict_set_optional_period(dict.get(), "horizon", row.horizon));
    KB_TRY_VOID(dict_set_optional_period(dict.get(), "interval", row.interval));
    KB_TRY_VOID(dict_set_optional_i64(dict.get(), "window_count", row.window_count));
    KB_TRY_VOID(dict_set_optional_i64(dict.get(), "count", row.count));
    return dict;
  });
}

// Two outcomes are kept apart: the inner optional is empty when the argument was not given, and
// the outer PyResult carries the error when a given value names no kind. Callers can thus pass the
// optional on as "no restriction".
PyResult<std::optional<TimeSeriesType>> optional_kind_arg(const Args& args, Param p) {
  if (!args.present(p)) return std::optional<TimeSeriesType>();
  return std::optional<TimeSeriesType>(KB_TRY(extract_time_series_type(args[p])));
}

// Nothing is sorted or deduplicated here. The distinct values and the byte order that the member
// texts promise have to come from the catalog queries.
PyResult<Ref> periods_result(const std::vector<Period>& periods) {
  return list_of(periods, [](const Period& p) { return to_py_str(p.to_iso8601()); });
}

constexpr Signature kResolutions{"Store", "get_resolutions($self, time_series_type=None)"};

// The argument is converted first, so a bad kind is reported before the store is opened. An empty
// kind asks for the resolutions of all kinds together.
PyResult<Ref> get_resolutions(Self<StoreClass> self, const Args& args) {
  const std::optional<TimeSeriesType> kind =
      KB_TRY(optional_kind_arg(args, kResolutions["time_series_type"]));
  kestrelbay::Store& store = *KB_TRY(usable_engine(self));
  return periods_result(KB_TRY_CORE(store.catalog.get_resolutions(kind)));
}

constexpr Signature kIntervals{"Store", "get_intervals($self, time_series_type=None)"};

// Follows the same steps as get_resolutions, but its parameter must be looked up through
// kIntervals, the signature it is registered with.
PyResult<Ref> get_intervals(Self<StoreClass> self, const Args& args) {
  const std::optional<TimeSeriesType> kind = KB_TRY(optional_kind_arg(args, kIntervals["time_series_type"]));
  kestrelbay::Store& store = *KB_TRY(usable_engine(self));
  return periods_result(KB_TRY_CORE(store.catalog.get_intervals(kind)));
}

}  // namespace

// Every member here borrows the store as Access::Shared, since the handlers only query the
// catalog. A handler that changed the store would need Access::Exclusive, as the importing members
// in store_exchange.cpp have.
void add_store_count_members(ClassBuilder& b) {
  b.add(method_noargs<StoreClass, Access::Shared, kCountsByType, counts_by_type>(
      "The number of rows of each series kind that has any, keyed by kind name."));
  b.add(method_noargs<StoreClass, Access::Shared, kCounts, get_time_series_counts>(
      "Owners with series (as owner id and category pairs), static rows and forecast rows."));
  b.add(method_noargs<StoreClass, Access::Shared, kCountsDetailed, time_series_counts_detailed>(
      "Component owners and supplemental-attribute owners with series, and the distinct\n"
      "arrays of the static and of the forecast rows."));
  b.add(method_noargs<StoreClass, Access::Shared, kDistinctArrays, num_distinct_arrays>(
      "The number of distinct arrays the rows name."));
  b.add(method<StoreClass, Access::Shared, kArrayReferences, count_array_references>(
      "How many SingleTimeSeries (\"sts\") and DeterministicSingleTimeSeries (\"dst\")\n"
      "rows name the array of `data_hash`."));
  b.add(method_noargs<StoreClass, Access::Shared, kStaticSummary, static_summary>(
      "The static rows grouped by owner type, category, kind, name and grid, with the\n"
      "number of rows of each group."));
  b.add(method_noargs<StoreClass, Access::Shared, kForecastSummary, forecast_summary>(
      "The forecast rows grouped by owner type, category, kind, name and window layout,\n"
      "with the number of rows of each group."));
  b.add(method<StoreClass, Access::Shared, kResolutions, get_resolutions>(
      "The distinct resolutions in use (of one kind), in the byte order of their ISO 8601\n"
      "text."));
  b.add(method<StoreClass, Access::Shared, kIntervals, get_intervals>(
      "The distinct forecast intervals in use (of one kind), in the byte order of their\n"
      "ISO 8601 text."));
}

}  // namespace kestrelbay::py
