// Bulk readers over 10,000 hourly f64 series of one year under the default
// compression, stored once by one bulk call (one 10,000-wide packed dataset)
// and once by ten bulk calls of 1,000 (ten 1,000-wide datasets):
// static_read at 1,000 successive and at 1,000 random instants, beside
// reading the same rows straight from the packed datasets through the HDF5 C
// API with the same chunk cache. Then 1,000 Deterministic forecasts of
// 24-hour windows: forecast_read per window start. Prints time per read.
//
// The stores are built once under $KB_READER_BENCH_DIR (default
// /tmp/kb_reader_bench) and reused by later runs.
#include <hdf5.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "reader/forecast_reader.hpp"
#include "reader/static_reader.hpp"
#include "store/add.hpp"
#include "store/store.hpp"

namespace kb = kestrelbay;
namespace fs = std::filesystem;

namespace {

// The stores on disk are shaped by these sizes, and time_direct_reads recognises value datasets by
// a first dimension equal to kSteps. After changing one, empty the bench directory, since
// build_once keeps whatever it finds there.
constexpr std::size_t kSeries = 10'000;
constexpr std::size_t kSteps = 8'760;
constexpr std::size_t kReads = 1'000;
constexpr std::size_t kForecasts = 1'000;
constexpr std::size_t kWindows = 365;
constexpr std::size_t kHorizon = 24;

// Turns a failed Result into an exception carrying its message; main catches none, so a failure
// ends the run. The void overload below exists because there is no value to move out.
template <class T>
T must(kb::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}
void must(kb::Result<void> r) {
  if (!r) throw std::runtime_error(r.error().message());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

kb::Timestamp t0() { return *kb::Timestamp::from_civil(2030, 1, 1); }
kb::Period hourly() { return kb::Period::fixed_millis(3'600'000); }
// Maps a row index of the packed datasets to its instant, so both read paths can share one list of
// rows. Row 1000, for example, is 41 days and 16 hours after t0: 2030-02-11 16:00.
kb::Timestamp hour(std::size_t h) { return *t0().plus_millis(static_cast<std::int64_t>(h) * 3'600'000); }

kb::AddItem static_item(std::size_t i) {
  std::vector<double> v(kSteps);
  for (std::size_t t = 0; t < kSteps; ++t) {
    // A sine with a period of 24 steps, shifted in phase and raised by 0.001 per series index.
    // Series 0 starts at 100 and reaches 140 at step 6.
    v[t] = 100.0 + 40.0 * std::sin(double(t) * 2 * M_PI / 24 + double(i)) + double(i) * 1e-3;
  }
  kb::SingleTimeSeries s;
  s.name = "load";
  s.initial_timestamp = t0();
  s.resolution = hourly();
  s.length = kSteps;
  s.data = kb::TypedArray::from_slice<double>(v, {kSteps}).value();
  return kb::AddItem{static_cast<std::int64_t>(i), "Load", kb::OwnerCategory::Component, std::move(s), {}};
}

kb::AddItem forecast_item(std::size_t i) {
  std::vector<double> v(kHorizon * kWindows);
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = double(i) + double(k) * 1e-2;
  // Both 24-hour periods match kHorizon hourly steps, so successive windows abut without
  // overlapping and the 365 of them cover the same year as the static series. forecast_case relies
  // on this spacing when it computes window starts.
  kb::Deterministic d = kb::Deterministic::create(
                            t0(), hourly(), kb::Period::fixed_millis(24 * 3'600'000),
                            kb::Period::fixed_millis(24 * 3'600'000), kWindows,
                            kb::TypedArray::from_slice<double>(v, {kHorizon, kWindows}).value(), "price")
                            .value();
  return kb::AddItem{static_cast<std::int64_t>(i), "Bus", kb::OwnerCategory::Component, std::move(d), {}};
}

// Builds the store at `path` unless a previous run left it there.
void build_once(const fs::path& path, std::size_t batch, bool forecasts) {
  // Presence of both the HDF5 file and its catalog is the whole test; the contents are not
  // compared with the current constants. If just one of the pair exists, both are removed so that
  // the build starts from nothing.
  if (fs::exists(path) && fs::exists(fs::path(path.string() + ".sqlite"))) return;
  fs::remove(path);
  fs::remove(fs::path(path.string() + ".sqlite"));
  const auto start = std::chrono::steady_clock::now();
  kb::Store store = must(kb::Store::create(path, false, kb::CompressionPolicy::default_policy(),
                                           kb::CatalogMode::Attached));
  const std::size_t total = forecasts ? kForecasts : kSeries;
  // One bulk call per batch, which is what sets the dataset layout: 10,000 series with a batch of
  // 10,000 make one call, with a batch of 1,000 ten. The min lets a last batch be shorter.
  for (std::size_t first = 0; first < total; first += batch) {
    std::vector<kb::AddItem> items;
    for (std::size_t i = first; i < std::min(total, first + batch); ++i) {
      items.push_back(forecasts ? forecast_item(i) : static_item(i));
    }
    must(store.add_time_series_bulk(std::move(items)));
  }
  must(store.flush());
  std::printf("  built %s in %.1f s\n", path.filename().c_str(), seconds_since(start));
}

std::vector<std::size_t> successive_rows() {
  std::vector<std::size_t> rows(kReads);
  // Rows 1000 to 1999, which must stay below kSteps.
  for (std::size_t i = 0; i < kReads; ++i) rows[i] = 1000 + i;
  return rows;
}

std::vector<std::size_t> random_rows() {
  // The fixed seed repeats the same rows in each call, so both stores are measured on the same
  // instants. The distribution includes both ends, hence kSteps - 1.
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::size_t> pick(0, kSteps - 1);
  std::vector<std::size_t> rows(kReads);
  for (auto& r : rows) r = pick(rng);
  return rows;
}

double time_static_reads(const fs::path& path, const std::vector<std::size_t>& rows, double& checksum) {
  kb::Store store = must(kb::Store::open(path, true, kb::CatalogMode::Attached));
  kb::ListFilter filter;
  filter.resolution = hourly();
  kb::StaticReader reader = must(store.build_static_reader(filter));
  // The clock starts after the open and the reader's construction, so the result covers the
  // static_read calls alone. It is a total in seconds; static_case divides it by kReads.
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t row : rows) must(store.static_read(reader, hour(row)));
  const double seconds = seconds_since(start);
  const auto& values = reader.groups.front().values;
  // Takes the first f64 of the first group as left by the last row read, to compare with the
  // direct path. This needs at least one group with values in it.
  checksum = reinterpret_cast<const double*>(values.data())[0];
  return seconds;
}

// Takes long long so that it accepts both status codes and handles; HDF5 signals failure with a
// negative value in either.
void check_h5(long long status, const char* what) {
  if (status < 0) throw std::runtime_error(std::string("hdf5: ") + what);
}

// The same rows, straight from every packed dataset, one hyperslab read each,
// through a file and dataset access list like the backend's.
double time_direct_reads(const fs::path& path, const std::vector<std::size_t>& rows, double& checksum) {
  hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  check_h5(H5Pset_cache(fapl, 0, 8209, 64ull * 1024 * 1024, 0.75), "cache");
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl);
  check_h5(file, "open");
  hid_t group = H5Gopen2(file, "time_series/single", H5P_DEFAULT);
  check_h5(group, "group");
  H5G_info_t info;
  check_h5(H5Gget_info(group, &info), "group info");
  struct Packed {
    hid_t dataset;
    hid_t space;
    hsize_t width;
  };
  std::vector<Packed> packed;
  for (hsize_t i = 0; i < info.nlinks; ++i) {
    char name[256];
    check_h5(H5Lget_name_by_idx(group, ".", H5_INDEX_NAME, H5_ITER_INC, i, name, sizeof name, H5P_DEFAULT), "name");
    hid_t probe = H5Dopen2(group, name, H5P_DEFAULT);
    check_h5(probe, "open dataset");
    hid_t space = H5Dget_space(probe);
    hsize_t dims[2] = {0, 0};
    hsize_t probe_dims[2] = {0, 0};
    // The rank is checked first because the array has room for two dimensions. A dataset of
    // another rank keeps zeros here and is skipped by the test below.
    if (H5Sget_simple_extent_ndims(space) == 2) H5Sget_simple_extent_dims(space, probe_dims, nullptr);
    // Only the value datasets: the hash tables beside them are not rows of series.
    if (probe_dims[0] != kSteps) {
      H5Sclose(space);
      H5Dclose(probe);
      continue;
    }
    H5Sget_simple_extent_dims(space, dims, nullptr);
    // The probe is closed before the dataset is opened again, so that the second open sets up the
    // chunk cache with the size computed below. The dataspace is a separate handle and stays valid
    // for the row selections.
    H5Dclose(probe);
    const double bytes = double(dims[0]) * double(dims[1]) * 8 + (1 << 20);
    // Raw size plus 1 MiB, held between 64 and 256 MiB. A 1,000-wide dataset needs 8,760 x 1,000 x
    // 8 + 1,048,576 = 71,128,576 bytes and gets exactly that; a 10,000-wide one would need about
    // 702 MB and is cut to 256 MiB.
    const std::size_t cache = static_cast<std::size_t>(std::clamp(bytes, double(64 << 20), double(256 << 20)));
    hid_t dapl = H5Pcreate(H5P_DATASET_ACCESS);
    check_h5(H5Pset_chunk_cache(dapl, 8209, cache, 0.75), "chunk cache");
    const hid_t dataset = H5Dopen2(group, name, dapl);
    check_h5(dataset, "open dataset");
    packed.push_back({dataset, space, dims[1]});
    H5Pclose(dapl);
  }
  std::vector<std::vector<double>> buffers;
  // One buffer per dataset, allocated before the clock starts so that allocation stays out of the
  // timing.
  for (const Packed& p : packed) buffers.emplace_back(p.width);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t row : rows) {
    for (std::size_t k = 0; k < packed.size(); ++k) {
      const hsize_t offset[2] = {row, 0};
      const hsize_t count[2] = {1, packed[k].width};
      // H5S_SELECT_SET replaces the previous row's selection, which lets one dataspace serve all
      // the reads. The memory space made next has the same 1 x width shape, as H5Dread needs equal
      // element counts on both sides.
      check_h5(H5Sselect_hyperslab(packed[k].space, H5S_SELECT_SET, offset, nullptr, count, nullptr), "select");
      hid_t memory = H5Screate_simple(2, count, nullptr);
      check_h5(H5Dread(packed[k].dataset, H5T_NATIVE_DOUBLE, memory, packed[k].space, H5P_DEFAULT,
                       buffers[k].data()),
               "read");
      H5Sclose(memory);
    }
  }
  const double seconds = seconds_since(start);
  checksum = buffers.front().front();
  for (const Packed& p : packed) {
    H5Sclose(p.space);
    H5Dclose(p.dataset);
  }
  H5Gclose(group);
  H5Fclose(file);
  H5Pclose(fapl);
  return seconds;
}

void static_case(const char* label, const fs::path& path) {
  for (const auto& [order, rows] : {std::pair("successive", successive_rows()), std::pair("random", random_rows())}) {
    double reader_sum = 0;
    double direct_sum = 0;
    // Direct first, reader second, then both again: the second round is
    // reported, with the file in the page cache for both.
    time_direct_reads(path, rows, direct_sum);
    time_static_reads(path, rows, reader_sum);
    const double direct = time_direct_reads(path, rows, direct_sum);
    const double reader = time_static_reads(path, rows, reader_sum);
    // Totals become microseconds per read: 0.5 s over 1,000 reads prints as 500. A ratio above 1
    // means static_read took longer than the direct rows.
    std::printf("  %-28s %-10s static_read %8.1f us/read   direct rows %8.1f us/read   ratio %.2f\n", label,
                order, reader / kReads * 1e6, direct / kReads * 1e6, reader / direct);
    // Compares a single value from the last row exactly, without tolerance, as both paths should
    // return the same stored bits. A mismatch is printed and the run goes on.
    if (reader_sum != direct_sum) std::printf("  (checksums differ: %g vs %g)\n", reader_sum, direct_sum);
  }
}

void forecast_case(const fs::path& path) {
  kb::Store store = must(kb::Store::open(path, true, kb::CatalogMode::Attached));
  kb::ListFilter filter;
  filter.time_series_type = kb::TimeSeriesType::Deterministic;
  filter.resolution = hourly();
  kb::ForecastReader reader = must(store.build_forecast_reader(filter));
  // Unlike static_case there is no warm-up round: the sweep runs first on a newly built reader,
  // and the random reads then reuse that reader in whatever state the sweep left it.
  auto start = std::chrono::steady_clock::now();
  for (std::size_t d = 0; d < kWindows; ++d) {
    must(store.forecast_read(reader, *t0().plus_millis(static_cast<std::int64_t>(d) * 24 * 3'600'000)));
  }
  const double sweep = seconds_since(start);
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, kWindows - 1);
  start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kReads; ++i) {
    must(store.forecast_read(reader, *t0().plus_millis(static_cast<std::int64_t>(pick(rng)) * 24 * 3'600'000)));
  }
  const double random = seconds_since(start);
  std::printf("  %zu Deterministic, %zu slots, %zu windows of 24 h, %llu windows per block\n",
              reader.entries.size(), reader.slots.size(), kWindows,
              static_cast<unsigned long long>(reader.slots.front().windows_per_block));
  // The sweep makes kWindows reads and the random phase kReads, so each total has its own divisor.
  std::printf("  forecast_read sweep of every window start %8.1f us/read\n", sweep / kWindows * 1e6);
  std::printf("  forecast_read at %zu random window starts  %8.1f us/read\n", kReads, random / kReads * 1e6);
}

}  // namespace

int main() {
  // Line buffering shows each result as it is printed, even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* env = std::getenv("KB_READER_BENCH_DIR");
  const fs::path dir = env ? fs::path(env) : fs::temp_directory_path() / "kb_reader_bench";
  fs::create_directories(dir);
  const fs::path wide = dir / "one_call.h5";
  const fs::path split = dir / "ten_calls.h5";
  const fs::path forecasts = dir / "forecasts.h5";
  std::printf("reader bench: %zu hourly f64 series of %zu steps, default compression, data in %s\n", kSeries,
              kSteps, dir.c_str());
  // All three stores are built before anything is measured, and they are left on disk at the end
  // for the next run.
  build_once(wide, kSeries, false);
  build_once(split, 1'000, false);
  build_once(forecasts, kForecasts, true);
  static_case("one bulk call (1 x 10,000)", wide);
  static_case("ten bulk calls (10 x 1,000)", split);
  forecast_case(forecasts);
  return 0;
}
