#pragma once
// Columns of a packed dataset [rows, slots, e...] decoded straight from its
// stored chunks.
//
// The dataset is chunked by whole rows, so every asked column needs every
// chunk inflated. What need not be done is the rest: with the shuffle
// filter, byte b of element i of a chunk sits at b * n + i (n the chunk's
// element count), so only the asked elements are unshuffled, and they go
// straight to their column's rows. The chunks are shared out on the worker
// pool as contiguous runs, and the rows a worker writes are its own. Only
// the chunk lookups run under the library lock: a worker looks up the
// chunks of its next run and starts the disk on them, then reads the bytes
// of its current run outside the lock and decodes them, so that reads from
// the disk overlap with each other and with decoding.
#include <hdf5.h>

#include <cstdint>
#include <span>
#include <string>

#include "storage/hdf5/decoded_cache.hpp"
#include "types/error.hpp"

namespace kestrelbay::hdf5 {

// Where the rows of one column go: shape.rows cells, contiguous.
struct ColumnTarget {
  std::uint64_t column = 0;
  std::uint8_t* rows = nullptr;
};

// Decodes the columns of `targets` (ascending, distinct, each below
// shape.slots) into their rows; chunks never written read as zeros. Answers
// false, having written nothing, when the dataset is not one this path
// decodes (the direct chunk path is off, its type, fill or filters are not
// the codec's, or its chunks do not span whole rows); the caller reads it
// through regions instead. The caller must not hold the library lock (the
// workers take it to fetch chunks).
Result<bool> decode_packed_columns(hid_t dataset, const std::string& name, const PackedShape& shape,
                                   std::span<const ColumnTarget> targets);

}  // namespace kestrelbay::hdf5
