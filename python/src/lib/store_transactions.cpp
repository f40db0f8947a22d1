// The transaction members of Store: explicit begin, commit and rollback, the
// in_transaction property and the transaction() factory.
#include "store_class.hpp"
#include "transaction_class.hpp"

namespace kestrelbay::py {

namespace {

constexpr Signature kBegin{"Store", "begin_transaction($self)"};

PyResult<Ref> begin_transaction(kestrelbay::Store& store) {
  KB_TRY_CORE_VOID(store.begin_transaction());
  return py_none();
}

constexpr Signature kCommit{"Store", "commit_transaction($self)"};

PyResult<Ref> commit_transaction(kestrelbay::Store& store) {
  KB_TRY_CORE_VOID(store.commit_transaction());
  return py_none();
}

constexpr Signature kRollback{"Store", "rollback_transaction($self)"};

PyResult<Ref> rollback_transaction(kestrelbay::Store& store) {
  KB_TRY_CORE_VOID(store.rollback_transaction());
  return py_none();
}

// In a child made by fork the parent's handle has no answer of its own. A
// store made unusable still answers, as read_only does: whether a
// transaction is open is the handle's own state, not something its files
// must tell (after a level that could be neither committed nor rolled back,
// it is False: nothing is left to join).
PyResult<Ref> get_in_transaction(kestrelbay::Store& store) {
  KB_TRY_CORE_VOID(store.check_own_state());
  return to_py_bool(store.in_transaction());
}

constexpr Signature kTransaction{"Store", "transaction($self)"};

// Checks nothing: the Transaction is bound to the calling thread and refuses
// a closed store or a foreign thread when it is entered.
PyResult<Ref> transaction(Self<StoreClass> self) {
  TransactionState state;
  state.store = Ref::borrow(self.object());
  return new_instance<TransactionClass>(std::move(state));
}

}  // namespace

void add_store_transaction_members(ClassBuilder& b) {
  b.add(method_noargs<StoreClass, Access::Exclusive, kBegin, begin_transaction>(
      "Begin a transaction, nested inside the one already open if any."));
  b.add(method_noargs<StoreClass, Access::Exclusive, kCommit, commit_transaction>(
      "Commit the innermost open transaction; only the outermost commit makes the work\n"
      "durable."));
  b.add(method_noargs<StoreClass, Access::Exclusive, kRollback, rollback_transaction>(
      "Roll the innermost open transaction back, with the arrays it wrote."));
  b.add(attribute<StoreClass, Access::Shared, get_in_transaction>(
      "in_transaction", "Whether at least one transaction is open."));
  b.add(method_noargs<StoreClass, Access::Unchecked, kTransaction, transaction>(
      "A context manager over one transaction level: entering begins it and returns the\n"
      "store, a clean exit commits it and an exit by exception rolls it back."));
}

}  // namespace kestrelbay::py
