#pragma once
// Large value buffers (the arrays of bulk reads, the copies handed to
// Python) carved out of big anonymous mappings that the kernel may back with
// 2 MiB pages. A batch of arrays made one after another then takes one page
// fault per 2 MiB instead of one per 4 KiB: the allocator's heap grows and
// is trimmed page by page, so every batch faults every page of it again,
// and a fault costs about as much as copying its page a dozen times.
//
// Invariants the arena keeps:
// - A buffer owns whole pages of one region (its size rounded up to the
//   page), so giving a freed buffer's pages back never touches a live one.
// - Buffers are carved in order from the current region of their lane only;
//   a region that cannot take the next buffer is retired and never carved
//   again. Two lanes keep apart buffers of unlike lives: the arrays the
//   module makes (read results, decoded windows) and the copies handed to
//   Python, which as a rule outlive the arrays they copy. Mixed in one
//   region, the freed arrays would leave holes between live copies that can
//   only be given back page by page.
// - A region whose buffers are all freed is carved again from its start: the
//   current one in place, its pages kept, a retired one once it is taken
//   from the reserve of at most four emptied regions (others are unmapped).
//   The pages of a region in the reserve are freed lazily (MADV_FREE): the
//   kernel takes them when it needs memory, and until then the next buffers
//   write them without a fault or a zeroing. release_arena_reserve unmaps
//   the reserve and empty current regions but for a bound it is given
//   (after an operation, kArenaKeptBytes: the next batch then finds its
//   pages in place), whose pages it frees lazily.
// - The pages of freed buffers in regions still in use (idle bytes) stay
//   in place while they total at most kArenaIdleBytes: a batch freed as a
//   whole empties its regions one after another, and giving their pages
//   back one buffer at a time would split their huge pages and make the
//   next batch fault and zero them again. Past the bound every region gives
//   its freed pages back at once, so that a few live buffers never pin more
//   than the bound. Giving back part of a huge page splits it, so a region
//   that gave pages back is unmapped once empty, never reused.
// - Buffers may be freed on any thread; the one mutex is held across a fork
//   (process/fork_guard.hpp), and nothing is taken under it.
// Allocation may fail (no address space, a size outside what the arena
// serves): the caller then uses an ordinary allocation.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace kestrelbay {

// Below this a buffer is left to the ordinary allocator: rounding it up to
// whole pages would waste too large a share of it.
inline constexpr std::size_t kArenaLeastBytes = 64 * 1024;
// The most that freed buffers of regions still in use keep resident.
inline constexpr std::size_t kArenaIdleBytes = 128ull << 20;

enum class ArenaLane : std::uint8_t {
  Values,  // arrays the module makes and holds
  Copies,  // copies handed to Python
};

class ArenaBuffer {
 public:
  ArenaBuffer() = default;
  // A buffer of `bytes` (contents unspecified; pages not yet touched), or an
  // empty one when the arena does not serve the size or cannot map memory.
  static ArenaBuffer allocate(std::size_t bytes, ArenaLane lane = ArenaLane::Values);
  // A buffer holding a copy of `bytes`, or an empty one as for allocate.
  // The copy is written with streaming stores: fresh copies of large arrays
  // come in batches that far outrun the cache, where ordinary stores would
  // read every destination line in before writing it.
  static ArenaBuffer copy_of(std::span<const std::uint8_t> bytes, ArenaLane lane = ArenaLane::Values);

  ArenaBuffer(ArenaBuffer&& other) noexcept
      : region_(std::exchange(other.region_, nullptr)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  ArenaBuffer& operator=(ArenaBuffer&& other) noexcept {
    if (this != &other) {
      release();
      region_ = std::exchange(other.region_, nullptr);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ArenaBuffer(const ArenaBuffer&) = delete;
  ArenaBuffer& operator=(const ArenaBuffer&) = delete;
  ~ArenaBuffer() { release(); }

  explicit operator bool() const { return data_ != nullptr; }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() const { return {data_, size_}; }

  struct Region;  // the arena's own

 private:
  ArenaBuffer(Region* region, std::uint8_t* data, std::size_t size) : region_(region), data_(data), size_(size) {}
  void release();

  Region* region_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// What the arena holds now, for tests and benchmarks: mapped regions, live
// buffers, bytes mapped, and the idle bytes of freed buffers whose pages
// regions in use still hold.
struct ArenaStats {
  std::size_t regions = 0;
  std::size_t live_buffers = 0;
  std::size_t mapped_bytes = 0;
  std::size_t idle_bytes = 0;
};
ArenaStats arena_stats();

// What giving free memory back after an operation leaves of the pages of
// the arena's emptied regions, lazily freed: the next batch of up to some
// 2,700 one-year hourly series then writes pages already in place, and a
// process idle between operations holds no more than this of memory it
// does not use (which the kernel takes back first when it needs memory).
inline constexpr std::size_t kArenaKeptBytes = 192ull << 20;

// Unmaps the reserve and empty current regions, but for whole regions whose
// written pages total at most `keep_bytes` (empty current ones first, as
// they are the next to be carved), and gives back the pages of freed buffers
// in regions still in use: with no bytes kept, what the arena holds is then
// its live buffers alone. Called where the process gives its free memory
// back (process/free_memory.hpp).
void release_arena_reserve(std::size_t keep_bytes = 0);

}  // namespace kestrelbay
