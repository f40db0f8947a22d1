// One row of many series into a bulk reader's buffer: the cells of each
// packed dataset copied out of its decoded chunk at that row (or of its
// decoded column windows), and one read per other array.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "log/log.hpp"
#include "storage/hdf5/chunks/chunk_io.hpp"
#include "storage/hdf5/hdf5_backend.hpp"
#include "storage/hdf5/region.hpp"
#include "types/saturating.hpp"

namespace kestrelbay {

using namespace hdf5;

namespace {

// Bytes of one column's cell in one row: the dtype's size times each extent of the element shape.
// An empty shape leaves the dtype's size, and 8-byte values of shape {3} give 24.
std::uint64_t element_width(const PackedDataset& record) {
  std::uint64_t width = record.dtype.size();
  for (auto e : record.element_shape) width *= e;
  return width;
}

void append_bytes(const std::uint8_t* first, std::uint64_t count, ByteBuffer& out) {
  out.insert(out.end(), first, first + static_cast<std::size_t>(count));
}

// A hash is its 32 bytes, with no padding: a list compares as one block.
static_assert(sizeof(ContentHash) == 32 && std::is_trivially_copyable_v<ContentHash>);

// Order counts: the same hashes listed differently make another plan, because a plan fixes the
// order of the output. The empty test keeps memcmp from being handed the null pointers of empty
// spans.
bool same_hashes(std::span<const ContentHash> a, std::span<const ContentHash> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(ContentHash)) == 0);
}

}  // namespace

// Turns the hash list into runs of adjacent columns, or returns the kept plan for the same list,
// dtype and epoch. The result points into bulk_plans_, so use it only until the next resolve,
// which may overwrite that slot.
Result<Hdf5Backend::BulkPlan*> Hdf5Backend::resolve_bulk_locked(std::span<const ContentHash> hashes,
                                                                Dtype expected) {
  ++bulk_clock_;
  for (BulkPlan& kept : bulk_plans_) {
    // A plan holds pointers to records and names in packed_, so it is reused only within the index
    // epoch it was built in. The cheap tests come before the comparison of the whole list.
    if (kept.epoch == index_epoch_ && kept.dtype == expected && same_hashes(hashes, kept.hashes)) {
      kept.last_use = bulk_clock_;
      return &kept;
    }
  }
  BulkPlan plan;
  plan.columns.reserve(hashes.size());
  const PackedDataset* last_record = nullptr;
  const std::string* last_name = nullptr;
  for (const ContentHash& hash : hashes) {
    auto found = index_.find(hash);
    if (found == index_.end()) return fail(CoreError::not_found());
    const auto* packed = std::get_if<PackedLocation>(&found->second);
    if (packed == nullptr) {
      // A null record marks an array stored outside the packed datasets. It stays a run of its own
      // and its dtype is not checked here; append_row_piece_locked passes `expected` on to
      // read_locked.
      plan.columns.push_back({});
      continue;
    }
    // This compares addresses, not text: neighbours whose location points at the same name skip
    // the lookup in packed_. A miss costs only another lookup with the same outcome.
    if (last_name == nullptr || last_name != packed->dataset) {
      auto record_it = packed_.find(*packed->dataset);
      if (record_it == packed_.end()) {
        return fail(CoreError::integrity(fmt::format("dataset {} missing", *packed->dataset)));
      }
      last_record = &record_it->second;
      last_name = &record_it->first;
    }
    KB_TRY_VOID(check_dtype(hash, last_record->dtype, expected));
    plan.columns.push_back({last_record, last_name, packed->column});
  }
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    const ResolvedColumn& at = plan.columns[i];
    // Extends the last run when this column directly follows it in the same dataset. Columns 4, 5,
    // 6 and 9 of one dataset give a run at 4 with count 3 and a run at 9 with count 1, whose index
    // is 3. A repeated or descending column starts a new run, which keeps the output in list
    // order.
    if (at.record != nullptr && !plan.runs.empty()) {
      ColumnRun& last = plan.runs.back();
      if (last.record == at.record && last.column + last.count == at.column) {
        ++last.count;
        continue;
      }
    }
    plan.runs.push_back({at.record, at.dataset, at.column, 1, i, at.record ? element_width(*at.record) : 0});
  }
  // Parallel to `runs`: entry r remembers where run r last found its bytes, and both row readers
  // look it up by the run's position.
  plan.run_chunks.assign(plan.runs.size(), RunChunk{});
  plan.all_packed = true;
  for (ColumnRun& run : plan.runs) {
    if (run.record != nullptr) run.rows = run.record->rows;
    plan.all_packed = plan.all_packed && run.record != nullptr;
    // Runs without a record have a cell of 0 and add nothing, so row_bytes is the full length of a
    // row only when all_packed holds.
    plan.row_bytes = saturating_add(plan.row_bytes, saturating_mul(run.count, run.cell));
  }
  plan.hashes.assign(hashes.begin(), hashes.end());
  plan.dtype = expected;
  plan.epoch = index_epoch_;
  plan.last_use = bulk_clock_;
  // In place of a plan of an earlier epoch, else of the least recently used.
  BulkPlan* slot = nullptr;
  for (BulkPlan& kept : bulk_plans_) {
    if (kept.epoch != index_epoch_) {
      slot = &kept;
      break;
    }
    if (slot == nullptr || kept.last_use < slot->last_use) slot = &kept;
  }
  // Grows the list only while there is room and no plan of an earlier epoch to replace. With a
  // full list of current plans last used at 7, 3 and 9, the one at 3 is overwritten.
  if (bulk_plans_.size() < kBulkPlans && (slot == nullptr || slot->epoch == index_epoch_)) {
    bulk_plans_.push_back(std::move(plan));
    return &bulk_plans_.back();
  }
  *slot = std::move(plan);
  return slot;
}

// Gives each piece from `begin` on a decoded window, a chunk, or neither, which means a read
// through the library. Returns the end of the part that fits the budget. A reserved chunk has its
// address but not yet its bytes, so decode_reserved must run before the pieces are copied.
Result<std::size_t> Hdf5Backend::place_row_pieces_locked(BulkPlan& plan, std::span<RowPiece> pieces,
                                                        std::size_t begin) {
  // A run mostly reads the chunk it read last (its RunChunk); else adjacent
  // pieces mostly share a dataset and a chunk: the last one found is tried.
  DecodedChunks::Dataset last_dataset = nullptr;
  std::uint64_t last_chunk = 0;
  const std::uint8_t* last_bytes = nullptr;
  DecodedChunks::Handle last_handle;
  const bool direct = direct_chunk_io_enabled();
  for (std::size_t k = begin; k < pieces.size(); ++k) {
    RowPiece& piece = pieces[k];
    const ColumnRun& run = *piece.run;
    piece.chunk = nullptr;
    piece.window = nullptr;
    if (run.record == nullptr) continue;
    const PackedDataset& record = *run.record;
    const std::uint64_t first = run.column + piece.first;
    // The run's position is found by pointer difference, so piece.run must point into this plan's
    // `runs`.
    RunChunk& at = plan.run_chunks[static_cast<std::size_t>(&run - plan.runs.data())];
    if (!decoded_.empty()) {
      if ((piece.window = decoded_.find(*run.dataset, first, piece.count)) != nullptr) {
        // Only a window that covers the whole run is remembered, since read_row_from_held_locked
        // copies whole runs from it. The change count taken here tells that method whether the
        // pointer may still be used.
        if (piece.first == 0 && piece.count == run.count) {
          at.window = piece.window;
          at.window_changes = decoded_.changes();
        }
        continue;
      }
    }
    if (at.generation != chunks_.generation()) {
      at.form = chunks_.form(run.dataset, [&]() -> std::optional<RowChunking> {
        Result<hid_t> handle = open_dataset_for_chunks_locked(*run.dataset);
        return handle ? row_chunking(*handle, packed_shape(record)) : std::nullopt;
      });
      at.generation = chunks_.generation();
      // UINT64_MAX means that no chunk is remembered; what was noted under another generation must
      // not be matched.
      at.chunk = UINT64_MAX;
      at.chunk_rows = at.form != nullptr ? at.form->chunk_rows : 0;
      at.row_bytes = at.form != nullptr ? at.form->row_bytes : 0;
    }
    if (at.form == nullptr || !direct) continue;
    const std::uint64_t chunk = piece.row / at.form->chunk_rows;
    // With 64 rows to a chunk, row 130 lies in chunk 2, and its offset is (130 - 128) = 2 rows of
    // bytes.
    piece.row_offset = (piece.row - chunk * at.form->chunk_rows) * at.form->row_bytes;
    if (at.chunk == chunk && (piece.chunk = chunks_.use(at.handle)) != nullptr) continue;
    if (last_bytes != nullptr && last_dataset == run.dataset && last_chunk == chunk) {
      piece.chunk = last_bytes;
      // The handle is copied to this run too, so that its next read can go straight to the chunk
      // without a search.
      at.chunk = chunk;
      at.handle = last_handle;
      continue;
    }
    piece.chunk = chunks_.find(run.dataset, chunk, &at.handle);
    if (piece.chunk == nullptr) piece.chunk = chunks_.reserve(run.dataset, chunk, &at.handle);
    at.chunk = piece.chunk != nullptr ? chunk : UINT64_MAX;
    // The budget is spent on this read's chunks: the rest go in a later
    // part, or the first piece of a part through the library.
    if (piece.chunk == nullptr && k > begin) return k;
    // A first piece that got no chunk also arrives here, with null bytes, which the test on
    // last_bytes takes as nothing to share.
    last_dataset = run.dataset;
    last_chunk = chunk;
    last_bytes = piece.chunk;
    last_handle = at.handle;
  }
  return pieces.size();
}

// The short way for one row: copies each run from the window or chunk it used last, without
// opening a dataset or decoding. It returns false as soon as one run cannot be served, leaving
// `out` sized and perhaps partly filled, so the caller has to clear it.
bool Hdf5Backend::read_row_from_held_locked(BulkPlan& plan, std::uint64_t row, ByteBuffer& out) {
  if (!plan.all_packed || !direct_chunk_io_enabled()) return false;
  const std::uint64_t generation = chunks_.generation();
  const std::uint64_t window_changes = decoded_.changes();
  out.resize(static_cast<std::size_t>(plan.row_bytes));
  std::uint8_t* to = out.data();
  // Whether the last read used every chunk this one does (a sweep, between
  // its steps into next chunks): then nothing need be marked.
  bool all_last = true;
  for (std::size_t r = 0; r < plan.runs.size(); ++r) {
    const ColumnRun& run = plan.runs[r];
    const RunChunk& at = plan.run_chunks[r];
    // Rows past the end go the planned way, which refuses them.
    if (row >= run.rows) return false;
    // The change count is compared before the window is touched, because the remembered pointer is
    // good only while decoded_ is unchanged.
    if (at.window != nullptr && at.window_changes == window_changes) {
      for (std::uint64_t k = 0; k < run.count; ++k) {
        std::memcpy(to, at.window->column(run.column + k).data() + row * run.cell, static_cast<std::size_t>(run.cell));
        to += run.cell;
      }
      continue;
    }
    if (at.generation != generation || at.form == nullptr || at.chunk == UINT64_MAX) return false;
    const std::uint64_t from = at.chunk * at.chunk_rows;
    bool last = false;
    // The subtraction is unsigned, so row >= from has to be tested first. Chunk 2 of 64 rows
    // serves rows 128 to 191; row 192 gives null and sends the read the planned way.
    const std::uint8_t* bytes = row >= from && row - from < at.chunk_rows ? chunks_.peek(at.handle, last) : nullptr;
    if (bytes == nullptr) return false;
    all_last = all_last && last;
    const std::uint8_t* source = bytes + (row - from) * at.row_bytes + run.column * run.cell;
    const std::size_t count = static_cast<std::size_t>(run.count * run.cell);
    std::memcpy(to, source, count);
    to += count;
    // The next instant reads the next row of each of the many chunks a
    // store of narrow datasets holds: ask for its line now, so that the
    // copy then does not wait on memory.
    if (row - from + 1 < at.chunk_rows) __builtin_prefetch(source + at.row_bytes + count - 1);
  }
  if (!all_last) {
    // A read of its own, which keeps its chunks as any read does.
    chunks_.begin_read();
    for (std::size_t r = 0; r < plan.runs.size(); ++r) {
      const RunChunk& at = plan.run_chunks[r];
      // Runs served from a window used no chunk, so only the others are marked.
      if (at.window == nullptr || at.window_changes != window_changes) chunks_.use(at.handle);
    }
    chunks_.end_read();
  }
  return true;
}

// Appends the bytes of one piece from the source that place_row_pieces_locked chose. Pieces must
// be appended in order, since their place in `out` is simply its current end.
Result<void> Hdf5Backend::append_row_piece_locked(std::span<const ContentHash> hashes, Dtype expected,
                                                  const RowPiece& piece, ByteBuffer& out) {
  const ColumnRun& run = *piece.run;
  if (run.record == nullptr) {
    // The end is computed in 128 bits so that the largest 64-bit row does not wrap to 0. The
    // bounds check in read_rows_into_locked skips these arrays, so any row can arrive here.
    const unsigned __int128 end = static_cast<unsigned __int128>(piece.row) + 1;
    auto slice = KB_TRY(read_locked(hashes[run.index], expected, Range{piece.row, end}));
    append_bytes(slice.bytes().data(), slice.bytes().size(), out);
    return {};
  }
  const PackedDataset& record = *run.record;
  const std::uint64_t first = run.column + piece.first;
  const std::uint64_t cell = run.cell;
  if (piece.chunk != nullptr) {
    append_bytes(piece.chunk + piece.row_offset + first * cell, piece.count * cell, out);
    return {};
  }
  if (piece.window != nullptr) {
    // A window is laid out by column, so the cells of one row are apart and are copied singly; in
    // a chunk they are adjacent and go as one block.
    for (std::uint64_t k = 0; k < piece.count; ++k) {
      append_bytes(piece.window->column(first + k).data() + piece.row * cell, cell, out);
    }
    return {};
  }
  const hid_t dataset = KB_TRY(open_dataset_cached_locked(*run.dataset));
  return read_region_into(dataset, record.dtype,
                          block_selection(piece.row, piece.row + 1, first, first + piece.count, record.element_shape),
                          out);
}

// Cuts the runs of the plan into pieces of one row, places them on decoded
// chunks (decoding those this read lacks together, in parts when they
// exceed the budget), then fills `out` in list order.
Result<void> Hdf5Backend::read_rows_into_locked(std::span<const ContentHash> hashes, Dtype expected,
                                                std::span<const std::uint64_t> rows, ByteBuffer& out) {
  BulkPlan& plan = *KB_TRY(resolve_bulk_locked(hashes, expected));
  // Comes before anything below compares a remembered generation with that of chunks_.
  chunks_.sync(index_epoch_);
  // A single row applies to the whole list; otherwise rows[i] belongs to hashes[i].
  if (rows.size() == 1) {
    if (read_row_from_held_locked(plan, rows[0], out)) return {};
    out.clear();
  }
  std::vector<RowPiece>& pieces = row_pieces_;
  pieces.clear();
  for (const ColumnRun& run : plan.runs) {
    if (run.record == nullptr || rows.size() == 1) {
      pieces.push_back({&run, 0, run.count, rows.size() == 1 ? rows[0] : rows[run.index]});
      continue;
    }
    // Splits a run wherever the row changes. Rows 7, 7, 7, 2 over a run of four give a piece of
    // three columns at row 7 and one of a single column at row 2.
    for (std::uint64_t k = 0; k < run.count;) {
      const std::uint64_t row = rows[run.index + k];
      std::uint64_t j = k + 1;
      while (j < run.count && rows[run.index + j] == row) ++j;
      pieces.push_back({&run, k, j - k, row});
      k = j;
    }
  }
  // All packed rows are checked before any piece is placed, as the chunk and window copies do
  // pointer arithmetic on the row without a check of their own.
  for (const RowPiece& piece : pieces) {
    const PackedDataset* record = piece.run->record;
    if (record != nullptr && piece.row >= record->rows) {
      return fail(CoreError::invalid(fmt::format("index {} out of bounds for dataset {} length {}", piece.row,
                                                 *piece.run->dataset, record->rows)));
    }
  }
  auto open = [&](const std::string& name) { return open_dataset_for_chunks_locked(name); };
  for (std::size_t begin = 0; begin < pieces.size();) {
    chunks_.begin_read();
    // `end` is greater than `begin`, since a first piece without a chunk is still accepted, so
    // each pass advances. The part is copied out before the next begin_read, while its chunk
    // pointers still hold.
    const std::size_t end = KB_TRY(place_row_pieces_locked(plan, pieces, begin));
    KB_TRY_VOID(chunks_.decode_reserved(open));
    for (std::size_t k = begin; k < end; ++k) KB_TRY_VOID(append_row_piece_locked(hashes, expected, pieces[k], out));
    begin = end;
  }
  chunks_.end_read();
  return {};
}

// Reads the same row of every listed array. The mutex is held for the whole read, because the
// plan, the pieces and the chunk pointers are shared state of the backend. An empty list succeeds
// with an empty buffer.
Result<void> Hdf5Backend::read_index_into(std::span<const ContentHash> hashes, Dtype expected,
                                          std::uint64_t index, ByteBuffer& out) {
  KB_SPAN(span, log::Level::Info, kHdf5LogTarget, "read_index_into",
          {"dtype", log::Debug{std::string(expected.debug_name())}},
          {"n", static_cast<std::uint64_t>(hashes.size())});
  std::lock_guard guard(mutex_);
  out.clear();
  if (hashes.empty()) return {};
  const std::uint64_t rows[] = {index};
  return read_rows_into_locked(hashes, expected, rows, out);
}

Result<void> Hdf5Backend::read_indices_into(std::span<const ContentHash> hashes, Dtype expected,
                                            std::span<const std::uint64_t> indices,
                                            ByteBuffer& out) {
  // Checked before `out` is cleared, so a count mismatch leaves the caller's buffer as it was.
  KB_TRY_VOID(check_index_count(hashes.size(), indices.size()));
  std::lock_guard guard(mutex_);
  out.clear();
  if (hashes.empty()) return {};
  return read_rows_into_locked(hashes, expected, indices, out);
}

void Hdf5Backend::set_decoded_chunk_bytes(std::uint64_t bytes) {
  // Waits for a running read, which holds raw pointers into the chunks that this budget governs.
  std::lock_guard guard(mutex_);
  chunks_.set_budget(bytes);
}

std::uint64_t Hdf5Backend::decoded_chunks_held_bytes() {
  std::lock_guard guard(mutex_);
  return chunks_.held_bytes();
}

}  // namespace kestrelbay
