#pragma once
// Series arguments: the core value held by a series object passed to the
// store, and the seven descriptive keywords of the series constructors.
#include <optional>
#include <string>

#include "binding.hpp"
#include "types/element_type.hpp"
#include "types/metadata.hpp"
#include "types/time_reference.hpp"
#include "types/time_series.hpp"

namespace kestrelbay::py {

// A copy of the value held by an instance of one of the six series classes;
// anything else is InvalidParameterError (without a parameter note).
PyResult<TimeSeriesValue> extract_time_series(PyObject* object);

// The seven keyword-only descriptors as the entry point unpacks them.
struct SeriesKeywords {
  std::optional<std::string> application_data;
  std::optional<std::string> element_type;
  std::optional<std::string> units;
  std::optional<std::string> quantity_kind;
  std::optional<std::string> unit_system;
  std::optional<std::string> component_field;
  std::optional<std::string> time_reference;
};

// Unpacks those of the seven that the callable's signature declares, in
// parameter order, each failure with its parameter note.
PyResult<SeriesKeywords> unpack_series_keywords(const Args& args);

// The descriptive fields of a series, as convert_series_keywords makes them.
struct SeriesFields {
  std::optional<std::string> application_data;
  ElementType element_type;
  std::optional<std::string> units;
  std::optional<std::string> quantity_kind;
  std::optional<UnitSystem> unit_system;
  std::optional<std::string> component_field;
  std::optional<TimeReference> time_reference;

  // Sets these fields on a series record (its name stays).
  void apply_to(SeriesDescriptors& descriptors) &&;
};

// Checks in order element_type, unit_system, time_reference; the first
// refusal ends it. `default_element_type` applies when element_type is
// absent, `inferred` (the spelling of the timestamps) when time_reference is.
// A time_reference naming a zone this interpreter lacks costs a UserWarning.
PyResult<SeriesFields> convert_series_keywords(SeriesKeywords keywords, ElementType default_element_type,
                                               std::optional<TimeReference> inferred);

// ElementType::parse, a refusal as InvalidParameterError with the core
// error's text form ("invalid parameter: unknown element_type ...").
PyResult<ElementType> parse_element_type_arg(std::string_view text);

// The canonical text as a new str.
PyResult<Ref> element_type_text(const ElementType& element_type);

// A str's text; a bytes object's text when it is UTF-8; otherwise none.
// Never raises.
std::optional<std::string> extract_metadata_text(PyObject* value);

}  // namespace kestrelbay::py
