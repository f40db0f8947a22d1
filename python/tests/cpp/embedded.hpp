/*
 * Python source goes in as text and comes back as owned references or C++ strings. run() and
 * eval() both go through one builtin call that uses a single globals dictionary, so names defined
 * by one snippet are visible to later ones, across tests too. The interpreter has to be started
 * before the first use. Code that raises is reported as a test failure, whereas exceptions
 * expected from the binding layer are collected with take_raised().
 */
#pragma once
// Helpers for tests that run the binding layer in an embedded interpreter.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "binding.hpp"

namespace kestrelbay::py {

// ---------------------------------------------------------------------------
// Helpers.

inline PyObject* globals() {
  // Built on first use and kept until the process ends; callers get a borrowed pointer.
  static PyObject* g = [] {
    PyObject* d = PyDict_New();
    PyObject* builtins = PyImport_ImportModule("builtins");
    PyDict_SetItemString(d, "__builtins__", builtins);
    Py_DECREF(builtins);
    return d;
  }();
  return g;
}

inline Ref call_builtin(const char* name, const std::string& code) {
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  Ref fn = Ref::steal(PyObject_GetAttrString(builtins.get(), name));
  Ref text = Ref::steal(PyUnicode_FromString(code.c_str()));
  Ref result = Ref::steal(PyObject_CallFunctionObjArgs(fn.get(), text.get(), globals(), nullptr));
  if (!result) {
    // Printing also clears the exception. The caller then receives an empty Ref.
    PyErr_Print();
    ADD_FAILURE() << "Python code failed: " << code;
  }
  return result;
}
inline void run(const std::string& code) { call_builtin("exec", code); }
inline Ref eval(const std::string& expr) { return call_builtin("eval", expr); }

inline std::string str_of(PyObject* o) {
  Ref s = Ref::steal(PyObject_Str(o));
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.get(), &n);
  return std::string(data, static_cast<std::size_t>(n));
}

struct Raised {
  Ref type;
  Ref value;
  std::string type_name;
  std::string message;
  std::vector<std::string> notes;
};

// Takes the pending exception (there must be one).
inline Raised take_raised() {
  Raised r;
  EXPECT_NE(PyErr_Occurred(), nullptr);
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  // Fetching hands over the three references and clears the indicator, so the calls below run with
  // nothing pending.
  PyErr_Fetch(&t, &v, &tb);
  if (t == nullptr) return r;
  PyErr_NormalizeException(&t, &v, &tb);
  r.type = Ref::steal(t);
  r.value = Ref::steal(v);
  Py_XDECREF(tb);
  Ref name = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(r.type.get())));
  r.type_name = str_of(name.get());
  r.message = str_of(r.value.get());
  Ref notes = Ref::steal(PyObject_GetAttrString(r.value.get(), "__notes__"));
  if (!notes) {
    // The attribute exists only once a note was added, so its absence is normal and the
    // AttributeError is discarded.
    PyErr_Clear();
  } else {
    for (Py_ssize_t i = 0; i < PyList_Size(notes.get()); ++i) r.notes.push_back(str_of(PyList_GetItem(notes.get(), i)));
  }
  return r;
}

// Positional values and keyword pairs for a vector call.
struct Call {
  std::vector<Ref> objects;
  // Borrowed pointers into objects, positional values first and then keyword values, as the vector
  // call expects.
  std::vector<PyObject*> vector;
  Ref kwnames;
  Py_ssize_t nargs = 0;

  Call(std::vector<std::string> positional, std::vector<std::pair<std::string, std::string>> keywords) {
    for (const auto& p : positional) objects.push_back(eval(p));
    for (const auto& [name, value] : keywords) objects.push_back(eval(value));
    for (const Ref& o : objects) vector.push_back(o.get());
    nargs = static_cast<Py_ssize_t>(positional.size());
    if (!keywords.empty()) {
      kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
      for (std::size_t i = 0; i < keywords.size(); ++i) {
        // The tuple takes over the new string's reference.
        PyTuple_SetItem(kwnames.get(), static_cast<Py_ssize_t>(i), PyUnicode_FromString(keywords[i].first.c_str()));
      }
    }
  }
  PyObject* const* args() const { return vector.data(); }
};

}  // namespace kestrelbay::py
