#include "supplemental_attribute_association_class.hpp"

namespace kestrelbay::py {

void describe_supplemental_attribute_association_class(ClassBuilder& builder) {
  builder.set_layout<SupplementalAttributeAssociationClass>();
  builder.set_doc(
      "SupplementalAttributeAssociation(component_id, component_type, attribute_id, attribute_type)\n"
      "--\n\n"
      "One attachment of a supplemental attribute to a component.");
}

}  // namespace kestrelbay::py
