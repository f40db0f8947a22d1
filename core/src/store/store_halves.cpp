#include "store/store_halves.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "metadata/catalog_side_files.hpp"
#include "metadata/connection.hpp"
#include "storage/factory.hpp"
#include "store/store_file_names.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

StampRead catalog_file_stamp(const fs::path& path) {
  // Without a log beside it the file holds every commit: read as immutable,
  // which makes no log or index beside another store's catalog. With one,
  // read as any reader of that store reads it.
  std::error_code ec;
  (void)fs::symlink_status(catalog_log_path(path), ec);
  Result<sqlite::Connection> connection =
      ec ? sqlite::Connection::open_path(path, CATALOG_READ_ONLY_FLAGS, true)
         : open_read_only_connection(path);
  if (!connection) return std::nullopt;
  Result<std::optional<std::string>> stamp = read_catalog_stamp(*connection);
  if (!stamp) return std::nullopt;
  return StampRead(std::move(*stamp));
}

namespace {

// Whether the file at `name` itself (not through a link) is `held`, a
// regular file of one link.
bool plain_file_at(const fs::path& name, FileId held) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} == held;
}

// Whether the catalog lies apart from the array file's real name (joined to
// it by a link to another folder or name): then the name alone says nothing
// of whose it is.
bool halves_apart(const StoreFiles& target) {
  return catalog_path_for(target.array).lexically_normal() != target.catalog.lexically_normal();
}

}  // namespace

StampRead array_file_stamp(const fs::path& path) {
  Result<std::unique_ptr<StorageBackend>> opened = open_array_file(path, true);
  if (!opened) return std::nullopt;
  return StampRead((*opened)->read_catalog_generation());
}

Result<void> refuse_halves_of_two_stores(const StoreFiles& target, const fs::path& shown,
                                         bool array_there,
                                         const std::optional<StampRead>& array_stamp,
                                         const std::optional<HeldHalves>& held) {
  // A catalog, not a claim (an empty file): told by its size alone, so that
  // a claim just made is not waited for.
  struct stat st {};
  const bool catalog_there = ::stat(target.catalog.c_str(), &st) == 0 &&
                             (!S_ISREG(st.st_mode) || st.st_size != 0);
  const bool apart = halves_apart(target);
  if (array_there != catalog_there) {
    if (!apart) return {};
    const fs::path& present = array_there ? target.array : target.catalog;
    const fs::path& missing = array_there ? target.catalog : target.array;
    return fail(CoreError::io(IoFailure{
        EEXIST,
        fmt::format("cannot replace the store at {}: its {} {} lies apart from its {} {}, where "
                    "there is none, so nothing shows that it is this store's and not a file of "
                    "another store whose other half lies elsewhere; nothing was replaced. Remove "
                    "the link that leads to it (or delete it, if it belongs to no store), then "
                    "call again",
                    display_path(shown), array_there ? "array file" : "catalog",
                    display_path(present), array_there ? "catalog" : "array file",
                    display_path(missing))}));
  }
  if (!array_there) return {};
  // The store's own names, each its own file: no link can have led there.
  if (held && plain_file_at(shown, held->array) &&
      plain_file_at(catalog_path_for(shown), held->catalog)) {
    return {};
  }
  const StampRead array = array_stamp ? *array_stamp : array_file_stamp(target.array);
  const StampRead catalog = catalog_file_stamp(target.catalog);
  if (array && catalog && *array == *catalog) return {};
  if (array && *array &&
      exists_by_metadata(persist_temp_path(target.catalog, temp_token_of(**array)))) {
    return {};
  }
  if ((!array || !catalog) && !apart) return {};
  return fail(CoreError::io(IoFailure{
      EEXIST,
      fmt::format("cannot replace the store at {}: its array file {} and its catalog {} are not "
                  "the two halves of one store ({}), so one of them may be a file of another "
                  "store that a link leads to; nothing was replaced. Name the store by its own "
                  "files: correct or remove the link, or move away the file that is not this "
                  "store's, then call again",
                  display_path(shown), display_path(target.array), display_path(target.catalog),
                  array && catalog ? "they carry different generation stamps"
                                   : "the generation stamp of one of them cannot be read")}));
}

}  // namespace kestrelbay
