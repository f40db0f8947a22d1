#pragma once
// The members of the six series classes: constructors, attribute getters,
// len(), repr(), equality, decoded_values(), from_values / from_timestamps and
// the step-function lookups of PersistentTimeSeries. Each describe function of
// a series class calls its add function once, after set_layout and set_doc.
#include "binding.hpp"

namespace kestrelbay::py {

void add_single_time_series_members(ClassBuilder& builder);
void add_non_sequential_time_series_members(ClassBuilder& builder);
void add_persistent_time_series_members(ClassBuilder& builder);
void add_deterministic_members(ClassBuilder& builder);
void add_probabilistic_members(ClassBuilder& builder);
void add_scenarios_members(ClassBuilder& builder);

}  // namespace kestrelbay::py
