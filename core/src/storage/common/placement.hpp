#pragma once
// Where a new array goes in the array file. The rule lives here alone: the
// store applies it when it adds series, the HDF5 backend when it writes out
// a pending block, and the copy into a fresh file when it rewrites a store.
#include <cstdint>

#include "storage/common/array_writer.hpp"
#include "types/element_type.hpp"
#include "types/period.hpp"

namespace kestrelbay {

// The layout an array of the kind starts from: a forecast gets a dataset of
// its own, chunked along the axis that counts its windows (1 for
// Deterministic; 2 for Probabilistic and Scenarios, behind the percentile or
// scenario axis); every other kind is packed.
ArrayLayout layout_for_kind(TimeSeriesType kind);

// The layout a packed array finally takes. `arrays_of_key` counts the
// arrays of its packing key written together with it (itself included);
// `family_exists` says whether the key already has packed datasets or a
// pending block. A series at explicit timestamps that would found a family
// alone gets a dataset of its own instead: such keys are rarely shared, and
// a family of one only costs. Any other layout is returned as it is.
ArrayLayout settle_packed_layout(ArrayLayout layout, const Spacing& spacing,
                                 std::uint64_t arrays_of_key, bool family_exists);

}  // namespace kestrelbay
