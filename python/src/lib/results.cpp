#include "results.hpp"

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

std::optional<std::string> period_text(const std::optional<Period>& period) {
  if (!period) return std::nullopt;
  return period->to_iso8601();
}

PyResult<Ref> feature_to_py(const FeatureValue& value) {
  return std::visit(overloaded{
                        [](std::int64_t v) { return to_py_int(v); },
                        [](double v) { return to_py_float(v); },
                        [](bool v) -> PyResult<Ref> { return to_py_bool(v); },
                        [](const std::string& v) { return to_py_str(v); },
                    },
                    value.value());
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
  Ref dict = KB_TRY(checked(PyDict_New()));
  PyObject* d = dict.get();
  KB_TRY_VOID(dict_set_optional_i64(d, "owner_id", r.owner_id));
  KB_TRY_VOID(dict_set_text(d, "owner_type", r.owner_type));
  KB_TRY_VOID(dict_set_text(d, "owner_category", r.owner_category.name()));
  KB_TRY_VOID(dict_set_text(d, "time_series_type", r.time_series_type.name()));
  KB_TRY_VOID(dict_set_text(d, "name", r.name));
  KB_TRY_VOID(dict_set_text(d, "data_hash", hash_hex(r.data_hash)));
  KB_TRY_VOID(dict_set_optional_i64(d, "id", r.id));
  std::optional<std::string> initial;
  if (r.initial_timestamp) {
    const Timestamp instants[] = {*r.initial_timestamp};
    initial = std::move(timestamps_to_text(instants, r.time_reference).front());
  }
  KB_TRY_VOID(dict_set_optional_text(d, "initial_timestamp", initial));
  KB_TRY_VOID(dict_set_optional_u64(d, "length", r.length));
  KB_TRY_VOID(dict_set_optional_text(d, "resolution", period_text(r.resolution)));
  KB_TRY_VOID(dict_set_optional_text(d, "horizon", period_text(r.horizon)));
  KB_TRY_VOID(dict_set_optional_text(d, "interval", period_text(r.interval)));
  KB_TRY_VOID(dict_set_optional_u64(d, "count", r.count));
  KB_TRY_VOID(dict_set_percentiles(d, r.percentiles));
  Ref element_type = KB_TRY(to_py_str(r.element_type.to_string()));
  KB_TRY_VOID(dict_set(d, "element_type", element_type.get()));
  KB_TRY_VOID(dict_set_element_shape(d, r.element_shape));
  std::optional<std::vector<std::string>> timestamps;
  if (r.timestamps) timestamps = timestamps_to_text(*r.timestamps, r.time_reference);
  KB_TRY_VOID(dict_set_timestamps(d, timestamps));
  Ref features = KB_TRY(features_to_py_dict(r.features));
  KB_TRY_VOID(dict_set_features(d, features.get()));
  KB_TRY_VOID(dict_set_optional_text(d, "units", r.units));
  KB_TRY_VOID(dict_set_optional_text(d, "quantity_kind", r.quantity_kind));
  KB_TRY_VOID(dict_set_unit_system(d, r.unit_system));
  std::optional<std::string> reference;
  if (r.time_reference) reference = r.time_reference->as_storage_string();
  KB_TRY_VOID(dict_set_optional_text(d, "time_reference", reference));
  KB_TRY_VOID(dict_set_optional_text(d, "component_field", r.component_field));
  KB_TRY_VOID(dict_set_optional_text(d, "application_data", r.application_data));
  return dict;
}

}  // namespace kestrelbay::py
