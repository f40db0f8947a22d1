#pragma once
// Columns of a packed dataset [rows, slots, e...] decoded straight from its
// stored chunks, and written straight into them.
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
#include <vector>

#include <optional>

#include "storage/hdf5/chunks/decoded_cache.hpp"
#include "storage/hdf5/region.hpp"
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

// The columns of one dataset to decode, as for decode_packed_columns.
struct PackedDecode {
  hid_t dataset = H5I_INVALID_HID;
  const std::string* name = nullptr;
  PackedShape shape;
  std::span<const ColumnTarget> targets;
};

// decode_packed_columns of several datasets in one pass: the runs of chunks
// of them all are shared out on the worker pool together, so that datasets
// of a few chunks each (those of single adds) keep every worker as busy as
// one wide dataset does. Answers, per dataset, whether it was decoded
// (false: this path does not serve it, and nothing of it was written). A
// failure is that of the first dataset, then the first chunk, that failed;
// other datasets' targets may then hold part of their values.
Result<std::vector<bool>> decode_packed_columns_of(std::span<const PackedDecode> decodes);

// Where the rows of one written column come from: shape.rows cells,
// contiguous, or none for a column of zeros.
struct ColumnSource {
  std::uint64_t column = 0;
  const std::uint8_t* rows = nullptr;
};

// Writes the columns of `sources` (ascending, distinct, each below
// shape.slots) and leaves every other column as it is. Writing one column
// rewrites every chunk (a chunk holds whole rows), so each chunk is fetched
// and decoded once, has the written cells replaced, and is encoded and
// stored once, runs of chunks at a time on the worker pool while the caller
// hands the previous batch to the library. A `fresh` dataset (just made, no
// chunk of it ever written, so every other cell is zero) fetches nothing.
// Answers none, having written nothing, when the dataset is not one this
// path serves (as decode_packed_columns, and its filters must be optional);
// otherwise what the caller's handles must do (region.hpp). A failure may
// have stored some chunks: the caller then closes the dataset's handles as
// for Close. The caller must not hold the library lock.
//
// `known`, when given, holds every column of the dataset as the file does
// (a whole decoded entry): the other columns are then taken from it, and
// the stored chunks are only looked up (their sizes and masks), never read
// or decoded. An add into a dataset it keeps thus costs the encoding alone.
Result<std::optional<AfterWrite>> write_packed_columns(hid_t dataset, const std::string& name,
                                                       const PackedShape& shape,
                                                       std::span<const ColumnSource> sources, bool fresh,
                                                       const DecodedColumns* known = nullptr);

}  // namespace kestrelbay::hdf5
