// The cost of the rollback journal: the same adds with the journal (as
// shipped) and without it (the library's POSIX driver, no syncs), under the
// default compression. A bulk add of 2,000 hourly one-year f64 series into a
// new store, and single add_time_series calls (each its own commit) into a
// packed dataset that is half full. Targets: bulk within 1.15x, single adds
// within 1.5x of the run without the journal.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "storage/hdf5/journal/journal_driver.hpp"
#include "store/add.hpp"
#include "bench_support.hpp"
#include "store/store.hpp"

namespace kb = kestrelbay;
namespace fs = std::filesystem;
using kb::bench::must;
using kb::bench::seconds_since;
using kb::bench::TempDir;

namespace {

constexpr std::size_t kBulkSeries = 2'000;
constexpr std::size_t kSteps = 8'760;
constexpr std::size_t kSlotCap = 1'000;  // columns of one packed dataset
constexpr std::size_t kSingleAdds = 40;
constexpr int kRepeats = 3;

kb::AddItem make_item(std::int64_t owner, std::mt19937& rng) {
  std::vector<double> values(kSteps);
  std::normal_distribution<double> noise(0, 1);
  double level = 50;
  for (double& v : values) v = (level += noise(rng));
  kb::SingleTimeSeries s;
  s.name = "load";
  s.initial_timestamp = *kb::Timestamp::from_civil(2030, 1, 1);
  s.resolution = kb::Period::fixed_millis(3'600'000);
  s.length = kSteps;
  s.data = kb::TypedArray::from_slice<double>(values, {kSteps}).value();
  return kb::AddItem{owner, "Load", kb::OwnerCategory::Component, std::move(s), {}};
}

std::vector<kb::AddItem> make_items(std::size_t n, std::int64_t first_owner, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<kb::AddItem> items;
  for (std::size_t i = 0; i < n; ++i) items.push_back(make_item(first_owner + std::int64_t(i), rng));
  return items;
}

kb::Store new_store(const fs::path& path) {
  return must(kb::Store::create(path, false, kb::CompressionPolicy::default_policy(),
                                kb::CatalogMode::Attached));
}

double bulk_add(const fs::path& path) {
  kb::Store store = new_store(path);
  std::vector<kb::AddItem> items = make_items(kBulkSeries, 1, 11);
  const auto start = std::chrono::steady_clock::now();
  must(store.add_time_series_bulk(std::move(items)));
  return seconds_since(start);
}

// Seconds per add_time_series into a packed dataset filled to half.
double single_adds(const fs::path& path) {
  kb::Store store = new_store(path);
  must(store.add_time_series_bulk(make_items(kSlotCap / 2, 1, 12)));
  std::vector<kb::AddItem> items = make_items(kSingleAdds, 100'000, 13);
  const auto start = std::chrono::steady_clock::now();
  for (kb::AddItem& item : items) {
    must(store.add_time_series(item.owner_id, item.owner_type, item.owner_category,
                               std::move(item.time_series), {}));
  }
  return seconds_since(start) / double(kSingleAdds);
}

// The best of a few runs, alternating the two setups.
template <class F>
std::pair<double, double> measure(const char* name, F run) {
  double with = 1e300;
  double without = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    TempDir dir("kb_journal_bench");
    kb::hdf5::set_journal_for_benchmark(false);
    without = std::min(without, run(dir / fmt::format("{}-plain-{}.h5", name, r)));
    kb::hdf5::set_journal_for_benchmark(true);
    with = std::min(with, run(dir / fmt::format("{}-journal-{}.h5", name, r)));
  }
  return {with, without};
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("cores: %u, load average at start: %s\n", std::thread::hardware_concurrency(),
                load.c_str());
    std::printf("deflate 3 + shuffle (default); best of %d runs each\n", kRepeats);
    const auto [bulk_with, bulk_without] = measure("bulk", bulk_add);
    std::printf("  add_time_series_bulk of %zu x %zu f64: %.2f s with the journal, %.2f s "
                "without: %.2fx (target 1.15x)\n",
                kBulkSeries, kSteps, bulk_with, bulk_without, bulk_with / bulk_without);
    const auto [one_with, one_without] = measure("single", single_adds);
    std::printf("  add_time_series into a half-full packed dataset (%zu calls): %.1f ms per "
                "call with the journal, %.1f ms without: %.2fx (target 1.5x)\n",
                kSingleAdds, one_with * 1e3, one_without * 1e3, one_with / one_without);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_journal_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
