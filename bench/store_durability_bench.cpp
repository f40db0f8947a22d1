// The cost of the durable commit: the catalog runs synchronous=FULL, so each
// outermost write syncs the catalog's log once more than under the NORMAL
// setting it replaced (which synced only at checkpoints). Measured side by
// side in one run, the "before" figures setting synchronous=NORMAL on the
// store's own catalog connection right after create (for this comparison
// only; nothing else differs inside the timed calls):
//   * one add_time_series (a year of hourly f64) into a small store,
//   * a bulk add of 10,000 one-year hourly series into a new store,
//   * a loop of 1,000 single adds into one store,
//   * and, where the extra sync weighs most, a loop of 1,000 adds of one day
//     (24 hourly values) each.
// Also prints how many syncs of the array file and its journal one single
// add makes (seen through file_io), the catalog's being the difference.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "storage/common/file_io.hpp"
#include "storage/common/file_ops.hpp"
#include "store/add.hpp"
#include "store/store.hpp"
#include "store/store_file_names.hpp"

namespace kb = kestrelbay;
namespace fs = std::filesystem;
using kb::bench::must;
using kb::bench::seconds_since;
using kb::bench::TempDir;

namespace {

constexpr std::size_t kSteps = 8'760;
constexpr std::size_t kBulkSeries = 10'000;
constexpr std::size_t kLoopAdds = 1'000;
constexpr std::size_t kSmallStoreSeries = 10;
constexpr int kSingleRepeats = 15;
constexpr int kBulkRepeats = 2;
constexpr int kLoopRepeats = 1;
constexpr std::size_t kDaySteps = 24;
constexpr int kDayLoopRepeats = 3;

enum class Commit { Durable, Before };

const char* label(Commit c) { return c == Commit::Durable ? "FULL (now)" : "NORMAL (before)"; }

std::vector<kb::AddItem> items(std::size_t first, std::size_t n) {
  std::vector<kb::AddItem> out;
  out.reserve(n);
  for (std::size_t i = first; i < first + n; ++i) {
    out.push_back(kb::AddItem{static_cast<std::int64_t>(i), "Load", kb::OwnerCategory::Component,
                              kb::bench::hourly_series(i, kSteps), {}});
  }
  return out;
}

kb::Store new_store(const fs::path& path, Commit commit) {
  kb::Store store = must(kb::Store::create(path, false, kb::CompressionPolicy::default_policy(),
                                           kb::CatalogMode::Attached));
  if (commit == Commit::Before) {
    must(store.catalog.connection().execute_batch("PRAGMA synchronous=NORMAL;"));
  }
  return store;
}

void add_one(kb::Store& store, std::size_t i, std::size_t steps = kSteps) {
  must(store.add_time_series(static_cast<std::int64_t>(i), "Load", kb::OwnerCategory::Component,
                             kb::bench::hourly_series(i, steps), {}));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds of one add into a store holding a few series.
double single_add(const TempDir& dir, Commit commit, int repeat) {
  const fs::path path = dir / fmt::format("single-{}-{}.h5", int(commit), repeat);
  kb::Store store = new_store(path, commit);
  must(store.add_time_series_bulk(items(0, kSmallStoreSeries)));
  const auto start = std::chrono::steady_clock::now();
  add_one(store, kSmallStoreSeries);
  return seconds_since(start);
}

double bulk_add(const TempDir& dir, Commit commit, int repeat) {
  const fs::path path = dir / fmt::format("bulk-{}-{}.h5", int(commit), repeat);
  double seconds = 0;
  {
    kb::Store store = new_store(path, commit);
    std::vector<kb::AddItem> batch = items(0, kBulkSeries);
    const auto start = std::chrono::steady_clock::now();
    must(store.add_time_series_bulk(std::move(batch)));
    seconds = seconds_since(start);
  }
  // The next run should not find its disk full.
  kb::bench::must(kb::remove_files_durably(
      {path, kb::catalog_path_for(path), kb::array_journal_path(path)}));
  return seconds;
}

double add_loop(const TempDir& dir, Commit commit, int repeat, std::size_t steps) {
  const fs::path path = dir / fmt::format("loop-{}-{}-{}.h5", steps, int(commit), repeat);
  kb::Store store = new_store(path, commit);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kLoopAdds; ++i) add_one(store, i, steps);
  return seconds_since(start);
}

// Syncs of the array file and its journal made by the calls it watches.
class SyncCounter final : public kb::file_io::Observer {
 public:
  void after(const kb::file_io::Call& call, long result, int) override {
    if (result == 0 && (call.op == kb::file_io::Op::DataSync || call.op == kb::file_io::Op::Sync)) {
      ++syncs;
    }
  }
  std::atomic<int> syncs{0};
};

int array_syncs_per_add(const TempDir& dir) {
  kb::Store store = new_store(dir / "count.h5", Commit::Durable);
  must(store.add_time_series_bulk(items(0, kSmallStoreSeries)));
  SyncCounter counter;
  kb::file_io::set_observer(&counter);
  add_one(store, kSmallStoreSeries);
  kb::file_io::set_observer(nullptr);
  return counter.syncs.load();
}

// The two setups alternate, so that a change of the machine's load falls on
// both alike; the best (or the median) of each.
template <class Run>
std::pair<std::vector<double>, std::vector<double>> alternate(int repeats, Run run) {
  std::vector<double> now;
  std::vector<double> before;
  for (int r = 0; r < repeats; ++r) {
    before.push_back(run(Commit::Before, r));
    now.push_back(run(Commit::Durable, r));
  }
  return {now, before};
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

std::string load_average() {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  return load;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    std::printf("cores: %u, load average at start: %s\n", std::thread::hardware_concurrency(),
                load_average().c_str());
    TempDir dir("kb_durability_bench");
    std::printf("one add_time_series: %d syncs of the array file and its journal (the catalog "
                "adds 1 under FULL, 0 under NORMAL)\n",
                array_syncs_per_add(dir));

    const auto [one_now, one_before] =
        alternate(kSingleRepeats, [&](Commit c, int r) { return single_add(dir, c, r); });
    std::printf("  one add_time_series (1 year hourly) into a store of %zu series, median of %d: "
                "%.2f ms %s, %.2f ms %s: %.2fx\n",
                kSmallStoreSeries, kSingleRepeats, median(one_now) * 1e3, label(Commit::Durable),
                median(one_before) * 1e3, label(Commit::Before),
                median(one_now) / median(one_before));

    const auto [loop_now, loop_before] =
        alternate(kLoopRepeats, [&](Commit c, int r) { return add_loop(dir, c, r, kSteps); });
    std::printf("  %zu single adds in a loop, best of %d: %.2f s (%.2f ms per add) %s, %.2f s "
                "(%.2f ms per add) %s: %.2fx\n",
                kLoopAdds, kLoopRepeats, best(loop_now), best(loop_now) * 1e3 / kLoopAdds,
                label(Commit::Durable), best(loop_before), best(loop_before) * 1e3 / kLoopAdds,
                label(Commit::Before), best(loop_now) / best(loop_before));

    const auto [day_now, day_before] =
        alternate(kDayLoopRepeats, [&](Commit c, int r) { return add_loop(dir, c, r, kDaySteps); });
    std::printf("  %zu single adds of %zu values in a loop, best of %d: %.2f ms per add %s, "
                "%.2f ms per add %s: %.2fx\n",
                kLoopAdds, kDaySteps, kDayLoopRepeats, best(day_now) * 1e3 / kLoopAdds,
                label(Commit::Durable), best(day_before) * 1e3 / kLoopAdds,
                label(Commit::Before), best(day_now) / best(day_before));

    const auto [bulk_now, bulk_before] =
        alternate(kBulkRepeats, [&](Commit c, int r) { return bulk_add(dir, c, r); });
    std::printf("  add_time_series_bulk of %zu x %zu f64, best of %d: %.2f s %s, %.2f s %s: "
                "%.3fx\n",
                kBulkSeries, kSteps, kBulkRepeats, best(bulk_now), label(Commit::Durable),
                best(bulk_before), label(Commit::Before), best(bulk_now) / best(bulk_before));
    std::printf("load average at end: %s\n", load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_durability_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
