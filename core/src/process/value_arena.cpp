#include "process/value_arena.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "process/fork_guard.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrelbay {

namespace {

constexpr std::size_t kHugePage = 2ull << 20;
// One region: room for a few hundred one-year hourly series, and a whole
// number of huge pages.
constexpr std::size_t kRegionBytes = 64ull << 20;
// A buffer larger than this gets a region of its own, so that it never
// retires a half-carved one.
constexpr std::size_t kLargestCarved = kRegionBytes / 4;
// Emptied regions kept for the next buffers, their pages lazily freed: the
// next batch then writes pages the kernel need not zero and fault in again.
constexpr std::size_t kReserveRegions = 4;

std::size_t page_bytes() {
  static const std::size_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return page;
}

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

struct ArenaBuffer::Region {
  std::uint8_t* base = nullptr;
  std::size_t size = 0;
  std::size_t carved = 0;  // bytes carved from base, in order
  std::size_t touched = 0;  // the most bytes from base ever carved: what may be resident
  std::size_t live = 0;    // buffers not yet freed
  bool retired = false;
  bool split = false;  // gave back pages of freed buffers
  ArenaLane lane = ArenaLane::Values;
  // Freed buffers whose pages the region still holds (offset, bytes).
  std::vector<std::pair<std::size_t, std::size_t>> freed;
  std::size_t freed_bytes = 0;
  std::size_t slot = SIZE_MAX;  // its index in Arena::in_use, while carved from
};

namespace {

using Region = ArenaBuffer::Region;

struct Arena {
  std::mutex mutex;
  Region* current[2] = {nullptr, nullptr};  // by lane
  std::vector<Region*> reserve;  // empty regions of kRegionBytes, carved from none
  std::vector<Region*> in_use;   // the current region and retired ones with live buffers
  std::size_t regions = 0;
  std::size_t live = 0;
  std::size_t mapped = 0;
  std::size_t idle = 0;  // freed_bytes summed over in_use
};

Arena* the_arena = nullptr;  // set once, before its fork steps are enrolled

// fork: the mutex is held across it, so the child finds every region whole;
// the child's buffers (copies of the parent's) free into its own copies.
void before_fork() { the_arena->mutex.lock(); }
void after_fork_in_parent() { the_arena->mutex.unlock(); }
void after_fork_in_child() { fork_guard::remake(the_arena->mutex); }

Arena& arena() {
  // Never freed: buffers may be freed during static destruction.
  static Arena* const a = [] {
    the_arena = new Arena();
    fork_guard::enroll(fork_guard::Rank::ValueArena, {before_fork, after_fork_in_parent, after_fork_in_child});
    return the_arena;
  }();
  return *a;
}

// A mapping of at least `bytes`, starting on a huge-page boundary so that
// the kernel can back all of it with huge pages. Null when none is to be had.
Region* map_region(Arena& a, std::size_t bytes) {
  const std::size_t size = round_up(bytes, kHugePage);
  const std::size_t span = size + kHugePage;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* raw = static_cast<std::uint8_t*>(mapped);
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  auto* base = reinterpret_cast<std::uint8_t*>(round_up(at, kHugePage));
  if (base > raw) ::munmap(raw, static_cast<std::size_t>(base - raw));
  if (std::uint8_t* tail = base + size; tail < raw + span) ::munmap(tail, static_cast<std::size_t>(raw + span - tail));
  // Advice only: without it (or without huge pages) the region still works.
  (void)::madvise(base, size, MADV_HUGEPAGE);
  auto* region = new (std::nothrow) Region();
  if (region == nullptr) {
    ::munmap(base, size);
    return nullptr;
  }
  region->base = base;
  region->size = size;
  ++a.regions;
  a.mapped += size;
  return region;
}

void leave_in_use(Arena& a, Region* region) {
  a.idle -= region->freed_bytes;
  if (region->slot == SIZE_MAX) return;
  Region* last = a.in_use.back();
  a.in_use[region->slot] = last;
  last->slot = region->slot;
  a.in_use.pop_back();
  region->slot = SIZE_MAX;
}

void unmap_region(Arena& a, Region* region) {
  ::munmap(region->base, region->size);
  --a.regions;
  a.mapped -= region->size;
  delete region;
}

// Gives the pages of the region's freed buffers back to the system.
void give_back_freed(Arena& a, Region& region) {
  a.idle -= region.freed_bytes;
  std::sort(region.freed.begin(), region.freed.end());
  for (std::size_t i = 0; i < region.freed.size();) {
    std::size_t begin = region.freed[i].first, end = begin + region.freed[i].second;
    for (++i; i < region.freed.size() && region.freed[i].first == end; ++i) end += region.freed[i].second;
    (void)::madvise(region.base + begin, end - begin, MADV_DONTNEED);
  }
  region.split = true;
  region.freed.clear();
  region.freed.shrink_to_fit();
  region.freed_bytes = 0;
}

void give_back_idle(Arena& a) {
  for (Region* region : a.in_use) {
    if (region->freed_bytes > 0) give_back_freed(a, *region);
  }
}

// The bytes of the region that may be resident, in whole huge pages.
std::size_t resident_bound(const Region& region) {
  return std::min(round_up(region.touched, kHugePage), region.size);
}

// Marks the pages the region's buffers wrote lazily freed: the kernel takes
// them back only when it needs memory, and a write before that finds them
// in place. In whole huge pages, so that none is split by the advice.
void lazily_free(const Region& region) {
  if (region.touched > 0) (void)::madvise(region.base, resident_bound(region), MADV_FREE);
}

// An emptied region of the common size goes to the reserve while it has
// room, the pages its buffers wrote freed lazily; any other is unmapped.
void empty_out(Arena& a, Region* region) {
  leave_in_use(a, region);
  const bool kept = !region->split && region->size == kRegionBytes && a.reserve.size() < kReserveRegions;
  if (kept) {
    try {
      a.reserve.reserve(kReserveRegions);
    } catch (const std::bad_alloc&) {
      unmap_region(a, region);
      return;
    }
    lazily_free(*region);
    region->carved = 0;
    region->retired = false;
    region->freed.clear();
    region->freed_bytes = 0;
    a.reserve.push_back(region);
    return;
  }
  unmap_region(a, region);
}

// A region for the next buffers: one of the reserve, or a new mapping.
Region* next_region(Arena& a) {
  try {
    // Grown by doubling: a reserve of one more each time would move it at
    // every new region.
    if (a.in_use.size() == a.in_use.capacity()) a.in_use.reserve(std::max<std::size_t>(8, a.in_use.capacity() * 2));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  Region* region = nullptr;
  if (!a.reserve.empty()) {
    region = a.reserve.back();
    a.reserve.pop_back();
  } else {
    region = map_region(a, kRegionBytes);
    if (region == nullptr) return nullptr;
  }
  region->slot = a.in_use.size();
  a.in_use.push_back(region);
  return region;
}

void retire(Arena& a, Region* region) {
  if (region == nullptr) return;
  region->retired = true;
  if (region->live == 0) empty_out(a, region);
}

}  // namespace

ArenaBuffer ArenaBuffer::allocate(std::size_t bytes, ArenaLane lane) {
  if (bytes < kArenaLeastBytes) return {};
  const std::size_t page = page_bytes();
  if (bytes > SIZE_MAX - kHugePage * 2) return {};
  const std::size_t need = round_up(bytes, page);
  Arena& a = arena();
  std::lock_guard guard(a.mutex);
  if (need > kLargestCarved) {
    Region* own = map_region(a, need);
    if (own == nullptr) return {};
    own->retired = true;
    own->carved = need;
    own->touched = need;
    own->live = 1;
    ++a.live;
    return ArenaBuffer(own, own->base, bytes);
  }
  Region*& current = a.current[static_cast<std::size_t>(lane)];
  if (current == nullptr || current->size - current->carved < need) {
    Region* fresh = next_region(a);
    if (fresh == nullptr) return {};
    fresh->lane = lane;
    retire(a, current);
    current = fresh;
  }
  Region* region = current;
  std::uint8_t* data = region->base + region->carved;
  region->carved += need;
  region->touched = std::max(region->touched, region->carved);
  ++region->live;
  ++a.live;
  return ArenaBuffer(region, data, bytes);
}

namespace {

#if defined(__x86_64__)
// `to` is 64-byte aligned (arena buffers start on a page); whole lines only.
__attribute__((target("avx2"))) void stream_lines_avx2(std::uint8_t* to, const std::uint8_t* from,
                                                         std::size_t lines) {
  for (std::size_t i = 0; i < lines * 64; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 32));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i + 32), b);
  }
}

void stream_lines_sse2(std::uint8_t* to, const std::uint8_t* from, std::size_t lines) {
  for (std::size_t i = 0; i < lines * 64; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
  }
}
#endif

void stream_copy(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const std::size_t lines = bytes / 64;
  if (avx2) {
    stream_lines_avx2(to, from, lines);
  } else {
    stream_lines_sse2(to, from, lines);
  }
  // Streaming stores are weakly ordered: fenced before the buffer is handed on.
  _mm_sfence();
  std::memcpy(to + lines * 64, from + lines * 64, bytes - lines * 64);
#else
  std::memcpy(to, from, bytes);
#endif
}

}  // namespace

ArenaBuffer ArenaBuffer::copy_of(std::span<const std::uint8_t> bytes, ArenaLane lane) {
  ArenaBuffer buffer = allocate(bytes.size(), lane);
  if (buffer) stream_copy(buffer.data(), bytes.data(), bytes.size());
  return buffer;
}

void ArenaBuffer::release() {
  if (region_ == nullptr) return;
  Arena& a = arena();
  std::lock_guard guard(a.mutex);
  Region* region = std::exchange(region_, nullptr);
  const std::size_t need = round_up(size_, page_bytes());
  const auto offset = static_cast<std::size_t>(data_ - region->base);
  data_ = nullptr;
  size_ = 0;
  --a.live;
  if (--region->live == 0) {
    if (region->retired) {
      empty_out(a, region);
      return;
    }
    // The current region, empty: carved again from its start, its pages
    // kept as they are. A loop that makes and drops one array at a time
    // empties it at every step, and advice each time would cost more than
    // the copy (and split its huge pages); release_arena_reserve gives the
    // pages back. One whose huge pages are split is dropped instead.
    if (region->split) {
      a.current[static_cast<std::size_t>(region->lane)] = nullptr;
      empty_out(a, region);
      return;
    }
    a.idle -= region->freed_bytes;
    region->carved = 0;
    region->freed.clear();
    region->freed_bytes = 0;
    return;
  }
  try {
    region->freed.emplace_back(offset, need);
    region->freed_bytes += need;
    a.idle += need;
  } catch (const std::bad_alloc&) {
    // Untracked, the pages wait for the region to empty.
  }
  if (a.idle > kArenaIdleBytes) give_back_idle(a);
}

void release_arena_reserve(std::size_t keep_bytes) {
  Arena& a = arena();
  std::lock_guard guard(a.mutex);
  give_back_idle(a);
  // What is kept is counted in the pages its buffers wrote: a current
  // region carved in part holds no more.
  std::size_t kept = 0;
  for (Region*& current : a.current) {
    if (current == nullptr || current->live > 0) continue;
    if (!current->split && kept + resident_bound(*current) <= keep_bytes) {
      // Lazily freed like the reserve's.
      kept += resident_bound(*current);
      lazily_free(*current);
      continue;
    }
    // Nothing is carved from it: its pages go back at once, with its mapping,
    // so that the next buffers start on whole huge pages again.
    leave_in_use(a, current);
    unmap_region(a, current);
    current = nullptr;
  }
  // The reserve's pages are lazily freed already; those kept stay so.
  std::size_t keep = 0;
  while (keep < a.reserve.size() && kept + resident_bound(*a.reserve[keep]) <= keep_bytes) {
    kept += resident_bound(*a.reserve[keep++]);
  }
  for (std::size_t i = keep; i < a.reserve.size(); ++i) unmap_region(a, a.reserve[i]);
  a.reserve.resize(keep);
}

ArenaStats arena_stats() {
  Arena& a = arena();
  std::lock_guard guard(a.mutex);
  return {a.regions, a.live, a.mapped, a.idle};
}

}  // namespace kestrelbay
