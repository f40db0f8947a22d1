#pragma once
// The fork-join pool that runs chunk codec work.
//
// Calls into the module run on the caller's thread, so by default the pool
// has one worker, the caller itself: parallel_for runs every task inline and
// no thread is ever created. The environment variable
// KESTRELBAY_CODEC_THREADS (read once, at the pool's first use) asks for more:
// a positive integer is the number of workers including the caller (at most
// kMaxWorkers), 0 or "auto" one per core the process may run on (its CPU
// affinity, as taskset or a container's cpuset leave it, not the machine's
// count); any other text leaves the default. Extra
// threads start at the first parallel call and are kept for later ones; they
// run nothing but tasks handed to parallel_for. A task never touches Python,
// and calls HDF5 only under the library lock (which the caller of
// parallel_for must then not hold).
//
// fork: a child has every pool with the same number of workers and none of
// the parent's threads or synchronisation state: before the child runs on,
// each pool gets a fresh crew (mutexes, condition variables, threads, which
// start at its first parallel call), and the crew left by the parent, whose
// waiters the child does not have, is never touched again. The list of pools
// is held across the fork (process/fork_guard.hpp).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "types/error.hpp"

namespace kestrelbay::codec {

// The number of workers a setting of KESTRELBAY_CODEC_THREADS asks for
// (`setting` absent when the variable is not set), capped at kMaxWorkers.
std::size_t workers_from_setting(std::optional<std::string_view> setting);
inline constexpr std::size_t kMaxWorkers = 256;

// The cores the calling thread may run on (at least 1); the machine's count
// where the system does not tell.
std::size_t usable_cores();

using Task = std::function<Result<void>(std::size_t)>;

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process's pool, sized from the environment at its first use.
  static WorkerPool& shared();

  std::size_t workers() const;
  // Changes the number of workers (tests and benchmarks); waits for a
  // parallel_for in progress and stops the threads no longer wanted.
  void resize(std::size_t workers);

  // Runs task(i) for every i in [0, n) and returns once all have ended. After
  // a failure no further task starts; the answer is the failure of the
  // lowest index that failed. A task's exception is caught on its thread and
  // becomes an IntegrityError. A call made while the pool is busy with
  // another (from another thread, or from inside a task) runs inline.
  Result<void> parallel_for(std::size_t n, const Task& task);

  // The same, while the calling thread runs `beside` (work that must stay on
  // the caller's thread, such as library calls) before it joins the tasks.
  // With no other thread to run them (one worker, or the pool busy) the tasks
  // run inline first and `beside` after them. Either way both have ended
  // when it returns; the answer is the tasks' (beside reports its own).
  Result<void> parallel_for_beside(std::size_t n, const Task& task,
                                   const std::function<void()>& beside);

 private:
  struct Job;
  struct Crew;
  friend struct PoolList;
  static void worker_loop(Crew& crew);
  static void run(Job& job);
  void start_threads(Crew& crew);
  static void stop_threads(Crew& crew);

  std::size_t workers_ = 1;
  Crew* crew_;  // replaced only in a child made by fork, before the child runs on
};

}  // namespace kestrelbay::codec
