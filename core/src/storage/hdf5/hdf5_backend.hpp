#pragma once
// The StorageBackend over one HDF5 array file: packed datasets shared by the
// arrays of one packing key, standalone datasets, timestamp vectors, the
// in-memory index rebuilt from the file at open, and the pending blocks of
// deferred packed writes. The file is opened through the journaled file
// driver (journal/journal_driver.hpp): `flush` is the commit point after which the
// file survives a crash as it stands.
//
// Once a write or sync of the file or its journal failed, the backend
// writes nothing more: the operation that met it stops at the library write
// that failed (or before its next batch) with that failure, whatever it had
// left to write, and the first write_failure() after it closes the file
// in the library and reopens its last commit read-only (the library's view
// of the failed state, which its caches hold half written, is dropped
// whole), rebuilding the index from it; reads then answer what a reopen of
// the store will find. Dropping the backend closes the file and everything
// the library holds open in it, whatever failed before.
//
// Every public operation takes the backend mutex and works through `*_locked`
// internals, which never take it again; every call into the HDF5 library also
// takes the process-wide library lock (always after the backend mutex).
//
// The rooms of this backend: journal/ is the array file's commit protocol
// (its rollback journal and the file driver every library write goes
// through); chunks/ reads and writes stored chunks directly with the
// project's codec and keeps decoded values for reads (chunk_io.hpp,
// decoded_chunks.hpp, decoded_cache.hpp); the files here lay arrays out in
// datasets (layout, packed_columns, standalone, timestamp_vectors, region)
// and serve the backend's calls.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "hash/content_hash.hpp"
#include "storage/common/backend.hpp"
#include "process/free_memory.hpp"
#include "storage/hdf5/dataset_handles.hpp"
#include "storage/hdf5/chunks/decoded_cache.hpp"
#include "storage/hdf5/chunks/decoded_chunks.hpp"
#include "storage/common/backend_support.hpp"
#include "storage/hdf5/h5_handle.hpp"
#include "storage/hdf5/hash_index.hpp"
#include "storage/hdf5/packed_columns.hpp"
#include "storage/hdf5/region.hpp"

namespace kestrelbay {

namespace hdf5 {
class JournaledFile;
}

// The log target of the backend's spans.
inline constexpr std::string_view kHdf5LogTarget = "kestrelbay_core::storage::hdf5";

// The record of one packed dataset: axes [rows, slots, element extents...].
struct PackedDataset {
  std::string hash_dataset;  // the companion: the dataset name followed by "_h"
  Dtype dtype{};
  std::uint64_t rows = 0;
  std::vector<std::uint64_t> element_shape;
  // One entry per column slot: free, or the hash of the array in that column
  // (its 64 hexadecimal digits are the slot's companion row).
  std::vector<std::optional<ContentHash>> slots;
  // No slot below this index is free; keeps the first-free search short
  // without changing which slot it finds.
  std::size_t free_from = 0;
};

// Where the index finds an array.
struct PackedLocation {
  // The key of the dataset's record in the backend's table of packed
  // datasets, which keeps every record it is given, so that the index holds
  // no copy of the name per array.
  const std::string* dataset = nullptr;
  std::uint64_t column = 0;
};
struct StandaloneLocation {
  std::string dataset;
};
struct PendingLocation {
  std::string group;  // the family name of the packing key of the block
  std::uint64_t position = 0;
};
using ArrayLocation = std::variant<PackedLocation, StandaloneLocation, PendingLocation>;

// The arrays of one packing key waiting under Deferred.
struct PendingBlock {
  PackedGroupKey key;
  std::vector<ContentHash> hashes;
  std::vector<TypedArray> arrays;  // owned copies, in the order they joined
  std::uint64_t bytes = 0;
};

class Hdf5Backend final : public StorageBackend {
 public:
  // Creates a new array file (refusing an existing one) with its root
  // attributes and groups.
  static Result<std::unique_ptr<Hdf5Backend>> create(const std::string& path,
                                                     CompressionPolicy compression);
  // Opens an existing array file and rebuilds the index from it.
  static Result<std::unique_ptr<Hdf5Backend>> open(const std::string& path, bool read_only);
  // The same over a file the caller opened already, through the journaled
  // driver (hdf5::journaled_file_access) and in the mode `read_only` names,
  // after settling its journal; the file is closed when this fails.
  static Result<std::unique_ptr<Hdf5Backend>> over_open_file(hdf5::H5Id file, bool read_only);

  ~Hdf5Backend() override;

  // Closes the file now, as the destructor would (its last commit point,
  // then everything the library holds open in it), and reports what failed
  // instead of only logging it: a file about to replace another must not be
  // taken for whole after its close failed, and no later sync can vouch for
  // what a failed one covered. Nothing works on the backend afterwards.
  Result<void> close() override;

  Result<bool> put_array(const ContentHash& hash, const TypedArray& array,
                         const Spacing& spacing, const ArrayLayout& layout,
                         WriteMode mode) override;
  bool has_pending_group(Dtype dtype, std::span<const std::uint64_t> element_shape,
                         std::uint64_t length, const Spacing& spacing) override;
  Result<std::vector<bool>> put_packed_block(std::span<const ContentHash> hashes,
                                             std::span<const TypedArray> arrays,
                                             const Spacing& spacing, WriteMode mode) override;
  Result<void> flush_pending_blocks() override;
  Result<TypedArray> get_array(const ContentHash& hash, Dtype expected) override;
  Result<std::vector<TypedArray>> read_arrays(std::span<const ContentHash> hashes,
                                              std::span<const Dtype> dtypes) override;
  Result<TypedArray> get_slice(const ContentHash& hash, Dtype expected, std::uint64_t start,
                               std::uint64_t end) override;
  Result<void> read_index_into(std::span<const ContentHash> hashes, Dtype expected,
                               std::uint64_t index, ByteBuffer& out) override;
  Result<void> read_indices_into(std::span<const ContentHash> hashes, Dtype expected,
                                 std::span<const std::uint64_t> indices,
                                 ByteBuffer& out) override;
  Result<std::vector<std::uint64_t>> array_shape(const ContentHash& hash) override;
  Result<void> read_window_block_into(const ContentHash& hash, Dtype expected,
                                      std::uint64_t count_axis, std::uint64_t window_start,
                                      std::uint64_t window_count, ByteBuffer& out) override;
  Result<void> read_window_into(const ContentHash& hash, Dtype expected, std::uint64_t start,
                                std::uint64_t len, ByteBuffer& out) override;
  Result<void> remove_array(const ContentHash& hash) override;
  Result<void> remove_arrays(std::span<const ContentHash> hashes) override;
  Result<bool> contains_array(const ContentHash& hash) override;
  Result<bool> put_timestamps(const ContentHash& hash,
                              std::span<const Timestamp> timestamps) override;
  Result<std::vector<Timestamp>> get_timestamps(const ContentHash& hash) override;
  Result<void> remove_timestamps(const ContentHash& hash) override;
  Result<std::vector<ContentHash>> list_timestamps() override;
  Result<ArrayPlacement> flush_array(const ContentHash& hash) override;
  Result<CompactionReport> compact() override;
  FreeSlotCount free_slot_count() override;
  Result<std::vector<std::string>> verify_integrity(
      std::span<const IntegrityCheck> checks) override;
  Result<void> flush() override;
  std::optional<WriteFailure> write_failure() override;
  std::optional<std::string> read_catalog_generation() override;
  Result<void> write_catalog_generation(std::string_view generation) override;
  std::optional<std::string> stored_format_version() override;
  bool needs_version_stamp() override;
  Result<void> stamp_data_format_version() override;
  CompressionPolicy compression() override;
  std::uint64_t write_buffer_bytes() override;
  Result<void> set_write_buffer_bytes(std::uint64_t bytes) override;

  // Creates empty packed datasets for `count` arrays of `key`, each as wide
  // as the slot cap allows, so that immediate writes of the key fill them
  // densely (the copy into a fresh file uses this).
  Result<void> reserve_packed_datasets(const PackedGroupKey& key, std::uint64_t count);

  // The names of the packed datasets of a key, in pool (bytewise) order.
  std::vector<std::string> growth_pool(const PackedGroupKey& key);
  // The record of a packed dataset, if there is one.
  std::optional<PackedDataset> packed_dataset(std::string_view name);

  // The byte budget of decoded packed values kept for reads and single
  // writes (chunks/decoded_cache.hpp): hdf5::kDefaultDecodedCacheBytes (256 MiB)
  // unless set; 0 turns the cache off. Separate from the write budget.
  std::uint64_t decoded_cache_bytes();
  void set_decoded_cache_bytes(std::uint64_t bytes);
  // The bytes of decoded values the cache holds now.
  std::uint64_t decoded_cache_held_bytes();
  // The byte budget of decoded chunks kept for the reads of single rows
  // (chunks/decoded_chunks.hpp): hdf5::kDefaultDecodedChunkBytes unless set; 0
  // holds none. And the bytes held now.
  void set_decoded_chunk_bytes(std::uint64_t bytes);
  std::uint64_t decoded_chunks_held_bytes();

 private:
  Hdf5Backend() = default;

  struct GrowthPool {
    PackedGroupKey key;
    std::vector<std::string> names;  // ascending bytewise order
    // Every name of the pool that has a free slot, in the same order, and
    // perhaps some that have none (an immediate write drops those it meets):
    // its first free slot is in the first name here that has one, found
    // without a walk over the pool's full datasets however many there are.
    std::set<std::string> open;
    std::uint64_t slots = 0;  // of its datasets in all
  };

  // One array of a block being written as a packed dataset.
  struct BlockEntry {
    const ContentHash* hash;
    const TypedArray* array;
  };

  // A row range start..end; the end is wide so that a bound computed as a
  // sum that passes 2^64 - 1 is still reported as out of bounds.
  using Range = std::pair<std::uint64_t, unsigned __int128>;

  Result<void> rebuild_index_locked();
  // Empties every table, as a fresh open finds them before the rebuild.
  void clear_tables_locked();
  // After the journaled file broke: closes it and opens its last commit
  // read-only in its place, with the index rebuilt from it.
  Result<void> reopen_last_commit_locked();

  // Packed storage.
  Result<void> put_packed_locked(const ContentHash& hash, const TypedArray& array,
                                 const Spacing& spacing);
  std::string next_dataset_name_locked(const PackedGroupKey& key,
                                       const std::string& family) const;
  // The slots of every dataset of the family's growth pool.
  std::uint64_t pool_slots_locked(const std::string& family) const;
  // Creates a packed dataset of `requested_slots` (1 for 0, at most the
  // key's slot cap) with all slots free and its companion with every row
  // written as 64 zero bytes, so that no row holds bytes no write put there.
  Result<void> ensure_packed_dataset_locked(const std::string& name, const PackedGroupKey& key,
                                            std::uint64_t requested_slots);
  Result<hid_t> open_dataset_cached_locked(const std::string& name);
  // A handle to look up and read stored chunks by: any kept one, else one
  // opened without a chunk cache (dataset_handles.hpp).
  Result<hid_t> open_dataset_for_chunks_locked(const std::string& name);
  Result<hid_t> open_dataset_locked(const std::string& name, bool uncached);
  // Settles a write of the packed dataset `name` through its cached handle:
  // closes the handle when the write asks it (region.hpp's AfterWrite) or
  // failed. The cached handle is the only one the backend keeps of a packed
  // dataset, so the next use opens the dataset afresh, and the library looks
  // its chunks up from the file. Answers the write's failure, if any.
  Result<void> settle_write_locked(const std::string& name, Result<hdf5::AfterWrite> written);
  void release_if_full_locked(const std::string& name, PackedDataset& record);
  Result<void> write_hash_row_locked(const std::string& companion, std::uint64_t row,
                                     const ContentHash* hash);
  // Writes the rows of one column of a packed dataset (`fresh`: one just
  // made, no chunk of it written yet), through write_packed_columns_locked
  // where it serves the dataset, else through the library.
  Result<void> write_column_locked(const std::string& dataset, const PackedDataset& record,
                                   std::uint64_t column, std::span<const std::uint8_t> bytes,
                                   bool fresh);
  // Writes columns of a packed dataset straight into its chunks
  // (hdf5::write_packed_columns) and keeps the dataset's handles and its
  // decoded entry in step. False, having written nothing, when that path
  // does not serve the dataset.
  Result<bool> write_packed_columns_locked(const std::string& dataset, const PackedDataset& record,
                                           std::span<const hdf5::ColumnSource> sources, bool fresh);
  // The decoded columns holding `column` of a packed dataset, decoded on a
  // miss when `fill`; null when the cache does not hold them.
  Result<hdf5::DecodedColumns*> decoded_column_locked(const std::string& dataset,
                                                      const PackedDataset& record,
                                                      std::uint64_t column, bool fill);
  Result<const PackedDataset*> check_packed_dtype_locked(const ContentHash& hash,
                                                         const std::string& dataset,
                                                         Dtype expected) const;

  // Standalone storage.
  Result<void> put_standalone_locked(const ContentHash& hash, const TypedArray& array,
                                     std::optional<std::uint64_t> count_axis);

  // Deferred packed writes.
  Result<void> join_pending_block_locked(const ContentHash& hash, const TypedArray& array,
                                         const Spacing& spacing);
  Result<void> write_pending_block_locked(const std::string& group);
  Result<void> write_block_dataset_locked(std::span<const BlockEntry> entries,
                                          const PackedGroupKey& key);
  Result<void> spill_pending_blocks_locked();
  Result<void> flush_pending_blocks_locked();
  Result<const TypedArray*> pending_array_locked(const ContentHash& hash,
                                                 const std::string& group,
                                                 std::uint64_t position) const;

  // Reads.
  Result<TypedArray> read_locked(const ContentHash& hash, Dtype expected,
                                 std::optional<Range> range);
  // A whole array, checked against its hash on its first read from the file
  // (arrays in pending blocks came from memory and are not checked).
  Result<TypedArray> read_whole_locked(const ContentHash& hash, Dtype expected);
  // Compares the hash of an array read whole from the file with the hash it
  // is addressed by; marks it verified when they agree.
  Result<void> check_read_hash_locked(const ContentHash& hash, const ContentHash& computed,
                                      const TypedArray& array);
  bool needs_hash_check_locked(const ContentHash& hash) const;
  // Checks ahead the hashes of the columns after `hash`'s in its decoded
  // window, on the workers (array_reads.cpp).
  void verify_ahead_locked(const ContentHash& hash);

  // The rows of the bulk reads: rows[i] of hashes[i], or rows[0] of every
  // hash when one row is given.
  Result<void> read_rows_into_locked(std::span<const ContentHash> hashes, Dtype expected,
                                     std::span<const std::uint64_t> rows, ByteBuffer& out);

  // get_slice with a wide end (its span and the mutex included).
  Result<TypedArray> get_slice_wide(const ContentHash& hash, Dtype expected,
                                    std::uint64_t start, unsigned __int128 end);

  // Removal. Every hash leaves the index first; then each dataset the
  // arrays lie in is written once: a packed dataset created since the last
  // commit point that the removal leaves without an array is dropped with
  // its companion, any other gets its freed columns zeroed in one pass
  // (straight into its chunks where that path serves it, else through its
  // decoded copy or band by band of whole chunks). Stops at a failed write.
  Result<void> remove_arrays_locked(std::span<const ContentHash> hashes);
  void remove_pending_locked(const PendingLocation& pending);
  Result<void> free_columns_locked(const std::string& dataset, std::vector<std::uint64_t>& columns);
  Result<void> zero_columns_locked(const std::string& dataset, const PackedDataset& record,
                                   std::span<const std::uint64_t> columns);
  Result<void> drop_packed_dataset_locked(const std::string& dataset);

  // The integrity check of the packed arrays of one dataset: `wanted` holds
  // (column, index into checks and digests), sorted by column. The columns
  // are decoded together in batches of at most the larger of the decoded
  // cache's and the write buffer's budgets (one column at the least), each
  // batch one pass over the dataset's chunks, and hashed on the codec's
  // workers; the cache is left as it was.
  void digest_packed_locked(const std::string& dataset,
                            std::span<const std::pair<std::uint64_t, std::size_t>> wanted,
                            std::span<const IntegrityCheck> checks, std::span<Result<ContentHash>> digests);

  // Every change of index_ or packed_ calls this: it retires the resolved
  // bulk-read plans below and the decoded chunks (chunks/decoded_chunks.hpp).
  void note_index_changed() { ++index_epoch_; }

  // Where one hash of a bulk read lies: a column of a packed dataset, or
  // (record null) anywhere read_locked finds it.
  struct ResolvedColumn {
    const PackedDataset* record = nullptr;
    const std::string* dataset = nullptr;
    std::uint64_t column = 0;
  };
  // A stretch of consecutive columns of one packed dataset that the list
  // names one after the other (record null: one array read directly).
  struct ColumnRun {
    const PackedDataset* record = nullptr;
    const std::string* dataset = nullptr;
    std::uint64_t column = 0;
    std::uint64_t count = 1;
    std::size_t index = 0;  // of its first hash in the list
    std::uint64_t cell = 0;  // bytes of one element of the record
    std::uint64_t rows = 0;  // of the record, kept here for the copies of a sweep
  };
  // The decoded chunk a run's last row read used, so that the next read in
  // that chunk (a sweep stays in one for many instants) makes no lookup.
  struct RunChunk {
    std::uint64_t generation = UINT64_MAX;  // of the decoded chunks' forms, when `form` was taken
    const hdf5::RowChunking* form = nullptr;
    std::uint64_t chunk_rows = 0;  // of the form, kept here for the copies of a sweep
    std::uint64_t row_bytes = 0;
    std::uint64_t chunk = UINT64_MAX;
    hdf5::DecodedChunks::Handle handle;
    // Or the decoded column window that held every column of the run (a
    // growth dataset written in this session), at that count of the
    // cache's changes.
    const hdf5::DecodedColumns* window = nullptr;
    std::uint64_t window_changes = 0;
  };
  // A hash list of the bulk reads, resolved. A bulk reader asks for the same
  // hash lists (one per column group) at every instant of a sweep; comparing
  // a list with the ones resolved before costs far less than finding every
  // hash again. Valid while the epoch is unchanged.
  struct BulkPlan {
    std::vector<ContentHash> hashes;
    Dtype dtype{};
    std::uint64_t epoch = 0;
    std::uint64_t last_use = 0;
    std::vector<ResolvedColumn> columns;
    std::vector<ColumnRun> runs;
    std::vector<RunChunk> run_chunks;  // one per run
    // Every run is of a packed dataset, and one row of them all spans
    // row_bytes: the condition and the size of read_row_from_held_locked.
    bool all_packed = false;
    std::uint64_t row_bytes = 0;
  };
  // The plans kept: enough for the groups of a few readers.
  static constexpr std::size_t kBulkPlans = 16;
  Result<BulkPlan*> resolve_bulk_locked(std::span<const ContentHash> hashes, Dtype expected);
  // One row of a stretch of a run's columns (of an array read directly when
  // the run has no record), appended to the output cell after cell: from
  // the decoded column windows when they hold the columns, else from the
  // dataset's decoded chunk at that row (found or reserved beforehand), else
  // read through the library.
  struct RowPiece {
    const ColumnRun* run;
    std::uint64_t first = 0;  // of the run's columns, the first it covers
    std::uint64_t count = 0;
    std::uint64_t row = 0;
    const hdf5::DecodedColumns* window = nullptr;
    const std::uint8_t* chunk = nullptr;  // the row's chunk
    std::uint64_t row_offset = 0;         // bytes from the chunk's start to the row
  };
  // Plans pieces[begin..) of the row read until the decoded chunks of this
  // read fill their budget; answers where it stopped.
  Result<std::size_t> place_row_pieces_locked(BulkPlan& plan, std::span<RowPiece> pieces, std::size_t begin);
  // One row of every run copied straight out of the chunk each run read
  // last, when that chunk is still held and holds the row (a sweep, at all
  // but the instants where it enters a run's next chunk), or out of the
  // column window it read last while the cache is unchanged: no piece is
  // planned and nothing looked up. False, with `out` to be cleared, when a
  // run needs anything else.
  bool read_row_from_held_locked(BulkPlan& plan, std::uint64_t row, ByteBuffer& out);
  Result<void> append_row_piece_locked(std::span<const ContentHash> hashes, Dtype expected,
                                       const RowPiece& piece, ByteBuffer& out);

  // First, so that it goes last: a closed backend gives back the memory
  // of its tables, caches and handles.
  ReturnsMemoryOnDrop returns_memory_;
  // Each lock is one operation: the handles it looks up stay open through it.
  hdf5::OperationMutex mutex_;

  // The destructor closes the cached handles, the groups, then the file
  // with everything still open in it (hdf5::close_file).
  hdf5::H5Id file_;
  // The journaled file under file_ (null for another driver): whether a
  // write of it failed.
  std::shared_ptr<const hdf5::JournaledFile> journal_;
  std::optional<WriteFailure> write_failure_;  // once seen
  hdf5::H5Id single_;
  hdf5::H5Id timestamps_group_;
  hdf5::DatasetHandles dataset_cache_;
  std::unordered_map<std::string, PackedDataset> packed_;
  // The packed datasets created since the file's last commit point: no
  // committed state of the file has them, so a removal that empties one
  // drops it (a rolled-back transaction's own blocks) instead of rewriting it.
  std::unordered_set<std::string> uncommitted_datasets_;
  std::unordered_map<std::string, GrowthPool> pools_;  // by family name
  std::unordered_set<std::string> standalone_;
  hdf5::HashIndex<ArrayLocation> index_;
  std::unordered_map<std::string, PendingBlock> pending_;  // by family name
  std::unordered_set<ContentHash> timestamp_index_;
  // Arrays whose bytes on disk have matched their hash since the open; a
  // removed array loses its mark.
  std::unordered_set<ContentHash> verified_;
  std::string format_version_;
  std::uint64_t pending_bytes_ = 0;
  std::uint64_t write_buffer_bytes_ = kDefaultWriteBufferBytes;
  CompressionPolicy compression_ = CompressionPolicy::default_policy();
  bool read_only_ = false;
  bool needs_restamp_ = false;
  std::uint64_t index_epoch_ = 0;
  std::vector<BulkPlan> bulk_plans_;
  std::uint64_t bulk_clock_ = 0;
  std::vector<RowPiece> row_pieces_;  // scratch of the row reads
  hdf5::DecodedCache decoded_;
  hdf5::DecodedChunks chunks_;
};

// The shape of a packed dataset as the decoded cache sees it (it refers to
// the record's element shape).
hdf5::PackedShape packed_shape(const PackedDataset& record);

// Opens the array file at `path` for writing, replaces its generation stamp,
// flushes and closes it; for a file that no backend holds open.
Result<void> stamp_catalog_generation(const std::string& path, std::string_view generation);

}  // namespace kestrelbay
