/*
 * Joins CPython's C API to C++ by turning failures into PyError values, binding call arguments to
 * signatures, converting objects both ways and building the extension's type objects. A call's
 * arguments go through bind_arguments into the slots of an Args, from which the Extract functions
 * make C++ values. Expected failures travel back as PyResult and become the pending Python
 * exception in PyError::raise, while broken internal rules are thrown as Fault and turned into a
 * panic exception by raise_panic_from_current_exception. class_type builds a type on first
 * request, from a ClassBuilder that stays alive as long as the type does.
 */
#include "binding.hpp"

#include "types/array.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace kestrelbay::py {

// ---------------------------------------------------------------------------
// Errors.

PyError PyError::lazy(ClassGetter cls, std::string message) {
  // Stores just the class getter and the text. No Python object is made until normalise() or
  // raise() needs one, so an error that is dropped on the way costs no exception instance.
  PyError e;
  e.cls_ = cls;
  e.message_ = std::move(message);
  return e;
}

PyError PyError::fetch() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // PyErr_Fetch clears the pending exception and hands over owned references, which is why they
  // are stolen below rather than borrowed.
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

// An error has one of two forms: lazy, with cls_ set and a message, or fetched, with the type,
// value and traceback. This turns either into a real exception instance in value_, and returns
// false when there is none to work with.
bool PyError::normalise() {
  if (cls_ != nullptr) {
    PyObject* cls = cls_();
    Ref message = message_text(message_);
    Ref instance;
    // If the text could not be made, instance stays empty and the exception left by that failure
    // is picked up by the same branch as a failing constructor call.
    if (message) instance = Ref::steal(PyObject_CallFunctionObjArgs(cls, message.get(), nullptr));
    if (!instance) {
      *this = fetch();  // the failure to make the exception replaces it
      return normalise();
    }
    cls_ = nullptr;
    message_.clear();
    type_ = Ref::borrow(cls);
    value_ = std::move(instance);
    return true;
  }
  // PyErr_NormalizeException may replace the three pointers and takes care of their reference
  // counts, so ownership is given up before the call and taken back after it.
  PyObject* type = type_.release();
  PyObject* value = value_.release();
  PyObject* traceback = traceback_.release();
  PyErr_NormalizeException(&type, &value, &traceback);
  type_ = Ref::steal(type);
  value_ = Ref::steal(value);
  traceback_ = Ref::steal(traceback);
  return value_ && value_.get() != Py_None;
}

PyObject* PyError::instance() { return normalise() ? value_.get() : nullptr; }

// A note is an extra: each failure on the way is cleared, so the original error survives
// unchanged. That includes Python before 3.11, where exceptions have no add_note method.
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

PyError PyError::with_parameter_note(std::string_view parameter) && {
  add_note(fmt::format("while processing '{}'", parameter));
  return std::move(*this);
}

// Leaves the error pending in the interpreter and uses this object up. PyErr_SetObject takes its
// own references, so the lazy branch keeps ownership of the text, while PyErr_Restore steals its
// three arguments, hence the release() calls.
void PyError::raise() && {
  if (cls_ != nullptr) {
    PyObject* cls = cls_();
    Ref message = message_text(message_);
    if (!message) return;  // the failure to make the text is now pending
    PyErr_SetObject(cls, message.get());
    return;
  }
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

namespace {
// Takes the address of the PyExc_ variable, not its value: the address is a constant fit for a
// template argument, whereas the class pointer is known only at run time and is read on each call.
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

// For API calls that return a new reference, with null meaning that an exception is set. A
// borrowed reference passed here would be released once too often.
PyResult<Ref> checked(PyObject* result) {
  if (result == nullptr) return fail_py(PyError::fetch());
  return Ref::steal(result);
}

// Zero and positive results both count as success, so a call that answers 0 or 1 and fails with -1
// can be passed too.
PyResult<void> checked_status(int status) {
  if (status < 0) return fail_py(PyError::fetch());
  return {};
}

namespace {
// Used while composing error messages, so it must not fail itself: a null object or a string that
// has no UTF-8 form, such as one with a lone surrogate, gives "?" and the pending error is
// cleared.
std::string text_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = str != nullptr ? PyUnicode_AsUTF8AndSize(str, &size) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<std::size_t>(size));
}
}  // namespace

std::string type_name(PyObject* object) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  return text_of(name.get());
}

std::string type_qualname(PyObject* object) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
  return text_of(name.get());
}

PyError wrong_class_error(PyObject* given, std::string_view expected) {
  // A null pointer, as an unfilled argument slot holds, is reported like None, since there is no
  // object whose class could be named.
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
  // Thrown rather than returned. When raise_panic_from_current_exception is the caller, its second
  // try block catches this and ends the process.
  if (!made) raise_fault("could not create the panic exception class");
  return (*made)->get();
}

// Must be called from inside a catch handler: the bare throw below rethrows the exception being
// handled, and without one it would terminate the process. On return a Python exception is
// pending.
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
    message = f.what();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "internal fault in the binding layer";
  }
  // Nothing may leave this noexcept function or cross into the interpreter's C code, so a failure
  // to make the panic itself is printed and aborts.
  try {
    PyObject* cls = panic_exception_class();
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                               "replace"));
    if (!text) return;  // the failure to make the text is pending instead
    PyErr_SetObject(cls, text.get());
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

// ---------------------------------------------------------------------------
// Threads.

ThreadToken current_thread() {
  // Tokens count up from 1 and are handed out at a thread's first call. Unlike a system thread id,
  // a token is not taken over by a later thread when its own ends. Relaxed order is enough because
  // only uniqueness matters.
  static std::atomic<ThreadToken> next{1};
  thread_local const ThreadToken token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

// Throws a Fault instead of returning an error. For an object owned by thread 1 and used on thread
// 2, the message shows left as ThreadId(2) and right as ThreadId(1).
void check_owner_thread(PyObject* object, const char* binding_name) {
  const ThreadToken owner = head_of(object).owner;
  const ThreadToken here = current_thread();
  if (owner == here) return;
  raise_fault(fmt::format(
      "assertion `left == right` failed: {} is unsendable, but sent to another thread\n"
      "  left: ThreadId({})\n right: ThreadId({})",
      binding_name, here, owner));
}

void report_foreign_drop(PyObject* object, const char* binding_name) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // An object can be destroyed while an exception is on its way up. That exception is set aside
  // here and put back at the end, because reporting sets and then clears the pending one.
  PyErr_Fetch(&type, &value, &traceback);
  const std::string message = fmt::format("{} is unsendable, but is being dropped on another thread",
                                          binding_name);
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  // The instance is being destroyed, so the report names its class.
  PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(Py_TYPE(object)));
  PyErr_Restore(type, value, traceback);
}

// ---------------------------------------------------------------------------
// Signatures and argument binding.

std::string Signature::full_name() const {
  if (class_name.empty()) return fmt::format("{}()", name);
  return fmt::format("{}.{}()", class_name, name);
}

// Returns the largest size_t when the name is unknown, so callers must test for that value before
// using the result as an index.
std::size_t Signature::index_of(std::string_view param) const {
  for (std::size_t i = 0; i < total; ++i) {
    if (params[i] == param) return i;
  }
  return static_cast<std::size_t>(-1);
}

namespace {

std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'. The comma before
      // the last "and" appears only from three names on.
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
  // Parameters are stored with the positional ones first, so the keyword-only ones occupy the
  // indexes from positional up to total.
  for (std::size_t i = s.positional; i < s.total; ++i) {
    if (s.params[i] == keyword) return i;
  }
  for (std::size_t i = 0; i < s.positional; ++i) {
    if (s.params[i] == keyword) return i;
  }
  return static_cast<std::size_t>(-1);
}

PyResult<void> check_positional_count(const Signature& s, std::size_t given) {
  if (given <= s.positional) return {};
  const char* verb = given == 1 ? "was" : "were";
  // With no optional positional parameters a single number is named. Otherwise a range is:
  // required 1, positional 3 and four given reads "takes from 1 to 3 positional arguments but 4
  // were given".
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
  // A filled slot means that the parameter was already given, whether by position or by an earlier
  // keyword, so one test covers both cases.
  if (out.slots()[slot] != nullptr) {
    return fail_py(type_error(fmt::format("{} got multiple values for argument '{}'", s.full_name(), keyword)));
  }
  out.slots()[slot] = value;
  return {};
}

// Looks only at the first required slots and gathers the missing names into one message. Later
// slots may stay null, which is how code reading the Args can tell that an optional argument was
// left out.
PyResult<void> check_required(const Signature& s, const Args& out) {
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < s.required; ++i) {
    if (out[i] == nullptr) missing.push_back(s.params[i]);
  }
  if (missing.empty()) return {};
  return fail_py(type_error(fmt::format("{} missing {} required positional {}: {}", s.full_name(),
                                        missing.size(), missing.size() == 1 ? "argument" : "arguments",
                                        quoted_list(missing))));
}

}  // namespace

// Takes the vectorcall layout: args holds nargs positional values followed by the keyword values,
// in the order of kwnames. With nargs 2 and kwnames ("x", "y"), x is args[2] and y is args[3].
PyResult<Args> bind_arguments(const Signature& s, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  Args out(s);
  // This has to come before the copying loop, which would otherwise run on into the keyword-only
  // slots or past the last slot.
  KB_TRY_VOID(check_positional_count(s, static_cast<std::size_t>(nargs)));
  for (Py_ssize_t i = 0; i < nargs; ++i) out.slots()[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      KB_TRY_VOID(bind_keyword(s, out, PyTuple_GetItem(kwnames, k), args[nargs + k]));
    }
  }
  // Checked last, because a required parameter may be filled by position or by keyword.
  KB_TRY_VOID(check_required(s, out));
  return out;
}

// The same binding for the older tuple and dict convention. Either pointer may be null, meaning
// that no arguments of that kind were given.
PyResult<Args> bind_arguments(const Signature& s, PyObject* args, PyObject* kwargs) {
  Args out(s);
  const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  KB_TRY_VOID(check_positional_count(s, static_cast<std::size_t>(nargs)));
  for (Py_ssize_t i = 0; i < nargs; ++i) out.slots()[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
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
// Recognises NumPy's boolean by class and module name, so NumPy need not be imported. The scalar
// is called bool_ in NumPy 1 and bool in NumPy 2, and the module check keeps out unrelated classes
// with those names.
bool is_numpy_bool(PyObject* o) {
  const std::string name = type_qualname(o);
  if (name != "bool_" && name != "bool") return false;
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  return text_of(module.get()) == "numpy";
}
}  // namespace

// Truthiness is not enough: apart from NumPy's boolean only the True and False objects pass, so 1,
// 0 or a list is refused with a TypeError.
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
  // PyNumber_Index accepts ints and objects with __index__ but refuses floats, so 2.0 is an error
  // and not silently cut to 2.
  Ref index = KB_TRY(checked(PyNumber_Index(o)));
  const long long v = PyLong_AsLongLong(index.get());
  // -1 is both a legal value and the error mark, so only a pending exception tells them apart. An
  // int such as 2**63 ends here as an OverflowError.
  if (v == -1 && PyErr_Occurred() != nullptr) return fail_py(PyError::fetch());
  return static_cast<std::int64_t>(v);
}

PyResult<std::uint64_t> Extract<std::uint64_t>::from(PyObject* o) {
  KB_PY_ASSERT(o != nullptr);
  Ref index = KB_TRY(checked(PyNumber_Index(o)));
  // A negative int fails here with an OverflowError instead of wrapping round to a large value.
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return fail_py(PyError::fetch());
  return static_cast<std::uint64_t>(v);
}

PyResult<double> Extract<double>::from(PyObject* o) {
  KB_PY_ASSERT(o != nullptr);
  // Ints and objects with __float__ are accepted as well as floats. As with the integers, -1.0
  // alone does not prove a failure.
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred() != nullptr) return fail_py(PyError::fetch());
  return v;
}

PyResult<std::string> Extract<std::string>::from(PyObject* o) {
  if (o == nullptr || !PyUnicode_Check(o)) return fail_py(wrong_class_error(o, "str"));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (data == nullptr) return fail_py(PyError::fetch());
  // The length is passed on, so a string with a null character inside is kept whole.
  return std::string(data, static_cast<std::size_t>(size));
}

PyResult<std::vector<Ref>> sequence_items(PyObject* o) {
  KB_PY_ASSERT(o != nullptr);
  // A str would pass the sequence test below and be split into single characters, so it is refused
  // first.
  if (PyUnicode_Check(o)) return fail_py(type_error("a str is not accepted as a sequence of items"));
  if (!PySequence_Check(o)) return fail_py(wrong_class_error(o, "Sequence"));
  const Py_ssize_t size = PySequence_Size(o);
  if (size < 0) return fail_py(PyError::fetch());
  // Refused before the walk: a range or a lazy sequence may claim any length.
  KB_TRY_VOID(check_fits_in_memory(static_cast<std::uint64_t>(size), sizeof(Ref), "a sequence"));
  std::vector<Ref> items;
  items.reserve(static_cast<std::size_t>(size));
  // Items are fetched one by one through the object's own code, which can raise at any index, for
  // instance when the sequence has shrunk since its size was read. The items collected so far are
  // then released with the vector.
  for (Py_ssize_t i = 0; i < size; ++i) items.push_back(KB_TRY(checked(PySequence_GetItem(o, i))));
  return items;
}

// ---------------------------------------------------------------------------
// Borrow flags.

PyResult<void> BorrowFlag::acquire_shared() {
  // The flag is 0 when free, a positive count of shared borrows, or -1 for one exclusive borrow.
  std::int64_t current = value_.load(std::memory_order_acquire);
  for (;;) {
    if (current == -1) return fail_py(runtime_error("Already mutably borrowed"));
    // A failed exchange, which the weak form allows even without a competing change, reloads
    // current. The loop therefore tests for -1 again before it tries to add its borrow.
    if (value_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) return {};
  }
}

bool BorrowFlag::try_acquire_exclusive() {
  std::int64_t expected = 0;
  // Only the step from 0 to -1 succeeds, so a single shared borrow is enough to refuse an
  // exclusive one. The strong form is used because there is no loop to absorb a spurious failure.
  return value_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
}

PyResult<void> BorrowFlag::acquire_exclusive() {
  if (!try_acquire_exclusive()) return fail_py(runtime_error("Already borrowed"));
  return {};
}

// ---------------------------------------------------------------------------
// Comparison helpers.

PyResult<Ref> not_implemented() { return Ref::borrow(Py_NotImplemented); }

PyResult<Ref> not_equal_via_equal(PyObject* self, PyObject* other) {
  Ref equal = KB_TRY(checked(PyObject_RichCompare(self, other, Py_EQ)));
  // An __eq__ may return something other than a bool, so its truth is asked for, and asking can
  // fail too.
  const int truth = PyObject_IsTrue(equal.get());
  if (truth < 0) return fail_py(PyError::fetch());
  return to_py_bool(truth == 0);
}

// ---------------------------------------------------------------------------
// Class descriptions.

std::string signature_doc(const Signature& signature, std::string_view body) {
  // CPython takes the part before the "--" marker as __text_signature__, which inspect.signature
  // reads, and leaves just the body in __doc__.
  return fmt::format("{}\n--\n\n{}", signature.text, body);
}

std::string_view class_name(ClassId id) {
  // Indexed by ClassId, so the order must match both the enum and kDescribe. A swapped pair would
  // register a class under another one's name.
  static constexpr std::string_view names[kClassCount] = {
      "Store",
      "Transaction",
      "SingleTimeSeries",
      "NonSequentialTimeSeries",
      "PersistentTimeSeries",
      "Deterministic",
      "Probabilistic",
      "Scenarios",
      "TimeSeriesType",
      "OwnerCategory",
      "SupplementalAttributeAssociation",
      "ParentChildAssociation",
      "StaticReader",
      "ForecastReader",
  };
  return names[static_cast<std::size_t>(id)];
}

// Turns the gathered records into the null-terminated tables CPython expects and makes the type
// from them. The type keeps pointers into the method and getset tables and their strings, so this
// builder must neither move nor be destroyed afterwards. It is meant to run once, since a second
// run would append to the same tables.
PyResult<Ref> ClassBuilder::build() {
  KB_PY_ASSERT(basic_size_ != 0);
  qualified_name_ = fmt::format("kestrelbay.{}", class_name(id_));
  bool has_new = false;
  for (const SlotRecord& s : slots_) {
    if (s.slot == Py_tp_new) has_new = true;
    type_slots_.push_back(PyType_Slot{s.slot, s.function});
  }
  if (!methods_.empty()) {
    for (const MethodRecord& m : methods_) {
      method_defs_.push_back(PyMethodDef{m.name.c_str(), m.function, m.flags, m.doc.c_str()});
    }
    method_defs_.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    // data() is taken only after the final push_back: an append may move the vector's storage and
    // leave an earlier pointer dangling.
    type_slots_.push_back(PyType_Slot{Py_tp_methods, method_defs_.data()});
  }
  if (!getsets_.empty()) {
    for (const GetSetRecord& g : getsets_) {
      // A null doc makes the attribute's __doc__ None, where an empty string would show as an
      // empty text.
      getset_defs_.push_back(PyGetSetDef{g.name.c_str(), g.get, g.set,
                                         g.doc.empty() ? nullptr : g.doc.c_str(), nullptr});
    }
    getset_defs_.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    type_slots_.push_back(PyType_Slot{Py_tp_getset, getset_defs_.data()});
  }
  if (doc_) type_slots_.push_back(PyType_Slot{Py_tp_doc, const_cast<char*>(doc_->c_str())});
  type_slots_.push_back(PyType_Slot{0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  // Without its own tp_new a class would inherit object's, and Python code could make instances
  // whose C++ value was never constructed. The flag makes calling the class a TypeError instead.
  if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{qualified_name_.c_str(), static_cast<int>(basic_size_), 0, flags, type_slots_.data()};
  Ref type = KB_TRY(checked(PyType_FromSpec(&spec)));
  // Class attributes wait until the type exists because their makers receive it, which lets an
  // attribute be an instance of its own class.
  for (const auto& [name, make] : class_attributes_) {
    Ref value = KB_TRY(make(reinterpret_cast<PyTypeObject*>(type.get())));
    KB_TRY_VOID(checked_status(PyObject_SetAttrString(type.get(), name.c_str(), value.get())));
  }
  return type;
}

namespace {
using DescribeFn = void (*)(ClassBuilder&);
// Indexed by ClassId like the names in class_name(), so a new class needs an entry at the same
// position in both tables.
constexpr DescribeFn kDescribe[kClassCount] = {
    describe_store_class,
    describe_transaction_class,
    describe_single_time_series_class,
    describe_non_sequential_time_series_class,
    describe_persistent_time_series_class,
    describe_deterministic_class,
    describe_probabilistic_class,
    describe_scenarios_class,
    describe_time_series_type_class,
    describe_owner_category_class,
    describe_supplemental_attribute_association_class,
    describe_parent_child_association_class,
    describe_static_reader_class,
    describe_forecast_reader_class,
};
}  // namespace

PyResult<PyTypeObject*> class_type(ClassId id) {
  static auto* cells = new OnceCell<Ref>[kClassCount];
  const auto index = static_cast<std::size_t>(id);
  PyResult<Ref*> made = cells[index].get_or_init([&]() -> PyResult<Ref> {
    // The description holds what the type object points into, so it is kept
    // for the life of the process, like the type itself.
    auto* builder = new ClassBuilder(id);
    kDescribe[index](*builder);
    return builder->build();
  });
  if (!made) return std::unexpected(std::move(made).error());
  // The caller gets a borrowed pointer: the cell holds the reference and is never freed.
  return reinterpret_cast<PyTypeObject*>((*made)->get());
}

// ---------------------------------------------------------------------------
// Conversions to Python.

PyResult<Ref> to_py_str(std::string_view text) {
  // Strict, unlike message_text(): bytes that are not valid UTF-8 give a UnicodeDecodeError rather
  // than replacement characters.
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
PyResult<Ref> to_py_int(std::int64_t value) { return checked(PyLong_FromLongLong(value)); }
PyResult<Ref> to_py_uint(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }
PyResult<Ref> to_py_float(double value) { return checked(PyFloat_FromDouble(value)); }
// True, False and None are existing objects that only need another reference, so these two cannot
// fail and return a plain Ref.
Ref to_py_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
Ref py_none() { return Ref::borrow(Py_None); }

}  // namespace kestrelbay::py
