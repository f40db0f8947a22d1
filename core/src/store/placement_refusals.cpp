#include "store/placement_refusals.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "metadata/catalog_side_files.hpp"
#include "storage/array_file_journal.hpp"
#include "storage/common/file_io.hpp"
#include "store/store_file_identity.hpp"
#include "store/store_file_names.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

namespace {

// The path with `suffix` cut off its last component, when it ends so (and
// more is left).
std::optional<fs::path> without_suffix(const fs::path& path, std::string_view suffix) {
  const std::string& text = path.native();
  const std::string name = path.filename().native();
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  return fs::path(text.substr(0, text.size() - suffix.size()));
}

// The array file whose catalog `catalog` is, when one stands beside it.
std::optional<fs::path> array_file_of_catalog(const fs::path& catalog) {
  const std::optional<fs::path> array = without_suffix(catalog, ".sqlite");
  if (!array || !has_array_file_signature(*array) || catalog_path_for(*array) != catalog) {
    return std::nullopt;
  }
  return array;
}

// What another store's file `name` is, and that store's array file: a
// catalog, a journal, or a catalog's log, index or rollback journal.
std::optional<std::pair<std::string, fs::path>> foreign_file(const fs::path& name) {
  if (std::optional<fs::path> owner = array_file_of_catalog(name)) {
    return std::pair(std::string("the catalog"), std::move(*owner));
  }
  if (const std::optional<fs::path> array = without_suffix(name, kArrayFileJournalSuffix);
      array && is_store_array_file(*array)) {
    return std::pair(std::string("the journal"), *array);
  }
  for (const CatalogSideFile& side : kCatalogSideFiles) {
    if (const std::optional<fs::path> catalog = without_suffix(name, side.suffix)) {
      if (std::optional<fs::path> owner = array_file_of_catalog(*catalog);
          owner && begins_with_bytes(*catalog, kCatalogSignature)) {
        return std::pair(fmt::format("the {}", side.role), std::move(*owner));
      }
    }
  }
  return std::nullopt;
}

CoreError foreign_name(const fs::path& target, const fs::path& name, std::string_view what,
                       const fs::path& owner) {
  return CoreError::io(IoFailure{
      EEXIST, fmt::format("cannot make a store at {}: {} is {} of the store at {}, and making a "
                          "store there would overwrite or delete it; choose another name",
                          display_path(target), display_path(name), what, display_path(owner))});
}

}  // namespace

std::optional<fs::path> side_file_that_is_a_store(const StoreFiles& files, bool journal) {
  if (journal && is_store_array_file(array_journal_path(files.array))) {
    return array_journal_path(files.array);
  }
  for (const fs::path& side : catalog_side_files(files.catalog)) {
    if (is_store_array_file(side)) return side;
  }
  return std::nullopt;
}

Result<void> refuse_foreign_names(const fs::path& target) {
  const StoreFiles files = resolve_store_files(target);
  if (auto found = foreign_file(files.array)) {
    return fail(foreign_name(target, files.array, found->first, found->second));
  }
  if (is_store_array_file(files.catalog)) {
    return fail(foreign_name(target, files.catalog, "the array file", files.catalog));
  }
  if (const std::optional<fs::path> side = side_file_that_is_a_store(files)) {
    return fail(foreign_name(target, *side, "the array file", *side));
  }
  return {};
}

Result<void> refuse_hard_linked(const fs::path& path, std::string_view what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(CoreError::io_errno(errno, fmt::format("cannot stat {}", display_path(path))));
  }
  if (st.st_nlink <= 1) return {};
  return fail(CoreError::io(IoFailure{
      EMLINK, fmt::format("{} {} has {} hard links; replacing it would split the store: its other "
                          "names would keep the old file. Remove the other links first, or copy "
                          "the store with open_copy and work on the copy",
                          what, display_path(path), st.st_nlink)}));
}

Result<void> refuse_shared_catalog(const fs::path& target, const std::optional<StoreFiles>& own) {
  const fs::path catalog = catalog_path_for(target);
  auto refused = [&](const fs::path& owner) -> Result<void> {
    return fail(CoreError::io(IoFailure{
        EEXIST,
        fmt::format("cannot make a store at {}: its catalog {} is the catalog of {} (array files "
                    "whose names are not UTF-8, and one named metadata, share the catalog "
                    "metadata.sqlite in their folder); give one of them a UTF-8 name of its own",
                    display_path(target), display_path(catalog), display_path(owner))}));
  };
  const bool onto_own = own && (same_file(own->array, target) ||
                                resolved_file_path(target).lexically_normal() ==
                                    own->array.lexically_normal());
  if (own && !onto_own && same_file(own->catalog, catalog)) return refused(own->array);
  if (catalog.filename() != "metadata.sqlite") return {};
  const std::optional<fs::path> name = last_name_component(target);
  const fs::path directory = catalog.parent_path().empty() ? fs::path(".") : catalog.parent_path();
  for (const std::string& found : file_io::list_directory(directory)) {
    const fs::path entry = found;
    if (name && entry == *name) continue;
    // A journal is part of its array file, whose own name is what counts.
    if (entry.native().ends_with(kArrayFileJournalSuffix)) continue;
    if (catalog_path_for(entry) != "metadata.sqlite") continue;
    std::error_code status_ec;
    if (!fs::is_regular_file(fs::status(directory / entry, status_ec)) || status_ec) continue;
    if (same_file(directory / entry, target)) continue;
    if (onto_own && same_file(directory / entry, own->array)) continue;
    return refused(directory / entry);
  }
  return {};
}

Result<void> refuse_dangling_link(const fs::path& path) {
  struct stat st {};
  int code = 0;
  if (::lstat(path.c_str(), &st) != 0) {
    // A loop among the directories above the name.
    if (errno != ELOOP) return {};
    code = ELOOP;
  } else if (!S_ISLNK(st.st_mode) || ::stat(path.c_str(), &st) == 0) {
    return {};
  } else {
    code = errno;
  }
  if (code != ENOENT && code != ELOOP && code != ENOTDIR) return {};
  return fail(CoreError::io(IoFailure{
      code, fmt::format("{} is a symbolic link that leads {}: no store can be made or opened "
                        "through it; remove the link or point it at a store",
                        display_path(path), code == ELOOP ? "into a loop" : "to nothing")}));
}

namespace {

// Whether anything is at `path` itself, a link that leads nowhere included.
bool anything_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What a path's two names lead to: the array file and the catalog beside
// the name (resolved), the catalog beside the array file's real name
// (resolved), and another array file whose catalog the named one is.
struct NamedHalves {
  StoreFiles named;
  fs::path beside_array;
  std::optional<fs::path> catalog_owner;
};

NamedHalves named_halves(const fs::path& path) {
  NamedHalves halves{resolve_store_files(path), {}, {}};
  halves.beside_array = resolved_file_path(catalog_path_for(halves.named.array));
  if (std::optional<fs::path> owner = array_file_of_catalog(halves.named.catalog);
      owner && !same_file(*owner, halves.named.array)) {
    halves.catalog_owner = std::move(owner);
  }
  return halves;
}

bool catalog_beside_array(const NamedHalves& halves) {
  return halves.beside_array.lexically_normal() == halves.named.catalog.lexically_normal();
}

CoreError split_store(std::string_view doing, const fs::path& shown, const NamedHalves& halves) {
  const std::string why =
      halves.catalog_owner
          ? fmt::format("{} is the catalog of the store at {}", display_path(halves.named.catalog),
                        display_path(*halves.catalog_owner))
          : fmt::format("the catalog of {} is {}", display_path(halves.named.array),
                        display_path(halves.beside_array));
  return CoreError::io(IoFailure{
      EEXIST,
      fmt::format("cannot {} {}: its array file {} and its catalog {} are not the two halves of "
                  "one store ({}); name the store by its own files, or remove the link",
                  doing, display_path(shown), display_path(halves.named.array),
                  display_path(halves.named.catalog), why)});
}

}  // namespace

Result<void> refuse_reserved_name(const fs::path& target) {
  for (const fs::path& name : {target, resolved_file_path(target)}) {
    const std::optional<fs::path> last = last_name_component(name);
    if (!last) continue;
    const ReservedForm* form = reserved_form_of(last->native());
    if (form == nullptr) continue;
    return fail(CoreError::io(IoFailure{
        EINVAL, fmt::format("cannot make a store at {}: its name {} has the form {}, which is "
                            "reserved for {} of a store beside it; choose another name",
                            display_path(target), display_path(*last), form->shown, form->what)}));
  }
  return {};
}

Result<void> refuse_split_store(const fs::path& target) {
  const NamedHalves halves = named_halves(target);
  if (!halves.catalog_owner) {
    if (catalog_beside_array(halves)) return {};
    // Halves that lie apart, joined by links: the store the names lead to.
    if (exists_by_metadata(halves.named.catalog) && !anything_at(halves.beside_array)) return {};
  }
  return fail(split_store("make a store at", target, halves));
}

Result<StoreFiles> store_files_to_open(const fs::path& path) {
  const NamedHalves halves = named_halves(path);
  if (!halves.catalog_owner) {
    if (catalog_beside_array(halves) || !anything_at(halves.beside_array)) return halves.named;
    // A link to the array file of a store, and no catalog at the link's
    // own catalog name: that store.
    if (!anything_at(halves.named.catalog)) return StoreFiles{halves.named.array, halves.beside_array};
  }
  return fail(split_store("open the store at", path, halves));
}

Result<void> refuse_non_catalog(const fs::path& catalog, const fs::path& shown) {
  struct stat st {};
  if (::stat(catalog.c_str(), &st) != 0) return {};
  std::string_view what;
  if (S_ISDIR(st.st_mode)) {
    what = "a directory";
  } else if (!S_ISREG(st.st_mode)) {
    what = "a special file";
  } else {
    if (st.st_size == 0) return {};
    const int fd = ::open(catalog.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    std::string head(kCatalogSignature.size(), '\0');
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    ::close(fd);
    if (got < 0 || head == kCatalogSignature) return {};
    what = "a file that is not an SQLite database";
  }
  return fail(CoreError::io(IoFailure{
      EEXIST, fmt::format("{}, the name of the catalog of the store at {}, is {}, not a catalog; no "
                          "call replaces or deletes it: move it away, or give the store another "
                          "name",
                          display_path(catalog), display_path(shown), what)}));
}

Result<void> check_target_names(const fs::path& target, const std::optional<StoreFiles>& own) {
  KB_TRY_VOID(refuse_dangling_link(target));
  KB_TRY_VOID(refuse_dangling_link(catalog_path_for(target)));
  KB_TRY_VOID(refuse_shared_catalog(target, own));
  KB_TRY_VOID(refuse_foreign_names(target));
  KB_TRY_VOID(refuse_reserved_name(target));
  KB_TRY_VOID(refuse_split_store(target));
  return refuse_non_catalog(resolve_store_files(target).catalog, target);
}

namespace {

// IoError when one of the side-file names of the store is another store's
// array file: the open would roll it back, remove it or write it as the
// store's own journal or log.
Result<void> refuse_side_file_stores(const StoreFiles& files, const fs::path& shown,
                                     bool read_only = false) {
  const std::optional<fs::path> side = side_file_that_is_a_store(files, !read_only);
  if (!side) return {};
  return fail(CoreError::io(IoFailure{
      EEXIST, fmt::format("cannot open the store at {}: {}, a name of one of its own files (its "
                          "journal, its catalog's log or index), is the array file of another "
                          "store; rename that store with its files first",
                          display_path(shown), display_path(*side))}));
}

// A file at the catalog's name that is no catalog (refuse_non_catalog) fails
// an open as SQLite's open of it does: a directory or a special file cannot
// be opened as a database, any other file is not one; the text adds what
// the file is. Told before SQLite reads it (its open of a FIFO would wait
// for a writer).
Result<void> refuse_non_catalog_at_open(const fs::path& catalog, const fs::path& shown) {
  Result<void> refused = refuse_non_catalog(catalog, shown);
  if (refused) return {};
  std::error_code ec;
  const int rc = fs::is_regular_file(catalog, ec) ? SQLITE_NOTADB : SQLITE_CANTOPEN;
  const auto* io = refused.error().get_if<error::Io>();
  return fail(CoreError::sqlite(SqliteFailure{
      rc, rc,
      fmt::format("{} ({})", sqlite3_errstr(rc),
                  io != nullptr ? io->failure.description : refused.error().message())}));
}

// The files an open of the store at `path` reads, refused first when the
// path is a link that leads nowhere, then when a side-file name of those
// files is another store's array file (`read_only`: the array file's journal
// does not count, as such an open neither rolls it back nor writes it).
Result<StoreFiles> files_to_read(const fs::path& path, bool read_only) {
  KB_TRY_VOID(refuse_dangling_link(path));
  const StoreFiles files = KB_TRY(store_files_to_open(path));
  KB_TRY_VOID(refuse_side_file_stores(files, path, read_only));
  return files;
}

}  // namespace

Result<StoreFiles> check_names_to_open(const fs::path& path, bool read_only) {
  const StoreFiles files = KB_TRY(files_to_read(path, read_only));
  KB_TRY_VOID(refuse_non_catalog_at_open(files.catalog, path));
  return files;
}

Result<StoreFiles> check_names_to_copy_from(const fs::path& source) {
  return files_to_read(source, true);
}

Result<StoreFiles> check_catalog_target_names(const fs::path& path) {
  KB_TRY_VOID(refuse_dangling_link(path));
  KB_TRY_VOID(refuse_reserved_name(path));
  KB_TRY_VOID(refuse_split_store(path));
  const StoreFiles files = resolve_store_files(path);
  KB_TRY_VOID(refuse_side_file_stores(files, path));
  KB_TRY_VOID(refuse_non_catalog(files.catalog, path));
  return files;
}

Result<void> refuse_directories(const StoreFiles& target, const fs::path& shown, bool array_too) {
  std::vector<StoreSideFile> names;
  if (array_too) names.push_back({target.array, "array file"});
  for (const StoreSideFile& side : store_side_files(target.array, target.catalog)) {
    if (array_too || side.path != array_journal_path(target.array)) names.push_back(side);
  }
  for (const StoreSideFile& name : names) {
    std::error_code ec;
    if (!fs::is_directory(name.path, ec)) continue;
    return fail(CoreError::io(IoFailure{
        EISDIR, fmt::format("{}, the name of the {} of the store at {}, is a directory; no call "
                            "replaces or deletes it: move it away, or give the store another name",
                            display_path(name.path), name.role, display_path(shown))}));
  }
  return {};
}

}  // namespace kestrelbay
