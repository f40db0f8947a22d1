#pragma once
// Direct chunk I/O: regions of chunked datasets read and written as stored
// chunks, with the shuffle and deflate of their filter pipeline done by the
// project's own codec on the worker pool, outside the library lock. Only the
// library calls (chunk lookups, raw chunk reads and writes) run under the
// lock, one batch of chunks at a time so that memory stays bounded.
//
// The file is the same either way: chunks carry the dataset's own pipeline
// and filter mask, so the library reads them back through its filters, and
// chunks the library wrote are decoded here.
//
// A filtered chunk written here must not be read through the dataset object
// the write used: HDF5 1.10 keeps, for the open dataset, the last chunk it
// looked up, and a direct write records there the filter mask its own
// lookup found (0 for a new chunk or one in the library's chunk cache, else
// the old chunk's), not the mask written. The file is right, but lookups of
// that chunk through the open dataset (H5Dread, H5Dread_chunk, the reads
// here) may take the wrong mask until the dataset is closed: a chunk stored
// with its deflate skipped is then inflated and the read fails, and a
// deflated chunk taken for a raw one reads as wrong values. So after a write
// here to a dataset with filters, failed or not, the caller closes every
// handle of the dataset before it is used again (writes_stale_handles).
// Without filters the mask means nothing and the handle stays good.
#include <hdf5.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/chunk_codec.hpp"
#include "storage/hdf5/journal/journal_driver.hpp"
#include "storage/hdf5/region.hpp"
#include "types/element_type.hpp"
#include "types/error.hpp"

namespace kestrelbay::hdf5 {

// What the direct path needs of a dataset.
struct ChunkedForm {
  std::vector<std::uint64_t> dims;   // current extents
  std::vector<std::uint64_t> chunk;  // chunk extents
  std::size_t element_size = 0;
  codec::ChunkPipeline pipeline;
  bool writable = false;  // every filter may be skipped per chunk, as the codec may
};

// The form of `dataset` when its regions can go through the direct path:
// chunked, stored with exactly the memory type of `dtype`, a pipeline of
// none, [deflate] or [shuffle, deflate], and a zero fill value. None for any
// other dataset (the library's own path serves it). The caller holds the
// library lock.
std::optional<ChunkedForm> chunked_form(hid_t dataset, Dtype dtype);

// Whether a direct write to a dataset of this form leaves the handles open
// at the time misreading what it wrote (see the top): it has filters.
bool writes_stale_handles(const ChunkedForm& form);

// Whether the direct path pays for `selection`: the region holds at least
// half of the bytes of the chunks it touches. A thin region (one column of
// many) is better served by the library's chunk cache, which keeps decoded
// chunks between calls.
bool direct_pays(const ChunkedForm& form, const RegionSelection& selection);

// Reads the region into `out` (its row-major bytes; exactly the region's
// size). Chunks never written read as zeros. Takes the library lock itself.
Result<void> read_chunked_region(hid_t dataset, const ChunkedForm& form,
                                 const RegionSelection& selection, std::span<std::uint8_t> out);

// Writes the region from `in` (its row-major bytes). A chunk the region covers
// in part is read, decoded and merged first. Requires form.writable. Takes
// the library lock itself. See the top for the handles afterwards.
Result<void> write_chunked_region(hid_t dataset, const ChunkedForm& form,
                                  const RegionSelection& selection,
                                  std::span<const std::uint8_t> in);

// Whether write_produced_rows serves `selection`: every chunk holds all of
// each axis but the first (as packed datasets' chunks do), and the region
// starts at a chunk boundary and ends at one or at the extents, so that it
// is made of whole chunks of consecutive rows.
bool rows_fill_chunks(const ChunkedForm& form, const RegionSelection& selection);

// Writes the region from `produce`, chunk by chunk, without ever holding it
// whole: rows are produced in bands of a few chunks on the pool's workers and
// encoded there, and at most about `batch_bytes` of raw chunk bytes (at least
// one band) wait encoded for the library at a time. Requires form.writable
// and rows_fill_chunks. Takes the library lock itself. See the top for the
// handles afterwards.
Result<void> write_produced_rows(hid_t dataset, const ChunkedForm& form,
                                 const RegionSelection& selection, std::uint64_t batch_bytes,
                                 const RowFill& produce);

// One chunk as the file stores it.
struct StoredChunk {
  std::vector<hsize_t> origin;  // element coordinates of the chunk
  bool stored = false;          // the file holds this chunk (false: never written)
  std::vector<std::uint8_t> bytes;
  std::uint32_t mask = 0;       // filter mask
};

// Fetches the stored form of every chunk of `chunks` (by origin): finds
// them under one hold of the library lock, which it takes itself, and reads
// the bytes that their file holds in place after releasing it (see
// RawReadDeferral), so that other threads' lookups proceed meanwhile.
Result<void> fetch_stored_chunks(hid_t dataset, std::span<StoredChunk> chunks);

// Hands encoded chunks (their origin, bytes and mask) to the library under
// one hold of its lock, which it takes itself; stops at the first failure,
// of the library or of the file (`file`, which the library does not see).
// See the top for the handles afterwards.
Result<void> store_encoded_chunks(hid_t dataset, const FileFailureCheck& file,
                                  std::span<const StoredChunk> chunks);

// fetch_stored_chunks in two steps, so that a thread can start the disk on
// one batch of chunks while it works on another: `find` looks the chunks up
// (and reads those whose reads the driver does not defer), `advise` asks the
// kernel to start reading the rest, `read` reads them. The chunks must stay
// in place from `find` to `read`.
class ChunkFetch {
 public:
  Result<void> find(hid_t dataset, std::span<StoredChunk> chunks);
  void advise() const;
  Result<void> read();

 private:
  hid_t dataset_ = H5I_INVALID_HID;
  std::span<StoredChunk> chunks_;
  std::vector<DeferredRead> reads_;
  std::vector<std::span<std::uint8_t>> outs_;
  std::vector<std::size_t> at_;  // the chunk of each deferred read
};

// Whether the region routines take the direct path where it applies (on by
// default). Benchmarks and tests switch it off to compare with the library's
// own filters.
bool direct_chunk_io_enabled();
void set_direct_chunk_io(bool enabled);

}  // namespace kestrelbay::hdf5
