#pragma once
// One Python operation per function: an attribute lookup, a method call with
// a fixed argument pattern, or one key set in a dict. Each releases every
// temporary it made and returns the interpreter's exception unchanged.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding.hpp"
#include "types/metadata.hpp"

namespace kestrelbay::py {

// obj.name(arg, **kwargs)
PyResult<Ref> py_call_method_one_arg(PyObject* obj, const char* name, PyObject* arg, PyObject* kwargs);
// obj.name(**kwargs)
PyResult<Ref> py_call_method_with_kwargs(PyObject* obj, const char* name, PyObject* kwargs);
// obj.name()
PyResult<Ref> py_call_method_no_args(PyObject* obj, const char* name);
// obj.name(text)
PyResult<Ref> py_call_method_with_text(PyObject* obj, const char* name, std::string_view text);
// obj.name(arg), the reference to arg handed over
PyResult<Ref> py_call_method_with_object(PyObject* obj, const char* name, Ref arg);
// obj.name(arg), arg staying the caller's
PyResult<Ref> py_call_method_with_borrowed(PyObject* obj, const char* name, PyObject* arg);
// datetime.astimezone(zone)
PyResult<Ref> py_call_astimezone(PyObject* datetime, PyObject* zone);
// module.array(values, type)
PyResult<Ref> py_call_pyarrow_array(PyObject* module, PyObject* values, PyObject* type);
// numpy.frombuffer(buffer, code)
PyResult<Ref> py_call_numpy_frombuffer(PyObject* numpy, PyObject* buffer, std::string_view code);
// array.reshape([extents...])
PyResult<Ref> py_call_reshape(PyObject* array, std::span<const std::uint64_t> extents);
// column.chunk(0)
PyResult<Ref> py_call_chunk0(PyObject* column);
// obj.name
PyResult<Ref> getattr_by_name(PyObject* obj, const char* name);

PyResult<void> dict_set_text(PyObject* dict, const char* key, std::string_view text);
PyResult<void> dict_set_optional_text(PyObject* dict, const char* key, const std::optional<std::string>& text);
PyResult<void> dict_set_optional_u64(PyObject* dict, const char* key, std::optional<std::uint64_t> value);
PyResult<void> dict_set_optional_i64(PyObject* dict, const char* key, std::optional<std::int64_t> value);
PyResult<void> dict_set_float_list(PyObject* dict, const char* key, std::span<const double> values);
// A period as its ISO 8601 text, or None
PyResult<void> dict_set_optional_period(PyObject* dict, const char* key, const std::optional<Period>& period);
// An instant as the catalog's RFC 3339 text in UTC, or None
PyResult<void> dict_set_optional_instant(PyObject* dict, const char* key, const std::optional<Timestamp>& instant);
PyResult<void> dict_set_false(PyObject* dict, const char* key);
// "features": a dict built beforehand
PyResult<void> dict_set_features(PyObject* dict, PyObject* features);
// "unit_system": "natural_units", "component_base" or None
PyResult<void> dict_set_unit_system(PyObject* dict, std::optional<UnitSystem> unit_system);
// "timestamps": a list of str, or None
PyResult<void> dict_set_timestamps(PyObject* dict, const std::optional<std::vector<std::string>>& texts);
// "percentiles": a list of floats, or None
PyResult<void> dict_set_percentiles(PyObject* dict, const std::optional<std::vector<double>>& percentiles);
// "element_shape": a list of ints
PyResult<void> dict_set_element_shape(PyObject* dict, std::span<const std::uint64_t> shape);
// "bytes_reclaimed": an int
PyResult<void> dict_set_bytes_reclaimed(PyObject* dict, std::uint64_t bytes);

// Sets one key to an object (the building block of the setters above).
PyResult<void> dict_set(PyObject* dict, const char* key, PyObject* value);
// A new list of floats / ints / str.
PyResult<Ref> float_list(std::span<const double> values);
PyResult<Ref> uint_list(std::span<const std::uint64_t> values);
PyResult<Ref> text_list(std::span<const std::string> texts);

}  // namespace kestrelbay::py
