#pragma once
// Instances of the module's classes: their layout, borrow flags, thread
// checks, creation and destruction.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "binding/object.hpp"
#include "binding/signature.hpp"
#include "binding/threads.hpp"

namespace kestrelbay::py {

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
  ProcessId process;  // the creating process
};

// An instance: the head, then what the class holds.
template <class V>
struct Object {
  Head head;
  V value;
};

inline Head& head_of(PyObject* o) { return *reinterpret_cast<Head*>(o); }

// Whether the instance was made in this process. One that a child made by
// fork inherited is bound to no thread of the child (the thread that made it
// is not there): the thread check and the drop's thread test pass it, and
// what it holds answers for itself (a store handle refuses every call of a
// process that did not open it, and its drop closes nothing).
inline bool made_in_this_process(PyObject* o) { return head_of(o).process == current_process(); }
template <class C>
typename C::Value& value_of(PyObject* o) {
  return reinterpret_cast<Object<typename C::Value>*>(o)->value;
}

// The module numbers its classes (classes.hpp); the binding layer knows a
// class only by its number, its name and its traits.
enum class ClassId : std::uint8_t;
// The Python name of a class ("Store").
std::string_view class_name(ClassId id);

// Each class is described by a traits struct:
//   struct StoreClass {
//     using Value = StoreState;                   // what an instance holds
//     static constexpr ClassId id = ClassId::Store;
//     static constexpr const char* binding_name = "kestrelbay_py::PyStore";
//   };
// `binding_name` is null for the classes that are not bound to a thread.

// The type object of a class, built on first use (borrowed, never freed).
// Defined with the module's class list.
PyResult<PyTypeObject*> class_type(ClassId id);

// Fails with the panic exception (as a Fault) when `object` belongs to
// another thread of this process. `binding_name` names the class in the
// message.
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

// The same for a parameter of a call; the type test and borrow carry the
// parameter note, the thread check does not.
template <class C>
PyResult<Borrowed<C>> extract_instance_arg(const Args& args, Param p, Access access) {
  PyObject* object = args[p];
  auto is = is_instance<C>(object);
  if (!is) return std::unexpected(std::move(is).error());
  if (!*is) return fail_py(wrong_class_error(object, class_name(C::id)).with_parameter_note(args.name(p)));
  check_thread<C>(object);
  auto b = borrow<C>(object, access);
  if (!b) return std::unexpected(std::move(b).error().with_parameter_note(args.name(p)));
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
  o->head.process = current_process();
  new (&o->value) typename C::Value(std::move(value));
  return object;
}
template <class C>
PyResult<Ref> new_instance(typename C::Value value) {
  PyTypeObject* type = KB_TRY(class_type(C::id));
  return new_instance_of<C>(type, std::move(value));
}

// Destruction: releases what the instance holds, except for a bound class on
// a foreign thread of the process that made it, where it reports an
// unraisable RuntimeError and keeps it.
void report_foreign_drop(PyObject* object, const char* binding_name);
template <class C>
void dealloc_instance(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  bool release = true;
  if constexpr (C::binding_name != nullptr) {
    if (made_in_this_process(object) && head_of(object).owner != current_thread()) {
      report_foreign_drop(object, C::binding_name);
      release = false;
    }
  }
  if (release) std::destroy_at(&reinterpret_cast<Object<typename C::Value>*>(object)->value);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(object);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

}  // namespace kestrelbay::py
