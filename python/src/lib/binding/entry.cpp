/*
 * Turns the records gathered in a ClassBuilder into a Python heap type, and supplies docstring and
 * comparison helpers. A describe callback fills the builder, build() lays its records out as
 * CPython's null-terminated tables, and build_class_type() keeps the result in a once-cell. The
 * type points into the builder's strings and vectors, so the builder must outlive it.
 */
#include "binding/entry.hpp"

#include <fmt/format.h>

namespace kestrelbay::py {

// ---------------------------------------------------------------------------
// Comparison helpers.

PyResult<Ref> not_implemented() { return Ref::borrow(Py_NotImplemented); }

// Goes through the interpreter's `==` instead of the class's own comparison, so that reflected
// operands and the identity fallback apply and the result is never NotImplemented.
PyResult<Ref> not_equal_via_equal(PyObject* self, PyObject* other) {
  Ref equal = KB_TRY(checked(PyObject_RichCompare(self, other, Py_EQ)));
  const int truth = PyObject_IsTrue(equal.get());
  if (truth < 0) return fail_py(PyError::fetch());
  return to_py_bool(truth == 0);
}

// ---------------------------------------------------------------------------
// Class descriptions.

std::string signature_doc(const Signature& signature, std::string_view body) {
  return fmt::format("{}\n--\n\n{}", signature.text, body);
}

// The text must start with the constructor's name, which is cut off: for a class "Store",
// "__new__(path)" becomes "Store(path)".
void ClassBuilder::set_doc(const Signature& constructor, std::string_view body) {
  const std::string_view parameters = constructor.text.substr(constructor.name.size());
  doc_ = fmt::format("{}{}\n--\n\n{}", name_, parameters, body);
}

PyResult<Ref> ClassBuilder::build() {
  KB_PY_ASSERT(basic_size_ != 0);
  qualified_name_ = fmt::format("kestrelbay.{}", name_);
  bool has_new = false;
  for (const SlotRecord& s : slots_) {
    if (s.slot == Py_tp_new) has_new = true;
    type_slots_.push_back(PyType_Slot{s.slot, s.function});
  }
  if (!methods_.empty()) {
    for (const MethodRecord& m : methods_) {
      method_defs_.push_back(PyMethodDef{m.name.c_str(), m.function, m.flags, m.doc.c_str()});
    }
    // The terminator goes in before data() is taken, because a later push_back could move the
    // array and leave the slot dangling.
    method_defs_.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    type_slots_.push_back(PyType_Slot{Py_tp_methods, method_defs_.data()});
  }
  if (!getsets_.empty()) {
    for (const GetSetRecord& g : getsets_) {
      getset_defs_.push_back(PyGetSetDef{g.name.c_str(), g.get, g.set,
                                         g.doc.empty() ? nullptr : g.doc.c_str(), nullptr});
    }
    getset_defs_.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    type_slots_.push_back(PyType_Slot{Py_tp_getset, getset_defs_.data()});
  }
  if (doc_) type_slots_.push_back(PyType_Slot{Py_tp_doc, const_cast<char*>(doc_->c_str())});
  type_slots_.push_back(PyType_Slot{0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  // Without its own __new__ the type would inherit object's, which makes instances whose value was
  // never constructed.
  if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{qualified_name_.c_str(), static_cast<int>(basic_size_), 0, flags, type_slots_.data()};
  Ref type = KB_TRY(checked(PyType_FromSpec(&spec)));
  // Makers receive the finished type, so they run last; if one fails, the build fails.
  for (const auto& [name, make] : class_attributes_) {
    Ref value = KB_TRY(make(reinterpret_cast<PyTypeObject*>(type.get())));
    KB_TRY_VOID(checked_status(PyObject_SetAttrString(type.get(), name.c_str(), value.get())));
  }
  return type;
}

PyResult<PyTypeObject*> build_class_type(OnceCell<Ref>& cell, std::string_view name, DescribeFn describe) {
  PyResult<Ref*> made = cell.get_or_init([&]() -> PyResult<Ref> {
    // The description holds what the type object points into, so it is kept
    // for the life of the process, like the type itself.
    auto* builder = new ClassBuilder(name);
    describe(*builder);
    return builder->build();
  });
  if (!made) return std::unexpected(std::move(made).error());
  return reinterpret_cast<PyTypeObject*>((*made)->get());
}

}  // namespace kestrelbay::py
