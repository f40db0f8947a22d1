/*
 * Compile-time traits that present an engine edge record to shared association code as two id and
 * type pairs, the parent first and the child second.
 */
#pragma once
// The Python class ParentChildAssociation: one engine edge record, immutable
// (association_value.hpp).
#include <array>
#include <string_view>

#include "classes.hpp"
#include "metadata/association_tables.hpp"

namespace kestrelbay::py {

struct ParentChildAssociationClass {
  using Value = kestrelbay::ParentChildAssociation;
  static constexpr ClassId id = ClassId::ParentChildAssociation;
  static constexpr const char* binding_name = nullptr;
  static constexpr std::array<std::string_view, 4> field_names = {"parent_id", "parent_type", "child_id",
                                                                  "child_type"};
  // These are pointers to members, not values; swapping the first and second pairs would reverse
  // the edge.
  static constexpr auto first_id = &Value::parent_id;
  static constexpr auto first_type = &Value::parent_type;
  static constexpr auto second_id = &Value::child_id;
  static constexpr auto second_type = &Value::child_type;
};

}  // namespace kestrelbay::py
