#include "store/persist_recovery.hpp"

#include <fcntl.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "metadata/catalog_side_files.hpp"
#include "metadata/connection.hpp"
#include "storage/array_file_journal.hpp"
#include "storage/common/file_io.hpp"
#include "storage/common/file_lock.hpp"
#include "storage/common/file_ops.hpp"
#include "store/store.hpp"
#include "store/store_file_identity.hpp"
#include "store/store_file_names.hpp"
#include "store/store_halves.hpp"
#include "store/store_switch.hpp"
#include "text/utf8.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTokenDigits = 16;

// The file names a store's temporaries begin with, and the directory they
// lie in; none when the array file's path has no name of its own. An array
// file whose name is not UTF-8 has the fallback names "store.persist-" and
// "store.h5.repack-", which a store named "store" or "store.h5" beside it
// has too: those are left out when such a file stands there, so that no
// store's sweep takes the other's temporaries. Its catalog's temporaries
// ("metadata.sqlite.persist-") are its own: no two stores of a folder share
// a catalog name.
struct TemporaryNames {
  fs::path directory;
  std::string arrays_persist;  // "<array>.persist-", or empty when left out
  std::string arrays_repack;   // "<array>.repack-", or empty when left out
  std::string catalog;         // "<catalog>.persist-"
  std::string catalog_arrays;  // "<array>.persist-": what a catalog temporary's token pairs with
};

std::optional<TemporaryNames> temporary_names(const fs::path& array_path) {
  const fs::path name = array_path.lexically_normal().filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const fs::path persist = persist_temp_path(array_path, "");
  const fs::path repack = repack_temp_path(array_path, "");
  TemporaryNames names{persist.parent_path(), persist.filename().native(),
                       repack.filename().native(),
                       persist_temp_path(catalog_path_for(array_path), "").filename().native(),
                       persist.filename().native()};
  if (!text::is_valid_utf8(name.native())) {
    const fs::path directory = names.directory.empty() ? fs::path(".") : names.directory;
    if (exists_by_metadata(directory / "store")) names.arrays_persist.clear();
    if (exists_by_metadata(directory / "store.h5")) names.arrays_repack.clear();
  }
  return names;
}

// What follows a temporary's token in the names of its files: nothing (the
// temporary itself), then its side files' suffixes.
constexpr std::string_view kFileItself[] = {""};
constexpr std::string_view kArrayFileAndJournal[] = {"", kArrayFileJournalSuffix};
constexpr std::string_view kCatalogAndSideFiles[] = {"", kCatalogSideFiles[0].suffix,
                                                     kCatalogSideFiles[1].suffix,
                                                     kCatalogSideFiles[2].suffix};

// The token when `name` is `prefix`, a temporary-name token, then exactly
// one of `suffixes`.
std::optional<std::string_view> temporary_token(std::string_view name, std::string_view prefix,
                                                std::span<const std::string_view> suffixes) {
  if (prefix.empty() || !name.starts_with(prefix) || name.size() < prefix.size() + kTokenDigits) {
    return std::nullopt;
  }
  const std::string_view token = name.substr(prefix.size(), kTokenDigits);
  const bool hex = std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  const std::string_view rest = name.substr(prefix.size() + kTokenDigits);
  if (!hex || std::find(suffixes.begin(), suffixes.end(), rest) == suffixes.end()) return std::nullopt;
  return token;
}

bool names_temporary(std::string_view name, std::string_view prefix,
                     std::span<const std::string_view> suffixes) {
  return temporary_token(name, prefix, suffixes).has_value();
}

// A file of a temporary's name: the temporary it is or belongs to (as a
// journal, log or shared-memory file), and the array file that the
// operation writing that temporary writes under the same token.
struct TemporaryFile {
  std::string temporary;
  std::string array_file;
};

std::optional<TemporaryFile> temporary_file(const TemporaryNames& names, std::string_view name) {
  for (const std::string& prefix : {names.arrays_persist, names.arrays_repack}) {
    if (const auto token = temporary_token(name, prefix, kArrayFileAndJournal)) {
      const std::string temporary = prefix + std::string(*token);
      return TemporaryFile{temporary, temporary};
    }
  }
  if (const auto token = temporary_token(name, names.catalog, kCatalogAndSideFiles)) {
    return TemporaryFile{names.catalog + std::string(*token),
                         names.catalog_arrays + std::string(*token)};
  }
  return std::nullopt;
}

// Whether a process holds the file open as a store's array file (its lock):
// this one, or another, such as a persist onto a free name that is still
// writing its temporaries. A second name of the opening store's own file
// (`own`, which a rename by link and unlink may leave) is not held so.
bool held_open(const fs::path& file, const std::optional<FileId>& own) {
  const Result<FileId> id = file_id_at(file);
  if (!id || *id == own) return false;
  if (FileLock::held(*id)) return true;
  const Result<FileLock> lock = FileLock::acquire(file, true);
  return !lock && lock_refused(lock.error());
}

// Whether the file at `path` itself (not a link) is a regular file.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && fs::is_regular_file(status);
}

// Whether no file of any type (a link not followed) is at `path`; false
// when that cannot be told.
bool nothing_at(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(status));
}

// The record of temporaries as a call makes it: an empty plain file. No
// other file at its name is deleted as the record (a store's array file
// made there before the name was reserved, a user's file): it stands for
// one, and the folder is listed at every sweep.
bool record_file_at(const fs::path& record) {
  if (!regular_file_at(record)) return false;
  std::error_code ec;
  return fs::file_size(record, ec) == 0 && !ec;
}

// The regular files (not links) in the temporaries' directory whose names
// pass `matches`, in name order: the folder listed once.
template <class Matches>
std::vector<fs::path> files_named(const TemporaryNames& names, Matches matches) {
  std::vector<fs::path> out;
  for (const std::string& name : file_io::list_directory(names.directory)) {
    if (!matches(std::string_view(name))) continue;
    fs::path path = names.directory / name;
    if (regular_file_at(path)) out.push_back(std::move(path));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What a kept catalog holds: its stamp (none when it carries none), or why
// it is not a whole database (torn, partly written, damaged since). Read
// through an immutable open, so that nothing is created beside it.
struct KeptCatalog {
  std::optional<std::string> stamp;
  std::string damage;  // empty for a whole database
};

KeptCatalog read_kept_catalog(const fs::path& kept) {
  std::string damage;
  auto read = [&]() -> Result<std::optional<std::string>> {
    sqlite::Connection connection =
        KB_TRY(sqlite::Connection::open_path(kept, CATALOG_READ_ONLY_FLAGS, true));
    KB_TRY_VOID(count_schema_objects(connection));
    {
      sqlite::Statement check = KB_TRY(connection.prepare("PRAGMA quick_check"));
      KB_TRY_VOID(check.step_row());
      if (check.column_text(0) != "ok") {
        damage = fmt::format("its quick check reports: {}", check.column_text(0));
        return std::nullopt;
      }
    }
    return read_catalog_stamp(connection);
  };
  Result<std::optional<std::string>> stamp = read();
  if (!stamp) return KeptCatalog{std::nullopt, stamp.error().message()};
  return KeptCatalog{damage.empty() ? std::move(*stamp) : std::nullopt, std::move(damage)};
}

// What a switch's mark holds: a text that no catalog (an SQLite database)
// and no claim (an empty file) can be.
constexpr std::string_view kNoCatalogMark =
    "kestrelbay: the array file of this stamp pairs with no catalog file; the file at the "
    "catalog's name is the replaced store's and goes\n";

// Whether the regular file (not a link) at `path` is a switch's mark.
bool is_no_catalog_mark(const fs::path& path) {
  std::error_code ec;
  if (!regular_file_at(path)) return false;
  if (fs::file_size(path, ec) != kNoCatalogMark.size() || ec) return false;
  std::ifstream in(path, std::ios::binary);
  std::string text(kNoCatalogMark.size(), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return in && text == kNoCatalogMark;
}

// The name under which the switch that put in the array file of
// `array_stamp` left the array file it replaced (its exchange gave it the
// new file's temporary name), when that file may go with the switch's last
// step: not held open by a process, and no store of its own (a catalog by
// its name). Empty otherwise, and for a fallback name that another store's
// temporaries share.
fs::path replaced_array(const fs::path& array_path, const std::string& array_stamp) {
  const std::optional<TemporaryNames> names = temporary_names(array_path);
  if (!names || names->arrays_persist.empty()) return {};
  const fs::path replaced = names->directory / (names->arrays_persist + temp_token_of(array_stamp));
  const Result<FileId> own = file_id_at(array_path);
  if (!exists_by_metadata(replaced) || exists_by_metadata(catalog_path_for(replaced)) ||
      held_open(replaced, own ? std::optional<FileId>(*own) : std::nullopt)) {
    return {};
  }
  return replaced;
}

std::string names_text(const std::vector<fs::path>& paths) {
  std::vector<std::string> shown;
  for (const fs::path& p : paths) shown.push_back(display_path(p));
  return fmt::format("{}", fmt::join(shown, ", "));
}

}  // namespace

Result<Completion> complete_interrupted_persist(const fs::path& array_path,
                                                const fs::path& catalog_path,
                                                const std::string& array_stamp,
                                                const std::optional<std::string>& catalog_stamp,
                                                bool read_only) {
  if (!temporary_names(array_path)) return Completion::None;
  // Kept beside the catalog it was to replace.
  const fs::path& catalog = catalog_path;
  TemporaryNames beside_catalog;
  beside_catalog.directory = catalog.parent_path();
  beside_catalog.catalog = persist_temp_path(catalog, "").filename().native();
  // Only a catalog named by the array file's own stamp can be one that a
  // switch left beside it (store_switch.hpp); any other is the temporary of
  // a call that stopped before its commit point, and not this file's.
  const std::string own_name =
      persist_temp_path(catalog, temp_token_of(array_stamp)).filename().native();
  // The mark, under that name: the switch put in an array file that pairs
  // with no catalog file, and the file at the catalog's name is the
  // replaced store's, to go. (Not an empty file: an exchange of a kept
  // catalog with a claim puts the claim out under this very name.)
  if (const fs::path marker = beside_catalog.directory / own_name; is_no_catalog_mark(marker)) {
    if (read_only) {
      return fail(error::MismatchedArtifact{
          array_stamp, catalog_stamp.value_or("none"),
          fmt::format("An interrupted call replaced the store with an array file whose catalog "
                      "stays in memory, and stopped before it deleted what stood at {} (it left "
                      "{}); a read-write open deletes it, and open_without_catalog then opens "
                      "the array file",
                      display_path(catalog), display_path(marker))});
    }
    // Beside the array file's own catalog the mark is a leftover (of a
    // switch whose deletion of it failed, the catalog made since): nothing
    // is completed, and no catalog deleted.
    if (!KB_TRY(StoreSwitch::complete_stopped(StoreFiles{array_path, catalog}, marker, false,
                                              array_stamp, replaced_array(array_path, array_stamp)))) {
      return Completion::None;
    }
    KB_WARN(kStoreLogTarget,
            "an interrupted call replaced the store with an array file whose catalog stays in "
            "memory; the replaced store's catalog was deleted",
            {"catalog", display_path(catalog)}, {"old_stamp", catalog_stamp.value_or("none")},
            {"stamp", array_stamp});
    return Completion::NoCatalog;
  }
  const std::vector<fs::path> kept = files_named(beside_catalog, [&](std::string_view name) {
    return names_temporary(name, beside_catalog.catalog, kFileItself);
  });
  std::vector<std::pair<fs::path, std::string>> damaged;
  const auto own = std::find_if(kept.begin(), kept.end(), [&](const fs::path& path) {
    KeptCatalog read = read_kept_catalog(path);
    if (!read.damage.empty() && path.filename().native() == own_name) {
      damaged.emplace_back(path, std::move(read.damage));
    }
    return read.damage.empty() && read.stamp == array_stamp;
  });
  if (own == kept.end()) {
    if (damaged.empty()) return Completion::None;
    // The array file's own catalog may be among them; no open can tell, and
    // none moves such a file into place. Said at once, rather than as the
    // failure of a catalog that is not there or not this file's.
    std::vector<std::string> shown;
    for (const auto& [path, damage] : damaged) {
      shown.push_back(fmt::format("{} ({})", display_path(path), damage));
    }
    return fail(error::MismatchedArtifact{
        array_stamp, catalog_stamp.value_or("none"),
        fmt::format("An interrupted create, persist or copy left a catalog that is not a whole "
                    "database at {}, so none can be moved to {}",
                    fmt::join(shown, ", "), display_path(catalog))});
  }

  if (read_only) {
    return fail(error::MismatchedArtifact{
        array_stamp, catalog_stamp.value_or("none"),
        fmt::format("An interrupted create, persist or copy left the array file's own catalog "
                    "at {}; a read-write open of the store moves it to {} and opens the new store",
                    display_path(*own), display_path(catalog))});
  }
  // The last step of the switch, taken by the switch itself: the old
  // catalog's log, index and journal (which would be replayed into the new
  // catalog) go once the catalog there is known, then the kept catalog takes
  // the name in place of that very file, and the old one goes.
  KB_TRY(StoreSwitch::complete_stopped(StoreFiles{array_path, catalog}, *own, true, array_stamp,
                                       replaced_array(array_path, array_stamp)));
  KB_WARN(kStoreLogTarget,
          "an interrupted create, persist or copy left the new array file beside the old "
          "catalog; its own catalog was moved into place",
          {"catalog", display_path(catalog)}, {"from", display_path(*own)},
          {"old_stamp", catalog_stamp.value_or("none")}, {"stamp", array_stamp});
  return Completion::CatalogInPlace;
}

bool catalog_deletion_may_wait(const fs::path& catalog_path, const fs::path& array_path) {
  const StampRead stamp = array_file_stamp(array_path);
  if (stamp) return *stamp && no_catalog_mark_beside(catalog_path, **stamp);
  // A stamp that cannot be read before the writer lock (a writer's hot
  // journal): the mark of any token.
  TemporaryNames beside_catalog;
  beside_catalog.directory = catalog_path.parent_path();
  beside_catalog.catalog = persist_temp_path(catalog_path, "").filename().native();
  const std::vector<fs::path> kept = files_named(beside_catalog, [&](std::string_view name) {
    return names_temporary(name, beside_catalog.catalog, kFileItself);
  });
  return std::any_of(kept.begin(), kept.end(),
                     [](const fs::path& path) { return is_no_catalog_mark(path); });
}

Result<void> write_no_catalog_mark(const fs::path& path) {
  return write_new_file(path, kNoCatalogMark);
}

Result<bool> record_temporaries(const fs::path& array_path) {
  const fs::path record = temporaries_record_path(array_path);
  if (record.empty()) return false;
  // Not synced: the temporaries come after it in the same folder, whose
  // changes a journaling file system keeps in their order, and a sync of
  // their names makes it durable with them.
  int fd = file_io::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  const bool made = fd >= 0;
  // One there already is the sweep's (a temporary stayed, or none was
  // swept), and stays: opened only to show that it is a file, never
  // through a link.
  if (!made && errno == EEXIST) fd = file_io::open(record.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return fail(CoreError::io_errno(
        errno, fmt::format("cannot create {}, the record that this call may leave temporaries "
                           "beside the store",
                           display_path(record))));
  }
  (void)file_io::close(fd);
  return made;
}

void drop_temporaries_record(const fs::path& array_path, std::span<const fs::path> made) {
  const fs::path record = temporaries_record_path(array_path);
  if (record.empty()) return;
  for (const fs::path& file : made) {
    if (!nothing_at(file)) return;
  }
  if (record_file_at(record)) (void)remove_file_if_present(record);
}

void remove_orphaned_temporaries(const fs::path& array_path, std::string_view keep_token) {
  const std::optional<TemporaryNames> names = temporary_names(array_path);
  if (!names) return;
  // No record: no call left a temporary here since the last sweep that
  // found none, and the folder is not listed.
  const fs::path record = temporaries_record_path(array_path);
  if (!record.empty() && nothing_at(record)) return;
  const Result<FileId> own_file = file_id_at(array_path);
  const std::optional<FileId> own = own_file ? std::optional<FileId>(*own_file) : std::nullopt;
  // Asked once per temporary, not per side file.
  std::map<std::string, bool> in_use;
  auto orphaned = [&](const TemporaryFile& file) {
    auto [known, inserted] = in_use.try_emplace(file.temporary, false);
    if (inserted) {
      // A temporary catalog written alone (persist_catalog) is locked by
      // its writer itself.
      known->second = exists_by_metadata(catalog_path_for(names->directory / file.temporary)) ||
                      held_open(names->directory / file.array_file, own) ||
                      (file.temporary != file.array_file &&
                       held_open(names->directory / file.temporary, own));
    }
    return !known->second;
  };
  const std::string kept_catalog =
      keep_token.empty() ? std::string() : names->catalog + std::string(keep_token);
  // A temporary that stays (held, kept, a store of its own, or one whose
  // deletion failed) keeps the record, so that later sweeps look again.
  bool any_stays = false;
  // A mark of the kept catalog's name is no catalog to keep: the call that
  // sweeps completed what it could complete (or its store's open did).
  const std::vector<fs::path> orphans = files_named(*names, [&](std::string_view name) {
    const std::optional<TemporaryFile> file = temporary_file(*names, name);
    if (!file) return false;
    const bool goes =
        (file->temporary != kept_catalog ||
         (name == file->temporary && is_no_catalog_mark(names->directory / file->temporary))) &&
        orphaned(*file);
    any_stays = any_stays || !goes;
    return goes;
  });
  std::vector<fs::path> removed;
  for (const fs::path& orphan : orphans) {
    if (Result<void> gone = remove_file_if_present(orphan); !gone) {
      KB_WARN(kStoreLogTarget, "cannot delete a temporary that an interrupted create, persist, "
                               "copy or compaction left", {"path", display_path(orphan)},
              {"error", gone.error().message()});
      any_stays = true;
      continue;
    }
    removed.push_back(orphan);
  }
  Result<void> synced = removed.empty() ? Result<void>() : file_io::sync_parent_directory(removed.front());
  // After the deletions, in the folder's order: a power cut that keeps the
  // record's deletion keeps theirs.
  if (!any_stays && record_file_at(record)) (void)remove_file_if_present(record);
  if (removed.empty()) return;
  // Not needed for safety (an orphan that came back is deleted again), but
  // a sync keeps them from coming back.
  KB_WARN(kStoreLogTarget,
          "deleted the temporaries that an interrupted create, persist, copy or compaction left "
          "beside the store",
          {"removed", names_text(removed)}, {"count", static_cast<std::uint64_t>(removed.size())},
          {"directory_sync", synced ? std::string("done") : synced.error().message()});
}

bool no_catalog_mark_beside(const fs::path& catalog, const std::string& array_stamp) {
  return is_no_catalog_mark(persist_temp_path(catalog, temp_token_of(array_stamp)));
}

std::optional<fs::path> catalog_unlinked_by_switch(const fs::path& link,
                                                   const std::string& array_stamp) {
  // Followed link by link: a loop, or a name with something at it, is no
  // link that leads nowhere.
  fs::path at = link;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(at, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
    if (!fs::exists(status)) {
      if (hops == 0) return std::nullopt;
      const fs::path folder = fs::canonical(at.parent_path(), ec);
      if (ec) return std::nullopt;
      const fs::path target = folder / at.filename();
      if (!no_catalog_mark_beside(target, array_stamp)) return std::nullopt;
      return target;
    }
    if (!fs::is_symlink(status)) return std::nullopt;
    const fs::path to = fs::read_symlink(at, ec);
    if (ec) return std::nullopt;
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  return std::nullopt;
}

void remove_unlinked_mark(const fs::path& catalog, const std::string& array_stamp) {
  if (!no_catalog_mark_beside(catalog, array_stamp)) return;
  const fs::path mark = persist_temp_path(catalog, temp_token_of(array_stamp));
  if (Result<void> gone = remove_file_if_present(mark); !gone) {
    KB_WARN(kStoreLogTarget, "cannot delete the mark of a replacing call beside a catalog made since",
            {"path", display_path(mark)}, {"error", gone.error().message()});
    return;
  }
  (void)file_io::sync_parent_directory(mark);
}

}  // namespace kestrelbay
