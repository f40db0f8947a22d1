/*
 * Chooses a new array's layout in two stages: first by kind, then, for packed ones, by spacing and
 * company.
 */
#include "storage/common/placement.hpp"

namespace kestrelbay {

ArrayLayout layout_for_kind(TimeSeriesType kind) {
  switch (kind) {
    case TimeSeriesType::Deterministic: return ArrayLayout::standalone_windowed(1);
    case TimeSeriesType::Probabilistic:
    case TimeSeriesType::Scenarios: return ArrayLayout::standalone_windowed(2);
    default: return ArrayLayout::packed();
  }
}

ArrayLayout settle_packed_layout(ArrayLayout layout, const Spacing& spacing,
                                 std::uint64_t arrays_of_key, bool family_exists) {
  if (layout.kind != ArrayLayout::Kind::Packed || !spacing.is_irregular()) return layout;
  // An irregular array with arrays_of_key 1 and no family becomes standalone; with 2 it stays
  // packed.
  if (arrays_of_key > 1 || family_exists) return layout;
  return ArrayLayout::standalone();
}

}  // namespace kestrelbay
