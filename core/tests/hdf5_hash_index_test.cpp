// The backend's hash index against a standard map, through long runs of
// insertions, replacements and removals, with keys crowded onto few home
// slots so that probe runs wrap around the table and removals shift
// entries back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/hdf5/hash_index.hpp"

namespace kestrelbay {
namespace {

// A hash whose slot-choosing bytes are `home` and whose other bytes are `tag`.
ContentHash key(std::uint64_t home, std::uint32_t tag) {
  ContentHash h;
  std::memcpy(h.bytes.data(), &home, sizeof home);
  std::memcpy(h.bytes.data() + 8, &tag, sizeof tag);
  return h;
}

struct Shape {
  const char* label;
  std::uint64_t homes;  // distinct home values the keys draw from
  std::uint64_t first;  // the lowest; all bits set below: the last slots of any table
  std::size_t keys;
  bool reserve_first;
};

constexpr std::uint64_t kLast = ~std::uint64_t{0};

TEST(HashIndex, AgreesWithAStandardMap) {
  const Shape shapes[] = {
      {"spread", 1u << 20, 0, 3000, false},
      {"one home", 1, 0, 40, false},
      {"few homes at the end", 3, kLast - 3, 60, false},
      {"few homes at the end, reserved", 5, kLast - 5, 200, true},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.label);
    std::mt19937_64 random(7);
    std::vector<ContentHash> keys;
    for (std::size_t i = 0; i < shape.keys; ++i) {
      keys.push_back(key(shape.first + random() % shape.homes, static_cast<std::uint32_t>(i)));
    }
    hdf5::HashIndex<std::string> index;
    if (shape.reserve_first) index.reserve(shape.keys);
    std::unordered_map<ContentHash, std::string> model;
    for (int step = 0; step < 20000; ++step) {
      const ContentHash& k = keys[random() % keys.size()];
      switch (random() % 3) {
        case 0:
        case 1: {
          const std::string value = std::to_string(step);
          index.insert_or_assign(k, value);
          model.insert_or_assign(k, value);
          break;
        }
        default: {
          const std::optional<std::string> taken = index.take(k);
          const auto it = model.find(k);
          ASSERT_EQ(taken.has_value(), it != model.end()) << "step " << step;
          if (taken) {
            EXPECT_EQ(*taken, it->second);
            model.erase(it);
          }
        }
      }
      ASSERT_EQ(index.size(), model.size()) << "step " << step;
      if (step % 97 == 0) {
        for (const ContentHash& probe : keys) {
          const auto* found = index.find(probe);
          const auto it = model.find(probe);
          ASSERT_EQ(found != nullptr, it != model.end()) << "step " << step;
          if (found) {
            EXPECT_EQ(found->second, it->second);
          }
        }
      }
    }
  }
}

TEST(HashIndex, EmptyIndexFindsAndTakesNothing) {
  hdf5::HashIndex<int> index;
  EXPECT_FALSE(index.contains(key(1, 1)));
  EXPECT_EQ(index.find(key(1, 1)), index.end());
  EXPECT_FALSE(index.take(key(1, 1)).has_value());
  index.reserve(0);
  EXPECT_FALSE(index.contains(key(1, 1)));
  EXPECT_EQ(index.size(), 0u);
}

}  // namespace
}  // namespace kestrelbay
