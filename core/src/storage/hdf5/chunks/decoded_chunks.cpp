/*
 * Keeps decoded chunks of row-chunked datasets in memory under a byte budget, ordered by last use,
 * with each chunk counted to the read that last touched it. A read starts with begin_read, looks
 * chunks up with find or use, reserves buffers for those it misses, has decode_reserved fill them
 * all at once, and closes with end_read. Chunks touched by the current read are not dropped to
 * make room, so their pointers hold while it gathers the rest. reserve needs the dataset's layout,
 * which form must have cached first.
 */
#include "storage/hdf5/chunks/decoded_chunks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "codec/worker_pool.hpp"
#include "storage/hdf5/chunks/chunk_io.hpp"
#include "storage/hdf5/h5_handle.hpp"
#include "types/saturating.hpp"

namespace kestrelbay::hdf5 {

// Answers only when a chunk spans all slots and the full element extents, so that a chunk is a run
// of whole rows; any other layout gives none.
std::optional<RowChunking> row_chunking(hid_t dataset, const PackedShape& shape) {
  if (!direct_chunk_io_enabled()) return std::nullopt;
  H5Lock lock;
  auto form = chunked_form(dataset, shape.dtype);
  if (!form) return std::nullopt;
  const std::size_t axes = 2 + shape.element_shape.size();
  if (form->dims.size() != axes || form->dims[0] != shape.rows || form->dims[1] != shape.slots ||
      form->chunk[1] != shape.slots) {
    return std::nullopt;
  }
  for (std::size_t a = 2; a < axes; ++a) {
    if (form->dims[a] != shape.element_shape[a - 2] || form->chunk[a] != form->dims[a]) return std::nullopt;
  }
  // chunked_form keeps a chunk below 4 GiB, so its row bytes do not overflow.
  RowChunking out;
  out.rows = shape.rows;
  out.chunk_rows = form->chunk[0];
  out.row_bytes = form->element_size;
  // With 4-byte elements and chunks of [64, 8, 3], a row takes 4 * 8 * 3 = 96 bytes; axis 0 is
  // left out because it counts the rows.
  for (std::size_t a = 1; a < axes; ++a) out.row_bytes *= form->chunk[a];
  out.axes = axes;
  out.pipeline = std::move(form->pipeline);
  return out;
}

void DecodedChunks::set_budget(std::uint64_t bytes) {
  budget_ = bytes;
  // A new budget holds at once: the chunks of the last read are kept only
  // within it (no read is under way while it is set).
  ++read_;
  this_read_bytes_ = 0;
  drop_while([&] { return held_ > budget_; });
}

// A changed epoch discards the cached layouts along with the values; an equal one costs nothing.
void DecodedChunks::sync(std::uint64_t epoch) {
  if (epoch == epoch_) return;
  clear();
  epoch_ = epoch;
}

// next_serial_ is not reset here, so a handle from before does not match a slot filled afterwards.
void DecodedChunks::clear() {
  slots_.clear();
  free_slots_.clear();
  where_.clear();
  order_.clear();
  forms_.clear();
  reserved_.clear();
  held_ = 0;
  this_read_bytes_ = 0;
  ++generation_;
}

void DecodedChunks::begin_read() {
  ++read_;
  this_read_bytes_ = 0;
  reserved_.clear();
}

// Trims from the least recently used end until the chunks this read did not touch total at most
// kSpareChunkBytes and the budget holds.
void DecodedChunks::end_read() {
  drop_while([&] { return held_ - this_read_bytes_ > kSpareChunkBytes || held_ > budget_; });
}

// A probe that finds no usable layout is cached too, so it is not repeated until clear. The
// pointer returned lives as long as that cached layout.
const RowChunking* DecodedChunks::form(Dataset dataset, const std::function<std::optional<RowChunking>()>& probe) {
  if (!direct_chunk_io_enabled()) return nullptr;
  auto found = forms_.find(dataset);
  if (found == forms_.end()) found = forms_.emplace(dataset, probe()).first;
  return found->second ? &*found->second : nullptr;
}

const std::uint8_t* DecodedChunks::touch(std::uint32_t slot) {
  Entry& entry = slots_[slot];
  // Only the first touch in a read counts the bytes and moves the chunk to the front. This read's
  // chunks thus stay ahead of all older ones, which drop_while relies on.
  if (entry.read != read_) {
    entry.read = read_;
    this_read_bytes_ += entry.bytes.size;
    order_.splice(order_.begin(), order_, entry.place);
  }
  return entry.bytes.data.get();
}

const std::uint8_t* DecodedChunks::find(Dataset dataset, std::uint64_t chunk, Handle* handle) {
  auto found = where_.find({dataset, chunk});
  if (found == where_.end()) return nullptr;
  if (handle != nullptr) *handle = {found->second, slots_[found->second].serial};
  return touch(found->second);
}

// A slot may have been dropped and refilled since the handle was made; the serial tells the two
// apart.
const std::uint8_t* DecodedChunks::use(Handle handle) {
  if (handle.slot >= slots_.size() || slots_[handle.slot].serial != handle.serial) return nullptr;
  return touch(handle.slot);
}

// Drops from the least recently used end while the condition holds; false means that only chunks
// of the current read, or none, were left to drop.
template <class KeepMore>
bool DecodedChunks::drop_while(KeepMore keep_more) {
  while (keep_more()) {
    if (order_.empty()) return false;
    const std::uint32_t last = order_.back();
    if (slots_[last].read == read_ && read_ != 0) return false;
    drop(last);
  }
  return true;
}

void DecodedChunks::drop(std::uint32_t slot) {
  Entry& entry = slots_[slot];
  held_ -= entry.bytes.size;
  if (entry.read == read_) this_read_bytes_ -= entry.bytes.size;
  order_.erase(entry.place);
  where_.erase(entry.key);
  // The buffer is kept for the next reserve, which can then reuse its memory.
  spare_ = std::move(entry.bytes);
  entry.bytes = {};
  entry.serial = 0;
  free_slots_.push_back(slot);
}

// The buffer returned holds no decoded values until decode_reserved succeeds. The caller must know
// the chunk is absent, since emplace would not replace an existing key.
const std::uint8_t* DecodedChunks::reserve(Dataset dataset, std::uint64_t chunk, Handle* handle) {
  auto form = forms_.find(dataset);
  if (form == forms_.end() || !form->second) return nullptr;
  const std::uint64_t bytes = form->second->chunk_bytes();
  // With a budget of 100, 80 held and 30 needed, older chunks go until at most 70 are held.
  if (bytes > budget_ || !drop_while([&] { return held_ + bytes > budget_; })) return nullptr;
  std::uint32_t slot = 0;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Entry& entry = slots_[slot];
  entry.key = {dataset, chunk};
  entry.bytes = std::move(spare_);
  spare_ = {};
  entry.bytes.resize(static_cast<std::size_t>(bytes));
  entry.read = read_;
  entry.serial = next_serial_++;
  order_.push_front(slot);
  entry.place = order_.begin();
  where_.emplace(entry.key, slot);
  held_ += bytes;
  this_read_bytes_ += bytes;
  reserved_.push_back(slot);
  if (handle != nullptr) *handle = {slot, entry.serial};
  return entry.bytes.data.get();
}

// On failure every reservation is dropped, also those already decoded, and their pointers must not
// be used.
Result<void> DecodedChunks::decode_reserved(const std::function<Result<hid_t>(const std::string&)>& open) {
  if (reserved_.empty()) return {};
  struct Work {
    const RowChunking* form;
    Key key;
    std::uint8_t* bytes;
  };
  // The chunks of one dataset (reservations come dataset by dataset, so
  // they are adjacent) and its handle, opened here: the handle cache is the
  // caller's, not the workers'.
  struct Dataset {
    hid_t handle;
    std::size_t begin, end;
  };
  std::vector<Work> work;
  work.reserve(reserved_.size());
  for (const std::uint32_t slot : reserved_) {
    const Entry& entry = slots_[slot];
    work.push_back({&*forms_.at(entry.key.dataset), entry.key, slots_[slot].bytes.data.get()});
  }
  std::vector<Dataset> datasets;
  auto decoded = [&]() -> Result<void> {
    // Reservations for datasets a, a, b become the ranges [0, 2) and [2, 3).
    for (std::size_t k = 0; k < work.size();) {
      std::size_t end = k;
      while (end < work.size() && work[end].key.dataset == work[k].key.dataset) ++end;
      datasets.push_back({KB_TRY(open(*work[k].key.dataset)), k, end});
      k = end;
    }
    // A worker fetches a dataset's stored chunks under the library lock and
    // inflates them outside it, so that one dataset's lookups overlap with
    // the inflating of others.
    return codec::WorkerPool::shared().parallel_for(datasets.size(), [&](std::size_t d) -> Result<void> {
      thread_local std::vector<StoredChunk> stored;
      const Dataset& dataset = datasets[d];
      stored.resize(dataset.end - dataset.begin);
      for (std::size_t k = dataset.begin; k < dataset.end; ++k) {
        StoredChunk& chunk = stored[k - dataset.begin];
        chunk.origin.assign(static_cast<std::size_t>(work[k].form->axes), 0);
        // Origins are in rows: chunk 3 of 64 rows starts at row 192. The other axes stay 0 because
        // a chunk spans them.
        chunk.origin[0] = work[k].key.chunk * work[k].form->chunk_rows;
        chunk.stored = false;
        chunk.mask = 0;
      }
      KB_TRY_VOID(fetch_stored_chunks(dataset.handle, stored));
      for (std::size_t k = dataset.begin; k < dataset.end; ++k) {
        const Work& w = work[k];
        const StoredChunk& chunk = stored[k - dataset.begin];
        const std::size_t size = static_cast<std::size_t>(w.form->chunk_bytes());
        // A chunk without stored data reads as zeros, and the buffer may be a reused one with old
        // values.
        if (!chunk.stored) {
          std::memset(w.bytes, 0, size);
          continue;
        }
        auto done = codec::decode_chunk(w.form->pipeline, chunk.bytes, chunk.mask, {w.bytes, size});
        if (!done) {
          return fail(CoreError::integrity(fmt::format("dataset {}, chunk at row {}: {}", *w.key.dataset,
                                                       w.key.chunk * w.form->chunk_rows, done.error().message())));
        }
      }
      return {};
    });
  }();
  // reserve has already made these chunks visible to find, so leaving them would serve unfinished
  // values later.
  if (!decoded) {
    // A reserved chunk is this read's, so nothing dropped its slot since.
    for (const std::uint32_t slot : reserved_) drop(slot);
  }
  reserved_.clear();
  return decoded;
}

}  // namespace kestrelbay::hdf5
