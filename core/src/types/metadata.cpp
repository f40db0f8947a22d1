/*
 * Maps unit systems to their stored texts and back; both directions must use the same spellings,
 * or a written row would not read back.
 */
#include "types/metadata.hpp"

namespace kestrelbay {

std::string_view unit_system_text(UnitSystem unit_system) {
  switch (unit_system) {
    case UnitSystem::NaturalUnits: return "natural_units";
    case UnitSystem::ComponentBase: return "component_base";
  }
  return "natural_units";
}

std::optional<UnitSystem> unit_system_from_text(std::string_view text) {
  if (text == "natural_units") return UnitSystem::NaturalUnits;
  if (text == "component_base") return UnitSystem::ComponentBase;
  return std::nullopt;
}

}  // namespace kestrelbay
