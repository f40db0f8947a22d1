#pragma once
// Store: one open store, an array backend and a catalog that belong together,
// with the facts that govern them. Creating, opening, copying, persisting and
// compacting stores, transactions, store attributes and integrity checks are
// operations of this class.
//
// Extending Store from other files of this directory
// --------------------------------------------------
// The series operations (adding, reading, hydration, read windows, removal,
// copying, associations, forecasts, validation) are members of Store defined
// in their own .cpp files. Their declarations live in files owned by those
// operations, which this header pulls in when they exist:
//   * "store/series_types.hpp" is included before the class, inside
//     namespace kestrelbay and after this header's own includes: the types
//     the member signatures need (AddItem, TimeRange, ...). So it holds no
//     #include and no namespace of its own, and never includes this header.
//   * "store/series_members.inc" is included inside the class body, in its
//     public section: member declarations only, e.g.
//       Result<std::vector<std::int64_t>> add_time_series_bulk(std::vector<AddItem> items);
// Members may use every field, public or private. Conventions every member
// follows:
//   * call check_usable() first (a store whose array file could not be
//     reopened refuses everything);
//   * writes refuse `read_only` with ReadOnlyStore, then run their catalog
//     statements under begin_write_savepoint(catalog) (transactions.hpp);
//   * adds report what they newly stored through record_written_hashes;
//   * removals, after their savepoint is released, either insert the freed
//     hashes into txn->released_arrays / released_axes (a transaction is
//     open) or call prepare_array_deletion() once and then delete them from
//     the backend.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hash/content_hash.hpp"
#include "metadata/catalog.hpp"
#include "storage/common/backend.hpp"
#include "store/open_path_registry.hpp"
#include "store/store_paths.hpp"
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

// Opens an existing array file as a backend: Io "cannot open store ..." when
// nothing is there, InvalidParameter when it is no HDF5 file or no hdf5
// store, then the backend's own open.
Result<std::unique_ptr<StorageBackend>> open_backend(const std::filesystem::path& path,
                                                     bool read_only);

// The timestamp-vector hashes the backend holds and no row names, ascending.
// IntegrityError "cannot sweep timestamp vectors: ..." when the catalog holds
// a malformed timestamps_hash. Lists only; the caller removes or records.
Result<std::vector<ContentHash>> sweep_timestamp_vectors(Store& store);

#if __has_include("store/series_types.hpp")
#include "store/series_types.hpp"
#endif

class Store {
 public:
  // ---- Fields ----
  std::unique_ptr<StorageBackend> backend;  // the array half
  Catalog catalog;                          // the catalog half
  std::optional<std::filesystem::path> path;  // as the caller gave it; none in memory
  bool read_only = false;
  CatalogMode catalog_mode = CatalogMode::Attached;
  std::optional<TransactionState> txn;         // while a transaction is open
  std::optional<OpenPathGuard> open_path_guard;  // none in memory

  // ---- Lifecycle ----

  // A new writable store, in memory (the path is ignored) or on disk.
  static Result<Store> create(const std::optional<std::filesystem::path>& path, bool in_memory,
                              CompressionPolicy compression, CatalogMode mode);
  // Removes any store's files at the path, then creates. Every argument is
  // checked before anything is deleted.
  static Result<Store> create_overwrite(const std::filesystem::path& path,
                                        CompressionPolicy compression, CatalogMode mode);
  static Result<Store> open(const std::filesystem::path& path, bool read_only, CatalogMode mode);
  // A writable store holding every array of the file and no rows; its new
  // catalog carries the array file's stamp.
  static Result<Store> open_without_catalog(const std::filesystem::path& path, CatalogMode mode);
  // A writable store on a fresh copy of the source at the destination.
  static Result<Store> open_copy(const std::filesystem::path& source,
                                 const std::filesystem::path& destination, CatalogMode mode);

  // Releases, in order: the backend (without flushing, so pending blocks are
  // discarded), the catalog connection (an open transaction is abandoned),
  // the path, the transaction state and last the registry entry.
  ~Store();
  Store(Store&& other) noexcept = default;
  Store& operator=(Store&& other) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool in_memory() const { return !path.has_value(); }
  bool in_transaction() const { return txn.has_value(); }

  // Io when a persist or compaction could not reopen the array file; the
  // store then refuses everything until it is closed.
  Result<void> check_usable() const;

  // To be called before the first deletion or rewrite of arrays that rows
  // may have named. A store whose catalog is held in memory over an existing
  // array file would otherwise leave "<path>.sqlite" naming arrays that are
  // gone while still carrying the array file's stamp; this gives the array
  // file and the in-memory catalog a fresh stamp, so that the stale file is
  // refused with MismatchedArtifact (persist_catalog pairs them again). Does
  // nothing for other stores or when already done since the last pairing.
  Result<void> prepare_array_deletion();

  // Checkpoints the catalog (writable, no transaction open), then flushes
  // the array backend (inside a transaction too).
  Result<void> flush();

  // ---- Transactions ----

  Result<void> begin_transaction();
  Result<void> commit_transaction();
  Result<void> rollback_transaction();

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

#if __has_include("store/series_members.inc")
#include "store/series_members.inc"
#endif

 private:
  Store(std::unique_ptr<StorageBackend> backend, Catalog catalog,
        std::optional<std::filesystem::path> path, bool read_only, CatalogMode mode,
        std::optional<OpenPathGuard> guard);

  static Result<Store> create_on_disk(const std::filesystem::path& path,
                                      CompressionPolicy compression, CatalogMode mode);

  // Opens the array file at `at` in place of the current backend and gives
  // it the write budget; on failure the current backend stays.
  Result<void> swap_backend(const std::filesystem::path& at, std::uint64_t write_buffer_bytes);
  // After a failed reopen: every later operation but closing fails with Io.
  void mark_unusable(const CoreError& cause);
  // The array file was replaced or re-paired: the next deletion restamps
  // again.
  void note_halves_paired() { arrays_restamped_ = false; }
  // Deletes the given arrays, then timestamp vectors, from the backend; the
  // first failure is returned.
  Result<void> delete_from_backend(std::span<const ContentHash> arrays,
                                   std::span<const ContentHash> axes);

  Result<void> write_persisted_artifact(const std::filesystem::path& temp_arrays,
                                        const std::filesystem::path& temp_catalog,
                                        const std::string& generation);
  Result<void> write_arrays_file(const std::filesystem::path& temp_arrays,
                                 const std::optional<std::string>& generation,
                                 bool sync_to_disk);
  Result<std::uint64_t> reclaim_timestamp_vectors();

  std::optional<std::string> unusable_;  // why the store refuses everything
  bool arrays_restamped_ = false;
};

}  // namespace kestrelbay
