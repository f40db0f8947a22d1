#include "process/free_memory.hpp"

#include <malloc.h>

namespace kestrelbay {

void return_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace kestrelbay
