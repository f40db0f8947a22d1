// The record of temporaries ("<A>.persist-pending" beside the array file A,
// temporaries_record_path): a call that puts files beside a store makes it
// before its first temporary and deletes it once none of its own is left,
// and a sweep lists the store's folder only where it stands, deleting it
// unless a temporary stays. So a call that returns leaves none, a call that
// cannot make it fails before it made anything, and a temporary that stays
// keeps it for the next sweep.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "file_io_faults.hpp"
#include "storage/common/file_io.hpp"
#include "store/store_file_names.hpp"
#include "store_test_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::testing;
namespace fs = std::filesystem;

constexpr CompressionPolicy kDefault = CompressionPolicy::default_policy();
constexpr const char* kToken = "0123456789abcdef";

// A store of one row, "a".
void make_store(const fs::path& path) {
  Store store = must(Store::create(path, false, kDefault, CatalogMode::Attached));
  add(store, "a", {1, 2});
}

// A store of two rows, another's than make_store's.
Store source_store() {
  Store store = must(Store::create(std::nullopt, true, kDefault, CatalogMode::Memory));
  add(store, "b", {3});
  add(store, "c", {4});
  return store;
}

// Whether `name` is a temporary's (or a side file of one): a name of a
// reserved form that ends in a token.
bool temporary_name(std::string_view name) {
  for (const std::string_view side : {"-journal", "-wal", "-shm"}) {
    if (name.ends_with(side)) name.remove_suffix(side.size());
  }
  const ReservedForm* form = reserved_form_of(name);
  return form != nullptr && form->token;
}

// The temporaries and records of temporaries in `dir`.
std::vector<std::string> left_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (temporary_name(name) || name.ends_with(".persist-pending")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::int64_t rows_at(const fs::path& path) {
  Store store = must(Store::open(path, true, CatalogMode::Attached));
  EXPECT_EQ(must(store.verify_integrity()), std::vector<std::string>{}) << path;
  return row_count(store);
}

// A call that takes a store's path (and sweeps beside it) and returns, at
// `path`.
struct PathCall {
  const char* label;
  std::function<Result<void>(const fs::path& path)> run;
  bool over_a_store = true;  // it needs a store at `path`
};

// The calls that replace or rewrite the store at a path.
std::vector<PathCall> calls_over_a_store() {
  return {
      {"create_overwrite",
       [](const fs::path& path) -> Result<void> {
         KB_TRY(Store::create_overwrite(path, kDefault, CatalogMode::Attached));
         return {};
       }},
      {"persist_to over the store", [](const fs::path& path) { return source_store().persist_to(path); }},
      {"compact, after the open's own sweep",
       [](const fs::path& path) -> Result<void> {
         Store store = KB_TRY(Store::open(path, false, CatalogMode::Attached));
         KB_TRY(store.compact());
         return {};
       }},
  };
}

// Once armed: the names created (opens with O_CREAT) and deleted, in order,
// and the listings of the folder.
class NameWatch final : public file_io::Observer {
 public:
  explicit NameWatch(fs::path folder) : folder_(fs::canonical(folder)) {}
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  int before(const file_io::Call& call) override {
    std::lock_guard lock(mutex_);
    if (!armed_ || call.path == nullptr) return 0;
    const std::string name = fs::path(call.path).filename().string();
    if (call.op == file_io::Op::Open && (call.flags & O_CREAT) != 0) made.push_back(name);
    if (call.op == file_io::Op::Unlink) deleted.push_back(name);
    return 0;
  }
  void listing(const fs::path& directory) override {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    if (armed_ && fs::weakly_canonical(directory, ec) == folder_ && !ec) ++listings;
  }

  std::vector<std::string> made;
  std::vector<std::string> deleted;
  int listings = 0;

 private:
  const fs::path folder_;
  std::mutex mutex_;
  bool armed_ = false;
};

// Every call that puts files at a store's path: it makes the record before
// its first temporary, and returns with neither left (beside the target nor
// beside the store it came from).
TEST(TemporariesRecord, ACallThatReturnsMadeTheRecordFirstAndLeavesNone) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& dir)> prepare;
    // Arms the watch just before the call itself.
    std::function<Result<void>(const fs::path& dir, NameWatch& watch)> call;
    bool array_temporary;  // the call writes a new array file under a temporary's name
  };
  const auto store_at = [](const fs::path& dir) { make_store(dir / "store.h5"); };
  const auto persist = [](bool arrays_only) {
    return [arrays_only](const fs::path& dir, NameWatch& watch) -> Result<void> {
      Store source = source_store();
      watch.arm();
      return arrays_only ? source.persist_arrays_to(dir / "store.h5")
                         : source.persist_to(dir / "store.h5");
    };
  };
  const auto create = [](CatalogMode mode) {
    return [mode](const fs::path& dir, NameWatch& watch) -> Result<void> {
      watch.arm();
      KB_TRY(Store::create(dir / "store.h5", false, kDefault, mode));
      return {};
    };
  };
  const Case cases[] = {
      {"create at a free name", [](const fs::path&) {}, create(CatalogMode::Attached), true},
      {"create, the catalog in memory", [](const fs::path&) {}, create(CatalogMode::Memory), true},
      {"create_overwrite over a store", store_at,
       [](const fs::path& dir, NameWatch& watch) -> Result<void> {
         watch.arm();
         KB_TRY(Store::create_overwrite(dir / "store.h5", kDefault, CatalogMode::Attached));
         return {};
       },
       true},
      {"persist_to onto a free name", [](const fs::path&) {}, persist(false), true},
      {"persist_to over a store", store_at, persist(false), true},
      {"persist_arrays_to onto a free name", [](const fs::path&) {}, persist(true), true},
      {"compact", store_at,
       [](const fs::path& dir, NameWatch& watch) -> Result<void> {
         Store store = KB_TRY(Store::open(dir / "store.h5", false, CatalogMode::Attached));
         remove_row(store, add(store, "gone", {5, 6, 7}).id);
         watch.arm();
         KB_TRY(store.compact());
         return {};
       },
       true},
      {"persist_catalog of a store whose catalog lives in memory", store_at,
       [](const fs::path& dir, NameWatch& watch) -> Result<void> {
         Store store = KB_TRY(Store::open(dir / "store.h5", false, CatalogMode::Memory));
         add(store, "d", {8});
         watch.arm();
         return store.persist_catalog();
       },
       false},
      {"open_without_catalog",
       [](const fs::path& dir) {
         make_store(dir / "store.h5");
         fs::remove(catalog_path_for(dir / "store.h5"));
       },
       [](const fs::path& dir, NameWatch& watch) -> Result<void> {
         watch.arm();
         KB_TRY(Store::open_without_catalog(dir / "store.h5", CatalogMode::Attached));
         return {};
       },
       false},
      {"open_copy", [](const fs::path& dir) { make_store(dir / "src.h5"); },
       [](const fs::path& dir, NameWatch& watch) -> Result<void> {
         watch.arm();
         KB_TRY(Store::open_copy(dir / "src.h5", dir / "store.h5", CatalogMode::Attached));
         return {};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string record = temporaries_record_path(dir / "store.h5").filename().string();
    c.prepare(dir.path());
    NameWatch watch(dir.path());
    {
      testing_faults::ObserverScope scope(&watch);
      const Result<void> outcome = c.call(dir.path(), watch);
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    }
    EXPECT_EQ(left_in(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(std::count(watch.made.begin(), watch.made.end(), record), 1);
    EXPECT_EQ(std::count(watch.deleted.begin(), watch.deleted.end(), record), 1);
    const auto at = [&](auto found) { return std::distance(watch.made.begin(), found); };
    const auto first_temporary = at(std::find_if(watch.made.begin(), watch.made.end(), temporary_name));
    EXPECT_EQ(first_temporary < at(watch.made.end()), c.array_temporary);
    EXPECT_LT(at(std::find(watch.made.begin(), watch.made.end(), record)), first_temporary)
        << "the record stands before the first temporary";
  }
}

// Something other than a plain file at the record's name: no call can make
// the record, so none goes on. Each fails with an I/O error before it made
// anything, deletes nothing there, and leaves the store as it was; once the
// name is free, the same call works.
TEST(TemporariesRecord, ACallThatCannotMakeTheRecordFailsAndLeavesTheStore) {
  struct Thing {
    const char* label;
    std::function<void(const fs::path& record)> make;
    int error;
  };
  const Thing things[] = {
      {"a directory",
       [](const fs::path& record) {
         fs::create_directory(record);
         std::ofstream(record / "inside") << "mine";
       },
       EISDIR},
      {"a symbolic link to a file of the user's",
       [](const fs::path& record) {
         std::ofstream(record.parent_path() / "notes") << "mine";
         fs::create_symlink("notes", record);
       },
       ELOOP},
  };
  std::vector<PathCall> calls = calls_over_a_store();
  calls.push_back({"create at a free name",
                   [](const fs::path& path) -> Result<void> {
                     KB_TRY(Store::create(path, false, kDefault, CatalogMode::Attached));
                     return {};
                   },
                   false});
  for (const Thing& thing : things) {
    for (const PathCall& call : calls) {
      SCOPED_TRACE(fmt::format("{} at the record's name: {}", thing.label, call.label));
      TempDir dir;
      const fs::path path = dir / "store.h5";
      const fs::path record = temporaries_record_path(path);
      if (call.over_a_store) make_store(path);
      thing.make(record);
      const Result<void> outcome = call.run(path);
      ASSERT_FALSE(outcome.has_value());
      const auto* io = outcome.error().get_if<error::Io>();
      ASSERT_NE(io, nullptr) << outcome.error().message();
      EXPECT_EQ(io->failure.code, thing.error) << outcome.error().message();
      EXPECT_EQ(left_in(dir.path()), std::vector<std::string>{record.filename().string()});
      if (fs::is_symlink(fs::symlink_status(record))) {
        EXPECT_EQ(read_file(dir / "notes"), "mine");
      } else {
        EXPECT_EQ(read_file(record / "inside"), "mine");
      }
      if (call.over_a_store) {
        EXPECT_EQ(rows_at(path), 1);
      } else {
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists(catalog_path_for(path))) << "the claim is given back";
      }

      fs::remove_all(record);
      must(call.run(path));
      EXPECT_EQ(left_in(dir.path()), std::vector<std::string>{});
    }
  }
}

// The orphans a stopped call left, "<A>.persist-<token>" and
// "<A>.sqlite.persist-<token>": a read-write open lists the folder and
// deletes them, with the record, only where the record stands. Without it
// (temporaries left by an older build) nothing is listed, and they stay.
TEST(TemporariesRecord, OnlyARecordLeadsAReadWriteOpenToListAndSweep) {
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "with the record" : "without a record");
    TempDir dir;
    const fs::path path = dir / "store.h5";
    make_store(path);
    const std::vector<std::string> orphans = {
        persist_temp_path(path, kToken).filename().string(),
        persist_temp_path(catalog_path_for(path), kToken).filename().string(),
    };
    for (const std::string& name : orphans) std::ofstream(dir / name) << "left by a stopped call";
    if (recorded) leave_temporaries_record(path);
    const std::vector<std::string> before = left_in(dir.path());

    NameWatch watch(dir.path());
    watch.arm();
    {
      testing_faults::ObserverScope scope(&watch);
      Store store = must(Store::open(path, false, CatalogMode::Attached));
      EXPECT_EQ(row_count(store), 1);
    }
    if (recorded) {
      EXPECT_EQ(left_in(dir.path()), std::vector<std::string>{});
      EXPECT_EQ(watch.listings, 1);
    } else {
      EXPECT_EQ(left_in(dir.path()), before);
      EXPECT_EQ(watch.listings, 0);
    }

    // Nothing recorded now: the next open lists nothing.
    NameWatch next(dir.path());
    next.arm();
    {
      testing_faults::ObserverScope scope(&next);
      must(Store::open(path, false, CatalogMode::Attached));
    }
    EXPECT_EQ(next.listings, 0);
  }
}

// Refuses every deletion of a file of that name (as a file system that
// denies it does; none when empty), and counts them.
class RefuseDeletion final : public file_io::Observer {
 public:
  explicit RefuseDeletion(std::string name) : name_(std::move(name)) {}
  int before(const file_io::Call& call) override {
    if (call.op != file_io::Op::Unlink || name_.empty()) return 0;
    if (fs::path(call.path).filename() != name_) return 0;
    ++refused;
    return EACCES;
  }
  int refused = 0;

 private:
  const std::string name_;
};

// A temporary that a sweep leaves keeps the record, whichever call swept
// (a read-write open, or a call that takes the path and returns): the next
// sweep lists the folder again, and the record goes with the last of them.
// Kept: a temporary whose deletion fails (until the file system allows
// it), and a store of a
// temporary's name (its own catalog beside it), which stays until its
// owner moves it away; an orphan beside either goes at once.
TEST(TemporariesRecord, ATemporaryThatStaysKeepsTheRecordForTheNextSweep) {
  struct Stay {
    const char* label;
    bool deletion_fails;
    std::string name;  // the temporary that stays
  };
  const Stay stays[] = {
      {"a temporary whose deletions fail", true, fmt::format("store.h5.persist-{}", kToken)},
      {"a store of a temporary's name", false, fmt::format("store.h5.persist-{}", kToken)},
  };
  std::vector<PathCall> sweepers = calls_over_a_store();
  sweepers.push_back({"a read-write open", [](const fs::path& path) -> Result<void> {
                        KB_TRY(Store::open(path, false, CatalogMode::Attached));
                        return {};
                      }});
  for (const Stay& stay : stays) {
    for (const PathCall& sweeper : sweepers) {
      SCOPED_TRACE(fmt::format("{}, swept by {}", stay.label, sweeper.label));
      TempDir dir;
      const fs::path path = dir / "store.h5";
      const fs::path record = temporaries_record_path(path);
      make_store(path);
      const std::string orphan = persist_temp_path(catalog_path_for(path), kToken).filename();
      std::ofstream(dir / orphan) << "left by a stopped call";
      if (stay.deletion_fails) {
        std::ofstream(dir / stay.name) << "left by a stopped call";
      } else {
        make_store(dir / "other.h5");
        fs::rename(dir / "other.h5", dir / stay.name);
        fs::rename(catalog_path_for(dir / "other.h5"), catalog_path_for(dir / stay.name));
      }
      leave_temporaries_record(path);

      RefuseDeletion refuse(stay.deletion_fails ? stay.name : std::string());
      {
        testing_faults::ObserverScope scope(&refuse);
        must(sweeper.run(path));
      }
      EXPECT_EQ(refuse.refused > 0, stay.deletion_fails);
      EXPECT_FALSE(fs::exists(dir / orphan));
      EXPECT_TRUE(fs::exists(dir / stay.name));
      EXPECT_TRUE(fs::is_regular_file(record)) << "the record stays with the temporary";

      if (!stay.deletion_fails) {
        fs::rename(dir / stay.name, dir / "moved.h5");
        fs::rename(catalog_path_for(dir / stay.name), catalog_path_for(dir / "moved.h5"));
      }
      must(Store::open(path, false, CatalogMode::Attached));
      EXPECT_EQ(left_in(dir.path()), std::vector<std::string>{});
      if (!stay.deletion_fails) {
        EXPECT_EQ(rows_at(dir / "moved.h5"), 1);
      }
    }
  }
}

// A store at the record's name, made before the name was reserved or
// renamed there by hand, its own catalog beside it: no sweep or call at the
// store beside it takes its array file for the record and deletes it.
TEST(TemporariesRecord, AStoreAtTheRecordsNameIsKept) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  const fs::path record = temporaries_record_path(path);
  make_store(path);
  make_store(dir / "other.h5");
  fs::rename(dir / "other.h5", record);
  fs::rename(catalog_path_for(dir / "other.h5"), catalog_path_for(record));
  const std::size_t array_hash = std::hash<std::string>{}(read_file(record));
  must(Store::open(path, false, CatalogMode::Attached));
  {
    Store store = must(Store::create_overwrite(path, kDefault, CatalogMode::Attached));
    add(store, "new", {9});
    must(store.compact());
  }
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(std::hash<std::string>{}(read_file(record)), array_hash);
  EXPECT_EQ(rows_at(record), 1);
  EXPECT_EQ(rows_at(path), 1);
}

}  // namespace
}  // namespace kestrelbay
