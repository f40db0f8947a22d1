/*
 * Keeps arrays and timestamp vectors in hash tables in memory and answers the storage interface
 * from them. Puts take effect at once, so nothing is ever pending and the flush calls have no work
 * to do. Row reads go through slice_rows, which checks type and bounds and cuts the bytes, while
 * window blocks are cut by extract_window_block. Removed hashes are remembered in freed_ until
 * compact() counts and forgets them, or until the same array is put again. No method takes a lock.
 */
#include "storage/memory/memory_backend.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace kestrelbay {

namespace {

std::uint64_t mix(std::uint64_t x) {
  // splitmix64 finaliser
  x ^= x >> 30;
  // Each step, an xor with a shifted copy or a product with an odd constant, can be undone in 64
  // bits, so distinct inputs keep distinct results.
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

// Uses the first 16 bytes of the content hash. Hashes that agree there collide and are told apart
// by the table's equality test. The inner mix runs before the second half is added, so swapping
// the halves changes the result.
std::size_t MemoryBackend::KeyedHash::operator()(const ContentHash& hash) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, hash.bytes.data(), sizeof a);
  std::memcpy(&b, hash.bytes.data() + sizeof a, sizeof b);
  return static_cast<std::size_t>(mix(mix(a ^ k0) ^ b ^ k1));
}

MemoryBackend::KeyedHash MemoryBackend::random_hash() {
  std::random_device device;
  auto draw = [&device] {
    // random_device returns 32-bit values on the usual platforms, so two draws are joined to fill
    // a 64-bit key.
    return (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
  };
  KeyedHash h;
  h.k0 = draw();
  h.k1 = draw();
  return h;
}

// Each table draws its own keys, so the same hash lands in unrelated buckets in each and iteration
// order differs between instances.
MemoryBackend::MemoryBackend()
    : arrays_(0, random_hash()), freed_(0, random_hash()), timestamps_(0, random_hash()) {}

Result<bool> MemoryBackend::put_array(const ContentHash& hash, const TypedArray& array,
                                      const Spacing& /*spacing*/, const ArrayLayout& /*layout*/,
                                      WriteMode /*mode*/) {
  // Done before the duplicate test: a hash that is stored again no longer counts as a freed slot.
  // Together with remove_array this keeps arrays_ and freed_ disjoint.
  freed_.erase(hash);
  // False means the hash was known and the stored array stays; the new one is not compared with
  // it.
  if (arrays_.contains(hash)) return false;
  arrays_.emplace(hash, array);
  return true;
}

bool MemoryBackend::has_pending_group(Dtype, std::span<const std::uint64_t>, std::uint64_t,
                                      const Spacing&) {
  // put_array stores directly whatever the mode, so no group can be waiting.
  return false;
}

Result<std::vector<bool>> MemoryBackend::put_packed_block(std::span<const ContentHash> hashes,
                                                          std::span<const TypedArray> arrays,
                                                          const Spacing& spacing,
                                                          WriteMode mode) {
  // Entries beyond the shorter of the two spans are ignored.
  const std::size_t pairs = std::min(hashes.size(), arrays.size());
  // Refuse a block whose arrays do not share one key before anything is
  // stored, as the file backend would have to.
  KB_TRY(packed_block_key(arrays.first(pairs), spacing));
  std::vector<bool> stored;
  stored.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    // Goes through put_array one by one, so a hash that appears twice in a block yields true and
    // then false.
    stored.push_back(KB_TRY(put_array(hashes[i], arrays[i], spacing, ArrayLayout::packed(), mode)));
  }
  return stored;
}

Result<void> MemoryBackend::flush_pending_blocks() { return {}; }

Result<TypedArray> MemoryBackend::get_array(const ContentHash& hash, Dtype expected) {
  auto it = arrays_.find(hash);
  if (it == arrays_.end()) return fail(CoreError::not_found());
  // A stored array is not converted to the requested dtype; a mismatch is an error.
  KB_TRY_VOID(check_dtype(hash, it->second.dtype(), expected));
  return it->second;
}

Result<std::vector<TypedArray>> MemoryBackend::read_arrays(std::span<const ContentHash> hashes,
                                                           std::span<const Dtype> dtypes) {
  const std::size_t pairs = std::min(hashes.size(), dtypes.size());
  std::vector<TypedArray> out;
  out.reserve(pairs);
  // The first missing hash or wrong dtype fails the whole call, and the arrays gathered so far are
  // dropped.
  for (std::size_t i = 0; i < pairs; ++i) out.push_back(KB_TRY(get_array(hashes[i], dtypes[i])));
  return out;
}

Result<TypedArray> MemoryBackend::slice_rows(const ContentHash& hash, Dtype expected,
                                             std::uint64_t start, unsigned __int128 end) {
  auto it = arrays_.find(hash);
  if (it == arrays_.end()) return fail(CoreError::not_found());
  const TypedArray& stored = it->second;
  KB_TRY_VOID(check_dtype(hash, stored.dtype(), expected));
  const auto& shape = stored.shape();
  const std::uint64_t n = shape.empty() ? 0 : shape.front();
  // The wide end is compared before it is narrowed, so the cast below loses nothing. start == end
  // is allowed up to n and gives an empty slice.
  if (end < start || end > n) return fail(slice_out_of_bounds(start, end, n));
  const auto rows = static_cast<std::uint64_t>(end) - start;

  // A shape without extents holds no rows; its slice (0..0) has one axis.
  std::vector<std::uint64_t> out_shape{rows};
  if (!shape.empty()) out_shape.insert(out_shape.end(), shape.begin() + 1, shape.end());
  std::vector<std::uint8_t> bytes;
  if (rows != 0) {
    // The stored array holds n >= 1 rows, so one row's bytes fit 64 bits.
    const std::uint64_t row = stored.bytes().size() / n;
    // Rows are contiguous along the first axis. For F32 of shape {5, 3}, rows 1..3: a row is 60 /
    // 5 = 12 bytes, so 24 bytes are copied from offset 12 and the result has shape {2, 3}.
    const auto* begin = stored.bytes().data() + start * row;
    bytes.assign(begin, begin + rows * row);
  }
  return make_array(stored.dtype(), std::move(out_shape), std::move(bytes));
}

Result<TypedArray> MemoryBackend::get_slice(const ContentHash& hash, Dtype expected,
                                            std::uint64_t start, std::uint64_t end) {
  return slice_rows(hash, expected, start, end);
}

Result<void> MemoryBackend::read_index_into(std::span<const ContentHash> hashes, Dtype expected,
                                            std::uint64_t index, ByteBuffer& out) {
  out.clear();
  // For the largest 64-bit index a narrow sum would wrap to 0; the wide one stays above the row
  // count and is refused as out of bounds.
  const unsigned __int128 end = static_cast<unsigned __int128>(index) + 1;
  for (const ContentHash& hash : hashes) {
    const TypedArray row = KB_TRY(slice_rows(hash, expected, index, end));
    // Rows are joined in the order of the hashes. If a later hash fails, the rows before it remain
    // in out, so the buffer is meaningful on success alone.
    out.insert(out.end(), row.bytes().begin(), row.bytes().end());
  }
  return {};
}

Result<void> MemoryBackend::read_indices_into(std::span<const ContentHash> hashes,
                                              Dtype expected,
                                              std::span<const std::uint64_t> indices,
                                              ByteBuffer& out) {
  // Checked before the buffer is cleared, and needed because the loop indexes both spans by the
  // number of hashes.
  KB_TRY_VOID(check_index_count(hashes.size(), indices.size()));
  out.clear();
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    // Pairs the i-th hash with the i-th index, where read_index_into uses one index for them all.
    const TypedArray row = KB_TRY(
        slice_rows(hashes[i], expected, indices[i], static_cast<unsigned __int128>(indices[i]) + 1));
    out.insert(out.end(), row.bytes().begin(), row.bytes().end());
  }
  return {};
}

Result<std::vector<std::uint64_t>> MemoryBackend::array_shape(const ContentHash& hash) {
  auto it = arrays_.find(hash);
  if (it == arrays_.end()) return fail(CoreError::not_found());
  return it->second.shape();
}

Result<void> MemoryBackend::read_window_block_into(const ContentHash& hash, Dtype expected,
                                                   std::uint64_t count_axis,
                                                   std::uint64_t window_start,
                                                   std::uint64_t window_count, ByteBuffer& out) {
  auto it = arrays_.find(hash);
  if (it == arrays_.end()) return fail(CoreError::not_found());
  KB_TRY_VOID(check_dtype(hash, it->second.dtype(), expected));
  // Cleared after the lookup and the type check, so those two failures leave the old contents. The
  // axis and the block's bounds are passed on unchecked.
  out.clear();
  return extract_window_block(it->second, count_axis, window_start, window_count, out);
}

Result<void> MemoryBackend::read_window_into(const ContentHash& hash, Dtype expected,
                                             std::uint64_t start, std::uint64_t len,
                                             ByteBuffer& out) {
  // The window is cut along the first axis. The rows are complete before out is assigned, so a
  // failure leaves the buffer unchanged.
  const TypedArray rows =
      KB_TRY(slice_rows(hash, expected, start, static_cast<unsigned __int128>(start) + len));
  out.assign(rows.bytes().begin(), rows.bytes().end());
  return {};
}

Result<void> MemoryBackend::remove_array(const ContentHash& hash) {
  // Recorded when something was really erased, so removing an unknown hash, or the same one twice,
  // does not inflate the count in compact().
  if (arrays_.erase(hash) != 0) freed_.insert(hash);
  return {};
}

Result<void> MemoryBackend::remove_arrays(std::span<const ContentHash> hashes) {
  for (const ContentHash& hash : hashes) KB_TRY_VOID(remove_array(hash));
  return {};
}

Result<bool> MemoryBackend::contains_array(const ContentHash& hash) {
  return arrays_.contains(hash);
}

Result<bool> MemoryBackend::put_timestamps(const ContentHash& hash,
                                           std::span<const Timestamp> timestamps) {
  if (timestamps_.contains(hash)) return false;
  // Kept as milliseconds, the same form the file backend writes, and converted back on each read.
  timestamps_.emplace(hash, timestamps_to_millis(timestamps));
  return true;
}

Result<std::vector<Timestamp>> MemoryBackend::get_timestamps(const ContentHash& hash) {
  auto it = timestamps_.find(hash);
  if (it == timestamps_.end()) return fail(CoreError::not_found());
  std::vector<Timestamp> out;
  out.reserve(it->second.size());
  for (std::int64_t ms : it->second) out.push_back(KB_TRY(timestamp_from_millis(ms)));
  return out;
}

Result<void> MemoryBackend::remove_timestamps(const ContentHash& hash) {
  // Timestamp vectors do not enter freed_, so compact() does not report them.
  timestamps_.erase(hash);
  return {};
}

Result<std::vector<ContentHash>> MemoryBackend::list_timestamps() {
  std::vector<ContentHash> out;
  out.reserve(timestamps_.size());
  // The order is that of the hash table; callers that need a stable order must sort.
  for (const auto& entry : timestamps_) out.push_back(entry.first);
  return out;
}

Result<ArrayPlacement> MemoryBackend::flush_array(const ContentHash& hash) {
  // There is nothing to write, but an unknown hash is still an error, so success confirms that the
  // array is held.
  if (!arrays_.contains(hash)) return fail(CoreError::not_found());
  return ArrayPlacement::in_memory();
}

Result<CompactionReport> MemoryBackend::compact() {
  CompactionReport report;
  // Storing A and B, removing both and storing A again leaves B alone in freed_, so one slot is
  // reported; a second call reports 0. The arrays themselves were already released by
  // remove_array.
  report.slots_reclaimed = freed_.size();
  freed_.clear();  // keeps its buckets
  return report;
}

FreeSlotCount MemoryBackend::free_slot_count() { return {}; }

Result<std::vector<std::string>> MemoryBackend::verify_integrity(
    std::span<const IntegrityCheck> checks) {
  // Each check reads through get_array, so a missing array or a wrong dtype reaches
  // integrity_findings as a failed read.
  return integrity_findings(checks, "array store", [this](const ContentHash& hash, Dtype dtype) {
    return get_array(hash, dtype);
  });
}

Result<void> MemoryBackend::flush() { return {}; }

// Stays empty even after write_catalog_generation, which accepts a value and discards it.
std::optional<std::string> MemoryBackend::read_catalog_generation() { return std::nullopt; }

Result<void> MemoryBackend::write_catalog_generation(std::string_view) { return {}; }

std::optional<std::string> MemoryBackend::stored_format_version() { return std::nullopt; }

bool MemoryBackend::needs_version_stamp() { return false; }

Result<void> MemoryBackend::stamp_data_format_version() { return {}; }

CompressionPolicy MemoryBackend::compression() { return CompressionPolicy::none(); }

std::uint64_t MemoryBackend::write_buffer_bytes() { return write_buffer_bytes_; }

Result<void> MemoryBackend::set_write_buffer_bytes(std::uint64_t bytes) {
  // The size is remembered so that it can be read back; it does not change how put_array stores.
  write_buffer_bytes_ = bytes;
  return {};
}

}  // namespace kestrelbay
