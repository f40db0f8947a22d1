// The arena of large value buffers: buffers never overlap, emptied regions
// are reused up to a bound and every page comes back once nothing holds it
// and the reserve is released, a batch freed whole leaves its pages in
// place for the next one, arrays freed between kept copies leave no holes,
// a few survivors pin no more than the idle bound,
// a release after an operation keeps a batch's worth of emptied regions,
// and a forked child carves and frees its own copies without waiting.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "process/value_arena.hpp"

namespace kestrelbay {
namespace {

constexpr std::size_t kSeries = 8760 * 8;  // one year of hourly f64

// How many pages of [data, data + bytes) are resident.
std::size_t resident_pages(const std::uint8_t* data, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes + page - 1) / page * page;
  std::vector<unsigned char> in((end - begin) / page);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(begin), end - begin, in.data()), 0);
  std::size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

TEST(ValueArena, ServesLargeBuffersOnlyAndNeverOverlapsThem) {
  struct Case {
    std::size_t bytes;
    bool served;
  };
  for (const Case& c : {Case{0, false}, Case{kArenaLeastBytes - 1, false}, Case{kArenaLeastBytes, true},
                        Case{kSeries, true}, Case{40ull << 20, true}}) {
    SCOPED_TRACE(c.bytes);
    ArenaBuffer b = ArenaBuffer::allocate(c.bytes);
    EXPECT_EQ(static_cast<bool>(b), c.served);
    if (b) {
      EXPECT_EQ(b.size(), c.bytes);
      std::memset(b.data(), 0xab, b.size());
    }
  }
  std::vector<ArenaBuffer> buffers;
  for (int i = 0; i < 2000; ++i) {  // several regions' worth
    buffers.push_back(ArenaBuffer::allocate(kSeries + static_cast<std::size_t>(i)));
    ASSERT_TRUE(buffers.back());
    std::memset(buffers.back().data(), i & 0xff, buffers.back().size());
  }
  for (int i = 0; i < 2000; ++i) {
    const ArenaBuffer& b = buffers[static_cast<std::size_t>(i)];
    for (std::size_t at : {std::size_t{0}, b.size() / 2, b.size() - 1}) ASSERT_EQ(b.data()[at], i & 0xff);
  }
  EXPECT_GE(arena_stats().regions, 2u);
  EXPECT_GE(arena_stats().live_buffers, 2000u);
}

TEST(ValueArena, CopiesAreBitForBitWhateverTheirTail) {
  for (const std::size_t bytes : {kArenaLeastBytes - 1, kArenaLeastBytes, kArenaLeastBytes + 1, kSeries + 63,
                                  kSeries + 64, std::size_t{40} << 20 | 5}) {
    SCOPED_TRACE(bytes);
    std::vector<std::uint8_t> source(bytes + 1);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    // From an unaligned start, so that loads and stores are out of step.
    const std::span<const std::uint8_t> from(source.data() + 1, bytes);
    ArenaBuffer copy = ArenaBuffer::copy_of(from);
    ASSERT_EQ(static_cast<bool>(copy), bytes >= kArenaLeastBytes);
    if (copy) {
      ASSERT_EQ(copy.size(), bytes);
      EXPECT_EQ(std::memcmp(copy.data(), from.data(), bytes), 0);
    }
  }
}

TEST(ValueArena, EveryPageComesBackOnceNothingHoldsIt) {
  const ArenaStats before = arena_stats();
  {
    std::vector<ArenaBuffer> buffers;
    for (int i = 0; i < 3000; ++i) {
      buffers.push_back(ArenaBuffer::allocate(kSeries));
      std::memset(buffers.back().data(), 1, kSeries);
    }
    ArenaBuffer own = ArenaBuffer::allocate(100ull << 20);  // a region of its own
    ASSERT_TRUE(own);
    EXPECT_GT(arena_stats().mapped_bytes, before.mapped_bytes + (100ull << 20));
  }
  const ArenaStats after = arena_stats();
  EXPECT_EQ(after.live_buffers, before.live_buffers);
  // The current region and a reserve of at most four stay mapped...
  EXPECT_LE(after.regions, std::max<std::size_t>(before.regions, 1) + 4);
  {
    // ... and the next buffers come out of them.
    std::vector<ArenaBuffer> again;
    for (int i = 0; i < 3000; ++i) again.push_back(ArenaBuffer::allocate(kSeries));
    EXPECT_LE(arena_stats().regions, after.regions + 1);
  }
  release_arena_reserve();
  // Then at most the current region stays mapped, and it holds no page.
  EXPECT_LE(arena_stats().regions, std::max<std::size_t>(before.regions, 1));
  ArenaBuffer probe = ArenaBuffer::allocate(kSeries);
  ASSERT_TRUE(probe);
  EXPECT_EQ(resident_pages(probe.data(), probe.size()), 0u) << "an emptied region kept its pages";
}

TEST(ValueArena, ABatchFreedWholeKeepsItsPagesForTheNext) {
  release_arena_reserve();
  const std::size_t regions = arena_stats().regions;
  std::vector<const std::uint8_t*> first;
  {
    std::vector<ArenaBuffer> batch;
    for (int i = 0; i < 2000; ++i) {  // about two and a quarter regions
      batch.push_back(ArenaBuffer::allocate(kSeries));
      std::memset(batch.back().data(), 3, kSeries);
      first.push_back(batch.back().data());
    }
    EXPECT_LE(arena_stats().idle_bytes, kArenaIdleBytes);
  }  // freed last to first, as a list of series is
  EXPECT_EQ(arena_stats().idle_bytes, 0u);
  std::size_t resident = 0;
  for (const std::uint8_t* p : first) resident += resident_pages(p, kSeries);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(resident, first.size() * ((kSeries + page - 1) / page)) << "a freed batch gave its pages back";
  std::vector<ArenaBuffer> next;
  for (int i = 0; i < 2000; ++i) next.push_back(ArenaBuffer::allocate(kSeries));
  EXPECT_LE(arena_stats().regions, std::max<std::size_t>(regions, 1) + 3) << "the next batch mapped new regions";
}

// Giving free memory back after an operation keeps a batch's worth of
// emptied regions: the next batch that fits maps nothing, and a full release
// unmaps them too.
TEST(ValueArena, AReleaseThatKeepsABatchsWorthLeavesItForTheNext) {
  release_arena_reserve();
  const ArenaStats base = arena_stats();
  {
    std::vector<ArenaBuffer> batch;
    for (int i = 0; i < 3000; ++i) {  // about three and a third regions
      batch.push_back(ArenaBuffer::allocate(kSeries));
      std::memset(batch.back().data(), 5, kSeries);
    }
  }
  release_arena_reserve(kArenaKeptBytes);
  const ArenaStats kept = arena_stats();
  EXPECT_LE(kept.mapped_bytes, base.mapped_bytes + kArenaKeptBytes);
  EXPECT_GT(kept.mapped_bytes, base.mapped_bytes + kArenaKeptBytes / 2) << "a release kept too little";
  {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t fits = (kept.mapped_bytes - base.mapped_bytes) / ((kSeries + page - 1) / page * page) - 10;
    std::vector<ArenaBuffer> next;
    for (std::size_t i = 0; i < fits; ++i) next.push_back(ArenaBuffer::allocate(kSeries));
    EXPECT_EQ(arena_stats().regions, kept.regions) << "the next batch mapped new regions";
  }
  release_arena_reserve();
  EXPECT_EQ(arena_stats().mapped_bytes, base.mapped_bytes);
}

// One series read at a time and its copy kept, as a loop of reads hands
// its values to Python: the read's buffer is made and freed in place, and
// the copies, in a lane of their own, leave no holes to give back.
TEST(ValueArena, ArraysFreedBetweenKeptCopiesLeaveNoHoles) {
  release_arena_reserve();
  std::vector<ArenaBuffer> copies;
  const std::uint8_t* first = nullptr;
  for (int i = 0; i < 3000; ++i) {
    ArenaBuffer read = ArenaBuffer::allocate(kSeries);
    ASSERT_TRUE(read);
    std::memset(read.data(), i & 0xff, kSeries);
    if (first == nullptr) first = read.data();
    EXPECT_EQ(read.data(), first) << "a freed read's buffer was not made again in place";
    copies.push_back(ArenaBuffer::copy_of(read.span(), ArenaLane::Copies));
    ASSERT_TRUE(copies.back());
  }
  EXPECT_EQ(arena_stats().idle_bytes, 0u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(copies[static_cast<std::size_t>(i)].data()[kSeries / 2], i & 0xff);
}

TEST(ValueArena, AFewSurvivorsPinNoMoreThanTheIdleBound) {
  release_arena_reserve();
  std::vector<ArenaBuffer> buffers;
  for (int i = 0; i < 6000; ++i) {  // about seven regions
    buffers.push_back(ArenaBuffer::allocate(kSeries));
    std::memset(buffers.back().data(), 7, kSeries);
  }
  // Keep one buffer in fifty in every region: 400 MiB freed.
  std::vector<const std::uint8_t*> gone;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    if (i % 50 == 0) continue;
    gone.push_back(buffers[i].data());
    buffers[i] = ArenaBuffer();
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto resident_freed = [&] {
    std::size_t n = 0;
    for (const std::uint8_t* p : gone) n += resident_pages(p, kSeries);
    return n * page;
  };
  EXPECT_LE(arena_stats().idle_bytes, kArenaIdleBytes);
  EXPECT_LE(resident_freed(), kArenaIdleBytes) << "freed buffers past the bound stay resident";
  release_arena_reserve();
  EXPECT_EQ(arena_stats().idle_bytes, 0u);
  EXPECT_EQ(resident_freed(), 0u) << "a release kept freed buffers' pages";
  for (std::size_t i = 0; i < buffers.size(); i += 50) ASSERT_EQ(buffers[i].data()[kSeries - 1], 7);
}

TEST(ValueArena, AForkedChildCarvesAndFreesItsOwnCopies) {
  ArenaBuffer held = ArenaBuffer::allocate(kSeries);
  ASSERT_TRUE(held);
  std::memset(held.data(), 3, kSeries);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<ArenaBuffer> more;
    for (int i = 0; i < 100; ++i) more.push_back(ArenaBuffer::allocate(kSeries));
    bool ok = held.data()[0] == 3;
    held = ArenaBuffer();
    more.clear();
    ::_exit(ok && arena_stats().live_buffers == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(held.data()[kSeries - 1], 3);
}

}  // namespace
}  // namespace kestrelbay
