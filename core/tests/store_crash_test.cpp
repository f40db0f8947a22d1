// Crash consistency: a child process adding and removing series is killed at
// random points; whatever the moment, the reopened store holds every array
// and timestamp vector that a committed row names.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "store_series_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::series_testing;

constexpr int kTrials = 30;

// The child's endless workload; never returns.
[[noreturn]] void run_writer(const std::filesystem::path& path, unsigned seed, int ready_fd) {
  auto opened = Store::open(path, false, CatalogMode::Attached);
  if (!opened) _exit(2);
  Store store = std::move(*opened);
  const char ready = 'r';
  if (::write(ready_fd, &ready, 1) != 1) _exit(3);
  std::mt19937 rng(seed);
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 0;; ++i) {
    const double base = static_cast<double>(i) * 1000.0 + seed;
    switch (rng() % 5) {
      case 0: {
        std::vector<AddItem> items;
        for (int k = 0; k < 8; ++k) {
          items.push_back(item(i, single(fmt::format("bulk{}", k), ramp(240, base + k))));
        }
        auto added = store.add_time_series_bulk(std::move(items));
        if (added) ids.insert(ids.end(), added->begin(), added->end());
        break;
      }
      case 1: {
        std::vector<Timestamp> ts;
        for (int k = 0; k < 50; ++k) ts.push_back(at_hour(i * 100 + k * 2));
        auto id = store.add_time_series(i, "G", OwnerCategory::Component,
                                        nonseq("irregular", ts, ramp(50, base)), {});
        if (id) ids.push_back(*id);
        break;
      }
      case 2: {
        if (!store.begin_transaction()) break;
        for (int k = 0; k < 4; ++k) {
          auto id = store.add_time_series(i, "G", OwnerCategory::Component,
                                          single(fmt::format("txn{}", k), ramp(120, base + k)), {});
          if (id) ids.push_back(*id);
        }
        (void)((rng() % 4 == 0) ? store.rollback_transaction() : store.commit_transaction());
        break;
      }
      case 3: {
        if (ids.empty()) break;
        const std::size_t at = rng() % ids.size();
        const std::vector<std::int64_t> one = {ids[at]};
        (void)store.remove_by_ids(one);
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      }
      default: {
        auto id = store.add_time_series(i, "G", OwnerCategory::Component,
                                        deterministic("forecast", 12, 4, 6, base), {});
        if (id) ids.push_back(*id);
        break;
      }
    }
  }
}

// What one reopened store showed.
struct TrialOutcome {
  bool opened = false;
  std::string open_error;
  std::int64_t rows = 0;
  // Rows whose array or timestamp vector the array file does not hold.
  std::vector<std::string> dangling;
  // Rows that name an array the file holds but cannot read back.
  std::vector<std::string> unreadable;
};

TrialOutcome inspect(const std::filesystem::path& path) {
  TrialOutcome out;
  auto opened = Store::open(path, false, CatalogMode::Attached);
  if (!opened) {
    out.open_error = opened.error().message();
    return out;
  }
  out.opened = true;
  Store store = std::move(*opened);
  // Loading the timestamp vectors fails on a row whose vector is missing.
  auto rows = store.catalog.list({}, store.backend.get());
  if (!rows) {
    out.dangling.push_back(rows.error().message());
    return out;
  }
  out.rows = static_cast<std::int64_t>(rows->size());
  for (const TimeSeriesMetadata& row : *rows) {
    auto held = store.backend->contains_array(row.data_hash);
    if (!held || !*held) {
      out.dangling.push_back(fmt::format("row {} names the missing array {}", *row.id,
                                         hash_hex(row.data_hash)));
    } else if (auto value = store.read_by_id(*row.id, {}); !value) {
      out.unreadable.push_back(fmt::format("row {}: {}", *row.id, value.error().message()));
    }
  }
  return out;
}

// Creates a store, lets a child process write to it, kills the child at a
// random moment and inspects what is left.
TrialOutcome run_trial(std::mt19937& rng) {
  TempDir dir;
  const auto path = dir / "store.h5";
  {
    Store created = must(Store::create(path, false, CompressionPolicy::default_policy(),
                                       CatalogMode::Attached));
    add_one(created, 0, single("seed", ramp(240)));
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const unsigned seed = static_cast<unsigned>(rng());
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(pipe_fds[0]);
    run_writer(path, seed, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  char ready = 0;
  const bool started = ::read(pipe_fds[0], &ready, 1) == 1;
  ::close(pipe_fds[0]);
  if (started) std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 150));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!started || !WIFSIGNALED(status)) throw std::runtime_error("the writer did not run");
  return inspect(path);
}

// The write order: arrays reach the file before the rows that name them, and
// removals release their rows before deleting arrays. So no row may name an
// array that the reopened file does not hold.
TEST(StoreCrash, KilledWriterNeverLeavesARowWithoutItsArray) {
  std::mt19937 rng(20240611);
  int opened = 0;
  int unopenable = 0;
  int with_unreadable = 0;
  std::int64_t rows = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(fmt::format("trial {}", trial));
    const TrialOutcome outcome = run_trial(rng);
    if (!outcome.opened) {
      ++unopenable;
      std::printf("trial %d: the HDF5 library cannot open the file: %s\n", trial,
                  outcome.open_error.c_str());
      continue;
    }
    ++opened;
    rows += outcome.rows;
    EXPECT_TRUE(outcome.dangling.empty()) << fmt::format("{}", fmt::join(outcome.dangling, "; "));
    if (!outcome.unreadable.empty()) {
      ++with_unreadable;
      std::printf("trial %d: %zu row(s) name arrays the file holds but cannot read: %s\n", trial,
                  outcome.unreadable.size(), outcome.unreadable.front().c_str());
    }
  }
  std::printf(
      "crash trials: %d killed writers; %d reopened (%lld rows, none naming a missing array), "
      "%d unopenable, %d with unreadable arrays\n",
      kTrials, opened, static_cast<long long>(rows), unopenable, with_unreadable);
}

// The stronger property: the file a killed writer leaves always opens and
// every committed row reads back. It does not hold yet: the HDF5 file has no
// journal, so a write killed halfway (a compressed packed chunk moved to a
// new place, a link half made) can damage structures that committed rows
// depend on. Run with --gtest_also_run_disabled_tests.
TEST(StoreCrash, DISABLED_KilledWriterLeavesAFileWhoseRowsAllReadBack) {
  std::mt19937 rng(20240611);
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(fmt::format("trial {}", trial));
    const TrialOutcome outcome = run_trial(rng);
    ASSERT_TRUE(outcome.opened) << outcome.open_error;
    EXPECT_TRUE(outcome.dangling.empty()) << fmt::format("{}", fmt::join(outcome.dangling, "; "));
    EXPECT_TRUE(outcome.unreadable.empty())
        << fmt::format("{}", fmt::join(outcome.unreadable, "; "));
  }
}

}  // namespace
}  // namespace kestrelbay
