// Whole-store operations as the store grows: the time per series of every
// operation that touches every array (or every row), at 1,000, 4,000 and
// 16,000 one-year hourly f64 series by default, and the peak memory (RSS) of
// each. Each operation runs on a store opened for it alone (closed and
// reopened, so no decoded values are left over from the fill or from another
// operation). The figure of merit is the ratio of the largest store's time
// per series to the smallest's: about 1 when an operation is linear in the
// store's size; the peak over the RSS at the operation's start should stay
// flat (bounded by the store's budgets) as the store grows, and the RSS
// after the store is closed should come back to where it was.
//
// Then a ForecastReader over 100 to 6,400 one-year forecasts (300 windows of
// 48 h): its build, 300 reads, and the RSS once it is dropped.
//
//   store_scale_bench                 1,000, 4,000 and 16,000 series
//   store_scale_bench --quick         250 and 1,000 series; 100 and 400 forecasts
//   store_scale_bench 500 2000 ...    the sizes given
//   store_scale_bench --mixed ...     stores of mixed series: a quarter
//                                     NonSequentialTimeSeries with their own
//                                     timestamps, three in ten repeating an
//                                     earlier series' values
//   store_scale_bench --forecasts 100,800 ...   those forecast counts
//                                     (0: none)
//
// Peak RSS is the kernel's high-water mark (VmHWM), reset before each
// operation through /proc/self/clear_refs.
//
// The stores go under the system's temporary directory (set TMPDIR to keep
// them elsewhere); the largest takes about 1.2 GB, and a copy as much again
// while a copy is timed.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "openapi/exchange.hpp"
#include "reader/forecast_reader.hpp"
#include "reader/static_reader.hpp"
#include "store/add.hpp"
#include "store/remove.hpp"
#include "store/store.hpp"
#include "types/time_series.hpp"

using namespace kestrelbay;
using bench::must;
using bench::seconds_since;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLength = 8'760;  // one year, hourly
constexpr int kBatch = 1'000;
constexpr int kStaticSteps = 24;  // the static reader's reads: the first day
constexpr std::size_t kWindows = 300;  // a forecast's windows
constexpr std::size_t kHorizon = 48;   // hours per window
constexpr std::int64_t kIntervalHours = 29;  // 300 windows over about a year

struct Options {
  std::vector<int> sizes;
  std::vector<int> forecasts;
  bool mixed = false;
};

std::vector<int> counts_from(const std::string& text) {
  std::vector<int> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const int n = std::atoi(text.substr(at, comma - at).c_str());
    if (n < 0) throw std::runtime_error("not a count: " + text);
    if (n > 0) out.push_back(n);
    at = comma + 1;
  }
  return out;
}

Options options_from(int argc, char** argv) {
  Options o;
  bool quick = false;
  bool forecasts_given = false;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[a], "--mixed") == 0) {
      o.mixed = true;
    } else if (std::strcmp(argv[a], "--forecasts") == 0 && a + 1 < argc) {
      o.forecasts = counts_from(argv[++a]);
      forecasts_given = true;
    } else {
      const int n = std::atoi(argv[a]);
      if (n < 0) throw std::runtime_error(std::string("not a series count: ") + argv[a]);
      if (n > 0) o.sizes.push_back(n);
    }
  }
  if (quick) {
    if (o.sizes.empty()) o.sizes = {250, 1'000};
    if (!forecasts_given) o.forecasts = {100, 400};
  }
  if (o.sizes.empty() && argc == 1 + (o.mixed ? 1 : 0)) o.sizes = {1'000, 4'000, 16'000};
  if (!forecasts_given && !quick) o.forecasts = {100, 400, 1'600, 6'400};
  std::sort(o.sizes.begin(), o.sizes.end());
  return o;
}

// The process's resident set in MiB: "VmRSS" now, "VmHWM" its peak since
// the last reset_peak.
double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::atof(line.c_str() + n + 1) / 1024.0;
    }
  }
  return 0;
}
double rss_mib() { return status_mib("VmRSS"); }
double peak_mib() { return status_mib("VmHWM"); }
// Resets the peak to the RSS now, after giving what the allocator holds
// free back to the system: what an earlier step freed then neither hides an
// operation's peak nor counts in it.
void reset_peak() {
  ::malloc_trim(0);
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Series `i` of a mixed store: three in ten repeat the values of an earlier
// series (deduplicated), a quarter are NonSequentialTimeSeries on their own
// timestamps (hourly with a gap per series), the rest plain.
AddItem mixed_item(int i) {
  const int source = (i >= 10 && i % 10 < 3) ? i - 10 : i;
  AddItem item = bench::noisy_generator_item(source, kLength);
  item.owner_id = i;
  if (i % 4 != 1) return item;
  const auto& single = std::get<SingleTimeSeries>(item.time_series);
  std::vector<Timestamp> stamps;
  stamps.reserve(kLength);
  const std::int64_t first = single.initial_timestamp.to_millis();
  const std::size_t gap = static_cast<std::size_t>(i) % kLength;
  for (std::size_t k = 0; k < kLength; ++k) {
    const std::int64_t hours = static_cast<std::int64_t>(k + (k >= gap ? 1 : 0));
    stamps.push_back(*Timestamp::from_millis(first + hours * 3'600'000));
  }
  NonSequentialTimeSeries irregular = NonSequentialTimeSeries::create(std::move(stamps), single.data, "irregular").value();
  item.time_series = std::move(irregular);
  return item;
}

AddItem forecast_item(int i) {
  std::vector<double> v(kHorizon * kWindows);
  std::uint64_t state = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(i + 1);
  for (double& x : v) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    x = static_cast<double>(state >> 11) / 9007199254740992.0 * 100.0;
  }
  Deterministic d =
      Deterministic::create(*Timestamp::from_civil(2024, 1, 1), Period::fixed_millis(3'600'000),
                            Period::fixed_millis(static_cast<std::int64_t>(kHorizon) * 3'600'000),
                            Period::fixed_millis(kIntervalHours * 3'600'000), kWindows,
                            TypedArray::from_slice<double>(v, {kHorizon, kWindows}).value(), "price")
          .value();
  return AddItem{i, "Bus", OwnerCategory::Component, std::move(d), {}};
}

// Build + 300 reads over `count` forecasts, with the peak RSS of each and
// the RSS once the reader is dropped and the store closed.
void forecast_case(int count) {
  bench::TempDir dir("kb_scale_bench_forecasts");
  const fs::path path = dir / "forecasts.h5";
  {
    Store store = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
    for (int first = 0; first < count; first += kBatch) {
      std::vector<AddItem> batch;
      for (int i = first; i < std::min(count, first + kBatch); ++i) batch.push_back(forecast_item(i));
      must(store.add_time_series_bulk(std::move(batch)));
    }
    must(store.flush());
  }
  ::malloc_trim(0);
  const double before = rss_mib();
  double built_peak = 0, built_rss = 0, read_peak = 0, build_s = 0, read_s = 0;
  {
    Store store = must(Store::open(path, true, CatalogMode::Attached));
    reset_peak();
    const double opened = rss_mib();
    ListFilter filter;
    filter.time_series_type = TimeSeriesType::Deterministic;
    filter.resolution = Period::fixed_millis(3'600'000);
    auto start = std::chrono::steady_clock::now();
    ForecastReader reader = must(store.build_forecast_reader(filter));
    build_s = seconds_since(start);
    built_peak = peak_mib() - opened;
    built_rss = rss_mib() - opened;
    const std::int64_t first = Timestamp::from_civil(2024, 1, 1)->to_millis();
    start = std::chrono::steady_clock::now();
    for (std::size_t d = 0; d < kWindows; ++d) {
      must(store.forecast_read(reader, *Timestamp::from_millis(first + static_cast<std::int64_t>(d) *
                                                                           kIntervalHours * 3'600'000)));
    }
    read_s = seconds_since(start);
    read_peak = peak_mib() - opened;
  }
  std::printf("  %6d forecasts: build %6.2f s, peak +%7.1f MiB, held +%7.1f MiB; 300 reads %6.2f s, "
              "peak +%7.1f MiB; after drop and close %+7.1f MiB\n",
              count, build_s, built_peak, built_rss, read_s, read_peak, rss_mib() - before);
  std::fflush(stdout);
}

void remove_store_files(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(fs::path(path.string() + ".sqlite"), ec);
}

struct Operation {
  const char* name;
  bool read_only;  // how the store is opened for it
  std::function<void(Store&, const fs::path& dir, const std::vector<std::int64_t>& ids)> run;
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> all{
      {"verify_integrity", true,
       [](Store& s, const fs::path&, const std::vector<std::int64_t>&) {
         const std::vector<std::string> findings = must(s.verify_integrity());
         if (!findings.empty()) throw std::runtime_error("verify_integrity: " + findings.front());
       }},
      {"read_by_ids, every row", true,
       [](Store& s, const fs::path&, const std::vector<std::int64_t>& ids) {
         if (must(s.read_by_ids(ids, ReadWindow{})).size() != ids.size()) throw std::runtime_error("read_by_ids");
       }},
      {"static reader, build + 24 reads", true,
       [](Store& s, const fs::path&, const std::vector<std::int64_t>&) {
         ListFilter filter;
         filter.time_series_type = TimeSeriesType::SingleTimeSeries;
         filter.resolution = Period::fixed_millis(3'600'000);
         StaticReader reader = must(s.build_static_reader(filter));
         const Timestamp first = *Timestamp::from_civil(2024, 1, 1);
         for (int step = 0; step < kStaticSteps; ++step) {
           must(s.static_read(reader, *Timestamp::from_millis(first.to_millis() + step * 3'600'000ll)));
         }
       }},
      {"count_array_references, each array", true,
       [](Store& s, const fs::path&, const std::vector<std::int64_t>&) {
         for (const TimeSeriesMetadata& row : must(s.catalog.list_entries(ListFilter{}))) {
           // A NonSequentialTimeSeries row is no SingleTimeSeries reference.
           const bool single = row.time_series_type == TimeSeriesType::SingleTimeSeries;
           if (single && must(s.catalog.count_array_references(row.data_hash)).sts < 1) {
             throw std::runtime_error("count_array_references");
           }
         }
       }},
      {"export (OpenAPI associations)", true,
       [](Store& s, const fs::path&, const std::vector<std::int64_t>&) {
         if (must(openapi::export_time_series_associations_openapi(s, ListFilter{})).empty()) {
           throw std::runtime_error("export");
         }
       }},
      {"open_copy", true,
       [](Store& s, const fs::path& dir, const std::vector<std::int64_t>&) {
         const fs::path target = dir / "copy.h5";
         { Store copy = must(Store::open_copy(s.array_file(), target, CatalogMode::Attached)); }
         remove_store_files(target);
       }},
      {"persist_to", false,
       [](Store& s, const fs::path& dir, const std::vector<std::int64_t>&) {
         const fs::path target = dir / "persisted.h5";
         must(s.persist_to(target));
         remove_store_files(target);
       }},
      {"persist_arrays_to", false,
       [](Store& s, const fs::path& dir, const std::vector<std::int64_t>&) {
         const fs::path target = dir / "arrays.h5";
         must(s.persist_arrays_to(target));
         remove_store_files(target);
       }},
      // Last: it changes the store. A tenth of the series go first, so
      // that the rewrite has slots to reclaim; that removal is not timed.
      {"compact, after removing 10%", false,
       [](Store& s, const fs::path&, const std::vector<std::int64_t>&) { must(s.compact()); }},
  };
  return all;
}

}  // namespace

int main(int argc, char** argv) try {
  const Options options = options_from(argc, argv);
  const std::vector<int>& sizes = options.sizes;
  const std::vector<Operation>& ops = operations();
  // ms per series and peak MiB over the start, [operation][size]
  std::vector<std::vector<double>> per_series(ops.size(), std::vector<double>(sizes.size(), 0));
  std::vector<std::vector<double>> peak(ops.size(), std::vector<double>(sizes.size(), 0));
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  bench::print_sha256_rates();

  for (std::size_t z = 0; z < sizes.size(); ++z) {
    const int series = sizes[z];
    bench::TempDir dir("kb_scale_bench");
    const fs::path path = dir / "store.h5";
    std::vector<std::int64_t> ids;
    auto start = std::chrono::steady_clock::now();
    {
      Store store = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
      for (int first = 0; first < series; first += kBatch) {
        std::vector<AddItem> batch;
        for (int i = first; i < std::min(series, first + kBatch); ++i) {
          batch.push_back(options.mixed ? mixed_item(i) : bench::noisy_generator_item(i, kLength));
        }
        for (std::int64_t id : must(store.add_time_series_bulk(std::move(batch)))) ids.push_back(id);
      }
      must(store.flush());
    }
    std::printf("%d series: filled in %.1f s, array file %.0f MB\n", series, seconds_since(start),
                static_cast<double>(fs::file_size(path)) / 1e6);
    std::fflush(stdout);

    for (std::size_t o = 0; o < ops.size(); ++o) {
      const Operation& op = ops[o];
      ::malloc_trim(0);
      const double before = rss_mib();
      double seconds = 0;
      double opened = 0;
      {
        Store store = must(Store::open(path, op.read_only, CatalogMode::Attached));
        if (&op == &ops.back()) {
          std::vector<std::int64_t> tenth;
          for (std::size_t i = 0; i < ids.size(); i += 10) tenth.push_back(ids[i]);
          must(store.remove_by_ids(tenth));
        }
        reset_peak();
        opened = rss_mib();
        start = std::chrono::steady_clock::now();
        op.run(store, dir.path(), ids);
        seconds = seconds_since(start);
        peak[o][z] = peak_mib() - opened;
      }
      per_series[o][z] = seconds * 1e3 / series;
      std::printf("  %-36s %8.2f s  %7.3f ms/series  peak +%7.1f MiB (at start %6.1f)  after close %+7.1f MiB\n",
                  op.name, seconds, per_series[o][z], peak[o][z], opened, rss_mib() - before);
      std::fflush(stdout);
    }
  }

  if (!sizes.empty()) {
    std::printf("\nms per series");
    std::printf("\n%-36s", "operation");
    for (int n : sizes) std::printf(" %9d", n);
    std::printf("  largest/smallest\n");
    for (std::size_t o = 0; o < ops.size(); ++o) {
      std::printf("%-36s", ops[o].name);
      for (double ms : per_series[o]) std::printf(" %9.3f", ms);
      const double smallest = per_series[o].front();
      std::printf("  %.2f\n", smallest > 0 ? per_series[o].back() / smallest : 0.0);
    }
    std::printf("\npeak RSS over the operation's start, MiB");
    std::printf("\n%-36s", "operation");
    for (int n : sizes) std::printf(" %9d", n);
    std::printf("\n");
    for (std::size_t o = 0; o < ops.size(); ++o) {
      std::printf("%-36s", ops[o].name);
      for (double mib : peak[o]) std::printf(" %9.1f", mib);
      std::printf("\n");
    }
  }

  if (!options.forecasts.empty()) {
    std::printf("\nForecastReader over one-year forecasts of %zu windows of %zu h (RSS over the open store's)\n",
                kWindows, kHorizon);
    for (int count : options.forecasts) forecast_case(count);
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "store_scale_bench: %s\n", e.what());
  return 1;
}
