/*
 * Sets up the Python class's layout and doc text, then leaves its members to the shared series
 * code.
 */
#include "series_classes.hpp"
#include "series_members.hpp"

namespace kestrelbay::py {

void describe_persistent_time_series_class(ClassBuilder& builder) {
  builder.set_layout<PersistentTimeSeriesClass>();
  // The `--` line parts the signature from the prose, which is all that `__doc__` shows.
  builder.set_doc(
      "PersistentTimeSeries(timestamps, data, name, *, application_data=None, element_type=None, units=None, quantity_kind=None, unit_system=None, component_field=None, time_reference=None)\n--\n\n"
      "A sparse step function: breakpoints plus one value each, holding the last value until the "
      "next breakpoint.");
  add_persistent_time_series_members(builder);
}

}  // namespace kestrelbay::py
