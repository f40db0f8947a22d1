// Store maintenance on a store of one-year hourly series (10,000 by default;
// set KESTRELBAY_BENCH_MAINT_SERIES, or pass a count, for a smaller run):
//   * verify_integrity of the whole store, beside its floor measured in the
//     same run: reading every array through the backend and computing the
//     SHA-256 content hash of its bytes, nothing else;
//   * compact after half of the series were removed, beside a plain copy of
//     the same array file;
//   * the calls that put a store's files at a path: create (fresh and over an
//     empty store, median of 10) and persist_to of the compacted store (onto
//     a free path and over the store it made, median of 3).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench_support.hpp"
#include "hash/content_hash.hpp"
#include "store/add.hpp"
#include "store/remove.hpp"
#include "store/store.hpp"
#include "types/time_series.hpp"

using namespace kestrelbay;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLength = 8'760;  // one year, hourly
constexpr int kBatch = 1'000;

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

void must(Result<void> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int series_count(int argc, char** argv) {
  const char* text = argc > 1 ? argv[1] : std::getenv("KESTRELBAY_BENCH_MAINT_SERIES");
  const int n = text != nullptr ? std::atoi(text) : 10'000;
  return n > 0 ? n : 10'000;
}

// The floor of verify_integrity: every array the rows name read whole and
// hashed, in the rows' order. Returns the number of mismatches.
std::size_t read_and_hash_every_array(Store& store) {
  const std::vector<TimeSeriesMetadata> rows = must(store.catalog.list_entries(ListFilter{}), "list");
  std::size_t mismatches = 0;
  for (const TimeSeriesMetadata& row : rows) {
    const TypedArray array = must(store.backend->get_array(row.data_hash, Dtype::F64), "get_array");
    if (hash_typed_array(array) != row.data_hash) ++mismatches;
  }
  return mismatches;
}

}  // namespace

int main(int argc, char** argv) {
  const int series = series_count(argc, argv);
  std::string tmpl = (fs::temp_directory_path() / "kb_maint_bench_XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path path = dir / "store.h5";

  Store store = must(Store::create(path, false, CompressionPolicy::default_policy(),
                                   CatalogMode::Attached),
                     "create");
  auto start = std::chrono::steady_clock::now();
  std::vector<std::int64_t> ids;
  for (int first = 0; first < series; first += kBatch) {
    std::vector<AddItem> batch;
    for (int i = first; i < std::min(series, first + kBatch); ++i) batch.push_back(bench::noisy_generator_item(i, kLength));
    for (std::int64_t id : must(store.add_time_series_bulk(std::move(batch)), "add")) ids.push_back(id);
  }
  must(store.flush(), "flush");
  const double fill_seconds = seconds_since(start);
  const double payload_mb = double(series) * kLength * sizeof(double) / 1e6;

  // verify_integrity runs first, so any warming of caches is charged to it
  // and not to the floor.
  start = std::chrono::steady_clock::now();
  const std::vector<std::string> findings = must(store.verify_integrity(), "verify_integrity");
  const double verify_seconds = seconds_since(start);
  start = std::chrono::steady_clock::now();
  const std::size_t floor_mismatches = read_and_hash_every_array(store);
  const double floor_seconds = seconds_since(start);

  std::vector<std::int64_t> half;
  for (std::size_t i = 0; i < ids.size(); i += 2) half.push_back(ids[i]);
  must(store.remove_by_ids(half), "remove");
  must(store.flush(), "flush");
  const std::uintmax_t size_before = fs::file_size(path);
  start = std::chrono::steady_clock::now();
  fs::copy_file(path, dir / "plain-copy.h5");
  const double copy_seconds = seconds_since(start);
  start = std::chrono::steady_clock::now();
  const CompactionReport report = must(store.compact(), "compact");
  const double compact_seconds = seconds_since(start);
  const std::uintmax_t size_after = fs::file_size(path);

  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::printf("series %d of %zu hourly steps (%.0f MB of values); filled in %.2f s\n", series, kLength,
              payload_mb, fill_seconds);
  std::printf("floor, read every array + SHA-256: %.3f s (%.0f MB/s)\n", floor_seconds,
              payload_mb / floor_seconds);
  std::printf("verify_integrity: %.3f s (%.0f MB/s), %.2fx the floor, %zu findings\n", verify_seconds,
              payload_mb / verify_seconds, verify_seconds / floor_seconds, findings.size());
  std::printf("plain copy of the array file after removing %zu series (%.1f MB): %.3f s\n", half.size(),
              size_before / 1e6, copy_seconds);
  std::printf("compact: %.3f s (%.1f MB -> %.1f MB; slots %llu, datasets dropped %llu)\n", compact_seconds,
              size_before / 1e6, size_after / 1e6, static_cast<unsigned long long>(report.slots_reclaimed),
              static_cast<unsigned long long>(report.datasets_dropped));

  // `timed`: the call times its own part (what it sets up first is not
  // counted) and returns it in milliseconds.
  auto median_ms = [](int runs, const auto& call, bool timed = false) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      const auto begin = std::chrono::steady_clock::now();
      if constexpr (std::is_same_v<decltype(call(i)), double>) {
        const double own = call(i);
        times.push_back(timed ? own : seconds_since(begin) * 1e3);
      } else {
        call(i);
        times.push_back(seconds_since(begin) * 1e3);
      }
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  const double create_ms = median_ms(10, [&](int i) {
    must(Store::create(dir / ("new-" + std::to_string(i) + ".h5"), false,
                       CompressionPolicy::default_policy(), CatalogMode::Attached),
         "create");
  });
  const double overwrite_ms = median_ms(10, [&](int) {
    must(Store::create_overwrite(dir / "new-0.h5", CompressionPolicy::default_policy(),
                                 CatalogMode::Attached),
         "create_overwrite");
  });
  // Over a store, the new array file pairing with no catalog file: its
  // switch also writes and syncs the mark that the old catalog goes.
  const double overwrite_memory_ms = median_ms(10, [&](int i) {
    const fs::path at = dir / ("new-" + std::to_string(i) + ".h5");
    must(Store::create_overwrite(at, CompressionPolicy::default_policy(), CatalogMode::Attached),
         "create_overwrite");
    const auto begin = std::chrono::steady_clock::now();
    must(Store::create_overwrite(at, CompressionPolicy::default_policy(), CatalogMode::Memory),
         "create_overwrite with the catalog in memory");
    return seconds_since(begin) * 1e3;
  }, true);
  const double persist_free_ms = median_ms(3, [&](int i) {
    must(store.persist_to(dir / ("persisted-" + std::to_string(i) + ".h5")), "persist_to");
  });
  const double persist_over_ms =
      median_ms(3, [&](int) { must(store.persist_to(dir / "persisted-0.h5"), "persist_to"); });
  std::printf("create: %.1f ms; create over an empty store: %.1f ms; over one with the catalog "
              "in memory: %.1f ms\n",
              create_ms, overwrite_ms, overwrite_memory_ms);
  std::printf("persist_to of the compacted store: %.3f s onto a free path, %.3f s over a store\n",
              persist_free_ms / 1e3, persist_over_ms / 1e3);

  std::error_code ec;
  fs::remove_all(dir, ec);
  const bool sound = findings.empty() && floor_mismatches == 0;
  return sound ? 0 : 1;
}
