// Store maintenance: compacting a 10,000-series store after half of the
// series were removed, beside a plain copy of the same array file, and
// verifying the content hashes of the 5,000 that remain.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "store/add.hpp"
#include "store/remove.hpp"
#include "store/store.hpp"
#include "types/time_series.hpp"

using namespace kestrelbay;
namespace fs = std::filesystem;

namespace {

constexpr int kSeries = 10'000;
constexpr std::size_t kLength = 168;  // one week, hourly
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

AddItem make_item(int i) {
  // Noisy values, so that deflate does not shrink the file to nothing.
  std::vector<double> values(kLength);
  std::uint64_t state = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(i + 1);
  for (std::size_t k = 0; k < kLength; ++k) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    values[k] = static_cast<double>(state >> 11) / 9007199254740992.0 * 100.0;
  }
  SingleTimeSeries series;
  series.name = "load";
  series.initial_timestamp = *Timestamp::from_civil(2024, 1, 1);
  series.resolution = Period::fixed_millis(3'600'000);
  series.data = *TypedArray::from_slice<double>(values, {kLength});
  series.length = kLength;
  AddItem item;
  item.owner_id = i;
  item.owner_type = "Generator";
  item.time_series = std::move(series);
  return item;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "kb_maint_bench_XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path path = dir / "store.h5";

  Store store = must(Store::create(path, false, CompressionPolicy::default_policy(),
                                   CatalogMode::Attached),
                     "create");
  std::vector<std::int64_t> ids;
  for (int first = 0; first < kSeries; first += kBatch) {
    std::vector<AddItem> batch;
    for (int i = first; i < first + kBatch; ++i) batch.push_back(make_item(i));
    for (std::int64_t id : must(store.add_time_series_bulk(std::move(batch)), "add")) {
      ids.push_back(id);
    }
  }
  std::vector<std::int64_t> half;
  for (std::size_t i = 0; i < ids.size(); i += 2) half.push_back(ids[i]);
  must(store.remove_by_ids(half), "remove");
  must(store.flush(), "flush");
  const std::uintmax_t size_before = fs::file_size(path);

  auto start = std::chrono::steady_clock::now();
  fs::copy_file(path, dir / "plain-copy.h5");
  const double copy_seconds = seconds_since(start);

  start = std::chrono::steady_clock::now();
  const CompactionReport report = must(store.compact(), "compact");
  const double compact_seconds = seconds_since(start);
  const std::uintmax_t size_after = fs::file_size(path);

  start = std::chrono::steady_clock::now();
  const std::vector<std::string> findings = must(store.verify_integrity(), "verify_integrity");
  const double verify_seconds = seconds_since(start);

  std::printf("series %d of %zu steps, %zu removed\n", kSeries, kLength, half.size());
  std::printf("plain copy of the array file (%.1f MB): %.3f s\n", size_before / 1e6, copy_seconds);
  std::printf("compact: %.3f s (%.1f MB -> %.1f MB; slots %llu, datasets dropped %llu)\n",
              compact_seconds, size_before / 1e6, size_after / 1e6,
              static_cast<unsigned long long>(report.slots_reclaimed),
              static_cast<unsigned long long>(report.datasets_dropped));
  std::printf("verify_integrity of %zu series: %.3f s (%zu findings)\n", ids.size() - half.size(),
              verify_seconds, findings.size());

  std::error_code ec;
  fs::remove_all(dir, ec);
  return findings.empty() ? 0 : 1;
}
