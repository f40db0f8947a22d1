#pragma once
// The Python class Transaction: its instance contents and class traits.
#include <cstdint>
#include <optional>
#include <string>

#include "classes.hpp"

namespace kestrelbay::py {

struct TransactionState {
  Ref store;  // the Store object the transaction belongs to
};

struct TransactionClass {
  using Value = TransactionState;
  static constexpr ClassId id = ClassId::Transaction;
  static constexpr const char* binding_name = "kestrelbay_py::PyTransaction";
};

}  // namespace kestrelbay::py
