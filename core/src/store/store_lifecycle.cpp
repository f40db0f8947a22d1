// Creating and opening stores, and the generation check between the halves.
#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "metadata/catalog_side_files.hpp"
#include "metadata/connection.hpp"
#include "storage/array_file_journal.hpp"
#include "storage/common/file_io.hpp"
#include "storage/common/file_ops.hpp"
#include "storage/factory.hpp"
#include "store/catalog_claims.hpp"
#include "store/name_limits.hpp"
#include "store/persist_recovery.hpp"
#include "store/placement_errors.hpp"
#include "store/placement_locks.hpp"
#include "store/placement_refusals.hpp"
#include "store/store_halves.hpp"
#include "store/store.hpp"
#include "store/store_file_identity.hpp"
#include "store/store_file_names.hpp"
#include "store/store_switch.hpp"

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

// An array file whose catalog's name holds only an empty file, and no
// catalog waits for it: what a killed open_without_catalog leaves (its
// claim), and what a killed create or persist_arrays_to that writes no
// catalog, or a user, may leave. open_without_catalog takes it. Beside a
// file from before stamps (no `array_stamp`) it is what a killed read-write
// open leaves that was making the file's missing catalog, which the next one
// makes.
CoreError catalog_never_made(const std::optional<std::string>& array_stamp, const StoreFiles& files) {
  if (!array_stamp) {
    return error::MismatchedArtifact{
        "none", "none",
        fmt::format("{} is an empty file, not a catalog: a read-write open of {}, a file from "
                    "before generation stamps, was interrupted before it made the file's missing "
                    "catalog there (or the file was put there by hand); open the store read-write, "
                    "which makes it",
                    display_path(files.catalog), display_path(files.array))};
  }
  return error::MismatchedArtifact{
      *array_stamp, "none",
      fmt::format("{} is an empty file, not a catalog: an open_without_catalog of {} was "
                  "interrupted before it made the catalog there (or a persist_arrays_to or a create "
                  "whose catalog stays in memory was interrupted before it gave the name back, "
                  "or the file was put there by hand); call open_without_catalog again, which "
                  "completes it",
                  display_path(files.catalog), display_path(files.array))};
}

// An SQLite failure with `more` said after its own words; any other error
// as it is.
CoreError sqlite_with_more(CoreError error, std::string_view more) {
  const auto* failure = error.get_if<error::Sqlite>();
  if (failure == nullptr || more.empty()) return error;
  return CoreError::sqlite(SqliteFailure{failure->failure.code, failure->failure.extended_code,
                                         fmt::format("{}; {}", failure->failure.description, more)});
}

// SQLite's failure to open a catalog names the catalog when the file it
// could not open is a directory at one of its side-file names: that folder
// is named after its words.
CoreError said_of_side_folders(CoreError error, const StoreFiles& files, const fs::path& shown) {
  if (!error.get_if<error::Sqlite>()) return error;
  const Result<void> folders = refuse_directories(files, shown, false);
  if (folders) return error;
  const auto* io = folders.error().get_if<error::Io>();
  return sqlite_with_more(std::move(error),
                          io != nullptr ? io->failure.description : folders.error().message());
}

// What an open says where no catalog file stands beside the array file
// (none, or a link that leads nowhere): the normal state of a store whose
// catalog stayed in memory, or of an array file persisted alone.
// `just_deleted`: the open itself deleted the catalog of the store that an
// interrupted replacing call replaced. `sentence`: said as a sentence of
// its own, not after a semicolon.
std::string no_catalog_file(const StoreFiles& files, bool just_deleted, bool sentence) {
  const std::string why =
      just_deleted
          ? fmt::format("this open deleted the catalog there, which was that of the store an "
                        "interrupted replacing call replaced with the array file {}, whose own "
                        "catalog stayed in memory",
                        display_path(files.array))
          : fmt::format("the array file {} has none (its catalog stayed in memory: a create with "
                        "catalog=\"memory\" closed without persist_catalog, or a "
                        "persist_arrays_to that wrote the array file alone), or the catalog was "
                        "moved or deleted",
                        display_path(files.array));
  return fmt::format("{}o catalog file is at {}: {}; open_without_catalog opens the array file "
                     "with a new, empty catalog",
                     sentence ? "N" : "n", display_path(files.catalog), why);
}

// A copy whose open failed may be of a persist that stopped between its
// renames: then it fails as a read-only open of the source does, naming the
// kept catalog and what completes the persist, or the empty file at the
// source's catalog name. Success otherwise (the caller's error stands), also
// when the stamps cannot be read.
Result<void> refuse_copy_of_interrupted_persist(const StoreFiles& files,
                                                const fs::path& copied_arrays,
                                                bool source_claim) {
  auto stamps = [&]() -> Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
    std::optional<std::string> array_stamp =
        KB_TRY(open_array_file(copied_arrays, true))->read_catalog_generation();
    std::optional<std::string> catalog_stamp;
    if (const fs::path& catalog = files.catalog; !source_claim && exists_at(catalog)) {
      sqlite::Connection connection = KB_TRY(open_read_only_connection(catalog));
      catalog_stamp = KB_TRY(read_catalog_stamp(connection));
    }
    return std::pair(std::move(array_stamp), std::move(catalog_stamp));
  };
  const auto read = stamps();
  if (!read || !read->first || check_generation_stamps(read->first, read->second)) return {};
  KB_TRY(complete_interrupted_persist(files.array, files.catalog, *read->first, read->second, true));
  if (source_claim) return fail(catalog_never_made(*read->first, files));
  return {};
}

// A new catalog at `path`, which nothing names yet: its schema, stamped
// with `generation`, checkpointed and closed (SQLite deletes its log and
// index with the last connection), then synced.
Result<void> write_empty_catalog(const fs::path& path, const std::string& generation) {
  {
    Catalog catalog = KB_TRY(Catalog::open(path, false));
    KB_TRY_VOID(catalog.stamp_identity(generation));
    KB_TRY_VOID(catalog.checkpoint());
  }
  return sync_file_to_disk(path);
}

// A new catalog at `path`, which nothing names yet, for an array file that
// stands: its schema, stamped with the file's own `stamp` (none for a file
// from before stamps), written whole and synced. No lock of its own: every
// sweep that could judge it holds the array file's writer lock or the
// catalog's claim, both the caller's.
Result<void> write_catalog_for_array_file(const fs::path& path,
                                          const std::optional<std::string>& stamp) {
  Catalog fresh = KB_TRY(Catalog::open_in_memory());
  if (stamp) KB_TRY_VOID(fresh.stamp_identity(*stamp));
  KB_TRY_VOID(Catalog::vacuum_into(fresh.connection(), path));
  return sync_file_to_disk(path);
}

// An open that found no array file: when a make at the path stopped before
// its switch (or is under way), the error says so.
CoreError say_what_was_interrupted(CoreError error, const StoreFiles& files) {
  const auto* io = error.get_if<error::Io>();
  if (io == nullptr || io->failure.code != ENOENT || exists_at(files.array)) return error;
  const AtCatalogName at = at_catalog_name(files.catalog);
  if (at != AtCatalogName::LoneClaim && at != AtCatalogName::LiveClaim) return error;
  const std::string more =
      at == AtCatalogName::LoneClaim
          ? fmt::format("; a create or persist at this path was interrupted before it made the "
                        "store, and left only its claim {}: create or persist the store there "
                        "again, which clears it",
                        display_path(files.catalog))
          : std::string("; another process is making a store there");
  return io_with_more(error, more);
}

// A create refused by a store whose array file is the new one of a
// replacing call whose catalog stays in memory, stopped before it deleted
// the replaced store's catalog: the words that speak of "its catalog" are
// followed by which file is which.
CoreError said_of_replaced_catalog(CoreError error, const StoreFiles& files) {
  const auto* found = error.get_if<error::StoreExists>();
  if (found == nullptr || !found->more.empty() || found->without_catalog) return error;
  const std::optional<std::string> stamp = array_file_stamp(files.array).value_or(std::nullopt);
  if (!stamp || !no_catalog_mark_beside(files.catalog, *stamp)) return error;
  error::StoreExists exists = *found;
  exists.after = fmt::format(
      ". Here the array file {} is the new one of a replacing call whose catalog stays in "
      "memory, which stopped before it deleted the catalog {} of the store it replaced: that "
      "catalog is not this array file's; a read-write open deletes it, and open_without_catalog "
      "then opens the array file",
      display_path(files.array), display_path(files.catalog));
  return exists;
}

// Two halves of different saves at the store's names, neither of which a
// switch left waiting: the mismatch, with the two ways on.
CoreError two_saves_side_by_side(CoreError mismatch, const fs::path& catalog) {
  const auto* found = mismatch.get_if<error::MismatchedArtifact>();
  if (found == nullptr || !found->remedy.empty()) return mismatch;
  return error::MismatchedArtifact{
      found->h5, found->sqlite,
      fmt::format("To replace the store, create it with overwrite=True; to keep the array file "
                  "without this catalog, move {} away and open the array file with "
                  "open_without_catalog",
                  display_path(catalog))};
}

// A failure after a create's switch: the new store stands at the path,
// whole; it is not deleted again.
CoreError made_but_not_opened(const CoreError& cause, const fs::path& path) {
  return io_with_more(cause,
                      fmt::format("; the new store is in place at {}, whole: open it", display_path(path)));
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
  KB_TRY_VOID(check_target_names(path_in, std::nullopt));
  const StoreFiles files = resolve_store_files(path_in);
  // The new store is made whole under names of its own and switched in
  // (store_switch.hpp): a create that stops leaves the old store or the
  // new one, and a lone claim at worst.
  const std::string token = generation_token();
  Result<StoreSwitch> taken = StoreSwitch::take(
      files, path_in, replacing ? StoreSwitch::Use::Replace : StoreSwitch::Use::Create, token);
  if (!taken) return fail(said_of_replaced_catalog(std::move(taken).error(), files));
  StoreSwitch made = std::move(taken).value();
  made.said_by(replacing ? "replacing create" : "create");
  const bool attached = mode == CatalogMode::Attached;
  KB_TRY_VOID(write_empty_array_file(made.new_array(), compression, token, made.new_array_lock()));
  if (attached) KB_TRY_VOID(write_empty_catalog(made.new_catalog(), token));
  KB_TRY_VOID(made.switch_in(attached));
  auto rest = [&]() -> Result<Store> {
    Catalog catalog = attached ? KB_TRY(Catalog::open(files.catalog, false))
                               : KB_TRY(Catalog::open_in_memory());
    if (!attached) KB_TRY_VOID(catalog.stamp_identity(token));
    std::unique_ptr<StorageBackend> backend = KB_TRY(open_array_file(files.array, false));
    // Locked since its creation, under every name it had.
    FileLock lock = std::move(made.new_array_lock());
    KB_TRY_VOID(guard.set_file(lock.file()));
    return Store(std::move(backend), std::move(catalog), path_in, false, mode, std::move(guard),
                 std::move(lock), files);
  };
  Result<Store> created = rest();
  if (!created) return fail(made_but_not_opened(created.error(), path_in));
  return created;
}

Result<Store> Store::create_overwrite(const fs::path& path_in, CompressionPolicy compression,
                                      CatalogMode mode) {
  KB_TRY_VOID(check_create_arguments(compression, mode));
  Result<Store> created = create_on_disk(path_in, compression, mode, true);
  // The catalog being replaced still locked by another process: the store
  // is in use there; never a bare "database is locked".
  if (!created && sqlite::is_busy(created.error())) {
    return fail(catalog_still_locked("replace", path_in, false));
  }
  return created;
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
  const StoreFiles files = KB_TRY(check_names_to_open(path_in, read_only_in));
  const fs::path& array_path = files.array;
  const fs::path& catalog_path = files.catalog;
  Result<FileLock> locked = lock_array_file(array_path, !read_only_in);
  if (!locked) return fail(say_what_was_interrupted(std::move(locked).error(), files));
  FileLock lock = std::move(locked).value();
  // The file locked, which a rename may have put there since the path was
  // registered.
  KB_TRY_VOID(guard.set_file(lock.file()));
  std::unique_ptr<StorageBackend> backend = KB_TRY(open_array_file(array_path, read_only_in));
  // The claim of a make that stopped beside the array file (or an empty
  // file put there) is no catalog: every open reads past it, and deletes it
  // only where it goes on to put a catalog in its place.
  bool claim_ignored = is_lone_claim(catalog_path);
  auto exists_at = [&](const fs::path& p) {
    return !(claim_ignored && p == catalog_path) && kestrelbay::exists_by_metadata(p);
  };
  const std::optional<std::string> array_stamp = backend->read_catalog_generation();

  // Checked before any writable open, so that a catalog of another save is
  // never migrated or given new tables. A read-only attached catalog then
  // reads on through the connection that read its stamp, instead of opening
  // the file and reading its schema a second time.
  std::optional<sqlite::Connection> stamp_reader;
  Completion completed = Completion::None;
  if (exists_at(catalog_path)) {
    std::optional<std::string> catalog_stamp;
    if (exists_at(catalog_path)) {
      auto read_stamp = [&]() -> Result<void> {
        sqlite::Connection connection = KB_TRY(open_read_only_connection(catalog_path));
        catalog_stamp = KB_TRY(read_catalog_stamp(connection));
        if (read_only_in && mode == CatalogMode::Attached) stamp_reader.emplace(std::move(connection));
        return {};
      };
      if (Result<void> read = read_stamp(); !read) {
        return fail(said_of_side_folders(std::move(read).error(), files, path_in));
      }
    }
    if (Result<void> paired = check_generation_stamps(array_stamp, catalog_stamp); !paired) {
      if (array_stamp) {
        completed = KB_TRY(complete_interrupted_persist(array_path, catalog_path, *array_stamp,
                                                        catalog_stamp, read_only_in));
      }
      if (completed == Completion::None) {
        return fail(two_saves_side_by_side(std::move(paired).error(), catalog_path));
      }
    }
  }
  if (completed != Completion::CatalogInPlace && array_stamp && !exists_at(catalog_path)) {
    // A persist onto a new path, interrupted between its two renames: the
    // kept catalog took the claim's place. (Or, after a completion that
    // deleted the catalog there, nothing is left to look for.)
    if (completed == Completion::None) {
      completed = KB_TRY(complete_interrupted_persist(array_path, catalog_path, *array_stamp,
                                                      std::nullopt, read_only_in));
    }
    // A completion took or deleted the claim.
    if (completed != Completion::None) claim_ignored = false;
    // Otherwise no catalog beside the file can carry its stamp; refused
    // before one is made, so that the failed open leaves the folder as it
    // was (open_without_catalog is for this file).
    if (completed != Completion::CatalogInPlace) {
      if (claim_ignored) return fail(catalog_never_made(*array_stamp, files));
      if (mode == CatalogMode::Attached && !read_only_in) {
        return fail(error::MismatchedArtifact{
            *array_stamp, "none", no_catalog_file(files, completed == Completion::NoCatalog, true)});
      }
    }
  }
  // Beside a file from before stamps, the claim of a make that stopped is
  // no catalog either: only the open that makes the catalog reads past it.
  if (!array_stamp && claim_ignored && (read_only_in || mode != CatalogMode::Attached)) {
    return fail(catalog_never_made(std::nullopt, files));
  }
  // What SQLite's failure to open the catalog says after its own words: that
  // no catalog file is there (a read-only or in-memory open), or which of
  // the catalog's side-file names is a directory (SQLite names the catalog).
  const bool no_catalog_there = (read_only_in || mode == CatalogMode::Memory) && !claim_ignored &&
                                completed != Completion::CatalogInPlace && !exists_at(catalog_path);
  auto said_of_catalog_failure = [&](CoreError error) {
    if (!no_catalog_there) return said_of_side_folders(std::move(error), files, path_in);
    return sqlite_with_more(std::move(error),
                            no_catalog_file(files, completed == Completion::NoCatalog, false));
  };

  // A writable attached open of a file from before stamps makes its missing
  // catalog, as open_without_catalog makes one: whole under a name of its
  // own, then switched in (store_switch.hpp) in place of a claim there, or
  // of nothing. A stop leaves the file without a catalog, as it was; an
  // open that then fails deletes the catalog again.
  std::optional<StoreSwitch> made;
  if (mode == CatalogMode::Attached && !read_only_in && !exists_at(catalog_path)) {
    made.emplace(KB_TRY(StoreSwitch::take(files, path_in, StoreSwitch::Use::CatalogOnly, {},
                                          StoreSwitch::OpenHere{array_stamp})));
    made->said_by("open");
    KB_TRY_VOID(write_catalog_for_array_file(made->new_catalog(), array_stamp));
    KB_TRY_VOID(made->switch_in(true));
  }
  auto open_catalog = [&]() -> Result<Catalog> {
    if (mode == CatalogMode::Attached) {
      return stamp_reader ? Catalog::open_read_only(std::move(*stamp_reader))
                          : Catalog::open(catalog_path, read_only_in);
    }
    sqlite::Connection memory = KB_TRY(copy_catalog_into_memory(catalog_path));
    return Catalog::from_connection(std::move(memory), read_only_in);
  };
  auto rest = [&]() -> Result<Store> {
    Result<Catalog> opened_catalog = open_catalog();
    if (!opened_catalog) return fail(said_of_catalog_failure(std::move(opened_catalog).error()));
    std::optional<Catalog> catalog(std::move(opened_catalog).value());

    if (backend->needs_version_stamp() && mode == CatalogMode::Attached) {
      KB_TRY_VOID(backend->stamp_data_format_version());
    }

    const std::optional<std::string> opened_stamp = backend->read_catalog_generation();
    const std::optional<std::string> catalog_stamp =
        KB_TRY(read_catalog_stamp(catalog->connection()));
    KB_TRY_VOID(check_generation_stamps(opened_stamp, catalog_stamp));
    // After the open, which puts the new catalog into WAL mode through a
    // rollback journal that SQLite deletes without syncing.
    if (made) KB_TRY_VOID(file_io::sync_parent_directory(catalog_path));
    // The take that made the catalog swept already: a call lists the
    // folder once.
    if (!read_only_in && !made) remove_orphaned_temporaries(array_path);

    return Store(std::move(backend), std::move(*catalog), path_in, read_only_in, mode,
                 std::move(guard), std::move(lock), files);
  };
  Result<Store> opened = rest();
  // A catalog that does not open is not handed out: it goes again, and the
  // file is without a catalog as it was.
  if (!opened && made) made->unmake();
  return opened;
}

Result<Store> Store::open_without_catalog(const fs::path& path_in, CatalogMode mode) {
  Result<Store> opened = open_without_catalog_on_disk(path_in, mode);
  if (!opened && sqlite::is_busy(opened.error())) {
    return fail(catalog_still_locked("open", path_in, true));
  }
  return opened;
}

Result<Store> Store::open_without_catalog_on_disk(const fs::path& path_in, CatalogMode mode) {
  if (mode != CatalogMode::Attached && mode != CatalogMode::Memory) {
    return fail(CoreError::invalid(
        fmt::format("unknown catalog mode code {}", static_cast<unsigned>(mode))));
  }
  KB_TRY_VOID(check_name_limits(path_in));
  OpenPathGuard guard = KB_TRY(register_open_path(path_in));
  // The catalog it makes pairs the file with a name: checked as every call
  // that makes a store's files checks it.
  StoreFiles files = KB_TRY(check_catalog_target_names(path_in));
  // A link at the catalog's name that leads nowhere is refused as every call
  // refuses one, unless a replacing call that put in this array file left it
  // so (it deleted the link's target, the replaced store's catalog): then
  // the catalog is made through it. Told by the file's stamp, read again
  // under the writer lock below.
  const fs::path link = files.catalog;
  const Result<void> dangling = refuse_dangling_link(link);
  auto unlinked_catalog = [&](const std::optional<std::string>& stamp) -> Result<fs::path> {
    std::optional<fs::path> target;
    if (stamp) target = catalog_unlinked_by_switch(link, *stamp);
    if (!target) return fail(dangling.error());
    return *target;
  };
  if (!dangling) {
    files.catalog = KB_TRY(unlinked_catalog(array_file_stamp(files.array).value_or(std::nullopt)));
  }
  const fs::path& catalog_path = files.catalog;
  // Refused before the array file is opened for writing (the take below
  // looks again, under the claim), unless a switch that stopped may have
  // left that catalog to be deleted: looked at under the writer lock below.
  if (at_catalog_name(catalog_path) == AtCatalogName::Catalog &&
      !catalog_deletion_may_wait(catalog_path, files.array)) {
    return fail(catalog_there_already(catalog_path));
  }
  FileLock lock = KB_TRY(lock_array_file(files.array, true));
  KB_TRY_VOID(guard.set_file(lock.file()));
  std::unique_ptr<StorageBackend> backend = KB_TRY(open_array_file(files.array, false));
  const std::optional<std::string> stamp = backend->read_catalog_generation();
  if (!dangling && KB_TRY(unlinked_catalog(stamp)) != catalog_path) {
    return fail(dangling.error());
  }
  // What a stopped switch left for this very file is completed, as an open
  // completes it: its own catalog (beside a claim of the name, or nothing)
  // makes it a store, not a file without a catalog; the mark that it has
  // none deletes the catalog of the store it replaced, and the call goes on
  // (a catalog that carries the file's own stamp stays, and is refused).
  if (const AtCatalogName at = at_catalog_name(catalog_path);
      stamp && at != AtCatalogName::LiveClaim) {
    const Completion completed = KB_TRY(
        complete_interrupted_persist(files.array, catalog_path, *stamp, std::nullopt, false));
    if (completed == Completion::CatalogInPlace) {
      return fail(catalog_there_already(catalog_path));
    }
  }
  if (at_catalog_name(catalog_path) == AtCatalogName::Catalog) {
    return fail(catalog_there_already(catalog_path));
  }
  // The new catalog is made whole under a name of its own and switched in
  // in place of a claim of the catalog's name (store_switch.hpp): a stop
  // leaves the file without a catalog, or the new store. A catalog there is
  // refused; what stopped calls left beside the file goes.
  StoreSwitch made = KB_TRY(StoreSwitch::take(files, path_in, StoreSwitch::Use::CatalogOnly, {},
                                              StoreSwitch::OpenHere{stamp}));
  made.said_by("open_without_catalog");
  const bool attached = mode == CatalogMode::Attached;
  if (attached) KB_TRY_VOID(write_catalog_for_array_file(made.new_catalog(), stamp));
  KB_TRY_VOID(made.switch_in(attached));
  auto rest = [&]() -> Result<Store> {
    Catalog catalog = attached ? KB_TRY(Catalog::open(catalog_path, false))
                               : KB_TRY(Catalog::open_in_memory());
    if (backend->needs_version_stamp() && attached) {
      KB_TRY_VOID(backend->stamp_data_format_version());
    }
    if (stamp && !attached) KB_TRY_VOID(catalog.stamp_identity(*stamp));
    // After the open, which puts the catalog into WAL mode through a
    // rollback journal that SQLite deletes without syncing.
    if (attached) KB_TRY_VOID(file_io::sync_parent_directory(catalog_path));
    return Store(std::move(backend), std::move(catalog), path_in, false, mode, std::move(guard),
                 std::move(lock), files);
  };
  Result<Store> opened = rest();
  // A catalog that does not open is not handed out: it goes again, and the
  // file is without a catalog as it was.
  if (!opened) made.unmake();
  // A catalog for the file stands: the mark that a replacing call left
  // beside a link it left leading nowhere (which told this call to make the
  // catalog through it) goes.
  if (opened && attached && stamp) remove_unlinked_mark(catalog_path, *stamp);
  return opened;
}

Result<Store> Store::open_copy(const fs::path& source, const fs::path& destination,
                               CatalogMode mode) {
  if (mode != CatalogMode::Attached && mode != CatalogMode::Memory) {
    return fail(CoreError::invalid(
        fmt::format("unknown catalog mode code {}", static_cast<unsigned>(mode))));
  }
  KB_TRY_VOID(check_name_limits(destination));
  // Read as an open reads it: the store its names lead to. The copy reads
  // the source's catalog as a read-only open does, through its log and
  // index: refused as that open refuses them.
  const StoreFiles source_files = KB_TRY(check_names_to_copy_from(source));
  KB_TRY_VOID(check_target_names(destination, source_files));
  // The array file and the catalog are copied as of one commit: no writer
  // elsewhere commits between the two copies. A source this process holds
  // open is copied as its last commits left it.
  const std::optional<FileLock> source_lock = KB_TRY(lock_for_copying(source));
  // Nothing to copy: said of the source, and of what it holds, before the
  // destination is taken.
  if (!source_lock) {
    return fail(say_what_was_interrupted(
        CoreError::io_errno(ENOENT, fmt::format("cannot copy the store at {}: no array file is there",
                                                display_path(source))),
        source_files));
  }
  // The copy carries the source's stamp, which names its temporaries; read
  // from its catalog (the array file may be open in this process, which no
  // second open may read).
  std::string source_stamp;
  if (const fs::path& catalog = source_files.catalog; exists_at(catalog)) {
    if (Result<sqlite::Connection> connection = open_read_only_connection(catalog); connection) {
      if (Result<std::optional<std::string>> stamp = read_catalog_stamp(*connection); stamp) {
        source_stamp = stamp->value_or("");
      }
    }
  }
  // The copy is made whole under names of its own and switched in like a
  // new store (store_switch.hpp), at a target taken as a create takes it:
  // a copy that fails or stops never leaves a half copy, nor touches what
  // another call put at the destination.
  StoreSwitch made = KB_TRY(StoreSwitch::take(resolve_store_files(destination), destination,
                                              StoreSwitch::Use::Create, source_stamp));
  made.said_by("open_copy");
  const fs::path& new_array = made.new_array();
  const fs::path& source_catalog = source_files.catalog;
  // The claim of a stopped make (or an empty file) at the source's catalog
  // name is no catalog: not copied.
  const bool source_claim = is_lone_claim(source_catalog);
  const bool with_catalog = !source_claim && exists_at(source_catalog);
  auto make = [&]() -> Result<void> {
    KB_TRY_VOID(copy_file_contents(source, new_array, false));
    made.new_array_lock() = KB_TRY(FileLock::acquire(new_array, true));
    // A hot journal belongs to the copy too: the copy is rolled back with
    // it before it takes the destination's name.
    const fs::path source_journal = array_journal_path(source);
    if (std::error_code size_ec; fs::file_size(source_journal, size_ec) > 0 && !size_ec) {
      const fs::path new_journal = array_journal_path(new_array);
      KB_TRY_VOID(copy_file_contents(source_journal, new_journal, true));
      KB_TRY_VOID(sync_file_to_disk(new_journal));
      KB_TRY_VOID(settle_array_file_journal(new_array, false));
      KB_TRY_VOID(remove_file_if_present(new_journal));
    }
    KB_TRY_VOID(sync_file_to_disk(new_array));
    if (with_catalog) {
      sqlite::Connection connection = KB_TRY(open_read_only_connection(source_catalog));
      KB_TRY_VOID(Catalog::vacuum_into(connection, made.new_catalog()));
      KB_TRY_VOID(sync_file_to_disk(made.new_catalog()));
    }
    return {};
  };
  if (Result<void> copied = make(); !copied) {
    // The source's catalog stayed locked by its writer elsewhere.
    if (sqlite::is_busy(copied.error())) return fail(catalog_still_locked("copy", source, true));
    return fail(std::move(copied).error());
  }
  KB_TRY_VOID(made.switch_in(with_catalog));

  Result<Store> opened = Store::open(destination, false, mode);
  if (opened) {
    // After the open, which may have put the copied catalog into WAL mode
    // through a rollback journal that SQLite deletes without syncing.
    if (Result<void> synced = file_io::sync_parent_directory(destination); !synced) {
      return fail(made_but_not_opened(synced.error(), destination));
    }
    return opened;
  }
  // Only the source's catalog can still be locked: the copy's own open
  // refused as in use already. It is not read a second time.
  const bool locked = sqlite::is_busy(opened.error());
  Result<void> interrupted =
      locked ? Result<void>()
             : refuse_copy_of_interrupted_persist(source_files, destination, source_claim);
  // A copy that does not open is not handed out: it goes again, still
  // locked by this call, so no other process has opened it.
  made.unmake();
  if (!interrupted) return fail(std::move(interrupted).error());
  if (locked) return fail(catalog_still_locked("copy", source, true));
  return opened;
}

}  // namespace kestrelbay
