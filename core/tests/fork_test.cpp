// A child made by fork is a process of its own, whatever the parent's
// threads were doing at the fork: its codec pools run with their workers and
// give the parent's answers. Every child runs under a time limit,
// so a hang fails instead of stalling the suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child_process.hpp"
#include "codec/worker_pool.hpp"

namespace kestrelbay {
namespace {

using codec::WorkerPool;
using testing_child::End;

// Far beyond what any child here needs: it only turns a hang into a failure.
constexpr std::chrono::milliseconds kChildTime{30'000};

// ---- The codec pool in a child ----

// Every task waits until as many tasks run at once as the pool has workers:
// fails unless the pool runs them on that many threads.
std::string all_workers_at_once(WorkerPool& pool) {
  const std::size_t n = pool.workers();
  std::atomic<std::size_t> running{0};
  const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto met = pool.parallel_for(n, [&](std::size_t) -> Result<void> {
    running.fetch_add(1);
    while (running.load() < n) {
      if (std::chrono::steady_clock::now() > given_up) return fail(CoreError::integrity("alone"));
      std::this_thread::yield();
    }
    return {};
  });
  return met ? std::string() : fmt::format("the {} workers never ran at once\n", n);
}

std::vector<std::uint64_t> squares(WorkerPool& pool, std::size_t n, bool beside) {
  std::vector<std::uint64_t> out(n);
  const codec::Task task = [&](std::size_t i) -> Result<void> {
    out[i] = static_cast<std::uint64_t>(i) * i;
    return {};
  };
  bool beside_ran = false;
  auto ran = beside ? pool.parallel_for_beside(n, task, [&] { beside_ran = true; }) : pool.parallel_for(n, task);
  if (!ran || beside_ran != beside) out.clear();
  return out;
}

// What a process finds of `pool`: its workers all run, and its answers are
// `expected`, with and without work beside the tasks.
std::string check_pool(WorkerPool& pool, std::size_t workers, const std::vector<std::uint64_t>& expected) {
  std::string found;
  if (pool.workers() != workers) found += fmt::format("{} workers, not {}\n", pool.workers(), workers);
  found += all_workers_at_once(pool);
  if (squares(pool, expected.size(), false) != expected) found += "parallel_for answered wrong\n";
  if (squares(pool, expected.size(), true) != expected) found += "parallel_for_beside answered wrong\n";
  return found;
}

std::string in_child(const std::function<std::string()>& body) {
  const testing_child::ChildRun run = testing_child::run_in_child(body, End::Exit, kChildTime);
  return run.output + testing_child::ending_fault(run, End::Exit);
}

TEST(ForkedPool, AChildRunsEveryPoolWithItsWorkersAndTheParentsAnswers) {
  struct Case {
    const char* label;
    bool shared;           // the process's pool, as the store uses it
    std::size_t workers;
    bool used_before_fork;  // its threads had started, and wait for work
    bool in_grandchild;     // the child uses the pool, then forks again
  };
  const Case cases[] = {
      {"after threaded work", false, 4, true, false},
      {"never used before the fork", false, 4, false, false},
      {"the shared pool after threaded work", true, 3, true, false},
      {"in a grandchild after the child's threaded work", false, 4, true, true},
  };
  std::vector<std::uint64_t> expected(1000);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint64_t>(i) * i;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<WorkerPool> own;
    WorkerPool& pool = c.shared ? WorkerPool::shared() : own.emplace(c.workers);
    const std::size_t before = pool.workers();
    pool.resize(c.workers);
    if (c.used_before_fork) {
      EXPECT_EQ(check_pool(pool, c.workers, expected), "");
    }
    EXPECT_EQ(in_child([&] {
                if (!c.in_grandchild) return check_pool(pool, c.workers, expected);
                std::string found = check_pool(pool, c.workers, expected);
                return found + in_child([&] { return check_pool(pool, c.workers, expected); });
              }),
              "");
    // The parent's threads are untouched by the fork.
    EXPECT_EQ(check_pool(pool, c.workers, expected), "");
    pool.resize(before);
  }
}

}  // namespace
}  // namespace kestrelbay
