#include "parent_child_association_class.hpp"

namespace kestrelbay::py {

void describe_parent_child_association_class(ClassBuilder& builder) {
  builder.set_layout<ParentChildAssociationClass>();
  builder.set_doc(
      "ParentChildAssociation(parent_id, parent_type, child_id, child_type)\n"
      "--\n\n"
      "One directed edge between two components — a generator (parent) connected to a bus "
      "(child), for example.");
}

}  // namespace kestrelbay::py
