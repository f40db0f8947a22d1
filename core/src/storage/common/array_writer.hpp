#pragma once
// Writing arrays and timestamp vectors into a backend: where a new array is
// placed, whether a packed write waits for its block, and the key under which
// packed arrays share datasets.
#include <cstdint>
#include <functional>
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

// How a new array is placed in the array file; decided by the rule in
// storage/common/placement.hpp.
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

// The writing role of a backend. A failing batch stops at the first failure,
// keeping what it wrote or appended before it.
class ArrayWriter {
 public:
  // True if newly stored, false if the hash was already held (nothing is
  // written then, whatever array is passed).
  virtual Result<bool> put_array(const ContentHash& hash, const TypedArray& array,
                                 const Spacing& spacing, const ArrayLayout& layout,
                                 WriteMode mode) = 0;

  // Whether the key has packed datasets open for growth or a pending block.
  virtual bool has_pending_group(Dtype dtype, std::span<const std::uint64_t> element_shape,
                                 std::uint64_t length, const Spacing& spacing) = 0;

  // One answer per array, as put_array. The arrays share one key.
  virtual Result<std::vector<bool>> put_packed_block(std::span<const ContentHash> hashes,
                                                     std::span<const TypedArray> arrays,
                                                     const Spacing& spacing,
                                                     WriteMode mode) = 0;

  // Writes every pending block.
  virtual Result<void> flush_pending_blocks() = 0;

  // True if newly stored, false if the hash was already held.
  virtual Result<bool> put_timestamps(const ContentHash& hash,
                                      std::span<const Timestamp> timestamps) = 0;

  // Makes the array durable and says where it is; NotFound if absent.
  virtual Result<ArrayPlacement> flush_array(const ContentHash& hash) = 0;

 protected:
  ~ArrayWriter() = default;
};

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
