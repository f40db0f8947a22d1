#pragma once
// Owned references, pending Python errors and faults: the values every other
// part of the binding layer passes around.
#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "python.hpp"
#include "types/error.hpp"

namespace kestrelbay::py {

// ---------------------------------------------------------------------------
// Owned object references.

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* object) { return Ref(object); }
  // Adds a reference to a borrowed object (may be null).
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = object_;
      object_ = other.release();
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  // Hands the reference over to the caller.
  PyObject* release() {
    PyObject* o = object_;
    object_ = nullptr;
    return o;
  }
  Ref clone() const { return borrow(object_); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// ---------------------------------------------------------------------------
// Pending Python errors.

// Resolves the class of a lazily described error when it is raised; returns
// a borrowed class object, or throws a Fault.
using ClassGetter = PyObject* (*)();

// A Python exception not yet raised: either described lazily (a class getter
// and the message, turned into objects only when raised) or complete (taken
// from the interpreter).
class PyError {
 public:
  static PyError lazy(ClassGetter cls, std::string message);
  // Takes the interpreter's current exception. Raises a Fault if none is set,
  // since a failed call that set no error is a broken invariant.
  static PyError fetch();

  // Adds the note "while processing '{parameter}'" (through `add_note`; left
  // out silently where the interpreter has none).
  PyError with_parameter_note(std::string_view parameter) &&;
  // Adds one note.
  void add_note(std::string_view note);

  // Makes the error the interpreter's current exception.
  void raise() &&;

  // The exception instance (normalising a lazy description). Null only when
  // making the instance itself failed, with that failure pending.
  PyObject* instance();

  PyError(PyError&&) noexcept = default;
  PyError& operator=(PyError&&) noexcept = default;

 private:
  PyError() = default;
  bool normalise();
  ClassGetter cls_ = nullptr;
  std::string message_;
  Ref type_, value_, traceback_;
};

template <class T>
using PyResult = std::expected<T, PyError>;

inline std::unexpected<PyError> fail_py(PyError e) { return std::unexpected<PyError>(std::move(e)); }

// Lazily described built-in exceptions.
PyError type_error(std::string message);
PyError value_error(std::string message);
PyError runtime_error(std::string message);
PyError attribute_error(std::string message);
PyError overflow_error(std::string message);
PyError memory_error(std::string message);

// MemoryError, before anything is allocated, when `count` items of
// `item_bytes` each (`what`, e.g. "a sequence") cannot fit in memory.
PyResult<void> check_fits_in_memory(std::uint64_t count, std::uint64_t item_bytes,
                                    std::string_view what);

// A C API call's new reference, or the error it set.
PyResult<Ref> checked(PyObject* result);
// A C API status (-1 on failure).
PyResult<void> checked_status(int status);

// The text of a str object ("?" when it is null or unreadable).
std::string text_of(PyObject* str);

// The `__name__` and `__qualname__` of an object's type ("?" when unreadable).
std::string type_name(PyObject* object);
std::string type_qualname(PyObject* object);

// TypeError "'{}' object is not an instance of '{}'", or for None
// "'None' is not an instance of '{}'".
PyError wrong_class_error(PyObject* given, std::string_view expected);

// ---------------------------------------------------------------------------
// Faults: internal failures, raised as the panic exception by the entry guard.

class Fault : public std::exception {
 public:
  explicit Fault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void raise_fault(std::string message);

#define KB_PY_ASSERT(cond) \
  do {                     \
    if (!(cond)) ::kestrelbay::py::raise_fault("assertion failed: " #cond); \
  } while (0)

// The class of the panic exception, derived from BaseException only.
PyObject* panic_exception_class();

// Raises a core error result's error through the mapping onto Python
// exceptions (exceptions.hpp); yields the value.
#define KB_TRY_CORE(expr)                                                         \
  ({                                                                              \
    auto&& kb_try_core_result_ = (expr);                                          \
    if (!kb_try_core_result_)                                                     \
      return std::unexpected(                                                     \
          ::kestrelbay::py::to_py_err(std::move(kb_try_core_result_).error()));   \
    std::move(kb_try_core_result_).value();                                       \
  })

#define KB_TRY_CORE_VOID(expr)                                                    \
  do {                                                                            \
    auto&& kb_try_core_result_ = (expr);                                          \
    if (!kb_try_core_result_)                                                     \
      return std::unexpected(                                                     \
          ::kestrelbay::py::to_py_err(std::move(kb_try_core_result_).error()));   \
  } while (0)

PyError to_py_err(CoreError error);  // defined in exceptions.cpp

// ---------------------------------------------------------------------------
// Small conversions to Python.

PyResult<Ref> to_py_str(std::string_view text);
PyResult<Ref> to_py_int(std::int64_t value);
PyResult<Ref> to_py_uint(std::uint64_t value);
PyResult<Ref> to_py_float(double value);
Ref to_py_bool(bool value);
Ref py_none();

}  // namespace kestrelbay::py
