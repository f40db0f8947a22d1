// Size arithmetic shared by the HDF5 backend.
#include <gtest/gtest.h>

#include <cstdint>

#include "storage/hdf5/layout.hpp"

namespace kestrelbay::hdf5 {
namespace {

// The table walks up to the limit: 2^32 * (2^32 - 1) is 2^64 - 2^32 and still comes out exact,
// while 2^32 * 2^32 is 2^64, one past the maximum, and has to stick at UINT64_MAX, not wrap to 0.
TEST(SaturatingMul, StopsAtTheLargestValue) {
  struct Case {
    std::uint64_t a, b, expected;
  };
  constexpr std::uint64_t kMax = UINT64_MAX;
  const Case cases[] = {
      {0, 0, 0},
      {0, kMax, 0},
      {kMax, 0, 0},
      {6, 7, 42},
      {1, kMax, kMax},
      {std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1, kMax - (std::uint64_t{1} << 32) + 1},
      {std::uint64_t{1} << 32, std::uint64_t{1} << 32, kMax},
      {kMax, 2, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " * " << c.b);
    EXPECT_EQ(saturating_mul(c.a, c.b), c.expected);
  }
}

}  // namespace
}  // namespace kestrelbay::hdf5
