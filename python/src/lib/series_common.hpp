#pragma once
// What the six series classes share: the getters of the descriptive fields,
// equality, decoded_values(), the text forms of repr(), and the small steps
// their constructors have in common.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "binding.hpp"
#include "codec/element_codec.hpp"
#include "element_values.hpp"
#include "numpy_convert.hpp"
#include "series_args.hpp"
#include "series_classes.hpp"
#include "timestamps/timestamp.hpp"
#include "types/array.hpp"
#include "types/metadata.hpp"
#include "types/period.hpp"
#include "types/time_reference.hpp"

namespace kestrelbay::py::series {

// The Python name of each class, for the signatures of its members.
template <class C>
inline constexpr std::string_view kClassName = class_name_of<C>;

// The seven keyword-only options every constructor and from_values ends with.
#define KB_SERIES_KEYWORDS                                                                       \
  "*, application_data=None, element_type=None, units=None, quantity_kind=None, "               \
  "unit_system=None, component_field=None, time_reference=None)"

// ---------------------------------------------------------------------------
// Text forms of repr() and of messages.

// A name in double quotes with quotes and backslashes escaped, NUL, tab, CR
// and LF as \0 \t \r \n, and every other non-printable or combining character
// as \u{hex}; printable characters, non-ASCII ones included, stay as they are.
// Needs the interpreter (its Unicode database decides what prints).
PyResult<std::string> quoted_name(std::string_view name);

// The shortest text that reads back as the same double: with a fractional
// digit ("0.5", "1.0") from 1e-4 up to below 1e16 and for zero, in exponent
// form otherwise ("1e-5", "2.5e16"); "NaN", "inf", "-inf".
std::string float_text(double value);

// "[0.1, 0.5, 0.9]".
std::string float_list_text(std::span<const double> values);

// The storage spelling, or "unspecified".
std::string time_reference_text(const std::optional<TimeReference>& reference);

// ---------------------------------------------------------------------------
// Field conversions.

PyResult<Ref> optional_text_value(const std::optional<std::string>& text);
PyResult<Ref> unit_system_value(std::optional<UnitSystem> unit_system);
PyResult<Ref> time_reference_value(const std::optional<TimeReference>& reference);
PyResult<Ref> period_value(const Period& period);

// ---------------------------------------------------------------------------
// Constructor steps.

// The steps along an array's first axis; none for an array without axes.
std::uint64_t first_extent(const TypedArray& array);

// The number of per-timestep entries `from_values` collected.
std::uint64_t decoded_count(const DecodedValues& values);

// The values encoded over the leading axes, with the element type they imply;
// a refusal is InvalidParameterError with the codec's whole text. The codec
// checks the product of the leading axes for overflow, so a shape whose
// element count does not fit 64 bits is refused rather than wrapped.
PyResult<EncodedValues> encode_entries(const DecodedValues& values,
                                       std::span<const std::uint64_t> leading_dims);

// A plain refusal text of a core constructor or validator, as
// InvalidParameterError.
PyError refused(std::string message);

// ---------------------------------------------------------------------------
// Members common to all six classes.

template <class C>
PyResult<Ref> get_name(Self<C> self) {
  return to_py_str(self->name);
}
template <class C>
PyResult<Ref> get_data(Self<C> self) {
  return typed_array_to_numpy(self->data);
}
template <class C>
PyResult<Ref> get_element_type(Self<C> self) {
  return element_type_text(self->element_type);
}
template <class C>
PyResult<Ref> get_units(Self<C> self) {
  return optional_text_value(self->units);
}
template <class C>
PyResult<Ref> get_quantity_kind(Self<C> self) {
  return optional_text_value(self->quantity_kind);
}
template <class C>
PyResult<Ref> get_unit_system(Self<C> self) {
  return unit_system_value(self->unit_system);
}
template <class C>
PyResult<Ref> get_component_field(Self<C> self) {
  return optional_text_value(self->component_field);
}
template <class C>
PyResult<Ref> get_application_data(Self<C> self) {
  return optional_text_value(self->application_data);
}
template <class C>
PyResult<Ref> get_time_reference(Self<C> self) {
  return time_reference_value(self->time_reference);
}

// Every field, bitwise for the data array (the records' own equality).
template <class C>
bool values_equal(const typename C::Value& a, const typename C::Value& b) {
  return a == b;
}

// The number of leading axes each class decodes over.
template <class C>
inline constexpr std::size_t kLeadingDims = 1;
template <>
inline constexpr std::size_t kLeadingDims<DeterministicClass> = 2;
template <>
inline constexpr std::size_t kLeadingDims<ProbabilisticClass> = 3;
template <>
inline constexpr std::size_t kLeadingDims<ScenariosClass> = 3;

template <class C>
inline constexpr Signature kDecodedValues{kClassName<C>, "decoded_values($self)"};

template <class C>
PyResult<Ref> decoded_values(Self<C> self) {
  return decoded_values_to_py(self->data, self->element_type, kLeadingDims<C>);
}

// The instant of grid step i (i below the length); a step past the range of
// instants is InvalidParameterError naming the series and the step.
PyResult<Timestamp> grid_step_instant(const SingleTimeSeries& series, std::uint64_t i);

// A count as the length Python asks for; past Py_ssize_t it is OverflowError.
PyResult<Py_ssize_t> length_value(std::uint64_t count);

template <class C>
void add_common_members(ClassBuilder& b) {
  b.add(attribute<C, Access::Shared, &get_name<C>>("name", "The name the series is filed under."));
  b.add(attribute<C, Access::Shared, &get_data<C>>(
      "data", "The stored values as a new numpy array (a copy)."));
  b.add(attribute<C, Access::Shared, &get_element_type<C>>(
      "element_type", "What one element of `data` means, as its canonical text."));
  b.add(attribute<C, Access::Shared, &get_units<C>>("units", "The units label, or None."));
  b.add(attribute<C, Access::Shared, &get_quantity_kind<C>>("quantity_kind",
                                                            "The kind of quantity, or None."));
  b.add(attribute<C, Access::Shared, &get_unit_system<C>>(
      "unit_system", "\"natural_units\", \"component_base\" or None."));
  b.add(attribute<C, Access::Shared, &get_component_field<C>>(
      "component_field", "The owner's field these values vary, or None."));
  b.add(attribute<C, Access::Shared, &get_application_data<C>>(
      "application_data", "The caller's opaque payload, or None."));
  b.add(attribute<C, Access::Shared, &get_time_reference<C>>(
      "time_reference", "How the timestamps are spelled (\"utc\", \"zoneless\", an offset, a zone), or None."));
  b.add(method_noargs<C, Access::Shared, kDecodedValues<C>, &decoded_values<C>>(
      "The composite elements of `data` as Python values, one per step of the leading axes\n"
      "in row-major order; None when the elements are plain numbers."));
  b.add(value_richcompare_slot<C, &values_equal<C>>());
}

}  // namespace kestrelbay::py::series
