#pragma once
// TypedArray: the one container in which array values travel through the
// system (series data, forecast windows, breakpoints, decoded values).
//
// Invariant, held by every constructor: the element count (product of the
// extents, 1 for an empty shape) and the byte count both fit 64 bits, and the
// byte length equals the byte count. Elements are little-endian, row-major.
//
// The low-level constructors report failures as plain message text; each
// caller wraps the text into the CoreError variant that fits its setting.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "process/value_arena.hpp"
#include "types/element_type.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// The dtype of a C++ element type (double -> F64, bool -> Bool, ...).
template <class T>
struct DtypeOf;
template <> struct DtypeOf<double> { static constexpr Dtype::Value value = Dtype::F64; };
template <> struct DtypeOf<float> { static constexpr Dtype::Value value = Dtype::F32; };
template <> struct DtypeOf<std::int64_t> { static constexpr Dtype::Value value = Dtype::I64; };
template <> struct DtypeOf<std::int32_t> { static constexpr Dtype::Value value = Dtype::I32; };
template <> struct DtypeOf<std::uint64_t> { static constexpr Dtype::Value value = Dtype::U64; };
template <> struct DtypeOf<bool> { static constexpr Dtype::Value value = Dtype::Bool; };
template <> struct DtypeOf<std::int16_t> { static constexpr Dtype::Value value = Dtype::I16; };
template <> struct DtypeOf<std::int8_t> { static constexpr Dtype::Value value = Dtype::I8; };
template <> struct DtypeOf<std::uint32_t> { static constexpr Dtype::Value value = Dtype::U32; };
template <> struct DtypeOf<std::uint16_t> { static constexpr Dtype::Value value = Dtype::U16; };
template <> struct DtypeOf<std::uint8_t> { static constexpr Dtype::Value value = Dtype::U8; };

// One half-open index range [start, end) of one axis.
struct AxisRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend constexpr bool operator==(const AxisRange&, const AxisRange&) = default;
};

// The memory of an array's elements: a vector, or a buffer of the value
// arena (process/value_arena.hpp) for the large arrays of bulk reads and
// for copies of large arrays, whose pages fault in whole huge pages. Copies
// come in batches (the columns a read copies out of decoded chunks, dropped
// together with its results), and arena buffers let the next batch write
// the pages of the last one again instead of faulting in and zeroing fresh
// ones. A TypedArray's copies share one ArrayBytes (see there).
class ArrayBytes {
 public:
  ArrayBytes() = default;
  ArrayBytes(std::vector<std::uint8_t> bytes) : vector_(std::move(bytes)) {}  // implicit: a vector is array bytes
  explicit ArrayBytes(ArenaBuffer buffer) : arena_(std::move(buffer)) {}
  ArrayBytes(const ArrayBytes& other) : ArrayBytes(copy_of(other.span())) {}
  ArrayBytes& operator=(const ArrayBytes& other) {
    if (this != &other) *this = ArrayBytes(other);
    return *this;
  }
  ArrayBytes(ArrayBytes&&) noexcept = default;
  ArrayBytes& operator=(ArrayBytes&&) noexcept = default;

  // `size` bytes to be written whole by the caller: from the arena where it
  // serves the size, else a vector (zeroed).
  static ArrayBytes for_writing(std::size_t size);
  // A copy of `bytes`: in the arena (written with streaming stores) where
  // it serves the size, else a vector.
  static ArrayBytes copy_of(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const { return arena_ ? arena_.data() : vector_.data(); }
  std::uint8_t* data() { return arena_ ? arena_.data() : vector_.data(); }
  std::size_t size() const { return arena_ ? arena_.size() : vector_.size(); }
  bool empty() const { return size() == 0; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }
  std::span<const std::uint8_t> span() const { return {data(), size()}; }
  std::span<std::uint8_t> span() { return {data(), size()}; }
  // The bytes as a vector: moved out of one, copied out of an arena buffer.
  std::vector<std::uint8_t> release_vector() &&;

  friend bool operator==(const ArrayBytes& a, const ArrayBytes& b) {
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }

 private:
  std::vector<std::uint8_t> vector_;
  ArenaBuffer arena_;
};

class TypedArray {
 public:
  // An empty f64 array of shape [0].
  TypedArray() : shape_{0} {}

  // Takes ownership of shape and bytes and checks the invariant.
  static std::expected<TypedArray, std::string> create(Dtype dtype,
                                                       std::vector<std::uint64_t> shape,
                                                       std::vector<std::uint8_t> bytes);
  // The same for bytes of either kind (an arena buffer is kept as it is).
  static std::expected<TypedArray, std::string> adopt(Dtype dtype, std::vector<std::uint64_t> shape,
                                                      ArrayBytes bytes);

  // Builds an array from typed values; their count must equal the product of
  // the extents.
  template <class T>
  static std::expected<TypedArray, std::string> from_slice(std::span<const T> values,
                                                           std::vector<std::uint64_t> shape);

  // The invariant for the given parts (element count, byte count, length).
  static std::expected<void, std::string> check_shape(Dtype dtype,
                                                      std::span<const std::uint64_t> shape,
                                                      std::size_t byte_length);
  std::expected<void, std::string> check_shape() const {
    return check_shape(dtype_, shape_, bytes().size());
  }

  // The element count of a shape, overflow-checked, with the invariant's
  // message on overflow.
  static std::expected<std::uint64_t, std::string> element_count_of(
      std::span<const std::uint64_t> shape);
  // The byte count of a shape of a dtype, overflow-checked.
  static std::expected<std::uint64_t, std::string> byte_count_of(
      Dtype dtype, std::span<const std::uint64_t> shape);

  // Step `index` of the first axis, copied.
  std::expected<TypedArray, std::string> row(std::uint64_t index) const;

  // The elements as f64 values; f64 arrays only.
  std::expected<std::vector<double>, std::string> as_f64_values() const;

  // Whether the array fits an element type after `leading_dims` leading axes
  // (the number its series kind requires). Reads the dtype, the shape and,
  // for the piecewise kinds, the leading count of every row.
  static Result<void> check_element_type(const ElementType& element_type,
                                         const TypedArray& array, std::size_t leading_dims);

  Dtype dtype() const { return dtype_; }
  const std::vector<std::uint64_t>& shape() const { return shape_; }
  std::size_t ndim() const { return shape_.size(); }
  std::span<const std::uint8_t> bytes() const {
    return bytes_ ? std::span<const std::uint8_t>(bytes_->data(), bytes_->size()) : std::span<const std::uint8_t>();
  }
  // Hands the elements' memory over, without copying it unless a copy of
  // the array shares it; the array is left the default empty one, so it
  // still keeps the invariant.
  ArrayBytes release_storage() &&;
  // The same as a vector: copied out of an arena buffer.
  std::vector<std::uint8_t> release_bytes() && { return std::move(*this).release_storage().release_vector(); }
  // Number of elements (cannot overflow: the invariant guarantees it).
  std::uint64_t element_count() const;

  // Dtype, then shape, then bytes.
  friend bool operator==(const TypedArray& a, const TypedArray& b) {
    if (a.dtype_ != b.dtype_ || a.shape_ != b.shape_) return false;
    const std::span<const std::uint8_t> x = a.bytes(), y = b.bytes();
    return x.size() == y.size() && (x.data() == y.data() || x.empty() || std::memcmp(x.data(), y.data(), x.size()) == 0);
  }

 private:
  TypedArray(Dtype dtype, std::vector<std::uint64_t> shape, ArrayBytes bytes)
      : dtype_(dtype),
        shape_(std::move(shape)),
        bytes_(bytes.empty() ? nullptr : std::make_shared<ArrayBytes>(std::move(bytes))) {}

  static std::expected<TypedArray, std::string> from_raw(Dtype dtype,
                                                         std::vector<std::uint64_t> shape,
                                                         const void* data, std::size_t count,
                                                         std::size_t element_size);

  Dtype dtype_ = Dtype::F64;
  std::vector<std::uint64_t> shape_;
  // Shared by the array's copies: its bytes never change once it is made,
  // so a copy (a series taken out of its Python object, a pending block's
  // hold on an array) costs a count, not a copy of the elements. Null for
  // none.
  std::shared_ptr<ArrayBytes> bytes_;
};

// The most bytes one array, vector or argument may take: the machine's
// physical memory. A size read from a file or given by a caller is refused
// above it before anything is allocated for it, so that it fails at once
// instead of after minutes of copying or with an allocation failure.
std::uint64_t memory_ceiling_bytes();

// Whether `count` items of `item_bytes` each stay within the ceiling.
bool fits_in_memory(std::uint64_t count, std::uint64_t item_bytes);

// One range per axis of `shape`: [start, start + length) on `axis` and
// [0, extent) on every other axis. Refused (InvalidParameter) when `axis` is
// not an axis of the shape or start + length overflows.
Result<std::vector<AxisRange>> slice_ranges(std::span<const std::uint64_t> shape,
                                            std::size_t axis, std::uint64_t start,
                                            std::uint64_t length);

template <class T>
std::expected<TypedArray, std::string> TypedArray::from_slice(std::span<const T> values,
                                                              std::vector<std::uint64_t> shape) {
  static_assert(std::is_trivially_copyable_v<T>);
  return from_raw(DtypeOf<T>::value, std::move(shape), values.data(), values.size(), sizeof(T));
}

}  // namespace kestrelbay
