/*
 * Fills in the Python type Deterministic: layout, docstring, then shared members.
 */
#include "series_classes.hpp"
#include "series_members.hpp"

namespace kestrelbay::py {

void describe_deterministic_class(ClassBuilder& builder) {
  builder.set_layout<DeterministicClass>();
  // CPython exposes the first line, up to the "--" and blank line, as __text_signature__.
  builder.set_doc(
      "Deterministic(initial_timestamp, resolution, horizon, interval, count, data, name, *, application_data=None, element_type=None, units=None, quantity_kind=None, unit_system=None, component_field=None, time_reference=None)\n--\n\n");
  add_deterministic_members(builder);
}

}  // namespace kestrelbay::py
