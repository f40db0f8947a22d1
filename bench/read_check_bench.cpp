// The cost of checking whole-array reads against their content hashes: a
// year of hourly f64 values for 2,000 series in packed datasets, read cold
// (a fresh open each time, so every array is checked) one series at a time
// and all at once, beside the time the hashing alone takes on the same
// arrays. Targets: under 10% of a cold single read, under 25% of a batched
// read of every series.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "codec/parallel_hash.hpp"
#include "hash/content_hash.hpp"
#include "storage/hdf5/hdf5_backend.hpp"

using namespace kestrelbay;

namespace {

// KB_BENCH_SERIES may lower the count for a quick look.
const std::uint64_t kSeries = [] {
  const char* env = std::getenv("KB_BENCH_SERIES");
  return env ? std::strtoull(env, nullptr, 10) : 2'000ull;
}();
constexpr std::uint64_t kSteps = 8'760;
constexpr int kRepeats = 5;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

std::vector<TypedArray> make_series() {
  std::vector<TypedArray> out;
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  std::vector<double> values(kSteps);
  for (std::uint64_t s = 0; s < kSeries; ++s) {
    for (auto& v : values) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      v = static_cast<double>(state % 100'000) / 100.0;
    }
    out.push_back(TypedArray::from_slice<double>(values, {kSteps}).value());
  }
  return out;
}

double percent(double part, double whole) { return 100.0 * part / whole; }

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / "kb-read-check-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "store.h5").string();
  const Spacing hourly = Spacing::regular(Period::fixed_millis(3'600'000));

  const std::vector<TypedArray> series = make_series();
  std::vector<ContentHash> hashes;
  for (const auto& s : series) hashes.push_back(hash_typed_array(s));
  {
    auto backend = must(Hdf5Backend::create(path, CompressionPolicy::default_policy()), "create");
    for (std::uint64_t i = 0; i < kSeries; ++i) {
      must(backend->put_array(hashes[i], series[i], hourly, ArrayLayout::packed(),
                              WriteMode::Deferred),
           "put_array");
    }
    if (auto flushed = backend->flush(); !flushed) {
      std::fprintf(stderr, "flush: %s\n", flushed.error().message().c_str());
      return 1;
    }
  }
  const std::vector<Dtype> dtypes(kSeries, Dtype::F64);
  std::printf("cores: %u; %llu series of %llu f64 values, deflate:3:shuffle\n",
              std::thread::hardware_concurrency(), static_cast<unsigned long long>(kSeries),
              static_cast<unsigned long long>(kSteps));
  bench::print_sha256_rates();

  // One series, cold: the open is not timed, the read (with its check) is.
  double single = 1e9, single_hash = 1e9;
  for (int r = 0; r < kRepeats; ++r) {
    auto backend = must(Hdf5Backend::open(path, true), "open");
    const ContentHash& hash = hashes[(kSeries / 2 + static_cast<std::uint64_t>(r)) % kSeries];
    auto start = Clock::now();
    const TypedArray array = must(backend->get_array(hash, Dtype::F64), "get_array");
    single = std::min(single, seconds_since(start));
    start = Clock::now();
    if (hash_typed_array(array) != hash) return 1;
    single_hash = std::min(single_hash, seconds_since(start));
  }
  std::printf("cold single read: %.3f ms, of which hashing %.3f ms = %.1f%% of the read without it\n",
              single * 1e3, single_hash * 1e3, percent(single_hash, single - single_hash));

  // Every series in one batch, cold.
  double batch = 1e9, batch_hash = 1e9;
  for (int r = 0; r < kRepeats; ++r) {
    auto backend = must(Hdf5Backend::open(path, true), "open");
    auto start = Clock::now();
    const auto arrays = must(backend->read_arrays(hashes, dtypes), "read_arrays");
    batch = std::min(batch, seconds_since(start));
    std::vector<const TypedArray*> pointers;
    for (const auto& a : arrays) pointers.push_back(&a);
    start = Clock::now();
    const auto computed = must(codec::hash_typed_arrays(pointers), "hash");
    batch_hash = std::min(batch_hash, seconds_since(start));
    if (computed != hashes) return 1;
  }
  std::printf("cold batched read of every series: %.1f ms, of which hashing %.1f ms = %.1f%% of the "
              "read without it\n",
              batch * 1e3, batch_hash * 1e3, percent(batch_hash, batch - batch_hash));

  // The same batch again on one open store: verified arrays are not hashed again.
  {
    auto backend = must(Hdf5Backend::open(path, true), "open");
    (void)must(backend->read_arrays(hashes, dtypes), "read_arrays");
    const auto start = Clock::now();
    (void)must(backend->read_arrays(hashes, dtypes), "read_arrays");
    std::printf("second batched read on the same open (arrays verified): %.1f ms\n",
                seconds_since(start) * 1e3);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
