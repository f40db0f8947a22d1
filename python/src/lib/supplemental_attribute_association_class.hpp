/*
 * Compile-time traits that tie the Python class to its engine record, giving shared template code
 * the field names and member pointers it needs to handle the record.
 */
#pragma once
// The Python class SupplementalAttributeAssociation: one engine attachment
// record, immutable (association_value.hpp).
#include <array>
#include <string_view>

#include "classes.hpp"
#include "metadata/association_tables.hpp"

namespace kestrelbay::py {

struct SupplementalAttributeAssociationClass {
  using Value = kestrelbay::SupplementalAttributeAssociation;
  static constexpr ClassId id = ClassId::SupplementalAttributeAssociation;
  static constexpr const char* binding_name = nullptr;
  static constexpr std::array<std::string_view, 4> field_names = {"component_id", "component_type",
                                                                  "attribute_id", "attribute_type"};
  // Listed in the order of field_names, which is also the constructor's parameter order. Keep all
  // three in step.
  static constexpr auto first_id = &Value::component_id;
  static constexpr auto first_type = &Value::component_type;
  static constexpr auto second_id = &Value::attribute_id;
  static constexpr auto second_type = &Value::attribute_type;
};

}  // namespace kestrelbay::py
