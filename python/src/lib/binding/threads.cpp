#include "binding/threads.hpp"

namespace kestrelbay::py {

// ---------------------------------------------------------------------------
// Threads.

ThreadToken current_thread() {
  static std::atomic<ThreadToken> next{1};
  thread_local const ThreadToken token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

}  // namespace kestrelbay::py
