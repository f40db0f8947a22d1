#pragma once
// The module's binding layer over the CPython C API (limited API, 3.11).
//
// Every Python-visible callable enters through one entry guard. A callable is
// described once, by its text signature, which is both the start of its
// docstring and its parameter description:
//
//   constexpr Signature kReadById{
//       "Store", "read_by_id($self, id, *, start_time=None, len=None)"};
//   PyResult<Ref> read_by_id(Self<StoreClass> self, const Args& args) {
//     auto id = KB_TRY(args.get<std::int64_t>(0));          // note on failure
//     ...
//   }
//   builder.add(method<StoreClass, Access::Shared, kReadById, read_by_id>(
//       "Read one series by its association id."));
//
// Names before "*" are positional (those without "=" are required and must
// form a leading run); names after "*" are keyword-only and optional. The
// receiver ($self or $cls) is not a parameter.
//
// Module functions are records too: a file that defines one exposes
//   MethodRecord decode_element_values_function();   // module_function<S, Body>(doc)
// and module.cpp registers it in the module's order.
#include <atomic>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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
// Threads.

// A small number naming a thread for the life of the process (1, 2, ...).
using ThreadToken = std::uint64_t;
ThreadToken current_thread();

// ---------------------------------------------------------------------------
// Process-wide values made once by one caller while others wait.

// A thread that finds the value being made by another thread releases the
// interpreter lock while it waits, so first uses on two threads cannot
// deadlock. A failed initialisation leaves the cell empty. A cell that holds
// references is made with `new` and never destroyed
// (`static auto* cell = new OnceCell<Ref>();`): static destructors run after
// the interpreter has ended.
template <class T>
class OnceCell {
 public:
  template <class F>
  PyResult<T*> get_or_init(F&& init) {
    if (state_.load(std::memory_order_acquire) == kReady) return &*value_;
    const ThreadToken me = current_thread();
    for (;;) {
      std::unique_lock lock(mutex_);
      const int state = state_.load(std::memory_order_acquire);
      if (state == kReady) return &*value_;
      if (state == kEmpty) {
        state_.store(kMaking, std::memory_order_release);
        creator_ = me;
        lock.unlock();
        PyResult<T> made = [&]() -> PyResult<T> {
          try {
            return init();
          } catch (...) {
            std::lock_guard relock(mutex_);
            state_.store(kEmpty, std::memory_order_release);
            cv_.notify_all();
            throw;
          }
        }();
        lock.lock();
        if (made) {
          value_.emplace(std::move(*made));
          state_.store(kReady, std::memory_order_release);
        } else {
          state_.store(kEmpty, std::memory_order_release);
        }
        cv_.notify_all();
        if (!made) return std::unexpected(std::move(made).error());
        return &*value_;
      }
      if (creator_ == me) raise_fault("a process-wide value was used while it was being made");
      lock.unlock();
      PyThreadState* saved = PyEval_SaveThread();
      {
        std::unique_lock wait_lock(mutex_);
        cv_.wait(wait_lock, [&] { return state_.load(std::memory_order_acquire) != kMaking; });
      }
      PyEval_RestoreThread(saved);
    }
  }

  // The value if it has been made.
  T* get() { return state_.load(std::memory_order_acquire) == kReady ? &*value_ : nullptr; }

 private:
  static constexpr int kEmpty = 0, kMaking = 1, kReady = 2;
  std::atomic<int> state_{kEmpty};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
  ThreadToken creator_ = 0;
};

// ---------------------------------------------------------------------------
// Signatures and argument binding.

inline constexpr std::size_t kMaxParams = 24;

// A callable's parameter description, parsed at compile time from its text
// signature (the docstring's first line without the "--" marker).
struct Signature {
  std::string_view class_name;  // empty for module functions
  std::string_view text;        // "read_by_id($self, id, *, len=None)"
  std::string_view name;        // "read_by_id"
  std::array<std::string_view, kMaxParams> params{};  // positional, then keyword-only
  std::size_t positional = 0;
  std::size_t required = 0;
  std::size_t total = 0;

  consteval Signature(std::string_view cls, std::string_view signature_text)
      : class_name(cls), text(signature_text) {
    const std::size_t open = text.find('(');
    if (open == std::string_view::npos || text.back() != ')') throw "signature needs (...)";
    name = text.substr(0, open);
    std::string_view rest = text.substr(open + 1, text.size() - open - 2);
    bool keyword_only = false;
    bool optional_seen = false;
    while (!rest.empty()) {
      std::size_t depth = 0, end = 0;
      for (; end < rest.size(); ++end) {
        const char c = rest[end];
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        if (c == ',' && depth == 0) break;
      }
      std::string_view piece = rest.substr(0, end);
      rest = end < rest.size() ? rest.substr(end + 1) : std::string_view{};
      while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (piece == "$self" || piece == "$cls" || piece == "$module" || piece == "$type") continue;
      if (piece == "*") {
        keyword_only = true;
        continue;
      }
      const std::size_t eq = piece.find('=');
      const bool optional = eq != std::string_view::npos;
      const std::string_view param = optional ? piece.substr(0, eq) : piece;
      if (param.empty()) throw "empty parameter name";
      if (total == kMaxParams) throw "too many parameters";
      if (keyword_only) {
        if (!optional) throw "keyword-only parameters must have defaults";
      } else {
        if (optional) optional_seen = true;
        else if (optional_seen) throw "required parameters must lead";
        else ++required;
        ++positional;
      }
      params[total++] = param;
    }
  }

  // "Store.read_by_id()" or "init_tracing()".
  std::string full_name() const;
  // Index of a parameter by name, or npos.
  std::size_t index_of(std::string_view param) const;
};

template <class T>
struct Extract;  // specialised per target type below and by later files

// The bound, still unconverted arguments of one call: one slot per parameter,
// absent (null) or a borrowed reference.
class Args {
 public:
  explicit Args(const Signature& signature) : signature_(&signature) {}

  const Signature& signature() const { return *signature_; }
  std::size_t size() const { return signature_->total; }
  std::string_view name(std::size_t i) const { return signature_->params[i]; }
  // The object passed, or null when the parameter was not passed.
  PyObject* operator[](std::size_t i) const { return slots_[i]; }
  // Passed and not None (an explicit None counts as absent).
  bool present(std::size_t i) const { return slots_[i] != nullptr && slots_[i] != Py_None; }

  // Extracts parameter i as T; a failure gains the parameter note.
  template <class T>
  PyResult<T> get(std::size_t i) const {
    PyResult<T> r = Extract<T>::from(slots_[i]);
    if (!r) return std::unexpected(std::move(r).error().with_parameter_note(name(i)));
    return r;
  }
  // Parameter i as T, or `fallback` when absent or None.
  template <class T>
  PyResult<T> get_or(std::size_t i, T fallback) const {
    if (!present(i)) return fallback;
    return get<T>(i);
  }
  // Runs a conversion `convert(PyObject*) -> PyResult<X>` on parameter i (the
  // object may be null when absent); a failure gains the parameter note.
  template <class F>
  auto convert(std::size_t i, F&& convert_fn) const -> decltype(convert_fn(std::declval<PyObject*>())) {
    auto r = convert_fn(slots_[i]);
    if (!r) return std::unexpected(std::move(r).error().with_parameter_note(name(i)));
    return r;
  }

  std::array<PyObject*, kMaxParams>& slots() { return slots_; }

 private:
  const Signature* signature_;
  std::array<PyObject*, kMaxParams> slots_{};
};

// Binds vector-call arguments with the TypeError texts of the module.
PyResult<Args> bind_arguments(const Signature& signature, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames);
// The same rules for an argument tuple and keyword dictionary (__new__).
PyResult<Args> bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs);

// ---------------------------------------------------------------------------
// Extraction of plain values. Absent (null) and None are handled by the
// std::optional form; the plain forms expect a present object.

template <>
struct Extract<PyObject*> {  // any object, borrowed
  static PyResult<PyObject*> from(PyObject* o) { return o; }
};
template <>
struct Extract<Ref> {
  static PyResult<Ref> from(PyObject* o) { return Ref::borrow(o); }
};
template <>
struct Extract<bool> {  // a bool, or a numpy bool
  static PyResult<bool> from(PyObject* o);
};
template <>
struct Extract<std::int64_t> {  // the interpreter's integer-index conversion
  static PyResult<std::int64_t> from(PyObject* o);
};
template <>
struct Extract<std::uint64_t> {
  static PyResult<std::uint64_t> from(PyObject* o);
};
template <>
struct Extract<double> {
  static PyResult<double> from(PyObject* o);
};
template <>
struct Extract<std::string> {  // a str (or subclass), as UTF-8
  static PyResult<std::string> from(PyObject* o);
};
template <class T>
struct Extract<std::optional<T>> {
  static PyResult<std::optional<T>> from(PyObject* o) {
    if (o == nullptr || o == Py_None) return std::optional<T>{};
    PyResult<T> r = Extract<T>::from(o);
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
};
// A sequence that is not a str, item by item.
PyResult<std::vector<Ref>> sequence_items(PyObject* o);
template <class T>
struct Extract<std::vector<T>> {
  static PyResult<std::vector<T>> from(PyObject* o) {
    auto items = KB_TRY(sequence_items(o));
    std::vector<T> out;
    out.reserve(items.size());
    for (const Ref& item : items) out.push_back(KB_TRY(Extract<T>::from(item.get())));
    return out;
  }
};

// ---------------------------------------------------------------------------
// Borrow flags and instance layout.

// 0 free, n > 0 shared borrows, -1 one exclusive borrow.
class BorrowFlag {
 public:
  // RuntimeError "Already mutably borrowed" while held exclusively.
  PyResult<void> acquire_shared();
  void release_shared() { value_.fetch_sub(1, std::memory_order_release); }
  // RuntimeError "Already borrowed" while held in any way.
  PyResult<void> acquire_exclusive();
  bool try_acquire_exclusive();
  void release_exclusive() { value_.store(0, std::memory_order_release); }
  std::int64_t load() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// The leading fields of every instance of the module's classes.
struct Head {
  PyObject ob_base;
  BorrowFlag borrow;
  ThreadToken owner;  // the creating thread; 0 for classes not bound to one
};

// An instance: the head, then what the class holds.
template <class V>
struct Object {
  Head head;
  V value;
};

inline Head& head_of(PyObject* o) { return *reinterpret_cast<Head*>(o); }
template <class C>
typename C::Value& value_of(PyObject* o) {
  return reinterpret_cast<Object<typename C::Value>*>(o)->value;
}

// The 14 classes, in registration order.
enum class ClassId : std::uint8_t {
  Store,
  Transaction,
  SingleTimeSeries,
  NonSequentialTimeSeries,
  PersistentTimeSeries,
  Deterministic,
  Probabilistic,
  Scenarios,
  TimeSeriesType,
  OwnerCategory,
  SupplementalAttributeAssociation,
  ParentChildAssociation,
  StaticReader,
  ForecastReader,
};
inline constexpr std::size_t kClassCount = 14;
std::string_view class_name(ClassId id);

// Each class is described by a traits struct:
//   struct StoreClass {
//     using Value = StoreState;                   // what an instance holds
//     static constexpr ClassId id = ClassId::Store;
//     static constexpr const char* binding_name = "kestrelbay_py::PyStore";
//   };
// `binding_name` is null for the classes that are not bound to a thread.

// The type object of a class, built on first use (borrowed, never freed).
PyResult<PyTypeObject*> class_type(ClassId id);

// Fails with the panic exception (as a Fault) when `object` belongs to
// another thread. `binding_name` names the class in the message.
void check_owner_thread(PyObject* object, const char* binding_name);

template <class C>
void check_thread(PyObject* object) {
  if constexpr (C::binding_name != nullptr) check_owner_thread(object, C::binding_name);
}

// How a callable holds its receiver: a shared or exclusive borrow after the
// thread check, or nothing at all (no thread check and no borrow; the body
// takes its own steps).
enum class Access { Shared, Exclusive, Unchecked };

// An instance lent to a callable for the length of the call.
template <class C>
class Borrowed {
 public:
  Borrowed(PyObject* object, Access access) : object_(object), access_(access) {}
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  Borrowed(Borrowed&& other) noexcept : object_(other.object_), access_(other.access_) {
    other.object_ = nullptr;
  }
  ~Borrowed() {
    if (object_ == nullptr) return;
    if (access_ == Access::Shared) head_of(object_).borrow.release_shared();
    if (access_ == Access::Exclusive) head_of(object_).borrow.release_exclusive();
  }
  PyObject* object() const { return object_; }
  typename C::Value& value() const { return value_of<C>(object_); }
  typename C::Value* operator->() const { return &value(); }

 private:
  PyObject* object_;
  Access access_;
};

// Takes a borrow of `object`, known to be an instance of C.
template <class C>
PyResult<Borrowed<C>> borrow(PyObject* object, Access access) {
  if (access == Access::Shared) KB_TRY_VOID(head_of(object).borrow.acquire_shared());
  if (access == Access::Exclusive) KB_TRY_VOID(head_of(object).borrow.acquire_exclusive());
  return Borrowed<C>(object, access);
}

// The same, where a conflict is an internal fault (raised as the panic
// exception with the borrow error's text, "Already borrowed" or "Already
// mutably borrowed"), as for the store of a transaction being entered.
template <class C>
Borrowed<C> borrow_or_fault(PyObject* object, Access access) {
  auto held = borrow<C>(object, access);
  if (!held) {
    PyObject* instance = held.error().instance();
    std::string text = "Already borrowed";
    if (instance != nullptr) {
      Ref str = Ref::steal(PyObject_Str(instance));
      Py_ssize_t size = 0;
      const char* data = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
      if (data != nullptr) text.assign(data, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    raise_fault(std::move(text));
  }
  return std::move(*held);
}

// Whether `object` is an instance of C (or a subclass).
template <class C>
PyResult<bool> is_instance(PyObject* object) {
  PyTypeObject* type = KB_TRY(class_type(C::id));
  return object != nullptr && PyObject_TypeCheck(object, type);
}

// An argument that must be an instance of C: the type test (wrong-class
// TypeError), the thread check for bound classes (a fault), then the borrow.
template <class C>
PyResult<Borrowed<C>> extract_instance(PyObject* object, Access access) {
  if (!KB_TRY(is_instance<C>(object))) {
    return fail_py(wrong_class_error(object, class_name(C::id)));
  }
  check_thread<C>(object);
  return borrow<C>(object, access);
}

// The same for parameter i of a call; the type test and borrow carry the
// parameter note, the thread check does not.
template <class C>
PyResult<Borrowed<C>> extract_instance_arg(const Args& args, std::size_t i, Access access) {
  PyObject* object = args[i];
  auto is = is_instance<C>(object);
  if (!is) return std::unexpected(std::move(is).error());
  if (!*is) return fail_py(wrong_class_error(object, class_name(C::id)).with_parameter_note(args.name(i)));
  check_thread<C>(object);
  auto b = borrow<C>(object, access);
  if (!b) return std::unexpected(std::move(b).error().with_parameter_note(args.name(i)));
  return b;
}

// A new instance of C holding `value`; a bound class records the calling
// thread as its owner.
template <class C>
PyResult<Ref> new_instance_of(PyTypeObject* type, typename C::Value value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref object = KB_TRY(checked(alloc(type, 0)));
  auto* o = reinterpret_cast<Object<typename C::Value>*>(object.get());
  new (&o->head.borrow) BorrowFlag();
  o->head.owner = C::binding_name != nullptr ? current_thread() : 0;
  new (&o->value) typename C::Value(std::move(value));
  return object;
}
template <class C>
PyResult<Ref> new_instance(typename C::Value value) {
  PyTypeObject* type = KB_TRY(class_type(C::id));
  return new_instance_of<C>(type, std::move(value));
}

// Destruction: releases what the instance holds, except for a bound class on
// a foreign thread, where it reports an unraisable RuntimeError and keeps it.
void report_foreign_drop(PyObject* object, const char* binding_name);
template <class C>
void dealloc_instance(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  bool release = true;
  if constexpr (C::binding_name != nullptr) {
    if (head_of(object).owner != current_thread()) {
      report_foreign_drop(object, C::binding_name);
      release = false;
    }
  }
  if (release) std::destroy_at(&reinterpret_cast<Object<typename C::Value>*>(object)->value);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(object);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// ---------------------------------------------------------------------------
// The entry guard.

// Raises the panic exception for the C++ exception being handled; an
// allocation failure raises MemoryError instead.
void raise_panic_from_current_exception() noexcept;

template <class F>
PyObject* guard_object(F&& body) noexcept {
  try {
    PyResult<Ref> r = body();
    if (r) return r->release();
    std::move(r).error().raise();
  } catch (...) {
    raise_panic_from_current_exception();
  }
  return nullptr;
}

template <class F>
int guard_status(F&& body) noexcept {
  try {
    PyResult<void> r = body();
    if (r) return 0;
    std::move(r).error().raise();
  } catch (...) {
    raise_panic_from_current_exception();
  }
  return -1;
}

template <class F>
Py_ssize_t guard_ssize(F&& body) noexcept {
  try {
    PyResult<Py_ssize_t> r = body();
    if (r) return *r;
    std::move(r).error().raise();
  } catch (...) {
    raise_panic_from_current_exception();
  }
  return -1;
}

template <class F>
Py_hash_t guard_hash(F&& body) noexcept {
  try {
    PyResult<std::uint64_t> r = body();
    if (r) {
      const auto h = static_cast<Py_hash_t>(*r);
      return h == -1 ? -2 : h;
    }
    std::move(r).error().raise();
  } catch (...) {
    raise_panic_from_current_exception();
  }
  return -1;
}

// The receiver of a method body: the instance and what it holds.
template <class C>
class Self {
 public:
  explicit Self(PyObject* object) : object_(object) {}
  PyObject* object() const { return object_; }
  typename C::Value& value() const { return value_of<C>(object_); }
  typename C::Value* operator->() const { return &value(); }

 private:
  PyObject* object_;
};

namespace detail {
template <class C>
PyResult<std::optional<Borrowed<C>>> enter(PyObject* self, Access access) {
  if (access == Access::Unchecked) return std::optional<Borrowed<C>>{};
  check_thread<C>(self);
  Borrowed<C> b = KB_TRY(borrow<C>(self, access));
  return std::optional<Borrowed<C>>(std::move(b));
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Method records and class descriptions.

struct MethodRecord {
  std::string name;
  std::string doc;
  int flags = 0;
  PyCFunction function = nullptr;
};

struct GetSetRecord {
  std::string name;
  std::string doc;  // empty: no docstring
  getter get = nullptr;
  setter set = nullptr;
};

// Docstring of a callable: the signature, the "--" marker, then the body.
std::string signature_doc(const Signature& signature, std::string_view body);

// Method with arguments: Body(Self<C>, const Args&) -> PyResult<Ref>.
template <class C, Access A, const Signature& S, auto Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_object([&]() -> PyResult<Ref> {
    Args bound = KB_TRY(bind_arguments(S, args, nargs, kwnames));
    auto held = KB_TRY(detail::enter<C>(self, A));
    return Body(Self<C>(self), bound);
  });
}
template <class C, Access A, const Signature& S, auto Body>
MethodRecord method(std::string_view doc_body) {
  return MethodRecord{std::string(S.name), signature_doc(S, doc_body), METH_FASTCALL | METH_KEYWORDS,
                      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<C, A, S, Body>))};
}

// Method without arguments: Body(Self<C>) -> PyResult<Ref>. The signature
// text is "name($self)".
template <class C, Access A, auto Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return guard_object([&]() -> PyResult<Ref> {
    auto held = KB_TRY(detail::enter<C>(self, A));
    return Body(Self<C>(self));
  });
}
template <class C, Access A, const Signature& S, auto Body>
MethodRecord method_noargs(std::string_view doc_body) {
  static_assert(S.total == 0, "a method without arguments takes no parameters");
  return MethodRecord{std::string(S.name), signature_doc(S, doc_body), METH_NOARGS,
                      reinterpret_cast<PyCFunction>(&noargs_entry<C, A, Body>)};
}

// Class method: Body(PyTypeObject* cls, const Args&) -> PyResult<Ref>. No
// thread check, no borrow.
template <const Signature& S, auto Body>
PyObject* classmethod_entry(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_object([&]() -> PyResult<Ref> {
    Args bound = KB_TRY(bind_arguments(S, args, nargs, kwnames));
    return Body(reinterpret_cast<PyTypeObject*>(cls), bound);
  });
}
template <const Signature& S, auto Body>
MethodRecord class_method(std::string_view doc_body) {
  return MethodRecord{std::string(S.name), signature_doc(S, doc_body),
                      METH_CLASS | METH_FASTCALL | METH_KEYWORDS,
                      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&classmethod_entry<S, Body>))};
}

// Module function: Body(const Args&) -> PyResult<Ref>.
template <const Signature& S, auto Body>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_object([&]() -> PyResult<Ref> {
    Args bound = KB_TRY(bind_arguments(S, args, nargs, kwnames));
    return Body(bound);
  });
}
template <const Signature& S, auto Body>
MethodRecord module_function(std::string_view doc_body) {
  return MethodRecord{std::string(S.name), signature_doc(S, doc_body),
                      METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_entry<S, Body>))};
}

// Attribute getter: Body(Self<C>) -> PyResult<Ref>.
template <class C, Access A, auto Body>
PyObject* getter_entry(PyObject* self, void*) {
  return guard_object([&]() -> PyResult<Ref> {
    auto held = KB_TRY(detail::enter<C>(self, A));
    return Body(Self<C>(self));
  });
}
// Attribute setter: Body(PyObject* self, PyObject* value) -> PyResult<void>;
// the body takes its own steps (thread check, borrow). Deletion raises
// AttributeError "property has no deleter".
template <auto Body>
int setter_entry(PyObject* self, PyObject* value, void*) {
  return guard_status([&]() -> PyResult<void> {
    if (value == nullptr) return fail_py(attribute_error("property has no deleter"));
    return Body(self, value);
  });
}
template <class C, Access A, auto Body>
GetSetRecord attribute(std::string_view name, std::string_view doc = {}) {
  return GetSetRecord{std::string(name), std::string(doc), &getter_entry<C, A, Body>, nullptr};
}
template <class C, Access A, auto GetBody, auto SetBody>
GetSetRecord attribute_rw(std::string_view name, std::string_view doc = {}) {
  return GetSetRecord{std::string(name), std::string(doc), &getter_entry<C, A, GetBody>,
                      &setter_entry<SetBody>};
}

// Slots. Each yields {slot id, function}.
struct SlotRecord {
  int slot;
  void* function;
};

// __new__: Body(PyTypeObject* cls, const Args&) -> PyResult<Ref>.
template <const Signature& S, auto Body>
PyObject* new_entry(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return guard_object([&]() -> PyResult<Ref> {
    Args bound = KB_TRY(bind_arguments(S, args, kwargs));
    return Body(cls, bound);
  });
}
template <const Signature& S, auto Body>
SlotRecord new_slot() {
  return {Py_tp_new, reinterpret_cast<void*>(&new_entry<S, Body>)};
}

// __repr__ (and __str__): Body(Self<C>) -> PyResult<Ref>.
template <class C, Access A, auto Body>
PyObject* unary_entry(PyObject* self) {
  return guard_object([&]() -> PyResult<Ref> {
    auto held = KB_TRY(detail::enter<C>(self, A));
    return Body(Self<C>(self));
  });
}
template <class C, auto Body>
SlotRecord repr_slot() {
  return {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<C, Access::Shared, Body>)};
}
template <class C, auto Body>
SlotRecord int_slot() {
  return {Py_nb_int, reinterpret_cast<void*>(&unary_entry<C, Access::Shared, Body>)};
}

// __len__: Body(Self<C>) -> PyResult<Py_ssize_t>.
template <class C, auto Body>
Py_ssize_t len_entry(PyObject* self) {
  return guard_ssize([&]() -> PyResult<Py_ssize_t> {
    auto held = KB_TRY(detail::enter<C>(self, Access::Shared));
    return Body(Self<C>(self));
  });
}
template <class C, auto Body>
SlotRecord len_slot() {
  return {Py_sq_length, reinterpret_cast<void*>(&len_entry<C, Body>)};
}

// __hash__: Body(Self<C>) -> PyResult<std::uint64_t>; -1 becomes -2.
template <class C, auto Body>
Py_hash_t hash_entry(PyObject* self) {
  return guard_hash([&]() -> PyResult<std::uint64_t> {
    auto held = KB_TRY(detail::enter<C>(self, Access::Shared));
    return Body(Self<C>(self));
  });
}
template <class C, auto Body>
SlotRecord hash_slot() {
  return {Py_tp_hash, reinterpret_cast<void*>(&hash_entry<C, Body>)};
}

// Rich comparison of a value class: `==` by Eq(const Value&, const Value&)
// when the other operand is an instance of the same class, else
// NotImplemented; `!=` negates the interpreter's `==`; ordering is
// NotImplemented.
PyResult<Ref> not_equal_via_equal(PyObject* self, PyObject* other);
PyResult<Ref> not_implemented();
template <class C, auto Eq>
PyObject* value_richcompare_entry(PyObject* self, PyObject* other, int op) {
  return guard_object([&]() -> PyResult<Ref> {
    if (op == Py_NE) return not_equal_via_equal(self, other);
    if (op != Py_EQ) return not_implemented();
    Borrowed<C> mine = KB_TRY(borrow<C>(self, Access::Shared));
    if (!KB_TRY(is_instance<C>(other))) return not_implemented();
    auto theirs = borrow<C>(other, Access::Shared);
    if (!theirs) return not_implemented();
    return Ref::borrow(Eq(mine.value(), theirs->value()) ? Py_True : Py_False);
  });
}
template <class C, auto Eq>
SlotRecord value_richcompare_slot() {
  return {Py_tp_richcompare, reinterpret_cast<void*>(&value_richcompare_entry<C, Eq>)};
}

// A class attribute computed when the type object is built.
using ClassAttributeMaker = PyResult<Ref> (*)(PyTypeObject* type);

// What a class file contributes to its type object.
class ClassBuilder {
 public:
  explicit ClassBuilder(ClassId id) : id_(id) {}

  // The class docstring; without one `__doc__` is None. A docstring that is
  // only "Name(params)\n--\n\n" gives `__doc__` "" and a text signature.
  void set_doc(std::string doc) { doc_ = std::move(doc); }
  // The instance layout: Object<C::Value>, with its destructor.
  template <class C>
  void set_layout() {
    basic_size_ = sizeof(Object<typename C::Value>);
    slots_.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<C>)});
  }
  void add(MethodRecord record) { methods_.push_back(std::move(record)); }
  void add(GetSetRecord record) { getsets_.push_back(std::move(record)); }
  void add(SlotRecord record) { slots_.push_back(record); }
  void add_class_attribute(std::string name, ClassAttributeMaker make) {
    class_attributes_.emplace_back(std::move(name), make);
  }

  // Builds the type object; used once per class by class_type().
  PyResult<Ref> build();

 private:
  ClassId id_;
  std::optional<std::string> doc_;
  std::size_t basic_size_ = 0;
  std::vector<SlotRecord> slots_;
  std::vector<MethodRecord> methods_;
  std::vector<GetSetRecord> getsets_;
  std::vector<std::pair<std::string, ClassAttributeMaker>> class_attributes_;
  // Storage the interpreter keeps pointers into, kept for the process.
  std::string qualified_name_;
  std::vector<PyMethodDef> method_defs_;
  std::vector<PyGetSetDef> getset_defs_;
  std::vector<PyType_Slot> type_slots_;
};

// Class files provide one describe function each (classes.cpp calls them).
void describe_store_class(ClassBuilder& builder);
void describe_transaction_class(ClassBuilder& builder);
void describe_single_time_series_class(ClassBuilder& builder);
void describe_non_sequential_time_series_class(ClassBuilder& builder);
void describe_persistent_time_series_class(ClassBuilder& builder);
void describe_deterministic_class(ClassBuilder& builder);
void describe_probabilistic_class(ClassBuilder& builder);
void describe_scenarios_class(ClassBuilder& builder);
void describe_time_series_type_class(ClassBuilder& builder);
void describe_owner_category_class(ClassBuilder& builder);
void describe_supplemental_attribute_association_class(ClassBuilder& builder);
void describe_parent_child_association_class(ClassBuilder& builder);
void describe_static_reader_class(ClassBuilder& builder);
void describe_forecast_reader_class(ClassBuilder& builder);

// ---------------------------------------------------------------------------
// Small conversions to Python.

PyResult<Ref> to_py_str(std::string_view text);
PyResult<Ref> to_py_int(std::int64_t value);
PyResult<Ref> to_py_uint(std::uint64_t value);
PyResult<Ref> to_py_float(double value);
Ref to_py_bool(bool value);
Ref py_none();

}  // namespace kestrelbay::py
