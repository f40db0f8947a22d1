#pragma once
// Thread tokens and process-wide values made once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "binding/object.hpp"

namespace kestrelbay::py {

// ---------------------------------------------------------------------------
// Threads.

// A small number naming a thread for the life of the process (1, 2, ...).
using ThreadToken = std::uint64_t;
ThreadToken current_thread();

// The process id of the calling process: a child made by fork has its own.
using ProcessId = long;
ProcessId current_process();

// ---------------------------------------------------------------------------
// Process-wide values made once by one caller while others wait.

// A thread that finds the value being made by another thread releases the
// interpreter lock while it waits, so first uses on two threads cannot
// deadlock. A failed initialisation leaves the cell empty. A cell that holds
// references is made with `new` and never destroyed
// (`static auto* cell = new OnceCell<Ref>();`): static destructors run after
// the interpreter has ended.
template <class T>
class OnceCell {
 public:
  template <class F>
  PyResult<T*> get_or_init(F&& init) {
    if (state_.load(std::memory_order_acquire) == kReady) return &*value_;
    const ThreadToken me = current_thread();
    for (;;) {
      std::unique_lock lock(mutex_);
      const int state = state_.load(std::memory_order_acquire);
      if (state == kReady) return &*value_;
      if (state == kEmpty) {
        state_.store(kMaking, std::memory_order_release);
        creator_ = me;
        lock.unlock();
        PyResult<T> made = [&]() -> PyResult<T> {
          try {
            return init();
          } catch (...) {
            std::lock_guard relock(mutex_);
            state_.store(kEmpty, std::memory_order_release);
            cv_.notify_all();
            throw;
          }
        }();
        lock.lock();
        if (made) {
          value_.emplace(std::move(*made));
          state_.store(kReady, std::memory_order_release);
        } else {
          state_.store(kEmpty, std::memory_order_release);
        }
        cv_.notify_all();
        if (!made) return std::unexpected(std::move(made).error());
        return &*value_;
      }
      if (creator_ == me) raise_fault("a process-wide value was used while it was being made");
      lock.unlock();
      PyThreadState* saved = PyEval_SaveThread();
      {
        std::unique_lock wait_lock(mutex_);
        cv_.wait(wait_lock, [&] { return state_.load(std::memory_order_acquire) != kMaking; });
      }
      PyEval_RestoreThread(saved);
    }
  }

  // The value if it has been made.
  T* get() { return state_.load(std::memory_order_acquire) == kReady ? &*value_ : nullptr; }

 private:
  static constexpr int kEmpty = 0, kMaking = 1, kReady = 2;
  std::atomic<int> state_{kEmpty};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
  ThreadToken creator_ = 0;
};

}  // namespace kestrelbay::py
