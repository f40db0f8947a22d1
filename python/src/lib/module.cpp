// The module definition, its one execution step and the module functions.
#include <array>
#include <string>
#include <vector>

#include "classes.hpp"
#include "element_values.hpp"
#include "exceptions.hpp"
#include "log/subscriber.hpp"

namespace kestrelbay::py {

namespace {

// Set by CMake from the project version, its one source.
constexpr const char* kVersion = KESTRELBAY_VERSION;

// ---------------------------------------------------------------------------
// init_tracing(filter)

constexpr Signature kInitTracing{"", "init_tracing(filter)"};

PyResult<Ref> init_tracing_body(const Args& args) {
  const std::string filter = KB_TRY(args.get<std::string>(kInitTracing["filter"]));
  auto installed = log::init_tracing(filter);
  // The error text from the log module becomes the message of the Python ValueError.
  if (!installed) return fail_py(value_error(std::move(installed).error()));
  return py_none();
}

constexpr const char* kInitTracingDoc =
    "Check a log filter and offer a subscriber built from it.\n"
    "\n"
    "`filter` is a comma-separated list of directives: a level for every target\n"
    "(\"debug\"), a target with a level (\"kestrelbay_core=debug\"), or several of\n"
    "them (\"warn,kestrelbay_core=trace\"). A piece that does not parse raises\n"
    "ValueError.\n"
    "\n"
    "The log subscriber is set up at most once per process, and importing the\n"
    "module already sets it up from the KESTRELBAY_LOG environment variable, so a\n"
    "filter that parses changes nothing and the call returns None.";

// The module functions in registration order; their records live for the
// process, as the function objects point into them.
const std::vector<PyMethodDef>& function_defs() {
  // The lambda runs once, on the first call, and C++ makes that initialisation thread-safe.
  // Neither vector is ever deleted, so no exit-time destructor can pull records from under live
  // function objects.
  static const std::vector<PyMethodDef>* defs = [] {
    auto* records = new std::vector<MethodRecord>{
        module_function<kInitTracing, init_tracing_body>(kInitTracingDoc),
        decode_element_values_function(),
        encode_element_values_function(),
    };
    auto* out = new std::vector<PyMethodDef>();
    for (const MethodRecord& r : *records) {
      // name and doc are borrowed pointers into the strings of `records`, so that vector must not
      // grow or change after this loop.
      out->push_back(PyMethodDef{r.name.c_str(), r.function, r.flags, r.doc.c_str()});
    }
    return out;
  }();
  return *defs;
}

// ---------------------------------------------------------------------------
// Registration.

// Appends `name` to `__all__` (made first if missing), then sets the attribute.
PyResult<void> add_name(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute leads to a new list; another failure is passed on. The pending
    // AttributeError has to be cleared before more Python calls are made.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail_py(PyError::fetch());
    PyErr_Clear();
    all = KB_TRY(checked(PyList_New(0)));
    // The module and `all` now refer to the same list, so the append below shows up in `__all__`
    // without setting it again.
    KB_TRY_VOID(checked_status(PyObject_SetAttrString(module, "__all__", all.get())));
  }
  if (!PyList_Check(all.get())) return fail_py(wrong_class_error(all.get(), "list"));
  Ref text = KB_TRY(to_py_str(name));
  if (PyList_Append(all.get(), text.get()) < 0) {
    PyErr_Clear();
    raise_fault("could not append __name__ to __all__");
  }
  // The module takes its own reference to the value, as the list did to the text, so callers may
  // drop theirs afterwards.
  return checked_status(PyObject_SetAttrString(module, name, value));
}

// Fills a module that the interpreter has already created: logging first, then classes,
// exceptions, version and functions. The first failure ends the step, and names added before it
// are not taken back.
PyResult<void> exec_module(PyObject* module) {
  // A null module is taken to mean that a Python exception is already pending, and that one is
  // passed on.
  if (module == nullptr) return fail_py(PyError::fetch());
  if (!PyModule_Check(module)) return fail_py(wrong_class_error(module, "module"));

  // The subscriber is installed whatever the environment holds; a second
  // import finds it installed, which is not an error.
  log::install_from_environment();

  // The classes in the order of their list, then the exceptions in theirs.
  for (std::size_t i = 0; i < kClassCount; ++i) {
    // The cast needs the ClassId values to run from 0 to kClassCount - 1 without gaps; the
    // exception loop needs the same of ExceptionClass.
    const auto id = static_cast<ClassId>(i);
    PyTypeObject* type = KB_TRY(class_type(id));
    const std::string name(class_name(id));
    KB_TRY_VOID(add_name(module, name.c_str(), reinterpret_cast<PyObject*>(type)));
  }

  for (std::size_t i = 0; i < kExceptionClassCount; ++i) {
    const auto cls = static_cast<ExceptionClass>(i);
    const std::string name(exception_name(cls));
    KB_TRY_VOID(add_name(module, name.c_str(), exception_class(cls)));
  }

  Ref version = KB_TRY(to_py_str(kVersion));
  KB_TRY_VOID(add_name(module, "__version__", version.get()));

  // Passed to PyCMethod_New below, where it becomes each function's `__module__`.
  Ref module_name = KB_TRY(checked(PyModule_GetNameObject(module)));
  for (const PyMethodDef& def : function_defs()) {
    // The C API takes a non-const pointer, hence the cast. The first nullptr is the function's
    // self, the last its defining class; a plain module function has neither.
    Ref function = KB_TRY(checked(
        PyCMethod_New(const_cast<PyMethodDef*>(&def), nullptr, module_name.get(), nullptr)));
    // The name is read back from the finished function, so the attribute and the `__all__` entry
    // agree with its `__name__`.
    Ref name = KB_TRY(checked(PyObject_GetAttrString(function.get(), "__name__")));
    const std::string text = KB_TRY(Extract<std::string>::from(name.get()));
    KB_TRY_VOID(add_name(module, text.c_str(), function.get()));
  }
  return {};
}

// The import machinery calls this through a C function pointer and expects an int status, so
// guard_status wraps the PyResult.
int module_exec(PyObject* module) {
  return guard_status([&]() -> PyResult<void> { return exec_module(module); });
}

// The zero entry ends the list; the interpreter reads slots until it meets it.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// The state size is 0 because multi-phase initialisation does not accept a negative one. The
// method table is null since exec_module adds the functions itself.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "kestrelbay",
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace kestrelbay::py

// Returns the definition, not a module: the interpreter creates the module from it and then runs
// the exec slot. The function's suffix must match the imported name.
PyMODINIT_FUNC PyInit_kestrelbay() { return PyModuleDef_Init(&kestrelbay::py::kModule); }
