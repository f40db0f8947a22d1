// Throughput of the HDF5 backend on a year of hourly f64 values for 10,000
// series: deferred writes into one growth pool (beside one plain H5Dwrite of
// the same bytes into datasets of the same shape, chunking and filters, and
// beside hashing them), immediate writes one by one, reading one series back
// and reading one row across every series.
#include <hdf5.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hash/content_hash.hpp"
#include "storage/hdf5/h5_handle.hpp"
#include "storage/hdf5/hdf5_backend.hpp"
#include "storage/hdf5/typed_dataset.hpp"

using namespace kestrelbay;

namespace {

// KB_BENCH_SERIES may lower the count for a quick look.
const std::uint64_t kSeries = [] {
  const char* env = std::getenv("KB_BENCH_SERIES");
  // An unset variable means 10,000 and "500" means 500. The count has to be at least 1, since
  // deferred_run takes its pool key from the first series.
  return env ? std::strtoull(env, nullptr, 10) : 10'000ull;
}();
constexpr std::uint64_t kSteps = 8'760;
// Rates in this benchmark are in units of 1,048,576 bytes, not of a million.
constexpr double kMiB = 1024.0 * 1024.0;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A load-like profile: a daily cycle, a yearly swing and noise at two
// decimals, different for every series.
std::vector<TypedArray> make_series() {
  std::vector<TypedArray> out;
  out.reserve(kSeries);
  // A fixed, nonzero seed gives the same data on every run; a xorshift state of zero would stay
  // zero for good. The state carries on from one series to the next, so their noise differs even
  // where the base repeats after 97 series.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  std::vector<double> values(kSteps);
  for (std::uint64_t s = 0; s < kSeries; ++s) {
    const double base = 20.0 + static_cast<double>(s % 97);
    for (std::uint64_t t = 0; t < kSteps; ++t) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      // Turns the state into 0.00 to 9.99: a remainder of 537 gives 5.37.
      const double noise = static_cast<double>(state % 1000) / 100.0;
      const double daily = 8.0 * std::sin(2.0 * M_PI * static_cast<double>(t % 24) / 24.0);
      const double yearly = 5.0 * std::cos(2.0 * M_PI * static_cast<double>(t) / kSteps);
      // Rounds to two decimals, so 31.2374 becomes 31.24.
      values[t] = std::round((base + daily + yearly + noise) * 100.0) / 100.0;
    }
    out.push_back(TypedArray::from_slice<double>(values, {kSteps}).value());
  }
  return out;
}

// Returns a path in a fixed directory and deletes a file left there by an earlier run, since
// H5F_ACC_EXCL refuses to create over an existing one. Calling it for a file that is still needed
// would destroy that file.
std::string scratch(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / "kb-hdf5-bench";
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  std::filesystem::remove(path);
  return path.string();
}

// The writes and the growth-pool lookup both use this spacing; they have to agree for the lookup
// to find the datasets.
Spacing hourly() { return Spacing::regular(Period::fixed_millis(3'600'000)); }

void check(const Result<void>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

// Result of one policy. The widths link its two halves: the plain write takes its dataset shapes
// from what the deferred run produced.
struct WriteRun {
  double deferred_s = 0;
  double plain_s = 0;
  std::vector<std::uint64_t> widths;  // slots of each dataset the deferred run made
};

// Deferred writes of every series and a flush, then the same bytes written
// by one H5Dwrite per dataset of the shapes the backend made.
WriteRun deferred_run(const std::vector<TypedArray>& series,
                      const std::vector<ContentHash>& hashes, CompressionPolicy policy,
                      const char* label) {
  WriteRun run;
  const std::string path = scratch(std::string("deferred-") + label + ".h5");
  {
    // The backend lives only in this block, so it is gone before the plain write takes the HDF5
    // lock and before main opens the file again.
    auto backend = Hdf5Backend::create(path, policy).value();
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < kSeries; ++i) {
      auto stored = backend->put_array(hashes[i], series[i], hourly(), ArrayLayout::packed(),
                                       WriteMode::Deferred);
      // Wraps the error in a Result<void>, the type that check prints and exits on.
      if (!stored) check(fail(stored.error()), "put_array");
    }
    // Deferred writes may still be pending here, so the flush belongs to the measured time.
    check(backend->flush(), "flush");
    run.deferred_s = seconds_since(start);
    // One key finds the whole pool because all series share element type, length and spacing.
    for (const auto& name : backend->growth_pool(PackedGroupKey::of(series[0], hourly()))) {
      run.widths.push_back(backend->packed_dataset(name)->slots.size());
    }
  }

  // The plain write: the same bytes, already interleaved row-major.
  const std::string plain_path = scratch(std::string("plain-") + label + ".h5");
  std::vector<std::vector<double>> blocks;
  // Index of the first series of the current dataset. Series are dealt out in order: widths of 3
  // and 2 take series 0 to 2, then 3 and 4.
  std::uint64_t first = 0;
  for (std::uint64_t width : run.widths) {
    std::vector<double> block(kSteps * width);
    for (std::uint64_t k = 0; k < width; ++k) {
      const auto* src = reinterpret_cast<const double*>(series[first + k].bytes().data());
      // Places step r of slot k in row-major order: with a width of 3, step 2 of slot 1 goes to
      // index 7. Doing this before the clock starts leaves only HDF5's work in the plain time.
      for (std::uint64_t r = 0; r < kSteps; ++r) block[r * width + k] = src[r];
    }
    blocks.push_back(std::move(block));
    first += width;
  }
  // Held until the function returns, because the calls below go to HDF5 directly and not through
  // the backend.
  hdf5::H5Lock lock;
  hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  // Gives each dataset a 64 MiB chunk cache with 8,209 hash slots.
  H5Pset_cache(fapl, 0, 8209, 64ull << 20, 0.75);
  const auto start = Clock::now();
  hid_t file = H5Fcreate(plain_path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl);
  hid_t group = H5Gcreate2(file, "single", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  for (std::size_t d = 0; d < run.widths.size(); ++d) {
    const std::uint64_t width = run.widths[d];
    const std::uint64_t row_bytes = width * 8;
    // Takes the fewest rows that bring a chunk to 32,768 bytes. A width of 1,000 has 8,000-byte
    // rows and gets 5 of them, 40,000 bytes; from a width of 4,096 on, a single row is enough.
    const std::uint64_t chunk_rows =
        row_bytes >= 32768 ? 1 : std::min<std::uint64_t>((32768 + row_bytes - 1) / row_bytes, kSteps);
    const std::vector<std::uint64_t> dims{kSteps, width}, chunk{chunk_rows, width};
    auto ds = hdf5::create_typed_dataset(group, "d" + std::to_string(d), Dtype::F64, dims,
                                         std::span<const std::uint64_t>(chunk), policy)
                  .value();
    // The handle ds goes out of scope at the end of each turn, ahead of the group and the file.
    H5Dwrite(ds.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, blocks[d].data());
  }
  H5Gclose(group);
  // Flushing and closing are timed, as the backend's flush is, so that both figures include
  // getting the data into the file.
  H5Fflush(file, H5F_SCOPE_LOCAL);
  H5Fclose(file);
  run.plain_s = seconds_since(start);
  H5Pclose(fapl);
  return run;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("cores: %u (shared with other work; load average read at start: ",
              std::thread::hardware_concurrency());
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[64] = {};
    // Keeps only the first figure: "0.52 0.48 0.40" becomes "0.52". Without a space, strcspn
    // returns the string's length and nothing is cut.
    if (std::fgets(buf, sizeof buf, f)) buf[std::strcspn(buf, " ")] = '\0';
    std::printf("%s)\n", buf);
    std::fclose(f);
  } else {
    std::printf("unknown)\n");
  }

  const auto series = make_series();
  // With 10,000 series this is 700,800,000 bytes, or about 668.3 MiB.
  const double total_mb = static_cast<double>(kSeries * kSteps * 8) / kMiB;
  std::printf("data: %llu f64 series of %llu steps, %.1f MiB\n",
              static_cast<unsigned long long>(kSeries), static_cast<unsigned long long>(kSteps),
              total_mb);

  // These hashes are the keys for all later writes and reads, and hashes[i] belongs to series[i]
  // throughout.
  std::vector<ContentHash> hashes(kSeries);
  auto start = Clock::now();
  for (std::uint64_t i = 0; i < kSeries; ++i) hashes[i] = hash_typed_array(series[i]);
  const double hash_s = seconds_since(start);
  std::printf("sha-256 of every array: %.3f s, %.0f MiB/s\n", hash_s, total_mb / hash_s);

  // The label also becomes part of the file name in deferred_run, and the read section below
  // relies on the first one.
  struct Policy {
    const char* label;
    CompressionPolicy policy;
  } policies[] = {{"deflate:3:shuffle", CompressionPolicy::default_policy()},
                  {"none", CompressionPolicy::none()}};
  for (const Policy& p : policies) {
    const WriteRun run = deferred_run(series, hashes, p.policy, p.label);
    std::printf("\n[%s] deferred writes into one growth pool (datasets:", p.label);
    for (auto w : run.widths) std::printf(" %llu", static_cast<unsigned long long>(w));
    std::printf(" slots)\n");
    std::printf("  backend deferred + flush : %.3f s, %.0f MiB/s\n", run.deferred_s,
                total_mb / run.deferred_s);
    std::printf("  plain H5Dwrite, same shapes/chunks/filters: %.3f s, %.0f MiB/s\n", run.plain_s,
                total_mb / run.plain_s);
    // Adds the hashing time to both sides, since storing by content needs it whichever way the
    // bytes are written. For example, 9 s and 6 s with 4 s of hashing give 13 / 10, or 1.30x.
    std::printf("  (backend + hashing) / (plain + hashing): %.2fx (target 1.3x)\n",
                (run.deferred_s + hash_s) / (run.plain_s + hash_s));
  }

  // Immediate writes one by one, flushed once at the end.
  {
    const std::string path = scratch("immediate.h5");
    auto backend = Hdf5Backend::create(path, CompressionPolicy::default_policy()).value();
    start = Clock::now();
    for (std::uint64_t i = 0; i < kSeries; ++i) {
      auto stored = backend->put_array(hashes[i], series[i], hourly(), ArrayLayout::packed(),
                                       WriteMode::Immediate);
      if (!stored) check(fail(stored.error()), "put_array");
    }
    const double write_s = seconds_since(start);
    // Timed apart from the writes, so the cost per write does not include the final flush.
    start = Clock::now();
    check(backend->flush(), "flush");
    const double flush_s = seconds_since(start);
    std::printf("\n[deflate:3:shuffle] immediate writes one by one: %.3f s (%.2f ms per write), "
                "flush %.3f s, %.0f MiB/s overall\n",
                write_s, 1000.0 * write_s / kSeries, flush_s, total_mb / (write_s + flush_s));
  }

  // Reads from the deferred file of the default policy, reopened.
  {
    // Spells out the name that deferred_run built from the first policy's label, so the two must
    // change together. scratch cannot be used here because it would delete the file.
    const std::string path =
        (std::filesystem::temp_directory_path() / "kb-hdf5-bench" / "deferred-deflate:3:shuffle.h5")
            .string();
    auto backend = Hdf5Backend::open(path, true).value();
    start = Clock::now();
    // The first read after opening is timed alone, as it also pays for whatever the backend loads
    // on first use.
    auto first = backend->get_array(hashes[kSeries / 2], Dtype::F64);
    const double cold_s = seconds_since(start);
    // Checked after the clock is read: the stored bytes must come back equal to the series they
    // were written from.
    if (!first || *first != series[kSeries / 2]) {
      std::fprintf(stderr, "read back differs\n");
      return 1;
    }
    start = Clock::now();
    const int reps = 20;
    // Reads 20 neighbouring series, 3333 to 3352 at the full count; the modulo keeps the index in
    // range when the count is small.
    for (int i = 0; i < reps; ++i) (void)backend->get_array(hashes[(kSeries / 3 + i) % kSeries], Dtype::F64);
    const double warm_s = seconds_since(start) / reps;
    std::printf("\nread one whole packed series: first %.2f ms, then %.2f ms each\n",
                cold_s * 1000, warm_s * 1000);

    // Reused by every row read below.
    ByteBuffer row;
    start = Clock::now();
    (void)backend->read_index_into(hashes, Dtype::F64, 0, row);
    const double first_row_s = seconds_since(start);
    const int rows = 200;
    start = Clock::now();
    for (int i = 0; i < rows; ++i) {
      // Steps 37 rows at a time so that successive reads ask for distant rows: 0, 37, 74 and so on
      // up to 7,363.
      auto r = backend->read_index_into(hashes, Dtype::F64, (static_cast<std::uint64_t>(i) * 37) % kSteps, row);
      if (!r) check(r, "read_index_into");
    }
    const double per_row = seconds_since(start) / rows;
    std::printf("read_index_into, one row of %llu packed series: first %.2f ms, then %.3f ms per read\n",
                static_cast<unsigned long long>(kSeries), first_row_s * 1000, per_row * 1000);
  }
  // Removes the files of all sections at once, after the last backend has gone out of scope.
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "kb-hdf5-bench");
  return 0;
}
