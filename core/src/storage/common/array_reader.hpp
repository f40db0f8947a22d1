#pragma once
// Reading arrays and timestamp vectors out of a backend: whole arrays, row
// ranges, single rows across many arrays, and forecast window blocks.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hash/content_hash.hpp"
#include "timestamps/timestamp.hpp"
#include "types/array.hpp"
#include "types/element_type.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// Output buffer of the reads into caller buffers: elements little-endian,
// row-major.
using ByteBuffer = std::vector<std::uint8_t>;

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

// The reading role of a backend. Read results are fresh copies owned by the
// caller; buffers passed in are owned by the caller and only filled.
class ArrayReader {
 public:
  // The whole array; NotFound if absent; IntegrityError if stored as
  // another dtype.
  virtual Result<TypedArray> get_array(const ContentHash& hash, Dtype expected) = 0;

  // get_array for each (hash, dtype) pair in order.
  virtual Result<std::vector<TypedArray>> read_arrays(std::span<const ContentHash> hashes,
                                                      std::span<const Dtype> dtypes) = 0;

  // Rows start..end of the first axis; InvalidParameter when the range is
  // outside the first extent.
  virtual Result<TypedArray> get_slice(const ContentHash& hash, Dtype expected,
                                       std::uint64_t start, std::uint64_t end) = 0;

  // Empties out, then appends for each hash the element at row index.
  virtual Result<void> read_index_into(std::span<const ContentHash> hashes, Dtype expected,
                                       std::uint64_t index, ByteBuffer& out) = 0;

  // Empties out, then appends for each i the element at row indices[i] of
  // hashes[i]; IntegrityError if the lists differ in length.
  virtual Result<void> read_indices_into(std::span<const ContentHash> hashes, Dtype expected,
                                         std::span<const std::uint64_t> indices,
                                         ByteBuffer& out) = 0;

  // The stored shape; NotFound if absent.
  virtual Result<std::vector<std::uint64_t>> array_shape(const ContentHash& hash) = 0;

  // out holds windows window_start..window_start+window_count along
  // count_axis, every other axis whole (see extract_window_block).
  virtual Result<void> read_window_block_into(const ContentHash& hash, Dtype expected,
                                              std::uint64_t count_axis,
                                              std::uint64_t window_start,
                                              std::uint64_t window_count, ByteBuffer& out) = 0;

  // out holds rows start..start+len of the first axis; a failure leaves
  // it as it was.
  virtual Result<void> read_window_into(const ContentHash& hash, Dtype expected,
                                        std::uint64_t start, std::uint64_t len,
                                        ByteBuffer& out) = 0;

  // Whether an array (written or pending) is held under the hash.
  virtual Result<bool> contains_array(const ContentHash& hash) = 0;

  // The stored vector, to the millisecond; NotFound if absent.
  virtual Result<std::vector<Timestamp>> get_timestamps(const ContentHash& hash) = 0;

  // Every stored timestamp vector's hash, in no defined order.
  virtual Result<std::vector<ContentHash>> list_timestamps() = 0;

 protected:
  ~ArrayReader() = default;
};

}  // namespace kestrelbay
