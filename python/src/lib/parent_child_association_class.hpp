#pragma once
// The Python class ParentChildAssociation: its instance contents and class traits.
#include <cstdint>
#include <optional>
#include <string>

#include "binding.hpp"

namespace kestrelbay::py {

struct ParentChildAssociationValue {
  std::int64_t parent_id = 0;
  std::string parent_type;
  std::int64_t child_id = 0;
  std::string child_type;
  std::optional<std::int64_t> id;
};

struct ParentChildAssociationClass {
  using Value = ParentChildAssociationValue;
  static constexpr ClassId id = ClassId::ParentChildAssociation;
  static constexpr const char* binding_name = nullptr;
};

}  // namespace kestrelbay::py
