// Giving freed memory back: a holder whose life grew the process by a trim's
// worth returns what was freed when it goes, and one whose life grew it by
// little leaves the allocator's free memory where it is, for the next call
// to reuse without faulting it in again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "process/free_memory.hpp"

namespace kestrelbay {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

// Memory freed into the allocator's lists and still resident: many small
// blocks (far below the size the allocator maps on its own), written, then
// freed, with one block kept after them so that the allocator cannot give
// them back by shrinking its heap when they are freed.
class FreedButResident {
 public:
  explicit FreedButResident(std::uint64_t bytes) {
    constexpr std::size_t kBlock = 4096;
    blocks_.reserve(bytes / kBlock);
    for (std::uint64_t made = 0; made < bytes; made += kBlock) {
      void* block = std::malloc(kBlock);
      std::memset(block, 1, kBlock);
      blocks_.push_back(block);
    }
    fence_ = std::malloc(kBlock);
    for (void* block : blocks_) std::free(block);
    blocks_.clear();
  }
  ~FreedButResident() { std::free(fence_); }
  FreedButResident(const FreedButResident&) = delete;
  FreedButResident& operator=(const FreedButResident&) = delete;

 private:
  std::vector<void*> blocks_;
  void* fence_ = nullptr;
};

std::uint64_t resident() {
  const std::optional<std::uint64_t> bytes = resident_bytes();
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(0);
}

class FreeMemory : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "trimming is the GNU allocator's";
#endif
    if (!resident_bytes()) GTEST_SKIP() << "the system does not tell the resident size";
    return_free_memory();
  }
  void TearDown() override { return_free_memory(); }
};

TEST_F(FreeMemory, TheResidentSizeCountsWrittenMemoryOnly) {
  const std::uint64_t before = resident();
  // Mapped by the allocator on its own, and not resident until written.
  const std::unique_ptr<char[]> block(new char[64 * kMiB]);
  EXPECT_LT(resident(), before + 16 * kMiB);
  std::memset(block.get(), 1, 64 * kMiB);
  EXPECT_GE(resident(), before + 48 * kMiB);
}

TEST_F(FreeMemory, AHolderGivesBackWhatItsLifeGrewAndFreed) {
  // (what the holder's life did, whether its drop trims)
  struct Case {
    const char* label;
    std::uint64_t freed_before_the_holder;
    std::uint64_t freed_in_its_life;
    bool trims;
  };
  const Case cases[] = {
      {"a large operation", 0, 2 * kTrimAfterGrowthBytes, true},
      {"a small one", 0, kTrimAfterGrowthBytes / 8, false},
      {"a small one after a large one that no holder saw", 2 * kTrimAfterGrowthBytes, kTrimAfterGrowthBytes / 8,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    return_free_memory();
    std::optional<FreedButResident> earlier;
    if (c.freed_before_the_holder > 0) earlier.emplace(c.freed_before_the_holder);
    // Kept past the holder, so that no free after its drop shrinks the heap.
    std::optional<FreedButResident> freed;
    std::uint64_t high = 0;
    {
      const ReturnsMemoryOnDrop holder;
      freed.emplace(c.freed_in_its_life);
      high = resident();
    }
    const std::uint64_t after = resident();
    if (c.trims) {
      EXPECT_LT(after + kTrimAfterGrowthBytes, high);
    } else {
      EXPECT_GT(after + 8 * kMiB, high);
    }
  }
}

TEST_F(FreeMemory, AMovedHolderKeepsItsStartAndTheMovedFromOneReturnsNothing) {
  std::optional<ReturnsMemoryOnDrop> first(std::in_place);
  const FreedButResident freed(2 * kTrimAfterGrowthBytes);
  const std::uint64_t high = resident();
  std::optional<ReturnsMemoryOnDrop> second(std::move(*first));
  first.reset();
  EXPECT_GT(resident() + 8 * kMiB, high);
  second.reset();
  EXPECT_LT(resident() + kTrimAfterGrowthBytes, high);
}

TEST_F(FreeMemory, ACopyKeepsItsOriginalsStart) {
  std::optional<ReturnsMemoryOnDrop> original(std::in_place);
  const FreedButResident freed(2 * kTrimAfterGrowthBytes);
  const std::uint64_t high = resident();
  std::optional<ReturnsMemoryOnDrop> copy(*original);
  copy.reset();
  EXPECT_LT(resident() + kTrimAfterGrowthBytes, high);
}

}  // namespace
}  // namespace kestrelbay
