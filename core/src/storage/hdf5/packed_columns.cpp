#include "storage/hdf5/packed_columns.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <vector>

#include "codec/chunk_codec.hpp"
#include "codec/worker_pool.hpp"
#include "storage/hdf5/chunks/chunk_io.hpp"
#include "storage/hdf5/h5_handle.hpp"
#include "types/fixed_size.hpp"
#include "types/saturating.hpp"

namespace kestrelbay::hdf5 {

namespace {

// A worker decodes a run of whole chunks into a tile, row-major with only
// the asked cells of each row, then moves the tile's rows into the columns.
// The tile holds about this many bytes, so that it stays in the worker's
// cache between the two steps, and each column receives a contiguous piece
// of its rows (a write per column per run, rather than a cell). Runs span
// whole cache lines of 8-byte columns where that keeps the tile within
// kMostAlignedTileBytes, so that such columns can be written with streaming
// stores: a large decode then neither reads the columns' lines in before
// writing them nor evicts the chunks it works on.
constexpr std::uint64_t kTileBytes = 256ull << 10;
// Rows per run: at least a few cache lines of each column (unless that
// would make the tile many times its size), and few enough that the runs
// spread evenly over the workers.
constexpr std::uint64_t kLeastRunRows = 8;
constexpr std::uint64_t kMostRunRows = 256;
constexpr std::uint64_t kMostAlignedTileBytes = 1ull << 20;
constexpr std::uint64_t kCacheLine = 64;
// Below this many bytes of targets in all, columns are written through the
// cache, where the reads after the decode (the hash check, a copy) find them.
constexpr std::uint64_t kLeastStreamedBytes = 16ull << 20;
// A worker holds the stored chunks of two runs (the one it decodes and the
// next, on its way from the disk): a run's chunks are kept to about this
// many raw bytes, unless one chunk is larger.
constexpr std::uint64_t kMostRunChunkBytes = 4ull << 20;

// Adjacent asked columns, decoded as one range of elements per row.
struct ColumnRange {
  std::uint64_t first = 0;  // column
  std::uint64_t count = 0;
  std::size_t target = 0;  // index of its first target
};

// What the decoding of one dataset needs to know.
struct Plan {
  std::uint64_t rows = 0;
  std::uint64_t chunk_rows = 0;
  std::uint64_t row_stride = 0;  // elements of one chunk row (the chunk's slot extent times e)
  std::uint64_t elements_per_cell = 1;
  std::size_t element_size = 0;
  std::uint64_t cell = 0;
  std::uint64_t chunk_bytes = 0;
  std::size_t axes = 0;
  bool writable = false;  // the direct path may write its chunks
  codec::ChunkPipeline pipeline;
  std::vector<ColumnRange> ranges;
};

// Moves the rows of a tile (row-major, `targets.size()` cells a row) into
// the targets' columns from row r0 on.
template <std::size_t Cell>
void tile_to_columns(const std::uint8_t* tile, std::uint64_t rows, std::span<const ColumnTarget> targets,
                     std::uint64_t r0, std::uint64_t cell) {
  const std::size_t size = Cell != 0 ? Cell : static_cast<std::size_t>(cell);
  const std::size_t stride = targets.size() * size;
  for (std::size_t k = 0; k < targets.size(); ++k) {
    std::uint8_t* to = targets[k].rows + r0 * size;
    const std::uint8_t* from = tile + k * size;
    for (std::uint64_t r = 0; r < rows; ++r) std::memcpy(to + r * size, from + r * stride, size);
  }
}

// Copies the targets' cells of an unshuffled chunk row into a tile row.
template <std::size_t Cell>
void gather_cells(const std::uint8_t* row, std::span<const ColumnTarget> targets, std::uint8_t* out,
                  std::uint64_t cell) {
  const std::size_t size = Cell != 0 ? Cell : static_cast<std::size_t>(cell);
  for (std::size_t k = 0; k < targets.size(); ++k) std::memcpy(out + k * size, row + targets[k].column * size, size);
}

// tile_to_columns for 8-byte cells with streaming stores; the caller fences
// before the columns are read elsewhere.
void tile_to_columns_streamed(const std::uint8_t* tile, std::uint64_t rows, std::span<const ColumnTarget> targets,
                              std::uint64_t r0) {
  const std::size_t stride = targets.size() * 8;
  for (std::size_t k = 0; k < targets.size(); ++k) {
    auto* to = reinterpret_cast<long long*>(targets[k].rows + r0 * 8);
    const std::uint8_t* from = tile + k * 8;
    for (std::uint64_t r = 0; r < rows; ++r) {
      long long cell;
      std::memcpy(&cell, from + r * stride, 8);
#if defined(__x86_64__)
      _mm_stream_si64(to + r, cell);
#else
      std::memcpy(to + r, &cell, 8);
#endif
    }
  }
}

// Orders the streaming stores before whatever follows.
void fence_streamed() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

using TileMove = void (*)(const std::uint8_t*, std::uint64_t, std::span<const ColumnTarget>, std::uint64_t,
                          std::uint64_t);
using CellGather = void (*)(const std::uint8_t*, std::span<const ColumnTarget>, std::uint8_t*, std::uint64_t);

template <std::size_t C> struct TilePick { static constexpr TileMove f = tile_to_columns<C>; };
template <std::size_t C> struct GatherPick { static constexpr CellGather f = gather_cells<C>; };

// A run of chunks on its way from the file: claimed, found, then read and
// decoded.
struct Stage {
  std::uint64_t run = 0;
  std::vector<StoredChunk> chunks;
  ChunkFetch fetch;
};

// A worker's buffers, kept across calls.
struct Scratch {
  Stage stages[2];
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> whole;
  std::vector<std::uint8_t> tile;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The plan for `shape`, or none when the dataset is not for this path. The
// caller holds the library lock.
std::optional<Plan> plan_for(hid_t dataset, const PackedShape& shape) {
  if (!direct_chunk_io_enabled()) return std::nullopt;
  auto form = chunked_form(dataset, shape.dtype);
  if (!form) return std::nullopt;
  const std::size_t axes = 2 + shape.element_shape.size();
  if (form->dims.size() != axes || form->dims[0] != shape.rows || form->dims[1] != shape.slots) {
    return std::nullopt;
  }
  Plan plan;
  for (std::size_t a = 2; a < axes; ++a) {
    if (form->dims[a] != shape.element_shape[a - 2] || form->chunk[a] != form->dims[a]) return std::nullopt;
    plan.elements_per_cell *= form->dims[a];
  }
  if (form->chunk[1] < form->dims[1]) return std::nullopt;
  plan.rows = shape.rows;
  plan.chunk_rows = form->chunk[0];
  plan.row_stride = form->chunk[1] * plan.elements_per_cell;
  plan.element_size = form->element_size;
  plan.cell = plan.elements_per_cell * plan.element_size;
  plan.chunk_bytes = plan.chunk_rows * plan.row_stride * plan.element_size;
  plan.axes = axes;
  plan.writable = form->writable;
  plan.pipeline = std::move(form->pipeline);
  return plan;
}

// Decodes one stored chunk's rows 0..n into tile rows (each `targets.size()`
// cells).
Result<void> decode_into_tile(const Plan& plan, const StoredChunk& chunk, std::uint64_t n,
                              std::span<const ColumnTarget> targets, std::uint8_t* tile, Scratch& s) {
  const std::uint64_t tile_row = targets.size() * plan.cell;
  if (!chunk.stored) {
    std::memset(tile, 0, n * tile_row);
    return {};
  }
  s.raw.resize(plan.chunk_bytes);
  codec::PlanarChunk planar = KB_TRY(codec::decode_chunk_planar(plan.pipeline, chunk.bytes, chunk.mask, s.raw));
  if (planar.shuffle != 0 && planar.shuffle != plan.element_size) {
    // A shuffle of another element size than the type's does not keep a
    // cell's bytes apart from its neighbours': undo it whole.
    s.whole.resize(planar.bytes.size());
    codec::unshuffle_bytes(planar.bytes, planar.shuffle, s.whole);
    planar = codec::PlanarChunk{s.whole, 0};
  }
  if (planar.shuffle == 0) {
    const CellGather gather = for_fixed_size<GatherPick>(plan.cell);
    const std::uint64_t row_bytes = plan.row_stride * plan.element_size;
    for (std::uint64_t r = 0; r < n; ++r) gather(planar.bytes.data() + r * row_bytes, targets, tile + r * tile_row, plan.cell);
    return {};
  }
  if (plan.ranges.size() == 1 && plan.ranges[0].first == 0 &&
      plan.ranges[0].count * plan.elements_per_cell == plan.row_stride) {
    // Every cell of every row (a narrow dataset read whole): the rows are
    // one stretch of elements, unshuffled at once rather than row by row.
    const std::uint64_t elements = n * plan.row_stride;
    codec::unshuffle_range(planar.bytes, plan.element_size, 0, elements, {tile, elements * plan.element_size});
    return {};
  }
  for (std::uint64_t r = 0; r < n; ++r) {
    for (const ColumnRange& range : plan.ranges) {
      const std::uint64_t elements = range.count * plan.elements_per_cell;
      codec::unshuffle_range(planar.bytes, plan.element_size,
                             r * plan.row_stride + range.first * plan.elements_per_cell, elements,
                             {tile + r * tile_row + range.target * plan.cell, elements * plan.element_size});
    }
  }
  return {};
}

// A dataset read from the disk (not the page cache) comes far faster in
// large requests issued at once than chunk by chunk, so the kernel is asked
// to read its chunks ahead. They usually lie together in the file: the range
// from the first chunk to the last is advised when it is not much larger
// than what the dataset stores. The kernel reads only its read-ahead window
// of such advice at once, and the workers advise each run before they read
// it; the lookups here also bring the whole chunk index into the library's
// cache before the workers look chunks up. Nothing here can fail the read.
constexpr std::uint64_t kLeastReadAhead = 8ull << 20;

void read_ahead(hid_t dataset, const Plan& plan, std::uint64_t chunks) {
  // A stored chunk is at most a little larger than its raw bytes, so a
  // dataset of few raw bytes is passed over without the walk of its chunk
  // index that asking for its storage size costs.
  if (saturating_mul(chunks, plan.chunk_bytes) < kLeastReadAhead / 2) return;
  H5Lock lock;
  const hsize_t stored = H5Dget_storage_size(dataset);
  if (stored < kLeastReadAhead) return;
  std::uint64_t lo = UINT64_MAX, hi = 0;
  for (std::uint64_t k : {std::uint64_t{0}, chunks - 1}) {
    std::vector<hsize_t> origin(plan.axes, 0);
    origin[0] = k * plan.chunk_rows;
    unsigned mask = 0;
    haddr_t address = HADDR_UNDEF;
    hsize_t size = 0;
    if (H5Dget_chunk_info_by_coord(dataset, origin.data(), &mask, &address, &size) < 0 || address == HADDR_UNDEF) {
      H5Eclear2(H5E_DEFAULT);
      return;
    }
    lo = std::min<std::uint64_t>(lo, address);
    hi = std::max<std::uint64_t>(hi, address + size);
  }
  if (hi <= lo || hi - lo > 2 * stored) return;
  const ssize_t length = H5Fget_name(dataset, nullptr, 0);
  if (length <= 0) return;
  std::string path(static_cast<std::size_t>(length) + 1, '\0');
  if (H5Fget_name(dataset, path.data(), path.size()) != length) return;
  path.resize(static_cast<std::size_t>(length));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, static_cast<off_t>(lo), static_cast<off_t>(hi - lo), POSIX_FADV_WILLNEED);
  ::close(fd);
}

}  // namespace

namespace {

// One dataset of a decode: its plan, and its chunks cut into runs, which
// are numbered across the datasets from `first_run` on.
struct Job {
  const PackedDecode* decode = nullptr;
  Plan plan;
  std::uint64_t tile_row = 0;
  std::uint64_t chunks = 0;
  std::uint64_t per_run = 1;
  std::uint64_t runs = 0;
  std::uint64_t first_run = 0;
  bool streamed = false;
  TileMove move = nullptr;
};

// Plans the decode of one dataset; none when the path does not serve it.
Result<std::optional<Job>> plan_job(const PackedDecode& decode) {
  const PackedShape& shape = decode.shape;
  std::optional<Plan> planned;
  {
    H5Lock lock;
    planned = plan_for(decode.dataset, shape);
  }
  if (!planned) return std::nullopt;
  Job job;
  job.decode = &decode;
  job.plan = std::move(*planned);
  Plan& plan = job.plan;
  for (std::size_t k = 0; k < decode.targets.size(); ++k) {
    const std::uint64_t c = decode.targets[k].column;
    if (c >= shape.slots || (k > 0 && c <= decode.targets[k - 1].column)) {
      return fail(CoreError::integrity(fmt::format("dataset {}: column {} asked out of order", *decode.name, c)));
    }
    if (!plan.ranges.empty() && plan.ranges.back().first + plan.ranges.back().count == c) {
      ++plan.ranges.back().count;
    } else {
      plan.ranges.push_back({c, 1, k});
    }
  }
  if (plan.rows == 0) return job;
  job.tile_row = decode.targets.size() * plan.cell;
  // Rows of very wide cells make a tile of one row or a few.
  std::uint64_t run_rows =
      std::clamp<std::uint64_t>(kTileBytes / std::max<std::uint64_t>(job.tile_row, 1), 1, kMostRunRows);
  if (run_rows < kLeastRunRows && job.tile_row <= kTileBytes) run_rows = kLeastRunRows;
  job.chunks = (plan.rows + plan.chunk_rows - 1) / plan.chunk_rows;
  job.per_run = std::max<std::uint64_t>(
      1, std::min(run_rows / plan.chunk_rows, kMostRunChunkBytes / std::max<std::uint64_t>(plan.chunk_bytes, 1)));
  job.move = for_fixed_size<TilePick>(plan.cell);
  return job;
}

}  // namespace

Result<bool> decode_packed_columns(hid_t dataset, const std::string& name, const PackedShape& shape,
                                   std::span<const ColumnTarget> targets) {
  const PackedDecode decode{dataset, &name, shape, targets};
  const std::vector<bool> served = KB_TRY(decode_packed_columns_of(std::span(&decode, 1)));
  return served.front();
}

Result<std::vector<bool>> decode_packed_columns_of(std::span<const PackedDecode> decodes) {
  std::vector<bool> served(decodes.size(), false);
  std::vector<Job> jobs;
  jobs.reserve(decodes.size());
  std::uint64_t target_bytes = 0;
  for (std::size_t d = 0; d < decodes.size(); ++d) {
    if (decodes[d].targets.empty()) {
      served[d] = true;
      continue;
    }
    std::optional<Job> job = KB_TRY(plan_job(decodes[d]));
    if (!job) continue;
    served[d] = true;
    if (job->plan.rows == 0) continue;
    target_bytes = saturating_add(target_bytes,
                                  saturating_mul(decodes[d].targets.size(), decodes[d].shape.column_bytes()));
    jobs.push_back(std::move(*job));
  }
  if (jobs.empty()) return served;

  // Runs of whole lines of 8-byte cells (a multiple of `step` chunks) are
  // written with streaming stores when the decode as a whole outruns the
  // cache.
  std::uint64_t runs = 0;
  for (Job& job : jobs) {
    const Plan& plan = job.plan;
    const std::uint64_t line_rows = kCacheLine / 8;
    const std::uint64_t step = line_rows / std::gcd(plan.chunk_rows, line_rows);
    if (plan.cell == 8 && target_bytes >= kLeastStreamedBytes &&
        saturating_mul(step * plan.chunk_rows, job.tile_row) <= kMostAlignedTileBytes) {
      job.per_run = std::max(step, job.per_run / step * step);
      job.streamed = true;
    }
    job.runs = (job.chunks + job.per_run - 1) / job.per_run;
    job.first_run = runs;
    runs += job.runs;
    read_ahead(job.decode->dataset, plan, job.chunks);
  }
  // The job of a run: the last whose first run is not after it.
  auto job_of = [&](std::uint64_t run) -> const Job& {
    auto after = std::upper_bound(jobs.begin(), jobs.end(), run,
                                  [](std::uint64_t r, const Job& job) { return r < job.first_run; });
    return *std::prev(after);
  };
  codec::WorkerPool& pool = codec::WorkerPool::shared();
  // Each worker claims runs in turn, of whichever dataset they are, and
  // finds the chunks of the next one and starts the disk on them before it
  // reads and decodes the current one, so that a cold dataset comes from
  // the disk while workers decode; the runs of many narrow datasets keep
  // every worker busy as the runs of one wide dataset do.
  std::atomic<std::uint64_t> next_run{0};
  std::mutex failure_mutex;
  std::uint64_t failed_run = UINT64_MAX;
  std::optional<CoreError> failure;
  auto fail_run = [&](std::uint64_t run, CoreError error) {
    std::lock_guard guard(failure_mutex);
    if (run < failed_run) {
      failed_run = run;
      failure = std::move(error);
    }
    next_run.store(runs, std::memory_order_relaxed);
  };
  // Claims the next run and finds its chunks; false when none is left.
  auto claim = [&](Stage& stage) -> bool {
    stage.run = next_run.fetch_add(1, std::memory_order_relaxed);
    if (stage.run >= runs) return false;
    const Job& job = job_of(stage.run);
    const std::uint64_t first = (stage.run - job.first_run) * job.per_run;
    const std::uint64_t count = std::min(job.per_run, job.chunks - first);
    stage.chunks.resize(static_cast<std::size_t>(count));
    for (std::uint64_t k = 0; k < count; ++k) {
      StoredChunk& chunk = stage.chunks[k];
      chunk.origin.assign(job.plan.axes, 0);
      chunk.origin[0] = (first + k) * job.plan.chunk_rows;
      chunk.stored = false;
      chunk.mask = 0;
    }
    if (auto found = stage.fetch.find(job.decode->dataset, stage.chunks); !found) {
      fail_run(stage.run, std::move(found).error());
      return false;
    }
    stage.fetch.advise();
    return true;
  };
  auto decode_run = [&](Stage& stage, Scratch& s) -> Result<void> {
    KB_TRY_VOID(stage.fetch.read());
    const Job& job = job_of(stage.run);
    const Plan& plan = job.plan;
    const std::span<const ColumnTarget> targets = job.decode->targets;
    const std::uint64_t first = (stage.run - job.first_run) * job.per_run;
    const std::uint64_t count = stage.chunks.size();
    const std::uint64_t r0 = first * plan.chunk_rows;
    const std::uint64_t r1 = std::min(plan.rows, (first + count) * plan.chunk_rows);
    s.tile.resize((r1 - r0) * job.tile_row);
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint64_t c0 = (first + k) * plan.chunk_rows;
      const std::uint64_t n = std::min(plan.chunk_rows, plan.rows - c0);
      auto decoded =
          decode_into_tile(plan, stage.chunks[k], n, targets, s.tile.data() + (c0 - r0) * job.tile_row, s);
      if (!decoded) {
        return fail(CoreError::integrity(fmt::format("dataset {}, chunk at row {}: {}", *job.decode->name, c0,
                                                     decoded.error().message())));
      }
    }
    if (job.streamed) {
      tile_to_columns_streamed(s.tile.data(), r1 - r0, targets, r0);
      fence_streamed();
    } else {
      job.move(s.tile.data(), r1 - r0, targets, r0, plan.cell);
    }
    return {};
  };
  const std::size_t lanes = static_cast<std::size_t>(std::min<std::uint64_t>(pool.workers(), runs));
  KB_TRY_VOID(pool.parallel_for(lanes, [&](std::size_t) -> Result<void> {
    Scratch& s = scratch();
    std::size_t current = 0;
    if (!claim(s.stages[current])) return {};
    for (;;) {
      const bool more = claim(s.stages[current ^ 1]);
      if (auto decoded = decode_run(s.stages[current], s); !decoded) {
        fail_run(s.stages[current].run, std::move(decoded).error());
        return {};
      }
      if (!more) return {};
      current ^= 1;
    }
  }));
  if (failure) return fail(std::move(*failure));
  return served;
}

namespace {

// A task of a column write rewrites about this many raw bytes of whole
// chunks, and a batch, which the caller hands to the library under one hold
// of its lock while the workers make the next, about kWriteBatchBytes: two
// batches of stored chunks are held at once. A dataset of fewer bytes than
// a task per worker (the narrow datasets of single adds) is shared out over
// the workers by whole chunks instead, so that a single add uses them all.
constexpr std::uint64_t kWriteTaskBytes = 256ull << 10;
constexpr std::uint64_t kWriteBatchBytes = 8ull << 20;

// Replaces the cells of `sources` in rows 0..n of a raw chunk whose first
// row is r0 of the dataset.
template <std::size_t Cell>
void scatter_cells(std::uint8_t* chunk, std::uint64_t r0, std::uint64_t n, std::uint64_t row_bytes,
                   std::span<const ColumnSource> sources, std::uint64_t cell) {
  const std::size_t size = Cell != 0 ? Cell : static_cast<std::size_t>(cell);
  for (const ColumnSource& source : sources) {
    std::uint8_t* to = chunk + source.column * size;
    if (source.rows == nullptr) {
      for (std::uint64_t r = 0; r < n; ++r) std::memset(to + r * row_bytes, 0, size);
    } else {
      const std::uint8_t* from = source.rows + r0 * size;
      for (std::uint64_t r = 0; r < n; ++r) std::memcpy(to + r * row_bytes, from + r * size, size);
    }
  }
}

using CellScatter = void (*)(std::uint8_t*, std::uint64_t, std::uint64_t, std::uint64_t,
                             std::span<const ColumnSource>, std::uint64_t);
template <std::size_t C> struct ScatterPick { static constexpr CellScatter f = scatter_cells<C>; };

// The same into the byte planes of a shuffled chunk of `elements` elements,
// where byte b of element i sits at b * elements + i: the planes are deflated
// as they are, with no shuffle of the whole chunk either way.
void scatter_planes(std::uint8_t* planes, std::uint64_t elements, std::uint64_t r0, std::uint64_t n,
                    const Plan& plan, std::span<const ColumnSource> sources) {
  const std::size_t size = plan.element_size;
  for (const ColumnSource& source : sources) {
    for (std::uint64_t r = 0; r < n; ++r) {
      const std::uint64_t first = r * plan.row_stride + source.column * plan.elements_per_cell;
      const std::uint8_t* from = source.rows == nullptr ? nullptr : source.rows + (r0 + r) * plan.cell;
      for (std::uint64_t j = 0; j < plan.elements_per_cell; ++j) {
        for (std::size_t b = 0; b < size; ++b) {
          planes[b * elements + first + j] = from == nullptr ? 0 : from[j * size + b];
        }
      }
    }
  }
}

}  // namespace

Result<std::optional<AfterWrite>> write_packed_columns(hid_t dataset, const std::string& name,
                                                       const PackedShape& shape,
                                                       std::span<const ColumnSource> sources, bool fresh,
                                                       const DecodedColumns* known) {
  std::optional<Plan> planned;
  {
    H5Lock lock;
    planned = plan_for(dataset, shape);
  }
  if (!planned || !planned->writable) return std::nullopt;
  const Plan& plan = *planned;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const std::uint64_t c = sources[k].column;
    if (c >= shape.slots || (k > 0 && c <= sources[k - 1].column)) {
      return fail(CoreError::integrity(fmt::format("dataset {}: column {} written out of order", name, c)));
    }
  }
  if (known != nullptr && !(known->whole() && known->count() == shape.slots && known->rows() == shape.rows &&
                            known->cell_bytes() == plan.cell)) {
    known = nullptr;
  }
  const AfterWrite after = plan.pipeline.empty() ? AfterWrite::KeepOpen : AfterWrite::Close;
  if (sources.empty() || plan.rows == 0) return after;

  const std::uint64_t row_bytes = plan.row_stride * plan.element_size;
  const std::uint64_t chunks = (plan.rows + plan.chunk_rows - 1) / plan.chunk_rows;
  codec::WorkerPool& pool = codec::WorkerPool::shared();
  const std::uint64_t workers = std::max<std::uint64_t>(pool.workers(), 1);
  const std::uint64_t task_chunks = std::max<std::uint64_t>(1, kWriteTaskBytes / plan.chunk_bytes);
  const std::uint64_t per_task = std::clamp<std::uint64_t>((chunks + workers - 1) / workers, 1, task_chunks);
  const std::uint64_t per_batch = std::max<std::uint64_t>(1, kWriteBatchBytes / (per_task * plan.chunk_bytes)) * per_task;
  const CellScatter scatter = for_fixed_size<ScatterPick>(plan.cell);
  const FileFailureCheck file(dataset);
  // Set once a store failed: the batch being made beside it is not needed.
  std::atomic<bool> stopped{false};
  std::mutex detour_mutex;

  struct Batch {
    std::uint64_t c0 = 0;  // its first chunk
    std::vector<StoredChunk> chunks;
    // Chunks that replace one of the same size but another filter mask. HDF5
    // 1.10 keeps a chunk's index record when a direct write does not change
    // its size, mask included, so such a chunk is written first one byte
    // longer (a new record), then as it is (another): its mask is recorded.
    std::vector<StoredChunk> detours;
  };
  auto prepare = [&](Batch& batch, std::uint64_t c0) -> Result<void> {
    batch.c0 = c0;
    batch.detours.clear();
    batch.chunks.resize(static_cast<std::size_t>(std::min(chunks, c0 + per_batch) - c0));
    for (std::size_t k = 0; k < batch.chunks.size(); ++k) {
      StoredChunk& chunk = batch.chunks[k];
      chunk.origin.assign(plan.axes, 0);
      chunk.origin[0] = (c0 + k) * plan.chunk_rows;
      chunk.stored = false;
      chunk.mask = 0;
    }
    if (fresh) return {};
    if (known != nullptr) {
      // Sizes and masks only, for the detours below.
      ChunkFetch lookup;
      return lookup.find(dataset, batch.chunks);
    }
    return fetch_stored_chunks(dataset, batch.chunks);
  };
  auto tasks_of = [&](const Batch& batch) {
    return static_cast<std::size_t>((batch.chunks.size() + per_task - 1) / per_task);
  };
  // With the shuffle first, chunks are patched and deflated as byte planes;
  // `rest` is the pipeline after the shuffle, whose mask bits sit one up.
  const bool planar = !plan.pipeline.empty() && plan.pipeline.front().kind == codec::ChunkStep::kShuffle &&
                      plan.pipeline.front().parameter == plan.element_size;
  const codec::ChunkPipeline rest(plan.pipeline.begin() + (planar ? 1 : 0), plan.pipeline.end());
  const std::uint64_t elements = plan.chunk_bytes / plan.element_size;
  // Every column of `known` as a source, for the chunks made from it alone.
  std::vector<ColumnSource> known_columns;
  if (known != nullptr) {
    known_columns.reserve(static_cast<std::size_t>(shape.slots));
    for (std::uint64_t c = 0; c < shape.slots; ++c) known_columns.push_back({c, known->column(c).data()});
  }
  auto encode = [&](Batch& target) {
    return [&, &batch = target](std::size_t t) -> Result<void> {
      if (stopped.load(std::memory_order_relaxed)) return {};
      Scratch& s = scratch();
      std::vector<std::uint8_t>& raw = s.raw;
      raw.resize(plan.chunk_bytes);
      const std::size_t end = std::min<std::size_t>(batch.chunks.size(), (t + 1) * per_task);
      for (std::size_t k = t * per_task; k < end; ++k) {
        StoredChunk& chunk = batch.chunks[k];
        const std::uint64_t r0 = chunk.origin[0];
        const std::uint64_t n = std::min(plan.chunk_rows, plan.rows - r0);
        auto chunk_failure = [&](const CoreError& error) {
          return CoreError::integrity(fmt::format("dataset {}, chunk at row {}: {}", name, r0, error.message()));
        };
        // Made from memory alone: the columns kept of a growth dataset, or
        // zeros; otherwise the stored chunk is decoded and patched.
        const bool from_memory = known != nullptr || !chunk.stored;
        if (planar && from_memory) {
          // Laid out row-major, cell by cell, and then shuffled at once: far
          // cheaper than placing each of its bytes in its plane, and the
          // same bytes.
          s.whole.resize(raw.size());
          std::memset(s.whole.data(), 0, s.whole.size());
          scatter(s.whole.data(), r0, n, row_bytes, known_columns, plan.cell);
          scatter(s.whole.data(), r0, n, row_bytes, sources, plan.cell);
          codec::shuffle_bytes(s.whole, plan.element_size, raw);
        } else if (known != nullptr) {
          std::memset(raw.data(), 0, raw.size());
          scatter(raw.data(), r0, n, row_bytes, known_columns, plan.cell);
        } else if (!chunk.stored) {
          // A chunk never written holds zeros, past the dataset's rows too.
          std::memset(raw.data(), 0, raw.size());
        } else if (planar) {
          auto planes = codec::decode_chunk_planar(plan.pipeline, chunk.bytes, chunk.mask, raw);
          if (!planes) return fail(chunk_failure(planes.error()));
          if (planes->shuffle == plan.element_size) {
            // Planes stored without deflate are the stored bytes themselves.
            if (planes->bytes.data() != raw.data()) std::memcpy(raw.data(), planes->bytes.data(), raw.size());
          } else {
            // Stored without its shuffle: decoded whole, then shuffled.
            s.whole.resize(raw.size());
            if (auto decoded = codec::decode_chunk(plan.pipeline, chunk.bytes, chunk.mask, s.whole); !decoded) {
              return fail(chunk_failure(decoded.error()));
            }
            codec::shuffle_bytes(s.whole, plan.element_size, raw);
          }
        } else if (auto decoded = codec::decode_chunk(plan.pipeline, chunk.bytes, chunk.mask, raw); !decoded) {
          return fail(chunk_failure(decoded.error()));
        }
        if (!planar) {
          scatter(raw.data(), r0, n, row_bytes, sources, plan.cell);
        } else if (!from_memory) {
          scatter_planes(raw.data(), elements, r0, n, plan, sources);
        }
        const std::size_t old_size = chunk.bytes.size();
        const std::uint32_t old_mask = chunk.mask;
        auto mask = codec::encode_chunk_into(rest, raw, chunk.bytes);
        if (!mask) return fail(chunk_failure(mask.error()));
        chunk.mask = planar ? *mask << 1 : *mask;
        if (chunk.stored && chunk.bytes.size() == old_size && chunk.mask != old_mask) {
          StoredChunk detour{chunk.origin, true, chunk.bytes, chunk.mask};
          detour.bytes.push_back(0);
          std::lock_guard guard(detour_mutex);
          batch.detours.push_back(std::move(detour));
        }
      }
      return {};
    };
  };
  auto store = [&](const Batch& batch) -> Result<void> {
    Result<void> stored = store_encoded_chunks(dataset, file, batch.detours);
    if (stored) stored = store_encoded_chunks(dataset, file, batch.chunks);
    if (!stored) stopped.store(true, std::memory_order_relaxed);
    return stored;
  };

  // Two batches take turns: while the caller hands one to the library, the
  // workers make the next. A file that broke before the first takes nothing.
  KB_TRY_VOID(file.check());
  Batch ready, next;
  KB_TRY_VOID(prepare(ready, 0));
  KB_TRY_VOID(pool.parallel_for(tasks_of(ready), encode(ready)));
  for (;;) {
    const std::uint64_t following = ready.c0 + ready.chunks.size();
    if (following >= chunks) {
      KB_TRY_VOID(store(ready));
      return after;
    }
    KB_TRY_VOID(prepare(next, following));
    Result<void> stored;
    const Result<void> encoded =
        pool.parallel_for_beside(tasks_of(next), encode(next), [&] { stored = store(ready); });
    KB_TRY_VOID(stored);
    KB_TRY_VOID(encoded);
    std::swap(ready, next);
  }
}

}  // namespace kestrelbay::hdf5
