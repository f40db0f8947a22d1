#include "process/fork_guard.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <thread>

namespace kestrelbay::fork_guard {

namespace {

constexpr std::size_t kRanks = static_cast<std::size_t>(Rank::ValueArena) + 1;

// Enrollment takes no mutex: a holder enrolls at its first use, which may
// come under another holder's mutex, and a fork's handlers must never wait
// on it. Each slot is set once.
std::array<std::atomic<const Steps*>, kRanks> enrolled{};
// How many forks in progress have looked at each slot. A holder enrolled
// after a fork looked at its slot waits for that fork to end before its
// first use, so no fork leaves its mutex held unseen.
std::array<std::atomic<int>, kRanks> looked{};
// What this thread's fork took, for its after-handlers (a fork runs all
// three handlers on the thread that calls it).
thread_local std::array<const Steps*, kRanks> taken{};

void before_fork() {
  for (std::size_t r = 0; r < kRanks; ++r) {
    looked[r].fetch_add(1);
    taken[r] = enrolled[r].load();
    if (taken[r] != nullptr) taken[r]->prepare();
  }
}

void after_fork_in_parent() {
  for (std::size_t r = kRanks; r-- > 0;) {
    if (taken[r] != nullptr) taken[r]->in_parent();
    taken[r] = nullptr;
    looked[r].fetch_sub(1);
  }
}

void after_fork_in_child() {
  for (std::size_t r = kRanks; r-- > 0;) {
    if (taken[r] != nullptr) taken[r]->in_child();
    taken[r] = nullptr;
    looked[r].store(0);  // the parent's other forks are not this process's
  }
}

}  // namespace

void enroll(Rank rank, Steps steps) {
  static const bool installed = [] {
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return true;
  }();
  (void)installed;
  const auto r = static_cast<std::size_t>(rank);
  const Steps* none = nullptr;
  // Never freed: a fork may come during static destruction.
  auto* made = new Steps(steps);
  if (!enrolled[r].compare_exchange_strong(none, made)) {
    delete made;
    return;
  }
  // A fork that looked at the slot before it was set goes on without this
  // holder's mutex: its first use waits for that fork to end. The fork
  // needs nothing the caller holds: past this rank it holds every lower
  // one, and no holder is first used under a higher one.
  while (looked[r].load() != 0) std::this_thread::yield();
}

}  // namespace kestrelbay::fork_guard
