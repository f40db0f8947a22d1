// Store paths at the limits of names and paths: a path whose files and
// temporaries the system can hold works for every call that makes or opens
// a store's files; one past a limit is refused before anything is made.
#include <fmt/ranges.h>

#include <climits>
#include <set>

#include "metadata/sqlite_file_name.hpp"
#include "store/name_limits.hpp"
#include "store/store_file_names.hpp"
#include "store_test_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::testing;
namespace fs = std::filesystem;

constexpr CompressionPolicy kDefault = CompressionPolicy::default_policy();
// The longest suffix the store puts on a UTF-8 name:
// ".sqlite" ".persist-" <16 hex digits> "-journal".
constexpr std::size_t kLongestSuffix = 7 + 9 + 16 + 8;
constexpr std::size_t kNameMax = NAME_MAX;
constexpr std::size_t kPathMax = PATH_MAX - 1;

// A file name of `length` bytes ending in ".h5"; not UTF-8 when `utf8` is
// false.
std::string name_of_length(std::size_t length, bool utf8 = true) {
  std::string name(length - 3, 'n');
  if (!utf8) name[0] = '\xff';
  return name + ".h5";
}

// A new folder under `base` whose resolved path has exactly `length` bytes,
// made of nested folders with long names; the last one's name is not UTF-8
// when `utf8` is false.
fs::path folder_of_length(const fs::path& base, std::size_t length, bool utf8 = true) {
  fs::path folder = fs::canonical(base);
  if (length < folder.native().size() + 2) throw std::logic_error("folder too short to make");
  while (folder.native().size() < length) {
    const std::size_t room = length - folder.native().size() - 1;  // after the '/'
    // Never leave less than two bytes for the next component.
    const std::size_t take = room <= 200 ? room : (room - 200 >= 3 ? 200 : 100);
    std::string name(take, 'd');
    if (!utf8) name[0] = '\xfe';
    folder /= name;
  }
  fs::create_directories(folder);
  return folder;
}

std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename());
  return out;
}

// What a call left at the path is a store that holds `names` and verifies.
Result<void> holds(const fs::path& path, std::vector<std::string> names) {
  Store store = KB_TRY(Store::open(path, true, CatalogMode::Attached));
  std::vector<std::string> found;
  sqlite::Statement s = KB_TRY(store.catalog.connection().prepare(
      "SELECT name FROM time_series_associations ORDER BY name"));
  while (KB_TRY(s.step())) found.emplace_back(s.column_text(0));
  if (found != names) {
    return fail(CoreError::invalid(fmt::format("holds {}", fmt::join(found, ","))));
  }
  if (!KB_TRY(store.verify_integrity()).empty()) return fail(CoreError::invalid("does not verify"));
  return {};
}

Result<Store> filled(const fs::path& path, CatalogMode mode = CatalogMode::Attached) {
  Store store = KB_TRY(Store::create(path, false, kDefault, mode));
  add(store, "a", {1, 2, 3});
  return store;
}

Result<Store> filled_in_memory() {
  Store store = KB_TRY(Store::create(std::nullopt, true, kDefault, CatalogMode::Memory));
  add(store, "a", {1, 2, 3});
  return store;
}

// Each call that makes or opens a store's files, run at `path` end to end;
// `elsewhere` is a folder with a short path for a source store.
struct Call {
  std::string name;
  Result<void> (*run)(const fs::path& path, const fs::path& elsewhere);
};

const Call kCalls[] = {
    {"create, reopen writable",
     [](const fs::path& path, const fs::path&) -> Result<void> {
       { Store store = KB_TRY(filled(path)); }
       {
         Store store = KB_TRY(Store::open(path, false, CatalogMode::Attached));
         add(store, "b", {4});
       }
       return holds(path, {"a", "b"});
     }},
    {"persist_to a new path",
     [](const fs::path& path, const fs::path&) -> Result<void> {
       Store store = KB_TRY(filled_in_memory());
       KB_TRY_VOID(store.persist_to(path));
       return holds(path, {"a"});
     }},
    {"persist_to its own path, catalog in memory",
     [](const fs::path& path, const fs::path&) -> Result<void> {
       {
         Store store = KB_TRY(filled(path, CatalogMode::Memory));
         KB_TRY_VOID(store.persist_to(path));
         add(store, "b", {4});
         KB_TRY_VOID(store.persist_to(path));
       }
       return holds(path, {"a", "b"});
     }},
    {"persist_catalog",
     [](const fs::path& path, const fs::path&) -> Result<void> {
       {
         Store store = KB_TRY(filled(path, CatalogMode::Memory));
         KB_TRY_VOID(store.persist_catalog());
       }
       return holds(path, {"a"});
     }},
    {"persist_arrays_to, open_without_catalog",
     [](const fs::path& path, const fs::path&) -> Result<void> {
       Store source = KB_TRY(filled_in_memory());
       const ContentHash hash =
           add(source, "b", {5, 6}).data_hash;
       KB_TRY_VOID(source.persist_arrays_to(path));
       Store store = KB_TRY(Store::open_without_catalog(path, CatalogMode::Attached));
       if (!holds_array(store, hash)) return fail(CoreError::invalid("array missing"));
       return {};
     }},
    {"open_copy",
     [](const fs::path& path, const fs::path& elsewhere) -> Result<void> {
       const fs::path source = elsewhere / "source.h5";
       { Store store = KB_TRY(filled(source)); }
       { Store copy = KB_TRY(Store::open_copy(source, path, CatalogMode::Attached)); }
       return holds(path, {"a"});
     }},
    {"compact",
     [](const fs::path& path, const fs::path&) -> Result<void> {
       {
         Store store = KB_TRY(filled(path));
         remove_row(store, add(store, "gone", {7, 8}).id);
         KB_TRY(store.compact());
       }
       return holds(path, {"a"});
     }},
};

struct Row {
  std::string label;
  std::size_t folder_length;  // 0: a short folder
  std::size_t name_length;
  bool utf8_name;
  bool utf8_folder;
  std::string refused_by;  // the limit named; empty when every call works
};

// Lengths around each limit: the longest name and the longest path the
// store can make its files for, one past each, and paths on both sides of
// SQLite's own limit for a database's path (reached through the folder).
std::vector<Row> rows() {
  const std::size_t sqlite_edge = sqlite::kSqliteLongestPath - 7;  // array path of that catalog
  const std::size_t name = 40;
  return {
      {"longest UTF-8 name", 0, kNameMax - kLongestSuffix, true, true, ""},
      {"UTF-8 name one byte past", 0, kNameMax - kLongestSuffix + 1, true, true, "NAME_MAX"},
      {"longest name that is not UTF-8", 0, kNameMax - 8, false, true, ""},
      {"name not UTF-8 one byte past", 0, kNameMax - 7, false, true, "NAME_MAX"},
      {"catalog at SQLite's limit", sqlite_edge - name - 1, name, true, true, ""},
      {"catalog one byte past SQLite's limit", sqlite_edge - name, name, true, true, ""},
      {"catalog past SQLite's limit, folder not UTF-8", 1200, name, true, false, ""},
      {"folder not UTF-8", 0, name, true, false, ""},
      {"name not UTF-8 in a folder not UTF-8", 0, name, false, false, ""},
      {"longest path", kPathMax - kLongestSuffix - name - 1, name, true, true, ""},
      {"path one byte past", kPathMax - kLongestSuffix - name, name, true, true, "PATH_MAX"},
  };
}

TEST(StoreNameLimits, EveryCallAtEachLengthWorksOrIsRefusedBeforeAnythingIsMade) {
  for (const Row& row : rows()) {
    for (const Call& call : kCalls) {
      SCOPED_TRACE(row.label + " x " + call.name);
      TempDir dir;
      const fs::path elsewhere = dir / "elsewhere";
      fs::create_directory(elsewhere);
      fs::path folder = dir / "f";
      if (row.folder_length != 0) {
        folder = folder_of_length(dir.path(), row.folder_length, row.utf8_folder);
      } else {
        folder = dir.path() / (row.utf8_folder ? "f" : "f\xfe");
        fs::create_directory(folder);
      }
      const fs::path path = folder / name_of_length(row.name_length, row.utf8_name);
      ASSERT_EQ(path.native().size(), folder.native().size() + 1 + row.name_length);

      const Result<void> outcome = call.run(path, elsewhere);
      if (row.refused_by.empty()) {
        EXPECT_TRUE(outcome) << outcome.error().message();
        continue;
      }
      ASSERT_FALSE(outcome);
      const CoreError& error = outcome.error();
      ASSERT_EQ(error.kind(), CoreError::Kind::Io) << error.message();
      EXPECT_EQ(error.get_if<error::Io>()->failure.code, ENAMETOOLONG);
      EXPECT_NE(error.message().find(row.refused_by), std::string::npos) << error.message();
      EXPECT_NE(error.message().find(display_path(path)), std::string::npos) << error.message();
      EXPECT_TRUE(entries_of(folder).empty());
    }
  }
}

TEST(StoreNameLimits, AStoreNamedPastTheLimitOpensReadOnlyAndIsRefusedForWriting) {
  TempDir dir;
  const fs::path made = dir / "s.h5";
  { Store store = must(filled(made)); }
  const fs::path renamed = dir / name_of_length(kNameMax - kLongestSuffix + 1);
  fs::rename(made, renamed);
  fs::rename(catalog_path_for(made), catalog_path_for(renamed));

  EXPECT_TRUE(holds(renamed, {"a"}));
  const std::set<std::string> before = entries_of(dir.path());
  const CoreError refused = error_of(Store::open(renamed, false, CatalogMode::Attached));
  ASSERT_EQ(refused.kind(), CoreError::Kind::Io);
  EXPECT_EQ(refused.get_if<error::Io>()->failure.code, ENAMETOOLONG);
  EXPECT_NE(refused.message().find(fmt::format("give the store a name of at most {} bytes",
                                               kNameMax - kLongestSuffix)),
            std::string::npos)
      << refused.message();
  EXPECT_EQ(entries_of(dir.path()), before);
}

TEST(StoreNameLimits, CatalogFailuresNameTheFileByItsPathNotByItsFolderDescriptor) {
  TempDir dir;
  const fs::path folder = folder_of_length(dir.path(), 700);
  const fs::path catalog = folder / "not-a-database.sqlite";
  { std::ofstream(catalog) << std::string(4096, 'x'); }
  const CoreError e = error_of(Catalog::open(catalog, false));
  EXPECT_NE(e.message().find(display_path(catalog)), std::string::npos) << e.message();
  EXPECT_EQ(e.message().find("/proc/self/fd"), std::string::npos) << e.message();
}

}  // namespace
}  // namespace kestrelbay
