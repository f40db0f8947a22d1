#pragma once
// Giving freed memory back to the system. The allocator keeps what a call
// freed in its free lists, where it counts in the process's resident size
// until something reuses it; after an operation over a whole store, or when
// a reader goes, that is most of what the call used. Trimming costs a walk
// of the allocator's free lists, so it is done once at such an end, not per
// allocation.
#include <utility>

namespace kestrelbay {

// Returns the allocator's free memory, and the value arena's reserve of
// emptied regions (process/value_arena.hpp), to the system, as far as it can.
void return_free_memory();

// Held by an object whose buffers can be large: when the object goes, the
// memory it freed goes back to the system. A moved-from holder returns
// nothing (the buffers moved on with the object).
class ReturnsMemoryOnDrop {
 public:
  ReturnsMemoryOnDrop() = default;
  ReturnsMemoryOnDrop(ReturnsMemoryOnDrop&& other) noexcept : armed_(std::exchange(other.armed_, false)) {}
  ReturnsMemoryOnDrop& operator=(ReturnsMemoryOnDrop&& other) noexcept {
    armed_ = std::exchange(other.armed_, false) || armed_;
    return *this;
  }
  ReturnsMemoryOnDrop(const ReturnsMemoryOnDrop&) : armed_(true) {}
  ReturnsMemoryOnDrop& operator=(const ReturnsMemoryOnDrop&) {
    armed_ = true;
    return *this;
  }
  ~ReturnsMemoryOnDrop() {
    if (armed_) return_free_memory();
  }

 private:
  bool armed_ = true;
};

}  // namespace kestrelbay
