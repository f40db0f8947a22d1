/*
 * Checks what storage returns against what the catalog expects and reports disagreement as
 * integrity errors, while out-of-range windows and mixed blocks become invalid-parameter errors.
 * The integrity check has two layers: one overload reads arrays in bounded groups, hashes each
 * group together and collects a digest or an error per check, then hands these to the other
 * overload, which compares them with the recorded hashes and words the findings. No state is kept
 * between calls.
 */
#include "storage/common/backend_support.hpp"

#include <fmt/format.h>

#include "codec/parallel_hash.hpp"

#include "types/text.hpp"

namespace kestrelbay {

namespace {

std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Product of the extents times a starting factor, or none on overflow.
std::optional<std::uint64_t> checked_product(std::span<const std::uint64_t> extents,
                                             std::uint64_t init) {
  // With no extents the result is init itself, so an axis at either end of a shape needs no
  // special case in extract_window_block.
  std::uint64_t r = init;
  for (std::uint64_t e : extents) {
    auto next = checked_mul(r, e);
    if (!next) return std::nullopt;
    r = *next;
  }
  return r;
}

}  // namespace

Result<void> check_dtype(const ContentHash& hash, Dtype stored, Dtype expected) {
  if (stored == expected) return {};
  return fail(CoreError::integrity(fmt::format("array {} is stored as {} but the catalog says {}",
                                               hash_hex(hash), stored.name(), expected.name())));
}

Result<Timestamp> timestamp_from_millis(std::int64_t millis) {
  auto ts = Timestamp::from_millis(millis);
  if (!ts) {
    return fail(CoreError::integrity(
        fmt::format("stored timestamp {} ms is outside the representable range", millis)));
  }
  return *ts;
}

CoreError slice_out_of_bounds(std::uint64_t start, unsigned __int128 end, std::uint64_t length) {
  return CoreError::invalid(
      fmt::format("slice {}..{} out of bounds for length {}", start, end, length));
}

Result<void> check_index_count(std::size_t hashes, std::size_t indices) {
  if (hashes == indices) return {};
  return fail(CoreError::integrity(
      fmt::format("read_indices_into got {} hashes and {} indices", hashes, indices)));
}

Result<TypedArray> make_array(Dtype dtype, std::vector<std::uint64_t> shape, ArrayBytes bytes) {
  auto array = TypedArray::adopt(dtype, std::move(shape), std::move(bytes));
  if (!array) return fail(CoreError::integrity(std::move(array).error()));
  // Moved out of the result; returning *array as it is would copy the array.
  return std::move(*array);
}

std::vector<std::int64_t> timestamps_to_millis(std::span<const Timestamp> timestamps) {
  std::vector<std::int64_t> millis;
  millis.reserve(timestamps.size());
  for (const Timestamp& t : timestamps) millis.push_back(t.to_millis());
  return millis;
}

Result<void> extract_window_block(const TypedArray& array, std::uint64_t count_axis,
                                  std::uint64_t window_start, std::uint64_t window_count,
                                  ByteBuffer& out) {
  const auto& shape = array.shape();
  if (count_axis >= shape.size()) {
    return fail(CoreError::integrity(fmt::format("count axis {} out of bounds for shape {}",
                                                 count_axis, format_shape(shape))));
  }
  const std::uint64_t axis_len = shape[count_axis];
  std::uint64_t end = 0;
  // A window may end exactly at axis_len. The bounds are tested before the empty-window return
  // below, so a window of count 0 that starts past the axis still fails.
  if (__builtin_add_overflow(window_start, window_count, &end) || end > axis_len) {
    return fail(CoreError::invalid(fmt::format(
        "window block {}..{} out of bounds for axis length {}", window_start,
        static_cast<unsigned __int128>(window_start) + window_count, axis_len)));
  }
  if (window_count == 0 || array.bytes().empty()) return {};

  const std::span<const std::uint64_t> extents(shape);
  // The bytes are seen as outer blocks of axis_len windows of inner bytes each. For shape 2 x 5 x
  // 3 of 8-byte elements with count_axis 1, outer is 2 and inner is 3 * 8 = 24.
  const auto outer = checked_product(extents.first(count_axis), 1);
  const auto inner = checked_product(extents.subspan(count_axis + 1), array.dtype().size());
  std::optional<std::uint64_t> total;
  if (outer && inner) total = checked_product(std::array{window_count, *inner}, *outer);
  if (!total) {
    return fail(CoreError::invalid(fmt::format(
        "window block {}..{} of shape {} needs more bytes than usize can hold", window_start,
        end, format_shape(shape))));
  }
  // Cannot overflow: total is run times outer, it passed the check above, and outer is at least 1
  // because the array holds bytes.
  const std::uint64_t run = window_count * *inner;
  const std::uint8_t* data = array.bytes().data();
  out.reserve(out.size() + *total);
  for (std::uint64_t o = 0; o < *outer; ++o) {
    // One contiguous run is copied per outer block. In the example above, windows 1..3 give a run
    // of 48 bytes, taken at offset (0 * 5 + 1) * 24 = 24 and then at (1 * 5 + 1) * 24 = 144, which
    // makes the total of 96.
    const std::uint8_t* begin = data + (o * axis_len + window_start) * *inner;
    out.insert(out.end(), begin, begin + run);
  }
  return {};
}

Result<std::optional<PackedGroupKey>> packed_block_key(std::span<const TypedArray> arrays,
                                                       const Spacing& spacing) {
  // An empty block is a success without a key, which the caller can tell apart from a refused
  // block.
  if (arrays.empty()) return std::optional<PackedGroupKey>{};
  const TypedArray& first = arrays.front();
  for (std::size_t i = 1; i < arrays.size(); ++i) {
    const TypedArray& a = arrays[i];
    if (a.dtype() != first.dtype() || a.shape() != first.shape()) {
      return fail(CoreError::invalid(fmt::format(
          "packed block array {} is {} of shape {}, but the block holds {} arrays of shape {}",
          i, a.dtype().name(), format_shape(a.shape()), first.dtype().name(),
          format_shape(first.shape()))));
    }
  }
  return std::optional<PackedGroupKey>(PackedGroupKey::of(first, spacing));
}

std::vector<std::string> integrity_findings(std::span<const IntegrityCheck> checks,
                                            std::span<const Result<ContentHash>> digests,
                                            std::string_view holder) {
  std::vector<std::string> problems;
  // Checks and digests are paired by position, so a digest must sit at the index of its check.
  // Indices past the shorter span give no finding.
  for (std::size_t i = 0; i < checks.size() && i < digests.size(); ++i) {
    const ContentHash& hash = checks[i].first;
    const Result<ContentHash>& computed = digests[i];
    // A digest equal to the recorded hash adds nothing; a failed read becomes a finding and does
    // not stop the remaining checks.
    if (computed) {
      if (*computed != hash) {
        problems.push_back(fmt::format("hash mismatch: stored={} computed={}", hash_hex(hash),
                                       hash_hex(*computed)));
      }
    } else if (computed.error().kind() == CoreError::Kind::NotFound) {
      problems.push_back(fmt::format(
          "dangling reference: the catalog references array {} but the {} does not hold it",
          hash_hex(hash), holder));
    } else {
      problems.push_back(
          fmt::format("read error for array {}: {}", hash_hex(hash), computed.error().message()));
    }
  }
  return problems;
}

Result<std::vector<std::string>> integrity_findings(
    std::span<const IntegrityCheck> checks, std::string_view holder,
    const std::function<Result<TypedArray>(const ContentHash&, Dtype)>& read) {
  // The arrays are read a group at a time and each group hashed together;
  // the group's bytes are bounded, not the store's.
  constexpr std::size_t kGroupBytes = std::size_t{32} << 20;
  constexpr std::size_t kGroupArrays = 256;
  std::vector<Result<ContentHash>> digests;
  digests.reserve(checks.size());
  std::vector<Result<TypedArray>> group;
  // Advancing by the group's size always makes progress: at the start of a group both limits are
  // unmet, so at least one array is read, even one larger than kGroupBytes.
  for (std::size_t begin = 0; begin < checks.size(); begin += group.size()) {
    group.clear();
    std::size_t bytes = 0;
    // The byte limit is tested before a read, so the last array may carry the group past it.
    // Arrays of 20 MiB go in pairs: after one, 20 is below 32, and after two, 40 ends the group.
    // Failed reads add no bytes but count towards kGroupArrays.
    for (std::size_t i = begin; i < checks.size() && group.size() < kGroupArrays && bytes < kGroupBytes; ++i) {
      group.push_back(read(checks[i].first, checks[i].second));
      if (group.back()) bytes += group.back()->bytes().size();
    }
    // The pointers are taken once the group is full, since a later push_back could move its
    // elements. The group must stay unchanged until the hashes are computed.
    std::vector<const TypedArray*> read_ok;
    for (const auto& array : group) {
      if (array) read_ok.push_back(&*array);
    }
    const std::vector<ContentHash> computed = KB_TRY(codec::hash_typed_arrays(read_ok));
    std::size_t next_computed = 0;
    for (auto& array : group) {
      // The computed hashes cover only the readable arrays, so they have their own index. A group
      // of read, failed, read yields two hashes, and digests gets the first hash, the error and
      // the second hash, in step with the checks.
      if (array) digests.push_back(computed[next_computed++]);
      else digests.push_back(fail(std::move(array).error()));
    }
  }
  return integrity_findings(checks, digests, holder);
}

}  // namespace kestrelbay
