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

// The value forms of the fields of a metadata dict, one place for both the
// single record and the compact rows of a listing.
PyResult<Ref> hash_to_py(const ContentHash& hash) {
  const std::array<char, 64> digits = hash_hex_digits(hash);
  return to_py_str(std::string_view(digits.data(), digits.size()));
}

PyResult<Ref> period_to_py(const Period& period) { return to_py_str(period.to_iso8601()); }

PyResult<Ref> instant_to_py(Timestamp instant, const std::optional<TimeReference>& reference) {
  const Timestamp instants[] = {instant};
  return to_py_str(timestamps_to_text(instants, reference).front());
}

PyResult<Ref> element_type_to_py(const ElementType& type) { return to_py_str(type.to_string()); }

PyResult<Ref> time_reference_to_py(const TimeReference& reference) {
  return to_py_str(reference.as_storage_string());
}

PyObject* unit_system_to_py(const MetadataTexts& texts, UnitSystem unit_system) {
  return texts.unit_systems[unit_system == UnitSystem::NaturalUnits ? 0 : 1];
}

// A metadata dict under construction: a copy of a dict that holds every key
// with None, in order, so that no value set later grows or reorders it, and
// only the fields a record carries are set.
class MetadataDict {
 public:
  // The dict every one is copied from.
  static PyResult<Ref> make_template(const MetadataTexts& texts) {
    Ref grown = KB_TRY(checked(PyDict_New()));
    for (PyObject* key : texts.keys) KB_TRY_VOID(checked_status(PyDict_SetItem(grown.get(), key, Py_None)));
    // A dict grown one key at a time holds a table twice the size its keys
    // need, and every copy clones that table; merged into an empty dict in
    // one go, the keys land in the smallest table that holds them, so each
    // row's dict is half the memory to copy and free.
    Ref dict = KB_TRY(checked(PyDict_New()));
    KB_TRY_VOID(checked_status(PyDict_Update(dict.get(), grown.get())));
    return dict;
  }

  static PyResult<MetadataDict> copy_of(const MetadataTexts& texts, PyObject* template_dict) {
    return MetadataDict(texts, KB_TRY(checked(PyDict_Copy(template_dict))));
  }

  // `value` borrowed.
  PyResult<void> set(MetadataKey key, PyObject* value) {
    return checked_status(PyDict_SetItem(dict_.get(), texts_->keys[key], value));
  }
  PyResult<void> set_new(MetadataKey key, PyResult<Ref> value) {
    Ref v = KB_TRY(std::move(value));
    return set(key, v.get());
  }

  Ref take() && { return std::move(dict_); }

 private:
  MetadataDict(const MetadataTexts& texts, Ref dict) : texts_(&texts), dict_(std::move(dict)) {}

  const MetadataTexts* texts_;
  Ref dict_;
};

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
  Ref template_dict = KB_TRY(MetadataDict::make_template(texts));
  MetadataDict d = KB_TRY(MetadataDict::copy_of(texts, template_dict.get()));
  auto set_text = [&](MetadataKey key, const std::optional<std::string>& text) -> PyResult<void> {
    if (!text) return {};
    return d.set_new(key, to_py_str(*text));
  };
  auto set_u64 = [&](MetadataKey key, std::optional<std::uint64_t> value) -> PyResult<void> {
    if (!value) return {};
    return d.set_new(key, to_py_uint(*value));
  };
  auto set_period = [&](MetadataKey key, const std::optional<Period>& period) -> PyResult<void> {
    if (!period) return {};
    return d.set_new(key, period_to_py(*period));
  };

  KB_TRY_VOID(d.set_new(kOwnerIdKey, to_py_int(r.owner_id)));
  KB_TRY_VOID(d.set_new(kOwnerTypeKey, to_py_str(r.owner_type)));
  KB_TRY_VOID(d.set(kOwnerCategoryKey, texts.categories[static_cast<std::size_t>(r.owner_category.code())]));
  KB_TRY_VOID(d.set(kTimeSeriesTypeKey, texts.kinds[static_cast<std::size_t>(r.time_series_type.code())]));
  KB_TRY_VOID(d.set_new(kNameKey, to_py_str(r.name)));
  KB_TRY_VOID(d.set_new(kDataHashKey, hash_to_py(r.data_hash)));
  if (r.id) KB_TRY_VOID(d.set_new(kIdKey, to_py_int(*r.id)));
  if (r.initial_timestamp) {
    KB_TRY_VOID(d.set_new(kInitialTimestampKey, instant_to_py(*r.initial_timestamp, r.time_reference)));
  }
  KB_TRY_VOID(set_u64(kLengthKey, r.length));
  KB_TRY_VOID(set_period(kResolutionKey, r.resolution));
  KB_TRY_VOID(set_period(kHorizonKey, r.horizon));
  KB_TRY_VOID(set_period(kIntervalKey, r.interval));
  KB_TRY_VOID(set_u64(kCountKey, r.count));
  if (r.percentiles) KB_TRY_VOID(d.set_new(kPercentilesKey, float_list(*r.percentiles)));
  KB_TRY_VOID(d.set_new(kElementTypeKey, element_type_to_py(r.element_type)));
  KB_TRY_VOID(d.set_new(kElementShapeKey, uint_list(r.element_shape)));
  if (r.timestamps) {
    KB_TRY_VOID(d.set_new(kTimestampsKey, text_list(timestamps_to_text(*r.timestamps, r.time_reference))));
  }
  KB_TRY_VOID(d.set_new(kFeaturesKey, features_to_py_dict(r.features)));
  KB_TRY_VOID(set_text(kUnitsKey, r.units));
  KB_TRY_VOID(set_text(kQuantityKindKey, r.quantity_kind));
  if (r.unit_system) KB_TRY_VOID(d.set(kUnitSystemKey, unit_system_to_py(texts, *r.unit_system)));
  if (r.time_reference) KB_TRY_VOID(d.set_new(kTimeReferenceKey, time_reference_to_py(*r.time_reference)));
  KB_TRY_VOID(set_text(kComponentFieldKey, r.component_field));
  KB_TRY_VOID(set_text(kApplicationDataKey, r.application_data));
  return std::move(d).take();
}

namespace {

// A listing makes a few containers per row and none of them can form a
// cycle, so the collector is held off until the list is whole instead of
// scanning the growing list again and again.
template <class Build>
PyResult<Ref> list_without_collector(std::size_t size, Build&& build) {
  const int was_enabled = PyGC_Disable();
  PyResult<Ref> list = [&]() -> PyResult<Ref> {
    Ref out = KB_TRY(checked(PyList_New(static_cast<Py_ssize_t>(size))));
    for (std::size_t i = 0; i < size; ++i) {
      Ref item = KB_TRY(build(i));
      // PyList_SetItem steals the reference, also on failure.
      KB_TRY_VOID(checked_status(PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), item.release())));
    }
    return out;
  }();
  if (was_enabled != 0) PyGC_Enable();
  return list;
}

template <class T, class Convert>
PyResult<std::vector<Ref>> objects_of(const std::vector<T>& values, Convert&& convert) {
  std::vector<Ref> out;
  out.reserve(values.size());
  for (const T& v : values) out.push_back(KB_TRY(convert(v)));
  return out;
}

}  // namespace

PyResult<Ref> metadata_list_to_py(const std::vector<TimeSeriesMetadata>& records) {
  return list_without_collector(records.size(), [&](std::size_t i) { return metadata_to_py_dict(records[i]); });
}

PyResult<Ref> listed_rows_to_py(const ListedRows& table) {
  const MetadataTexts& texts = *KB_TRY(metadata_texts());
  Ref template_dict = KB_TRY(MetadataDict::make_template(texts));

  // Every pooled value becomes one object, shared by the rows that hold it;
  // only the mutable containers (lists, the features dict) are made per row.
  std::vector<Ref> text_objects;
  text_objects.reserve(table.texts.size());
  for (std::uint32_t i = 0; i < table.texts.size(); ++i) text_objects.push_back(KB_TRY(to_py_str(table.texts.at(i))));
  const std::vector<Ref> periods = KB_TRY(objects_of(table.periods, period_to_py));
  const std::vector<Ref> references = KB_TRY(objects_of(table.time_references, time_reference_to_py));
  const std::vector<Ref> element_types = KB_TRY(objects_of(table.element_types, element_type_to_py));
  // Non-empty feature sets as dicts to copy; an empty one is a new dict.
  std::vector<Ref> feature_sets(table.feature_sets.size());
  for (std::size_t i = 0; i < feature_sets.size(); ++i) {
    if (!table.feature_sets[i].empty()) feature_sets[i] = KB_TRY(features_to_py_dict(table.feature_sets[i]));
  }
  // An instant's text depends on whether its row is zoneless: two slots per
  // instant, made when first asked for.
  std::vector<Ref> instant_texts(2 * table.instants.size());
  std::vector<bool> zoneless_references;
  for (const TimeReference& reference : table.time_references) {
    zoneless_references.push_back(reference.kind() == TimeReference::Kind::Zoneless);
  }

  // Each dict starts as a copy of the one before it, so only the fields that
  // differ from that row are set; the per-row containers always are.
  PyObject* last_dict = template_dict.get();  // borrowed: the list holds it
  std::uint32_t last_instant = kNoEntry;
  return list_without_collector(table.rows.size(), [&](std::size_t index) -> PyResult<Ref> {
    const ListedRow& r = table.rows[index];
    const ListedRow* before = index == 0 ? nullptr : &table.rows[index - 1];
    MetadataDict d = KB_TRY(MetadataDict::copy_of(texts, last_dict));
    auto same = [&](auto ListedRow::*field) { return before != nullptr && r.*field == before->*field; };
    auto set_pooled = [&](MetadataKey key, std::uint32_t ListedRow::*field,
                          const std::vector<Ref>& objects) -> PyResult<void> {
      if (same(field)) return {};
      const std::uint32_t i = r.*field;
      return d.set(key, i == kNoEntry ? Py_None : objects[i].get());
    };
    auto set_count = [&](MetadataKey key, bool ListedRow::*present, std::uint64_t ListedRow::*value) -> PyResult<void> {
      if (same(present) && same(value)) return {};
      if (!(r.*present)) return d.set(key, Py_None);
      return d.set_new(key, to_py_uint(r.*value));
    };

    if (!same(&ListedRow::owner_id)) KB_TRY_VOID(d.set_new(kOwnerIdKey, to_py_int(r.owner_id)));
    KB_TRY_VOID(set_pooled(kOwnerTypeKey, &ListedRow::owner_type, text_objects));
    if (before == nullptr || r.owner_category.code() != before->owner_category.code()) {
      KB_TRY_VOID(d.set(kOwnerCategoryKey, texts.categories[static_cast<std::size_t>(r.owner_category.code())]));
    }
    if (before == nullptr || r.time_series_type.code() != before->time_series_type.code()) {
      KB_TRY_VOID(d.set(kTimeSeriesTypeKey, texts.kinds[static_cast<std::size_t>(r.time_series_type.code())]));
    }
    KB_TRY_VOID(set_pooled(kNameKey, &ListedRow::name, text_objects));
    KB_TRY_VOID(d.set_new(kDataHashKey, hash_to_py(r.data_hash)));
    KB_TRY_VOID(d.set_new(kIdKey, to_py_int(r.id)));
    // An instant's text depends on whether its row is zoneless.
    std::uint32_t instant = kNoEntry;
    if (r.initial_timestamp != kNoEntry) {
      const bool zoneless = r.time_reference != kNoEntry && zoneless_references[r.time_reference];
      instant = 2 * r.initial_timestamp + (zoneless ? 1 : 0);
    }
    if (before == nullptr || instant != last_instant) {
      if (instant == kNoEntry) {
        KB_TRY_VOID(d.set(kInitialTimestampKey, Py_None));
      } else {
        Ref& text = instant_texts[instant];
        if (!text) {
          const std::optional<TimeReference> reference =
              r.time_reference == kNoEntry ? std::nullopt : std::optional(table.time_references[r.time_reference]);
          text = KB_TRY(instant_to_py(table.instants[r.initial_timestamp], reference));
        }
        KB_TRY_VOID(d.set(kInitialTimestampKey, text.get()));
      }
    }
    last_instant = instant;
    KB_TRY_VOID(set_count(kLengthKey, &ListedRow::has_length, &ListedRow::length));
    KB_TRY_VOID(set_pooled(kResolutionKey, &ListedRow::resolution, periods));
    KB_TRY_VOID(set_pooled(kHorizonKey, &ListedRow::horizon, periods));
    KB_TRY_VOID(set_pooled(kIntervalKey, &ListedRow::interval, periods));
    KB_TRY_VOID(set_count(kCountKey, &ListedRow::has_count, &ListedRow::count));
    if (r.percentiles != kNoEntry) {
      KB_TRY_VOID(d.set_new(kPercentilesKey, float_list(table.percentile_lists[r.percentiles])));
    } else if (before != nullptr && before->percentiles != kNoEntry) {
      KB_TRY_VOID(d.set(kPercentilesKey, Py_None));
    }
    KB_TRY_VOID(set_pooled(kElementTypeKey, &ListedRow::element_type, element_types));
    if (r.element_shape == kNoEntry) {
      KB_TRY_VOID(d.set_new(kElementShapeKey, checked(PyList_New(0))));
    } else {
      KB_TRY_VOID(d.set_new(kElementShapeKey, uint_list(table.shapes[r.element_shape])));
    }
    // A listing never carries timestamp vectors: "timestamps" stays None.
    if (const Ref& set = feature_sets[r.features]) {
      KB_TRY_VOID(d.set_new(kFeaturesKey, checked(PyDict_Copy(set.get()))));
    } else {
      KB_TRY_VOID(d.set_new(kFeaturesKey, checked(PyDict_New())));
    }
    KB_TRY_VOID(set_pooled(kUnitsKey, &ListedRow::units, text_objects));
    KB_TRY_VOID(set_pooled(kQuantityKindKey, &ListedRow::quantity_kind, text_objects));
    if (!same(&ListedRow::unit_system)) {
      KB_TRY_VOID(d.set(kUnitSystemKey, r.unit_system ? unit_system_to_py(texts, *r.unit_system) : Py_None));
    }
    KB_TRY_VOID(set_pooled(kTimeReferenceKey, &ListedRow::time_reference, references));
    KB_TRY_VOID(set_pooled(kComponentFieldKey, &ListedRow::component_field, text_objects));
    KB_TRY_VOID(set_pooled(kApplicationDataKey, &ListedRow::application_data, text_objects));
    Ref dict = std::move(d).take();
    last_dict = dict.get();
    return dict;
  });
}

}  // namespace kestrelbay::py
