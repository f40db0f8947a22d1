/*
 * Describes the Python class by handing its traits, constructor signature and doc text to the
 * template shared by association values.
 */
#include "parent_child_association_class.hpp"

#include "association_value.hpp"

namespace kestrelbay::py {

namespace {
// The parameters stand in the order of field_names in the traits.
constexpr Signature kNew{"ParentChildAssociation", "__new__(parent_id, parent_type, child_id, child_type)"};
}  // namespace

void describe_parent_child_association_class(ClassBuilder& builder) {
  add_association_value_members<ParentChildAssociationClass, kNew>(
      builder,
      "One directed edge between two components — a generator (parent) connected to a bus "
      "(child), for example.");
}

}  // namespace kestrelbay::py
