#pragma once
// Giving freed memory back to the system. The allocator keeps what a call
// freed in its free lists, where it counts in the process's resident size
// until something reuses it; after an operation over a whole store, or when
// a reader or a backend goes, that can be most of what the call used.
// Trimming costs a walk of the allocator's free lists, and every page it
// gives back is faulted in again, zeroed, by the next allocation that
// reuses it: a holder below therefore trims only when the process's
// resident size grew by at least kTrimAfterGrowthBytes during its life, so
// that what a small store or a short call used stays with the allocator for
// the next one, and what a large one used goes back.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace kestrelbay {

// The growth of the resident size over a holder's life past which its drop
// trims.
inline constexpr std::uint64_t kTrimAfterGrowthBytes = 32ull << 20;

// Returns the allocator's free memory, and every emptied region of the value
// arena (process/value_arena.hpp), to the system, as far as it can.
void return_free_memory();

// The process's resident size in bytes; none where the system does not
// tell it.
std::optional<std::uint64_t> resident_bytes();

// Returns the allocator's free memory to the system when the resident size
// is now at least kTrimAfterGrowthBytes above `before` (a resident_bytes()
// reading), or when either size is unknown; the value arena keeps up to
// kArenaKeptBytes of the pages of its emptied regions for the next operation.
void return_free_memory_grown_since(std::optional<std::uint64_t> before);

// Held by an object whose buffers can be large: when the object goes, the
// memory it freed goes back to the system (but for what the arena keeps)
// if the process grew by a trim's worth since the holder was made (a copy
// keeps its original's start). A moved-from holder returns nothing (the
// buffers moved on with the object).
class ReturnsMemoryOnDrop {
 public:
  ReturnsMemoryOnDrop() : before_(resident_bytes()) {}
  ReturnsMemoryOnDrop(ReturnsMemoryOnDrop&& other) noexcept
      : armed_(std::exchange(other.armed_, false)), before_(other.before_) {}
  ReturnsMemoryOnDrop& operator=(ReturnsMemoryOnDrop&& other) noexcept {
    const bool incoming = std::exchange(other.armed_, false);
    if (incoming) before_ = armed_ ? lower(before_, other.before_) : other.before_;
    armed_ = incoming || armed_;
    return *this;
  }
  ReturnsMemoryOnDrop(const ReturnsMemoryOnDrop& other) : before_(other.before_) {}
  ReturnsMemoryOnDrop& operator=(const ReturnsMemoryOnDrop& other) {
    before_ = armed_ ? lower(before_, other.before_) : other.before_;
    armed_ = true;
    return *this;
  }
  ~ReturnsMemoryOnDrop() {
    if (armed_) return_free_memory_grown_since(before_);
  }

 private:
  // The earlier start of two holders merged into one; unknown wins, so
  // that the merged holder trims as either would.
  static std::optional<std::uint64_t> lower(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    if (!a || !b) return std::nullopt;
    return std::min(*a, *b);
  }

  bool armed_ = true;
  std::optional<std::uint64_t> before_;
};

}  // namespace kestrelbay
