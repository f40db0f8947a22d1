/*
 * Carries Python failures through C++ as values and turns C++ exceptions back into Python ones. A
 * PyError is either lazy, holding a class getter and a message, or fetched, holding the type,
 * value and traceback taken from the interpreter; normalise() brings both to a real exception
 * instance, and raise() makes either one pending again. Faults travel separately as C++ exceptions
 * until raise_panic_from_current_exception() converts them at the entry guard. The checked()
 * helpers and the to_py conversions feed the first path.
 */
#include "binding/object.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "binding/threads.hpp"
#include "types/array.hpp"

namespace kestrelbay::py {

// ---------------------------------------------------------------------------
// Errors.

PyError PyError::lazy(ClassGetter cls, std::string message) {
  // No Python object is made yet; the class is looked up and the text converted when the error is
  // raised or normalised.
  PyError e;
  e.cls_ = cls;
  e.message_ = std::move(message);
  return e;
}

// Takes the pending exception and leaves the interpreter with none, so the caller must return or
// raise the result, or the failure is lost. Calling it with nothing pending is a fault.
PyError PyError::fetch() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    raise_fault("a Python operation failed without setting an exception");
  }
  PyError e;
  e.type_ = Ref::steal(type);
  e.value_ = Ref::steal(value);
  e.traceback_ = Ref::steal(traceback);
  return e;
}

namespace {
// An exception's text; bytes that are not UTF-8 (a damaged catalog, a path)
// are replaced, so that making the text never fails in its place.
Ref message_text(const std::string& message) {
  return Ref::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
}
}  // namespace

// Returns whether value_ now holds an exception instance. A lazy error becomes a fetched one here,
// so repeated calls do not build a second instance.
bool PyError::normalise() {
  if (cls_ != nullptr) {
    PyObject* cls = cls_();
    Ref message = message_text(message_);
    Ref instance;
    if (message) instance = Ref::steal(PyObject_CallFunctionObjArgs(cls, message.get(), nullptr));
    if (!instance) {
      *this = fetch();  // the failure to make the exception replaces it
      // The fetched error has no class getter, so this second call takes the path below and the
      // recursion ends.
      return normalise();
    }
    cls_ = nullptr;
    message_.clear();
    type_ = Ref::borrow(cls);
    value_ = std::move(instance);
    return true;
  }
  // PyErr_NormalizeException may replace all three pointers and manages their references itself,
  // so ownership is given up before the call and taken back after it.
  PyObject* type = type_.release();
  PyObject* value = value_.release();
  PyObject* traceback = traceback_.release();
  PyErr_NormalizeException(&type, &value, &traceback);
  type_ = Ref::steal(type);
  value_ = Ref::steal(value);
  traceback_ = Ref::steal(traceback);
  return value_ && value_.get() != Py_None;
}

// The pointer is borrowed from this error and lasts only as long as value_ does.
PyObject* PyError::instance() { return normalise() ? value_.get() : nullptr; }

// Notes are best effort: a failure on the way is cleared, so that it cannot take the place of the
// error being annotated.
void PyError::add_note(std::string_view note) {
  if (!normalise()) return;
  Ref method = Ref::steal(PyObject_GetAttrString(value_.get(), "add_note"));
  if (!method) {
    PyErr_Clear();
    return;
  }
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
  if (!text) {
    PyErr_Clear();
    return;
  }
  Ref result = Ref::steal(PyObject_CallFunctionObjArgs(method.get(), text.get(), nullptr));
  if (!result) PyErr_Clear();
}

// For parameter "id" the note reads "while processing 'id'". The error is consumed and handed on,
// which lets callers chain this onto a temporary.
PyError PyError::with_parameter_note(std::string_view parameter) && {
  add_note(fmt::format("while processing '{}'", parameter));
  return std::move(*this);
}

void PyError::raise() && {
  if (cls_ != nullptr) {
    PyObject* cls = cls_();
    Ref message = message_text(message_);
    if (!message) return;  // the failure to make the text is now pending
    PyErr_SetObject(cls, message.get());
    return;
  }
  // PyErr_Restore steals the three references, hence release() rather than get().
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

namespace {
// The parameter is the address of the PyExc_ variable, which is a compile-time constant; the class
// pointer stored there is read only when the getter runs.
template <PyObject** Cls>
PyObject* builtin_class() {
  return *Cls;
}
}  // namespace

PyError type_error(std::string message) {
  return PyError::lazy(&builtin_class<&PyExc_TypeError>, std::move(message));
}
PyError value_error(std::string message) {
  return PyError::lazy(&builtin_class<&PyExc_ValueError>, std::move(message));
}
PyError runtime_error(std::string message) {
  return PyError::lazy(&builtin_class<&PyExc_RuntimeError>, std::move(message));
}
PyError attribute_error(std::string message) {
  return PyError::lazy(&builtin_class<&PyExc_AttributeError>, std::move(message));
}
PyError overflow_error(std::string message) {
  return PyError::lazy(&builtin_class<&PyExc_OverflowError>, std::move(message));
}
PyError memory_error(std::string message) {
  return PyError::lazy(&builtin_class<&PyExc_MemoryError>, std::move(message));
}

PyResult<void> check_fits_in_memory(std::uint64_t count, std::uint64_t item_bytes,
                                    std::string_view what) {
  if (fits_in_memory(count, item_bytes)) return {};
  return fail_py(memory_error(fmt::format(
      "{} of {} items of {} bytes each cannot fit in this machine's {} bytes of memory", what,
      count, item_bytes, memory_ceiling_bytes())));
}

// For calls that return a new reference, which the Ref takes over. A borrowed result passed here
// would be released once too often.
PyResult<Ref> checked(PyObject* result) {
  if (result == nullptr) return fail_py(PyError::fetch());
  return Ref::steal(result);
}

// Only negative values count as failure, so a call that answers 0 or 1 passes either way and its
// answer is dropped.
PyResult<void> checked_status(int status) {
  if (status < 0) return fail_py(PyError::fetch());
  return {};
}

// Meant for wording messages, so it gives "?" instead of failing. Null is accepted, and the error
// left by the call that returned it is cleared too.
std::string text_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = str != nullptr ? PyUnicode_AsUTF8AndSize(str, &size) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

std::string type_name(PyObject* object) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  return text_of(name.get());
}

std::string type_qualname(PyObject* object) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
  return text_of(name.get());
}

// A missing object is reported like None. An int given for "Store" reads "'int' object is not an
// instance of 'Store'".
PyError wrong_class_error(PyObject* given, std::string_view expected) {
  if (given == nullptr || given == Py_None) {
    return type_error(fmt::format("'None' is not an instance of '{}'", expected));
  }
  return type_error(fmt::format("'{}' object is not an instance of '{}'", type_qualname(given), expected));
}

// ---------------------------------------------------------------------------
// Faults and the panic exception.

void raise_fault(std::string message) { throw Fault(std::move(message)); }

PyObject* panic_exception_class() {
  // Kept for the process: nothing is released after the interpreter ends.
  static auto* cell = new OnceCell<Ref>();
  auto made = cell->get_or_init([]() -> PyResult<Ref> {
    return checked(PyErr_NewExceptionWithDoc(
        "kestrelbay.PanicException",
        "An internal fault of the binding layer, or a thread-bound object used on another "
        "thread. It derives from BaseException so that `except Exception` does not catch it.",
        PyExc_BaseException, nullptr));
  });
  if (!made) raise_fault("could not create the panic exception class");
  return (*made)->get();
}

// Must be called from inside a catch block: the bare throw below rethrows the exception being
// handled, and with none it would end the process.
void raise_panic_from_current_exception() noexcept {
  std::string message;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    // Running out of memory is an ordinary failure the caller may handle,
    // not a fault of the binding layer.
    PyErr_NoMemory();
    return;
  } catch (const Fault& f) {
    // Fault and bad_alloc are tested ahead of std::exception, since the first matching handler
    // wins.
    message = f.what();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "internal fault in the binding layer";
  }
  try {
    PyObject* cls = panic_exception_class();
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                               "replace"));
    if (!text) return;  // the failure to make the text is pending instead
    PyErr_SetObject(cls, text.get());
  } catch (...) {
    // Making the panic class can itself throw, and nothing may escape into the interpreter's C
    // frames, so the process stops here.
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

// ---------------------------------------------------------------------------
// Conversions to Python.

PyResult<Ref> to_py_str(std::string_view text) {
  // Decoding is strict here, unlike in message_text(): bytes that are not UTF-8 give a
  // UnicodeDecodeError.
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
PyResult<Ref> to_py_int(std::int64_t value) { return checked(PyLong_FromLongLong(value)); }
// The unsigned call keeps values from 2^63 up positive, where to_py_int() would need a negative
// int64.
PyResult<Ref> to_py_uint(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }
PyResult<Ref> to_py_float(double value) { return checked(PyFloat_FromDouble(value)); }
// The singletons are shared, so borrow() takes a new reference for the Ref to release.
Ref to_py_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
Ref py_none() { return Ref::borrow(Py_None); }

}  // namespace kestrelbay::py
