#include "storage/hdf5/chunks/chunk_io.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "codec/worker_pool.hpp"
#include "storage/hdf5/h5_handle.hpp"
#include "storage/hdf5/journal/journal_driver.hpp"
#include "storage/hdf5/typed_dataset.hpp"
#include "types/text.hpp"

namespace kestrelbay::hdf5 {

namespace {

// About this many raw chunk bytes are in flight per batch.
constexpr std::uint64_t kBatchBytes = 64ull << 20;
// A produced band holds at least this many rows (when its chunks are no
// larger than kBandBytes together).
constexpr std::uint64_t kBandRows = 64;
constexpr std::uint64_t kBandBytes = 1ull << 20;

std::uint64_t product(std::span<const std::uint64_t> extents) {
  std::uint64_t p = 1;
  for (auto e : extents) p *= e;
  return p;
}

// One filter of the pipeline as the codec knows it, or none.
std::optional<codec::ChunkStep> step_of(hid_t dcpl, unsigned index, bool& optional) {
  unsigned flags = 0;
  std::size_t count = 4;
  unsigned values[4] = {};
  const H5Z_filter_t filter =
      H5Pget_filter2(dcpl, index, &flags, &count, values, 0, nullptr, nullptr);
  optional = (flags & H5Z_FLAG_OPTIONAL) != 0;
  if (filter == H5Z_FILTER_DEFLATE && count >= 1 && values[0] <= 9) {
    return codec::ChunkStep{codec::ChunkStep::kDeflate, values[0]};
  }
  if (filter == H5Z_FILTER_SHUFFLE && count >= 1 && values[0] >= 1) {
    return codec::ChunkStep{codec::ChunkStep::kShuffle, values[0]};
  }
  return std::nullopt;
}

bool zero_fill(hid_t dcpl, Dtype dtype) {
  H5D_fill_value_t status{};
  if (H5Pfill_value_defined(dcpl, &status) < 0) return false;
  if (status != H5D_FILL_VALUE_USER_DEFINED) return true;  // the default fill is zero
  std::uint8_t value[16] = {};
  if (dtype.size() > sizeof value || H5Pget_fill_value(dcpl, memory_type(dtype), value) < 0) {
    return false;
  }
  return std::all_of(value, value + dtype.size(), [](std::uint8_t b) { return b == 0; });
}

// A row-major box of elements inside a buffer: its origin in dataset
// coordinates and its extents.
struct Box {
  std::span<const std::uint64_t> origin;
  std::span<const std::uint64_t> extents;
};

// Copies the elements of [lo, hi) (dataset coordinates, inside both boxes)
// from `src` (laid out as `from`) to `dst` (laid out as `to`); a null `src`
// writes zeros. Trailing axes that both boxes hold whole are copied as one run.
void copy_box(const std::uint8_t* src, const Box& from, std::uint8_t* dst, const Box& to,
              std::span<const std::uint64_t> lo, std::span<const std::uint64_t> hi,
              std::size_t element_size) {
  const std::size_t rank = lo.size();
  std::vector<std::uint64_t> src_stride(rank), dst_stride(rank);
  std::uint64_t s = element_size, d = element_size;
  for (std::size_t a = rank; a-- > 0;) {
    src_stride[a] = s;
    dst_stride[a] = d;
    s *= from.extents[a];
    d *= to.extents[a];
  }
  std::size_t run_axis = rank - 1;
  while (run_axis > 0 && hi[run_axis] - lo[run_axis] == from.extents[run_axis] &&
         from.extents[run_axis] == to.extents[run_axis]) {
    --run_axis;
  }
  const std::uint64_t run = (hi[run_axis] - lo[run_axis]) * src_stride[run_axis];
  std::vector<std::uint64_t> at(lo.begin(), lo.end());
  for (;;) {
    std::uint64_t src_offset = 0, dst_offset = 0;
    for (std::size_t a = 0; a <= run_axis; ++a) {
      src_offset += (at[a] - from.origin[a]) * src_stride[a];
      dst_offset += (at[a] - to.origin[a]) * dst_stride[a];
    }
    if (src != nullptr) {
      std::memcpy(dst + dst_offset, src + src_offset, run);
    } else {
      std::memset(dst + dst_offset, 0, run);
    }
    std::size_t a = run_axis;
    for (;;) {
      if (a == 0) return;
      --a;
      if (++at[a] < hi[a]) break;
      at[a] = lo[a];
    }
  }
}

// The chunks a region touches, in row-major order of their grid positions.
class ChunkGrid {
 public:
  ChunkGrid(const ChunkedForm& form, const RegionSelection& selection)
      : form_(form), first_(selection.size()), last_(selection.size()) {
    for (std::size_t a = 0; a < selection.size(); ++a) {
      first_[a] = selection[a].start / form.chunk[a];
      last_[a] = (selection[a].end - 1) / form.chunk[a];
      count_ *= last_[a] - first_[a] + 1;
    }
  }
  std::uint64_t count() const { return count_; }
  // The origin (element coordinates) of the k-th touched chunk.
  std::vector<hsize_t> origin(std::uint64_t k) const {
    std::vector<hsize_t> out(first_.size());
    for (std::size_t a = first_.size(); a-- > 0;) {
      const std::uint64_t span = last_[a] - first_[a] + 1;
      out[a] = (first_[a] + k % span) * form_.chunk[a];
      k /= span;
    }
    return out;
  }

 private:
  const ChunkedForm& form_;
  std::vector<std::uint64_t> first_, last_;
  std::uint64_t count_ = 1;
};

// One chunk of a batch: where it is, what the file holds for it, and (for a
// write) what goes back.
using ChunkWork = StoredChunk;

struct Overlap {
  std::vector<std::uint64_t> lo, hi;
  bool whole = true;  // the region holds all of the chunk's part inside the extents
};

Overlap overlap(const ChunkedForm& form, const RegionSelection& selection,
                std::span<const hsize_t> origin) {
  Overlap o;
  o.lo.resize(selection.size());
  o.hi.resize(selection.size());
  for (std::size_t a = 0; a < selection.size(); ++a) {
    const std::uint64_t end = std::min<std::uint64_t>(origin[a] + form.chunk[a], form.dims[a]);
    o.lo[a] = std::max<std::uint64_t>(selection[a].start, origin[a]);
    o.hi[a] = std::min<std::uint64_t>(selection[a].end, end);
    o.whole = o.whole && o.lo[a] == origin[a] && o.hi[a] == end;
  }
  return o;
}

std::string dataset_name(hid_t dataset) {
  H5Lock lock;
  char name[512] = {};
  if (H5Iget_name(dataset, name, sizeof name) <= 0) return "?";
  return name;
}

std::string origin_text(std::span<const hsize_t> origin) {
  return format_shape(std::vector<std::uint64_t>(origin.begin(), origin.end()));
}

CoreError chunk_failure(hid_t dataset, std::span<const hsize_t> origin, const CoreError& error) {
  return CoreError::integrity(fmt::format("dataset {}, chunk at {}: {}", dataset_name(dataset),
                                          origin_text(origin), error.message()));
}

// Reads the chunk at `origin` into `bytes` when it is stored with `size`
// bytes; false (and the library's error stack set) when the library fails.
// With `later`, a read that the file driver leaves to the caller goes there
// instead (`bytes` is sized, not filled).
bool read_chunk_of_size(hid_t dataset, const hsize_t* origin, hsize_t size, std::vector<std::uint8_t>& bytes,
                        std::uint32_t& mask, std::optional<DeferredRead>* later) {
  bytes.resize(static_cast<std::size_t>(size));
  std::optional<RawReadDeferral> deferral;
  if (later != nullptr) deferral.emplace(size);
#if defined(H5Dread_chunk_vers) && H5Dread_chunk_vers >= 2
  std::size_t room = bytes.size();
  const bool read =
      H5Dread_chunk2(dataset, H5P_DEFAULT, origin, &mask, bytes.data(), &room) >= 0 && room == bytes.size();
#else
  const bool read = H5Dread_chunk(dataset, H5P_DEFAULT, origin, &mask, bytes.data()) >= 0;
#endif
  if (read && deferral) *later = deferral->deferred();
  return read;
}

// The most bytes a stored chunk of `dataset` can have: its file's size. The
// chunk index, read from the file, can claim any size, and a chunk's buffer
// is sized before the library reads the chunk into it. The caller holds the
// lock.
Result<hsize_t> largest_stored_chunk(hid_t dataset) {
  const H5Id file(H5Iget_file_id(dataset));
  hsize_t size = 0;
  if (!file || H5Fget_filesize(file.get(), &size) < 0) {
    return fail(hdf5_error(current_error_description("reading the file size failed")));
  }
  return std::min<hsize_t>(size, SIZE_MAX / 2);
}

// Reads the stored form of the chunk at `origin`, of at most `most` bytes;
// the caller holds the lock.
Result<void> read_stored_chunk(hid_t dataset, const hsize_t* origin, hsize_t most, bool& stored,
                               std::vector<std::uint8_t>& bytes, std::uint32_t& mask,
                               std::optional<DeferredRead>* later) {
  // The storage size is a lookup in the chunk index (and flushes a chunk
  // the library still caches), while the chunk info by coordinate walks the
  // whole index in HDF5 1.10: the size is tried first. It does not settle
  // everything: 1.10 fails it for a chunk never written, and answers the
  // nominal size for one of an unfiltered dataset, whose read then fails.
  // The chunk's address tells in those cases.
  hsize_t size = 0;
  stored = true;
  if (H5Dget_chunk_storage_size(dataset, origin, &size) >= 0 && size > 0 && size <= most &&
      read_chunk_of_size(dataset, origin, size, bytes, mask, later)) {
    return {};
  }
  H5Eclear2(H5E_DEFAULT);
  haddr_t address = HADDR_UNDEF;
  unsigned info_mask = 0;
  size = 0;
  if (H5Dget_chunk_info_by_coord(dataset, origin, &info_mask, &address, &size) < 0) {
    return fail(hdf5_error(current_error_description("looking up a chunk failed")));
  }
  stored = address != HADDR_UNDEF && size > 0;
  if (!stored) return {};
  if (size > most) {
    return fail(hdf5_error(fmt::format("a stored chunk of {} bytes, more than its file holds", size)));
  }
  if (!read_chunk_of_size(dataset, origin, size, bytes, mask, later)) {
    return fail(hdf5_error(current_error_description("reading a chunk failed")));
  }
  return {};
}

// Hands one stored chunk to the library; stops at a failure of the file,
// which the library does not see.
Result<void> store_chunk(hid_t dataset, const FileFailureCheck& file, std::uint32_t mask,
                         const hsize_t* origin, std::size_t size, const void* data) {
  if (H5Dwrite_chunk(dataset, H5P_DEFAULT, mask, origin, size, data) < 0) {
    return fail(hdf5_error(current_error_description("writing a chunk failed")));
  }
  return file.check();
}

Result<void> fetch_chunks(hid_t dataset, std::span<ChunkWork> batch) {
  return fetch_stored_chunks(dataset, batch);
}

// Where a chunk lies in the region's buffer when it is one contiguous run of
// it (the region holds the whole chunk and every axis but the first whole),
// so that it is decoded or encoded in place.
std::optional<std::uint64_t> contiguous_offset(const ChunkedForm& form, const Box& region,
                                               std::span<const hsize_t> origin,
                                               std::uint64_t chunk_bytes) {
  std::uint64_t offset = 0;
  for (std::size_t a = 0; a < origin.size(); ++a) {
    if (origin[a] < region.origin[a] ||
        origin[a] + form.chunk[a] > region.origin[a] + region.extents[a]) {
      return std::nullopt;
    }
    if (a > 0 && (origin[a] != region.origin[a] || form.chunk[a] != region.extents[a])) {
      return std::nullopt;
    }
  }
  offset = (origin[0] - region.origin[0]) * (chunk_bytes / form.chunk[0]);
  return offset;
}

// A thread's buffer for one decoded chunk.
std::vector<std::uint8_t>& raw_buffer(std::uint64_t bytes) {
  thread_local std::vector<std::uint8_t> buffer;
  buffer.resize(static_cast<std::size_t>(bytes));
  return buffer;
}

std::atomic<bool> direct_enabled{true};

}  // namespace

Result<void> ChunkFetch::find(hid_t dataset, std::span<StoredChunk> chunks) {
  dataset_ = dataset;
  chunks_ = chunks;
  reads_.clear();
  outs_.clear();
  at_.clear();
  H5Lock lock;
  const hsize_t most = KB_TRY(largest_stored_chunk(dataset));
  std::optional<DeferredRead> deferred;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    StoredChunk& chunk = chunks[k];
    deferred.reset();
    KB_TRY_VOID(read_stored_chunk(dataset, chunk.origin.data(), most, chunk.stored, chunk.bytes,
                                  chunk.mask, &deferred));
    if (deferred) {
      reads_.push_back(*deferred);
      outs_.push_back(chunk.bytes);
      at_.push_back(k);
    }
  }
  return {};
}

void ChunkFetch::advise() const { advise_deferred(reads_); }

Result<void> ChunkFetch::read() {
  if (reads_.empty()) return {};
  if (auto done = read_deferred(reads_, outs_); !done) {
    return fail(chunk_failure(dataset_, chunks_[at_.front()].origin, done.error()));
  }
  reads_.clear();
  return {};
}

Result<void> store_encoded_chunks(hid_t dataset, const FileFailureCheck& file,
                                  std::span<const StoredChunk> chunks) {
  H5Lock lock;
  for (const StoredChunk& chunk : chunks) {
    KB_TRY_VOID(store_chunk(dataset, file, chunk.mask, chunk.origin.data(), chunk.bytes.size(), chunk.bytes.data()));
  }
  return {};
}

Result<void> fetch_stored_chunks(hid_t dataset, std::span<StoredChunk> chunks) {
  thread_local ChunkFetch fetch;
  KB_TRY_VOID(fetch.find(dataset, chunks));
  return fetch.read();
}

bool direct_chunk_io_enabled() { return direct_enabled.load(std::memory_order_relaxed); }
void set_direct_chunk_io(bool enabled) { direct_enabled.store(enabled, std::memory_order_relaxed); }

std::optional<ChunkedForm> chunked_form(hid_t dataset, Dtype dtype) {
  if (H5Iget_type(dataset) != H5I_DATASET) return std::nullopt;
  H5Id dcpl(H5Dget_create_plist(dataset));
  if (!dcpl || H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return std::nullopt;
  H5Id type(H5Dget_type(dataset));
  if (!type || H5Tequal(type.get(), memory_type(dtype)) <= 0) return std::nullopt;
  H5Id space(H5Dget_space(dataset));
  if (!space) return std::nullopt;
  const int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank <= 0 || rank > 32) return std::nullopt;
  ChunkedForm form;
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank)), chunk(dims.size());
  if (H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0) return std::nullopt;
  if (H5Pget_chunk(dcpl.get(), rank, chunk.data()) != rank) return std::nullopt;
  form.dims.assign(dims.begin(), dims.end());
  form.chunk.assign(chunk.begin(), chunk.end());
  form.element_size = dtype.size();
  unsigned __int128 chunk_bytes = form.element_size;
  for (auto e : form.chunk) {
    if (e == 0) return std::nullopt;
    chunk_bytes *= e;
  }
  // The library caps a chunk below 4 GiB; anything else is not for this path.
  if (chunk_bytes >= (unsigned __int128){1} << 32) return std::nullopt;
  if (!zero_fill(dcpl.get(), dtype)) return std::nullopt;

  const int filters = H5Pget_nfilters(dcpl.get());
  if (filters < 0 || filters > 2) return std::nullopt;
  form.writable = true;
  for (int k = 0; k < filters; ++k) {
    bool optional = false;
    auto step = step_of(dcpl.get(), static_cast<unsigned>(k), optional);
    if (!step) return std::nullopt;
    form.writable = form.writable && optional;
    form.pipeline.push_back(*step);
  }
  const bool known =
      form.pipeline.empty() ||
      (form.pipeline.size() == 1 && form.pipeline[0].kind == codec::ChunkStep::kDeflate) ||
      (form.pipeline.size() == 2 && form.pipeline[0].kind == codec::ChunkStep::kShuffle &&
       form.pipeline[1].kind == codec::ChunkStep::kDeflate);
  if (!known) return std::nullopt;
  return form;
}

bool writes_stale_handles(const ChunkedForm& form) { return !form.pipeline.empty(); }

bool direct_pays(const ChunkedForm& form, const RegionSelection& selection) {
  if (selection.size() != form.dims.size()) return false;
  long double region = 1, touched = 1;
  for (std::size_t a = 0; a < selection.size(); ++a) {
    const auto& r = selection[a];
    if (r.start >= r.end) return false;
    const std::uint64_t c = form.chunk[a];
    const std::uint64_t lo = r.start / c * c;
    const std::uint64_t hi = std::min<std::uint64_t>(((r.end - 1) / c + 1) * c, form.dims[a]);
    region *= static_cast<long double>(r.end - r.start);
    touched *= static_cast<long double>(hi - lo);
  }
  return 2 * region >= touched;
}

Result<void> read_chunked_region(hid_t dataset, const ChunkedForm& form,
                                 const RegionSelection& selection, std::span<std::uint8_t> out) {
  const ChunkGrid grid(form, selection);
  const std::uint64_t chunk_bytes = product(form.chunk) * form.element_size;
  const std::uint64_t per_batch = std::max<std::uint64_t>(1, kBatchBytes / chunk_bytes);
  std::vector<std::uint64_t> region_origin, region_extents;
  for (const auto& r : selection) {
    region_origin.push_back(r.start);
    region_extents.push_back(r.end - r.start);
  }
  const Box region_box{region_origin, region_extents};
  codec::WorkerPool& pool = codec::WorkerPool::shared();

  std::vector<ChunkWork> batch;
  for (std::uint64_t first = 0; first < grid.count(); first += per_batch) {
    const std::uint64_t n = std::min(per_batch, grid.count() - first);
    batch.resize(static_cast<std::size_t>(n));
    for (std::uint64_t k = 0; k < n; ++k) {
      batch[k].origin = grid.origin(first + k);
      batch[k].bytes.clear();
      batch[k].mask = 0;
    }
    KB_TRY_VOID(fetch_chunks(dataset, batch));
    KB_TRY_VOID(pool.parallel_for(batch.size(), [&](std::size_t k) -> Result<void> {
      const ChunkWork& work = batch[k];
      const Overlap o = overlap(form, selection, work.origin);
      const std::vector<std::uint64_t> origin(work.origin.begin(), work.origin.end());
      const Box chunk_box{origin, form.chunk};
      if (!work.stored) {
        copy_box(nullptr, chunk_box, out.data(), region_box, o.lo, o.hi, form.element_size);
        return {};
      }
      if (auto at = contiguous_offset(form, region_box, work.origin, chunk_bytes)) {
        auto decoded = codec::decode_chunk(form.pipeline, work.bytes, work.mask,
                                           out.subspan(static_cast<std::size_t>(*at),
                                                       static_cast<std::size_t>(chunk_bytes)));
        if (!decoded) return fail(chunk_failure(dataset, work.origin, decoded.error()));
        return {};
      }
      auto& raw = raw_buffer(chunk_bytes);
      if (auto decoded = codec::decode_chunk(form.pipeline, work.bytes, work.mask, raw); !decoded) {
        return fail(chunk_failure(dataset, work.origin, decoded.error()));
      }
      copy_box(raw.data(), chunk_box, out.data(), region_box, o.lo, o.hi, form.element_size);
      return {};
    }));
  }
  return {};
}

Result<void> write_chunked_region(hid_t dataset, const ChunkedForm& form,
                                  const RegionSelection& selection,
                                  std::span<const std::uint8_t> in) {
  if (!form.writable) return fail(hdf5_error("the dataset's filters may not be skipped"));
  const ChunkGrid grid(form, selection);
  const std::uint64_t chunk_bytes = product(form.chunk) * form.element_size;
  const std::uint64_t per_batch = std::max<std::uint64_t>(1, kBatchBytes / chunk_bytes);
  std::vector<std::uint64_t> region_origin, region_extents;
  for (const auto& r : selection) {
    region_origin.push_back(r.start);
    region_extents.push_back(r.end - r.start);
  }
  const Box region_box{region_origin, region_extents};
  codec::WorkerPool& pool = codec::WorkerPool::shared();
  const FileFailureCheck file(dataset);

  std::vector<ChunkWork> batch;
  std::vector<ChunkWork> partial;  // chunks to merge, fetched from the file
  std::vector<std::size_t> partial_of;
  for (std::uint64_t first = 0; first < grid.count(); first += per_batch) {
    // A file that broke before this batch (in any library call) takes
    // nothing more: none of it is encoded.
    KB_TRY_VOID(file.check());
    const std::uint64_t n = std::min(per_batch, grid.count() - first);
    batch.resize(static_cast<std::size_t>(n));
    partial.clear();
    partial_of.assign(batch.size(), SIZE_MAX);
    for (std::uint64_t k = 0; k < n; ++k) {
      batch[k].origin = grid.origin(first + k);
      batch[k].stored = false;
      batch[k].bytes.clear();
      batch[k].mask = 0;
      if (!overlap(form, selection, batch[k].origin).whole) {
        partial_of[k] = partial.size();
        partial.push_back(ChunkWork{batch[k].origin, false, {}, 0});
      }
    }
    KB_TRY_VOID(fetch_chunks(dataset, partial));
    KB_TRY_VOID(pool.parallel_for(batch.size(), [&](std::size_t k) -> Result<void> {
      ChunkWork& work = batch[k];
      const Overlap o = overlap(form, selection, work.origin);
      const std::vector<std::uint64_t> origin(work.origin.begin(), work.origin.end());
      const Box chunk_box{origin, form.chunk};
      if (auto at = contiguous_offset(form, region_box, work.origin, chunk_bytes)) {
        auto mask = codec::encode_chunk_into(
            form.pipeline,
            in.subspan(static_cast<std::size_t>(*at), static_cast<std::size_t>(chunk_bytes)),
            work.bytes);
        if (!mask) return fail(chunk_failure(dataset, work.origin, mask.error()));
        work.mask = *mask;
        return {};
      }
      auto& raw = raw_buffer(chunk_bytes);
      const ChunkWork* before = partial_of[k] == SIZE_MAX ? nullptr : &partial[partial_of[k]];
      if (before != nullptr && before->stored) {
        if (auto decoded = codec::decode_chunk(form.pipeline, before->bytes, before->mask, raw);
            !decoded) {
          return fail(chunk_failure(dataset, work.origin, decoded.error()));
        }
      } else {
        // Past the extents an edge chunk holds zeros, as the library leaves it.
        std::memset(raw.data(), 0, raw.size());
      }
      copy_box(in.data(), region_box, raw.data(), chunk_box, o.lo, o.hi, form.element_size);
      auto mask = codec::encode_chunk_into(form.pipeline, raw, work.bytes);
      if (!mask) return fail(chunk_failure(dataset, work.origin, mask.error()));
      work.mask = *mask;
      return {};
    }));
    KB_TRY_VOID(store_encoded_chunks(dataset, file, batch));
  }
  return {};
}

bool rows_fill_chunks(const ChunkedForm& form, const RegionSelection& selection) {
  if (selection.empty() || selection.size() != form.dims.size()) return false;
  for (std::size_t a = 1; a < selection.size(); ++a) {
    if (selection[a].start != 0 || selection[a].end != form.dims[a] || form.chunk[a] != form.dims[a]) {
      return false;
    }
  }
  const std::uint64_t c = form.chunk[0];
  const AxisRange& r = selection[0];
  return r.start < r.end && r.end <= form.dims[0] && r.start % c == 0 &&
         (r.end % c == 0 || r.end == form.dims[0]);
}

Result<void> write_produced_rows(hid_t dataset, const ChunkedForm& form,
                                 const RegionSelection& selection, std::uint64_t batch_bytes,
                                 const RowFill& produce) {
  if (!form.writable) return fail(hdf5_error("the dataset's filters may not be skipped"));
  if (!rows_fill_chunks(form, selection)) {
    return fail(hdf5_error("the region is not made of whole chunks of rows"));
  }
  const std::uint64_t chunk_rows = form.chunk[0];
  const std::uint64_t chunk_bytes = product(form.chunk) * form.element_size;
  const std::uint64_t row_bytes = chunk_bytes / chunk_rows;
  const std::uint64_t first_row = selection[0].start;
  const std::uint64_t region_rows = selection[0].end - first_row;
  const std::uint64_t chunks = (region_rows + chunk_rows - 1) / chunk_rows;
  // A band is what one task produces at once: enough rows that a filler
  // gathering them from many sources reads each source in runs, few enough
  // that a batch splits into many tasks.
  std::uint64_t band_chunks = std::max<std::uint64_t>(1, (kBandRows + chunk_rows - 1) / chunk_rows);
  band_chunks = std::max<std::uint64_t>(1, std::min(band_chunks, kBandBytes / chunk_bytes));
  const std::uint64_t batch_chunks =
      std::max<std::uint64_t>(1, batch_bytes / (band_chunks * chunk_bytes)) * band_chunks;
  codec::WorkerPool& pool = codec::WorkerPool::shared();
  // Without filters a chunk is stored as produced: rows go straight into
  // the batch buffer that the library is handed.
  const bool raw_chunks = form.pipeline.empty();
  const FileFailureCheck file(dataset);
  // Set once a store failed: the batch being made beside it is not needed.
  std::atomic<bool> stopped{false};

  struct Batch {
    std::uint64_t c0 = 0;  // its first chunk, counted from the region's first
    std::vector<ChunkWork> chunks;
    std::vector<std::uint8_t> raw;  // raw_chunks: the chunks, one after the other
  };
  auto prepare = [&](Batch& batch, std::uint64_t c0) {
    batch.c0 = c0;
    batch.chunks.resize(static_cast<std::size_t>(std::min(chunks, c0 + batch_chunks) - c0));
    for (std::size_t k = 0; k < batch.chunks.size(); ++k) {
      batch.chunks[k].origin.assign(form.dims.size(), 0);
      batch.chunks[k].origin[0] = first_row + (c0 + k) * chunk_rows;
      batch.chunks[k].mask = 0;
    }
    if (raw_chunks) batch.raw.resize(batch.chunks.size() * static_cast<std::size_t>(chunk_bytes));
  };
  auto bands_of = [&](const Batch& batch) {
    return static_cast<std::size_t>((batch.chunks.size() + band_chunks - 1) / band_chunks);
  };
  auto encode = [&](Batch& target) {
    return [&, &batch = target](std::size_t b) -> Result<void> {
      if (stopped.load(std::memory_order_relaxed)) return {};
      const std::uint64_t k0 = b * band_chunks;
      const std::uint64_t k1 = std::min<std::uint64_t>(batch.chunks.size(), k0 + band_chunks);
      const std::uint64_t r0 = (batch.c0 + k0) * chunk_rows;
      const std::uint64_t r1 = std::min(region_rows, (batch.c0 + k1) * chunk_rows);
      std::span<std::uint8_t> band;
      if (raw_chunks) {
        band = std::span<std::uint8_t>(batch.raw).subspan(static_cast<std::size_t>(k0 * chunk_bytes),
                                                          static_cast<std::size_t>((k1 - k0) * chunk_bytes));
      } else {
        band = raw_buffer((k1 - k0) * chunk_bytes);
      }
      produce(r0, r1, band.first(static_cast<std::size_t>((r1 - r0) * row_bytes)));
      // The last chunk of the dataset may reach past its rows.
      std::fill(band.begin() + static_cast<std::ptrdiff_t>((r1 - r0) * row_bytes), band.end(), 0);
      for (std::uint64_t k = k0; k < k1 && !raw_chunks; ++k) {
        ChunkWork& work = batch.chunks[k];
        const auto chunk = band.subspan(static_cast<std::size_t>((k - k0) * chunk_bytes),
                                        static_cast<std::size_t>(chunk_bytes));
        auto mask = codec::encode_chunk_into(form.pipeline, chunk, work.bytes);
        if (!mask) return fail(chunk_failure(dataset, work.origin, mask.error()));
        work.mask = *mask;
      }
      return {};
    };
  };
  auto store = [&](const Batch& batch) -> Result<void> {
    H5Lock lock;
    for (std::size_t k = 0; k < batch.chunks.size(); ++k) {
      const ChunkWork& work = batch.chunks[k];
      const std::uint8_t* data = raw_chunks ? batch.raw.data() + k * chunk_bytes : work.bytes.data();
      const std::size_t size = raw_chunks ? static_cast<std::size_t>(chunk_bytes) : work.bytes.size();
      if (Result<void> stored = store_chunk(dataset, file, work.mask, work.origin.data(), size, data); !stored) {
        stopped.store(true, std::memory_order_relaxed);
        return stored;
      }
    }
    return {};
  };

  // Two batches take turns: while the caller hands one to the library, the
  // other workers produce and encode the next. A file that broke before the
  // first (in any library call) takes nothing: none of it is produced.
  KB_TRY_VOID(file.check());
  Batch ready, next;
  prepare(ready, 0);
  KB_TRY_VOID(pool.parallel_for(bands_of(ready), encode(ready)));
  for (;;) {
    const std::uint64_t after = ready.c0 + ready.chunks.size();
    if (after >= chunks) return store(ready);
    prepare(next, after);
    Result<void> stored;
    const Result<void> encoded =
        pool.parallel_for_beside(bands_of(next), encode(next), [&] { stored = store(ready); });
    KB_TRY_VOID(stored);
    KB_TRY_VOID(encoded);
    std::swap(ready, next);
  }
}

}  // namespace kestrelbay::hdf5
