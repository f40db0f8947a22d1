#pragma once
// Rectangular regions of typed datasets: the one selection vocabulary of the
// backend's partial reads and writes, and the routines that apply it.
#include <hdf5.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "hash/content_hash.hpp"
#include "types/array.hpp"
#include "types/element_type.hpp"
#include "types/error.hpp"

namespace kestrelbay::hdf5 {

// One half-open range [start, end) per dataset axis, in axis order: always a
// single contiguous box (stride 1, no points, no unions). Empty for the one
// element of a scalar dataset.
using RegionSelection = std::vector<AxisRange>;

// Rows start..end of column slot c of a packed dataset [rows, slots, e...].
RegionSelection column_selection(std::uint64_t start, std::uint64_t end, std::uint64_t column,
                                 std::span<const std::uint64_t> element_extents);
// Rows start..end of a standalone dataset [rows, d...].
RegionSelection row_selection(std::uint64_t start, std::uint64_t end,
                              std::span<const std::uint64_t> further_extents);
// Rows r0..r1 of the adjacent column slots c0..c1 of a packed dataset.
RegionSelection block_selection(std::uint64_t r0, std::uint64_t r1, std::uint64_t c0,
                                std::uint64_t c1,
                                std::span<const std::uint64_t> element_extents);

// What a write asks of the caller's handles of the dataset. Close: filtered
// chunks went to the file by the direct path, which the library misreads
// through the dataset object that wrote them (chunks/chunk_io.hpp); the caller
// closes every handle of the dataset before it is read or written again,
// and does so after a failed write too, which may have written some.
enum class AfterWrite { KeepOpen, Close };

// Writes `bytes`, viewed as a row-major array of `memory_shape`, into the
// region of `dataset`. The memory shape must equal the region's extents.
Result<AfterWrite> write_region(hid_t dataset, Dtype dtype, std::span<const std::uint8_t> bytes,
                                std::span<const std::uint64_t> memory_shape,
                                const RegionSelection& selection);

// Fills rows [r0, r1) of a region, counted from its first row, into `out`
// (exactly their row-major bytes). May be called on several threads at once
// for disjoint rows, so it touches neither Python nor the library.
using RowFill =
    std::function<void(std::uint64_t r0, std::uint64_t r1, std::span<std::uint8_t> out)>;

// Writes the region from `fill`, never holding all of it: through the direct
// chunk path a few chunks of rows at a time when the region is made of whole
// chunks of rows (packed datasets written whole), otherwise in bands of rows
// of about `batch_bytes` through write_region. Either way at most about
// `batch_bytes` of the region's rows are in memory at once.
Result<AfterWrite> write_region_by_rows(hid_t dataset, Dtype dtype, const RegionSelection& selection,
                                        std::uint64_t batch_bytes, const RowFill& fill);

// The elements of the region as little-endian bytes of `dtype`, row-major.
Result<std::vector<std::uint8_t>> read_region(hid_t dataset, Dtype dtype,
                                              const RegionSelection& selection);
// The same, appended to `out` (which keeps what it held).
Result<void> read_region_into(hid_t dataset, Dtype dtype, const RegionSelection& selection,
                              std::vector<std::uint8_t>& out);

// The whole dataset as little-endian bytes of `dtype`, row-major.
Result<std::vector<std::uint8_t>> read_dataset_bytes(hid_t dataset, Dtype dtype);

// The file is untrusted input: a dataset is checked against the form its
// reader needs before anything is read or allocated for it, so that a
// rewritten, transposed or oversized dataset is an IntegrityError naming it,
// never wrong values or an allocation failure.

// Compares the dataset's stored element type with `expected` (a stored u8
// also satisfies bool). A mismatch is check_dtype's IntegrityError naming
// `hash`; a type that is none of the dtypes, or that cannot be read, is an
// IntegrityError as well.
Result<void> check_stored_dtype(hid_t dataset, const ContentHash& hash, Dtype expected);

// Checks that the dataset `name` stores elements of `dtype` (u8 for bool) and,
// when `required` is given, has exactly those extents. Answers its extents.
Result<std::vector<std::uint64_t>> check_dataset_form(
    hid_t dataset, std::string_view name, Dtype dtype,
    std::optional<std::span<const std::uint64_t>> required);

// IntegrityError naming the dataset when `shape` elements of `dtype` (what a
// read of it would allocate) do not fit in memory.
Result<void> check_fits_in_memory(std::string_view name, Dtype dtype,
                                  std::span<const std::uint64_t> shape);

// The dataset's current extents; empty when the library cannot report them.
std::vector<std::uint64_t> dataset_extents(hid_t dataset);

}  // namespace kestrelbay::hdf5
