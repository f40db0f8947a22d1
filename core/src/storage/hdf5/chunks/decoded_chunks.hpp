#pragma once
// Decoded chunks of packed datasets, whole and row-major, kept for the reads
// of one row of many columns: the bulk readers' reads at an instant.
//
// A packed dataset [rows, slots, e...] is chunked by whole rows, so the
// cells of all its columns at one row lie in one chunk, and a sweep through
// consecutive rows stays in that chunk for chunk_rows reads. A held chunk
// makes those reads copies, with no library call. A read over many datasets
// decodes the chunks it lacks together, in one pass on the codec's workers:
// each fetches a dataset's stored chunks under the library lock and
// inflates them outside it.
//
// A held chunk equals the chunk as the file stored it at the index epoch it
// was decoded at. The backend changes a dataset's values only together with
// its index (a slot taken or freed, a dataset made, rewritten or dropped, a
// rollback), so any other epoch drops every chunk (`sync`).
//
// What is kept: every chunk the last read used, and up to kSpareChunkBytes
// of others, the least recently used going first, so that the few chunks of
// narrow datasets stay between reads at scattered rows while a sweep
// through a wide dataset holds little more than its current chunks. Within
// one read (from `begin_read`) no chunk it uses is dropped; a read that
// needs more than the budget gets no room for the rest (`reserve` answers
// null) and reads those columns another way. A budget of 0 holds nothing.
#include <hdf5.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/chunk_codec.hpp"
#include "storage/hdf5/chunks/decoded_cache.hpp"
#include "types/error.hpp"

namespace kestrelbay::hdf5 {

// 256 MiB of decoded chunks at the most, of which 64 MiB may be chunks the
// last read did not use: as much as the library's own chunk cache of the
// file may hold, which these reads bypass. A store grown by single adds has
// hundreds of narrow datasets, each of a few chunks, and a read at a random
// instant needs one chunk of each: held within those 64 MiB, a store of a
// thousand one-year series is decoded once, not at every instant.
inline constexpr std::uint64_t kDefaultDecodedChunkBytes = 268'435'456;
inline constexpr std::uint64_t kSpareChunkBytes = 64ull << 20;

// How the chunks of a packed dataset hold its rows.
struct RowChunking {
  std::uint64_t rows = 0;        // of the dataset
  std::uint64_t chunk_rows = 0;  // per chunk (the last one may overhang the rows)
  std::uint64_t row_bytes = 0;   // of one row across every slot
  std::uint64_t axes = 0;
  codec::ChunkPipeline pipeline;

  std::uint64_t chunk_bytes() const { return chunk_rows * row_bytes; }
};

// The chunking of `dataset`, a packed dataset of `shape`, when its chunks
// can be decoded here: the direct chunk path serves it and each chunk spans
// whole rows of every slot. None otherwise (the caller reads it through the
// library). Takes the library lock itself.
std::optional<RowChunking> row_chunking(hid_t dataset, const PackedShape& shape);

class DecodedChunks {
 public:
  // A dataset is named by the address of its name in the backend's table of
  // packed datasets, which is stable while the epoch is.
  using Dataset = const std::string*;

  explicit DecodedChunks(std::uint64_t budget = kDefaultDecodedChunkBytes) : budget_(budget) {}

  std::uint64_t budget() const { return budget_; }
  void set_budget(std::uint64_t bytes);
  std::uint64_t held_bytes() const { return held_; }

  // Drops every chunk and form unless they were taken at `epoch`.
  void sync(std::uint64_t epoch);
  void clear();

  // Starts a read: the chunks it finds or reserves stay until the next one.
  void begin_read();
  // Ends it: drops the chunks beyond what is kept (see the top).
  void end_read();

  // Changes whenever the forms are dropped (clear, another epoch): a form
  // taken at one generation stays valid while the generation does.
  std::uint64_t generation() const { return generation_; }
  // The chunking of the dataset as first found at this generation (null:
  // its chunks are not decoded here); `probe` finds it the first time.
  const RowChunking* form(Dataset dataset, const std::function<std::optional<RowChunking>()>& probe);

  // Names one held chunk across reads, so that a reader can go back to the
  // chunk it used last without a lookup: stale once that chunk is dropped.
  struct Handle {
    std::uint32_t slot = UINT32_MAX;
    std::uint64_t serial = 0;
  };

  // The decoded bytes of the dataset's chunk `chunk` (its rows from
  // chunk * chunk_rows, row-major), held or reserved by this read; null when
  // neither. Marks it used by this read; `handle`, when given, names it.
  const std::uint8_t* find(Dataset dataset, std::uint64_t chunk, Handle* handle = nullptr);
  // The bytes of the chunk a handle names, marked used by this read; null
  // when it was dropped since.
  const std::uint8_t* use(Handle handle);
  // The same without marking it: `last` tells whether the last read (the
  // one under way, when one is) used it. A read of chunks the last read all
  // used leaves what is kept as it was, so it need not mark them, nor
  // begin or end.
  const std::uint8_t* peek(Handle handle, bool& last) const {
    if (handle.slot >= slots_.size() || slots_[handle.slot].serial != handle.serial) return nullptr;
    const Entry& entry = slots_[handle.slot];
    last = entry.read == read_;
    return entry.bytes.data.get();
  }
  // Room for the chunk, which decode_reserved fills: null when the budget
  // has no room left without dropping a chunk this read uses. The dataset's
  // form must be known.
  const std::uint8_t* reserve(Dataset dataset, std::uint64_t chunk, Handle* handle = nullptr);
  // Decodes every reserved chunk on the codec's workers, a dataset per task:
  // its stored chunks fetched through the handle `open` gives (under the
  // library lock, which the caller must not hold), then inflated outside
  // it. On failure the reserved chunks are dropped and the first failure
  // (in reservation order) is the answer.
  Result<void> decode_reserved(const std::function<Result<hid_t>(const std::string&)>& open);

 private:
  struct Key {
    Dataset dataset = nullptr;
    std::uint64_t chunk = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<const void*>{}(k.dataset) ^ (k.chunk * 0x9e3779b97f4a7c15ull);
    }
  };
  // A held chunk lives in a slot, which a dropped one leaves for the next;
  // its serial (never 0, never given twice) tells a handle whether the slot
  // still holds the chunk it named.
  // A chunk's bytes, left uninitialised until the decoder writes them all:
  // zeroing them first would cost as much as a copy of every chunk.
  struct Bytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
    void resize(std::size_t n) {
      if (n > capacity) {
        data.reset(new std::uint8_t[n]);
        capacity = n;
      }
      size = n;
    }
  };
  struct Entry {
    Key key;
    Bytes bytes;
    std::uint64_t read = 0;  // the last read that used it
    std::uint64_t serial = 0;
    std::list<std::uint32_t>::iterator place;
  };

  const std::uint8_t* touch(std::uint32_t slot);
  // Drops least recently used chunks of earlier reads while `keep_more`
  // says so; false when it still says so once only this read's chunks are
  // left.
  template <class KeepMore>
  bool drop_while(KeepMore keep_more);
  void drop(std::uint32_t slot);

  std::uint64_t budget_;
  std::uint64_t held_ = 0;
  std::uint64_t this_read_bytes_ = 0;  // held by chunks this read uses
  std::uint64_t read_ = 0;
  std::uint64_t epoch_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t next_serial_ = 1;
  std::vector<Entry> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::unordered_map<Key, std::uint32_t, KeyHash> where_;
  std::list<std::uint32_t> order_;  // most recently used first
  std::unordered_map<Dataset, std::optional<RowChunking>> forms_;
  std::vector<std::uint32_t> reserved_;
  Bytes spare_;  // the bytes of a dropped chunk, for the next one
};

}  // namespace kestrelbay::hdf5
