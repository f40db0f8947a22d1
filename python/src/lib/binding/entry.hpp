#pragma once
// The entry guard, method and slot records, and the builder of type objects.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/instance.hpp"
#include "binding/object.hpp"
#include "binding/signature.hpp"
#include "binding/threads.hpp"

namespace kestrelbay::py {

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

// A class whose instances hold something that can be gone (the engine store
// of a closed handle) names it in its traits, so that a body without
// arguments can take it directly instead of the receiver:
//   using Target = kestrelbay::Store;
//   static PyResult<Target*> open(Value& value);   // the refusal once gone
template <class C>
concept HasTarget = requires(typename C::Value& value) {
  { C::open(value) } -> std::same_as<PyResult<typename C::Target*>>;
};

// Runs a body that takes the receiver, Body(Self<C>), or the open target,
// Body(C::Target&), opened after the thread check and the borrow.
template <class C, auto Body>
PyResult<Ref> call_unary_body(PyObject* self) {
  if constexpr (std::is_invocable_v<decltype(Body), Self<C>>) {
    return Body(Self<C>(self));
  } else {
    static_assert(HasTarget<C>, "a body takes Self<C>, or the target of a class that names one");
    typename C::Target* target = KB_TRY(C::open(value_of<C>(self)));
    return Body(*target);
  }
}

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

// Method without arguments: Body(Self<C>) or Body(C::Target&) ->
// PyResult<Ref>. The signature text is "name($self)".
template <class C, Access A, auto Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return guard_object([&]() -> PyResult<Ref> {
    auto held = KB_TRY(detail::enter<C>(self, A));
    return call_unary_body<C, Body>(self);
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

// Attribute getter: Body(Self<C>) or Body(C::Target&) -> PyResult<Ref>.
template <class C, Access A, auto Body>
PyObject* getter_entry(PyObject* self, void*) {
  return guard_object([&]() -> PyResult<Ref> {
    auto held = KB_TRY(detail::enter<C>(self, A));
    return call_unary_body<C, Body>(self);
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

// The buffer protocol: Body(Self<C>) -> std::span<std::uint8_t>, exported as
// a writable, C-contiguous, one-dimensional buffer of bytes. The span must
// stay where it is for the instance's life; each export holds a reference to
// the instance, so a release has nothing to undo and no slot of its own.
template <class C, auto Body>
int getbuffer_entry(PyObject* self, Py_buffer* view, int flags) noexcept {
  const std::span<std::uint8_t> bytes = Body(Self<C>(self));
  return PyBuffer_FillInfo(view, self, bytes.data(), static_cast<Py_ssize_t>(bytes.size()), 0, flags);
}
template <class C, auto Body>
SlotRecord buffer_slot() {
  return {Py_bf_getbuffer, reinterpret_cast<void*>(&getbuffer_entry<C, Body>)};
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

// What a class description contributes to its type object.
class ClassBuilder {
 public:
  explicit ClassBuilder(std::string_view name) : name_(name) {}

  // The class docstring; without one `__doc__` is None. A docstring that is
  // only "Name(params)\n--\n\n" gives `__doc__` "" and a text signature.
  void set_doc(std::string doc) { doc_ = std::move(doc); }
  // The docstring of a class made by calling it: "Name(params)", the "--"
  // marker, then `body`, the parameters being those of `constructor`.
  void set_doc(const Signature& constructor, std::string_view body);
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

  // Builds the type object; used once per class by build_class_type().
  PyResult<Ref> build();

 private:
  std::string name_;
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

// The type object that `describe` fills in, made once in `cell` (the cell
// is kept for the process, like the type).
using DescribeFn = void (*)(ClassBuilder&);
PyResult<PyTypeObject*> build_class_type(OnceCell<Ref>& cell, std::string_view name, DescribeFn describe);

}  // namespace kestrelbay::py
