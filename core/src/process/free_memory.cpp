#include "process/free_memory.hpp"

#include <malloc.h>

#include "process/value_arena.hpp"

namespace kestrelbay {

void return_free_memory() {
  release_arena_reserve();
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace kestrelbay
