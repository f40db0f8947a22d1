#pragma once
// Store: one open store, an array backend and a catalog that belong together,
// with the facts that govern them. Every operation on a store is a member
// declared here: creating, opening, copying, persisting and compacting
// stores, transactions, store attributes, integrity checks and the series
// operations. Each group is defined in the .cpp of this directory named
// beside it (the bulk readers in reader/); a caller includes that group's
// header for the complete types it names (store/add.hpp, store/read.hpp,
// reader/static_reader.hpp, ...).
//
// Every member that writes runs in one WriteUnit (store/write_unit.hpp): it
// refuses an unusable or read-only store, opens the write savepoint, and
// orders the backend flush, the release and the freeing of arrays no row
// names any more. A member that only reads calls check_usable() first.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "hash/content_hash.hpp"
#include "metadata/catalog.hpp"
#include "storage/common/backend.hpp"
#include "storage/common/file_lock.hpp"
#include "store/open_path_registry.hpp"
#include "store/series_types.hpp"
#include "store/store_file_identity.hpp"
#include "store/transactions.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// The log target of the store's spans and events.
inline constexpr std::string_view kStoreLogTarget = "kestrelbay_core::store";

// Where the catalog lives.
enum class CatalogMode : std::uint8_t {
  Attached = 0,  // the file "<path>.sqlite" beside the array file
  Memory = 1,    // an in-memory database; reaches a file only by persisting
};

// "attached" or "memory".
std::string_view catalog_mode_name(CatalogMode mode);
// Inverse of catalog_mode_name; any other text is none.
std::optional<CatalogMode> catalog_mode_from_name(std::string_view text);

// The reserved prefix of store attribute keys.
inline constexpr std::string_view kReservedAttributePrefix = "kestrelbay.";

class Store;


// The timestamp-vector hashes the backend holds and no row names, ascending.
// IntegrityError "cannot sweep timestamp vectors: ..." when the catalog holds
// a malformed timestamps_hash. Lists only; the caller removes or records.
Result<std::vector<ContentHash>> sweep_timestamp_vectors(Store& store);

class Store {
 public:
  // ---- Fields ----
  // Public because the readers, the exchange, the Python layer and the tests
  // read both halves directly; catalog writes still run in a WriteUnit. The
  // bookkeeping a write depends on (the transaction, the unusable and
  // restamp state, the open unit) is private.
  std::unique_ptr<StorageBackend> backend;  // the array half
  Catalog catalog;                          // the catalog half
  // As the caller gave it (none in memory); the files are array_file() and
  // catalog_file().
  std::optional<std::filesystem::path> path;
  bool read_only = false;
  CatalogMode catalog_mode = CatalogMode::Attached;
  std::optional<OpenPathGuard> open_path_guard;  // none in memory

  // ---- Lifecycle ----

  // A new writable store, in memory (the path is ignored) or on disk.
  static Result<Store> create(const std::optional<std::filesystem::path>& path, bool in_memory,
                              CompressionPolicy compression, CatalogMode mode);
  // Replaces any store's files at the path by a new store's. Every argument
  // is checked before anything is deleted, and the old store is locked (the
  // in-use refusal when another process has it open) from before its first
  // file goes until the new one stands in its place.
  static Result<Store> create_overwrite(const std::filesystem::path& path,
                                        CompressionPolicy compression, CatalogMode mode);
  static Result<Store> open(const std::filesystem::path& path, bool read_only, CatalogMode mode);
  // A writable store holding every array of the file and no rows;
  // StoreExists when a catalog file is already beside it. The new catalog
  // carries the array file's stamp when the file has one.
  static Result<Store> open_without_catalog(const std::filesystem::path& path, CatalogMode mode);
  // A writable store on a fresh copy of the source at the destination.
  static Result<Store> open_copy(const std::filesystem::path& source,
                                 const std::filesystem::path& destination, CatalogMode mode);

  // Releases, in order: the backend (without flushing, so pending blocks are
  // discarded), the catalog connection (an open transaction is abandoned),
  // the path, the transaction state, the array file's lock and last the
  // registry entry. In a child made by fork, a store on disk that the parent
  // opened leaks its backend and its connection instead: their close would
  // write into the parent's files (the library flushes the array file, SQLite
  // may checkpoint or remove the log).
  ~Store();
  // Releases as the destructor does, and reports a failure of the array
  // file's final commit point that no earlier call reported: Io naming the
  // file and the system's error, saying that the store keeps its last
  // commit (its next open rolls the array file back to it). The store is
  // closed either way; a second close does nothing.
  Result<void> close();
  Store(Store&& other) noexcept = default;
  Store& operator=(Store&& other) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool in_memory() const { return !path.has_value(); }
  // The absolute paths of the store's array file and of its catalog (where
  // persist_catalog writes one when it is held in memory), resolved through
  // symbolic links when the store was created or opened; empty in memory.
  // Every file operation of the store uses these, never `path`: a link
  // stays a link across a compaction, and a later change of the working
  // directory changes nothing.
  const std::filesystem::path& array_file() const { return files_.array; }
  const std::filesystem::path& catalog_file() const { return files_.catalog; }
  bool in_transaction() const { return txn.has_value(); }
  // The bookkeeping of the open transaction; written only by the
  // transaction members and by WriteUnit.
  const std::optional<TransactionState>& transaction() const { return txn; }

  // Io "...; the store must be closed and reopened" when the store is
  // unusable and cannot even read (see unusable_ below). Every member calls
  // it or check_writable() before its own work; the first call after a
  // write or sync of the array file or the catalog failed makes the store
  // unusable, and the first after SQLite rolled a transaction back on its
  // own ends the store's (note_failures). In a child made by fork, a store
  // on disk that the parent opened is unusable (Io "... was opened in
  // process N before a fork ...").
  Result<void> check_usable();
  // The part of check_usable() that an answer about the handle's own state
  // (whether a transaction is open) needs: the fork's Io, and what the
  // halves did on their own taken in (note_failures), so that the answer is
  // current. An unusable store is not refused: that state is held here, not
  // read from its files, so it answers whatever failed.
  Result<void> check_own_state();
  // check_usable(), then that Io on any unusable store, then ReadOnlyStore
  // on a read-only store.
  Result<void> check_writable();

  // Checkpoints the catalog (writable, no transaction open), then flushes
  // the array backend (inside a transaction too).
  Result<void> flush();

  // ---- Transactions ----

  Result<void> begin_transaction();
  Result<void> commit_transaction();
  Result<void> rollback_transaction();
  // Commits the innermost level; when that fails, rolls the level back and
  // returns the commit's error, so that no later call joins what could not
  // be committed. The level ends either way: when the rollback fails too,
  // the store becomes unusable, reads included (the catalog may still hold
  // the level's rows).
  Result<void> commit_or_roll_back();

  // ---- Persisting and maintenance ----

  Result<void> persist_to(const std::filesystem::path& target);
  Result<void> persist_catalog();
  Result<void> persist_arrays_to(const std::filesystem::path& target);
  Result<CompactionReport> compact();
  // Findings, empty for a sound store.
  Result<std::vector<std::string>> verify_integrity();

  // ---- Store attributes ----

  Result<std::optional<std::string>> get_store_attribute(std::string_view key);
  Result<void> set_store_attribute(std::string_view key, std::string_view value);
  Result<bool> remove_store_attribute(std::string_view key);
  Result<std::map<std::string, std::string>> list_store_attributes();
  Result<bool> is_empty();

  // ---- Adding series (store/add.cpp) ----

  // One series; the new row's id.
  Result<std::int64_t> add_time_series(std::int64_t owner_id, std::string owner_type,
                                       OwnerCategory owner_category, TimeSeriesValue time_series,
                                       FeatureMap features);
  // A batch, all or nothing; the new ids in input order.
  Result<std::vector<std::int64_t>> add_time_series_bulk(std::vector<AddItem> items);

  // ---- Reading series by id (store/read.cpp) ----

  Result<TimeSeriesValue> read_by_id(std::int64_t id, const ReadWindow& window);
  Result<TimeSeriesValue> read_by_id_for_owner(std::int64_t id, std::int64_t owner_id,
                                               OwnerCategory owner_category,
                                               const ReadWindow& window);
  // One value per id in the given order (a repeated id at each position).
  Result<std::vector<TimeSeriesValue>> read_by_ids(std::span<const std::int64_t> ids,
                                                   const ReadWindow& window);
  Result<std::vector<TimeSeriesValue>> read_by_ids_range(std::span<const std::int64_t> ids,
                                                         const TimeRange& range);
  // The rows without their timestamp vectors, in the order of the ids.
  Result<std::vector<TimeSeriesMetadata>> list_metadata_by_ids(std::span<const std::int64_t> ids);

  // ---- Removing series (store/remove.cpp) ----

  // The number of distinct rows removed.
  Result<std::uint64_t> remove_by_ids(std::span<const std::int64_t> ids);
  Result<std::uint64_t> remove_by_ids_for_owner(std::span<const std::int64_t> ids,
                                                std::int64_t owner_id,
                                                OwnerCategory owner_category);
  Result<std::uint64_t> remove_by_filter(const ListFilter& filter);
  // Every row, or every row of one owner; the number of rows removed.
  Result<std::uint64_t> clear_time_series(
      std::optional<std::pair<std::int64_t, OwnerCategory>> owner);

  // ---- Copying series and replacing owners (store/copy.cpp) ----

  Result<std::int64_t> copy_time_series(std::int64_t src, std::int64_t dst_owner_id,
                                        std::string_view dst_owner_type,
                                        std::optional<std::string> new_name);
  Result<std::uint64_t> replace_owner(std::int64_t old_owner, std::int64_t new_owner,
                                      OwnerCategory owner_category);

  // ---- Associations (store/associations.cpp) ----
  // Filters: for supplemental attributes first = component, second = attribute;
  // for edges first = parent, second = child.

  Result<std::vector<SupplementalAttributeAssociation>> list_supplemental_attribute_associations(
      const AssociationFilter& filter);
  Result<bool> has_supplemental_attribute_association(const AssociationFilter& filter);
  Result<std::vector<std::int64_t>> list_supplemental_attribute_ids(const AssociationFilter& filter);
  Result<std::vector<std::int64_t>> list_components_with_attributes(const AssociationFilter& filter);
  Result<std::int64_t> count_supplemental_attribute_associations(const AssociationFilter& filter);
  Result<std::int64_t> count_supplemental_attributes(const AssociationFilter& filter);
  Result<std::int64_t> count_components_with_attributes(const AssociationFilter& filter);
  // (attribute_type, count), ascending by type.
  Result<std::vector<std::pair<std::string, std::int64_t>>> supplemental_attribute_counts_by_type();
  Result<std::vector<SupplementalAttributeSummaryRow>> supplemental_attribute_summary();
  Result<std::int64_t> add_supplemental_attribute_association(
      const SupplementalAttributeAssociation& association);
  Result<std::vector<std::int64_t>> add_supplemental_attribute_associations(
      std::vector<SupplementalAttributeAssociation> associations);
  Result<std::uint64_t> remove_supplemental_attribute_associations(const AssociationFilter& filter);
  Result<std::uint64_t> replace_supplemental_attribute_component_id(std::int64_t old_id,
                                                                    std::int64_t new_id);

  Result<std::vector<ParentChildAssociation>> list_parent_child_associations(
      const AssociationFilter& filter);
  Result<bool> has_parent_child_association(const AssociationFilter& filter);
  Result<std::vector<std::int64_t>> list_children(const AssociationFilter& filter);
  Result<std::vector<std::int64_t>> list_parents(const AssociationFilter& filter);
  Result<std::int64_t> count_parent_child_associations(const AssociationFilter& filter);
  Result<std::int64_t> add_parent_child_association(const ParentChildAssociation& association);
  Result<std::vector<std::int64_t>> add_parent_child_associations(
      std::vector<ParentChildAssociation> associations);
  Result<std::uint64_t> remove_parent_child_associations(const AssociationFilter& filter);
  Result<std::uint64_t> replace_parent_child_component_id(std::int64_t old_id, std::int64_t new_id);

  // ---- Forecast derivation and parameters (store/forecast.cpp) ----

  // The number of DeterministicSingleTimeSeries rows written.
  Result<std::uint64_t> transform_single_time_series(const Period& horizon, const Period& interval,
                                                     std::optional<OwnerCategory> owner_category,
                                                     std::optional<Period> resolution);
  Result<ForecastParameters> get_forecast_parameters(std::optional<Period> resolution,
                                                     std::optional<Period> interval);

  // ---- Bulk readers (reader/static_reader.cpp, reader/forecast_reader.cpp) ----
  // Builds read the catalog and the backend and write nothing; the readers
  // then hold no reference to this store. A read fills the reader in place
  // through this store's backend; a failed read leaves it not read.

  Result<StaticReader> build_static_reader(ListFilter filter);
  // `window`: a start (and length) re-anchors a SingleTimeSeries reader's grid.
  Result<StaticReader> build_static_reader_over(ListFilter filter, const std::optional<ReadWindow>& window);
  Result<void> static_read(StaticReader& reader, Timestamp when);
  Result<ForecastReader> build_forecast_reader(ListFilter filter);
  Result<void> forecast_read(ForecastReader& reader, Timestamp when);

 private:
  friend class WriteUnit;

  Store(std::unique_ptr<StorageBackend> backend, Catalog catalog,
        std::optional<std::filesystem::path> path, bool read_only, CatalogMode mode,
        std::optional<OpenPathGuard> guard, FileLock array_lock, StoreFiles files = {});

  // The new store's files are made under names of its own and take the
  // store's names only once whole (store_lifecycle.cpp); `replacing`: in
  // place of the store standing there, under its lock.
  static Result<Store> create_on_disk(const std::filesystem::path& path,
                                      CompressionPolicy compression, CatalogMode mode,
                                      bool replacing);
  // open_without_catalog() but for its refusal of a catalog that stays
  // locked.
  static Result<Store> open_without_catalog_on_disk(const std::filesystem::path& path,
                                                    CatalogMode mode);
  // open() but for its refusal of a catalog that stays locked.
  static Result<Store> open_on_disk(const std::filesystem::path& path, bool read_only,
                                    CatalogMode mode);

  // Opens the array file at `at` in place of the current backend and gives
  // it the write budget; on failure the current backend stays.
  Result<void> swap_backend(const std::filesystem::path& at, std::uint64_t write_buffer_bytes);
  // After the store's array file was closed for its replacement by a file
  // locked as `replacement` (none: the replacement never began): the store
  // keeps the lock of whichever file its path names now and drops the other
  // only after reopening it, so that the lock never lapses. A failed reopen
  // makes the store unusable and is returned.
  Result<void> reopen_array_file(std::uint64_t write_buffer_bytes,
                                 std::optional<FileLock> replacement);
  // After a failed reopen: every later operation but closing fails with Io.
  void mark_unusable(const CoreError& cause);
  // Makes the store unusable when its backend reports a failed write or
  // sync of the array file, or its catalog connection an I/O failure.
  void note_write_failure();
  // What the two halves did on their own, taken into the store's state: the
  // one place a failure of the catalog acts on the store. It runs when a
  // WriteUnit is dropped uncommitted, when a transaction member's catalog
  // statement failed, and before every member's own work (check_usable).
  //   * note_write_failure();
  //   * a transaction that SQLite rolled back on its own (the store holds
  //     one, the connection none: SQLite ends the whole transaction after an
  //     I/O error, a full disk, an interrupt or running out of memory) ends
  //     in the store too, as a rollback: what it wrote that no committed row
  //     names is deleted (or left to the array file's own rollback when that
  //     file takes no writes). With no transaction held, a later write
  //     flushes its arrays before its release commits its rows.
  void note_failures();
  // A commit of the catalog (the release of the outermost savepoint) that
  // failed. Whatever the error, the commit is in doubt: SQLite may have
  // written it to the log before the step that failed, and while this
  // connection has forgotten it, a crash before the next commit (which
  // writes over it) lets the reopen recover it. Building more commits on
  // that, or on pages the kernel may have dropped after a failed sync, would
  // make them durable or not by chance; so the store becomes unusable (reads
  // go on) and the caller's error says the commit may or may not be on disk.
  CoreError failed_commit(const CoreError& error);
  // After a commit of the catalog that landed (the outermost commit, a write
  // outside a transaction): the checkpoint SQLite would have run once the
  // log is long (Catalog::checkpoint_after_commit), with its result seen. A
  // failure does not fail the call, whose commit is in the log: it is a WARN
  // event, and a failed write or sync of the catalog makes the store
  // unusable (note_write_failure).
  void checkpoint_after_commit();
  // The Io of an unusable store, with its reason.
  CoreError unusable_error() const;
  // Before the outermost commit of a write and before any file swap: that
  // the store's paths still name the files it has open (device and inode:
  // the array file it holds locked, the attached catalog it opened). A store
  // whose files were moved or deleted under it would otherwise go on
  // committing into files that no path names, or swap a new file in at a
  // place the store has left. When they do not, the store becomes unusable
  // for writes (reads go on) and the Io says why; nothing is changed on
  // disk. Nothing to check in memory.
  Result<void> check_files_in_place();
  // refuse_hard_linked for the array file and, with `catalog_too`, the
  // catalog file: before a file swap that replaces them by name.
  Result<void> refuse_hard_linked_files(bool catalog_too) const;
  // The store's files; none in memory.
  std::optional<StoreFiles> own_store_files() const;
  // Whether the array file takes no more writes (a write or sync of it
  // failed, or it could not be reopened).
  bool array_file_broken();
  // Ends the open transaction once the catalog has rolled it back whole (by
  // the outermost rollback, or by SQLite on its own): deletes what it wrote
  // that no row names, unless the array file is broken; the state is dropped
  // whatever fails. The numbers of arrays and timestamp vectors deleted.
  Result<std::pair<std::size_t, std::size_t>> drop_rolled_back_transaction();
  // While the catalog is held in memory over an array file, the catalog
  // file beside it is the store's saved state, and the array file keeps
  // pairing with it: nothing deletes from the array file what that file may
  // still name. The arrays and timestamp vectors whose last rows the
  // in-memory catalog dropped are held here instead of deleted (true:
  // held, the caller deletes nothing; false: any other store, which
  // deletes them now). Closing without persisting forgets them, and they
  // stay in the file, named by the catalog file or unreferenced.
  bool hold_frees(std::span<const ContentHash> arrays, std::span<const ContentHash> axes);
  // Frees what no row names any more: hold_frees, else delete_from_backend.
  Result<void> free_in_backend(std::span<const ContentHash> arrays,
                               std::span<const ContentHash> axes);
  // After persist_catalog made a new catalog file durable beside the array
  // file: deletes the held hashes that no row of it names (counted again,
  // since rows may name them again), best effort; what fails to go is named
  // in a WARN event and stays unreferenced until compaction.
  void release_held_frees();
  // The catalog file beside the array file, copied into memory (and
  // migrated there, as an open would), when the catalog is held in memory
  // and that file exists; none otherwise. Compaction keeps what it names.
  Result<std::optional<Catalog>> catalog_file_copy();
  // Deletes the given arrays, then timestamp vectors, from the backend; the
  // first failure is returned.
  Result<void> delete_from_backend(std::span<const ContentHash> arrays,
                                   std::span<const ContentHash> axes);

  // `temp_lock` receives the new array file's lock, held from its creation
  // (write_array_file_copy).
  Result<void> write_persisted_artifact(const std::filesystem::path& temp_arrays,
                                        const std::filesystem::path& temp_catalog,
                                        const std::string& generation, FileLock& temp_lock);
  // `also_keep`: a second catalog whose rows' arrays are copied too.
  Result<void> write_arrays_file(const std::filesystem::path& temp_arrays,
                                 const std::optional<std::string>& generation,
                                 bool sync_to_disk, FileLock* temp_lock = nullptr,
                                 Catalog* also_keep = nullptr);
  // Deletes the timestamp vectors no row names; those `saved` names are
  // held instead (hold_frees). The number deleted.
  Result<std::uint64_t> reclaim_timestamp_vectors(Catalog* saved = nullptr);
  // Takes all of written_axes out of the open transaction and returns those
  // no row names. Nothing open: an empty list.
  Result<std::vector<ContentHash>> collect_unreferenced_axes();

  std::optional<TransactionState> txn;  // while a transaction is open

  // Unusable: the store must be closed and reopened. It has two causes, one
  // per half. The array file: a persist or compaction could not reopen it
  // (nothing can be read), or a write or sync of it or its journal failed:
  // the file then takes no more writes, and the backend answers reads from
  // its last commit, which is what the reopen rolls the file back to. The
  // catalog: a write or sync of it or its log failed (an I/O error or a full
  // disk, at any statement: a spill, a commit, a checkpoint), or a commit
  // failed (failed_commit): the reopen recovers the catalog from its log and
  // shows whether the failed commit is there. Every write is refused; reads
  // go on where the halves can answer them; an open transaction can still be
  // rolled back (when the array file is broken, in the catalog alone: the
  // arrays it wrote go with the rollback of the array file).
  enum class UnusableCause : std::uint8_t { ArrayFile, Catalog };
  struct Unusable {
    std::string why;
    bool reads = false;  // whether reads go on
    UnusableCause cause = UnusableCause::ArrayFile;
  };
  // "<catalog file>" or "(in memory)", for the reason texts.
  std::string catalog_display() const;
  std::optional<Unusable> unusable_;
  // The process's lock of the array file (none in memory): exclusive for a
  // writer, held from open to close, released after both files are closed.
  FileLock array_lock_;
  // The store's files by absolute path (array_file(), catalog_file()), and
  // the attached catalog file as opened (none in memory mode).
  StoreFiles files_;
  std::optional<FileId> catalog_id_;
  // The process that opened the store: a store handle does not cross fork.
  int opener_process_ = 0;
  // Whether this is a child made by fork of the process that opened this
  // store on disk.
  bool forked_away() const;
  // What the destructor and close() release, in the destructor's order.
  void release();
  // What hold_frees holds, until a persist pairs a new catalog file with
  // the array file.
  std::unordered_set<ContentHash> held_arrays_;
  std::unordered_set<ContentHash> held_axes_;
  bool write_unit_open_ = false;  // while a WriteUnit is open on this store
};

}  // namespace kestrelbay
