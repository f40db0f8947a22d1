// Crash consistency: a child process adding and removing series is killed at
// random points; whatever the moment, the reopened store holds every array
// and timestamp vector that a committed row names.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "store_series_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::series_testing;

constexpr int kTrials = 60;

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

// Every row of the reopened store must be readable with its arrays.
void check_store(const std::filesystem::path& path, int trial, std::int64_t& rows_seen) {
  SCOPED_TRACE(fmt::format("trial {}", trial));
  auto opened = Store::open(path, false, CatalogMode::Attached);
  ASSERT_TRUE(opened.has_value()) << "reopen: " << opened.error().message();
  Store store = std::move(*opened);
  const std::vector<TimeSeriesMetadata> rows = must(store.catalog.list_entries({}));
  rows_seen += static_cast<std::int64_t>(rows.size());
  std::vector<std::int64_t> ids;
  for (const TimeSeriesMetadata& row : rows) {
    EXPECT_TRUE(must(store.backend->contains_array(row.data_hash)))
        << "row " << *row.id << " names a missing array " << hash_hex(row.data_hash);
    ids.push_back(*row.id);
  }
  auto values = store.read_by_ids(ids, {});
  EXPECT_TRUE(values.has_value()) << values.error().message();
  auto checked = store.verify_integrity();
  ASSERT_TRUE(checked.has_value()) << "verify: " << checked.error().message();
  const std::vector<std::string>& findings = *checked;
  EXPECT_TRUE(findings.empty()) << fmt::format("{}", fmt::join(findings, "; "));
}

TEST(StoreCrash, KilledWriterNeverLeavesARowWithoutItsArray) {
  std::mt19937 rng(20240611);
  std::int64_t rows_seen = 0;
  int trials = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    TempDir dir;
    const auto path = dir / "store.h5";
    {
      Store created = must(Store::create(path, false, getenv("KB_NOCOMP") ? CompressionPolicy::none() : CompressionPolicy::default_policy(),
                                         CatalogMode::Attached));
      add_one(created, 0, single("seed", ramp(240)));
    }
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const unsigned seed = static_cast<unsigned>(rng());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      run_writer(path, seed, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    char ready = 0;
    ASSERT_EQ(::read(pipe_fds[0], &ready, 1), 1) << "the writer did not start";
    ::close(pipe_fds[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 150));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";
    check_store(path, trial, rows_seen);
    ++trials;
  }
  std::printf("crash trials: %d killed writers, %lld rows checked after reopening\n", trials,
              static_cast<long long>(rows_seen));
}

}  // namespace
}  // namespace kestrelbay
