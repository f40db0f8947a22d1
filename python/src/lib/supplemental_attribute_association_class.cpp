/*
 * Registers the Python class of attribute attachments by giving its traits and constructor
 * signature to the member template shared by association values; just the parameter names and
 * docstring are its own.
 */
#include "supplemental_attribute_association_class.hpp"

#include "association_value.hpp"

namespace kestrelbay::py {

namespace {
constexpr Signature kNew{"SupplementalAttributeAssociation",
                         "__new__(component_id, component_type, attribute_id, attribute_type)"};
}  // namespace

void describe_supplemental_attribute_association_class(ClassBuilder& builder) {
  add_association_value_members<SupplementalAttributeAssociationClass, kNew>(
      builder, "One attachment of a supplemental attribute to a component.");
}

}  // namespace kestrelbay::py
