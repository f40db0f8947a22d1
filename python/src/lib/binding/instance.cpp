/*
 * Keeps instances from being used in conflicting ways, by an atomic borrow count and by comparing
 * the calling thread with the recorded owner. A borrow conflict comes back as an ordinary Python
 * error, while use on a foreign thread throws a fault.
 */
#include "binding/instance.hpp"

#include <fmt/format.h>

namespace kestrelbay::py {

// ---------------------------------------------------------------------------
// Borrow flags.

PyResult<void> BorrowFlag::acquire_shared() {
  std::int64_t current = value_.load(std::memory_order_acquire);
  for (;;) {
    if (current == -1) return fail_py(runtime_error("Already mutably borrowed"));
    // A failed exchange reloads `current`, so the next turn tests again for -1 before counting up,
    // say from 2 to 3.
    if (value_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) return {};
  }
}

bool BorrowFlag::try_acquire_exclusive() {
  std::int64_t expected = 0;
  // Only 0 can become -1, so one shared borrow is enough to refuse.
  return value_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
}

PyResult<void> BorrowFlag::acquire_exclusive() {
  if (!try_acquire_exclusive()) return fail_py(runtime_error("Already borrowed"));
  return {};
}

// ---------------------------------------------------------------------------
// Thread checks.

void check_owner_thread(PyObject* object, const char* binding_name) {
  if (!made_in_this_process(object)) return;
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
  // An instance can die while an exception is propagating; that exception is set aside here and
  // restored after the report, which uses up its own.
  PyErr_Fetch(&type, &value, &traceback);
  const std::string message = fmt::format("{} is unsendable, but is being dropped on another thread",
                                          binding_name);
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  // The instance is being destroyed, so the report names its class.
  PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(Py_TYPE(object)));
  PyErr_Restore(type, value, traceback);
}

}  // namespace kestrelbay::py
