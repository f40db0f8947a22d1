/*
 * Builds typed arrays, hands out their memory and copies parts of them, keeping shape and byte
 * length in step. Construction runs through one chain: from_raw checks the value count and copies
 * into a vector, create wraps that vector as ArrayBytes, and adopt calls check_shape before it
 * uses the private constructor. Sizes are worked out with overflow checks, elements first and
 * bytes from them, so later code may multiply extents unchecked. Copies of an array share one
 * ArrayBytes, so release_storage looks at the holder count before it gives the memory away.
 */
#include "types/array.hpp"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "types/text.hpp"

namespace kestrelbay {

// Elements are held little-endian; typed values are copied as they lie in
// memory.
static_assert(std::endian::native == std::endian::little);

// The static is filled on the first call and reused afterwards, so the system is asked once per
// process.
std::uint64_t memory_ceiling_bytes() {
  static const std::uint64_t ceiling = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure; the largest 64-bit value then stands for no ceiling, so an
    // unknown memory size refuses nothing that can be counted.
    if (pages <= 0 || page_size <= 0) return UINT64_MAX;
    std::uint64_t bytes;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages),
                               static_cast<std::uint64_t>(page_size), &bytes)) {
      return UINT64_MAX;
    }
    return bytes;
  }();
  return ceiling;
}

bool fits_in_memory(std::uint64_t count, std::uint64_t item_bytes) {
  std::uint64_t bytes;
  // An overflowing product counts as not fitting, and the short circuit keeps the wrapped value
  // from being compared.
  return !__builtin_mul_overflow(count, item_bytes, &bytes) && bytes <= memory_ceiling_bytes();
}

std::expected<std::uint64_t, std::string> TypedArray::element_count_of(
    std::span<const std::uint64_t> shape) {
  std::uint64_t count = 1;
  // Extents are multiplied in order and each step is checked, so {2^40, 2^40, 0} is refused at the
  // second extent while {0, 2^40, 2^40} gives 0. element_count() multiplies in the same order and
  // so cannot wrap on a shape accepted here.
  for (std::uint64_t extent : shape) {
    if (__builtin_mul_overflow(count, extent, &count)) {
      return std::unexpected(fmt::format("TypedArray: shape {} has more elements than usize can hold",
                                         format_shape(shape)));
    }
  }
  return count;
}

std::expected<std::uint64_t, std::string> TypedArray::byte_count_of(
    Dtype dtype, std::span<const std::uint64_t> shape) {
  auto count = element_count_of(shape);
  if (!count) return std::unexpected(std::move(count).error());
  std::uint64_t bytes;
  if (__builtin_mul_overflow(*count, static_cast<std::uint64_t>(dtype.size()), &bytes)) {
    return std::unexpected(fmt::format("TypedArray: shape {} of {} needs more bytes than usize can hold",
                                       format_shape(shape), dtype.name()));
  }
  return bytes;
}

std::expected<void, std::string> TypedArray::check_shape(Dtype dtype,
                                                         std::span<const std::uint64_t> shape,
                                                         std::size_t byte_length) {
  auto expected = byte_count_of(dtype, shape);
  if (!expected) return std::unexpected(std::move(expected).error());
  if (static_cast<std::uint64_t>(byte_length) != *expected) {
    return std::unexpected(fmt::format("TypedArray: {} bytes does not match shape {} dtype {} ({} expected)",
                                       byte_length, format_shape(shape), dtype.name(),
                                       *expected));
  }
  return {};
}

ArrayBytes ArrayBytes::for_writing(std::size_t size) {
  // A buffer that tests false means the arena did not serve this size, and the vector takes over.
  if (ArenaBuffer buffer = ArenaBuffer::allocate(size)) return ArrayBytes(std::move(buffer));
  return ArrayBytes(std::vector<std::uint8_t>(size));
}

ArrayBytes ArrayBytes::copy_of(std::span<const std::uint8_t> bytes) {
  if (ArenaBuffer buffer = ArenaBuffer::copy_of(bytes)) return ArrayBytes(std::move(buffer));
  return ArrayBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> ArrayBytes::release_vector() && {
  if (!arena_) return std::move(vector_);
  std::vector<std::uint8_t> out(arena_.data(), arena_.data() + arena_.size());
  // Resetting the buffer leaves this object empty, as the vector path does, instead of still
  // holding bytes it has handed out.
  arena_ = ArenaBuffer();
  return out;
}

std::expected<TypedArray, std::string> TypedArray::create(Dtype dtype,
                                                          std::vector<std::uint64_t> shape,
                                                          std::vector<std::uint8_t> bytes) {
  return adopt(dtype, std::move(shape), ArrayBytes(std::move(bytes)));
}

std::expected<TypedArray, std::string> TypedArray::adopt(Dtype dtype, std::vector<std::uint64_t> shape,
                                                         ArrayBytes bytes) {
  // The check only borrows the shape, so it must come before the move on the success path.
  auto ok = check_shape(dtype, shape, bytes.size());
  if (!ok) return std::unexpected(std::move(ok).error());
  return TypedArray(dtype, std::move(shape), std::move(bytes));
}

std::expected<TypedArray, std::string> TypedArray::from_raw(Dtype dtype,
                                                            std::vector<std::uint64_t> shape,
                                                            const void* data, std::size_t count,
                                                            std::size_t element_size) {
  auto expected = element_count_of(shape);
  if (!expected) return std::unexpected(std::move(expected).error());
  // Compared in elements, not bytes, so the message can speak of values; create checks the byte
  // length again below.
  if (static_cast<std::uint64_t>(count) != *expected) {
    return std::unexpected(fmt::format("TypedArray::from_slice: {} values does not match shape {} ({} expected)",
                                       count, format_shape(shape), *expected));
  }
  // count values already sit in memory, so count * element_size fits.
  std::vector<std::uint8_t> bytes(count * element_size);
  // An empty vector or span may have a null data pointer, which memcpy must not be given even for
  // zero bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), data, bytes.size());
  return create(dtype, std::move(shape), std::move(bytes));
}

ArrayBytes TypedArray::release_storage() && {
  // The pointer is taken out before the reset, so the elements survive in this local while the
  // array becomes a valid empty one.
  std::shared_ptr<ArrayBytes> held = std::move(bytes_);
  *this = TypedArray();
  if (!held) return {};
  // Another array still reads these bytes, so the caller gets its own copy and the shared ones
  // stay unchanged.
  if (held.use_count() != 1) return ArrayBytes::copy_of(held->span());
  // The last holder: every other one's reads happened before its count
  // went, and the bytes may now change hands (and be written).
  std::atomic_thread_fence(std::memory_order_acquire);
  return std::move(*held);
}

std::uint64_t TypedArray::element_count() const {
  std::uint64_t count = 1;
  for (std::uint64_t extent : shape_) count *= extent;
  return count;
}

std::expected<TypedArray, std::string> TypedArray::row(std::uint64_t index) const {
  // An array without axes counts as having no steps, so each index is refused and begin() + 1
  // below is never formed on an empty shape.
  const std::uint64_t steps = shape_.empty() ? 0 : shape_[0];
  if (index >= steps) {
    return std::unexpected(fmt::format("step index {} is past the array's {} steps", index, steps));
  }
  std::vector<std::uint64_t> step_shape(shape_.begin() + 1, shape_.end());
  auto step_bytes = byte_count_of(dtype_, step_shape);
  if (!step_bytes) return std::unexpected(std::move(step_bytes).error());
  // index < steps and the whole array fits, so the offsets cannot wrap.
  const std::uint64_t offset = index * *step_bytes;
  // Fetched first because the local vector declared next hides the bytes() method.
  const std::span<const std::uint8_t> held = bytes();
  std::vector<std::uint8_t> bytes(held.begin() + static_cast<std::ptrdiff_t>(offset),
                                  held.begin() + static_cast<std::ptrdiff_t>(offset + *step_bytes));
  return create(dtype_, std::move(step_shape), std::move(bytes));
}

std::expected<std::vector<double>, std::string> TypedArray::as_f64_values() const {
  if (dtype_ != Dtype::F64) {
    return std::unexpected(fmt::format("expected {}, got {}", Dtype(Dtype::F64).name(), dtype_.name()));
  }
  const std::span<const std::uint8_t> held = bytes();
  // The division is exact, since the invariant makes the length a multiple of the f64 size.
  std::vector<double> values(held.size() / sizeof(double));
  if (!values.empty()) std::memcpy(values.data(), held.data(), values.size() * sizeof(double));
  return values;
}

Result<std::vector<AxisRange>> slice_ranges(std::span<const std::uint64_t> shape,
                                            std::size_t axis, std::uint64_t start,
                                            std::uint64_t length) {
  if (axis >= shape.size()) {
    return fail(CoreError::invalid(
        fmt::format("axis {} is not an axis of shape {}", axis, format_shape(shape))));
  }
  std::uint64_t end;
  // Only wrap-around is refused here; the end is not compared with the axis extent.
  if (__builtin_add_overflow(start, length, &end)) {
    return fail(CoreError::invalid(fmt::format(
        "slice of {} starting at {} on axis {} runs past the largest 64-bit index", length, start,
        axis)));
  }
  std::vector<AxisRange> ranges;
  ranges.reserve(shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // Shape {10, 4} with axis 0, start 3 and length 5 gives [3, 8) and [0, 4).
    ranges.push_back(i == axis ? AxisRange{start, end} : AxisRange{0, shape[i]});
  }
  return ranges;
}

}  // namespace kestrelbay
