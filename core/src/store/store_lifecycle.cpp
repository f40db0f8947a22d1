// Creating and opening stores, and the generation check between the halves.
#include <fmt/format.h>

#include <system_error>

#include "metadata/connection.hpp"
#include "storage/common/file_io.hpp"
#include "storage/factory.hpp"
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

// A writable catalog at a path where the caller found none (or claimed the
// name); when it cannot be set up (its first commit, the switch to the
// log, failed), the files made for it go again.
Result<Catalog> open_new_catalog(const fs::path& catalog_path) {
  Result<Catalog> opened = Catalog::open(catalog_path, false);
  if (!opened) remove_made_catalog(catalog_path);
  return opened;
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
  return create_on_disk(*path_in, compression, mode);
}

Result<Store> Store::create_on_disk(const fs::path& path_in, CompressionPolicy compression,
                                    CatalogMode mode) {
  OpenPathGuard guard = KB_TRY(register_open_path(path_in));
  KB_TRY_VOID(refuse_shared_catalog(path_in, std::nullopt));
  KB_TRY_VOID(ensure_store_absent(path_in));
  const StoreFiles files = resolve_store_files(path_in);
  // Of creates racing for one path, in this process or others, only one
  // makes the catalog's name; the others are refused with StoreExists here,
  // before they touch anything. In memory mode the name is held only until
  // the array file stands, and then deleted.
  KB_TRY_VOID(claim_new_file(files.catalog));
  remove_orphaned_temporaries(files.array);
  auto rest = [&]() -> Result<Store> {
    // An array file put there since the check is someone else's.
    if (exists_at(files.array)) return fail(error::StoreExists{display_path(path_in)});
    Catalog catalog = mode == CatalogMode::Memory ? KB_TRY(Catalog::open_in_memory())
                                                  : KB_TRY(open_new_catalog(files.catalog));
    std::unique_ptr<StorageBackend> backend = KB_TRY(create_array_file(files.array, compression));
    // The new file's lock, which its open took.
    FileLock lock = KB_TRY(lock_array_file(files.array, true));
    KB_TRY_VOID(guard.set_file(lock.file()));
    const std::string token = generation_token();
    KB_TRY_VOID(backend->write_catalog_generation(token));
    // The new file reaches its first commit point before the catalog is
    // stamped, so a crash never leaves a stamped catalog beside a file that
    // does not open.
    KB_TRY_VOID(backend->flush());
    KB_TRY_VOID(catalog.stamp_identity(token));
    if (mode == CatalogMode::Memory) KB_TRY_VOID(remove_file_if_present(files.catalog));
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
  if (!created) {
    // The claimed name goes while nothing was written into it.
    std::error_code ec;
    if (fs::file_size(files.catalog, ec) == 0 && !ec) (void)remove_file_if_present(files.catalog);
  }
  return created;
}

Result<Store> Store::create_overwrite(const fs::path& path_in, CompressionPolicy compression,
                                      CatalogMode mode) {
  KB_TRY_VOID(check_create_arguments(compression, mode));
  KB_TRY_VOID(refuse_shared_catalog(path_in, std::nullopt));
  // Held until the new store holds its own: no other process opens the old
  // file while it is deleted.
  std::optional<FileLock> replaced;
  {
    OpenPathGuard guard = KB_TRY(register_open_path(path_in));
    replaced = KB_TRY(lock_for_replacing(path_in));
    const fs::path catalog_path = catalog_path_for(path_in);
    // Durably gone before the new files take the names: an old log that
    // came back would be replayed into the new catalog.
    KB_TRY_VOID(remove_files_durably({path_with_suffix(catalog_path, "-wal"),
                                      path_with_suffix(catalog_path, "-shm"), catalog_path,
                                      path_in, array_journal_path(path_in)}));
  }
  return create(path_in, false, compression, mode);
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
  OpenPathGuard guard = KB_TRY(register_open_path(path_in));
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
  OpenPathGuard guard = KB_TRY(register_open_path(path_in));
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
  KB_TRY_VOID(refuse_shared_catalog(destination, resolve_store_files(source)));
  KB_TRY_VOID(ensure_store_absent(destination));
  const fs::path destination_catalog = catalog_path_for(destination);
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
