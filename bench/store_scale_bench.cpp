// Whole-store operations as the store grows: the time per series of every
// operation that touches every array (or every row), at 1,000, 4,000 and
// 16,000 one-year hourly f64 series by default. Each operation runs on a
// store opened for it alone (closed and reopened, so no decoded values are
// left over from the fill or from another operation). The figure of merit is
// the ratio of the largest store's time per series to the smallest's: about
// 1 when an operation is linear in the store's size.
//
//   store_scale_bench                 1,000, 4,000 and 16,000 series
//   store_scale_bench --quick         250 and 1,000 series
//   store_scale_bench 500 2000 ...    the sizes given
//
// The stores go under the system's temporary directory (set TMPDIR to keep
// them elsewhere); the largest takes about 1.2 GB, and a copy as much again
// while a copy is timed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "openapi/exchange.hpp"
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

std::vector<int> sizes_from(int argc, char** argv) {
  std::vector<int> sizes;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--quick") == 0) return {250, 1'000};
    const int n = std::atoi(argv[a]);
    if (n <= 0) throw std::runtime_error(std::string("not a series count: ") + argv[a]);
    sizes.push_back(n);
  }
  if (sizes.empty()) sizes = {1'000, 4'000, 16'000};
  std::sort(sizes.begin(), sizes.end());
  return sizes;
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
           if (must(s.catalog.count_array_references(row.data_hash)).sts != 1) {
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
  const std::vector<int> sizes = sizes_from(argc, argv);
  const std::vector<Operation>& ops = operations();
  // ms per series, [operation][size]
  std::vector<std::vector<double>> per_series(ops.size(), std::vector<double>(sizes.size(), 0));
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
        for (int i = first; i < std::min(series, first + kBatch); ++i) batch.push_back(bench::noisy_generator_item(i, kLength));
        for (std::int64_t id : must(store.add_time_series_bulk(std::move(batch)))) ids.push_back(id);
      }
      must(store.flush());
    }
    std::printf("%d series: filled in %.1f s, array file %.0f MB\n", series, seconds_since(start),
                static_cast<double>(fs::file_size(path)) / 1e6);
    std::fflush(stdout);

    for (std::size_t o = 0; o < ops.size(); ++o) {
      const Operation& op = ops[o];
      Store store = must(Store::open(path, op.read_only, CatalogMode::Attached));
      if (&op == &ops.back()) {
        std::vector<std::int64_t> tenth;
        for (std::size_t i = 0; i < ids.size(); i += 10) tenth.push_back(ids[i]);
        must(store.remove_by_ids(tenth));
      }
      start = std::chrono::steady_clock::now();
      op.run(store, dir.path(), ids);
      const double seconds = seconds_since(start);
      per_series[o][z] = seconds * 1e3 / series;
      std::printf("  %-36s %8.2f s  %7.3f ms/series\n", op.name, seconds, per_series[o][z]);
      std::fflush(stdout);
    }
  }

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
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "store_scale_bench: %s\n", e.what());
  return 1;
}
