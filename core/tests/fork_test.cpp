// A child made by fork is a process of its own, whatever the parent's
// threads were doing at the fork: its codec pools run with their workers and
// give the parent's answers, it finds none of the module's mutexes held, and
// it keeps no lock the parent let go. Every child runs under a time limit,
// so a hang fails instead of stalling the suite.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child_process.hpp"
#include "codec/worker_pool.hpp"
#include "metadata/catalog_vfs.hpp"
#include "storage/common/file_lock.hpp"
#include "store/open_path_registry.hpp"
#include "store/store_file_names.hpp"
#include "store_series_support.hpp"

namespace kestrelbay {
namespace {

namespace fs = std::filesystem;
using codec::WorkerPool;
using namespace series_testing;
using testing_child::End;

// Far beyond what any child here needs: it only turns a hang into a failure.
constexpr std::chrono::milliseconds kChildTime{30'000};

// SQLite's allocator mutex is SQLite's, held by no fork handler of ours (a
// fork while another thread is inside a store call is not supported from
// C++ for that reason). The SQLite calls of the busy threads below take no
// other mutex a child needs, so with the allocator's statistics off a hang
// in a child is this module's.
const bool sqlite_statistics_off = [] {
  (void)::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return true;
}();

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

// ---- A child's own opens of a store its parent held ----

// SQLite's unix VFS keeps one record per inode for all connections of a
// process (the locks it takes for held, the mapping of the -shm index); a
// child inherits the parent's with its connections. The child's own opens
// must not reuse them. After the parent closed the store, round after
// round another process writes it (its close deletes the -wal and -shm
// files the child inherited) and the child opens it, reads every row,
// writes and closes it as a fresh process would: its close leaves no log.
// Reused, the child's second open read the inherited index of a deleted
// log ("short read") and its close could never delete its own log.
TEST(ForkedCatalog, AChildOpensAndWritesAStoreItsParentHeldAsAFreshProcess) {
  enum class Held : std::uint8_t { ReadWrite, ReadOnly, InATransaction };
  struct Case {
    const char* label;
    Held held;
    bool other_writes;  // another process writes before each of the child's rounds
  };
  const Case cases[] = {
      {"held read-write, written by another process", Held::ReadWrite, true},
      {"held read-only, written by another process", Held::ReadOnly, true},
      {"held in a transaction, written by another process", Held::InATransaction, true},
      {"held read-write, untouched since", Held::ReadWrite, false},
  };
  constexpr int kRounds = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "store.h5";
    const fs::path log = catalog_path_for(path).string() + "-wal";
    std::map<std::int64_t, std::vector<double>> expected;
    {
      Store store = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
      for (int k = 0; k < 3; ++k) {
        expected[add_one(store, 1, single(fmt::format("s{}", k), ramp(48, k)))] = ramp(48, k);
      }
    }
    // Lets the child go on once the parent closed.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::optional<Store> parent(must(Store::open(path, c.held == Held::ReadOnly, CatalogMode::Attached)));
    if (c.held == Held::InATransaction) {
      must(parent->begin_transaction());
      add_one(*parent, 2, single("abandoned", ramp(10)));
    }
    const auto add_and_close = [&](std::int64_t owner, const std::string& name,
                                   const std::vector<double>& values) -> std::string {
      Result<Store> opened = Store::open(path, false, CatalogMode::Attached);
      if (!opened) return fmt::format("open before {}: {}\n", name, opened.error().message());
      for (const auto& [id, want] : expected) {
        Result<TimeSeriesValue> value = opened->read_by_id(id, {});
        if (!value) return fmt::format("read {} before {}: {}\n", id, name, value.error().message());
        if (std::get<SingleTimeSeries>(*value).data.as_f64_values().value() != want) {
          return fmt::format("series {} reads other values before {}\n", id, name);
        }
      }
      Result<std::int64_t> added =
          opened->add_time_series(owner, "Generator", OwnerCategory::Component, single(name, values), {});
      if (!added) return fmt::format("add {}: {}\n", name, added.error().message());
      if (Result<void> closed = opened->close(); !closed) {
        return fmt::format("close after {}: {}\n", name, closed.error().message());
      }
      expected[*added] = values;
      return fs::exists(log) ? fmt::format("the close after {} left the catalog's log\n", name) : "";
    };
    testing_child::Child child = testing_child::start_child(
        [&]() -> std::string {
          ::close(go[1]);
          char byte = 0;
          if (::read(go[0], &byte, 1) != 1) return "the parent never let the child go\n";
          for (int round = 0; round < kRounds; ++round) {
            if (c.other_writes) {
              // Another process, whose rows the child then reads.
              const std::vector<double> values = ramp(24, 0.5 + round);
              const testing_child::ChildRun other = testing_child::run_in_child(
                  [&] {
                    std::string found = add_and_close(4, fmt::format("other {}", round), values);
                    return found.empty() ? fmt::format("@{}", expected.rbegin()->first) : found;
                  },
                  End::Exit, kChildTime);
              if (!other.output.starts_with("@") || !testing_child::ending_fault(other, End::Exit).empty()) {
                return other.output + testing_child::ending_fault(other, End::Exit);
              }
              expected[std::stoll(other.output.substr(1))] = values;
            }
            if (std::string found = add_and_close(3, fmt::format("child {}", round), ramp(24, 100 * round));
                !found.empty()) {
              return found;
            }
          }
          // The parent's files were let go at the child's first open.
          if (sqlite::open_catalog_files() != 0) {
            return fmt::format("{} catalog files left open\n", sqlite::open_catalog_files());
          }
          return {};
        },
        End::Exit);
    ::close(go[0]);
    parent.reset();
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    const testing_child::ChildRun run = testing_child::finish_child(child, kChildTime);
    EXPECT_EQ(run.output + testing_child::ending_fault(run, End::Exit), "");
    Store after = must(Store::open(path, true, CatalogMode::Attached));
    EXPECT_EQ(must(after.verify_integrity()), std::vector<std::string>());
    EXPECT_EQ(row_count(after), 3 + kRounds * (c.other_writes ? 2 : 1));
  }
}

// ---- A fork while another thread is inside the module ----

// A store of `count` static series of `length` values each (the series k
// starts at `first` + k), packed into shared datasets, and one forecast.
std::vector<std::int64_t> fill(Store& store, std::int64_t owner, std::size_t count, std::size_t length,
                               double first) {
  std::vector<AddItem> items;
  for (std::size_t k = 0; k < count; ++k) {
    items.push_back(item(owner, single(fmt::format("s{}", k), ramp(length, first + static_cast<double>(k)))));
  }
  items.push_back(item(owner, deterministic("forecast", 48, 64, 24, first)));
  return must(store.add_time_series_bulk(std::move(items)));
}

// What a child finds when it opens a store of its own (not open in the
// parent), reads it in bulk, adds to it in bulk and reads that back.
std::string use_own_store(const fs::path& path, const std::vector<std::int64_t>& ids,
                          const std::vector<TimeSeriesValue>& values) {
  Result<Store> opened = Store::open(path, false, CatalogMode::Attached);
  if (!opened) return "open: " + opened.error().message() + "\n";
  Result<std::vector<TimeSeriesValue>> read = opened->read_by_ids(ids, {});
  if (!read) return "read: " + read.error().message() + "\n";
  if (*read != values) return "the child read other values\n";
  const auto owner = static_cast<std::int64_t>(::getpid());
  std::vector<TimeSeriesValue> mine;
  std::vector<AddItem> items;
  for (std::size_t k = 0; k < 8; ++k) {
    mine.push_back(single(fmt::format("c{}", k), ramp(20'000, static_cast<double>(owner) + static_cast<double>(k))));
    items.push_back(item(owner, mine.back()));
  }
  Result<std::vector<std::int64_t>> added = opened->add_time_series_bulk(std::move(items));
  if (!added) return "add: " + added.error().message() + "\n";
  Result<std::vector<TimeSeriesValue>> back = opened->read_by_ids(*added, {});
  if (!back) return "read back: " + back.error().message() + "\n";
  if (*back != mine) return "the child's own adds read back other values\n";
  return {};
}

TEST(ForkWhileBusy, EveryChildOpensReadsAndWritesItsOwnStoreInTime) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator holds no lock across a fork: a child forked
  // while the busy thread allocates hangs in its first malloc, and what that
  // thread held is reported as leaked at the child's exit.
  GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe beside a busy thread";
#endif
  TempDir dir;
  const fs::path busy_path = dir / "busy.h5";  // what the other thread works on
  const fs::path own_path = dir / "own.h5";    // what each child opens
  WorkerPool& pool = WorkerPool::shared();
  const std::size_t before = pool.workers();
  pool.resize(4);
  std::vector<std::int64_t> busy_ids;
  std::vector<std::int64_t> own_ids;
  {
    Store busy = must(Store::create(busy_path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
    busy_ids = fill(busy, 1, 64, 20'000, 0);
    Store own = must(Store::create(own_path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
    own_ids = fill(own, 1, 16, 20'000, 0.5);
  }
  std::vector<TimeSeriesValue> own_values;
  {
    Store own = must(Store::open(own_path, true, CatalogMode::Attached));
    own_values = must(own.read_by_ids(own_ids, {}));
  }

  // Each runs until `stop`, counting its rounds; the fork waits for one.
  using Busy = std::function<void(const std::atomic<bool>& stop, std::atomic<int>& rounds)>;
  struct Case {
    const char* label;
    Busy busy;
  };
  const Case cases[] = {
      {"bulk reads on codec threads",
       [&](const std::atomic<bool>& stop, std::atomic<int>& rounds) {
         Store s = must(Store::open(busy_path, true, CatalogMode::Attached));
         while (!stop) {
           must(s.read_by_ids(busy_ids, {}));
           ++rounds;
         }
       }},
      {"bulk adds on codec threads",
       [&](const std::atomic<bool>& stop, std::atomic<int>& rounds) {
         Store s = must(Store::open(busy_path, false, CatalogMode::Attached));
         static std::int64_t owner = 100;
         while (!stop) {
           ++owner;
           fill(s, owner, 8, 2'000, static_cast<double>(owner));
           ++rounds;
         }
       }},
      {"paths registered and released",
       [&](const std::atomic<bool>& stop, std::atomic<int>& rounds) {
         while (!stop) {
           must(register_open_path(busy_path)).release();
           ++rounds;
         }
       }},
      {"file locks taken and dropped",
       [&](const std::atomic<bool>& stop, std::atomic<int>& rounds) {
         while (!stop) {
           // Refused while a child not yet past its fork handlers shares
           // the parent's last lock.
           Result<FileLock> lock = FileLock::acquire(busy_path, true);
           if (!lock && !lock_refused(lock.error())) must(std::move(lock));
           ++rounds;
         }
       }},
  };
  constexpr int kForks = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (int fork = 0; fork < kForks; ++fork) {
      SCOPED_TRACE(fork);
      std::atomic<bool> stop{false};
      std::atomic<int> rounds{0};
      std::string busy_failure;
      std::thread busy([&] {
        try {
          c.busy(stop, rounds);
        } catch (const std::exception& e) {
          busy_failure = e.what();
          ++rounds;
        }
      });
      while (rounds.load() == 0) std::this_thread::yield();
      int ready[2];
      int go[2];
      ASSERT_EQ(::pipe(ready), 0);
      ASSERT_EQ(::pipe(go), 0);
      testing_child::Child child = testing_child::start_child(
          [&] {
            ::close(ready[0]);
            ::close(go[1]);
            // The fork's handlers have run: what the child holds now it keeps.
            (void)::write(ready[1], "r", 1);
            ::close(ready[1]);
            std::string found = use_own_store(own_path, own_ids, own_values);
            // Alive until the parent has checked the busy file's lock.
            char byte = 0;
            (void)::read(go[0], &byte, 1);
            return found;
          },
          End::Exit);
      ::close(ready[1]);
      ::close(go[0]);
      char byte = 0;
      const bool started = ::read(ready[0], &byte, 1) == 1;
      ::close(ready[0]);
      stop = true;
      busy.join();
      EXPECT_EQ(busy_failure, "");
      if (started) {
        // With the parent's holder gone, no copy of a lock descriptor in the
        // child keeps the busy file locked.
        Result<FileLock> free = FileLock::acquire(busy_path, true);
        EXPECT_TRUE(free.has_value()) << free.error().message();
      }
      (void)::write(go[1], "x", 1);
      ::close(go[1]);
      const testing_child::ChildRun run = testing_child::finish_child(child, kChildTime);
      EXPECT_EQ(run.output + testing_child::ending_fault(run, End::Exit), "");
      if (HasFailure()) break;
    }
  }
  Store own = must(Store::open(own_path, true, CatalogMode::Attached));
  EXPECT_EQ(must(own.verify_integrity()), std::vector<std::string>{});
  EXPECT_EQ(must(own.read_by_ids(own_ids, {})), own_values);
  pool.resize(before);
}

}  // namespace
}  // namespace kestrelbay
