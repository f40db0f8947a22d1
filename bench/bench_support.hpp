#pragma once
// What the C++ benchmarks share: failing loudly on an error value, a wall
// clock in seconds, a scratch directory removed at the end, load series of
// hourly values, and the machine's SHA-256 rates, which bound every figure
// that hashes.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "store/add.hpp"
#include "hash/content_hash.hpp"
#include "hash/sha256_lanes.hpp"
#include "types/error.hpp"
#include "types/time_series.hpp"

namespace kestrelbay::bench {

// A benchmark has no way to go on after a failed step: stop it with the message.
template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}
inline void must(Result<void> r) {
  if (!r) throw std::runtime_error(r.error().message());
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A fresh directory under the system's temporary directory, named after
// `prefix`, removed with everything in it when the owner goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Series `i` of `steps` hourly f64 values from 2030-01-01: a daily cycle,
// distinct per series so that nothing deduplicates.
inline SingleTimeSeries hourly_series(std::size_t i, std::size_t steps) {
  std::vector<double> v(steps);
  for (std::size_t t = 0; t < steps; ++t) {
    v[t] = 100.0 + 40.0 * std::sin(double(t) * 2 * M_PI / 24 + double(i)) + double(i) * 1e-3;
  }
  SingleTimeSeries s;
  s.name = "load";
  s.initial_timestamp = *Timestamp::from_civil(2030, 1, 1);
  s.resolution = Period::fixed_millis(3'600'000);
  s.length = steps;
  s.data = TypedArray::from_slice<double>(v, {steps}).value();
  return s;
}

// Series `i` of `steps` hourly f64 values from 2024-01-01: noise, so that
// deflate does not shrink the file to nothing, and distinct per series.
inline SingleTimeSeries noisy_hourly_series(int i, std::size_t steps) {
  std::vector<double> values(steps);
  std::uint64_t state = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(i + 1);
  for (std::size_t k = 0; k < steps; ++k) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    values[k] = static_cast<double>(state >> 11) / 9007199254740992.0 * 100.0;
  }
  SingleTimeSeries series;
  series.name = "load";
  series.initial_timestamp = *Timestamp::from_civil(2024, 1, 1);
  series.resolution = Period::fixed_millis(3'600'000);
  series.data = TypedArray::from_slice<double>(values, {steps}).value();
  series.length = steps;
  return series;
}

// An add of noisy_hourly_series(i, steps) for generator i.
inline AddItem noisy_generator_item(int i, std::size_t steps) {
  AddItem item;
  item.owner_id = i;
  item.owner_type = "Generator";
  item.time_series = noisy_hourly_series(i, steps);
  return item;
}

// Prints the single-stream SHA-256 rate through OpenSSL (best of a few 1 MiB
// digests) and the rate of hashing 64 one-year f64 series together with the
// kernel this machine uses for batches.
inline void print_sha256_rates() {
  const std::vector<std::uint8_t> mib(std::size_t{1} << 20, 0x5a);
  double single = 1e9;
  for (int r = 0; r < 5; ++r) {
    const auto start = std::chrono::steady_clock::now();
    (void)sha256_digest(mib);
    single = std::min(single, seconds_since(start));
  }
  const std::vector<std::vector<std::uint8_t>> series(64, std::vector<std::uint8_t>(8'760 * 8, 0x5a));
  std::vector<sha256::Message> messages;
  for (const auto& s : series) messages.push_back({{}, s});
  std::vector<ContentHash> out(messages.size());
  double batch = 1e9;
  for (int r = 0; r < 5; ++r) {
    const auto start = std::chrono::steady_clock::now();
    sha256::digest_all(messages, out);
    batch = std::min(batch, seconds_since(start));
  }
  const std::string_view kernel = sha256::kernel_name(sha256::preferred());
  std::printf("sha-256: single stream (openssl) %.0f MB/s; 64 series together (%.*s) %.0f MB/s\n",
              double(mib.size()) / single / 1e6, int(kernel.size()), kernel.data(),
              double(64 * 8'760 * 8) / batch / 1e6);
}

}  // namespace kestrelbay::bench
