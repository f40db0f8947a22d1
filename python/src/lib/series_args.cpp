/*
 * Turns series arguments from Python into core values. A series object is matched against the six
 * classes in turn and its value copied out under a shared borrow. Descriptive keywords pass
 * through two stages: they are first unpacked as optional strings, then checked and converted into
 * SeriesFields, which apply_to moves into a series' descriptors. Failures travel in PyResult,
 * except in extract_metadata_text, which clears the interpreter's error and returns nullopt.
 */
#include "series_args.hpp"

#include <fmt/format.h>

#include "exceptions.hpp"
#include "series_classes.hpp"
#include "types/text.hpp"
#include "datetime_convert.hpp"

namespace kestrelbay::py {

namespace {

// An empty optional means "not this class", so the caller goes on to the next one; a failed check
// or borrow is an error and ends the search.
template <class C>
PyResult<std::optional<TimeSeriesValue>> copy_if_instance(PyObject* object) {
  if (!KB_TRY(is_instance<C>(object))) return std::optional<TimeSeriesValue>{};
  Borrowed<C> held = KB_TRY(borrow<C>(object, Access::Shared));
  // The result is built while `held` is still alive, so the borrow covers the whole copy.
  return std::optional<TimeSeriesValue>(TimeSeriesValue(held.value()));
}

}  // namespace

PyResult<TimeSeriesValue> extract_time_series(PyObject* object) {
  if (auto v = KB_TRY(copy_if_instance<SingleTimeSeriesClass>(object))) return std::move(*v);
  if (auto v = KB_TRY(copy_if_instance<NonSequentialTimeSeriesClass>(object))) return std::move(*v);
  if (auto v = KB_TRY(copy_if_instance<PersistentTimeSeriesClass>(object))) return std::move(*v);
  if (auto v = KB_TRY(copy_if_instance<DeterministicClass>(object))) return std::move(*v);
  if (auto v = KB_TRY(copy_if_instance<ProbabilisticClass>(object))) return std::move(*v);
  if (auto v = KB_TRY(copy_if_instance<ScenariosClass>(object))) return std::move(*v);
  return fail_py(invalid_parameter_error(
      "time_series must be SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, "
      "Deterministic, Probabilistic, or Scenarios"));
}

// Parameters are matched by name: one outside the seven is skipped, and a keyword the callable
// doesn't declare stays nullopt.
PyResult<SeriesKeywords> unpack_series_keywords(const Args& args) {
  SeriesKeywords k;
  for (const Param p : args.params()) {
    const std::string_view param = args.name(p);
    std::optional<std::string>* field = nullptr;
    if (param == "application_data") field = &k.application_data;
    else if (param == "element_type") field = &k.element_type;
    else if (param == "units") field = &k.units;
    else if (param == "quantity_kind") field = &k.quantity_kind;
    else if (param == "unit_system") field = &k.unit_system;
    else if (param == "component_field") field = &k.component_field;
    else if (param == "time_reference") field = &k.time_reference;
    if (field != nullptr) *field = KB_TRY(args.get<std::optional<std::string>>(p));
  }
  return k;
}

// All seven fields are overwritten, so an absent one clears what the descriptors held: nullopt
// units leave d.units empty. The strings are moved out, hence the && qualifier.
void SeriesFields::apply_to(SeriesDescriptors& d) && {
  d.application_data = std::move(application_data);
  d.element_type = element_type;
  d.units = std::move(units);
  d.quantity_kind = std::move(quantity_kind);
  d.unit_system = unit_system;
  d.component_field = std::move(component_field);
  d.time_reference = std::move(time_reference);
}

PyResult<SeriesFields> convert_series_keywords(SeriesKeywords k, ElementType default_element_type,
                                               std::optional<TimeReference> inferred) {
  SeriesFields out;
  out.element_type = k.element_type ? KB_TRY(parse_element_type_arg(*k.element_type)) : default_element_type;

  if (k.unit_system) {
    auto unit_system = unit_system_from_text(*k.unit_system);
    if (!unit_system) {
      return fail_py(invalid_parameter_error(fmt::format(
          "invalid unit_system {}; expected 'natural_units' or 'component_base'", debug_quote(*k.unit_system))));
    }
    out.unit_system = *unit_system;
  }

  if (k.time_reference) {
    TimeReference reference = KB_TRY_CORE(TimeReference::parse(*k.time_reference));
    if (reference.kind() == TimeReference::Kind::Zone) {
      // Only a probe: a zone the interpreter lacks is kept, with a warning.
      if (!zoneinfo_for_name(reference.zone_name())) {
        // A warning filter can turn a warning into an exception, so the result is checked and a
        // failure ends the conversion.
        KB_TRY_VOID(warn_missing_zone(reference.zone_name()));
      }
    }
    out.time_reference = std::move(reference);
  } else {
    // The inferred reference is taken as it is, without the zone probe above.
    out.time_reference = std::move(inferred);
  }

  out.application_data = std::move(k.application_data);
  out.units = std::move(k.units);
  out.quantity_kind = std::move(k.quantity_kind);
  out.component_field = std::move(k.component_field);
  return out;
}

PyResult<ElementType> parse_element_type_arg(std::string_view text) {
  auto parsed = ElementType::parse(text);
  if (!parsed) return fail_py(invalid_parameter_error(parsed.error().message()));
  return *parsed;
}

PyResult<Ref> element_type_text(const ElementType& element_type) { return to_py_str(element_type.to_string()); }

// A null `value` is accepted and gives nullopt, like an object of another type.
std::optional<std::string> extract_metadata_text(PyObject* value) {
  if (value == nullptr) return std::nullopt;
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    // Built from the size, not up to a terminator, so "a\0b" keeps its 3 bytes.
    return std::string(data, static_cast<std::size_t>(size));
  }
  if (PyBytes_Check(value)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value, &data, &size) < 0) {
      PyErr_Clear();
      return std::nullopt;
    }
    // Decoding serves only as a strict UTF-8 check: the new str is dropped and the original bytes
    // are returned. b"\xff" fails here and gives nullopt.
    Ref decoded = Ref::steal(PyUnicode_DecodeUTF8(data, size, "strict"));
    if (!decoded) {
      PyErr_Clear();
      return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
  }
  return std::nullopt;
}

}  // namespace kestrelbay::py
