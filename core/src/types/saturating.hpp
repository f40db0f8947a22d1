#pragma once
// Size arithmetic that stops at the ends of the unsigned 64-bit range instead
// of wrapping, for sizes that are compared against limits afterwards.
#include <cstdint>
#include <span>

namespace kestrelbay {

// a * b, or UINT64_MAX when the product does not fit.
inline constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// a + b, or UINT64_MAX when the sum does not fit.
inline constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// a - b, or 0 when b is larger.
inline constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// start times the product of the extents, or UINT64_MAX when it does not fit.
inline constexpr std::uint64_t saturating_product(std::span<const std::uint64_t> extents,
                                                  std::uint64_t start) {
  std::uint64_t n = start;
  for (std::uint64_t e : extents) n = saturating_mul(n, e);
  return n;
}

}  // namespace kestrelbay
