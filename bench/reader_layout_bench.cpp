// Bulk readers over stores of different layouts, at one codec thread and at
// two.
//
// 1. A store filled by single adds (each its own commit, so its packed
//    datasets are the growth pool's many narrow ones) beside the same
//    series written by one bulk call (one wide dataset): a static reader
//    sweeping 2,000 consecutive instants and the whole year, one at 100 random
//    instants, and read_by_ids of every series. Each store is opened afresh
//    for each figure (nothing decoded is left from an earlier one), the two
//    stores back to back, five times; the medians and their ratio (single
//    adds over bulk) are printed.
// 2. A static reader over several column groups beside its groups read
//    alone: f64, f32 and (f64, f64) series of one grid (two and three
//    groups), and f64 series of three lengths and two starts read through
//    one window (one group over three datasets, its columns at two offsets). Time per series per read
//    over a sweep, and the mixed reader's time over the sum of its groups'.
// 3. read_by_ids of every row of stores of 1,000 to 16,000 series written by
//    bulk calls of 1,000: time per series, and over the smallest store's.
//
//   reader_layout_bench                 both, 1,000 series per kind
//   reader_layout_bench --series N      N series per kind
//   reader_layout_bench --layout        part 1 only
//   reader_layout_bench --groups        part 2 only
//   KB_LAYOUT_FIGURES=sweep,random      part 1's figures of those names only
//   KB_LAYOUT_STORES=single             part 1 on the single adds' store only
//   reader_layout_bench --by-ids [N,...]  part 3 only (1,000, 4,000 and
//                                       16,000 series unless given)
//
// One-year hourly f64 series of a random walk with a daily swing, rounded
// to 3 decimals, under the default compression. The stores are built once
// under $KB_READER_BENCH_DIR (default /tmp/kb_reader_bench) and reused.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "codec/worker_pool.hpp"
#include "process/free_memory.hpp"
#include "reader/static_reader.hpp"
#include "store/add.hpp"
#include "store/store.hpp"

using namespace kestrelbay;
using bench::must;
using bench::seconds_since;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSteps = 8'760;
constexpr std::size_t kSweep = 2'000;
constexpr std::size_t kSweepFrom = 1'000;
constexpr std::size_t kRandom = 100;
constexpr int kRounds = 5;
constexpr std::size_t kGroupSweep = 500;

Timestamp t0() { return *Timestamp::from_civil(2030, 1, 1); }
Period hourly() { return Period::fixed_millis(3'600'000); }
Timestamp hour(std::size_t h) { return *t0().plus_millis(static_cast<std::int64_t>(h) * 3'600'000); }

// A random walk with a daily swing, rounded to 3 decimals: values that
// compress as measured loads do.
std::vector<double> load_values(std::size_t i, std::size_t steps) {
  std::mt19937_64 rng(20301 + i);
  std::normal_distribution<double> step(0.0, 1.0);
  const double phase = std::uniform_real_distribution<double>(0.0, 6.28)(rng);
  std::vector<double> v(steps);
  double walk = 0;
  for (std::size_t t = 0; t < steps; ++t) {
    walk += step(rng);
    v[t] = std::round((100.0 + walk + 40.0 * std::sin(2 * M_PI * double(t) / 24 + phase)) * 1000.0) / 1000.0;
  }
  return v;
}

// `arity` 0: a scalar of `dtype`; else a tuple of that many f64.
AddItem load_item(std::size_t i, std::string name, std::size_t steps = kSteps, Timestamp start = t0(),
                  Dtype dtype = Dtype::F64, std::size_t arity = 0) {
  const std::vector<double> v = load_values(i, steps);
  SingleTimeSeries s;
  s.name = std::move(name);
  s.initial_timestamp = start;
  s.resolution = hourly();
  s.length = steps;
  if (arity > 0) {
    std::vector<double> cells(steps * arity);
    for (std::size_t t = 0; t < steps; ++t) {
      for (std::size_t k = 0; k < arity; ++k) cells[t * arity + k] = v[t] + static_cast<double>(k);
    }
    s.data = TypedArray::from_slice<double>(cells, {steps, arity}).value();
    s.element_type = ElementType::tuple(Dtype::F64, arity);
  } else if (dtype == Dtype::F32) {
    std::vector<float> f(v.begin(), v.end());
    s.data = TypedArray::from_slice<float>(f, {steps}).value();
    s.element_type = ElementType::scalar(Dtype::F32);
  } else {
    s.data = TypedArray::from_slice<double>(v, {steps}).value();
  }
  return AddItem{static_cast<std::int64_t>(i), "Load", OwnerCategory::Component, std::move(s), {}};
}

bool built(const fs::path& path) { return fs::exists(path) && fs::exists(fs::path(path.string() + ".sqlite")); }

Store fresh_store(const fs::path& path) {
  fs::remove(path);
  fs::remove(fs::path(path.string() + ".sqlite"));
  return must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

ListFilter hourly_filter() {
  ListFilter filter;
  filter.resolution = hourly();
  return filter;
}

// ---- 1. Single adds against one bulk call ----------------------------------

// KB_LAYOUT_FIGURES, a comma-separated list of words ("sweep", "random",
// "read_by_ids"), keeps the figures whose names hold one of them: a profile
// of one figure alone.
bool figure_wanted(std::string_view name) {
  const char* env = std::getenv("KB_LAYOUT_FIGURES");
  if (env == nullptr || *env == 0) return true;
  for (std::string_view words = env; !words.empty();) {
    const std::size_t comma = words.find(',');
    const std::string_view word = words.substr(0, comma);
    if (!word.empty() && name.find(word) != std::string_view::npos) return true;
    if (comma == std::string_view::npos) break;
    words.remove_prefix(comma + 1);
  }
  return false;
}

// KB_LAYOUT_STORES, "bulk" or "single", times that store alone (the other's
// figures print as 0): a profile of one store's reads.
bool store_wanted(std::string_view which) {
  const char* env = std::getenv("KB_LAYOUT_STORES");
  return env == nullptr || *env == 0 || std::string_view(env).find(which) != std::string_view::npos;
}

double time_sweep(const fs::path& path, std::size_t from, std::size_t count) {
  Store store = must(Store::open(path, true, CatalogMode::Attached));
  StaticReader reader = must(store.build_static_reader(hourly_filter()));
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t h = from; h < from + count; ++h) must(store.static_read(reader, hour(h)));
  return seconds_since(start) / static_cast<double>(count);
}

double time_random(const fs::path& path, std::uint64_t seed) {
  Store store = must(Store::open(path, true, CatalogMode::Attached));
  StaticReader reader = must(store.build_static_reader(hourly_filter()));
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, kSteps - 1);
  std::vector<std::size_t> rows(kRandom);
  for (auto& r : rows) r = pick(rng);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t r : rows) must(store.static_read(reader, hour(r)));
  return seconds_since(start) / kRandom;
}

// `cold`: the memory earlier calls freed goes back to the system first, so
// that the call faults in (and the kernel zeroes) every page of its arrays.
double time_read_by_ids(const fs::path& path, bool cold = false) {
  Store store = must(Store::open(path, true, CatalogMode::Attached));
  std::vector<std::int64_t> ids;
  for (const TimeSeriesMetadata& row : must(store.catalog.list_entries(ListFilter{}))) ids.push_back(*row.id);
  if (cold) return_free_memory();
  const auto start = std::chrono::steady_clock::now();
  const std::vector<TimeSeriesValue> values = must(store.read_by_ids(ids, ReadWindow{}));
  const double seconds = seconds_since(start);
  if (values.size() != ids.size()) throw std::runtime_error("read_by_ids answered the wrong count");
  return seconds / static_cast<double>(ids.size());
}

void layout_case(const fs::path& dir, std::size_t n) {
  const fs::path bulk = dir / fmt::format("layout_bulk_{}.h5", n);
  const fs::path singles = dir / fmt::format("layout_singles_{}.h5", n);
  if (!built(bulk)) {
    const auto start = std::chrono::steady_clock::now();
    Store store = fresh_store(bulk);
    std::vector<AddItem> items;
    for (std::size_t i = 0; i < n; ++i) items.push_back(load_item(i, "load"));
    must(store.add_time_series_bulk(std::move(items)));
    std::printf("  built %s in %.1f s\n", bulk.filename().c_str(), seconds_since(start));
  }
  if (!built(singles)) {
    const auto start = std::chrono::steady_clock::now();
    Store store = fresh_store(singles);
    for (std::size_t i = 0; i < n; ++i) {
      AddItem item = load_item(i, "load");
      must(store.add_time_series(item.owner_id, item.owner_type, item.owner_category, std::move(item.time_series),
                                 {}));
    }
    std::printf("  built %s in %.1f s\n", singles.filename().c_str(), seconds_since(start));
  }
  std::printf("  %zu series; array files %.1f MB (bulk) and %.1f MB (single adds)\n", n,
              static_cast<double>(fs::file_size(bulk)) / 1e6, static_cast<double>(fs::file_size(singles)) / 1e6);
  for (std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
    codec::WorkerPool::shared().resize(threads);
    struct Figure {
      const char* name;
      std::function<double(const fs::path&, int)> time;
      double scale;
      const char* unit;
    };
    const Figure figures[] = {
        {"static reader, sweep of 2,000 instants",
         [](const fs::path& p, int) { return time_sweep(p, kSweepFrom, kSweep); }, 1e3, "ms/instant"},
        // A chunk of a narrow dataset spans weeks of rows: a sweep of 2,000
        // instants decodes up to twice the rows it reads there, and about
        // the rows it reads over the whole year.
        {"static reader, sweep of the whole year", [](const fs::path& p, int) { return time_sweep(p, 0, kSteps); },
         1e3, "ms/instant"},
        {"static reader, 100 random instants",
         [](const fs::path& p, int round) { return time_random(p, 7 + static_cast<std::uint64_t>(round)); }, 1e3,
         "ms/instant"},
        {"read_by_ids, every series", [](const fs::path& p, int) { return time_read_by_ids(p); }, 1e6,
         "us/series"},
    };
    for (const Figure& f : figures) {
      if (!figure_wanted(f.name)) continue;
      std::vector<double> a, b;
      for (int round = 0; round < kRounds; ++round) {
        if (store_wanted("bulk")) a.push_back(f.time(bulk, round));
        if (store_wanted("single")) b.push_back(f.time(singles, round));
      }
      if (a.empty()) a.push_back(0);
      if (b.empty()) b.push_back(0);
      const double ma = median(a), mb = median(b);
      std::printf("  %zu codec thread%s  %-40s bulk %8.4f  single adds %8.4f %s  ratio %.2f\n", threads,
                  threads == 1 ? " " : "s", f.name, ma * f.scale, mb * f.scale, f.unit, mb / ma);
    }
  }
  codec::WorkerPool::shared().resize(1);
}

// ---- 2. Several groups against each group alone -----------------------------

struct Reading {
  ListFilter filter;
  std::optional<ReadWindow> window;
  std::size_t first_row = 0;  // of the sweep, on the reader's timeline
};

// Seconds per series per read over a sweep of kGroupSweep instants, the
// best of three sweeps, on a store opened for it.
double time_reading(const fs::path& path, const Reading& reading, Timestamp axis_start) {
  Store store = must(Store::open(path, true, CatalogMode::Attached));
  StaticReader reader = must(store.build_static_reader_over(reading.filter, reading.window));
  const double columns = static_cast<double>(reader.column_count());
  double best = 1e30;
  for (int sweep = 0; sweep < 3; ++sweep) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < kGroupSweep; ++k) {
      must(store.static_read(reader,
                             *axis_start.plus_millis(static_cast<std::int64_t>(reading.first_row + k) * 3'600'000)));
    }
    best = std::min(best, seconds_since(start) / kGroupSweep / columns);
  }
  return best;
}

void groups_case(const fs::path& dir, std::size_t n) {
  const fs::path path = dir / fmt::format("groups_{}.h5", n);
  const Timestamp late = hour(24);
  if (!built(path)) {
    const auto start = std::chrono::steady_clock::now();
    Store store = fresh_store(path);
    auto kind = [&](const char* name, std::size_t steps, Timestamp from, Dtype dtype, std::size_t offset,
                    std::size_t arity = 0) {
      std::vector<AddItem> items;
      for (std::size_t i = 0; i < n; ++i) items.push_back(load_item(offset + i, name, steps, from, dtype, arity));
      must(store.add_time_series_bulk(std::move(items)));
    };
    kind("f64", kSteps, t0(), Dtype::F64, 0);
    kind("f32", kSteps, t0(), Dtype::F32, n);
    kind("long", kSteps + 24, t0(), Dtype::F64, 2 * n);
    kind("late", kSteps - 24, late, Dtype::F64, 3 * n);
    kind("pair", kSteps, t0(), Dtype::F64, 4 * n, 2);
    std::printf("  built %s in %.1f s\n", path.filename().c_str(), seconds_since(start));
  }
  auto named = [](std::optional<std::string> name, std::optional<std::uint64_t> length) {
    ListFilter filter = hourly_filter();
    filter.name = std::move(name);
    filter.initial_timestamp = length ? std::optional<Timestamp>(t0()) : std::nullopt;
    filter.length = length;
    return filter;
  };
  // Element types: one grid, every series of it.
  const Reading f64_alone{named("f64", std::nullopt), std::nullopt, 1'000};
  const Reading f32_alone{named("f32", std::nullopt), std::nullopt, 1'000};
  const Reading pair_alone{named("pair", std::nullopt), std::nullopt, 1'000};
  const Reading three_groups{named(std::nullopt, kSteps), std::nullopt, 1'000};
  ListFilter scalars = named(std::nullopt, kSteps);
  scalars.name_glob = "f*";
  const Reading both_types{scalars, std::nullopt, 1'000};
  // Lengths and starts: one window from the late start over all f64 series.
  const ReadWindow window{late, false, kSteps - 48, std::nullopt};
  auto windowed = [&](std::optional<std::string> name) {
    Reading r{named(std::move(name), std::nullopt), window, 1'000};
    return r;
  };
  // The f64 series of the three kinds (not "f32").
  ListFilter lengths = hourly_filter();
  lengths.name_glob = "[fl][6oa]*";
  for (std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
    codec::WorkerPool::shared().resize(threads);
    const double a = time_reading(path, f64_alone, t0());
    const double b = time_reading(path, f32_alone, t0());
    const double ab = time_reading(path, both_types, t0());
    std::printf("  %zu codec thread%s  f64 + f32, one grid: f64 alone %.3f, f32 alone %.3f, together %.3f us/series/read"
                "  (together over the sum of the groups: %.2f)\n",
                threads, threads == 1 ? " " : "s", a * 1e6, b * 1e6, ab * 1e6, 2 * ab / (a + b));
    const double p = time_reading(path, pair_alone, t0());
    const double abp = time_reading(path, three_groups, t0());
    std::printf("  %zu codec thread%s  f64 + f32 + (f64, f64) pairs: pairs alone %.3f, the three together %.3f "
                "us/series/read  (together over the sum of the groups: %.2f)\n",
                threads, threads == 1 ? " " : "s", p * 1e6, abp * 1e6, 3 * abp / (a + b + p));
    const double x = time_reading(path, windowed("f64"), late);
    const double y = time_reading(path, windowed("long"), late);
    const double z = time_reading(path, windowed("late"), late);
    const double xyz = time_reading(path, Reading{lengths, window, 1'000}, late);
    std::printf("  %zu codec thread%s  three lengths and two starts, one window: alone %.3f, %.3f, %.3f, together %.3f "
                "us/series/read  (together over the sum of the groups: %.2f)\n",
                threads, threads == 1 ? " " : "s", x * 1e6, y * 1e6, z * 1e6, xyz * 1e6, 3 * xyz / (x + y + z));
  }
  codec::WorkerPool::shared().resize(1);
}

// ---- 3. read_by_ids of every row as the store grows --------------------------

// Stores of `sizes` series, each filled by bulk calls of 1,000: read_by_ids
// of every row on a store opened for it, the median of three, per series,
// and over the smallest store's. Warm: the arrays of the previous call are
// freed just before, and the value arena's reserve of emptied regions gives
// their pages to the next call where they fit in it (as a loop of calls
// over a small store finds them); cold: every call's pages are fresh.
void by_ids_case(const fs::path& dir, const std::vector<std::size_t>& sizes) {
  std::vector<double> warm_per_series, cold_per_series;
  for (std::size_t n : sizes) {
    const fs::path path = dir / fmt::format("by_ids_{}.h5", n);
    if (!built(path)) {
      const auto start = std::chrono::steady_clock::now();
      Store store = fresh_store(path);
      for (std::size_t first = 0; first < n; first += 1'000) {
        std::vector<AddItem> items;
        for (std::size_t i = first; i < std::min(n, first + 1'000); ++i) items.push_back(load_item(i, "load"));
        must(store.add_time_series_bulk(std::move(items)));
      }
      std::printf("  built %s in %.1f s\n", path.filename().c_str(), seconds_since(start));
    }
    std::vector<double> warm, cold;
    for (int round = 0; round < 3; ++round) {
      warm.push_back(time_read_by_ids(path));
      cold.push_back(time_read_by_ids(path, true));
    }
    warm_per_series.push_back(median(warm));
    cold_per_series.push_back(median(cold));
    std::printf("  read_by_ids of every row, %6zu series  warm %8.2f us/series (over %zu series: %.2f)  cold %8.2f "
                "us/series (%.2f)\n",
                n, warm_per_series.back() * 1e6, sizes.front(), warm_per_series.back() / warm_per_series.front(),
                cold_per_series.back() * 1e6, cold_per_series.back() / cold_per_series.front());
  }
}

}  // namespace

int main(int argc, char** argv) try {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::size_t n = 1'000;
  bool layout = true, groups = true, by_ids = true;
  std::vector<std::size_t> by_ids_sizes{1'000, 4'000, 16'000};
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--series") == 0 && a + 1 < argc) {
      n = static_cast<std::size_t>(std::stoull(argv[++a]));
    } else if (std::strcmp(argv[a], "--layout") == 0) {
      groups = by_ids = false;
    } else if (std::strcmp(argv[a], "--groups") == 0) {
      layout = by_ids = false;
    } else if (std::strcmp(argv[a], "--by-ids") == 0) {
      layout = groups = false;
      if (a + 1 < argc && argv[a + 1][0] != '-') {
        by_ids_sizes.clear();
        for (const char* at = argv[++a]; *at != 0;) {
          char* end = nullptr;
          by_ids_sizes.push_back(std::strtoull(at, &end, 10));
          at = *end == ',' ? end + 1 : end;
        }
      }
    } else {
      std::fprintf(stderr, "usage: reader_layout_bench [--series N] [--layout | --groups | --by-ids [N,N,...]]\n");
      return 2;
    }
  }
  const char* env = std::getenv("KB_READER_BENCH_DIR");
  const fs::path dir = env ? fs::path(env) : fs::temp_directory_path() / "kb_reader_bench";
  fs::create_directories(dir);
  std::printf("reader layout bench: %zu hourly f64 series of %zu steps per kind, default compression, data in %s\n", n,
              kSteps, dir.c_str());
  if (layout) layout_case(dir, n);
  if (groups) groups_case(dir, n);
  if (by_ids) by_ids_case(dir, by_ids_sizes);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "reader_layout_bench: %s\n", e.what());
  return 1;
}
