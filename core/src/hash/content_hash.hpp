#pragma once
// Content hashes: the SHA-256 digests by which arrays, timestamp vectors and
// feature sets are addressed. Every byte of the hashed messages is part of the
// on-disk contract, so digests agree across builds.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "types/array.hpp"
#include "types/error.hpp"
#include "types/feature_value.hpp"

namespace kestrelbay {

// A 32-byte SHA-256 digest in digest order. Compares and sorts by its bytes,
// which is also the order of its hexadecimal text.
struct ContentHash {
  std::array<std::uint8_t, 32> bytes{};

  friend constexpr auto operator<=>(const ContentHash&, const ContentHash&) = default;
};

// Plain SHA-256 of one byte stream.
ContentHash sha256_digest(std::span<const std::uint8_t> data);

// Hash of a typed array: dtype spelling, shape and element bytes, with float
// NaNs made canonical.
ContentHash hash_typed_array(const TypedArray& array);

// The parts of a typed array that its hash reads, wherever its element bytes
// lie (a decoded column, for one): a view, valid while they are.
struct TypedArrayView {
  Dtype dtype;
  std::span<const std::uint64_t> shape;
  std::span<const std::uint8_t> bytes;

  static TypedArrayView of(const TypedArray& array) {
    return {array.dtype(), array.shape(), array.bytes()};
  }
};

// hash_typed_array of each array into `out` (of the same size), on the
// calling thread: several arrays at once in SIMD lanes where the CPU has
// them and that is the faster.
void hash_typed_arrays_into(std::span<const TypedArrayView> arrays, std::span<ContentHash> out);

// Hash of a timestamp vector given in its stored form, signed milliseconds
// since 1970-01-01 (sub-millisecond parts already floored).
ContentHash hash_timestamps(std::span<const std::int64_t> millis);

// Hash of a feature map (the empty map included).
ContentHash hash_features(const FeatureMap& features);

// 64 lowercase hexadecimal digits.
std::string hash_hex(const ContentHash& hash);
// The same digits in place, for callers that make many of them.
std::array<char, 64> hash_hex_digits(const ContentHash& hash);

// The hash spelled by exactly 64 hexadecimal digits of either case (the form
// hash_hex writes), or none for any other text.
std::optional<ContentHash> hash_from_hex_digits(std::string_view text);

// Inverse of hash_hex; accepts digits of either case. IntegrityError on a
// text of the wrong length or a pair that is not a hexadecimal byte.
Result<ContentHash> parse_hash_hex(std::string_view text);

}  // namespace kestrelbay

template <>
struct std::hash<kestrelbay::ContentHash> {
  std::size_t operator()(const kestrelbay::ContentHash& h) const noexcept {
    // The digest is already uniformly distributed.
    std::size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};

// "{}" writes the 64-digit text.
template <>
struct fmt::formatter<kestrelbay::ContentHash> : fmt::formatter<std::string_view> {
  auto format(const kestrelbay::ContentHash& h, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrelbay::hash_hex(h), ctx);
  }
};
