/*
 * Turns the arguments of a Python call into an Args record, and single Python objects into C++
 * values. Both bind_arguments overloads follow one path: the positional count is checked,
 * positional values fill the leading slots, keywords are matched by name, and required slots are
 * checked last. The slots hold borrowed references, so the objects passed must stay alive as long
 * as the Args is used. Python errors met on the way are returned as a PyError in the result, not
 * left pending in the interpreter.
 */
#include "binding/signature.hpp"

#include <fmt/format.h>

#include <vector>

namespace kestrelbay::py {

// ---------------------------------------------------------------------------
// Signatures and argument binding.

std::string Signature::full_name() const {
  if (class_name.empty()) return fmt::format("{}()", name);
  return fmt::format("{}.{}()", class_name, name);
}

std::size_t Signature::index_of(std::string_view param) const {
  for (std::size_t i = 0; i < total; ++i) {
    if (params[i] == param) return i;
  }
  // The largest size_t means no match, so a caller must test for it before indexing.
  return static_cast<std::size_t>(-1);
}

namespace {

// Joins names as Python's own messages do: 'a' and 'b' for two, but 'a', 'b', and 'c' for three.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) out += " and ";
      else if (i + 1 == names.size()) out += ", and ";
      else out += ", ";
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// Finds a keyword among the keyword-only parameters, then the positional ones.
std::size_t keyword_slot(const Signature& s, std::string_view keyword) {
  for (std::size_t i = s.positional; i < s.total; ++i) {
    if (s.params[i] == keyword) return i;
  }
  for (std::size_t i = 0; i < s.positional; ++i) {
    if (s.params[i] == keyword) return i;
  }
  return static_cast<std::size_t>(-1);
}

// Must run before slots are filled, since it also keeps the positional writes inside the slot
// array.
PyResult<void> check_positional_count(const Signature& s, std::size_t given) {
  if (given <= s.positional) return {};
  // A single argument is too many only when the limit is 0, as in "takes 0 positional arguments
  // but 1 was given".
  const char* verb = given == 1 ? "was" : "were";
  if (s.required == s.positional) {
    return fail_py(type_error(fmt::format("{} takes {} positional arguments but {} {} given",
                                          s.full_name(), s.positional, given, verb)));
  }
  return fail_py(type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                        s.full_name(), s.required, s.positional, given, verb)));
}

PyResult<void> bind_keyword(const Signature& s, Args& out, PyObject* name, PyObject* value) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name, &size);
  if (data == nullptr) return fail_py(PyError::fetch());
  const std::string_view keyword(data, static_cast<std::size_t>(size));
  const std::size_t slot = keyword_slot(s, keyword);
  if (slot == static_cast<std::size_t>(-1)) {
    return fail_py(type_error(fmt::format("{} got an unexpected keyword argument '{}'", s.full_name(), keyword)));
  }
  // A filled slot means a positional argument or an earlier keyword already supplied this
  // parameter. An explicit None is a non-null object, so it counts too.
  if (out.slot(slot) != nullptr) {
    return fail_py(type_error(fmt::format("{} got multiple values for argument '{}'", s.full_name(), keyword)));
  }
  out.slot(slot) = value;
  return {};
}

PyResult<void> check_required(const Signature& s, const Args& out) {
  std::vector<std::string_view> missing;
  // Required parameters lead the signature, so with required = 2 only slots 0 and 1 are examined.
  for (std::size_t i = 0; i < s.required; ++i) {
    if (out.slot(i) == nullptr) missing.push_back(s.params[i]);
  }
  if (missing.empty()) return {};
  return fail_py(type_error(fmt::format("{} missing {} required positional {}: {}", s.full_name(),
                                        missing.size(), missing.size() == 1 ? "argument" : "arguments",
                                        quoted_list(missing))));
}

}  // namespace

PyResult<Args> bind_arguments(const Signature& s, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  Args out(s);
  KB_TRY_VOID(check_positional_count(s, static_cast<std::size_t>(nargs)));
  for (Py_ssize_t i = 0; i < nargs; ++i) out.slot(static_cast<std::size_t>(i)) = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      // Keyword values follow the positional ones in the same array: with nargs = 2, the first
      // keyword's value is args[2].
      KB_TRY_VOID(bind_keyword(s, out, PyTuple_GetItem(kwnames, k), args[nargs + k]));
    }
  }
  KB_TRY_VOID(check_required(s, out));
  return out;
}

PyResult<Args> bind_arguments(const Signature& s, PyObject* args, PyObject* kwargs) {
  Args out(s);
  const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  KB_TRY_VOID(check_positional_count(s, static_cast<std::size_t>(nargs)));
  for (Py_ssize_t i = 0; i < nargs; ++i) out.slot(static_cast<std::size_t>(i)) = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) KB_TRY_VOID(bind_keyword(s, out, key, value));
  }
  KB_TRY_VOID(check_required(s, out));
  return out;
}

// ---------------------------------------------------------------------------
// Extraction.

namespace {
// Matches on the type's name and module, so numpy's headers are not needed. The name test comes
// first to spare other types the attribute lookup.
bool is_numpy_bool(PyObject* o) {
  const std::string name = type_qualname(o);
  if (name != "bool_" && name != "bool") return false;
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"));
  if (!module) {
    // The failed lookup left an exception pending, which must not outlast a plain false.
    PyErr_Clear();
    return false;
  }
  return text_of(module.get()) == "numpy";
}
}  // namespace

// General truthiness is not accepted: the int 1 is refused with a TypeError.
PyResult<bool> Extract<bool>::from(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  if (o != nullptr && is_numpy_bool(o)) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return fail_py(PyError::fetch());
    return truth == 1;
  }
  return fail_py(wrong_class_error(o, "bool"));
}

PyResult<std::int64_t> Extract<std::int64_t>::from(PyObject* o) {
  KB_PY_ASSERT(o != nullptr);
  Ref index = KB_TRY(checked(PyNumber_Index(o)));
  const long long v = PyLong_AsLongLong(index.get());
  // -1 is both a valid value and the failure marker, so the pending error decides. An int outside
  // the signed 64-bit range ends here as OverflowError.
  if (v == -1 && PyErr_Occurred() != nullptr) return fail_py(PyError::fetch());
  return static_cast<std::int64_t>(v);
}

PyResult<std::uint64_t> Extract<std::uint64_t>::from(PyObject* o) {
  KB_PY_ASSERT(o != nullptr);
  Ref index = KB_TRY(checked(PyNumber_Index(o)));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The marker here equals 2^64 - 1, itself a valid value. Negative ints fail with OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return fail_py(PyError::fetch());
  return static_cast<std::uint64_t>(v);
}

// Ints are accepted as well, through the interpreter's float conversion.
PyResult<double> Extract<double>::from(PyObject* o) {
  KB_PY_ASSERT(o != nullptr);
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred() != nullptr) return fail_py(PyError::fetch());
  return v;
}

PyResult<std::string> Extract<std::string>::from(PyObject* o) {
  if (o == nullptr || !PyUnicode_Check(o)) return fail_py(wrong_class_error(o, "str"));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (data == nullptr) return fail_py(PyError::fetch());
  // Passing the length keeps any embedded null characters in the copy.
  return std::string(data, static_cast<std::size_t>(size));
}

PyResult<std::vector<Ref>> sequence_items(PyObject* o) {
  KB_PY_ASSERT(o != nullptr);
  if (PyUnicode_Check(o)) return fail_py(type_error("a str is not accepted as a sequence of items"));
  if (!PySequence_Check(o)) return fail_py(wrong_class_error(o, "Sequence"));
  const Py_ssize_t size = PySequence_Size(o);
  if (size < 0) return fail_py(PyError::fetch());
  // Refused before the walk: a range or a lazy sequence may claim any length.
  KB_TRY_VOID(check_fits_in_memory(static_cast<std::uint64_t>(size), sizeof(Ref), "a sequence"));
  std::vector<Ref> items;
  items.reserve(static_cast<std::size_t>(size));
  // Each lookup returns a new reference, owned by its Ref. If one fails, the items gathered so far
  // are released with the vector.
  for (Py_ssize_t i = 0; i < size; ++i) items.push_back(KB_TRY(checked(PySequence_GetItem(o, i))));
  return items;
}

}  // namespace kestrelbay::py
