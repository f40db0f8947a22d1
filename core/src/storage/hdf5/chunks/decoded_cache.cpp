/*
 * Keeps decoded columns of packed datasets in memory under a byte budget, evicting the least
 * recently used dataset first. A fill tries the chunk decoder (decode_packed_columns) and, when
 * that declines, reads bands of whole rows and picks or transposes the cells into columns. An
 * entry covers consecutive columns of one dataset and stores them either as one block (values_) or
 * as one buffer per column (own_); bytes() and column() tell the two apart by whether own_ is
 * empty. held_ must equal the sum of the entries' bytes(), so it is adjusted wherever an entry
 * arrives, shrinks or leaves, and room is made before new buffers are allocated. Pointers returned
 * to entries last only until a later call evicts, replaces or drops them.
 */
#include "storage/hdf5/chunks/decoded_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "codec/worker_pool.hpp"
#include "storage/hdf5/h5_handle.hpp"
#include "storage/hdf5/layout.hpp"
#include "storage/hdf5/packed_columns.hpp"
#include "storage/hdf5/region.hpp"
#include "types/fixed_size.hpp"

namespace kestrelbay::hdf5 {

namespace {

// Rows are moved between the file and an entry in bands of about this many
// bytes of whole rows: large enough to keep a parallel codec busy, small
// enough to stay a modest addition to the budget.
constexpr std::uint64_t kBandTargetBytes = 32ull << 20;
// Rows per step of the transposition, so that the rows of a column it
// touches stay in the processor's cache across columns.
constexpr std::uint64_t kTileRows = 64;

// N of 0 stands for a size known only at run time, passed in `n`; otherwise `n` is ignored and the
// constant lets memcpy become a plain load and store.
template <std::size_t N>
void copy_cell(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t n) {
  std::memcpy(dst, src, N != 0 ? N : n);
}

using CellCopy = void (*)(std::uint8_t*, const std::uint8_t*, std::uint64_t);
// Lets read_columns choose the copy for its cell size once per call and then use it for each cell.
template <std::size_t N> struct CopyPick { static constexpr CellCopy f = copy_cell<N>; };

// The loops of transpose_band for cells of N bytes (0: `cell` bytes, known
// at run time), so that each cell's copy is inlined.
template <std::size_t N, bool kToEntry>
void transpose_cells(std::uint8_t* band, std::uint64_t n, std::uint64_t slots, std::uint8_t* columns,
                     std::uint64_t first, std::uint64_t count, std::uint64_t rows, std::uint64_t r0,
                     std::uint64_t cell) {
  const std::uint64_t size = N != 0 ? N : cell;
  // Within a tile the columns are the outer loop, so the same few rows of the band are revisited
  // for each column while they are still cached. The last tile may be shorter: n = 150 gives rows
  // 0..64, 64..128 and 128..150.
  for (std::uint64_t t0 = 0; t0 < n; t0 += kTileRows) {
    const std::uint64_t t1 = std::min(n, t0 + kTileRows);
    for (std::uint64_t k = 0; k < count; ++k) {
      // The two sides are indexed differently. The entry holds just its own `count` columns, each
      // `rows` cells long, so with rows = 1000, r0 = 200, k = 2 and 4-byte cells the column's part
      // starts at (2 * 1000 + 200) * 4 = 8800. The band holds all slots but only its own rows, so
      // there the slot is first + k and rows count from 0.
      std::uint8_t* column = columns + (k * rows + r0) * size;
      std::uint8_t* cells = band + (first + k) * size;
      for (std::uint64_t r = t0; r < t1; ++r) {
        std::uint8_t* in_band = cells + r * slots * size;
        std::uint8_t* in_column = column + r * size;
        if constexpr (kToEntry) {
          std::memcpy(in_column, in_band, N != 0 ? N : size);
        } else {
          std::memcpy(in_band, in_column, N != 0 ? N : size);
        }
      }
    }
  }
}

// Turns the run-time cell size into a template argument, once per band instead of once per cell.
// Sizes outside the list, such as 12 or 16, go through N = 0 and carry their size in `cell`.
template <bool kToEntry>
void transpose_cells_of(std::uint8_t* band, std::uint64_t n, std::uint64_t slots, std::uint8_t* columns,
                        std::uint64_t first, std::uint64_t count, std::uint64_t rows, std::uint64_t r0,
                        std::uint64_t cell) {
  switch (cell) {
    case 1: return transpose_cells<1, kToEntry>(band, n, slots, columns, first, count, rows, r0, cell);
    case 2: return transpose_cells<2, kToEntry>(band, n, slots, columns, first, count, rows, r0, cell);
    case 4: return transpose_cells<4, kToEntry>(band, n, slots, columns, first, count, rows, r0, cell);
    case 8: return transpose_cells<8, kToEntry>(band, n, slots, columns, first, count, rows, r0, cell);
    default: return transpose_cells<0, kToEntry>(band, n, slots, columns, first, count, rows, r0, cell);
  }
}

// Moves cells between a band of whole rows, row-major [n, slots, cell], and
// the columns of an entry, column-major, for the band's rows r0..r0+n.
// `to_entry` picks the direction.
void transpose_band(std::uint8_t* band, std::uint64_t n, std::uint64_t slots, std::uint8_t* columns,
                    std::uint64_t first, std::uint64_t count, std::uint64_t rows, std::uint64_t r0,
                    std::uint64_t cell, bool to_entry) {
  if (to_entry) {
    transpose_cells_of<true>(band, n, slots, columns, first, count, rows, r0, cell);
  } else {
    transpose_cells_of<false>(band, n, slots, columns, first, count, rows, r0, cell);
  }
}

// Reads the dataset in bands of whole rows, handing each band (row-major,
// its first row and its row count) to `take`.
template <class Take>
Result<void> for_each_band(hid_t dataset, const std::string& name, const PackedShape& shape,
                           std::uint64_t chunk_rows, Take take) {
  const std::uint64_t row_bytes = shape.slots * shape.cell_bytes();
  // Bands start at row 0 and advance by a multiple of the chunk rows, so no chunk straddles two
  // bands and has to be decoded for both.
  const std::uint64_t step = band_rows(row_bytes, chunk_rows);
  std::vector<std::uint8_t> band;
  for (std::uint64_t r0 = 0; r0 < shape.rows; r0 += step) {
    const std::uint64_t r1 = std::min(shape.rows, r0 + step);
    // Empties the band but keeps its capacity. The buffer is used again for the next band, so
    // `take` must not hold on to the pointer it gets.
    band.clear();
    KB_TRY_VOID(read_region_into(dataset, shape.dtype,
                                 block_selection(r0, r1, 0, shape.slots, shape.element_shape), band));
    // `take` walks the band by computed offsets without checking its length, so a short read has
    // to stop here or it would read past the end.
    if (band.size() != (r1 - r0) * row_bytes) {
      return fail(CoreError::integrity(fmt::format("dataset {} read {} bytes for rows {}..{} of {} bytes each",
                                                   name, band.size(), r0, r1, row_bytes)));
    }
    take(band.data(), r0, r1 - r0);
  }
  return {};
}

}  // namespace

// Rows per chunk along the first axis. A dataset that isn't chunked, or whose layout can't be
// queried, counts as 1 row per chunk, so the result is never 0 and band_rows can divide by it.
std::uint64_t chunk_rows_of(hid_t dataset) {
  H5Lock lock;
  H5Id dcpl(H5Dget_create_plist(dataset));
  if (!dcpl || H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return 1;
  // With room for 0 extents, the call only returns the rank, which sizes the vector for the second
  // call.
  const int rank = H5Pget_chunk(dcpl.get(), 0, nullptr);
  if (rank <= 0) return 1;
  std::vector<hsize_t> chunk(static_cast<std::size_t>(rank));
  if (H5Pget_chunk(dcpl.get(), rank, chunk.data()) < 0 || chunk[0] == 0) return 1;
  return chunk[0];
}

// Rounds the target down to whole chunks, but never below one chunk. Rows of 4096 bytes give 32
// MiB / 4096 = 8192 rows; with chunks of 1000 rows that becomes 8 * 1000 = 8000. A chunk taller
// than the target is taken whole, so the band then exceeds it. `chunk_rows` must not be 0; a row
// of 0 bytes is counted as 1.
std::uint64_t band_rows(std::uint64_t row_bytes, std::uint64_t chunk_rows) {
  const std::uint64_t rows = std::max<std::uint64_t>(kBandTargetBytes / std::max<std::uint64_t>(row_bytes, 1), 1);
  return std::max<std::uint64_t>(rows / chunk_rows, 1) * chunk_rows;
}

// Returns the asked columns in the order asked, each as its own buffer, without touching the
// cache.
Result<std::vector<std::vector<std::uint8_t>>> read_columns(hid_t dataset, const std::string& name,
                                                            const PackedShape& shape,
                                                            std::span<const std::uint64_t> columns) {
  const std::uint64_t cell = shape.cell_bytes();
  const std::uint64_t column_bytes = shape.column_bytes();
  std::vector<std::vector<std::uint8_t>> out(columns.size());
  // Sized on the workers, which share the zeroing and first-touch faults.
  constexpr std::size_t kColumnsPerTask = 64;
  // The task count is rounded up: 130 columns make 3 tasks, for 0..64, 64..128 and 128..130. Each
  // task resizes different vectors, so the workers need no lock.
  KB_TRY_VOID(codec::WorkerPool::shared().parallel_for(
      (out.size() + kColumnsPerTask - 1) / kColumnsPerTask, [&](std::size_t t) -> Result<void> {
        const std::size_t end = std::min(out.size(), (t + 1) * kColumnsPerTask);
        for (std::size_t k = t * kColumnsPerTask; k < end; ++k) out[k].resize(column_bytes);
        return {};
      }));
  std::vector<ColumnTarget> targets(columns.size());
  // The targets point into the buffers of `out`, which therefore must not be resized from here on.
  for (std::size_t k = 0; k < columns.size(); ++k) targets[k] = {columns[k], out[k].data()};
  // False means the decoder doesn't serve this dataset, not that it failed; an error has already
  // returned through KB_TRY. The bands below then fill the same buffers.
  if (KB_TRY(decode_packed_columns(dataset, name, shape, targets))) return out;
  const CellCopy copy = for_fixed_size<CopyPick>(cell);
  KB_TRY_VOID(for_each_band(dataset, name, shape, chunk_rows_of(dataset),
                            [&](const std::uint8_t* band, std::uint64_t r0, std::uint64_t n) {
                              for (std::size_t k = 0; k < columns.size(); ++k) {
                                std::uint8_t* to = out[k].data() + r0 * cell;
                                // In the band a column's cells lie one whole row apart
                                // (shape.slots * cell), while in the output they are adjacent.
                                const std::uint8_t* from = band + columns[k] * cell;
                                for (std::uint64_t r = 0; r < n; ++r) {
                                  copy(to + r * cell, from + r * shape.slots * cell, cell);
                                }
                              }
                            }));
  return out;
}

// Decodes columns of several datasets in a single call to the decoder. The result has one element
// per dataset, in order: its columns, or nullopt where the decoder declined and the caller has to
// read them another way. An error fails the whole batch.
Result<std::vector<std::optional<std::vector<ArrayBytes>>>> decode_columns_of(std::span<const ColumnsOf> datasets) {
  // Arena buffers, one after another, so that the decode's first touches
  // fault in whole huge pages (and on the workers, which write them).
  std::vector<std::vector<ArrayBytes>> buffers(datasets.size());
  std::vector<std::vector<ColumnTarget>> targets(datasets.size());
  std::vector<PackedDecode> decodes(datasets.size());
  for (std::size_t d = 0; d < datasets.size(); ++d) {
    const ColumnsOf& of = datasets[d];
    const std::uint64_t column_bytes = of.shape.column_bytes();
    buffers[d].reserve(of.columns.size());
    targets[d].reserve(of.columns.size());
    for (const std::uint64_t c : of.columns) {
      buffers[d].push_back(ArrayBytes::for_writing(column_bytes));
      targets[d].push_back({c, buffers[d].back().data()});
    }
    decodes[d] = {of.dataset, of.name, of.shape, targets[d]};
  }
  const std::vector<bool> served = KB_TRY(decode_packed_columns_of(decodes));
  std::vector<std::optional<std::vector<ArrayBytes>>> out(datasets.size());
  for (std::size_t d = 0; d < datasets.size(); ++d) {
    // The buffers of a dataset that wasn't served are left behind and freed on return, since their
    // contents were not filled.
    if (served[d]) out[d] = std::move(buffers[d]);
  }
  return out;
}

// An element type of 4 bytes with element shape [3, 2] gives 24; an empty shape gives the size of
// the type alone. The product saturates instead of wrapping, so an absurd shape compares as too
// large for the budget and not as small.
std::uint64_t PackedShape::cell_bytes() const {
  std::uint64_t cell = dtype.size();
  for (auto e : element_shape) cell = saturating_mul(cell, e);
  return cell;
}

std::uint64_t PackedShape::column_bytes() const { return saturating_mul(rows, cell_bytes()); }

// Sets the entry's extents and gets its buffers, without filling them: the caller has to write
// each cell before the entry is used. `per_column` picks separate buffers, which take_front can
// later give away one by one; otherwise there is one block, column after column.
void DecodedColumns::shape_window(hid_t dataset, const PackedShape& shape, std::uint64_t first,
                                  std::uint64_t count, bool per_column) {
  first_ = first;
  count_ = count;
  slots_ = shape.slots;
  rows_ = shape.rows;
  cell_ = shape.cell_bytes();
  dtype_ = shape.dtype;
  element_shape_.assign(shape.element_shape.begin(), shape.element_shape.end());
  // Takes the library lock. The value is kept for the band reads of fill_window.
  chunk_rows_ = chunk_rows_of(dataset);
  if (per_column) {
    values_ = ArrayBytes();
    own_.clear();
    own_.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k) {
      own_.push_back(ArrayBytes::for_writing(static_cast<std::size_t>(shape.column_bytes())));
    }
    return;
  }
  own_.clear();
  // A plain product is enough because callers take `count` from window_columns or after
  // can_hold_whole, which keep it within the budget.
  const std::uint64_t bytes = count * shape.column_bytes();
  // A block of the right size, such as the one fill_window passes on from the old entry, is reused
  // with its old contents still in it.
  if (values_.size() != bytes) values_ = ArrayBytes::for_writing(static_cast<std::size_t>(bytes));
}

std::uint64_t DecodedColumns::bytes() const {
  return own_.empty() ? values_.size() : count_ * rows_ * cell_;
}

// `c` is the column's number in the dataset, not in the entry: with first_ = 10, column 12 is the
// third one held. The range isn't checked here, so callers make sure through find() that the entry
// holds it.
std::span<const std::uint8_t> DecodedColumns::column(std::uint64_t c) const {
  const std::uint64_t size = rows_ * cell_;
  if (!own_.empty()) return own_[c - first_].span();
  return {values_.data() + (c - first_) * size, static_cast<std::size_t>(size)};
}

std::span<std::uint8_t> DecodedColumns::column(std::uint64_t c) {
  const std::uint64_t size = rows_ * cell_;
  if (!own_.empty()) return own_[c - first_].span();
  return {values_.data() + (c - first_) * size, static_cast<std::size_t>(size)};
}

// A smaller budget takes effect at once, evicting entries until the rest fit.
void DecodedCache::set_budget(std::uint64_t bytes) {
  budget_ = bytes;
  make_room(0);
}

bool DecodedCache::can_hold_column(const PackedShape& shape) const {
  return budget_ > 0 && shape.slots > 0 && shape.column_bytes() <= budget_;
}

// How many columns one entry may hold: a budget of 100 MiB and columns of 8 MiB give 12, or all
// slots if there are fewer. A dataset without rows has columns of 0 bytes, which would divide by
// zero, so it gets all its slots.
std::uint64_t DecodedCache::window_columns(const PackedShape& shape) const {
  if (!can_hold_column(shape)) return 0;
  const std::uint64_t column_bytes = shape.column_bytes();
  return column_bytes == 0 ? shape.slots : std::min(shape.slots, budget_ / column_bytes);
}

bool DecodedCache::can_hold_whole(const PackedShape& shape) const {
  return budget_ > 0 && shape.slots > 0 && saturating_mul(shape.column_bytes(), shape.slots) <= budget_;
}

// A hit also stamps the entry as the most recently used, so even a lookup changes the order of
// eviction. Null means that the dataset has no entry or that its window doesn't hold the asked
// columns.
DecodedColumns* DecodedCache::find(const std::string& dataset, std::uint64_t column, std::uint64_t n) {
  auto found = entries_.find(dataset);
  if (found == entries_.end() || !found->second.holds(column, n)) return nullptr;
  found->second.last_use_ = ++clock_;
  return &found->second;
}

DecodedColumns* DecodedCache::find_whole(const std::string& dataset) {
  auto found = entries_.find(dataset);
  if (found == entries_.end() || !found->second.whole()) return nullptr;
  found->second.last_use_ = ++clock_;
  return &found->second;
}

// Evicts the oldest entries until `needed` more bytes fit. held_ > budget_ is tested first because
// budget_ - held_ is unsigned and would wrap. With a budget of 100 and 80 held, a need of 30
// exceeds the 20 left and evicts. A need above the whole budget empties the cache and still
// returns, so callers check the size beforehand.
void DecodedCache::make_room(std::uint64_t needed) {
  while (!entries_.empty() && (held_ > budget_ || needed > budget_ - held_)) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (oldest == entries_.end() || it->second.last_use_ < oldest->second.last_use_) oldest = it;
    }
    held_ -= oldest->second.bytes();
    entries_.erase(oldest);
    ++changes_;
  }
}

// The old entry of the same name goes first, so that its bytes are neither counted twice nor cause
// others to be evicted. Sizes are read before the move, which leaves `entry` empty.
DecodedColumns* DecodedCache::store(const std::string& name, DecodedColumns entry) {
  drop(name);
  make_room(entry.bytes());
  held_ += entry.bytes();
  entry.last_use_ = ++clock_;
  ++changes_;
  auto [it, inserted] = entries_.insert_or_assign(name, std::move(entry));
  return &it->second;
}

// Replaces the dataset's entry by a window that includes `column`. A null result is no error: the
// column doesn't fit the budget or doesn't exist, and the old entry is then left alone.
Result<DecodedColumns*> DecodedCache::fill_window(hid_t dataset, const std::string& name,
                                                  const PackedShape& shape, std::uint64_t column) {
  if (!can_hold_column(shape) || column >= shape.slots) return nullptr;
  const std::uint64_t column_bytes = shape.column_bytes();
  const std::uint64_t width = window_columns(shape);
  // Starts at the asked column; a window that would run past the last
  // column reaches back instead, so that it is as wide as the budget allows.
  const std::uint64_t end = column + std::min(width, shape.slots - column);
  // With 10 slots and a width of 4, column 3 gives 3..7, while column 8 gives end = 8 + min(4, 2)
  // = 10 and first = 6, so 6..10.
  const std::uint64_t first = end - width;
  // The dataset's old entry gives its room, and its memory when that is
  // large enough, to the new one.
  DecodedColumns entry;
  if (auto old = entries_.find(name); old != entries_.end()) {
    // Done by hand instead of through drop(), which would free the block. The bytes are subtracted
    // before the move, since bytes() reads the size of values_. If the decode below fails, the
    // dataset is simply no longer cached.
    held_ -= old->second.bytes();
    if (old->second.values_.size() == width * column_bytes) entry.values_ = std::move(old->second.values_);
    entries_.erase(old);
    ++changes_;
  }
  make_room(width * column_bytes);
  entry.shape_window(dataset, shape, first, width);

  std::vector<ColumnTarget> targets(width);
  for (std::uint64_t k = 0; k < width; ++k) targets[k] = {first + k, entry.values_.data() + k * column_bytes};
  // When the decoder declines, whole rows are read and only the window's columns are kept from
  // them.
  if (!KB_TRY(decode_packed_columns(dataset, name, shape, targets))) {
    KB_TRY_VOID(for_each_band(dataset, name, shape, entry.chunk_rows_,
                              [&](std::uint8_t* band, std::uint64_t r0, std::uint64_t n) {
                                transpose_band(band, n, shape.slots, entry.values_.data(), first, width,
                                               shape.rows, r0, entry.cell_, true);
                              }));
  }
  return store(name, std::move(entry));
}

// Looks only at the last asked column, taking it as the highest. An empty request sets `next` to
// the slot count and so answers no.
bool DecodedCache::decodes_ahead(const PackedShape& shape, std::span<const std::uint64_t> columns) const {
  const std::uint64_t next = columns.empty() ? shape.slots : columns.back() + 1;
  return next < shape.slots && can_hold_column(shape);
}

// Returns the asked columns in buffers the caller owns and caches the columns that follow them. On
// nullopt nothing was decoded, and the dataset's old entry may already be gone.
Result<std::optional<std::vector<ArrayBytes>>> DecodedCache::decode_columns_ahead(
    hid_t dataset, const std::string& name, const PackedShape& shape, std::span<const std::uint64_t> columns) {
  const std::uint64_t column_bytes = shape.column_bytes();
  // Arena buffers, one after another, so that the decode's first touches
  // fault in whole huge pages (and on the workers, which write them).
  std::vector<ArrayBytes> out;
  out.reserve(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k) out.push_back(ArrayBytes::for_writing(column_bytes));
  std::vector<ColumnTarget> targets(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k) targets[k] = {columns[k], out[k].data()};

  // The window after the last asked column: its cells come out of the same
  // inflated chunks, so it costs their unshuffle alone.
  DecodedColumns ahead;
  if (decodes_ahead(shape, columns)) {
    const std::uint64_t next = columns.back() + 1;
    const std::uint64_t width = std::min(window_columns(shape), shape.slots - next);
    // The old entry leaves and room is made before the window is allocated, so that the two don't
    // add up. The buffers of the asked columns belong to the caller and are not charged to the
    // budget.
    drop(name);
    make_room(width * column_bytes);
    ahead.shape_window(dataset, shape, next, width, true);
    // The window's targets follow the asked ones in the same list, so a single decoder call fills
    // both.
    for (std::uint64_t k = 0; k < width; ++k) targets.push_back({next + k, ahead.own_[k].data()});
  }
  if (!KB_TRY(decode_packed_columns(dataset, name, shape, targets))) return std::nullopt;
  // count_ is above 0 only if a window was set up above.
  if (ahead.count_ > 0) store(name, std::move(ahead));
  return out;
}

// Gives away the first columns of an entry without copying them. The request has to match the
// front of the window exactly: with columns 8..14 held, asking for 8, 9, 10 succeeds and leaves
// 11..14, while 9, 10 gets nullopt. Entries stored as one block can't be split and are refused.
std::optional<std::vector<ArrayBytes>> DecodedCache::take_front(const std::string& dataset,
                                                                std::span<const std::uint64_t> columns) {
  auto found = entries_.find(dataset);
  if (found == entries_.end() || columns.empty()) return std::nullopt;
  DecodedColumns& entry = found->second;
  if (entry.own_.empty() || columns.size() > entry.count_) return std::nullopt;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (columns[k] != entry.first_ + k) return std::nullopt;
  }
  // Taken before the buffers move, because held_ is lowered by the difference once the entry has
  // shrunk.
  const std::uint64_t before = entry.bytes();
  std::vector<ArrayBytes> taken;
  taken.reserve(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k) taken.push_back(std::move(entry.own_[k]));
  // Removing the emptied buffers and advancing first_ go together: column() finds a buffer by c -
  // first_.
  entry.own_.erase(entry.own_.begin(), entry.own_.begin() + static_cast<std::ptrdiff_t>(columns.size()));
  entry.first_ += columns.size();
  entry.count_ -= columns.size();
  ++changes_;
  held_ -= before - entry.bytes();
  // An entry with no buffers left would pass for a block entry, so it is removed. Its bytes have
  // already left held_.
  if (entry.count_ == 0) entries_.erase(found);
  return taken;
}

// Gets an entry that holds all columns as one block, or null if they exceed the budget. With
// `fresh` the file isn't read and the columns start as zeros, replacing what was cached; otherwise
// a whole entry is reused or the window is filled from column 0.
Result<DecodedColumns*> DecodedCache::fill_whole(hid_t dataset, const std::string& name,
                                                 const PackedShape& shape, bool fresh) {
  if (!can_hold_whole(shape)) return nullptr;
  if (!fresh) {
    if (auto* held = find_whole(name)) return held;
    DecodedColumns* entry = KB_TRY(fill_window(dataset, name, shape, 0));
    if (entry == nullptr || !entry->whole()) {
      drop(name);
      return nullptr;
    }
    return entry;
  }
  drop(name);
  make_room(shape.slots * shape.column_bytes());
  DecodedColumns entry;
  entry.shape_window(dataset, shape, 0, shape.slots);
  // Columns the caller never sets are then written back as zeros, not as whatever the buffer held.
  if (!entry.values_.empty()) std::memset(entry.values_.data(), 0, entry.values_.size());
  return store(name, std::move(entry));
}

// Writes all rows of the dataset from an entry that must be whole and stored as one block, since
// the transposition reads values_ from column 0 on. Each call of the callback only reads the entry
// and fills its own `out`, so several may run at once.
Result<AfterWrite> DecodedCache::write_back(hid_t dataset, const std::string& name, DecodedColumns& entry) {
  const std::uint64_t slots = entry.slots_;
  // Rows are transposed out of the columns as the chunks are written, on the
  // codec's workers when it has several, and never as a whole copy.
  auto written = write_region_by_rows(
      dataset, entry.dtype_, block_selection(0, entry.rows_, 0, slots, entry.element_shape_),
      kBandTargetBytes, [&](std::uint64_t r0, std::uint64_t r1, std::span<std::uint8_t> out) {
        transpose_band(out.data(), r1 - r0, slots, entry.values_.data(), 0, slots, entry.rows_, r0,
                       entry.cell_, false);
      });
  // After a failure the file may hold part of the rows, so the entry is dropped. `entry` refers to
  // that same cached object and must not be used afterwards.
  if (!written) drop(name);
  return written;
}

// Brings a cached column in line with new values; it doesn't write the file. If the column isn't
// cached there is nothing to do. A length other than the cached column's means the entry no longer
// fits the dataset, so all of it is dropped.
void DecodedCache::patch(const std::string& dataset, std::uint64_t column,
                         std::span<const std::uint8_t> rows) {
  DecodedColumns* entry = find(dataset, column);
  if (entry == nullptr) return;
  auto target = entry->column(column);
  if (rows.size() != target.size()) {
    drop(dataset);
    return;
  }
  std::copy(rows.begin(), rows.end(), target.begin());
}

// Does nothing for a dataset without an entry, and changes_ then stays as it was.
void DecodedCache::drop(const std::string& dataset) {
  auto found = entries_.find(dataset);
  if (found == entries_.end()) return;
  held_ -= found->second.bytes();
  entries_.erase(found);
  ++changes_;
}

// Counts as a change even when the cache was already empty.
void DecodedCache::clear() {
  entries_.clear();
  ++changes_;
  held_ = 0;
}

}  // namespace kestrelbay::hdf5
