// The chunk codec: shuffle + deflate level 3 and inflate + unshuffle of the
// chunks of one packed dataset of hourly one-year f64 series ([8760, 1000],
// chunks [5, 1000]) per worker count, beside the library's own filters doing
// the same through H5Dwrite/H5Dread. Then bulk adds of 2,000 and 10,000 such
// series into a new store, through the library's filters (the former path)
// and through the direct chunk path with 1, 2 and all workers.
// KESTRELBAY_CODEC_THREADS sets the pool the process starts with (printed).
#include <hdf5.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "codec/chunk_codec.hpp"
#include "codec/worker_pool.hpp"
#include "storage/hdf5/chunks/chunk_io.hpp"
#include "storage/hdf5/region.hpp"
#include "store/add.hpp"
#include "bench_support.hpp"
#include "store/store.hpp"

namespace kb = kestrelbay;
namespace fs = std::filesystem;
using kb::bench::must;
using kb::bench::seconds_since;
using kb::bench::TempDir;

namespace {

// Measures the codec by itself, then HDF5's own filters, then whole bulk adds and the reading back
// of their result. codec_throughput and library_filters receive the same byte buffer and use the
// same chunk shape, so their rates compare directly; bulk_adds generates its own series and hands
// its last file to whole_dataset_reads. The worker pool and the direct-chunk switch are state of
// the whole process: the functions set them before each timed span, and codec_throughput and
// bulk_adds put the pool back to its starting size when they finish. Failures travel as exceptions
// to main.
constexpr std::size_t kSteps = 8'760;
constexpr std::size_t kSlots = 1'000;
constexpr std::size_t kChunkRows = 5;

// Adds a 24-step cycle, shifted by the series number in radians, to a swing over the whole year
// and a small offset per series. Series 0 starts at 100.0 and series 1 at about 133.66.
double value(std::size_t series, std::size_t t) {
  return 100.0 + 40.0 * std::sin(double(t) * 2 * M_PI / 24 + double(series)) +
         20.0 * std::sin(double(t) * 2 * M_PI / kSteps) + double(series) * 1e-3;
}

// The packed dataset's bytes, row-major [steps, slots].
std::vector<std::uint8_t> packed_bytes() {
  std::vector<double> v(kSteps * kSlots);
  for (std::size_t t = 0; t < kSteps; ++t) {
    // The slot varies fastest, as in the dataset: step 2 of series 3 lands at index 2003.
    for (std::size_t s = 0; s < kSlots; ++s) v[t * kSlots + s] = value(s, t);
  }
  std::vector<std::uint8_t> out(v.size() * 8);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Gives 1, 2 and all cores without repeats: one core gives {1}, two give {1, 2}, eight give {1, 2,
// 8}. hardware_concurrency may return 0, which counts as one core.
std::vector<std::size_t> worker_counts() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::size_t> out{1};
  if (cores >= 2) out.push_back(2);
  if (cores > 2) out.push_back(cores);
  return out;
}

void codec_throughput(const std::vector<std::uint8_t>& raw) {
  // The steps are listed in encoding order. Shuffle comes first because grouping the bytes of
  // equal rank gives deflate longer runs to work on; its 8 is the size of an f64.
  const kb::codec::ChunkPipeline pipeline{{kb::codec::ChunkStep::kShuffle, 8},
                                          {kb::codec::ChunkStep::kDeflate, 3}};
  const std::size_t chunk = kChunkRows * kSlots * 8;
  // Rounds up so that a short tail would get a chunk of its own. Here 70,080,000 bytes divide
  // evenly into 1,752 chunks of 40,000.
  const std::size_t chunks = (raw.size() + chunk - 1) / chunk;
  const double mb = double(raw.size()) / 1e6;
  std::printf("codec: %.1f MB of f64 in %zu chunks of %zu bytes, shuffle + deflate 3\n", mb,
              chunks, chunk);
  {
    std::vector<std::uint8_t> shuffled(raw.size()), back(raw.size());
    auto start = std::chrono::steady_clock::now();
    kb::codec::shuffle_bytes(raw, 8, shuffled);
    const double shuffle = seconds_since(start);
    start = std::chrono::steady_clock::now();
    kb::codec::unshuffle_bytes(shuffled, 8, back);
    const double unshuffle = seconds_since(start);
    // The comparison comes after both clocks have been read, so it costs nothing in the printed
    // rates.
    if (back != raw) throw std::runtime_error("unshuffle does not invert shuffle");
    std::printf("  shuffle alone (8-byte elements, one thread): %.0f MB/s, unshuffle %.0f MB/s\n",
                mb / shuffle, mb / unshuffle);
  }
  auto& pool = kb::codec::WorkerPool::shared();
  // Remembered so that the bulk adds later start from the size the process was configured with.
  const std::size_t configured = pool.workers();
  for (std::size_t workers : worker_counts()) {
    // Resizing before the clock starts keeps the change of pool size out of the rates.
    pool.resize(workers);
    std::vector<kb::codec::EncodedChunk> encoded(chunks);
    // Returns a view into raw, not a copy; the min shortens the last piece if the data does not
    // fill it.
    auto piece = [&](std::size_t k) {
      const std::size_t at = k * chunk;
      return std::span<const std::uint8_t>(raw).subspan(at, std::min(chunk, raw.size() - at));
    };
    auto start = std::chrono::steady_clock::now();
    must(pool.parallel_for(chunks, [&](std::size_t k) -> kb::Result<void> {
      // Each task writes only its own element of a vector that is already at full size, so the
      // workers need no lock.
      encoded[k] = KB_TRY(kb::codec::encode_chunk(pipeline, piece(k)));
      return {};
    }));
    const double encode = seconds_since(start);
    std::size_t stored = 0;
    for (const auto& e : encoded) stored += e.bytes.size();
    start = std::chrono::steady_clock::now();
    must(pool.parallel_for(chunks, [&](std::size_t k) -> kb::Result<void> {
      // One buffer per thread, kept between chunks, so that decoding does not pay for an
      // allocation every time.
      thread_local std::vector<std::uint8_t> out;
      out.resize(piece(k).size());
      // The mask produced by encoding travels with the chunk, because decoding has to know how
      // that chunk was encoded.
      return kb::codec::decode_chunk(pipeline, encoded[k].bytes, encoded[k].filter_mask, out);
    }));
    const double decode = seconds_since(start);
    // The ratio is raw size over stored size, so 4.00 means the chunks shrank to a quarter.
    std::printf("  %2zu workers: encode %7.1f MB/s, decode %7.1f MB/s (ratio %.2f)\n", workers,
                mb / encode, mb / decode, double(raw.size()) / double(stored));
  }
  pool.resize(configured);
}

// HDF5 reports failure as a negative status, which becomes an exception for main to print.
void check_h5(herr_t status, const char* what) {
  if (status < 0) throw std::runtime_error(std::string("hdf5: ") + what);
}

// The library's own filters writing and reading the same dataset.
void library_filters(const fs::path& path, const std::vector<std::uint8_t>& raw) {
  hid_t file = H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT);
  const hsize_t dims[2] = {kSteps, kSlots}, chunk[2] = {kChunkRows, kSlots};
  hid_t space = H5Screate_simple(2, dims, dims);
  hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  check_h5(H5Pset_chunk(dcpl, 2, chunk), "chunk");
  // Filters run in the order they are added, so shuffle has to be set before deflate to match the
  // pipeline of codec_throughput.
  check_h5(H5Pset_shuffle(dcpl), "shuffle");
  check_h5(H5Pset_deflate(dcpl, 3), "deflate");
  hid_t d = H5Dcreate2(file, "d", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  auto start = std::chrono::steady_clock::now();
  check_h5(H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data()), "write");
  // Chunks can still sit unfiltered in the dataset's cache after H5Dwrite returns. Closing and
  // flushing inside the timed span makes the figure include compressing and writing them.
  check_h5(H5Dclose(d), "close");
  check_h5(H5Fflush(file, H5F_SCOPE_LOCAL), "flush");
  const double write = seconds_since(start);
  std::vector<std::uint8_t> back(raw.size());
  // Opening the dataset again starts with an empty chunk cache, so the read has to inflate every
  // chunk.
  d = H5Dopen2(file, "d", H5P_DEFAULT);
  start = std::chrono::steady_clock::now();
  check_h5(H5Dread(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, back.data()), "read");
  const double read = seconds_since(start);
  H5Dclose(d);
  H5Pclose(dcpl);
  H5Sclose(space);
  H5Fclose(file);
  const double mb = double(raw.size()) / 1e6;
  std::printf("  library filters (H5Dwrite/H5Dread, one thread): write %7.1f MB/s, read %7.1f MB/s\n",
              mb / write, mb / read);
}

// Generates whole series in memory, 70,080 bytes of values each, so 10,000 of them take about 700
// MB.
std::vector<kb::AddItem> make_items(std::size_t count) {
  std::vector<kb::AddItem> items;
  items.reserve(count);
  std::vector<double> v(kSteps);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t t = 0; t < kSteps; ++t) v[t] = value(i, t);
    kb::SingleTimeSeries s;
    s.name = "load";
    s.initial_timestamp = *kb::Timestamp::from_civil(2030, 1, 1);
    s.resolution = kb::Period::fixed_millis(3'600'000);
    s.length = kSteps;
    s.data = kb::TypedArray::from_slice<double>(v, {kSteps}).value();
    s.units = "MW";
    items.push_back(kb::AddItem{static_cast<std::int64_t>(i), "Load",
                                kb::OwnerCategory::Component, std::move(s), {}});
  }
  return items;
}

// One row of the comparison: whether chunks bypass the library's filters, and how many workers the
// pool gets.
struct Mode {
  std::string label;
  bool direct;
  std::size_t workers;
};

// Every packed dataset of the file read whole through the region routines
// (what a decoded-data cache fills itself from).
void whole_dataset_reads(const fs::path& path, const std::vector<Mode>& modes) {
  auto& pool = kb::codec::WorkerPool::shared();
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) throw std::runtime_error("hdf5: opening the bulk store failed");
  hid_t group = H5Gopen2(file, "time_series/single", H5P_DEFAULT);
  std::vector<std::string> names;
  H5G_info_t info{};
  if (H5Gget_info(group, &info) < 0) throw std::runtime_error("hdf5: listing the datasets failed");
  for (hsize_t k = 0; k < info.nlinks; ++k) {
    char name[256] = {};
    // A link whose name cannot be read is passed over and the listing goes on.
    if (H5Lget_name_by_idx(group, ".", H5_INDEX_NAME, H5_ITER_INC, k, name, sizeof name,
                           H5P_DEFAULT) < 0) {
      continue;
    }
    const std::string n(name);
    // Keeps names such as "sts_a" and leaves out those ending in "_h", such as "sts_a_h".
    if (n.starts_with("sts_") && !n.ends_with("_h")) names.push_back(n);
  }
  std::printf("whole reads of the %zu packed datasets of that store\n", names.size());
  for (const Mode& mode : modes) {
    // Both settings apply to the whole process, so they are set anew for each mode before its
    // clock starts.
    kb::hdf5::set_direct_chunk_io(mode.direct);
    pool.resize(mode.workers);
    std::uint64_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& name : names) {
      // A fresh handle each time: no chunk is cached from an earlier round.
      hid_t d = H5Dopen2(group, name.c_str(), H5P_DEFAULT);
      bytes += must(kb::hdf5::read_dataset_bytes(d, kb::Dtype::F64)).size();
      H5Dclose(d);
    }
    const double seconds = seconds_since(start);
    std::printf("  %-36s %7.2f s %8.1f MB/s\n", mode.label.c_str(), seconds, double(bytes) / 1e6 / seconds);
  }
  H5Gclose(group);
  H5Fclose(file);
}

void bulk_adds(const TempDir& dir) {
  auto& pool = kb::codec::WorkerPool::shared();
  const std::size_t configured = pool.workers();
  std::vector<Mode> modes{{"library filters (former path)", false, 1}};
  for (std::size_t w : worker_counts()) modes.push_back({fmt::format("direct chunks, {} workers", w), true, w});
  // Counts across both sizes, so no two runs share a file name: with four modes the first size
  // uses bulk0 to bulk3 and the second bulk4 to bulk7.
  int run = 0;
  fs::path last;
  for (std::size_t count : {2'000, 10'000}) {
    const double mb = double(count) * kSteps * 8 / 1e6;
    std::printf("bulk add of %zu hourly one-year f64 series (%.1f MB), deflate 3 + shuffle\n",
                count, mb);
    for (const Mode& mode : modes) {
      kb::hdf5::set_direct_chunk_io(mode.direct);
      pool.resize(mode.workers);
      // Built anew for every mode, since the add below takes the items over by move, and built
      // before the clock starts.
      std::vector<kb::AddItem> items = make_items(count);
      const fs::path path = dir / fmt::format("bulk{}.h5", run++);
      kb::Store store = must(kb::Store::create(path, false, kb::CompressionPolicy::default_policy(),
                                               kb::CatalogMode::Attached));
      const auto start = std::chrono::steady_clock::now();
      // Only this call is timed; creating the store and destroying it fall outside.
      must(store.add_time_series_bulk(std::move(items)));
      const double seconds = seconds_since(start);
      std::printf("  %-36s %7.2f s %8.1f MB/s\n", mode.label.c_str(), seconds, mb / seconds);
      last = path;
    }
  }
  // This is the file of the largest count and the last mode. Its store was destroyed at the end of
  // the loop body, before the file is opened again here.
  whole_dataset_reads(last, modes);
  kb::hdf5::set_direct_chunk_io(true);
  pool.resize(configured);
}

}  // namespace

int main() {
  // Line buffering shows each result as soon as it is printed, even when the output goes to a pipe
  // or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    const char* setting = std::getenv("KESTRELBAY_CODEC_THREADS");
    std::printf("cores: %u, load average at start: %s, KESTRELBAY_CODEC_THREADS=%s (pool of %zu)\n",
                std::thread::hardware_concurrency(), load.c_str(), setting ? setting : "(unset)",
                kb::codec::WorkerPool::shared().workers());
    // Declared inside the try block, so the directory is removed during unwinding, before the
    // handler prints the error.
    TempDir dir("kb_codec_bench");
    const auto raw = packed_bytes();
    codec_throughput(raw);
    library_filters(dir / "library.h5", raw);
    bulk_adds(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "chunk_codec_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
