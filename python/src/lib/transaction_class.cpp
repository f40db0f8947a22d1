// Transaction: the context manager of Store.transaction(). It holds a
// reference to its store and nothing else; the transaction itself is the
// engine store's, so entering twice opens two levels and dropping an entered
// Transaction leaves its level open.
#include "transaction_class.hpp"

#include <fmt/format.h>

#include "exceptions.hpp"
#include "store_class.hpp"

namespace kestrelbay::py {

namespace {

// The store of a transaction, checked for its own thread and borrowed
// exclusively for the length of __enter__ or __exit__. A conflicting borrow
// can only come from a call made back into the store from inside one of its
// methods; it is a fault here.
Borrowed<StoreClass> lend_store(PyObject* store) {
  check_thread<StoreClass>(store);
  return borrow_or_fault<StoreClass>(store, Access::Exclusive);
}

constexpr Signature kEnter{"Transaction", "__enter__($self)"};

PyResult<Ref> transaction_enter(Self<TransactionClass> self) {
  PyObject* object = self->store.get();
  Borrowed<StoreClass> held = lend_store(object);
  kestrelbay::Store* store = KB_TRY(open_engine(held.value()));
  KB_TRY_CORE_VOID(store->begin_transaction());
  return Ref::borrow(object);
}

constexpr Signature kExit{"Transaction", "__exit__($self, exc_type=None, exc_value=None, traceback=None)"};

PyResult<Ref> transaction_exit(Self<TransactionClass> self, const Args& args) {
  // Only the exception type decides between commit and rollback.
  const bool clean = !args.present(kExit["exc_type"]);
  Borrowed<StoreClass> held = lend_store(self->store.get());
  if (clean) {
    // A level that cannot be committed is rolled back before its error is
    // raised: left open, later calls would join it unseen, and closing the
    // store would drop them.
    kestrelbay::Store* store = KB_TRY(open_engine(held.value()));
    KB_TRY_CORE_VOID(store->commit_or_roll_back());
    return to_py_bool(false);
  }
  PyResult<void> rolled_back = [&]() -> PyResult<void> {
    kestrelbay::Store* store = KB_TRY(open_engine(held.value()));
    // A level that the store has already ended leaves nothing to roll back:
    // SQLite rolled the whole transaction back on its own (the block's
    // exception says so), or a failed commit inside the block ended it.
    (void)store->check_usable();
    if (!store->in_transaction()) return {};
    KB_TRY_CORE_VOID(store->rollback_transaction());
    return {};
  }();
  if (!rolled_back) {
    // The block's own exception matters more than this one; the failure is
    // reported as a warning and the block's exception propagates.
    const std::string message = fmt::format(
        "kestrelbay transaction rollback failed; the store may retain partial work from the "
        "transaction: {}",
        exception_text(rolled_back.error()));
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) return fail_py(PyError::fetch());
  }
  return to_py_bool(false);
}

}  // namespace

void describe_transaction_class(ClassBuilder& builder) {
  builder.set_layout<TransactionClass>();
  builder.set_doc(
      "The context manager returned by `Store.transaction()`.\n"
      "\n"
      "It holds a Python-level reference to its store, which stays alive as long as the\n"
      "transaction object does; the store is not borrowed between `__enter__` and\n"
      "`__exit__`, so the block uses it freely.");
  builder.add(method_noargs<TransactionClass, Access::Shared, kEnter, transaction_enter>(
      "Begin one transaction level on the store and return the store."));
  builder.add(method<TransactionClass, Access::Shared, kExit, transaction_exit>(
      "Commit the innermost level when `exc_type` is None, else roll it back; return\n"
      "False, so an exception of the block propagates. A commit that fails rolls the\n"
      "level back and raises its error; a failed rollback after an exception is\n"
      "reported as a RuntimeWarning. A transaction that the store already ended (its\n"
      "catalog rolled it back on its own) is left as it is."));
}

}  // namespace kestrelbay::py
