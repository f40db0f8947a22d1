/*
 * Gives the Scenarios class its layout, docstring and members through the builder.
 */
#include "series_classes.hpp"
#include "series_members.hpp"

namespace kestrelbay::py {

void describe_scenarios_class(ClassBuilder& builder) {
  builder.set_layout<ScenariosClass>();
  // CPython reads the part before the "--" line as the type's __text_signature__, leaving __doc__
  // empty.
  builder.set_doc(
      "Scenarios(initial_timestamp, resolution, horizon, interval, count, data, name, *, application_data=None, element_type=None, units=None, quantity_kind=None, unit_system=None, component_field=None, time_reference=None)\n--\n\n");
  add_scenarios_members(builder);
}

}  // namespace kestrelbay::py
