/*
 * Runs the enrolled steps around each fork in a fixed order. The first enrollment registers the
 * handlers; preparation then climbs the ranks, and parent and child descend them, so what was
 * locked last is released first. The table's own mutex encloses all steps.
 */
#include "storage/common/fork_guard.hpp"

#include <pthread.h>

#include <array>
#include <mutex>
#include <optional>

namespace kestrelbay::fork_guard {

namespace {

// CodecPools must stay the highest rank, or a later one would index past the array.
constexpr std::size_t kRanks = static_cast<std::size_t>(Rank::CodecPools) + 1;

struct Handlers {
  std::mutex mutex;  // over `steps`; held across a fork
  std::array<std::optional<Steps>, kRanks> steps;
};

Handlers& handlers();

void before_fork() {
  Handlers& h = handlers();
  h.mutex.lock();
  for (const auto& steps : h.steps) {
    if (steps) steps->prepare();
  }
}

void after_fork_in_parent() {
  Handlers& h = handlers();
  for (auto it = h.steps.rbegin(); it != h.steps.rend(); ++it) {
    if (*it) (*it)->in_parent();
  }
  h.mutex.unlock();
}

void after_fork_in_child() {
  Handlers& h = handlers();
  for (auto it = h.steps.rbegin(); it != h.steps.rend(); ++it) {
    if (*it) (*it)->in_child();
  }
  remake(h.mutex);
}

Handlers& handlers() {
  // Never freed: a fork may come during static destruction.
  static Handlers* h = [] {
    auto* made = new Handlers();
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return made;
  }();
  return *h;
}

}  // namespace

void enroll(Rank rank, Steps steps) {
  Handlers& h = handlers();
  std::lock_guard guard(h.mutex);
  auto& slot = h.steps[static_cast<std::size_t>(rank)];
  // The first enrollment of a rank stands; repeats are ignored.
  if (!slot) slot = steps;
}

}  // namespace kestrelbay::fork_guard
