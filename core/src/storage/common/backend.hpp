#pragma once
// The array half of a store: the StorageBackend interface that both backends
// implement, the small value types it passes around, and the helpers shared
// by the in-memory and the HDF5 backend.
//
// The interface is relied on by the store core, the readers and the Python
// layer. Changes are additive only; a changed signature is announced here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hash/content_hash.hpp"
#include "timestamps/timestamp.hpp"
#include "types/array.hpp"
#include "types/element_type.hpp"
#include "types/error.hpp"
#include "types/period.hpp"

namespace kestrelbay {

// How a new array is placed in the array file; chosen by the store core.
struct ArrayLayout {
  enum class Kind : std::uint8_t {
    Packed,              // one column (slot) of a packed dataset of its key
    Standalone,          // a dataset of its own
    StandaloneWindowed,  // a dataset of its own, chunked along count_axis
  };

  Kind kind = Kind::Packed;
  // The axis that counts forecast windows; meaningful for StandaloneWindowed.
  std::uint64_t count_axis = 0;

  static constexpr ArrayLayout packed() { return {Kind::Packed, 0}; }
  static constexpr ArrayLayout standalone() { return {Kind::Standalone, 0}; }
  static constexpr ArrayLayout standalone_windowed(std::uint64_t axis) {
    return {Kind::StandaloneWindowed, axis};
  }

  friend constexpr bool operator==(const ArrayLayout& a, const ArrayLayout& b) {
    return a.kind == b.kind &&
           (a.kind != Kind::StandaloneWindowed || a.count_axis == b.count_axis);
  }
};

// "Packed", "Standalone", "StandaloneWindowed { count_axis: 1 }".
std::string debug_string(const ArrayLayout& layout);

// Whether a packed write happens now or waits in the pending block of its key.
enum class WriteMode : std::uint8_t { Immediate, Deferred };

// "Immediate" or "Deferred".
std::string_view debug_name(WriteMode mode);

// The key under which arrays share packed datasets: equal keys, shared
// datasets.
struct PackedGroupKey {
  Dtype dtype{};
  std::vector<std::uint64_t> element_shape;  // extents after the first
  std::uint64_t length = 0;                  // first extent (0 without extents)
  Spacing spacing = Spacing::regular(Period());

  // The key of an array stored with the given spacing.
  static PackedGroupKey of(const TypedArray& array, const Spacing& spacing);

  friend bool operator==(const PackedGroupKey& a, const PackedGroupKey& b) = default;
};

// Compression of the datasets of an array file, fixed at creation.
struct CompressionPolicy {
  static constexpr std::uint8_t kDeflate = 0;         // deflate, no shuffle
  static constexpr std::uint8_t kDeflateShuffle = 1;  // shuffle, then deflate
  static constexpr std::uint8_t kNone = 2;            // no compression

  std::uint8_t kind = kDeflateShuffle;
  std::uint8_t level = 3;  // deflate level 0 to 9; meaningless for kNone

  // Deflate at level 3 with shuffle.
  static constexpr CompressionPolicy default_policy() { return {kDeflateShuffle, 3}; }
  static constexpr CompressionPolicy none() { return {kNone, 0}; }

  friend constexpr bool operator==(const CompressionPolicy& a,
                                   const CompressionPolicy& b) = default;
};

// The window of a read as the caller names it. The store core resolves it
// into row ranges; no backend operation takes one.
struct ReadWindow {
  std::optional<Timestamp> start;
  bool zoneless = false;  // start was given without a zone (wall-clock time)
  std::optional<std::uint64_t> len;
  std::optional<std::uint64_t> count;

  friend bool operator==(const ReadWindow& a, const ReadWindow& b) = default;
};

// "ReadWindow { start: None, zoneless: false, len: Some(24), count: None }".
std::string debug_string(const ReadWindow& window);

// Where flush_array reports an array to be once it is durable.
struct ArrayPlacement {
  enum class Kind : std::uint8_t { Packed, Standalone, InMemory };

  Kind kind = Kind::InMemory;
  std::string path;         // absolute HDF5 path of the dataset (Packed, Standalone)
  std::uint64_t column = 0; // the array's column (Packed)

  static ArrayPlacement packed(std::string path, std::uint64_t column) {
    return {Kind::Packed, std::move(path), column};
  }
  static ArrayPlacement standalone(std::string path) {
    return {Kind::Standalone, std::move(path), 0};
  }
  static ArrayPlacement in_memory() { return {Kind::InMemory, {}, 0}; }

  friend bool operator==(const ArrayPlacement& a, const ArrayPlacement& b) = default;
};

// Counters of a compaction, in this order (also the keys of the Python
// dictionary). A backend's compact fills only slots_reclaimed.
struct CompactionReport {
  std::uint64_t slots_reclaimed = 0;
  std::uint64_t datasets_dropped = 0;
  std::uint64_t feature_sets_reclaimed = 0;
  std::uint64_t timestamp_sets_reclaimed = 0;
  std::uint64_t bytes_reclaimed = 0;

  friend bool operator==(const CompactionReport& a, const CompactionReport& b) = default;
};

// The answer of free_slot_count.
struct FreeSlotCount {
  std::uint64_t free_slots = 0;
  std::uint64_t datasets = 0;

  friend bool operator==(const FreeSlotCount& a, const FreeSlotCount& b) = default;
};

// One (hash, dtype) pair to check in verify_integrity; the dtype is the one
// the catalog records.
using IntegrityCheck = std::pair<ContentHash, Dtype>;

// Output buffer of the reads into caller buffers: elements little-endian,
// row-major.
using ByteBuffer = std::vector<std::uint8_t>;

// The array half of a store. The operations are declared in their fixed
// order; both backends implement all of them. Read results are fresh copies
// owned by the caller; buffers passed in are owned by the caller and only
// filled. A failing batch stops at the first failure, keeping what it wrote
// or appended before it.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  StorageBackend() = default;
  StorageBackend(const StorageBackend&) = delete;
  StorageBackend& operator=(const StorageBackend&) = delete;

  // 0. True if newly stored, false if the hash was already held (nothing is
  // written then, whatever array is passed).
  virtual Result<bool> put_array(const ContentHash& hash, const TypedArray& array,
                                 const Spacing& spacing, const ArrayLayout& layout,
                                 WriteMode mode) = 0;

  // 1. Whether the key has packed datasets open for growth or a pending block.
  virtual bool has_pending_group(Dtype dtype, std::span<const std::uint64_t> element_shape,
                                 std::uint64_t length, const Spacing& spacing) = 0;

  // 2. One answer per array, as put_array. The arrays share one key.
  virtual Result<std::vector<bool>> put_packed_block(std::span<const ContentHash> hashes,
                                                     std::span<const TypedArray> arrays,
                                                     const Spacing& spacing,
                                                     WriteMode mode) = 0;

  // 3. Writes every pending block.
  virtual Result<void> flush_pending_blocks() = 0;

  // 4. The whole array; NotFound if absent; IntegrityError if stored as
  // another dtype.
  virtual Result<TypedArray> get_array(const ContentHash& hash, Dtype expected) = 0;

  // 5. get_array for each (hash, dtype) pair in order.
  virtual Result<std::vector<TypedArray>> read_arrays(std::span<const ContentHash> hashes,
                                                      std::span<const Dtype> dtypes) = 0;

  // 6. Rows start..end of the first axis; InvalidParameter when the range is
  // outside the first extent.
  virtual Result<TypedArray> get_slice(const ContentHash& hash, Dtype expected,
                                       std::uint64_t start, std::uint64_t end) = 0;

  // 7. Empties out, then appends for each hash the element at row index.
  virtual Result<void> read_index_into(std::span<const ContentHash> hashes, Dtype expected,
                                       std::uint64_t index, ByteBuffer& out) = 0;

  // 8. Empties out, then appends for each i the element at row indices[i] of
  // hashes[i]; IntegrityError if the lists differ in length.
  virtual Result<void> read_indices_into(std::span<const ContentHash> hashes, Dtype expected,
                                         std::span<const std::uint64_t> indices,
                                         ByteBuffer& out) = 0;

  // 9. The stored shape; NotFound if absent.
  virtual Result<std::vector<std::uint64_t>> array_shape(const ContentHash& hash) = 0;

  // 10. out holds windows window_start..window_start+window_count along
  // count_axis, every other axis whole (see extract_window_block).
  virtual Result<void> read_window_block_into(const ContentHash& hash, Dtype expected,
                                              std::uint64_t count_axis,
                                              std::uint64_t window_start,
                                              std::uint64_t window_count, ByteBuffer& out) = 0;

  // 11. out holds rows start..start+len of the first axis; a failure leaves
  // it as it was.
  virtual Result<void> read_window_into(const ContentHash& hash, Dtype expected,
                                        std::uint64_t start, std::uint64_t len,
                                        ByteBuffer& out) = 0;

  // 12. An unknown hash is no error.
  virtual Result<void> remove_array(const ContentHash& hash) = 0;

  // 13. Whether an array (written or pending) is held under the hash.
  virtual Result<bool> contains_array(const ContentHash& hash) = 0;

  // 14. True if newly stored, false if the hash was already held.
  virtual Result<bool> put_timestamps(const ContentHash& hash,
                                      std::span<const Timestamp> timestamps) = 0;

  // 15. The stored vector, to the millisecond; NotFound if absent.
  virtual Result<std::vector<Timestamp>> get_timestamps(const ContentHash& hash) = 0;

  // 16. An unknown hash is no error.
  virtual Result<void> remove_timestamps(const ContentHash& hash) = 0;

  // 17. Every stored timestamp vector's hash, in no defined order.
  virtual Result<std::vector<ContentHash>> list_timestamps() = 0;

  // 18. Makes the array durable and says where it is; NotFound if absent.
  virtual Result<ArrayPlacement> flush_array(const ContentHash& hash) = 0;

  // 19. Fills only slots_reclaimed.
  virtual Result<CompactionReport> compact() = 0;

  // 20. Free packed slots and dataset count.
  virtual FreeSlotCount free_slot_count() = 0;

  // 21. Problem texts in the order of the pairs; empty when all is well.
  virtual Result<std::vector<std::string>> verify_integrity(
      std::span<const IntegrityCheck> checks) = 0;

  // 22. Writes pending blocks and makes the file durable.
  virtual Result<void> flush() = 0;

  // 23. The generation stamp the file shares with its catalog, if any;
  // absent also when it cannot be read.
  virtual std::optional<std::string> read_catalog_generation() = 0;

  // 24. Replaces the generation stamp.
  virtual Result<void> write_catalog_generation(std::string_view generation) = 0;

  // 25. The format version text the file carries.
  virtual std::optional<std::string> stored_format_version() = 0;

  // 26. Whether a writable open found an older readable format version.
  virtual bool needs_version_stamp() = 0;

  // 27. Rewrites the format version as the current one.
  virtual Result<void> stamp_data_format_version() = 0;

  // 28. The compression policy of the array file.
  virtual CompressionPolicy compression() = 0;

  // 29. The write budget for pending blocks, in bytes.
  virtual std::uint64_t write_buffer_bytes() = 0;

  // 30. Sets the write budget; may write pending blocks out at once.
  virtual Result<void> set_write_buffer_bytes(std::uint64_t bytes) = 0;
};

// Default write budget of a new backend: 128 MiB.
inline constexpr std::uint64_t kDefaultWriteBufferBytes = 134'217'728;

// The findings of verify_integrity for a backend whose array reads are
// `read` and whose store is called `holder` in the dangling-reference text
// ("array file", "array store").
Result<std::vector<std::string>> integrity_findings(
    std::span<const IntegrityCheck> checks, std::string_view holder,
    const std::function<Result<TypedArray>(const ContentHash&, Dtype)>& read);

// Succeeds when stored == expected; otherwise IntegrityError
// "array {hash} is stored as {stored} but the catalog says {expected}".
Result<void> check_dtype(const ContentHash& hash, Dtype stored, Dtype expected);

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

template <>
struct std::hash<kestrelbay::PackedGroupKey> {
  std::size_t operator()(const kestrelbay::PackedGroupKey& key) const noexcept {
    std::size_t h = std::hash<kestrelbay::Spacing>{}(key.spacing);
    h = h * 1'000'003u ^ static_cast<std::size_t>(key.dtype.code());
    h = h * 1'000'003u ^ static_cast<std::size_t>(key.length);
    for (std::uint64_t e : key.element_shape) h = h * 1'000'003u ^ static_cast<std::size_t>(e);
    return h;
  }
};
