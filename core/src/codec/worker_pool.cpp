#include "codec/worker_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

namespace kestrelbay::codec {

std::size_t workers_from_setting(std::optional<std::string_view> setting) {
  if (!setting) return 1;
  const auto cores = [] { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers); };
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

WorkerPool::WorkerPool(std::size_t workers) : workers_(std::clamp<std::size_t>(workers, 1, kMaxWorkers)) {}

WorkerPool::~WorkerPool() { stop_threads(); }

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
  std::lock_guard run(run_mutex_);
  stop_threads();
  workers_ = std::clamp<std::size_t>(workers, 1, kMaxWorkers);
}

void WorkerPool::start_threads() {
  // Threads do not survive a fork: a child forgets its parent's (without
  // joining them, which it cannot) and starts its own.
  const long process = static_cast<long>(::getpid());
  if (!threads_.empty() && owner_process_ != process) {
    new std::vector<std::thread>(std::move(threads_));  // deliberately leaked
    threads_.clear();
    std::lock_guard state(state_mutex_);
    busy_ = 0;
    job_ = nullptr;
  }
  owner_process_ = process;
  {
    std::lock_guard state(state_mutex_);
    stop_ = false;
  }
  while (threads_.size() + 1 < workers_) {
    try {
      threads_.emplace_back([this] { worker_loop(); });
    } catch (...) {
      break;  // fewer threads than asked: the caller's thread still works
    }
  }
}

void WorkerPool::stop_threads() {
  if (threads_.empty()) return;
  if (owner_process_ != static_cast<long>(::getpid())) {
    new std::vector<std::thread>(std::move(threads_));  // see start_threads
    threads_.clear();
    return;
  }
  {
    std::lock_guard state(state_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void WorkerPool::worker_loop() {
  std::uint64_t seen = 0;
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock state(state_mutex_);
      wake_.wait(state, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      job = job_;
      if (job == nullptr) continue;  // woke after the job had ended
      ++busy_;
    }
    run(*job);
    {
      std::lock_guard state(state_mutex_);
      --busy_;
    }
    done_.notify_all();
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
  std::unique_lock running(run_mutex_, std::try_to_lock);
  // With work beside the tasks, a single task is still worth a thread.
  const std::size_t least = beside ? 1 : 2;
  if (!running || workers_ <= 1 || n < least) {
    run(job);
    if (beside) beside();
  } else {
    start_threads();
    {
      std::lock_guard state(state_mutex_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    if (beside) beside();
    run(job);
    std::unique_lock state(state_mutex_);
    done_.wait(state, [&] { return busy_ == 0; });
    job_ = nullptr;
  }
  if (job.error) return fail(std::move(*job.error));
  return {};
}

}  // namespace kestrelbay::codec
