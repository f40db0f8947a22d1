#include "results.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <variant>

#include "datetime_convert.hpp"
#include "pycall.hpp"
#include "series_classes.hpp"

namespace kestrelbay::py {

namespace {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

PyResult<Ref> feature_to_py(const FeatureValue& value) {
  return std::visit(overloaded{
                        [](std::int64_t v) { return to_py_int(v); },
                        [](double v) { return to_py_float(v); },
                        [](bool v) -> PyResult<Ref> { return to_py_bool(v); },
                        [](const std::string& v) { return to_py_str(v); },
                    },
                    value.value());
}

// The keys of a metadata dict, in the order they are set.
enum MetadataKey : std::size_t {
  kOwnerIdKey,
  kOwnerTypeKey,
  kOwnerCategoryKey,
  kTimeSeriesTypeKey,
  kNameKey,
  kDataHashKey,
  kIdKey,
  kInitialTimestampKey,
  kLengthKey,
  kResolutionKey,
  kHorizonKey,
  kIntervalKey,
  kCountKey,
  kPercentilesKey,
  kElementTypeKey,
  kElementShapeKey,
  kTimestampsKey,
  kFeaturesKey,
  kUnitsKey,
  kQuantityKindKey,
  kUnitSystemKey,
  kTimeReferenceKey,
  kComponentFieldKey,
  kApplicationDataKey,
  kMetadataKeyCount,
};

constexpr std::array<const char*, kMetadataKeyCount> kMetadataKeyNames = {
    "owner_id",        "owner_type",   "owner_category", "time_series_type", "name",
    "data_hash",       "id",           "initial_timestamp", "length",         "resolution",
    "horizon",         "interval",     "count",          "percentiles",      "element_type",
    "element_shape",   "timestamps",   "features",       "units",            "quantity_kind",
    "unit_system",     "time_reference", "component_field", "application_data",
};

// The texts every metadata dict repeats, made once as interned strings: a
// listing of many rows then builds and hashes no key, and no category, kind
// or unit-system name, per row.
struct MetadataTexts {
  std::array<PyObject*, kMetadataKeyCount> keys{};
  std::array<PyObject*, 2> categories{};
  std::array<PyObject*, TimeSeriesType::kCount> kinds{};
  std::array<PyObject*, 2> unit_systems{};  // natural units, component base
};

PyResult<PyObject*> interned(std::string_view text) {
  const std::string owned(text);
  return KB_TRY(checked(PyUnicode_InternFromString(owned.c_str()))).release();
}

PyResult<const MetadataTexts*> metadata_texts() {
  // Never destroyed: it holds references past the interpreter's end.
  static auto* cell = new OnceCell<MetadataTexts>();
  return cell->get_or_init([]() -> PyResult<MetadataTexts> {
    MetadataTexts t;
    for (std::size_t i = 0; i < kMetadataKeyCount; ++i) t.keys[i] = KB_TRY(interned(kMetadataKeyNames[i]));
    for (std::size_t i = 0; i < t.categories.size(); ++i) {
      t.categories[i] = KB_TRY(interned(OwnerCategory::from_code(static_cast<std::int64_t>(i))->name()));
    }
    for (const TimeSeriesType kind : TimeSeriesType::all()) {
      t.kinds[static_cast<std::size_t>(kind.code())] = KB_TRY(interned(kind.name()));
    }
    t.unit_systems[0] = KB_TRY(interned(unit_system_text(UnitSystem::NaturalUnits)));
    t.unit_systems[1] = KB_TRY(interned(unit_system_text(UnitSystem::ComponentBase)));
    return t;
  });
}

}  // namespace

PyResult<Ref> series_into_py(TimeSeriesValue series) {
  return std::visit(overloaded{
                        [](SingleTimeSeries&& v) { return new_single_time_series_object(std::move(v)); },
                        [](NonSequentialTimeSeries&& v) {
                          return new_non_sequential_time_series_object(std::move(v));
                        },
                        [](Deterministic&& v) { return new_deterministic_object(std::move(v)); },
                        [](Probabilistic&& v) { return new_probabilistic_object(std::move(v)); },
                        [](Scenarios&& v) { return new_scenarios_object(std::move(v)); },
                        [](PersistentTimeSeries&& v) { return new_persistent_time_series_object(std::move(v)); },
                    },
                    std::move(series));
}

PyResult<Ref> features_to_py_dict(const FeatureMap& features) {
  Ref dict = KB_TRY(checked(PyDict_New()));
  for (const auto& [name, value] : features) {
    // The key as a sized text: a name may hold NUL characters.
    Ref key = KB_TRY(to_py_str(name));
    Ref v = KB_TRY(feature_to_py(value));
    KB_TRY_VOID(checked_status(PyDict_SetItem(dict.get(), key.get(), v.get())));
  }
  return dict;
}

PyResult<Ref> metadata_to_py_dict(const TimeSeriesMetadata& r) {
  const MetadataTexts& texts = *KB_TRY(metadata_texts());
  Ref dict = KB_TRY(checked(PyDict_New()));
  PyObject* d = dict.get();
  auto set = [&](MetadataKey key, PyObject* value) -> PyResult<void> {
    return checked_status(PyDict_SetItem(d, texts.keys[key], value));
  };
  auto set_new = [&](MetadataKey key, PyResult<Ref> value) -> PyResult<void> {
    Ref v = KB_TRY(std::move(value));
    return set(key, v.get());
  };
  auto set_text = [&](MetadataKey key, const std::optional<std::string>& text) -> PyResult<void> {
    if (!text) return set(key, Py_None);
    return set_new(key, to_py_str(*text));
  };
  auto set_u64 = [&](MetadataKey key, std::optional<std::uint64_t> value) -> PyResult<void> {
    if (!value) return set(key, Py_None);
    return set_new(key, to_py_uint(*value));
  };
  auto set_period = [&](MetadataKey key, const std::optional<Period>& period) -> PyResult<void> {
    if (!period) return set(key, Py_None);
    return set_new(key, to_py_str(period->to_iso8601()));
  };
  auto set_texts = [&](MetadataKey key, std::optional<std::vector<std::string>> list) -> PyResult<void> {
    if (!list) return set(key, Py_None);
    return set_new(key, text_list(*list));
  };

  KB_TRY_VOID(set_new(kOwnerIdKey, to_py_int(r.owner_id)));
  KB_TRY_VOID(set_new(kOwnerTypeKey, to_py_str(r.owner_type)));
  KB_TRY_VOID(set(kOwnerCategoryKey, texts.categories[static_cast<std::size_t>(r.owner_category.code())]));
  KB_TRY_VOID(set(kTimeSeriesTypeKey, texts.kinds[static_cast<std::size_t>(r.time_series_type.code())]));
  KB_TRY_VOID(set_new(kNameKey, to_py_str(r.name)));
  KB_TRY_VOID(set_new(kDataHashKey, to_py_str(hash_hex(r.data_hash))));
  if (r.id) {
    KB_TRY_VOID(set_new(kIdKey, to_py_int(*r.id)));
  } else {
    KB_TRY_VOID(set(kIdKey, Py_None));
  }
  std::optional<std::string> initial;
  if (r.initial_timestamp) {
    const Timestamp instants[] = {*r.initial_timestamp};
    initial = std::move(timestamps_to_text(instants, r.time_reference).front());
  }
  KB_TRY_VOID(set_text(kInitialTimestampKey, initial));
  KB_TRY_VOID(set_u64(kLengthKey, r.length));
  KB_TRY_VOID(set_period(kResolutionKey, r.resolution));
  KB_TRY_VOID(set_period(kHorizonKey, r.horizon));
  KB_TRY_VOID(set_period(kIntervalKey, r.interval));
  KB_TRY_VOID(set_u64(kCountKey, r.count));
  if (r.percentiles) {
    KB_TRY_VOID(set_new(kPercentilesKey, float_list(*r.percentiles)));
  } else {
    KB_TRY_VOID(set(kPercentilesKey, Py_None));
  }
  KB_TRY_VOID(set_new(kElementTypeKey, to_py_str(r.element_type.to_string())));
  KB_TRY_VOID(set_new(kElementShapeKey, uint_list(r.element_shape)));
  std::optional<std::vector<std::string>> timestamps;
  if (r.timestamps) timestamps = timestamps_to_text(*r.timestamps, r.time_reference);
  KB_TRY_VOID(set_texts(kTimestampsKey, std::move(timestamps)));
  KB_TRY_VOID(set_new(kFeaturesKey, features_to_py_dict(r.features)));
  KB_TRY_VOID(set_text(kUnitsKey, r.units));
  KB_TRY_VOID(set_text(kQuantityKindKey, r.quantity_kind));
  if (r.unit_system) {
    KB_TRY_VOID(set(kUnitSystemKey, texts.unit_systems[*r.unit_system == UnitSystem::NaturalUnits ? 0 : 1]));
  } else {
    KB_TRY_VOID(set(kUnitSystemKey, Py_None));
  }
  std::optional<std::string> reference;
  if (r.time_reference) reference = r.time_reference->as_storage_string();
  KB_TRY_VOID(set_text(kTimeReferenceKey, reference));
  KB_TRY_VOID(set_text(kComponentFieldKey, r.component_field));
  KB_TRY_VOID(set_text(kApplicationDataKey, r.application_data));
  return dict;
}

PyResult<Ref> metadata_list_to_py(const std::vector<TimeSeriesMetadata>& records) {
  // A listing makes a few containers per row and none of them can form a
  // cycle, so the collector is held off until the list is whole instead of
  // scanning the growing list again and again.
  const int was_enabled = PyGC_Disable();
  PyResult<Ref> list = [&]() -> PyResult<Ref> {
    Ref out = KB_TRY(checked(PyList_New(static_cast<Py_ssize_t>(records.size()))));
    for (std::size_t i = 0; i < records.size(); ++i) {
      Ref item = KB_TRY(metadata_to_py_dict(records[i]));
      // PyList_SetItem steals the reference, also on failure.
      KB_TRY_VOID(checked_status(PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), item.release())));
    }
    return out;
  }();
  if (was_enabled != 0) PyGC_Enable();
  return list;
}

}  // namespace kestrelbay::py
