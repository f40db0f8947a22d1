#pragma once
// Decoded values of packed datasets, kept in memory under a byte budget.
//
// A packed dataset [rows, slots, e...] is chunked by whole rows, so reading
// one column decodes every chunk of the dataset. The cache decodes a
// dataset's rows once for a window of adjacent columns and keeps them
// column-major (each column's rows contiguous), so that later reads of those
// columns are copies. Callers read in id order, which is column order, so a
// window starts at the column asked for and holds as many columns as the
// budget allows.
//
// A window decoded ahead of a batch read (the columns after the last one the
// batch asked for) keeps each column in a buffer of its own, and the batch
// read that asks for its first columns takes them as they are: the window
// then starts after them. A scan of a dataset in calls of many ids thus
// decodes each column once into the array it ends in, and copies none.
//
// An entry that holds every column of a dataset also serves writes: a write
// of one column patches it in memory and writes every row back as whole
// chunks, which need no decoding first.
//
// An entry always equals the dataset's values in the file: each write to a
// column either goes through the entry or patches it after the file write,
// and a failed write drops it. One entry per dataset; the least recently
// used entries are dropped to make room. The budget is that of the decoded
// values alone (the write budget of pending blocks is separate); 0 turns the
// cache off. The memory returns when the cache (its backend) is destroyed.
#include <hdf5.h>

#include <cstdint>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/hdf5/region.hpp"
#include "types/array.hpp"
#include "types/element_type.hpp"
#include "types/error.hpp"

namespace kestrelbay::hdf5 {

// 256 MiB of decoded values.
inline constexpr std::uint64_t kDefaultDecodedCacheBytes = 268'435'456;

// What the cache needs to know of a packed dataset.
struct PackedShape {
  Dtype dtype{};
  std::uint64_t rows = 0;
  std::uint64_t slots = 0;
  std::span<const std::uint64_t> element_shape;

  // Bytes of one element cell (the dtype times the element extents).
  std::uint64_t cell_bytes() const;
  // Bytes of one column, saturating at 2^64 - 1.
  std::uint64_t column_bytes() const;
};

// Columns first..first+count of one packed dataset, column-major.
class DecodedColumns {
 public:
  std::uint64_t first() const { return first_; }
  std::uint64_t count() const { return count_; }
  bool holds(std::uint64_t column) const { return column >= first_ && column - first_ < count_; }
  bool holds(std::uint64_t column, std::uint64_t n) const {
    return column >= first_ && column - first_ <= count_ && n <= count_ - (column - first_);
  }
  // Holds every column of the dataset.
  bool whole() const { return first_ == 0 && count_ == slots_; }
  // The rows of a held column, each `cell` bytes.
  std::span<const std::uint8_t> column(std::uint64_t c) const;
  std::span<std::uint8_t> column(std::uint64_t c);
  std::uint64_t cell_bytes() const { return cell_; }
  std::uint64_t rows() const { return rows_; }
  std::uint64_t bytes() const;

 private:
  friend class DecodedCache;
  // Makes this the window of columns first..first+count of `dataset`, its
  // values sized (kept when they have the size already) and not yet written:
  // in one block, or in a buffer per column when `per_column`.
  void shape_window(hid_t dataset, const PackedShape& shape, std::uint64_t first, std::uint64_t count,
                    bool per_column = false);

  std::uint64_t first_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t slots_ = 0;
  std::uint64_t rows_ = 0;
  std::uint64_t cell_ = 0;
  std::uint64_t chunk_rows_ = 1;  // rows per chunk of the dataset
  Dtype dtype_{};
  std::vector<std::uint64_t> element_shape_;
  std::uint64_t last_use_ = 0;
  // In the value arena (whole huge pages) when large; written whole by the
  // decoding workers, which also take its first-touch faults in parallel.
  ArrayBytes values_;
  // A window decoded ahead holds its columns here instead, one buffer each
  // (values_ is then empty), so that a read can take them.
  std::vector<ArrayBytes> own_;
};

// The rows of a chunk of the dataset (1 when it is not chunked or the
// library cannot tell).
std::uint64_t chunk_rows_of(hid_t dataset);
// Rows per band of whole rows moved between the file and memory at once
// (about 32 MiB of them): a whole number of chunks, at least one.
std::uint64_t band_rows(std::uint64_t row_bytes, std::uint64_t chunk_rows);

// Columns `columns` (ascending, each below shape.slots) of a packed dataset,
// each with its rows contiguous, decoded in one pass over bands of whole
// rows: the read of many scattered columns, which keeps nothing.
Result<std::vector<std::vector<std::uint8_t>>> read_columns(hid_t dataset, const std::string& name,
                                                            const PackedShape& shape,
                                                            std::span<const std::uint64_t> columns);

// The asked columns (ascending, distinct, each below shape.slots) of one
// dataset of decode_columns_of.
struct ColumnsOf {
  hid_t dataset = H5I_INVALID_HID;
  const std::string* name = nullptr;
  PackedShape shape;
  std::span<const std::uint64_t> columns;
};

// The columns of each dataset decoded straight from its stored chunks into
// buffers of their own, every dataset in one pass over the worker pool
// (decode_packed_columns_of), so that the workers share the chunks of them
// all; none, for a dataset, when the direct chunk path does not serve it.
// Nothing is kept: the read of every column of many narrow datasets, or of
// the last columns of a dataset.
Result<std::vector<std::optional<std::vector<ArrayBytes>>>> decode_columns_of(std::span<const ColumnsOf> datasets);

class DecodedCache {
 public:
  explicit DecodedCache(std::uint64_t budget = kDefaultDecodedCacheBytes) : budget_(budget) {}

  std::uint64_t budget() const { return budget_; }
  // Drops entries until what is held fits the new budget.
  void set_budget(std::uint64_t bytes);
  // The bytes of decoded values held.
  std::uint64_t held_bytes() const { return held_; }
  bool empty() const { return entries_.empty(); }
  // Counts every change of which entries are held and of which columns they
  // hold: an entry found at one count is still there, holding the same
  // columns, while the count stays (its values change only with writes,
  // which change the backend's index epoch).
  std::uint64_t changes() const { return changes_; }

  // Whether a window of at least one column of `shape` fits the budget.
  bool can_hold_column(const PackedShape& shape) const;
  // The most columns of `shape` one window holds (0 when the cache is off).
  std::uint64_t window_columns(const PackedShape& shape) const;
  // Whether every column of `shape` fits the budget.
  bool can_hold_whole(const PackedShape& shape) const;

  // The dataset's entry when it holds columns column..column+n, marked used.
  DecodedColumns* find(const std::string& dataset, std::uint64_t column, std::uint64_t n = 1);
  // The dataset's entry when it holds every column, marked used.
  DecodedColumns* find_whole(const std::string& dataset);

  // Decodes the window of columns around `column` (see the top of this
  // file) from `dataset` and keeps it in place of the dataset's entry. Null
  // when not even one column fits the budget.
  Result<DecodedColumns*> fill_window(hid_t dataset, const std::string& name,
                                      const PackedShape& shape, std::uint64_t column);
  // Columns `columns` (ascending, distinct, each below shape.slots) decoded
  // straight from the stored chunks into their own buffers, in one pass
  // that also decodes the window of columns after the last one asked into
  // the cache (reads go in id order, which is column order, so the next
  // read of the dataset asks for those). Nothing is copied out of the cache.
  // None, having decoded nothing, when the direct chunk path does not serve
  // the dataset (the caller reads it another way).
  // Whether decode_columns_ahead of `columns` decodes a window ahead: some
  // column comes after the last one asked, and one fits the budget.
  bool decodes_ahead(const PackedShape& shape, std::span<const std::uint64_t> columns) const;
  Result<std::optional<std::vector<ArrayBytes>>> decode_columns_ahead(
      hid_t dataset, const std::string& name, const PackedShape& shape, std::span<const std::uint64_t> columns);
  // The buffers of columns `columns` taken out of a window decoded ahead,
  // when they are its first columns, one after another: the window then
  // holds the columns after them (and is dropped once it holds none). None,
  // taking nothing, otherwise.
  std::optional<std::vector<ArrayBytes>> take_front(const std::string& dataset,
                                                    std::span<const std::uint64_t> columns);

  // Keeps every column of the dataset: decoded from `dataset`, or all zero
  // without reading when `fresh` (a dataset just created, every chunk
  // unwritten). Null when the dataset does not fit the budget.
  Result<DecodedColumns*> fill_whole(hid_t dataset, const std::string& name,
                                     const PackedShape& shape, bool fresh);

  // Writes every row of a whole entry back to `dataset`, a band of whole
  // chunks at a time; what it answers is for the caller's handles
  // (region.hpp). On failure the entry is dropped (the file may hold part of
  // the write).
  Result<AfterWrite> write_back(hid_t dataset, const std::string& name, DecodedColumns& entry);

  // After a write of one column that did not go through the entry: copies
  // the written rows into the dataset's entry when it holds the column.
  void patch(const std::string& dataset, std::uint64_t column, std::span<const std::uint8_t> rows);
  void drop(const std::string& dataset);
  void clear();

 private:
  // Drops the least recently used entries until `needed` more bytes fit.
  void make_room(std::uint64_t needed);
  DecodedColumns* store(const std::string& name, DecodedColumns entry);

  std::uint64_t budget_;
  std::uint64_t held_ = 0;
  std::uint64_t clock_ = 0;
  std::uint64_t changes_ = 0;
  std::unordered_map<std::string, DecodedColumns> entries_;
};

}  // namespace kestrelbay::hdf5
