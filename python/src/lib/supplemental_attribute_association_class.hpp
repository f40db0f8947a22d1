#pragma once
// The Python class SupplementalAttributeAssociation: its instance contents and class traits.
#include <cstdint>
#include <optional>
#include <string>

#include "binding.hpp"

namespace kestrelbay::py {

struct SupplementalAttributeAssociationValue {
  std::int64_t component_id = 0;
  std::string component_type;
  std::int64_t attribute_id = 0;
  std::string attribute_type;
  std::optional<std::int64_t> id;
};

struct SupplementalAttributeAssociationClass {
  using Value = SupplementalAttributeAssociationValue;
  static constexpr ClassId id = ClassId::SupplementalAttributeAssociation;
  static constexpr const char* binding_name = nullptr;
};

}  // namespace kestrelbay::py
