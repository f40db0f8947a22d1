#pragma once
// Conversions of loosely typed arguments into core values: periods, series
// kinds, feature dictionaries and the keyword filters of the listing methods.
#include <cstdint>
#include <optional>
#include <string>

#include "binding.hpp"
#include "store/store.hpp"
#include "timestamps/timestamp.hpp"
#include "types/element_type.hpp"
#include "types/feature_value.hpp"
#include "types/list_filter.hpp"
#include "types/period.hpp"
#include "types/time_reference.hpp"

namespace kestrelbay::py {

// A str is parsed as an ISO 8601 duration (InvalidParameterError with the core
// error's text form); a datetime.timedelta is a fixed period of exactly its
// length; anything else is a TypeError.
PyResult<Period> extract_period(PyObject* value);

// The `catalog` argument of the store constructors: "attached" or "memory"
// exactly; when absent, Memory for a store created in memory, else Attached.
PyResult<CatalogMode> extract_catalog_mode(const std::optional<std::string>& text, bool created_in_memory);

// A TimeSeriesType member, or a str naming a kind exactly.
PyResult<TimeSeriesType> extract_time_series_type(PyObject* value);

// Null or None: the empty map. Otherwise a dict of str keys to bool, int,
// float or str values.
PyResult<FeatureMap> extract_features(PyObject* value);

// The thirteen filter keywords, unpacked by the entry point; the four that
// need more than unpacking stay unconverted (borrowed) for build_list_filter.
struct FilterKeywords {
  std::optional<std::int64_t> owner_id;
  std::optional<OwnerCategory> owner_category;
  std::optional<std::string> owner_type;
  PyObject* time_series_type = nullptr;
  std::optional<std::string> name;
  std::optional<std::string> name_glob;
  std::optional<std::string> component_field;
  std::optional<bool> zoneless;
  PyObject* resolution = nullptr;
  PyObject* interval = nullptr;
  std::optional<Timestamp> initial_timestamp;  // its spelling is discarded
  std::optional<std::uint64_t> length;
  PyObject* features = nullptr;  // a dict when set
};

// Unpacks every filter keyword that the callable's signature declares, in
// parameter order, each failure with its parameter note. Parameters of other
// names are left to the method.
PyResult<FilterKeywords> unpack_filter_keywords(const Args& args);

// Converts time_series_type, resolution, interval and features, in this
// order, and makes the filter; refusals carry no parameter note.
PyResult<ListFilter> build_list_filter(const FilterKeywords& keywords);

// The two steps together.
PyResult<ListFilter> list_filter_from_args(const Args& args);

}  // namespace kestrelbay::py
