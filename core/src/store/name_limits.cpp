#include "store/name_limits.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "metadata/catalog_side_files.hpp"
#include "metadata/sqlite_file_name.hpp"
#include "store/store_file_identity.hpp"
#include "store/store_file_names.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

namespace {

// Every file the store may put beside an array file at `array_path`: its
// own, the catalog's, and those of the temporaries of persists onto it and
// of its compactions.
std::vector<fs::path> store_files_of(const fs::path& array_path) {
  const std::string token = temp_name_token();
  const fs::path catalog = catalog_path_for(array_path);
  const fs::path persisted_catalog = persist_temp_path(catalog, token);
  std::vector<fs::path> files;
  for (const fs::path& arrays :
       {array_path, persist_temp_path(array_path, token), repack_temp_path(array_path, token)}) {
    files.push_back(arrays);
    files.push_back(array_journal_path(arrays));
  }
  if (const fs::path record = temporaries_record_path(array_path); !record.empty()) {
    files.push_back(record);
  }
  for (const fs::path& sqlite_file : {catalog, persisted_catalog}) {
    files.push_back(sqlite_file);
    for (const fs::path& side : catalog_side_files(sqlite_file)) files.push_back(side);
  }
  return files;
}

const fs::path& longest_name(const std::vector<fs::path>& files) {
  return *std::max_element(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native().size() < b.filename().native().size();
  });
}

// The file system's limit for a name in `folder`; NAME_MAX when the folder
// cannot say (it is not there: the create fails on its own).
std::size_t name_limit_in(const fs::path& folder) {
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// The longest path of a file is the longer of its forms: as given, and
// resolved (absolute, through every link), the form the store's calls use.
std::size_t longest_form(const fs::path& given, const fs::path& resolved_folder) {
  return std::max(given.native().size(), (resolved_folder / given.filename()).native().size());
}

CoreError too_long(std::string what) {
  return CoreError::io(IoFailure{ENAMETOOLONG, std::move(what)});
}

}  // namespace

Result<void> check_name_limits(const fs::path& array_path) {
  const std::vector<fs::path> files = store_files_of(array_path);
  const std::string shown = display_path(array_path);

  const fs::path& longest = longest_name(files);
  const std::size_t name_length = longest.filename().native().size();
  const std::size_t own_length = array_path.filename().native().size();
  const std::size_t name_max = name_limit_in(array_path.parent_path());
  if (name_length > name_max) {
    return fail(too_long(fmt::format(
        "cannot use {} as a store's path: the store would name a file {} ({} bytes), past the "
        "file system's limit of {} bytes for a name (NAME_MAX); give the store a name of at "
        "most {} bytes",
        shown, display_path(longest.filename()), name_length, name_max,
        name_max - std::min(name_max, name_length - own_length))));
  }

  // PATH_MAX counts the terminating NUL.
  const std::size_t path_max = PATH_MAX - 1;
  const fs::path resolved_folder = resolved_file_path(array_path).parent_path();
  std::size_t path_length = 0;
  const fs::path* longest_path = &files.front();
  for (const fs::path& file : files) {
    if (const std::size_t length = longest_form(file, resolved_folder); length > path_length) {
      path_length = length;
      longest_path = &file;
    }
  }
  if (path_length > path_max) {
    return fail(too_long(fmt::format(
        "cannot use {} as a store's path: the store would make {} ({} bytes as the system "
        "resolves it), past the system's limit of {} bytes for a path (PATH_MAX); use a path "
        "{} bytes shorter",
        shown, display_path(*longest_path), path_length, path_max, path_length - path_max)));
  }

  // The catalog and a persist's copy of it, which SQLite opens.
  const fs::path catalog = catalog_path_for(array_path);
  KB_TRY_VOID(sqlite::check_reachable_by_sqlite(catalog));
  KB_TRY_VOID(sqlite::check_reachable_by_sqlite(persist_temp_path(catalog, temp_name_token())));
  return {};
}

}  // namespace kestrelbay
