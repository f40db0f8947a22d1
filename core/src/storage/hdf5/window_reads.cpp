// Blocks of forecast windows and single windows into a reader's reusable
// buffers.
#include <fmt/format.h>

#include "log/log.hpp"
#include "storage/hdf5/hdf5_backend.hpp"
#include "storage/hdf5/region.hpp"
#include "types/text.hpp"

namespace kestrelbay {

using namespace hdf5;

namespace {

// The count axis must be an axis of the shape, and the block must end within
// it (the end is computed wide, so a sum past 2^64 - 1 is out of bounds too).
Result<void> check_block(std::span<const std::uint64_t> shape, std::uint64_t count_axis,
                         std::uint64_t window_start, std::uint64_t len) {
  // A bad axis is an integrity error, whereas a block past the end is invalid input; callers can
  // tell the two apart.
  if (count_axis >= shape.size()) {
    return fail(CoreError::integrity(fmt::format("count axis {} out of bounds for shape {}",
                                                 count_axis, format_shape(shape))));
  }
  const unsigned __int128 end = static_cast<unsigned __int128>(window_start) + len;
  const std::uint64_t extent = shape[static_cast<std::size_t>(count_axis)];
  // The end is exclusive and may equal the extent. With 10 windows, start 8 and len 2 pass, len 3
  // fails, and the empty block at start 10 passes.
  if (end > extent) {
    return fail(CoreError::invalid(fmt::format(
        "window block {}..{} out of bounds for axis length {}", window_start, end, extent)));
  }
  return {};
}

}  // namespace

// Serves the block from wherever the index places the array: a column of a packed dataset, a
// standalone dataset, or a pending block. Each path checks the dtype and then the bounds before it
// copies bytes, and the lock is held throughout because the index, caches and handles are shared.
Result<void> Hdf5Backend::read_window_block_into(const ContentHash& hash, Dtype expected,
                                                 std::uint64_t count_axis,
                                                 std::uint64_t window_start, std::uint64_t len,
                                                 ByteBuffer& out) {
  KB_SPAN(span, log::Level::Info, kHdf5LogTarget, "read_window_block_into",
          {"dtype", log::Debug{std::string(expected.debug_name())}}, {"len", len},
          {"count_axis", count_axis}, {"window_start", window_start});
  std::lock_guard guard(mutex_);
  // Cleared before the lookup, so a miss leaves an empty buffer and not the bytes of the previous
  // read. The pending and cached paths hand this emptied buffer on.
  out.clear();
  auto found = index_.find(hash);
  if (found == index_.end()) return fail(CoreError::not_found());

  if (const auto* packed = std::get_if<PackedLocation>(&found->second)) {
    auto record_it = packed_.find(*packed->dataset);
    if (record_it == packed_.end()) {
      return fail(CoreError::integrity(fmt::format("dataset {} missing", *packed->dataset)));
    }
    const PackedDataset& record = record_it->second;
    KB_TRY_VOID(check_dtype(hash, record.dtype, expected));
    // The shape as callers see it: rows first, then the element axes. The packed dataset has one
    // more axis for its columns, which count_axis does not count.
    std::vector<std::uint64_t> shape{record.rows};
    shape.insert(shape.end(), record.element_shape.begin(), record.element_shape.end());
    KB_TRY_VOID(check_block(shape, count_axis, window_start, len));
    // A column that is already decoded is copied into an array of its own and cut in memory, which
    // spares the file read.
    if (const DecodedColumns* cached = decoded_.find(*packed->dataset, packed->column)) {
      const auto column = cached->column(packed->column);
      auto array = TypedArray::create(record.dtype, shape,
                                      std::vector<std::uint8_t>(column.begin(), column.end()));
      if (!array) return fail(CoreError::integrity(std::move(array).error()));
      return extract_window_block(*array, count_axis, window_start, len, out);
    }
    RegionSelection selection;
    selection.reserve(shape.size() + 1);
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
      // The sum cannot wrap, since check_block has shown that it lies within the axis.
      const AxisRange range = axis == count_axis ? AxisRange{window_start, window_start + len}
                                                 : AxisRange{0, shape[axis]};
      selection.push_back(range);
      // The column axis is second in the file. For 8,760 rows of shape {24} in column 3, count
      // axis 0, start 10 and len 2, the selection is 10..12, 3..4, 0..24.
      if (axis == 0) selection.push_back({packed->column, packed->column + 1});
    }
    const hid_t dataset = KB_TRY(open_dataset_cached_locked(*packed->dataset));
    auto bytes = KB_TRY(read_region(dataset, record.dtype, selection));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }

  if (const auto* standalone = std::get_if<StandaloneLocation>(&found->second)) {
    // The handle comes from the backend's cache of open datasets and must not be closed here.
    const hid_t dataset = KB_TRY(open_dataset_cached_locked(standalone->dataset));
    KB_TRY_VOID(check_stored_dtype(dataset, hash, expected));
    const auto shape = dataset_extents(dataset);
    // The extents were read from the file, so a count axis that does not fit them is caught before
    // slice_ranges uses it.
    KB_TRY_VOID(check_block(shape, count_axis, window_start, len));
    auto selection = KB_TRY(slice_ranges(shape, static_cast<std::size_t>(count_axis),
                                         window_start, len));
    auto bytes = KB_TRY(read_region(dataset, expected, selection));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }

  // The two tests above leave this as the remaining case; std::get would throw if the variant held
  // anything else.
  const auto& pending = std::get<PendingLocation>(found->second);
  const TypedArray* array = KB_TRY(pending_array_locked(hash, pending.group, pending.position));
  KB_TRY_VOID(check_dtype(hash, array->dtype(), expected));
  KB_TRY_VOID(check_block(array->shape(), count_axis, window_start, len));
  return extract_window_block(*array, count_axis, window_start, len, out);
}

Result<void> Hdf5Backend::read_window_into(const ContentHash& hash, Dtype expected,
                                           std::uint64_t start, std::uint64_t len,
                                           ByteBuffer& out) {
  // Added in 128 bits, because a 64-bit sum could wrap to a small end and make an impossible range
  // look valid.
  const unsigned __int128 end = static_cast<unsigned __int128>(start) + len;
  auto slice = KB_TRY(get_slice_wide(hash, expected, start, end));
  // Cleared after the slice has succeeded, so a failed read leaves the caller's buffer as it was,
  // unlike in read_window_block_into. This method takes no lock itself.
  out.clear();
  const auto& bytes = slice.bytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

}  // namespace kestrelbay
