// Creating and opening stores, and the generation check between the halves.
#include <fmt/format.h>

#include <sys/stat.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "metadata/connection.hpp"
#include "storage/common/file_io.hpp"
#include "storage/factory.hpp"
#include "store/name_limits.hpp"
#include "store/persist_recovery.hpp"
#include "store/store.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

namespace {

bool exists_at(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

// Checks every argument of a create, so that a refused create (also one that
// replaces a store) touches nothing.
Result<void> check_create_arguments(CompressionPolicy compression, CatalogMode mode) {
  switch (compression.kind) {
    case CompressionPolicy::kDeflate:
    case CompressionPolicy::kDeflateShuffle:
      if (compression.level >= 10) {
        return fail(CoreError::invalid(
            fmt::format("deflate compression level must be 0-9, got {}", compression.level)));
      }
      break;
    case CompressionPolicy::kNone: break;
    default:
      return fail(CoreError::invalid(
          fmt::format("unknown compression kind code {}", compression.kind)));
  }
  if (mode != CatalogMode::Attached && mode != CatalogMode::Memory) {
    return fail(CoreError::invalid(
        fmt::format("unknown catalog mode code {}", static_cast<unsigned>(mode))));
  }
  return {};
}

// After a failed open that made the catalog file: the file and what SQLite
// made beside it go again, so that the folder is as the open found it. The
// array file's lock, still held, keeps every other writer away from them.
void remove_made_catalog(const fs::path& catalog_path) {
  (void)remove_files_durably({path_with_suffix(catalog_path, "-wal"),
                              path_with_suffix(catalog_path, "-shm"),
                              path_with_suffix(catalog_path, "-journal"), catalog_path});
}

// The in-use refusal of a store whose catalog another process still held
// locked when the busy timeout ran out.
CoreError catalog_still_locked(std::string_view purpose, const fs::path& path, bool for_writing) {
  return in_use_refusal(
      purpose, path, for_writing,
      fmt::format(" (its catalog was still locked after {} ms)", CATALOG_BUSY_TIMEOUT_MS));
}

// An in-memory copy of a catalog file, through SQLite's online backup; the
// file is only read.
Result<sqlite::Connection> copy_catalog_into_memory(const fs::path& catalog_path) {
  sqlite::Connection file = KB_TRY(open_read_only_connection(catalog_path));
  sqlite::Connection memory = KB_TRY(sqlite::Connection::open(":memory:", CATALOG_READ_WRITE_FLAGS));
  // The backup reports on the in-memory connection; what fails is the file.
  auto failed = [&](int rc) {
    const std::string text = sqlite3_extended_errcode(memory.raw()) == rc
                                 ? sqlite3_errmsg(memory.raw())
                                 : sqlite3_errstr(rc);
    return sqlite::failure_naming_file(file.raw(), rc, text, display_path(catalog_path));
  };
  sqlite3_backup* backup = sqlite3_backup_init(memory.raw(), "main", file.raw(), "main");
  if (backup == nullptr) return fail(failed(sqlite3_extended_errcode(memory.raw())));
  // A busy step has waited out the file's busy timeout already: retried, it
  // could wait for ever.
  int rc = SQLITE_OK;
  do {
    rc = sqlite3_backup_step(backup, 1024);
  } while (rc == SQLITE_OK);
  const int finish = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return fail(failed(rc));
  if (finish != SQLITE_OK) return fail(failed(finish));
  file.close();
  KB_TRY_VOID(configure_connection(memory));
  return memory;
}

// A copy whose open failed may be of a persist that stopped between its
// renames: then it fails as a read-only open of the source does, naming the
// kept catalog and what completes the persist. Success otherwise (the
// caller's error stands), also when the stamps cannot be read.
Result<void> refuse_copy_of_interrupted_persist(const fs::path& source,
                                                const fs::path& copied_arrays) {
  const StoreFiles files = resolve_store_files(source);
  auto stamps = [&]() -> Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
    std::optional<std::string> array_stamp =
        KB_TRY(open_array_file(copied_arrays, true))->read_catalog_generation();
    std::optional<std::string> catalog_stamp;
    if (const fs::path& catalog = files.catalog; exists_at(catalog)) {
      sqlite::Connection connection = KB_TRY(open_read_only_connection(catalog));
      catalog_stamp = KB_TRY(read_catalog_stamp(connection));
    }
    return std::pair(std::move(array_stamp), std::move(catalog_stamp));
  };
  const auto read = stamps();
  if (!read || !read->first || check_generation_stamps(read->first, read->second)) return {};
  KB_TRY(complete_interrupted_persist(files.array, files.catalog, *read->first, read->second, true));
  return {};
}

// What a create made so far, deleted again when it fails: the new array
// file under its temporary name, then under the store's name (locked by
// this process from its creation on, so no other process's create, open or
// replacement touches it meanwhile), and the catalog's name it claimed, with
// what SQLite made beside it once the array file stood. Each only while it
// is still the file this create made: a name another process took stays.
// The claim is held open until SQLite opens the catalog (closing a second
// descriptor of its file would drop SQLite's locks on it): until the array
// file stands, locked, an empty claim is all that keeps the name, and a
// replacing create may take it for a leftover and delete it; held, its
// inode cannot come back as another process's claim that this create would
// then delete.
class MadeFiles {
 public:
  MadeFiles(const StoreFiles& files, fs::path temporary)
      : files_(files), temporary_(std::move(temporary)) {}
  MadeFiles(const MadeFiles&) = delete;
  MadeFiles& operator=(const MadeFiles&) = delete;
  ~MadeFiles() {
    if (!kept_) remove();
  }

  const StoreFiles& files() const { return files_; }
  const fs::path& temporary() const { return temporary_; }
  void claimed_catalog(HeldFile claim) {
    catalog_ = claim.id();
    held_catalog_ = std::move(claim);
  }
  std::optional<FileId> catalog_claim() const { return catalog_; }
  // The array file stands under the store's name, locked: the claim is let
  // go before SQLite opens the catalog.
  void unhold_catalog() { held_catalog_.close(); }
  void released_catalog() {
    catalog_.reset();
    held_catalog_.close();
  }
  void made_temporary() { temporary_made_ = true; }
  // The catalog of the store being replaced (none for an empty claim, which
  // is its maker's to delete).
  void replaces_catalog(std::optional<FileId> catalog) { old_catalog_ = catalog; }
  void named_array(FileId file) { array_ = file; }
  void keep() { kept_ = true; }

 private:
  void remove() {
    if (!temporary_made_ && !catalog_) return;
    if (array_) {
      // Only this create has used the catalog's name since its array file
      // took the store's: whatever SQLite left beside it is its own.
      const fs::path& catalog = files_.catalog;
      (void)remove_files_durably({path_with_suffix(catalog, "-wal"),
                                  path_with_suffix(catalog, "-shm"),
                                  path_with_suffix(catalog, "-journal")});
    }
    if (catalog_) (void)remove_claimed_file(files_.catalog, *catalog_);
    held_catalog_.close();
    // The old store's catalog, beside a new array file that goes again.
    if (array_ && old_catalog_) (void)remove_claimed_file(files_.catalog, *old_catalog_);
    if (array_) {
      (void)remove_claimed_file(files_.array, *array_);
      (void)remove_file_if_present(array_journal_path(files_.array));
    } else {
      (void)remove_file_if_present(temporary_);
      (void)remove_file_if_present(array_journal_path(temporary_));
    }
    (void)file_io::sync_parent_directory(files_.array);
    if (files_.catalog.parent_path() != files_.array.parent_path()) {
      (void)file_io::sync_parent_directory(files_.catalog);
    }
  }

  StoreFiles files_;
  fs::path temporary_;
  std::optional<FileId> catalog_;
  HeldFile held_catalog_;
  std::optional<FileId> array_;
  std::optional<FileId> old_catalog_;
  bool temporary_made_ = false;
  bool kept_ = false;
};

// Moves the new array file from its temporary name to the store's: in
// place of `replaced` (the file that stood there, locked), checked to be
// still the one at the name; otherwise onto the free name only, and
// StoreExists naming `shown` when another store took it.
Result<void> take_array_name(MadeFiles& made, FileId made_file, const fs::path& shown,
                             const std::optional<FileLock>& replaced) {
  const fs::path& name = made.files().array;
  const fs::path& from = made.temporary();
  auto rename_failed = [&](int code) {
    return CoreError::io_errno(
        code, fmt::format("cannot rename {} to {}", display_path(from), display_path(name)));
  };
  if (replaced) {
    // The lock keeps every other writer away; a file put there by hand is
    // not replaced unseen.
    if (KB_TRY(file_found_at(name)) != replaced->file()) {
      return fail(error::StoreExists{display_path(shown)});
    }
    // Under the old file's lock: its journal goes (durably) before the new
    // file, which would be rolled back with it, takes the name.
    KB_TRY_VOID(remove_files_durably({array_journal_path(name)}));
    if (file_io::rename(from.c_str(), name.c_str()) != 0) return fail(rename_failed(errno));
  } else if (file_io::rename_noreplace(from.c_str(), name.c_str()) != 0) {
    if (errno != EEXIST) return fail(rename_failed(errno));
    return fail(error::StoreExists{display_path(shown)});
  }
  made.named_array(made_file);
  return {};
}

FileId file_id_of(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// How long a replacing create waits for a create or persist that claimed
// the catalog's name to finish or give up, before taking the claim for the
// leftover of one that stopped.
constexpr auto kClaimWait = std::chrono::seconds(2);

// One try of a replacing create at claiming the catalog's name: the claim,
// or none when a file stood there. One with content (a catalog: the old
// store's, or one left alone) is deleted with its logs for the next try; so
// is an empty claim once it counts as `left` over. Until then an empty
// claim is a create's or persist's at work, which deletes it itself when
// it finds the name it wants taken, and is waited for a moment.
Result<std::optional<HeldFile>> try_claim_catalog(const fs::path& catalog, bool left) {
  Result<HeldFile> claimed = claim_held_file(catalog);
  if (claimed) return std::optional<HeldFile>(std::move(claimed).value());
  if (claimed.error().kind() != CoreError::Kind::StoreExists) return fail(std::move(claimed).error());
  // Held while it is judged and deleted, so that the file deleted is the
  // one judged, never a claim another process made at the name since.
  const std::optional<HeldFile> found = KB_TRY(hold_file_at(catalog));
  if (!found) return std::optional<HeldFile>();
  struct stat st {};
  if (::stat(catalog.c_str(), &st) != 0 || file_id_of(st) != found->id()) {
    return std::optional<HeldFile>();
  }
  if (st.st_size == 0 && !left) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::optional<HeldFile>();
  }
  KB_TRY_VOID(remove_files_durably({path_with_suffix(catalog, "-wal"),
                                    path_with_suffix(catalog, "-shm"),
                                    path_with_suffix(catalog, "-journal")}));
  KB_TRY_VOID(remove_claimed_file(catalog, found->id()));
  return std::optional<HeldFile>();
}

// What a replacing create takes first: the lock of the store standing at
// the path (the in-use refusal when another process has it open), or, when
// none stands there, the catalog's name, claimed as a create claims it (a
// claim of another at work becomes a store, locked then, or goes).
Result<std::optional<FileLock>> take_store_to_replace(const fs::path& shown, MadeFiles& made) {
  const StoreFiles& files = made.files();
  const auto deadline = std::chrono::steady_clock::now() + kClaimWait;
  for (;;) {
    std::optional<FileLock> replaced = KB_TRY(lock_for_replacing(shown));
    if (replaced) {
      if (KB_TRY(file_found_at(files.array)) == replaced->file()) return replaced;
      continue;
    }
    std::optional<HeldFile> claimed =
        KB_TRY(try_claim_catalog(files.catalog, std::chrono::steady_clock::now() > deadline));
    if (claimed) {
      made.claimed_catalog(std::move(*claimed));
      return std::optional<FileLock>();
    }
  }
}

// The catalog's name for a replacing create that holds the array file's
// name already (put in place of the old store's).
Result<HeldFile> claim_catalog_for_replacing(const fs::path& catalog) {
  const auto deadline = std::chrono::steady_clock::now() + kClaimWait;
  for (;;) {
    std::optional<HeldFile> claimed =
        KB_TRY(try_claim_catalog(catalog, std::chrono::steady_clock::now() > deadline));
    if (claimed) return std::move(*claimed);
  }
}

}  // namespace

Result<std::optional<Catalog>> Store::catalog_file_copy() {
  if (catalog_mode != CatalogMode::Memory || !path) return std::optional<Catalog>();
  const fs::path& file = catalog_file();
  if (!exists_at(file)) return std::optional<Catalog>();
  sqlite::Connection memory = KB_TRY(copy_catalog_into_memory(file));
  return std::optional<Catalog>(KB_TRY(Catalog::from_connection(std::move(memory), true)));
}

Result<Store> Store::create(const std::optional<fs::path>& path_in, bool in_memory,
                            CompressionPolicy compression, CatalogMode mode) {
  KB_TRY_VOID(check_create_arguments(compression, mode));
  if (in_memory) {
    if (mode == CatalogMode::Attached) {
      return fail(CoreError::invalid(
          "an in-memory store has no file for CatalogMode::Attached to sit beside"));
    }
    std::unique_ptr<StorageBackend> backend = create_memory_backend();
    Catalog catalog = KB_TRY(Catalog::open_in_memory());
    return Store(std::move(backend), std::move(catalog), std::nullopt, false, mode, std::nullopt,
                 FileLock());
  }
  if (!path_in) return fail(CoreError::invalid("path is required when in_memory=false"));
  return create_on_disk(*path_in, compression, mode, false);
}

Result<Store> Store::create_on_disk(const fs::path& path_in, CompressionPolicy compression,
                                    CatalogMode mode, bool replacing) {
  KB_TRY_VOID(check_name_limits(path_in));
  OpenPathGuard guard = KB_TRY(register_open_path(path_in));
  KB_TRY_VOID(refuse_dangling_link(path_in));
  KB_TRY_VOID(refuse_dangling_link(catalog_path_for(path_in)));
  KB_TRY_VOID(refuse_shared_catalog(path_in, std::nullopt));
  if (!replacing) KB_TRY_VOID(ensure_store_absent(path_in));
  const StoreFiles files = resolve_store_files(path_in);
  // Declared before what the create made, so that its files are deleted
  // while the new array file is still locked.
  FileLock lock;
  // The store to replace, locked before anything is made or deleted and
  // held until the new store stands in its place: no other process opens
  // it meanwhile.
  std::optional<FileLock> replaced;
  MadeFiles made(files, persist_temp_path(files.array, temp_name_token()));
  if (replacing) {
    replaced = KB_TRY(take_store_to_replace(path_in, made));
    if (struct stat st {}; replaced && ::stat(files.catalog.c_str(), &st) == 0 && st.st_size > 0) {
      made.replaces_catalog(file_id_of(st));
    }
  } else {
    // Of creates (and persists onto a free path) racing for one path, in
    // this process or others, only one makes the catalog's name; the others
    // are refused with StoreExists here, before they make anything.
    made.claimed_catalog(KB_TRY(claim_held_file(files.catalog)));
  }
  // Both claimed or locked: what stopped persists left at the name is no
  // other call's now.
  remove_orphaned_temporaries(files.array);
  // The array file is made whole under a name of its own, and reaches its
  // first commit point before it takes the store's name, locked: no other
  // process ever opens a half-made store, and a crash never leaves a
  // stamped catalog beside a file that does not open.
  const std::string token = generation_token();
  made.made_temporary();
  KB_TRY_VOID(write_empty_array_file(made.temporary(), compression, token, lock));
  KB_TRY_VOID(take_array_name(made, lock.file(), path_in, replaced));
  // The old store's catalog goes once the new array file stands in its
  // array file's place.
  if (!made.catalog_claim()) made.claimed_catalog(KB_TRY(claim_catalog_for_replacing(files.catalog)));
  // Both names are this create's now. A journal or a log that a store
  // deleted without them left would be rolled back into the new array file
  // at its open, or replayed into the new catalog.
  KB_TRY_VOID(remove_files_durably({array_journal_path(files.array),
                                    path_with_suffix(files.catalog, "-wal"),
                                    path_with_suffix(files.catalog, "-shm"),
                                    path_with_suffix(files.catalog, "-journal")}));
  auto rest = [&]() -> Result<Store> {
    if (mode != CatalogMode::Memory) made.unhold_catalog();
    Catalog catalog = mode == CatalogMode::Memory ? KB_TRY(Catalog::open_in_memory())
                                                  : KB_TRY(Catalog::open(files.catalog, false));
    KB_TRY_VOID(catalog.stamp_identity(token));
    std::unique_ptr<StorageBackend> backend = KB_TRY(open_array_file(files.array, false));
    KB_TRY_VOID(guard.set_file(lock.file()));
    if (const std::optional<FileId> claim = made.catalog_claim()) {
      if (mode == CatalogMode::Memory) {
        // The name was held only until the array file stood.
        KB_TRY_VOID(remove_claimed_file(files.catalog, *claim));
        made.released_catalog();
      } else if (KB_TRY(file_found_at(files.catalog)) != claim) {
        // Deleted or replaced by no call of this store: the catalog this
        // create wrote is no longer the store's.
        return fail(error::StoreExists{display_path(files.catalog)});
      }
    }
    // The new names (array file, catalog, or the catalog's name given up):
    // SQLite syncs the directory for a log it creates, never for a new
    // database file.
    KB_TRY_VOID(file_io::sync_parent_directory(files.array));
    if (files.catalog.parent_path() != files.array.parent_path()) {
      KB_TRY_VOID(file_io::sync_parent_directory(files.catalog));
    }
    return Store(std::move(backend), std::move(catalog), path_in, false, mode, std::move(guard),
                 std::move(lock), files);
  };
  Result<Store> created = rest();
  if (created) made.keep();
  return created;
}

Result<Store> Store::create_overwrite(const fs::path& path_in, CompressionPolicy compression,
                                      CatalogMode mode) {
  KB_TRY_VOID(check_create_arguments(compression, mode));
  return create_on_disk(path_in, compression, mode, true);
}

Result<Store> Store::open(const fs::path& path_in, bool read_only_in, CatalogMode mode) {
  Result<Store> opened = open_on_disk(path_in, read_only_in, mode);
  // The store is in use elsewhere, as when another process holds its array
  // file; never a bare "database is locked".
  if (!opened && sqlite::is_busy(opened.error())) {
    return fail(catalog_still_locked("open", path_in, read_only_in));
  }
  return opened;
}

Result<Store> Store::open_on_disk(const fs::path& path_in, bool read_only_in, CatalogMode mode) {
  if (mode != CatalogMode::Attached && mode != CatalogMode::Memory) {
    return fail(CoreError::invalid(
        fmt::format("unknown catalog mode code {}", static_cast<unsigned>(mode))));
  }
  if (!read_only_in) KB_TRY_VOID(check_name_limits(path_in));
  OpenPathGuard guard = KB_TRY(register_open_path(path_in));
  KB_TRY_VOID(refuse_dangling_link(path_in));
  const StoreFiles files = resolve_store_files(path_in);
  const fs::path& array_path = files.array;
  const fs::path& catalog_path = files.catalog;
  FileLock lock = KB_TRY(lock_array_file(array_path, !read_only_in));
  // The file locked, which a rename may have put there since the path was
  // registered.
  KB_TRY_VOID(guard.set_file(lock.file()));
  std::unique_ptr<StorageBackend> backend = KB_TRY(open_array_file(array_path, read_only_in));

  // Checked before any writable open, so that a catalog of another save is
  // never migrated or given new tables. A read-only attached catalog then
  // reads on through the connection that read its stamp, instead of opening
  // the file and reading its schema a second time.
  std::optional<sqlite::Connection> stamp_reader;
  if (exists_at(catalog_path)) {
    const std::optional<std::string> array_stamp = backend->read_catalog_generation();
    std::optional<std::string> catalog_stamp;
    if (exists_at(catalog_path)) {
      sqlite::Connection connection = KB_TRY(open_read_only_connection(catalog_path));
      catalog_stamp = KB_TRY(read_catalog_stamp(connection));
      if (read_only_in && mode == CatalogMode::Attached) stamp_reader.emplace(std::move(connection));
    }
    if (Result<void> paired = check_generation_stamps(array_stamp, catalog_stamp); !paired) {
      bool completed = false;
      if (array_stamp) {
        completed = KB_TRY(complete_interrupted_persist(array_path, catalog_path, *array_stamp,
                                                        catalog_stamp, read_only_in));
      }
      if (!completed) return fail(std::move(paired).error());
    }
  } else if (const std::optional<std::string> array_stamp = backend->read_catalog_generation()) {
    // A persist onto a new path, interrupted between its two renames.
    const bool completed = KB_TRY(complete_interrupted_persist(
        array_path, catalog_path, *array_stamp, std::nullopt, read_only_in));
    // Otherwise no catalog beside the file can carry its stamp; refused
    // before one is made, so that the failed open leaves the folder as it
    // was (open_without_catalog is for this file).
    if (!completed && mode == CatalogMode::Attached && !read_only_in) {
      return fail(error::MismatchedArtifact{*array_stamp, "none"});
    }
  }

  // A writable attached open makes a missing catalog; its name is synced
  // below, once the open succeeded, and it is deleted again when the open
  // fails.
  const bool makes_catalog =
      mode == CatalogMode::Attached && !read_only_in && !exists_at(catalog_path);
  auto rest = [&]() -> Result<Store> {
    std::optional<Catalog> catalog;
    if (mode == CatalogMode::Attached) {
      catalog.emplace(stamp_reader ? KB_TRY(Catalog::open_read_only(std::move(*stamp_reader)))
                                   : KB_TRY(Catalog::open(catalog_path, read_only_in)));
    } else {
      sqlite::Connection memory = KB_TRY(copy_catalog_into_memory(catalog_path));
      catalog.emplace(KB_TRY(Catalog::from_connection(std::move(memory), read_only_in)));
    }

    if (backend->needs_version_stamp() && mode == CatalogMode::Attached) {
      KB_TRY_VOID(backend->stamp_data_format_version());
    }

    const std::optional<std::string> array_stamp = backend->read_catalog_generation();
    const std::optional<std::string> catalog_stamp =
        KB_TRY(read_catalog_stamp(catalog->connection()));
    KB_TRY_VOID(check_generation_stamps(array_stamp, catalog_stamp));
    if (makes_catalog) KB_TRY_VOID(file_io::sync_parent_directory(catalog_path));
    if (!read_only_in) remove_orphaned_temporaries(array_path);

    return Store(std::move(backend), std::move(*catalog), path_in, read_only_in, mode,
                 std::move(guard), std::move(lock), files);
  };
  Result<Store> opened = rest();
  if (!opened && makes_catalog) remove_made_catalog(catalog_path);
  return opened;
}

Result<Store> Store::open_without_catalog(const fs::path& path_in, CatalogMode mode) {
  if (mode != CatalogMode::Attached && mode != CatalogMode::Memory) {
    return fail(CoreError::invalid(
        fmt::format("unknown catalog mode code {}", static_cast<unsigned>(mode))));
  }
  KB_TRY_VOID(check_name_limits(path_in));
  OpenPathGuard guard = KB_TRY(register_open_path(path_in));
  KB_TRY_VOID(refuse_dangling_link(path_in));
  const StoreFiles files = resolve_store_files(path_in);
  const fs::path& catalog_path = files.catalog;
  if (exists_at(catalog_path)) return fail(error::StoreExists{display_path(catalog_path)});
  FileLock lock = KB_TRY(lock_array_file(files.array, true));
  KB_TRY_VOID(guard.set_file(lock.file()));
  std::unique_ptr<StorageBackend> backend = KB_TRY(open_array_file(files.array, false));
  auto rest = [&]() -> Result<Store> {
    Catalog catalog = mode == CatalogMode::Memory ? KB_TRY(Catalog::open_in_memory())
                                                  : KB_TRY(Catalog::open(catalog_path, false));
    if (backend->needs_version_stamp() && mode == CatalogMode::Attached) {
      KB_TRY_VOID(backend->stamp_data_format_version());
    }
    if (const std::optional<std::string> stamp = backend->read_catalog_generation()) {
      KB_TRY_VOID(catalog.stamp_identity(*stamp));
    }
    if (mode == CatalogMode::Attached) KB_TRY_VOID(file_io::sync_parent_directory(catalog_path));
    return Store(std::move(backend), std::move(catalog), path_in, false, mode, std::move(guard),
                 std::move(lock), files);
  };
  Result<Store> opened = rest();
  if (!opened && mode == CatalogMode::Attached) remove_made_catalog(catalog_path);
  return opened;
}

Result<Store> Store::open_copy(const fs::path& source, const fs::path& destination,
                               CatalogMode mode) {
  if (mode != CatalogMode::Attached && mode != CatalogMode::Memory) {
    return fail(CoreError::invalid(
        fmt::format("unknown catalog mode code {}", static_cast<unsigned>(mode))));
  }
  KB_TRY_VOID(check_name_limits(destination));
  KB_TRY_VOID(refuse_shared_catalog(destination, resolve_store_files(source)));
  const fs::path destination_catalog = catalog_path_for(destination);
  for (const fs::path* path : {&source, &destination, &destination_catalog}) {
    KB_TRY_VOID(refuse_dangling_link(*path));
  }
  KB_TRY_VOID(ensure_store_absent(destination));
  // The array file and the catalog are copied as of one commit: no writer
  // elsewhere commits between the two copies. A source this process holds
  // open is copied as its last commits left it.
  const std::optional<FileLock> source_lock = KB_TRY(lock_for_copying(source));

  if (Result<void> copied = copy_file_contents(source, destination, false); !copied) {
    // A destination that appeared since the check is someone else's file.
    const auto* io = copied.error().get_if<error::Io>();
    if (io == nullptr || io->failure.code != EEXIST) (void)remove_file_if_present(destination);
    return fail(std::move(copied).error());
  }

  auto rest = [&]() -> Result<Store> {
    // The copies are durable, names included, before the store is handed
    // out: a later commit point of the array file makes only what it
    // changed durable, not the copied bytes beneath. A failure below
    // drops the opened store before its files are deleted.
    KB_TRY_VOID(sync_file_to_disk(destination));
    // A hot journal belongs to the copy too: the writable open below rolls
    // the copy back with it.
    const fs::path source_journal = array_journal_path(source);
    if (std::error_code size_ec; fs::file_size(source_journal, size_ec) > 0 && !size_ec) {
      const fs::path destination_journal = array_journal_path(destination);
      KB_TRY_VOID(copy_file_contents(source_journal, destination_journal, true));
      KB_TRY_VOID(sync_file_to_disk(destination_journal));
    }
    const fs::path source_catalog = catalog_path_for(source);
    if (exists_at(source_catalog)) {
      sqlite::Connection connection = KB_TRY(open_read_only_connection(source_catalog));
      KB_TRY_VOID(Catalog::vacuum_into(connection, destination_catalog));
      KB_TRY_VOID(sync_file_to_disk(destination_catalog));
    }
    Store opened = KB_TRY(Store::open(destination, false, mode));
    // After the open, which may have put the copied catalog into WAL mode
    // through a rollback journal that SQLite deletes without syncing.
    KB_TRY_VOID(file_io::sync_parent_directory(destination));
    return opened;
  };
  Result<Store> opened = rest();
  if (!opened) {
    // Only the source's catalog can still be locked: the copy's own open
    // refused as in use already. It is not read a second time.
    const bool locked = sqlite::is_busy(opened.error());
    Result<void> interrupted =
        locked ? Result<void>() : refuse_copy_of_interrupted_persist(source, destination);
    (void)remove_file_if_present(destination);
    (void)remove_file_if_present(array_journal_path(destination));
    // With what SQLite made beside it (a failed switch to the log leaves
    // its rollback journal).
    remove_made_catalog(destination_catalog);
    if (!interrupted) return fail(std::move(interrupted).error());
    if (locked) return fail(catalog_still_locked("copy", source, true));
  }
  return opened;
}

}  // namespace kestrelbay
