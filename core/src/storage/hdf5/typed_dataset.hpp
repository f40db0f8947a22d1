#pragma once
// Creation of the typed, fixed-size datasets of the array file: element type
// per dtype, storage layout (compact, contiguous or chunked) and the filter
// pipeline of the file's compression policy.
#include <hdf5.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "storage/common/backend.hpp"
#include "storage/hdf5/h5_handle.hpp"
#include "types/element_type.hpp"
#include "types/error.hpp"

namespace kestrelbay::hdf5 {

// The largest raw-data size (56 KiB) for which an unchunked dataset is made
// compact; writers use the same limit to decide when to pass no chunk shape.
inline constexpr std::uint64_t COMPACT_LIMIT_BYTES = 57'344;

// The native HDF5 type of a dtype (bool is unsigned 8-bit). A library-owned
// identifier: never closed. The caller holds the library lock.
hid_t memory_type(Dtype dtype);

// Creates the dataset `name` in `parent` with the dtype's element type and
// fixed extents `dims` (scalar when empty). With `chunk`, the dataset is
// chunked with exactly those extents and filtered by `policy`; without, it is
// unfiltered, compact up to COMPACT_LIMIT_BYTES and contiguous otherwise.
// Object time tracking is off. Every failure is IntegrityError "hdf5: {}".
Result<H5Id> create_typed_dataset(hid_t parent, std::string_view name, Dtype dtype,
                                  std::span<const std::uint64_t> dims,
                                  std::optional<std::span<const std::uint64_t>> chunk,
                                  CompressionPolicy policy);

}  // namespace kestrelbay::hdf5
