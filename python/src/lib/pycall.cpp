/*
 * Small wrappers over the CPython API for calling methods, filling dicts and building lists. The
 * method calls pack their arguments into a tuple and meet in call_method, while the dict setters
 * convert a value and end in dict_set. A failed Python call becomes a failed PyResult, which
 * KB_TRY passes up at once. Plain PyObject pointers are borrowed from the caller, and a Ref owns
 * its reference and drops it on scope exit.
 */
#include "pycall.hpp"

namespace kestrelbay::py {

namespace {

// Calls obj.name(*args, **kwargs); `args` is a new tuple or null for none.
PyResult<Ref> call_method(PyObject* obj, const char* name, Ref args, PyObject* kwargs) {
  Ref method = KB_TRY(checked(PyObject_GetAttrString(obj, name)));
  // PyObject_Call needs a real tuple even for no arguments, while its kwargs may be null.
  if (!args) args = KB_TRY(checked(PyTuple_New(0)));
  return checked(PyObject_Call(method.get(), args.get(), kwargs));
}

// Packs borrowed objects into a new tuple that holds its own reference to each, so the caller's
// references are unaffected.
PyResult<Ref> tuple_of(std::initializer_list<PyObject*> items) {
  Ref tuple = KB_TRY(checked(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    // PyTuple_SetItem takes over one reference, even when it fails. Without this increment the
    // tuple would later drop a reference that belongs to the caller.
    Py_INCREF(item);
    if (PyTuple_SetItem(tuple.get(), i++, item) < 0) return fail_py(PyError::fetch());
  }
  return tuple;
}

}  // namespace

PyResult<Ref> py_call_method_one_arg(PyObject* obj, const char* name, PyObject* arg, PyObject* kwargs) {
  return call_method(obj, name, KB_TRY(tuple_of({arg})), kwargs);
}

// The empty Ref stands for no positional arguments; call_method swaps in an empty tuple.
PyResult<Ref> py_call_method_with_kwargs(PyObject* obj, const char* name, PyObject* kwargs) {
  return call_method(obj, name, Ref(), kwargs);
}

PyResult<Ref> py_call_method_no_args(PyObject* obj, const char* name) {
  return call_method(obj, name, Ref(), nullptr);
}

PyResult<Ref> py_call_method_with_text(PyObject* obj, const char* name, std::string_view text) {
  Ref arg = KB_TRY(to_py_str(text));
  return call_method(obj, name, KB_TRY(tuple_of({arg.get()})), nullptr);
}

// Takes over the caller's reference and drops it on return; the tuple keeps the object alive
// during the call. The borrowed form below leaves the caller's reference alone.
PyResult<Ref> py_call_method_with_object(PyObject* obj, const char* name, Ref arg) {
  return call_method(obj, name, KB_TRY(tuple_of({arg.get()})), nullptr);
}

PyResult<Ref> py_call_method_with_borrowed(PyObject* obj, const char* name, PyObject* arg) {
  return call_method(obj, name, KB_TRY(tuple_of({arg})), nullptr);
}

PyResult<Ref> py_call_astimezone(PyObject* datetime, PyObject* zone) {
  return py_call_method_with_borrowed(datetime, "astimezone", zone);
}

PyResult<Ref> py_call_pyarrow_array(PyObject* module, PyObject* values, PyObject* type) {
  return call_method(module, "array", KB_TRY(tuple_of({values, type})), nullptr);
}

// numpy's frombuffer makes a view over the buffer, not a copy, so later changes to that memory
// show in the array.
PyResult<Ref> py_call_numpy_frombuffer(PyObject* numpy, PyObject* buffer, std::string_view code) {
  Ref dtype = KB_TRY(to_py_str(code));
  return call_method(numpy, "frombuffer", KB_TRY(tuple_of({buffer, dtype.get()})), nullptr);
}

// The extents go in as one list argument: 2 and 3 become reshape([2, 3]), not reshape(2, 3).
PyResult<Ref> py_call_reshape(PyObject* array, std::span<const std::uint64_t> extents) {
  Ref list = KB_TRY(uint_list(extents));
  return call_method(array, "reshape", KB_TRY(tuple_of({list.get()})), nullptr);
}

// Fetches the first chunk only, so the result covers the whole column just when the column has a
// single chunk.
PyResult<Ref> py_call_chunk0(PyObject* column) {
  Ref zero = KB_TRY(to_py_int(0));
  return call_method(column, "chunk", KB_TRY(tuple_of({zero.get()})), nullptr);
}

PyResult<Ref> getattr_by_name(PyObject* obj, const char* name) {
  return checked(PyObject_GetAttrString(obj, name));
}

// The dict takes its own reference to the value, which is why the helpers below can let their Ref
// go on return. Setting an existing key replaces its value.
PyResult<void> dict_set(PyObject* dict, const char* key, PyObject* value) {
  return checked_status(PyDict_SetItemString(dict, key, value));
}

PyResult<void> dict_set_text(PyObject* dict, const char* key, std::string_view text) {
  Ref value = KB_TRY(to_py_str(text));
  return dict_set(dict, key, value.get());
}

// An absent text still gets its key, with None as the value. A text that is present but empty
// stays an empty string, so the two can be told apart.
PyResult<void> dict_set_optional_text(PyObject* dict, const char* key, const std::optional<std::string>& text) {
  if (!text) return dict_set(dict, key, Py_None);
  return dict_set_text(dict, key, *text);
}

// Zero counts as a value: it is stored as 0, and only an absent number becomes None.
PyResult<void> dict_set_optional_u64(PyObject* dict, const char* key, std::optional<std::uint64_t> value) {
  if (!value) return dict_set(dict, key, Py_None);
  Ref v = KB_TRY(to_py_uint(*value));
  return dict_set(dict, key, v.get());
}

PyResult<void> dict_set_optional_i64(PyObject* dict, const char* key, std::optional<std::int64_t> value) {
  if (!value) return dict_set(dict, key, Py_None);
  Ref v = KB_TRY(to_py_int(*value));
  return dict_set(dict, key, v.get());
}

PyResult<void> dict_set_optional_period(PyObject* dict, const char* key, const std::optional<Period>& period) {
  if (!period) return dict_set(dict, key, Py_None);
  return dict_set_text(dict, key, period->to_iso8601());
}

PyResult<void> dict_set_optional_instant(PyObject* dict, const char* key, const std::optional<Timestamp>& instant) {
  if (!instant) return dict_set(dict, key, Py_None);
  return dict_set_text(dict, key, catalog_timestamp_text(*instant));
}

PyResult<void> dict_set_float_list(PyObject* dict, const char* key, std::span<const double> values) {
  Ref list = KB_TRY(float_list(values));
  return dict_set(dict, key, list.get());
}

PyResult<void> dict_set_false(PyObject* dict, const char* key) { return dict_set(dict, key, Py_False); }

// Stores the given object itself, so the dict and the caller share it and a change through one is
// seen by the other.
PyResult<void> dict_set_features(PyObject* dict, PyObject* features) {
  return dict_set(dict, "features", features);
}

PyResult<void> dict_set_unit_system(PyObject* dict, std::optional<UnitSystem> unit_system) {
  if (!unit_system) return dict_set(dict, "unit_system", Py_None);
  return dict_set_text(dict, "unit_system", unit_system_text(*unit_system));
}

// An empty vector gives an empty list, while an absent one gives None; percentiles follow the same
// rule.
PyResult<void> dict_set_timestamps(PyObject* dict, const std::optional<std::vector<std::string>>& texts) {
  if (!texts) return dict_set(dict, "timestamps", Py_None);
  Ref list = KB_TRY(text_list(*texts));
  return dict_set(dict, "timestamps", list.get());
}

PyResult<void> dict_set_percentiles(PyObject* dict, const std::optional<std::vector<double>>& percentiles) {
  if (!percentiles) return dict_set(dict, "percentiles", Py_None);
  return dict_set_float_list(dict, "percentiles", *percentiles);
}

// There is no None case here: a shape of 2 and 3 gives [2, 3], and an empty shape gives an empty
// list.
PyResult<void> dict_set_element_shape(PyObject* dict, std::span<const std::uint64_t> shape) {
  Ref list = KB_TRY(uint_list(shape));
  return dict_set(dict, "element_shape", list.get());
}

PyResult<void> dict_set_bytes_reclaimed(PyObject* dict, std::uint64_t bytes) {
  Ref v = KB_TRY(to_py_uint(bytes));
  return dict_set(dict, "bytes_reclaimed", v.get());
}

// The list is created at full length with null slots, so it must not reach Python code before the
// loop has filled them. If an item fails, the Ref frees the partly filled list.
PyResult<Ref> float_list(std::span<const double> values) {
  Ref list = KB_TRY(checked(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i) {
    Ref item = KB_TRY(to_py_float(values[i]));
    // PyList_SetItem takes over the item's reference even on failure, so release() must give it
    // up; otherwise it would be dropped twice.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()) < 0) return fail_py(PyError::fetch());
  }
  return list;
}

// Builds the shape lists for reshape and element_shape. Items are converted as unsigned, so values
// above the signed 64-bit range stay positive.
PyResult<Ref> uint_list(std::span<const std::uint64_t> values) {
  Ref list = KB_TRY(checked(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i) {
    Ref item = KB_TRY(to_py_uint(values[i]));
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()) < 0) return fail_py(PyError::fetch());
  }
  return list;
}

// Converts each text to a new Python string in the same order; no texts give an empty list.
PyResult<Ref> text_list(std::span<const std::string> texts) {
  Ref list = KB_TRY(checked(PyList_New(static_cast<Py_ssize_t>(texts.size()))));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Ref item = KB_TRY(to_py_str(texts[i]));
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()) < 0) return fail_py(PyError::fetch());
  }
  return list;
}

}  // namespace kestrelbay::py
