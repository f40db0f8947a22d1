/*
 * Supplies the numbers by which threads and processes are told apart.
 */
#include "binding/threads.hpp"

#include <unistd.h>

namespace kestrelbay::py {

// ---------------------------------------------------------------------------
// Threads.

ThreadToken current_thread() {
  static std::atomic<ThreadToken> next{1};
  // Relaxed order suffices: only uniqueness matters, and each thread draws once.
  thread_local const ThreadToken token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

ProcessId current_process() { return static_cast<ProcessId>(::getpid()); }

}  // namespace kestrelbay::py
