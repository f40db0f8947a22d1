#include "transaction_class.hpp"

namespace kestrelbay::py {

void describe_transaction_class(ClassBuilder& builder) {
  builder.set_layout<TransactionClass>();
  builder.set_doc("The context manager returned by `Store.transaction()`.");
}

}  // namespace kestrelbay::py
