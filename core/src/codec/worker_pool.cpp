#include "codec/worker_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "process/fork_guard.hpp"

namespace kestrelbay::codec {

std::size_t usable_cores() {
#if defined(__linux__)
  // The set is sized for the machine's cores; a kernel built for more
  // refuses a short set with EINVAL, so the set grows until it fits.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    const int got = ::sched_getaffinity(0, bytes, set);
    const int error = errno;
    const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got == 0 && count > 0) return static_cast<std::size_t>(count);
    if (got == 0 || error != EINVAL) break;
  }
#endif
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

std::size_t workers_from_setting(std::optional<std::string_view> setting) {
  if (!setting) return 1;
  const auto cores = [] { return std::clamp<std::size_t>(usable_cores(), 1, kMaxWorkers); };
  if (*setting == "auto") return cores();
  std::size_t value = 0;
  const char* end = setting->data() + setting->size();
  const auto [ptr, ec] = std::from_chars(setting->data(), end, value);
  if (setting->empty() || ec != std::errc() || ptr != end) return 1;
  if (value == 0) return cores();
  return std::min(value, kMaxWorkers);
}

struct WorkerPool::Job {
  std::size_t n = 0;
  const Task* task = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::size_t error_index = 0;
  std::optional<CoreError> error;
};

// A pool's threads and everything they wait on, in one process.
struct WorkerPool::Crew {
  std::mutex run_mutex;  // held for the whole of a parallel job, and by resize
  std::mutex state_mutex;
  std::condition_variable wake;
  std::condition_variable done;
  Job* job = nullptr;
  std::uint64_t generation = 0;
  std::size_t busy = 0;
  bool stop = false;
  std::vector<std::thread> threads;
};

// The live pools of the process. A child made by fork gives each a fresh
// crew and keeps the parent's untouched (still reachable, so that a leak
// checker does not count them): their threads are the parent's and cannot be
// joined, their mutexes may be held by those threads, and their condition
// variables count waiters the child does not have. A job that another thread
// of the parent was running is the parent's alone.
struct PoolList {
  std::mutex mutex;  // over both lists; held across a fork
  std::vector<WorkerPool*> live;
  std::vector<WorkerPool::Crew*> forsaken;

  static PoolList& get() {
    // Never freed: the shared pool outlives static destruction.
    static PoolList* list = [] {
      auto* made = new PoolList();
      fork_guard::enroll(fork_guard::Rank::CodecPools, {before_fork, after_fork_in_parent, after_fork_in_child});
      return made;
    }();
    return *list;
  }

  static void before_fork() { get().mutex.lock(); }
  static void after_fork_in_parent() { get().mutex.unlock(); }

  static void after_fork_in_child() {
    PoolList& l = get();
    for (WorkerPool* pool : l.live) {
      l.forsaken.push_back(std::exchange(pool->crew_, new WorkerPool::Crew()));
    }
    fork_guard::remake(l.mutex);
  }
};

WorkerPool::WorkerPool(std::size_t workers)
    : workers_(std::clamp<std::size_t>(workers, 1, kMaxWorkers)), crew_(new Crew()) {
  PoolList& l = PoolList::get();
  std::lock_guard guard(l.mutex);
  l.live.push_back(this);
}

WorkerPool::~WorkerPool() {
  {
    PoolList& l = PoolList::get();
    std::lock_guard guard(l.mutex);
    std::erase(l.live, this);
  }
  stop_threads(*crew_);
  delete crew_;
}

WorkerPool& WorkerPool::shared() {
  // Never destroyed: a thread of the pool must not outlive the objects it
  // waits on while the process exits.
  static WorkerPool* pool = [] {
    const char* setting = std::getenv("KESTRELBAY_CODEC_THREADS");
    return new WorkerPool(workers_from_setting(
        setting ? std::optional<std::string_view>(setting) : std::nullopt));
  }();
  return *pool;
}

std::size_t WorkerPool::workers() const { return workers_; }

void WorkerPool::resize(std::size_t workers) {
  std::lock_guard run(crew_->run_mutex);
  stop_threads(*crew_);
  workers_ = std::clamp<std::size_t>(workers, 1, kMaxWorkers);
}

void WorkerPool::start_threads(Crew& crew) {
  {
    std::lock_guard state(crew.state_mutex);
    crew.stop = false;
  }
  while (crew.threads.size() + 1 < workers_) {
    try {
      crew.threads.emplace_back([&crew] { worker_loop(crew); });
    } catch (...) {
      break;  // fewer threads than asked: the caller's thread still works
    }
  }
}

void WorkerPool::stop_threads(Crew& crew) {
  if (crew.threads.empty()) return;
  {
    std::lock_guard state(crew.state_mutex);
    crew.stop = true;
  }
  crew.wake.notify_all();
  for (auto& thread : crew.threads) thread.join();
  crew.threads.clear();
}

void WorkerPool::worker_loop(Crew& crew) {
  std::uint64_t seen = 0;
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock state(crew.state_mutex);
      crew.wake.wait(state, [&] { return crew.stop || crew.generation != seen; });
      if (crew.stop) return;
      seen = crew.generation;
      job = crew.job;
      if (job == nullptr) continue;  // woke after the job had ended
      ++crew.busy;
    }
    run(*job);
    {
      std::lock_guard state(crew.state_mutex);
      --crew.busy;
    }
    crew.done.notify_all();
  }
}

void WorkerPool::run(Job& job) {
  while (!job.failed.load(std::memory_order_relaxed)) {
    const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.n) return;
    Result<void> outcome;
    try {
      outcome = (*job.task)(i);
    } catch (const std::exception& e) {
      outcome = fail(CoreError::integrity(fmt::format("codec work failed: {}", e.what())));
    } catch (...) {
      outcome = fail(CoreError::integrity("codec work failed"));
    }
    if (!outcome) {
      std::lock_guard guard(job.error_mutex);
      if (!job.error || i < job.error_index) {
        job.error = std::move(outcome).error();
        job.error_index = i;
      }
      job.failed.store(true, std::memory_order_relaxed);
    }
  }
}

Result<void> WorkerPool::parallel_for(std::size_t n, const Task& task) {
  return parallel_for_beside(n, task, nullptr);
}

Result<void> WorkerPool::parallel_for_beside(std::size_t n, const Task& task,
                                             const std::function<void()>& beside) {
  Job job;
  job.n = n;
  job.task = &task;
  Crew& crew = *crew_;
  std::unique_lock running(crew.run_mutex, std::try_to_lock);
  // With work beside the tasks, a single task is still worth a thread.
  const std::size_t least = beside ? 1 : 2;
  if (!running || workers_ <= 1 || n < least) {
    run(job);
    if (beside) beside();
  } else {
    start_threads(crew);
    {
      std::lock_guard state(crew.state_mutex);
      crew.job = &job;
      ++crew.generation;
    }
    crew.wake.notify_all();
    if (beside) beside();
    run(job);
    std::unique_lock state(crew.state_mutex);
    crew.done.wait(state, [&] { return crew.busy == 0; });
    crew.job = nullptr;
  }
  if (job.error) return fail(std::move(*job.error));
  return {};
}

}  // namespace kestrelbay::codec
