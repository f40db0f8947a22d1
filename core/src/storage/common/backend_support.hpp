#pragma once
// Checks, error texts and conversions that both backends share, so that the
// in-memory and the HDF5 backend answer alike.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/common/backend.hpp"

namespace kestrelbay {

// The findings of verify_integrity, in the order of the checks, from the
// digest of each check's array as read back (or why it could not be read:
// NotFound is a dangling reference), for a backend whose store is called
// `holder` in the dangling-reference text ("array file", "array store").
std::vector<std::string> integrity_findings(std::span<const IntegrityCheck> checks,
                                            std::span<const Result<ContentHash>> digests,
                                            std::string_view holder);
// The same for a backend whose array reads are `read`, one array at a time.
Result<std::vector<std::string>> integrity_findings(
    std::span<const IntegrityCheck> checks, std::string_view holder,
    const std::function<Result<TypedArray>(const ContentHash&, Dtype)>& read);

// Succeeds when stored == expected; otherwise IntegrityError
// "array {hash} is stored as {stored} but the catalog says {expected}".
Result<void> check_dtype(const ContentHash& hash, Dtype stored, Dtype expected);

// InvalidParameter "slice {start}..{end} out of bounds for length {length}";
// end is wide so that a sum past 2^64 - 1 is shown as it is.
CoreError slice_out_of_bounds(std::uint64_t start, unsigned __int128 end, std::uint64_t length);

// Succeeds when read_indices_into got as many indices as hashes; otherwise
// IntegrityError "read_indices_into got {hashes} hashes and {indices} indices".
Result<void> check_index_count(std::size_t hashes, std::size_t indices);

// A TypedArray of bytes read back from storage; IntegrityError when the
// bytes do not fit the shape.
Result<TypedArray> make_array(Dtype dtype, std::vector<std::uint64_t> shape, ArrayBytes bytes);

// Timestamps in their stored form: milliseconds since 1970-01-01 UTC, the
// sub-millisecond part floored.
std::vector<std::int64_t> timestamps_to_millis(std::span<const Timestamp> timestamps);

// A stored timestamp (milliseconds since 1970-01-01 UTC, floor division) as a
// Timestamp; IntegrityError when it lies outside the representable range.
Result<Timestamp> timestamp_from_millis(std::int64_t millis);

// Appends to out the windows window_start..window_start+window_count along
// count_axis of array, every other axis whole, row-major. The caller empties
// out first. IntegrityError for an axis outside the shape, InvalidParameter
// for a block outside the axis.
Result<void> extract_window_block(const TypedArray& array, std::uint64_t count_axis,
                                  std::uint64_t window_start, std::uint64_t window_count,
                                  ByteBuffer& out);

// The key of a packed block: taken from the first array, with every array
// checked against it (the same dtype and the same shape, so first extent and
// element shape agree), so that an array of another shape is refused with
// InvalidParameter instead of being stored in a column that does not fit it.
// No arrays: none.
Result<std::optional<PackedGroupKey>> packed_block_key(std::span<const TypedArray> arrays,
                                                       const Spacing& spacing);

}  // namespace kestrelbay
