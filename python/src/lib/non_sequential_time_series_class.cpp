/*
 * Gives the Python class its instance layout, its signature text and the members that the shared
 * series code adds.
 */
#include "series_classes.hpp"
#include "series_members.hpp"

namespace kestrelbay::py {

void describe_non_sequential_time_series_class(ClassBuilder& builder) {
  builder.set_layout<NonSequentialTimeSeriesClass>();
  // CPython takes the text before the `--` line as the signature.
  builder.set_doc(
      "NonSequentialTimeSeries(timestamps, data, name, *, application_data=None, element_type=None, units=None, quantity_kind=None, unit_system=None, component_field=None, time_reference=None)\n--\n\n");
  add_non_sequential_time_series_members(builder);
}

}  // namespace kestrelbay::py
