/*
 * Binds the Python class to its layout and signature, with members supplied by the shared series
 * code.
 */
#include "series_classes.hpp"
#include "series_members.hpp"

namespace kestrelbay::py {

void describe_probabilistic_class(ClassBuilder& builder) {
  builder.set_layout<ProbabilisticClass>();
  // Nothing follows the `--` marker, so `__doc__` comes out empty.
  builder.set_doc(
      "Probabilistic(initial_timestamp, resolution, horizon, interval, count, percentiles, data, name, *, application_data=None, element_type=None, units=None, quantity_kind=None, unit_system=None, component_field=None, time_reference=None)\n--\n\n");
  add_probabilistic_members(builder);
}

}  // namespace kestrelbay::py
