// Persisting a store to new files: whole artifacts, an in-memory catalog
// beside its array file, and the array half alone.
#include <hdf5.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io_faults.hpp"
#include "metadata/connection.hpp"
#include "next_calls.hpp"
#include "powercut_vfs.hpp"
#include "storage/factory.hpp"
#include "store/store_file_names.hpp"
#include "store_test_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::testing;
namespace fs = std::filesystem;

constexpr CompressionPolicy kDefault = CompressionPolicy::default_policy();

Store file_store(const fs::path& path, CatalogMode mode = CatalogMode::Attached) {
  return must(Store::create(path, false, kDefault, mode));
}

Store memory_store() { return must(Store::create(std::nullopt, true, kDefault, CatalogMode::Memory)); }

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

std::vector<std::string> temporaries(const TempDir& dir) {
  std::vector<std::string> out = dir.entries_containing(".persist-");
  for (std::string& name : dir.entries_containing(".repack-")) out.push_back(std::move(name));
  return out;
}

// Opens a persisted artifact and checks that it holds exactly `names`.
void expect_artifact_holds(const fs::path& path, std::vector<std::string> names) {
  Store copy = must(Store::open(path, true, CatalogMode::Attached));
  std::vector<std::string> found;
  sqlite::Statement s = must(copy.catalog.connection().prepare(
      "SELECT name FROM time_series_associations ORDER BY name"));
  while (must(s.step())) found.emplace_back(s.column_text(0));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(found, names);
  EXPECT_TRUE(must(copy.verify_integrity()).empty());
  EXPECT_EQ(copy.backend->read_catalog_generation(),
            must(read_catalog_stamp(copy.catalog.connection())));
}

// ---- persist_to ----

TEST(StorePersistTo, WritesACopyAndLeavesTheStoreOnItsOwnFiles) {
  TempDir dir;
  const fs::path source = dir / "source.h5";
  const fs::path target = dir / "target.h5";
  Store store = file_store(source);
  const AddedSeries a = add(store, "a", {1, 2});
  const AddedSeries b = add(store, "b", {3, 4});
  remove_row(store, b.id);  // freed slots and unreferenced content are not copied
  const std::optional<std::string> own_stamp = store.backend->read_catalog_generation();

  must(store.persist_to(target));
  EXPECT_TRUE(temporaries(dir).empty());
  EXPECT_EQ(store.path, source);
  EXPECT_EQ(store.backend->read_catalog_generation(), own_stamp);

  // Later work goes to the store's own files, not to the copy.
  add(store, "c", {5});
  EXPECT_EQ(row_count(store), 2);
  expect_artifact_holds(target, {"a"});
  {
    Store copy = must(Store::open(target, true, CatalogMode::Attached));
    EXPECT_NE(copy.backend->read_catalog_generation(), own_stamp);
    EXPECT_TRUE(holds_array(copy, a.data_hash));
    EXPECT_FALSE(holds_array(copy, b.data_hash));
  }
}

TEST(StorePersistTo, InMemoryStoreStaysInMemory) {
  TempDir dir;
  const fs::path target = dir / "saved.h5";
  Store store = memory_store();
  add(store, "a", {1, 2});
  SeriesSpec irregular = series("irregular", {3, 4});
  irregular.timestamps = hours_from(0, 2);
  add(store, irregular);
  must(store.set_store_attribute("source", "test"));

  must(store.persist_to(target));
  EXPECT_TRUE(store.in_memory());
  add(store, "later", {9});
  expect_artifact_holds(target, {"a", "irregular"});
  Store copy = must(Store::open(target, false, CatalogMode::Attached));
  EXPECT_EQ(must(copy.get_store_attribute("source")), "test");
  EXPECT_TRUE(temporaries(dir).empty());
}

TEST(StorePersistTo, ReplacesAnExistingArtifactAndItsSideFiles) {
  TempDir dir;
  const fs::path target = dir / "target.h5";
  const fs::path target_catalog = catalog_path_for(target);
  {
    Store old = file_store(target);
    add(old, "old", {7});
  }
  { std::ofstream(path_with_suffix(target_catalog, "-wal")) << "stale"; }
  { std::ofstream(path_with_suffix(target_catalog, "-shm")) << "stale"; }

  Store store = memory_store();
  add(store, "new", {1});
  must(store.persist_to(target));
  EXPECT_FALSE(fs::exists(path_with_suffix(target_catalog, "-wal")));
  EXPECT_FALSE(fs::exists(path_with_suffix(target_catalog, "-shm")));
  expect_artifact_holds(target, {"new"});
}

TEST(StorePersistTo, OwnFileWithAttachedCatalogOnlyFlushes) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  Store store = file_store(path);
  add(store, "a", {1});
  const ino_t array_inode = inode_of(path);
  const ino_t catalog_inode = inode_of(catalog_path_for(path));
  must(store.persist_to(dir.path() / "." / "store.h5"));
  EXPECT_EQ(inode_of(path), array_inode);
  EXPECT_EQ(inode_of(catalog_path_for(path)), catalog_inode);
  EXPECT_TRUE(temporaries(dir).empty());
}

TEST(StorePersistTo, OwnFileWithMemoryCatalogRewritesAndContinues) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  AddedSeries a;
  {
    Store store = file_store(path);
    a = add(store, "a", {1, 2});
  }
  {
    Store store = must(Store::open(path, false, CatalogMode::Memory));
    must(store.backend->set_write_buffer_bytes(4096));
    add(store, "b", {3, 4});
    const ino_t before = inode_of(path);
    must(store.persist_to(path));
    EXPECT_NE(inode_of(path), before);
    EXPECT_EQ(store.backend->write_buffer_bytes(), 4096u);
    EXPECT_TRUE(must(store.verify_integrity()).empty());
    // The reopened backend is the new file and takes writes.
    add(store, "c", {5});
    EXPECT_EQ(must(store.backend->get_array(a.data_hash, Dtype::F64)), f64_array({1, 2}));
  }
  expect_artifact_holds(path, {"a", "b"});
  EXPECT_TRUE(temporaries(dir).empty());
}

TEST(StorePersistTo, TargetHeldByAnotherStoreIsRefused) {
  TempDir dir;
  const fs::path held = dir / "held.h5";
  Store holder = file_store(held);
  const std::string before = read_file(held);
  Store store = memory_store();
  add(store, "a", {1});
  EXPECT_EQ(error_of(store.persist_to(held)).kind(), CoreError::Kind::StoreInUse);
  EXPECT_EQ(error_of(store.persist_arrays_to(held)).kind(), CoreError::Kind::StoreInUse);
  EXPECT_EQ(read_file(held), before);
  EXPECT_TRUE(temporaries(dir).empty());
}

TEST(StorePersistTo, TargetIsFreeAgainAfterwards) {
  TempDir dir;
  const fs::path target = dir / "target.h5";
  Store store = memory_store();
  must(store.persist_to(target));
  EXPECT_TRUE(Store::open(target, false, CatalogMode::Attached));
}

TEST(StorePersistTo, ReadOnlyStoreCanBePersisted) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  {
    Store store = file_store(path);
    add(store, "a", {1});
  }
  Store store = must(Store::open(path, true, CatalogMode::Attached));
  must(store.persist_to(dir / "copy.h5"));
  must(store.persist_arrays_to(dir / "arrays.h5"));
  expect_artifact_holds(dir / "copy.h5", {"a"});
  EXPECT_EQ(error_of(store.persist_catalog()).kind(), CoreError::Kind::ReadOnlyStore);
}

// When the catalog cannot be moved into place after the new array file was,
// the new catalog is kept under its temporary name and named in the error,
// so the pair can still be completed.
TEST(StorePersistTo, CatalogThatCannotBeInstalledIsKeptAndNamed) {
  TempDir dir;
  const fs::path target = dir / "target.h5";
  const fs::path target_catalog = catalog_path_for(target);
  // The catalog's rename fails.
  struct FailRenameOnto final : file_io::Observer {
    explicit FailRenameOnto(fs::path to) : to_(std::move(to)) {}
    int before(const file_io::Call& call) override {
      return call.op == file_io::Op::Rename && fs::path(call.to) == to_ ? EIO : 0;
    }
    fs::path to_;
  } fail(target_catalog);

  Store store = memory_store();
  add(store, "a", {1, 2});
  const auto r = [&] {
    testing_faults::ObserverScope scope(&fail);
    return store.persist_to(target);
  }();
  ASSERT_EQ(error_of(r).kind(), CoreError::Kind::Io);
  EXPECT_FALSE(fs::exists(target_catalog)) << "the claimed catalog name is given back";
  const std::vector<std::string> kept = dir.entries_containing(".sqlite.persist-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(r.error().message().find(display_path(dir / kept[0])), std::string::npos)
      << r.error().message();
  // No array temporary is left; the record stays with the kept catalog, so
  // that the next sweep looks for it.
  EXPECT_EQ(dir.entries_containing("target.h5.persist-"),
            std::vector<std::string>{temporaries_record_path(target).filename().string()});

  // Completing the pair by hand gives a store that opens.
  fs::remove_all(target_catalog);
  fs::rename(dir / kept[0], target_catalog);
  expect_artifact_holds(target, {"a"});
}

// A row whose array the backend does not hold makes the copy fail.
void file_dangling_row(Store& store) {
  TimeSeriesMetadata row;
  row.owner_type = "Generator";
  row.name = "dangling";
  row.data_hash = hash_typed_array(f64_array({42}));
  row.initial_timestamp = t0();
  row.resolution = hourly();
  row.length = 1;
  must(store.catalog.insert_copied_association(row));
}

TEST(StorePersist, FailedWriteRemovesTemporariesAndLeavesTargetsAlone) {
  TempDir dir;
  const fs::path target = dir / "target.h5";
  {
    Store old = file_store(target);
    add(old, "old", {7});
  }
  const std::string array_bytes = read_file(target);
  const std::string catalog_bytes = read_file(catalog_path_for(target));
  Store store = memory_store();
  add(store, "a", {1});
  file_dangling_row(store);
  EXPECT_EQ(error_of(store.persist_to(target)).kind(), CoreError::Kind::NotFound);
  EXPECT_EQ(error_of(store.persist_arrays_to(dir / "arrays.h5")).kind(),
            CoreError::Kind::NotFound);
  EXPECT_TRUE(temporaries(dir).empty());
  EXPECT_FALSE(fs::exists(dir / "arrays.h5"));
  EXPECT_EQ(read_file(target), array_bytes);
  EXPECT_EQ(read_file(catalog_path_for(target)), catalog_bytes);
  // The store itself is unharmed.
  add(store, "b", {2});
  EXPECT_EQ(row_count(store), 3);
}

TEST(StorePersist, FailedRewriteOfOwnFileKeepsTheOldFile) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  AddedSeries a;
  {
    Store store = file_store(path);
    a = add(store, "a", {1, 2});
  }
  Store store = must(Store::open(path, false, CatalogMode::Memory));
  file_dangling_row(store);
  EXPECT_EQ(error_of(store.persist_to(path)).kind(), CoreError::Kind::NotFound);
  EXPECT_EQ(error_of(store.compact()).kind(), CoreError::Kind::NotFound);
  EXPECT_TRUE(temporaries(dir).empty());
  // Reopened on its old file, and still usable.
  EXPECT_TRUE(store.check_usable());
  EXPECT_EQ(must(store.backend->get_array(a.data_hash, Dtype::F64)), f64_array({1, 2}));
  add(store, "b", {3});
}

TEST(StorePersist, RefusedInsideATransaction) {
  TempDir dir;
  Store store = file_store(dir / "store.h5", CatalogMode::Memory);
  must(store.begin_transaction());
  EXPECT_EQ(error_of(store.persist_to(dir / "t.h5")).message(),
            "invalid parameter: cannot persist while a transaction is open; commit or roll back "
            "first");
  EXPECT_EQ(error_of(store.persist_arrays_to(dir / "t.h5")).message(),
            "invalid parameter: cannot persist while a transaction is open; commit or roll back "
            "first");
  EXPECT_EQ(error_of(store.persist_catalog()).message(),
            "invalid parameter: cannot persist the catalog while a transaction is open; commit "
            "or roll back first");
  EXPECT_EQ(error_of(store.compact()).message(),
            "invalid parameter: cannot compact while a transaction is open; commit or roll back "
            "first");
  EXPECT_FALSE(fs::exists(dir / "t.h5"));
  EXPECT_TRUE(temporaries(dir).empty());
}

// ---- persist_catalog ----

TEST(StorePersistCatalog, InMemoryStoreHasNoFileToPairWith) {
  Store store = memory_store();
  EXPECT_EQ(error_of(store.persist_catalog()).message(),
            "invalid parameter: an in-memory store has no HDF5 file for a catalog to pair with; "
            "use persist_to");
}

TEST(StorePersistCatalog, AttachedCatalogWritesNoFile) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  Store store = file_store(path);
  add(store, "a", {1});
  const ino_t catalog_inode = inode_of(catalog_path_for(path));
  must(store.persist_catalog());
  EXPECT_EQ(inode_of(catalog_path_for(path)), catalog_inode);
  EXPECT_TRUE(temporaries(dir).empty());
}

TEST(StorePersistCatalog, WritesTheMemoryCatalogStampedWithTheArrayFilesGeneration) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  Store store = file_store(path, CatalogMode::Memory);
  EXPECT_FALSE(fs::exists(catalog_path_for(path)));
  add(store, "a", {1, 2});
  must(store.persist_catalog());
  EXPECT_TRUE(temporaries(dir).empty());
  // The store keeps its catalog in memory: later rows are not in the file.
  add(store, "b", {3});
  {
    sqlite::Connection c =
        must(sqlite::Connection::open_path(catalog_path_for(path), SQLITE_OPEN_READONLY));
    EXPECT_EQ(must(read_catalog_stamp(c)), store.backend->read_catalog_generation());
  }
  store = memory_store();
  expect_artifact_holds(path, {"a"});
}

TEST(StorePersistCatalog, UnstampedArrayFileKeepsTheCatalogsOwnIdentity) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  {
    Store store = file_store(path);
    add(store, "a", {1});
  }
  // A store from before stamps: neither half carries one.
  {
    sqlite::Connection c =
        must(sqlite::Connection::open_path(catalog_path_for(path), SQLITE_OPEN_READWRITE));
    must(c.execute_batch("DELETE FROM catalog_identity"));
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    ASSERT_GE(H5Adelete(file, "catalog_generation"), 0);
    H5Fclose(file);
  }
  {
    Store store = must(Store::open(path, false, CatalogMode::Memory));
    add(store, "b", {2});
    must(store.persist_catalog());
  }
  expect_artifact_holds(path, {"a", "b"});
}

// ---- persist_arrays_to ----

TEST(StorePersistArrays, WritesTheArrayFileAlone) {
  TempDir dir;
  const fs::path target = dir / "arrays.h5";
  Store store = memory_store();
  const AddedSeries a = add(store, "a", {1, 2});
  must(store.persist_arrays_to(target));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(fs::exists(catalog_path_for(target)));
  EXPECT_TRUE(temporaries(dir).empty());
  Store rebuilt = must(Store::open_without_catalog(target, CatalogMode::Attached));
  EXPECT_TRUE(holds_array(rebuilt, a.data_hash));
  EXPECT_EQ(row_count(rebuilt), 0);
  EXPECT_TRUE(rebuilt.backend->read_catalog_generation());
}

TEST(StorePersistArrays, Refusals) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  Store store = file_store(path);
  EXPECT_EQ(error_of(store.persist_arrays_to(dir.path() / "." / "store.h5")).message(),
            "invalid parameter: cannot persist a store's arrays onto its own array file");
  const fs::path beside = dir / "beside.h5";
  // A catalog there (an empty file would be the claim a stopped make left).
  { std::ofstream(catalog_path_for(beside)) << std::string("SQLite format 3\0", 16) << "a catalog"; }
  const auto r = store.persist_arrays_to(beside);
  ASSERT_EQ(error_of(r).kind(), CoreError::Kind::StoreExists);
  EXPECT_NE(r.error().message().find(display_path(catalog_path_for(beside))), std::string::npos);
  EXPECT_FALSE(fs::exists(beside));
}

TEST(StorePersistArrays, ReplacesAnExistingArrayFile) {
  TempDir dir;
  const fs::path target = dir / "arrays.h5";
  { std::ofstream(target) << "old content"; }
  Store store = memory_store();
  const AddedSeries a = add(store, "a", {1, 2});
  must(store.persist_arrays_to(target));
  Store rebuilt = must(Store::open_without_catalog(target, CatalogMode::Memory));
  EXPECT_TRUE(holds_array(rebuilt, a.data_hash));
}

// ---- An open after an interrupted persist ----

constexpr const char* kToken = "0123456789abcdef";

// The files a persist of "new" onto a store holding "old" leaves when it
// stops between its two renames: the new array file in place, the old
// catalog beside it with a stale log, and the new catalog kept under its
// temporary name, with the record of temporaries (or, with `fresh_target`,
// no old store at all, and with `claim` the empty claim of the catalog's
// name that a killed persist leaves there).
struct Interrupted {
  fs::path target;
  fs::path kept;
};

Interrupted interrupted_persist(const TempDir& dir, bool fresh_target, bool claim = false) {
  const fs::path target = dir / "store.h5";
  const fs::path staged = dir / "staged.h5";
  if (!fresh_target) {
    Store old = file_store(target);
    add(old, "old", {7});
  }
  {
    Store store = memory_store();
    add(store, "new", {1, 2});
    must(store.persist_to(staged));
  }
  // Named as the persist names it: by the stamp the two new files carry.
  const std::optional<std::string> stamp =
      must(open_array_file(staged, true))->read_catalog_generation();
  const fs::path kept = persist_temp_path(catalog_path_for(target), temp_token_of(stamp.value()));
  leave_temporaries_record(target);
  fs::rename(staged, target);
  fs::rename(catalog_path_for(staged), kept);
  if (!fresh_target) {
    std::ofstream(path_with_suffix(catalog_path_for(target), "-wal")) << "stale";
  } else if (claim) {
    std::ofstream(catalog_path_for(target)) << "";
  }
  return {target, kept};
}

TEST(StoreOpenAfterInterruptedPersist, CompletesWithTheKeptCatalogOfTheArrayFilesStamp) {
  enum class Kept { Own, OtherStamp, Torn };
  struct Case {
    const char* label;
    bool fresh_target;
    Kept kept;
    bool completes;
  };
  const Case cases[] = {
      {"over an existing store", false, Kept::Own, true},
      {"onto a new path", true, Kept::Own, true},
      {"a kept catalog of another persist", false, Kept::OtherStamp, false},
      {"a kept catalog cut short", false, Kept::Torn, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const Interrupted state = interrupted_persist(dir, c.fresh_target);
    const fs::path catalog = catalog_path_for(state.target);
    if (c.kept == Kept::OtherStamp) {
      Store other = memory_store();
      add(other, "other", {3});
      must(other.persist_to(dir / "other.h5"));
      fs::remove(state.kept);
      fs::rename(catalog_path_for(dir / "other.h5"), state.kept);
    } else if (c.kept == Kept::Torn) {
      fs::resize_file(state.kept, fs::file_size(state.kept) / 2);
    }
    const std::string kept_bytes = read_file(state.kept);
    const std::string catalog_bytes = c.fresh_target ? std::string() : read_file(catalog);

    auto events = std::make_shared<EventLog>();
    log::ScopedSubscriber scope(events);
    Result<Store> opened = Store::open(state.target, false, CatalogMode::Attached);
    if (c.completes) {
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      opened = Result<Store>(std::unexpected(CoreError::invalid("closed")));
      EXPECT_FALSE(fs::exists(state.kept));
      EXPECT_FALSE(fs::exists(path_with_suffix(catalog, "-wal")));
      const EventLog::Entry* warned = events->find(
          "an interrupted create, persist or copy left the new array file beside the old "
          "catalog; its own catalog was moved into place");
      ASSERT_NE(warned, nullptr);
      EXPECT_EQ(warned->field("from"), display_path(state.kept));
      expect_artifact_holds(state.target, {"new"});
    } else {
      ASSERT_EQ(error_of(opened).kind(), CoreError::Kind::MismatchedArtifact);
      EXPECT_EQ(read_file(state.kept), kept_bytes) << "the kept catalog is left as it was";
      EXPECT_EQ(read_file(catalog), catalog_bytes);
      EXPECT_TRUE(events->entries.empty());
    }
  }
}

// A read-only open changes no file: it says what completes the persist.
TEST(StoreOpenAfterInterruptedPersist, ReadOnlyOpenSaysThatAReadWriteOpenCompletesIt) {
  for (const bool fresh_target : {false, true}) {
    SCOPED_TRACE(fresh_target ? "onto a new path" : "over an existing store");
    TempDir dir;
    const Interrupted state = interrupted_persist(dir, fresh_target);
    const std::string kept_bytes = read_file(state.kept);
    for (const CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
      const auto r = Store::open(state.target, true, mode);
      ASSERT_EQ(error_of(r).kind(), CoreError::Kind::MismatchedArtifact);
      const std::string message = r.error().message();
      EXPECT_NE(message.find(display_path(state.kept)), std::string::npos) << message;
      EXPECT_NE(message.find("a read-write open of the store moves it to"), std::string::npos)
          << message;
    }
    EXPECT_EQ(read_file(state.kept), kept_bytes);
    EXPECT_EQ(fs::exists(catalog_path_for(state.target)), !fresh_target);

    must(Store::open(state.target, false, CatalogMode::Memory));
    expect_artifact_holds(state.target, {"new"});
  }
}

// A kept catalog that is not a whole database may be the array file's own:
// every open names it and the interrupted persist, and changes no file.
TEST(StoreOpenAfterInterruptedPersist, EveryOpenNamesAKeptCatalogThatIsNotWhole) {
  for (const bool fresh_target : {false, true}) {
    TempDir dir;
    const Interrupted state = interrupted_persist(dir, fresh_target);
    fs::resize_file(state.kept, fs::file_size(state.kept) / 2);
    const fs::path catalog = catalog_path_for(state.target);
    const std::string kept_bytes = read_file(state.kept);
    for (const bool read_only : {true, false}) {
      for (const CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
        SCOPED_TRACE(fmt::format("{}, read_only={}, memory={}",
                                 fresh_target ? "onto a new path" : "over an existing store",
                                 read_only, mode == CatalogMode::Memory));
        const auto r = Store::open(state.target, read_only, mode);
        ASSERT_EQ(error_of(r).kind(), CoreError::Kind::MismatchedArtifact) << r.error().message();
        const std::string message = r.error().message();
        EXPECT_NE(message.find(fmt::format(
                      "An interrupted create, persist or copy left a catalog that is not a whole "
                      "database at {} (",
                      display_path(state.kept))),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find(fmt::format("so none can be moved to {}", display_path(catalog))),
                  std::string::npos)
            << message;
        EXPECT_EQ(read_file(state.kept), kept_bytes);
        EXPECT_EQ(fs::exists(catalog), !fresh_target);
      }
    }
  }
}

// A catalog temporary not named by the array file's stamp is the leftover
// of a call stopped before its commit point (an open_without_catalog, a
// persist_catalog, a persist over a file without a catalog): however torn,
// it is no catalog of this file. The open says what it says of a file
// without a catalog, and the next call that takes the path deletes it.
TEST(StoreOpenAfterInterruptedPersist, ATornCatalogOfAnotherTokenIsAStoppedCallsLeftover) {
  TempDir dir;
  const Interrupted state = interrupted_persist(dir, true);
  const fs::path other = persist_temp_path(catalog_path_for(state.target), kToken);
  fs::rename(state.kept, other);
  fs::resize_file(other, fs::file_size(other) / 2);
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    const auto r = Store::open(state.target, read_only, CatalogMode::Attached);
    if (!read_only) {
      ASSERT_EQ(error_of(r).kind(), CoreError::Kind::MismatchedArtifact) << r.error().message();
    }
    EXPECT_EQ(error_of(r).message().find(display_path(other)), std::string::npos)
        << r.error().message();
    EXPECT_TRUE(fs::exists(other));
  }
  Store arrays = must(Store::open_without_catalog(state.target, CatalogMode::Attached));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(dir.entries_containing(".persist-"), std::vector<std::string>{});
}

// open_without_catalog, or persist_arrays_to, onto an array file whose own
// catalog a stopped switch left under its temporary name (beside nothing,
// or beside the claim the stopped persist held): the file is not without a
// catalog. The switch is completed as an open completes it, and the call
// refused on the store that then stands, whose rows are all kept.
TEST(StoreOpenAfterInterruptedPersist, ACallForAFileWithoutCatalogCompletesTheSwitchAndIsRefused) {
  const std::vector<std::pair<std::string, std::function<Result<void>(const fs::path&)>>> calls{
      {"open_without_catalog",
       [](const fs::path& at) -> Result<void> {
         KB_TRY(Store::open_without_catalog(at, CatalogMode::Attached));
         return {};
       }},
      {"persist_arrays_to",
       [](const fs::path& at) -> Result<void> {
         Store other = memory_store();
         add(other, "other", {9});
         return other.persist_arrays_to(at);
       }},
  };
  for (const auto& [name, call] : calls) {
    for (const bool claim : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", name, claim ? "beside the claim" : "beside nothing"));
      TempDir dir;
      const Interrupted state = interrupted_persist(dir, true, claim);
      const std::string array_bytes = read_file(state.target);
      const Result<void> r = call(state.target);
      ASSERT_EQ(error_of(r).kind(), CoreError::Kind::StoreExists) << r.error().message();
      EXPECT_NE(r.error().message().find(display_path(catalog_path_for(state.target))),
                std::string::npos)
          << r.error().message();
      EXPECT_FALSE(fs::exists(state.kept));
      EXPECT_EQ(read_file(state.target), array_bytes);
      expect_artifact_holds(state.target, {"new"});
    }
  }
}

// Every call that takes the path, made first after a persist that stopped
// between its renames (over a store, onto a new path, beside the claim it
// held there): it works on the store a read-write open completes, replaces
// it whole as it asks, or refuses and leaves that store as it stands.
TEST(StoreOpenAfterInterruptedPersist, EveryNextCallDecidesOnTheCompletedStore) {
  struct Case {
    const char* label;
    bool fresh_target;
    bool claim;
  };
  for (const Case c : {Case{"over a store", false, false}, Case{"onto a new path", true, false},
                       Case{"beside its claim", true, true}}) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    TempDir scratch;
    interrupted_persist(dir, c.fresh_target, c.claim);
    EXPECT_EQ(next_calls::judge(dir.path(), "store.h5", scratch / "judge"),
              std::vector<std::string>{});
  }
}

// Exactly the temporaries of this store's names go; everything else stays.
TEST(StoreOpenAfterInterruptedPersist, ReadWriteOpenRemovesOrphanedTemporaries) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  {
    Store store = file_store(path);
    add(store, "a", {1});
  }
  const std::string token = kToken;
  const std::vector<std::string> orphans = {
      "store.h5.persist-" + token,          "store.h5.persist-" + token + "-journal",
      "store.h5.repack-" + token,           "store.h5.repack-" + token + "-journal",
      "store.h5.sqlite.persist-" + token,   "store.h5.sqlite.persist-" + token + "-wal",
      "store.h5.sqlite.persist-" + token + "-shm", "store.h5.sqlite.persist-" + token + "-journal",
  };
  const std::vector<std::string> kept = {
      "store.h5.persist-0123456789abcde",          // short token
      "store.h5.persist-0123456789ABCDEF",         // not the token's digits
      "store.h5.persist-" + token + ".bak",        // another suffix
      "store.h5.repack-" + token + "-wal",         // a suffix of another kind
      "store.h5.sqlite.persist-" + token + "-log",
      "other.h5.persist-" + token,                 // another store's
      "store.persist-" + token,                    // the shared fallback name
      "xstore.h5.repack-" + token,
  };
  for (const std::string& name : orphans) std::ofstream(dir / name) << "left";
  for (const std::string& name : kept) std::ofstream(dir / name) << "someone's";
  leave_temporaries_record(path);
  fs::create_directory(dir / ("store.h5.repack-" + std::string("fedcba9876543210")));
  fs::create_symlink(dir / "elsewhere", dir / ("store.h5.persist-" + std::string("fedcba9876543210")));

  const auto present = [&](const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) {
      if (fs::exists(fs::symlink_status(dir / name))) out.push_back(name);
    }
    return out;
  };
  // A read-only open does not hold the writer lock: it cannot tell.
  must(Store::open(path, true, CatalogMode::Attached));
  EXPECT_EQ(present(orphans), orphans);
  EXPECT_TRUE(fs::exists(temporaries_record_path(path)));

  auto events = std::make_shared<EventLog>();
  log::ScopedSubscriber scope(events);
  {
    Store store = must(Store::open(path, false, CatalogMode::Attached));
    EXPECT_EQ(row_count(store), 1);
  }
  EXPECT_EQ(present(orphans), std::vector<std::string>());
  EXPECT_EQ(present(kept), kept);
  EXPECT_TRUE(fs::is_directory(dir / ("store.h5.repack-" + std::string("fedcba9876543210"))));
  EXPECT_TRUE(fs::is_symlink(dir / ("store.h5.persist-" + std::string("fedcba9876543210"))));
  EXPECT_FALSE(fs::exists(temporaries_record_path(path))) << "nothing of the store's is left";
  const EventLog::Entry* warned = events->find(
      "deleted the temporaries that an interrupted create, persist, copy or compaction left "
      "beside the store");
  ASSERT_NE(warned, nullptr);
  for (const std::string& name : orphans) {
    EXPECT_NE(warned->field("removed").find(display_path(dir / name)), std::string::npos) << name;
  }

  // Nothing left: the next open logs nothing.
  events->entries.clear();
  must(Store::open(path, false, CatalogMode::Memory));
  EXPECT_TRUE(events->entries.empty());
}

// A store whose name is not UTF-8 has the fallback names ("store.persist-",
// "store.h5.repack-", "metadata.sqlite.persist-"): its writable open deletes
// them like any store's own, except the array file fallbacks while a store
// that has those names too ("store", "store.h5") stands beside it.
TEST(StoreOpenAfterInterruptedPersist, AStoreNamedInAnotherEncodingDeletesItsFallbackTemporaries) {
  const std::string token = kToken;
  const std::vector<std::string> catalog_orphans = {
      "metadata.sqlite.persist-" + token, "metadata.sqlite.persist-" + token + "-wal",
      "metadata.sqlite.persist-" + token + "-shm", "metadata.sqlite.persist-" + token + "-journal"};
  const std::vector<std::string> array_orphans = {
      "store.persist-" + token, "store.persist-" + token + "-journal", "store.h5.repack-" + token};
  struct Case {
    const char* label;
    std::vector<std::string> beside;  // stores whose own temporaries share the fallback names
  };
  for (const Case& c : {Case{"alone", {}}, Case{"beside stores named store and store.h5",
                                                {"store", "store.h5"}}}) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "r\xe9sultats.h5";
    {
      Store store = file_store(path);
      add(store, "a", {1});
    }
    for (const std::string& name : c.beside) file_store(dir / name);
    for (const auto* names : {&catalog_orphans, &array_orphans}) {
      for (const std::string& name : *names) std::ofstream(dir / name) << "left";
    }
    must(Store::open(path, false, CatalogMode::Attached));
    for (const std::string& name : catalog_orphans) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const std::string& name : array_orphans) {
      EXPECT_EQ(fs::exists(dir / name), !c.beside.empty()) << name;
    }
    expect_artifact_holds(path, {"a"});
  }
}

// A store of a temporary's name (its own catalog beside it) is no orphan:
// it keeps every file, and still opens, while real orphans beside it go.
TEST(StoreOpenAfterInterruptedPersist, AStoreNamedLikeATemporaryIsKept) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  {
    Store store = file_store(path);
    add(store, "a", {1});
  }
  const std::string token = kToken;
  const std::vector<std::string> stores = {
      "store.h5.persist-" + token,
      "store.h5.repack-" + token,
      "store.h5.sqlite.persist-" + token,
  };
  for (const std::string& name : stores) {
    // Made at a free name and renamed with its catalog (no store is made at
    // such a name): as one named by hand, or before such names were refused.
    {
      Store other = file_store(dir / "other.h5");
      add(other, name, {2, 3});
    }
    fs::rename(dir / "other.h5", dir / name);
    fs::rename(catalog_path_for(dir / "other.h5"), catalog_path_for(dir / name));
    // A journal beside it, as a writer leaves one between commits.
    std::ofstream(array_journal_path(dir / name)) << "";
  }
  const std::vector<std::string> orphans = {
      "store.h5.persist-fedcba9876543210",
      "store.h5.persist-fedcba9876543210-journal",
      "store.h5.sqlite.persist-fedcba9876543210",
  };
  for (const std::string& name : orphans) std::ofstream(dir / name) << "left";
  leave_temporaries_record(path);
  // A second name of the store's own file, which an install by link and
  // unlink may leave: held by the opening store itself, and still an orphan.
  const std::string second_name = "store.h5.persist-1111111111111111";
  fs::create_hard_link(path, dir / second_name);
  auto files_of = [&](const std::string& name) {
    std::map<std::string, std::string> out;
    for (const std::string& file : {name, name + "-journal", name + ".sqlite"}) {
      if (fs::exists(dir / file)) out[file] = read_file(dir / file);
    }
    return out;
  };
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const std::string& name : stores) before[name] = files_of(name);

  must(Store::open(path, false, CatalogMode::Attached));
  for (const std::string& name : stores) {
    SCOPED_TRACE(name);
    EXPECT_EQ(files_of(name), before[name]);
    EXPECT_EQ(files_of(name).size(), 3u);
    expect_artifact_holds(dir / name, {name});
  }
  for (const std::string& name : orphans) EXPECT_FALSE(fs::exists(dir / name)) << name;
  EXPECT_FALSE(fs::exists(dir / second_name));
  // The stores of temporaries' names stay, and so does the record.
  EXPECT_TRUE(fs::exists(temporaries_record_path(path)));
  expect_artifact_holds(path, {"a"});
}

// A copy of a store whose persist stopped between its renames says what a
// read-only open of it says, and copies nothing.
TEST(StoreOpenAfterInterruptedPersist, OpenCopySaysThatAReadWriteOpenCompletesIt) {
  for (const bool fresh_target : {false, true}) {
    SCOPED_TRACE(fresh_target ? "onto a new path" : "over an existing store");
    TempDir dir;
    const Interrupted state = interrupted_persist(dir, fresh_target);
    const std::string kept_bytes = read_file(state.kept);
    const fs::path copy = dir / "copy.h5";
    for (const CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
      const auto r = Store::open_copy(state.target, copy, mode);
      ASSERT_EQ(error_of(r).kind(), CoreError::Kind::MismatchedArtifact) << r.error().message();
      const std::string message = r.error().message();
      EXPECT_NE(message.find(display_path(state.kept)), std::string::npos) << message;
      EXPECT_NE(message.find(fmt::format("a read-write open of the store moves it to {}",
                                         display_path(catalog_path_for(state.target)))),
                std::string::npos)
          << message;
      EXPECT_EQ(dir.entries_containing("copy.h5"), std::vector<std::string>{});
    }
    EXPECT_EQ(read_file(state.kept), kept_bytes);

    must(Store::open(state.target, false, CatalogMode::Attached));
    must(Store::open_copy(state.target, copy, CatalogMode::Attached));
    expect_artifact_holds(copy, {"new"});
  }
}

// ---- A store whose array file cannot be reopened ----

// Persisting onto the store's own array file closes it; when it cannot be
// reopened, the store refuses everything instead of working on the
// placeholder in memory.
TEST(StoreUnusable, FailedReopenRefusesEveryFurtherOperation) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  {
    Store store = file_store(path);
    add(store, "a", {1});
  }
  Store store = must(Store::open(path, false, CatalogMode::Memory));
  // The new files take the store's names; the open of the array file fails
  // when the store reopens it.
  testing_faults::FailOne reopen(path, {file_io::Op::Open, testing_faults::Target::ArrayFile});
  const auto r = [&] {
    testing_faults::ObserverScope scope(&reopen);
    reopen.arm();
    return store.persist_to(path);
  }();
  EXPECT_TRUE(reopen.fired());
  ASSERT_EQ(error_of(r).kind(), CoreError::Kind::Io);
  std::string message = r.error().message();
  EXPECT_NE(message.find("could not be reopened"), std::string::npos) << message;
  EXPECT_NE(message.find("must be closed and reopened"), std::string::npos) << message;
  EXPECT_NE(message.find("in place"), std::string::npos) << message;
  message = error_of(store.check_usable()).message();
  EXPECT_NE(message.find("could not be reopened"), std::string::npos) << message;

  EXPECT_EQ(error_of(store.begin_transaction()).message(), message);
  EXPECT_EQ(error_of(store.set_store_attribute("k", "v")).message(), message);
  EXPECT_EQ(error_of(store.verify_integrity()).message(), message);
  EXPECT_EQ(error_of(store.compact()).message(), message);
  EXPECT_EQ(error_of(store.flush()).message(), message);
  EXPECT_EQ(error_of(store.persist_catalog()).message(), message);
  EXPECT_EQ(error_of(store.check_usable()).message(), message);
}

// A write of a persist's or a copy's new catalog that fails is the new
// file's failure: the error names that file, the target is left as it was,
// and the store copied from goes on taking writes.
struct FailNewCatalogWrites final : powercut::SqliteSink {
  int failed = 0;
  int before_write(const powercut::SqliteFile& file, std::int64_t, int) override {
    const std::string_view path = file.path == nullptr ? std::string_view() : file.path;
    if (file.kind != powercut::SqliteFileKind::MainDb || path.find("target.h5") == std::string_view::npos) {
      return 0;
    }
    ++failed;
    errno = ENOSPC;
    return SQLITE_FULL;
  }
};

TEST(NewCatalogWrites, AFailedWriteOfANewCatalogIsNotTheSourceStoresFailure) {
  powercut::install_vfs();
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "open_copy" : "persist_to");
    TempDir dir;
    const fs::path source = dir / "source.h5";
    const fs::path target = dir / "target.h5";
    std::optional<Store> store = must(Store::create(source, false, CompressionPolicy::default_policy(),
                                                    CatalogMode::Attached));
    add(*store, "load", {1, 2});
    if (copy) store.reset();  // a copy is made of a closed store
    FailNewCatalogWrites sink;
    powercut::set_sqlite_sink(&sink);
    Result<void> outcome;
    if (copy) {
      Result<Store> copied = Store::open_copy(source, target, CatalogMode::Attached);
      if (!copied) outcome = fail(std::move(copied).error());
    } else {
      outcome = store->persist_to(target);
    }
    powercut::set_sqlite_sink(nullptr);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_GT(sink.failed, 0);
    const std::string message = outcome.error().message();
    EXPECT_NE(message.find("target.h5"), std::string::npos) << message;
    EXPECT_EQ(message.find("source.h5.sqlite"), std::string::npos) << message;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("target")) {
        left.push_back(entry.path().filename().string());
      }
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    if (!copy) {
      add(*store, "later", {3, 4});
      EXPECT_EQ(row_count(*store), 2);
    }
  }
}

}  // namespace
}  // namespace kestrelbay
