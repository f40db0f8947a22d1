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
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/chunk_codec.hpp"
#include "storage/hdf5/decoded_cache.hpp"
#include "types/error.hpp"

namespace kestrelbay::hdf5 {

// 256 MiB of decoded chunks at the most, of which 16 MiB may be chunks the
// last read did not use.
inline constexpr std::uint64_t kDefaultDecodedChunkBytes = 268'435'456;
inline constexpr std::uint64_t kSpareChunkBytes = 16ull << 20;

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

  // The chunking of the dataset as first found at this epoch; `probe` finds
  // it the first time.
  const std::optional<RowChunking>& form(Dataset dataset, const std::function<std::optional<RowChunking>()>& probe);

  // The decoded bytes of the dataset's chunk `chunk` (its rows from
  // chunk * chunk_rows, row-major), held or reserved by this read; null when
  // neither. Marks it used by this read.
  const std::uint8_t* find(Dataset dataset, std::uint64_t chunk);
  // Room for the chunk, which decode_reserved fills: null when the budget
  // has no room left without dropping a chunk this read uses. The dataset's
  // form must be known.
  const std::uint8_t* reserve(Dataset dataset, std::uint64_t chunk);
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
  struct Entry {
    std::vector<std::uint8_t> bytes;
    std::uint64_t read = 0;  // the last read that used it
    std::list<Key>::iterator place;
  };

  // Drops least recently used chunks of earlier reads while `keep_more`
  // says so; false when it still says so once only this read's chunks are
  // left.
  template <class KeepMore>
  bool drop_while(KeepMore keep_more);
  void drop(std::unordered_map<Key, Entry, KeyHash>::iterator at);

  std::uint64_t budget_;
  std::uint64_t held_ = 0;
  std::uint64_t this_read_bytes_ = 0;  // held by chunks this read uses
  std::uint64_t read_ = 0;
  std::uint64_t epoch_ = 0;
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::list<Key> order_;  // most recently used first
  std::unordered_map<Dataset, std::optional<RowChunking>> forms_;
  std::vector<Key> reserved_;
  std::vector<std::uint8_t> spare_;  // the bytes of a dropped chunk, for the next one
};

}  // namespace kestrelbay::hdf5
