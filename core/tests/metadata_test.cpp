#include <gtest/gtest.h>

#include <string>

#include "types/metadata.hpp"

namespace kestrelbay {
namespace {

TEST(UnitSystem, StoredSpellings) {
  for (UnitSystem u : {UnitSystem::NaturalUnits, UnitSystem::ComponentBase}) {
    EXPECT_EQ(unit_system_from_text(unit_system_text(u)), u);
  }
  EXPECT_EQ(unit_system_text(UnitSystem::NaturalUnits), "natural_units");
  EXPECT_EQ(unit_system_text(UnitSystem::ComponentBase), "component_base");
  // The exchanged upper-case spelling and any near miss are not stored texts.
  for (std::string text : {"NATURAL_UNITS", "Natural_units", "natural_units ", "component base",
                           "", "natural"}) {
    EXPECT_FALSE(unit_system_from_text(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kestrelbay
