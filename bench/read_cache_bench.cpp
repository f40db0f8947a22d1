// Reads of single series from a bulk-added store and single adds into a
// growth pool: 10,000 hourly f64 series of one year (8,760 values each),
// default compression (deflate 3 + shuffle). Every phase runs in a child
// process of its own, so that its peak resident memory (the child's maximum
// RSS) is its own:
//   * one series read cold from the reopened store (the page cache of its
//     files dropped, then cached), beside the parallel inflate limit of its
//     packed dataset;
//   * every series read by one call each, in id order (2,000 and 10,000);
//   * read_by_ids of 1,000 random ids, of 2,000 ids in id order and of
//     every id;
//   * one add_time_series into a nearly empty and into a half-full packed
//     dataset of the growth pool (each add is flushed, as outside a
//     transaction).
// Slow phases stop after a time bound and extrapolate from the calls made.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <hdf5.h>

#include "codec/chunk_codec.hpp"
#include "codec/worker_pool.hpp"
#include "storage/hdf5/chunks/chunk_io.hpp"
#include "storage/hdf5/h5_handle.hpp"
#include "store/add.hpp"
#include "store/read.hpp"
#include "bench_support.hpp"
#include "store/store.hpp"

namespace kb = kestrelbay;
namespace fs = std::filesystem;
using kb::bench::must;
using kb::bench::seconds_since;

namespace {

constexpr std::size_t kSeries = 10'000;
constexpr std::size_t kSteps = 8'760;
constexpr double kBoundSeconds = 40;

using Clock = std::chrono::steady_clock;
kb::TypedArray series_values(std::size_t i) {
  std::vector<double> v(kSteps);
  for (std::size_t t = 0; t < kSteps; ++t) {
    v[t] = std::round((100.0 + 40.0 * std::sin(double(t) * 2 * M_PI / 24 + double(i)) +
                       20.0 * std::sin(double(t) * 2 * M_PI / kSteps) + double((i * 7919 + t) % 613) / 10.0) *
                      100.0) /
           100.0;
  }
  return kb::TypedArray::from_slice<double>(v, {kSteps}).value();
}

kb::SingleTimeSeries series_of(kb::TypedArray data) {
  kb::SingleTimeSeries s;
  s.name = "load";
  s.initial_timestamp = *kb::Timestamp::from_civil(2030, 1, 1);
  s.resolution = kb::Period::fixed_millis(3'600'000);
  s.length = kSteps;
  s.data = std::move(data);
  s.units = "MW";
  return s;
}

std::vector<std::int64_t> read_ids(const fs::path& dir) {
  std::vector<std::int64_t> ids;
  std::ifstream in(dir / "ids.txt");
  for (std::int64_t id; in >> id;) ids.push_back(id);
  return ids;
}

// ---- Phases (each in its own process) ----

void build(const fs::path& dir) {
  kb::Store store = must(kb::Store::create(dir / "bulk.h5", false, kb::CompressionPolicy::default_policy(),
                                           kb::CatalogMode::Attached));
  std::vector<kb::AddItem> items;
  items.reserve(kSeries);
  for (std::size_t i = 0; i < kSeries; ++i) {
    items.push_back(kb::AddItem{static_cast<std::int64_t>(i), "Load", kb::OwnerCategory::Component,
                                series_of(series_values(i)), {}});
  }
  const auto start = Clock::now();
  const auto ids = must(store.add_time_series_bulk(std::move(items)));
  std::printf("  add_time_series_bulk of %zu series: %.2f s\n", kSeries, seconds_since(start));
  std::ofstream out(dir / "ids.txt");
  for (auto id : ids) out << id << '\n';
}

kb::Store reopen(const fs::path& dir) {
  return must(kb::Store::open(dir / "bulk.h5", true, kb::CatalogMode::Attached));
}

// The parallel inflate limit of the packed dataset: its stored chunks, held
// in memory, inflated (and unshuffled) on the pool the process has.
void inflate_limit(const fs::path& dir) {
  namespace h5 = kb::hdf5;
  std::vector<h5::StoredChunk> chunks(kSteps);
  kb::codec::ChunkPipeline pipeline{{kb::codec::ChunkStep::kShuffle, 8}, {kb::codec::ChunkStep::kDeflate, 3}};
  std::uint64_t compressed = 0;
  {
    h5::H5Lock lock;
    h5::H5Id file(H5Fopen((dir / "bulk.h5").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    h5::H5Id dataset(H5Dopen2(file.get(), "/time_series/single/sts_f64_s_8760_PT1H", H5P_DEFAULT));
    if (!dataset) throw std::runtime_error("the packed dataset is missing");
    for (std::size_t r = 0; r < kSteps; ++r) chunks[r].origin = {r, 0};
    must(h5::fetch_stored_chunks(dataset.get(), chunks));
  }
  for (const auto& c : chunks) compressed += c.bytes.size();
  kb::codec::WorkerPool& pool = kb::codec::WorkerPool::shared();
  const auto start = Clock::now();
  must(pool.parallel_for(chunks.size(), [&](std::size_t k) -> kb::Result<void> {
    thread_local std::vector<std::uint8_t> raw(kSeries * 8);
    return kb::codec::decode_chunk(pipeline, chunks[k].bytes, chunks[k].mask, raw);
  }));
  const double elapsed = seconds_since(start);
  std::printf("  parallel inflate limit: %.1f ms (%.0f MB stored, %.0f MB raw, on %zu workers: %.0f MB/s raw)\n",
              elapsed * 1e3, double(compressed) / 1e6, double(kSteps * kSeries * 8) / 1e6, pool.workers(),
              double(kSteps * kSeries * 8) / 1e6 / elapsed);
}

// Asks the kernel to forget the cached pages of the store's files.
void drop_page_cache(const fs::path& dir) {
  for (const char* name : {"bulk.h5", "bulk.h5.sqlite"}) {
    const int fd = ::open((dir / name).c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// One series read from a reopened store, first with the page cache of its
// files dropped (the figure includes reading the dataset from the disk),
// then again from a store reopened with the file cached.
void cold_read(const fs::path& dir) {
  const auto ids = read_ids(dir);
  for (bool dropped : {true, false}) {
    if (dropped) drop_page_cache(dir);
    auto start = Clock::now();
    kb::Store store = reopen(dir);
    must(store.read_by_id(ids[kSeries / 2], {}));
    const double cold = seconds_since(start);
    start = Clock::now();
    must(store.read_by_id(ids[kSeries / 2 + 1], {}));
    std::printf("  one series cold (open and read, %s): %.1f ms; the next id after it: %.2f ms\n",
                dropped ? "page cache dropped" : "file cached", cold * 1e3, seconds_since(start) * 1e3);
  }
  inflate_limit(dir);
}

void sweep(const fs::path& dir, std::size_t count) {
  const auto ids = read_ids(dir);
  kb::Store store = reopen(dir);
  const auto start = Clock::now();
  std::size_t done = 0;
  for (; done < count; ++done) {
    must(store.read_by_id(ids[done], {}));
    if (seconds_since(start) > kBoundSeconds) {
      ++done;
      break;
    }
  }
  const double elapsed = seconds_since(start);
  const double per = elapsed / double(done);
  if (done == count) {
    std::printf("  every series of the first %zu, one read_by_id each in id order: %.2f s, %.3f ms per series\n",
                count, elapsed, per * 1e3);
  } else {
    std::printf("  first %zu series one read_by_id each in id order: stopped after %zu in %.1f s, %.3f ms per "
                "series, about %.0f s for all\n",
                count, done, elapsed, per * 1e3, per * double(count));
  }
}

void batched(const fs::path& dir, bool random, bool every = false) {
  const auto all = read_ids(dir);
  std::vector<std::int64_t> chosen;
  if (every) {
    chosen = all;
  } else if (random) {
    std::mt19937 rng(7);
    for (int k = 0; k < 1000; ++k) chosen.push_back(all[rng() % all.size()]);
  } else {
    chosen.assign(all.begin(), all.begin() + 2000);
  }
  kb::Store store = reopen(dir);
  const auto start = Clock::now();
  const auto values = must(store.read_by_ids(chosen, {}));
  const double elapsed = seconds_since(start);
  std::printf("  read_by_ids of %zu %s: %.2f s, %.3f ms per series\n", chosen.size(),
              every ? "ids, every series in id order" : random ? "random ids" : "ids in id order", elapsed, elapsed / double(chosen.size()) * 1e3);
}

// Adds one by one into a new store: the first add makes the growth pool's
// dataset; adds 2..6 go into it nearly empty; then it is filled to half and
// adds 501..505 are timed.
void single_adds(const fs::path& dir) {
  kb::Store store = must(kb::Store::create(dir / "single.h5", false, kb::CompressionPolicy::default_policy(),
                                           kb::CatalogMode::Attached));
  auto add = [&](std::size_t i) {
    must(store.add_time_series(static_cast<std::int64_t>(i), "Load", kb::OwnerCategory::Component,
                               series_of(series_values(i)), {}));
  };
  auto timed = [&](std::size_t first, std::size_t n) {
    const auto start = Clock::now();
    for (std::size_t i = first; i < first + n; ++i) add(i);
    return seconds_since(start) / double(n);
  };
  add(0);
  const double nearly_empty = timed(1, 5);
  const auto fill_start = Clock::now();
  std::size_t next = 6;
  for (; next < 500; ++next) add(next);
  const double filling = seconds_since(fill_start) / double(next - 6);
  const double half_full = timed(next, 5);
  std::printf("  add_time_series into a nearly empty 1,000-slot dataset: %.1f ms per add\n", nearly_empty * 1e3);
  std::printf("  add_time_series while filling it to half (adds 7..500): %.1f ms per add\n", filling * 1e3);
  std::printf("  add_time_series into the half-full dataset (adds 501..505): %.1f ms per add\n", half_full * 1e3);
}

// Runs a phase in a child process and prints its peak resident memory.
void run_child(const char* self, const fs::path& dir, const std::string& phase) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    execl(self, self, "--phase", phase.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("phase " + phase + " failed");
  }
  std::printf("    (%s: peak resident memory %.0f MiB)\n", phase.c_str(), double(usage.ru_maxrss) / 1024.0);
}

int run_phase(const std::string& phase, const fs::path& dir) {
  if (phase == "build") build(dir);
  else if (phase == "cold") cold_read(dir);
  else if (phase == "sweep2000") sweep(dir, 2000);
  else if (phase == "sweep10000") sweep(dir, kSeries);
  else if (phase == "batch-random") batched(dir, true);
  else if (phase == "batch-ordered") batched(dir, false);
  else if (phase == "batch-all") batched(dir, false, true);
  else if (phase == "adds") single_adds(dir);
  else throw std::runtime_error("unknown phase " + phase);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    if (argc == 4 && std::string(argv[1]) == "--phase") return run_phase(argv[2], argv[3]);
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("cores: %u, load average at start: %s\n", std::thread::hardware_concurrency(), load.c_str());
    std::printf("%zu series x %zu f64 steps, deflate 3 + shuffle\n", kSeries, kSteps);
    std::string tmpl = (fs::temp_directory_path() / "kb_read_cache_bench_XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    const char* self = "/proc/self/exe";
    std::string exe = fs::read_symlink(self).string();
    try {
      for (const char* phase : {"build", "cold", "sweep2000", "sweep10000", "batch-random", "batch-ordered",
                                "batch-all", "adds"}) {
        run_child(exe.c_str(), dir, phase);
      }
    } catch (...) {
      fs::remove_all(dir);
      throw;
    }
    fs::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "read_cache_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
