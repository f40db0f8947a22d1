// Giving freed memory back: a holder whose life grew the process by a trim's
// worth returns what was freed when it goes (but for the batch's worth of
// emptied regions the value arena keeps), and one whose life grew it by
// little leaves the freed memory where it is, for the next call to reuse
// without faulting it in again. Freed memory lies in the allocator's free
// lists or in the value arena's emptied regions; each case runs with both,
// except that a sanitizer's allocator keeps freed blocks to itself, where
// no trim reaches them, and leaves the arena alone to be measured.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process/free_memory.hpp"
#include "process/value_arena.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KB_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define KB_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace kestrelbay {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

enum class Source { Heap, Arena };

// Memory freed and still resident. Heap: many small blocks (far below the
// size the allocator maps on its own), written, then freed, with one block
// kept after them so that the allocator cannot give them back by shrinking
// its heap when they are freed. Arena: buffers of 1 MiB, written, then freed,
// which leave their regions mapped and their pages in place for the next.
class FreedButResident {
 public:
  FreedButResident(Source source, std::uint64_t bytes) {
    if (source == Source::Arena) {
      std::vector<ArenaBuffer> buffers;
      for (std::uint64_t made = 0; made < bytes; made += kMiB) {
        buffers.push_back(ArenaBuffer::allocate(kMiB));
        EXPECT_TRUE(buffers.back());
        if (buffers.back()) std::memset(buffers.back().data(), 1, kMiB);
      }
      return;
    }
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

class FreeMemory : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    if (!resident_bytes()) GTEST_SKIP() << "the system does not tell the resident size";
    if (GetParam() == Source::Heap) {
#if !defined(__GLIBC__)
      GTEST_SKIP() << "trimming is the GNU allocator's";
#elif defined(KB_SANITIZED_ALLOCATOR)
      GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in its own quarantine, out of the trim's "
                      "reach; the arena cases measure the holders";
#endif
    }
    return_free_memory();
  }
  void TearDown() override { return_free_memory(); }

  // What a holder's drop leaves in place of what was freed: the arena keeps
  // a batch's worth of emptied regions for the next operation.
  static std::uint64_t kept() { return GetParam() == Source::Arena ? kArenaKeptBytes : 0; }
  // Freed memory that a trim takes back beyond what it keeps.
  static std::uint64_t large() { return kept() + 2 * kTrimAfterGrowthBytes; }
};

TEST(ResidentSize, CountsWrittenMemoryOnly) {
  if (!resident_bytes()) GTEST_SKIP() << "the system does not tell the resident size";
  const std::uint64_t before = resident();
  // Mapped by the allocator on its own, and not resident until written.
  const std::unique_ptr<char[]> block(new char[64 * kMiB]);
  EXPECT_LT(resident(), before + 16 * kMiB);
  std::memset(block.get(), 1, 64 * kMiB);
  EXPECT_GE(resident(), before + 48 * kMiB);
}

TEST_P(FreeMemory, AHolderGivesBackWhatItsLifeGrewAndFreed) {
  // (what the holder's life did, whether its drop trims)
  struct Case {
    const char* label;
    std::uint64_t freed_before_the_holder;
    std::uint64_t freed_in_its_life;
    bool trims;
  };
  const Case cases[] = {
      {"a large operation", 0, large(), true},
      {"a small one", 0, kTrimAfterGrowthBytes / 8, false},
      {"a small one after a large one that no holder saw", large(), kTrimAfterGrowthBytes / 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    return_free_memory();
    std::optional<FreedButResident> earlier;
    if (c.freed_before_the_holder > 0) earlier.emplace(GetParam(), c.freed_before_the_holder);
    // Kept past the holder, so that no free after its drop shrinks the heap.
    std::optional<FreedButResident> freed;
    std::uint64_t high = 0;
    {
      const ReturnsMemoryOnDrop holder;
      freed.emplace(GetParam(), c.freed_in_its_life);
      high = resident();
    }
    const std::uint64_t after = resident();
    if (c.trims) {
      EXPECT_LT(after + kTrimAfterGrowthBytes, high);
      if (GetParam() == Source::Arena) {
        EXPECT_GE(arena_stats().mapped_bytes, kept()) << "nothing kept for the next operation";
      }
    } else {
      EXPECT_GT(after + 8 * kMiB, high);
    }
  }
}

TEST_P(FreeMemory, AMovedHolderKeepsItsStartAndTheMovedFromOneReturnsNothing) {
  std::optional<ReturnsMemoryOnDrop> first(std::in_place);
  const FreedButResident freed(GetParam(), large());
  const std::uint64_t high = resident();
  std::optional<ReturnsMemoryOnDrop> second(std::move(*first));
  first.reset();
  EXPECT_GT(resident() + 8 * kMiB, high);
  second.reset();
  EXPECT_LT(resident() + kTrimAfterGrowthBytes, high);
}

TEST_P(FreeMemory, ACopyKeepsItsOriginalsStart) {
  std::optional<ReturnsMemoryOnDrop> original(std::in_place);
  const FreedButResident freed(GetParam(), large());
  const std::uint64_t high = resident();
  std::optional<ReturnsMemoryOnDrop> copy(*original);
  copy.reset();
  EXPECT_LT(resident() + kTrimAfterGrowthBytes, high);
}

INSTANTIATE_TEST_SUITE_P(Sources, FreeMemory, ::testing::Values(Source::Heap, Source::Arena),
                         [](const auto& info) { return std::string(info.param == Source::Heap ? "Heap" : "Arena"); });

}  // namespace
}  // namespace kestrelbay
