#include "store_class.hpp"

namespace kestrelbay::py {

void describe_store_class(ClassBuilder& builder) {
  builder.set_layout<StoreClass>();

}

}  // namespace kestrelbay::py
