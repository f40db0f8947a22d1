// Creating, opening, copying and closing stores; file names; the generation
// check between the two halves; one handle per path.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <hdf5.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "child_process.hpp"
#include "durability_probe.hpp"
#include "file_io_faults.hpp"
#include "metadata/connection.hpp"
#include "storage/hdf5/hdf5_backend.hpp"
#include "store/catalog_claims.hpp"
#include "store/placement_refusals.hpp"
#include "store/store_file_identity.hpp"
#include "store/store_file_names.hpp"
#include "store_test_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::testing;
namespace fs = std::filesystem;

// These tests take stores through their life in temporary folders: they make a store, close it,
// change or delete one of its files, and check what the next call returns and what is left on
// disk. A store on disk is an HDF5 array file plus, in Attached mode, an SQLite catalog beside it,
// and many tests turn on the generation stamp that pairs the two. A path takes one handle at a
// time, so stores sit in inner braces that close them before their files are read, removed or
// reopened. Failures are brought about by file-call observers or, for the catalog, by a file-size
// limit in a child process.
constexpr CompressionPolicy kDefault = CompressionPolicy::default_policy();

// The returned Store keeps its path registered until it is destroyed. A caller that goes on to
// open, overwrite or edit the files must let it go first, hence the one-line blocks around many
// calls.
Store create_file_store(const fs::path& path, CatalogMode mode = CatalogMode::Attached) {
  return must(Store::create(path, false, kDefault, mode));
}

// Edits the array file through HDF5 directly, behind the store's back, so no Store may hold the
// file at the time. The function returns void because ASSERT_GE needs that, and a failed assertion
// leaves only this helper, not the calling test.
void delete_root_attribute(const fs::path& path, const char* name) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  // A file id given as the location stands for the root group, which is where the store keeps its
  // stamp.
  ASSERT_GE(H5Adelete(file, name), 0);
  H5Fclose(file);
}

// Empties the identity table but leaves the table itself in place, so the result is a whole
// catalog that carries no stamp, which is a different case from a missing catalog.
void clear_catalog_stamp(const fs::path& catalog) {
  sqlite::Connection c = must(sqlite::Connection::open_path(catalog, SQLITE_OPEN_READWRITE));
  must(c.execute_batch("DELETE FROM catalog_identity"));
}

// Reads the stamp through a read-only connection of its own, so the answer is what the file holds
// and not what some open store has in memory.
std::optional<std::string> file_catalog_stamp(const fs::path& catalog) {
  sqlite::Connection c = must(sqlite::Connection::open_path(catalog, SQLITE_OPEN_READONLY));
  return must(read_catalog_stamp(c));
}

// ---- Names ----

TEST(StorePaths, CatalogPathFor) {
  struct Case {
    const char* array;
    const char* catalog;
  };
  // A normal name gets ".sqlite" appended, and a trailing slash is dropped first. A path that ends
  // in no usable file name, as "/" or "..", falls back to "metadata.sqlite" in that folder, and so
  // does a name with the byte 0xff, which is never valid in UTF-8.
  const Case cases[] = {
      {"data/store.h5", "data/store.h5.sqlite"},
      {"store.h5", "store.h5.sqlite"},
      {"/", "/metadata.sqlite"},
      {"data/store.h5/", "data/store.h5.sqlite"},
      {"data/..", "data/../metadata.sqlite"},
      {"data/st\xff.h5", "data/metadata.sqlite"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(catalog_path_for(c.array), fs::path(c.catalog)) << c.array;
  }
}

TEST(StorePaths, TemporaryNames) {
  struct Case {
    const char* target;
    const char* persist;
    const char* repack;
  };
  // Both forms append a tag and the token to the full name, extension included, so the temporary
  // file sits in the target's own folder, where a rename can put it in place. For a name that is
  // not UTF-8 the two fall back differently: persist uses "store" and repack uses "store.h5".
  const Case cases[] = {
      {"dir/store.h5", "dir/store.h5.persist-0123456789abcdef",
       "dir/store.h5.repack-0123456789abcdef"},
      {"dir/store.h5.sqlite", "dir/store.h5.sqlite.persist-0123456789abcdef",
       "dir/store.h5.sqlite.repack-0123456789abcdef"},
      {"dir/\xfe.h5", "dir/store.persist-0123456789abcdef", "dir/store.h5.repack-0123456789abcdef"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(persist_temp_path(c.target, "0123456789abcdef"), fs::path(c.persist)) << c.target;
    EXPECT_EQ(repack_temp_path(c.target, "0123456789abcdef"), fs::path(c.repack)) << c.target;
  }
  // The suffix goes after the whole name and does not replace the extension: "a.sqlite" becomes
  // "a.sqlite-wal", the name SQLite itself gives the log.
  EXPECT_EQ(path_with_suffix("dir/a.sqlite", "-wal"), fs::path("dir/a.sqlite-wal"));
}

TEST(StorePaths, GenerationTokensAreFreshHexTexts) {
  // regex_match must match the whole text, so this pattern also fixes the length at exactly 32
  // lower-case digits.
  const std::regex hex("[0-9a-f]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string token = generation_token();
    ASSERT_TRUE(std::regex_match(token, hex)) << token;
    seen.insert(token);
  }
  // The set drops duplicates, so a size of 1000 after 1000 inserts means that no token came up
  // twice.
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_TRUE(std::regex_match(temp_name_token(), std::regex("[0-9a-f]{16}")));
}

// The check compares two optional stamps: equal stamps pass, and so do two absent ones, while one
// absent stamp is as much a mismatch as two different ones.
TEST(StorePaths, GenerationStampCheck) {
  using S = std::optional<std::string>;
  EXPECT_TRUE(check_generation_stamps(S(), S()));
  EXPECT_TRUE(check_generation_stamps(S("ab"), S("ab")));
  const auto mismatch = [](S a, S b) { return error_of(check_generation_stamps(a, b)).message(); };
  EXPECT_EQ(mismatch(S("ab"), S("cd")),
            "the HDF5 file and its catalog do not carry the same generation stamp (HDF5: ab, "
            "catalog: cd); they are halves of two different saves, most likely because a save "
            "was interrupted between writing the two files or because one of them was copied, "
            "replaced, or created without the other");
  // A missing stamp is written as "none" on its own side of the message, so the reader can tell
  // which half lacks it.
  EXPECT_NE(mismatch(S("ab"), S()).find("(HDF5: ab, catalog: none)"), std::string::npos);
  EXPECT_NE(mismatch(S(), S("cd")).find("(HDF5: none, catalog: cd)"), std::string::npos);
}

// Two paths count as one file when they lead to the same file through links or "." parts. The
// answer must also hold for names where nothing exists yet, since a create compares paths before
// it makes the file.
TEST(StorePaths, SameFile) {
  TempDir dir;
  { std::ofstream(dir / "a.h5") << "x"; }
  fs::create_symlink(dir / "a.h5", dir / "link.h5");
  EXPECT_TRUE(same_file(dir / "a.h5", dir / "link.h5"));
  EXPECT_TRUE(same_file(dir.path() / "." / "a.h5", dir / "a.h5"));
  // Neither file exists, so there is no inode to compare and the match has to come from the paths
  // themselves.
  EXPECT_TRUE(same_file(dir / "new.h5", dir.path() / "." / "new.h5"));
  EXPECT_FALSE(same_file(dir / "a.h5", dir / "new.h5"));
}

TEST(StorePaths, ResolvedFilePathIsAbsoluteThroughLinks) {
  TempDir dir;
  // The temporary folder may itself be reached through a link on some systems. Taking its
  // canonical form first keeps the expected paths free of links, as the resolved ones are.
  const fs::path real = fs::canonical(dir.path()) / "real";
  fs::create_directory(real);
  { std::ofstream(real / "a.h5") << "x"; }
  fs::create_symlink(real / "a.h5", dir / "link.h5");
  fs::create_symlink(dir / "link.h5", dir / "link-to-link.h5");
  fs::create_directory_symlink(real, dir / "folder-link");
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, and the relative cases depend on it. The
  // loop uses EXPECT and not ASSERT, so a failed case still reaches the line that puts the old
  // directory back.
  fs::current_path(real);
  struct Case {
    fs::path given;
    fs::path resolved;
  } cases[] = {
      {real / "a.h5", real / "a.h5"},
      {dir / "link.h5", real / "a.h5"},
      {dir / "link-to-link.h5", real / "a.h5"},
      {dir / "folder-link" / "a.h5", real / "a.h5"},
      {dir / "folder-link" / "new.h5", real / "new.h5"},  // nothing there yet
      {"a.h5", real / "a.h5"},                           // relative: the working directory
      {"new.h5", real / "new.h5"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved_file_path(c.given), c.resolved) << c.given;
  fs::current_path(before);
}

// A claim is an empty file made at a name that must be free, held open so that its identity can be
// checked later. The second half covers the refusal to replace a file that has more than one hard
// link.
TEST(StorePaths, ClaimingANameAndRefusingHardLinks) {
  TempDir dir;
  const fs::path name = dir / "store.h5.sqlite";
  HeldFile claim = must(claim_held_file(name));
  EXPECT_EQ(fs::file_size(name), 0u);
  // The name is taken by the first claim, and a second claim reports StoreExists with the path, as
  // for any file already there.
  const CoreError again = error_of(claim_held_file(name));
  EXPECT_EQ(again.kind(), CoreError::Kind::StoreExists);
  EXPECT_NE(again.message().find(display_path(name)), std::string::npos);
  // Held, the claim's inode is not reused: a file another process put at
  // the name since is not the claim, and is not given back with it.
  fs::remove(name);
  std::ofstream(name) << "another's";
  // The call succeeds although it deletes nothing: the file now at the name has another identity
  // than the claim, so it is left alone.
  must(remove_claimed_file(name, claim.id()));
  EXPECT_TRUE(fs::exists(name));
  fs::remove(name);
  // The assignment lets go of the first claim and holds a new one, whose id does match the file at
  // the name, so this time the removal goes through.
  claim = must(claim_held_file(name));
  must(remove_claimed_file(name, claim.id()));
  EXPECT_FALSE(fs::exists(name));
  (void)must(claim_held_file(name));

  // A file with a single link passes, and so does a name with nothing behind it, since there is no
  // other name that a replacement could leave pointing at the old contents.
  EXPECT_TRUE(refuse_hard_linked(name, "the catalog"));
  EXPECT_TRUE(refuse_hard_linked(dir / "missing", "the catalog"));
  fs::create_hard_link(name, dir / "second.sqlite");
  const CoreError linked = error_of(refuse_hard_linked(name, "the catalog"));
  ASSERT_EQ(linked.kind(), CoreError::Kind::Io);
  // A second link raises the count to 2, and the refusal carries EMLINK as its code, so callers
  // can tell it from other I/O failures without reading the text.
  EXPECT_EQ(linked.get_if<error::Io>()->failure.code, EMLINK);
  EXPECT_NE(linked.message().find(fmt::format(
                "the catalog {} has 2 hard links; replacing it would split the store: ",
                display_path(name))),
            std::string::npos)
      << linked.message();
}

// ---- Create ----

TEST(StoreCreate, RefusedArgumentsTouchNothing) {
  TempDir dir;
  struct Case {
    std::optional<fs::path> path;
    bool in_memory;
    CompressionPolicy compression;
    CatalogMode mode;
    std::string message;
  };
  // Deflate levels run from 0 to 9, so 12 and 10 are both refused, with and without shuffle. The
  // last two cases have a valid policy and fail on how path, in_memory and the catalog mode fit
  // together.
  const Case cases[] = {
      {std::nullopt, true, {CompressionPolicy::kDeflateShuffle, 12}, CatalogMode::Memory,
       "invalid parameter: deflate compression level must be 0-9, got 12"},
      {dir / "a.h5", false, {CompressionPolicy::kDeflate, 10}, CatalogMode::Attached,
       "invalid parameter: deflate compression level must be 0-9, got 10"},
      {std::nullopt, true, kDefault, CatalogMode::Attached,
       "invalid parameter: an in-memory store has no file for CatalogMode::Attached to sit "
       "beside"},
      {std::nullopt, false, kDefault, CatalogMode::Attached,
       "invalid parameter: path is required when in_memory=false"},
  };
  for (const Case& c : cases) {
    const auto r = Store::create(c.path, c.in_memory, c.compression, c.mode);
    EXPECT_EQ(error_of(r).message(), c.message);
  }
  // Only the second case names a path in this folder. An empty folder shows that the level is
  // checked before the array file or the catalog's name is made.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // Level 12 with no compression is no deflate level at all.
  EXPECT_TRUE(Store::create(std::nullopt, true, {CompressionPolicy::kNone, 12}, CatalogMode::Memory));
}

// One token must end up in both halves, because a later open compares them. This holds for a
// catalog in memory too, which gets the stamp although no catalog file exists.
TEST(StoreCreate, OnDiskStampsBothHalvesWithOneToken) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  for (CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
    Store store = create_file_store(path, mode);
    const std::optional<std::string> array_stamp = store.backend->read_catalog_generation();
    ASSERT_TRUE(array_stamp);
    EXPECT_EQ(array_stamp->size(), 32u);
    // The stamp is read through the store's own connection, which works for both modes; a read
    // from the file would find nothing in Memory mode.
    EXPECT_EQ(must(read_catalog_stamp(store.catalog.connection())), array_stamp);
    EXPECT_FALSE(store.read_only);
    EXPECT_FALSE(store.in_memory());
    EXPECT_TRUE(store.open_path_guard.has_value());
    EXPECT_EQ(fs::exists(catalog_path_for(path)), mode == CatalogMode::Attached);
    // Assigning an in-memory store to the variable closes the file store, so its two files can be
    // deleted and the second mode can create at the same path.
    store = must(Store::create(std::nullopt, true, kDefault, CatalogMode::Memory));
    fs::remove(path);
    fs::remove(catalog_path_for(path));
  }
}

// The fake catalog starts with the 16-byte SQLite header, built with an explicit length so that
// the closing NUL byte is kept. Without that header the file would not count as a catalog.
TEST(StoreCreate, ExistingFilesAreRefusedNamingTheFirstFound) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  // A catalog there (an empty file would be the claim a stopped create left).
  { std::ofstream(catalog_path_for(path)) << std::string("SQLite format 3\0", 16) << "a catalog"; }
  // There is no array file yet, so the refusal names the catalog, and the create must not leave an
  // array file beside it.
  auto r = Store::create(path, false, kDefault, CatalogMode::Attached);
  ASSERT_EQ(error_of(r).kind(), CoreError::Kind::StoreExists);
  EXPECT_NE(r.error().message().find(display_path(catalog_path_for(path))), std::string::npos);
  EXPECT_FALSE(fs::exists(path));

  { std::ofstream(path) << "x"; }
  // Now both files exist and the array file is the one named. The text warns about the catalog
  // that would stay behind, which is why it differs from the text for a store without one.
  r = Store::create(path, false, kDefault, CatalogMode::Attached);
  EXPECT_EQ(r.error().message(),
            fmt::format("a store already exists at {}; creating one there would discard its "
                        "arrays while leaving its catalog in place, which reopens as a store "
                        "whose every array is missing. Open it instead, or create it with the "
                        "explicit replacing form if you meant to discard it",
                        display_path(path)));
}

TEST(StoreCreate, AStoreWithoutACatalogFileIsRefusedForItsArraysAlone) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  { Store store = create_file_store(path, CatalogMode::Memory); }
  ASSERT_FALSE(fs::exists(catalog_path_for(path)));
  // The stored files decide the wording, not the mode asked for: with no catalog file on disk,
  // neither mode mentions a catalog left in place.
  for (const CatalogMode mode : {CatalogMode::Memory, CatalogMode::Attached}) {
    EXPECT_EQ(error_of(Store::create(path, false, kDefault, mode)).message(),
              fmt::format("a store already exists at {}; creating one there would discard its "
                          "arrays. Open it instead, or create it with the explicit replacing "
                          "form if you meant to discard it",
                          display_path(path)));
  }
}

// The names in a folder, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // A directory iterator promises no order, so the names are sorted to let two listings be
  // compared directly.
  std::sort(names.begin(), names.end());
  return names;
}

// Fails the first call of `op` on a file whose name `picks` accepts.
class FailFirst final : public testing_faults::ArmedObserver {
 public:
  // The observer arms itself here, so it must be built only once the setup is done, or it could
  // fail a call of the setup.
  FailFirst(file_io::Op op, std::function<bool(const std::string&)> picks, int error)
      : op_(op), picks_(std::move(picks)), error_(error) {
    arm();
  }
  // Runs before each observed file call: 0 lets the call go on, and another value makes it fail
  // with that errno. The predicate sees only the last part of the path, so it works in any
  // temporary folder.
  int before(const file_io::Call& call) override {
    // The lock keeps the test of fired_ and its change together, so two threads cannot both take
    // the single fault.
    std::lock_guard guard(mutex_);
    if (fired_ || call.op != op_ || !picks_(fs::path(path_of(call)).filename().string())) return 0;
    // Set before returning, so that every later call goes through. The clean-up of the failed
    // create uses the same file layer and has to be able to work.
    fired_ = true;
    return error_;
  }

 private:
  file_io::Op op_;
  std::function<bool(const std::string&)> picks_;
  int error_;
};

// A create that fails at any step deletes what it made and nothing else: the
// folder is as it was, a store it was to replace still opens unless the new
// array file had taken its name, and a plain create then succeeds. The
// catalog's own failures come from a file-size limit in a child process
// (SQLite writes it through its own file layer).
TEST(StoreCreate, AFailedCreateLeavesTheFolderAsItFoundIt) {
  using file_io::Op;
  // The array file is written under a temporary persist name and then renamed, so faults on its
  // writes, its sync and its rename are all picked by that prefix.
  auto new_array_file = [](const std::string& name) { return name.starts_with("store.h5.persist-"); };
  struct Case {
    const char* label;
    Op op;
    std::function<bool(const std::string&)> picks;  // none: a file-size limit instead
    int error;
    // Used only by the rows without a predicate; their op and error fields are then ignored.
    rlim_t file_size_limit;
    bool replacing;
    CatalogMode mode = CatalogMode::Attached;
  };
  // A sync of a directory is reported with the directory's own path, so the name to match is that
  // of the temporary folder and not of a file in it.
  auto the_folder = [](const std::string& name) { return name.starts_with("kb_"); };
  // Rows with a predicate fail one file call in this process. Rows with nullptr use the limit:
  // 1024 bytes is too little for the array file, while 48 * 1024 = 49152 bytes lets it through and
  // stops the catalog's schema. Rows marked as replacing start from a store with one series and go
  // through create_overwrite.
  const Case cases[] = {
      {"a write of the new array file", Op::Write, new_array_file, ENOSPC, 0, false},
      {"a write of the new array file, the catalog in memory", Op::Write, new_array_file, EIO, 0, false, CatalogMode::Memory},
      {"the sync of the new array file", Op::DataSync, new_array_file, EIO, 0, false},
      {"the new array file taking the store's name", Op::Rename, new_array_file, EIO, 0, false},
      {"a sync of the folder", Op::Sync, the_folder, EIO, 0, false},
      {"a sync of the folder, the catalog in memory", Op::Sync, the_folder, EIO, 0, false, CatalogMode::Memory},
      {"a write of the array file, over a store", Op::Write, new_array_file, ENOSPC, 0, true},
      {"the sync of the new array file, over a store", Op::DataSync, new_array_file, EIO, 0, true},
      {"deleting the old journal, over a store", Op::Unlink,
       [](const std::string& name) { return name == "store.h5-journal"; }, EIO, 0, true},
      {"the new array file taking the store's name, over a store", Op::Rename, new_array_file, EIO, 0, true},
      {"claiming the catalog's name", Op::Open,
       [](const std::string& name) { return name == "store.h5.sqlite"; }, EACCES, 0, false},
      {"the array file over the file-size limit", Op::Write, nullptr, 0, 1024, false},
      {"the catalog's schema over the file-size limit", Op::Write, nullptr, 0, 48 * 1024, false},
      {"the catalog's schema over the file-size limit, over a store", Op::Write, nullptr, 0, 48 * 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "store.h5";
    // The old store is closed at the end of this block; were it still open, the overwrite would be
    // refused as StoreInUse and the fault would not be reached.
    if (c.replacing) {
      Store store = create_file_store(path);
      add(store, "old", {1, 2, 3});
    }
    const std::vector<std::string> before = listing(dir.path());
    const std::string old_array = c.replacing ? read_file(path) : "";
    auto create = [&] {
      return c.replacing ? Store::create_overwrite(path, kDefault, c.mode)
                         : Store::create(path, false, kDefault, c.mode);
    };
    std::string failure;
    if (c.picks) {
      FailFirst fault(c.op, c.picks, c.error);
      // The observer is installed only for this block, so the opens and creates that check the
      // outcome below run without it.
      testing_faults::ObserverScope scope(&fault);
      Result<Store> created = create();
      // Checks that the fault was really met. If a step used another file name or another call,
      // the row would otherwise say nothing about the failure it is meant to cover.
      ASSERT_TRUE(fault.fired());
      ASSERT_FALSE(created.has_value());
      failure = created.error().message();
    } else {
      // A file-size limit holds for the whole process, and a lowered hard limit cannot in general
      // be raised again, so the limited create runs in a child. Its result comes back as text.
      const testing_child::ChildRun run = testing_child::run_in_child(
          [&]() -> std::string {
            ::signal(SIGXFSZ, SIG_IGN);
            // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the
            // process, so the create gets the chance to clean up after itself.
            const rlimit limit{c.file_size_limit, c.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "cannot set the limit";
            Result<Store> created = create();
            return created ? "created" : created.error().message();
          },
          testing_child::End::Exit);
      // The child must have ended in the normal way; after a crash its output would say nothing
      // about the create.
      ASSERT_EQ(testing_child::ending_fault(run.status, testing_child::End::Exit), "");
      failure = run.output;
      ASSERT_NE(failure, "created");
    }
    SCOPED_TRACE(failure);
    const std::vector<std::string> after = listing(dir.path());
    // A create that failed after its new array file took the store's name
    // says so: the new store stands, and a writable open completes it.
    if (failure.find("in place") != std::string::npos) {
      // The mode of the case is used again, because a create with its catalog in memory leaves no
      // catalog file to attach.
      Store made = must(Store::open(path, false, c.mode));
      EXPECT_TRUE(must(made.is_empty()));
      // The new store has already replaced what was there, so the checks for an unchanged folder
      // below do not apply to this outcome.
      continue;
    }
    // Compares names only, which catches leftover temporaries, claims and journals. The contents
    // of an old array file are compared separately below.
    EXPECT_TRUE(after == before) << fmt::format("{}", fmt::join(after, " "));
    if (c.replacing) {
      EXPECT_TRUE(read_file(path) == old_array);
      // Opened read-only, so that the check itself cannot repair or complete anything. The one row
      // is the series "old" added during the setup.
      Store old = must(Store::open(path, true, CatalogMode::Attached));
      EXPECT_EQ(row_count(old), 1);
    }
    if (!c.replacing) {
      // Succeeds only if the failed create left neither a file at the two names nor its
      // registration of the path.
      Store made = must(Store::create(path, false, kDefault, c.mode));
      EXPECT_TRUE(must(made.is_empty()));
    }
  }
}

// There is no array file here at all, only a catalog with a valid header and two stale side files.
// A -wal file left beside a new catalog would belong to another database, so the overwrite has to
// clear it away.
TEST(StoreCreate, OverwriteReplacesEverythingIncludingSideFiles) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  const fs::path catalog = catalog_path_for(path);
  // A damaged catalog: an SQLite file still (anything else is a user's file,
  // which is never replaced).
  { std::ofstream(catalog) << std::string("SQLite format 3\0", 16) << "damaged"; }
  { std::ofstream(path_with_suffix(catalog, "-wal")) << "stale"; }
  { std::ofstream(path_with_suffix(catalog, "-shm")) << "stale"; }
  {
    Store store = must(Store::create_overwrite(path, kDefault, CatalogMode::Attached));
    EXPECT_TRUE(must(store.is_empty()));
  }
  // Checked after the store is closed, because an open catalog can have a log and an index of its
  // own under these very names.
  EXPECT_FALSE(fs::exists(path_with_suffix(catalog, "-wal")));
  EXPECT_FALSE(fs::exists(path_with_suffix(catalog, "-shm")));
  EXPECT_TRUE(Store::open(path, false, CatalogMode::Attached));
}

// An overwrite deletes, so its arguments have to be checked before the first deletion. The bytes
// of both files are compared to show that nothing was touched, and the store must still open.
TEST(StoreCreate, OverwriteWithBadArgumentsKeepsTheExistingStore) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  {
    Store store = create_file_store(path);
    add(store, "load", {1, 2, 3});
  }
  const std::string array_bytes = read_file(path);
  const std::string catalog_bytes = read_file(catalog_path_for(path));
  const CompressionPolicy bad_level{CompressionPolicy::kDeflateShuffle, 11};
  const CompressionPolicy bad_kind{7, 3};
  EXPECT_EQ(error_of(Store::create_overwrite(path, bad_level, CatalogMode::Attached)).kind(),
            CoreError::Kind::InvalidParameter);
  EXPECT_EQ(error_of(Store::create_overwrite(path, bad_kind, CatalogMode::Attached)).kind(),
            CoreError::Kind::InvalidParameter);
  // The cast makes an enum value that names no mode. It must be refused as a bad parameter like
  // the others, not treated as one of the known modes.
  EXPECT_EQ(error_of(Store::create_overwrite(path, kDefault, static_cast<CatalogMode>(5))).kind(),
            CoreError::Kind::InvalidParameter);
  EXPECT_EQ(read_file(path), array_bytes);
  EXPECT_EQ(read_file(catalog_path_for(path)), catalog_bytes);
  Store store = must(Store::open(path, false, CatalogMode::Attached));
  EXPECT_EQ(row_count(store), 1);
}

// The handle stays open through the overwrite, so the refusal must come from the registration of
// the path. The row is then read through that same handle, which must still work.
TEST(StoreCreate, OverwriteOfAnOpenStoreIsRefusedBeforeDeleting) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  Store store = create_file_store(path);
  add(store, "load", {1, 2, 3});
  EXPECT_EQ(error_of(Store::create_overwrite(path, kDefault, CatalogMode::Attached)).kind(),
            CoreError::Kind::StoreInUse);
  EXPECT_EQ(row_count(store), 1);
  EXPECT_TRUE(fs::exists(path));
}

// A path that is a symbolic link to nothing, or a loop of links, is refused
// before anything is made: a create would otherwise make the link's target,
// or fail midway as if another store held the name.
TEST(StorePaths, ADanglingLinkOrALoopIsRefusedBeforeAnythingIsMade) {
  struct Link {
    const char* label;
    std::function<void(const fs::path& link)> make;
    const char* leads;
  };
  // The first link points into a folder that does not exist either. The loops use relative
  // targets, which are resolved from the link's own folder: "link.h5" to itself, or "link.h5" to
  // "other.h5" and back.
  const Link links[] = {
      {"a link to nothing", [](const fs::path& link) { fs::create_symlink(link.parent_path() / "gone" / "x.h5", link); },
       "to nothing"},
      {"a link to itself", [](const fs::path& link) { fs::create_symlink(link.filename(), link); }, "into a loop"},
      {"two links in a loop",
       [](const fs::path& link) {
         fs::create_symlink("other.h5", link);
         fs::create_symlink(link.filename(), link.parent_path() / "other.h5");
       },
       "into a loop"},
  };
  // Each call gets the bad link and a sound store. Only the two copy calls use the store, once as
  // the source and once for the folder of the destination.
  struct Call {
    const char* label;
    std::function<Result<Store>(const fs::path& link, const fs::path& store)> run;
  };
  const Call calls[] = {
      {"create", [](const fs::path& l, const fs::path&) { return Store::create(l, false, kDefault, CatalogMode::Attached); }},
      {"create, the catalog in memory",
       [](const fs::path& l, const fs::path&) { return Store::create(l, false, kDefault, CatalogMode::Memory); }},
      {"create with overwrite",
       [](const fs::path& l, const fs::path&) { return Store::create_overwrite(l, kDefault, CatalogMode::Attached); }},
      {"open", [](const fs::path& l, const fs::path&) { return Store::open(l, false, CatalogMode::Attached); }},
      {"open read-only", [](const fs::path& l, const fs::path&) { return Store::open(l, true, CatalogMode::Attached); }},
      {"open without catalog",
       [](const fs::path& l, const fs::path&) { return Store::open_without_catalog(l, CatalogMode::Attached); }},
      {"copy onto it", [](const fs::path& l, const fs::path& s) { return Store::open_copy(s, l, CatalogMode::Attached); }},
      {"copy from it",
       [](const fs::path& l, const fs::path& s) {
         return Store::open_copy(l, s.parent_path() / "copy.h5", CatalogMode::Attached);
       }},
  };
  for (const Link& link : links) {
    for (const Call& call : calls) {
      SCOPED_TRACE(fmt::format("{}, {}", link.label, call.label));
      // Each pair of link and call starts in a fresh folder, so files made by one call cannot hide
      // or cause a failure in the next: 3 links times 8 calls give 24 runs.
      TempDir dir;
      const fs::path store = dir / "store.h5";
      { Store made = create_file_store(store); }
      const fs::path at = dir / "link.h5";
      link.make(at);
      // Taken after the link is made, so the listing holds the link and the store's files, and
      // anything more found later was made by the refused call.
      const std::vector<std::string> before = listing(dir.path());
      const CoreError refused = error_of(call.run(at, store));
      const auto* io = refused.get_if<error::Io>();
      ASSERT_NE(io, nullptr) << refused.message();
      // The message names the link as it was given and not its target, since the link is what the
      // user has to remove or repoint.
      EXPECT_EQ(io->failure.description,
                fmt::format("{} is a symbolic link that leads {}: no store can be made or opened "
                            "through it; remove the link or point it at a store",
                            display_path(at), link.leads));
      EXPECT_EQ(listing(dir.path()), before);
    }
  }
}

// ---- One handle per path ----

TEST(StoreRegistry, SecondHandleOnOnePathIsRefused) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  {
    Store first = create_file_store(path);
    fs::create_symlink(path, dir / "link.h5");
    // Four ways to write one file: the plain path, one with a "." part, one with a double slash
    // and one through a symbolic link. The registry must see them as one, or two handles could
    // work on the same file.
    const fs::path spellings[] = {path, dir.path() / "." / "store.h5",
                                  fs::path(dir.path().string() + "//store.h5"), dir / "link.h5"};
    for (const fs::path& spelling : spellings) {
      const auto r = Store::open(spelling, false, CatalogMode::Attached);
      ASSERT_EQ(error_of(r).kind(), CoreError::Kind::StoreInUse) << spelling;
      // The path in the message is the spelling the caller used, not the resolved one, so the
      // expected text changes with each turn of the loop.
      EXPECT_EQ(r.error().message(),
                fmt::format("the store at {} is already open in this process; a second handle "
                            "would read and write the wrong packed columns. Close the existing "
                            "handle first",
                            spelling.string()));
    }
    // Registration comes before the existence check.
    EXPECT_EQ(error_of(Store::create(path, false, kDefault, CatalogMode::Attached)).kind(),
              CoreError::Kind::StoreInUse);
    // The call that starts without a catalog obeys the same rule, and a catalog in memory is no
    // exception, because the array file would still be shared.
    EXPECT_EQ(error_of(Store::open_without_catalog(path, CatalogMode::Memory)).kind(),
              CoreError::Kind::StoreInUse);
  }
  // Each of these stores is a temporary that is destroyed at the end of its statement, so the
  // second open finds the path free again.
  EXPECT_TRUE(Store::open(path, false, CatalogMode::Attached));
  EXPECT_TRUE(Store::open(dir.path() / "." / "store.h5", true, CatalogMode::Attached));
}

// The open registers the path and then fails because no file is there. The create right after it
// would report StoreInUse if the failure kept the registration, or StoreExists if it left a file
// behind.
TEST(StoreRegistry, FailedOpenFreesThePathAtOnce) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  EXPECT_EQ(error_of(Store::open(path, false, CatalogMode::Attached)).kind(), CoreError::Kind::Io);
  EXPECT_TRUE(Store::create(path, false, kDefault, CatalogMode::Attached));
}

// Moving a store must carry its registration along. The moved-from object is destroyed at the
// inner brace, and that must not free the path while the holder still has the store.
TEST(StoreRegistry, MovedStoreKeepsItsRegistration) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  std::optional<Store> holder;
  {
    Store store = create_file_store(path);
    holder.emplace(std::move(store));
  }
  EXPECT_EQ(error_of(Store::open(path, false, CatalogMode::Attached)).kind(),
            CoreError::Kind::StoreInUse);
  // Destroying the store that took over the registration is what frees the path.
  holder.reset();
  EXPECT_TRUE(Store::open(path, false, CatalogMode::Attached));
}

// ---- Open ----

TEST(StoreOpen, RefusesWhatIsNoStore) {
  TempDir dir;
  const fs::path missing = dir / "missing.h5";
  const fs::path text = dir / "text.h5";
  const fs::path plain = dir / "plain.h5";
  { std::ofstream(text) << "hello"; }
  {
    // A valid HDF5 file with nothing in it, so opening it works and only the look for the store's
    // own marks can refuse it.
    const hid_t f = H5Fcreate(plain.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    H5Fclose(f);
  }
  auto r = Store::open(missing, false, CatalogMode::Attached);
  EXPECT_EQ(error_of(r).kind(), CoreError::Kind::Io);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // rest of the message is the cause of the failure and is left open.
  EXPECT_EQ(r.error().message().rfind(
                fmt::format("io error: cannot open store {}: ", display_path(missing)), 0),
            0u)
      << r.error().message();

  r = Store::open(text, false, CatalogMode::Attached);
  EXPECT_EQ(error_of(r).kind(), CoreError::Kind::InvalidParameter);
  EXPECT_EQ(r.error().message().rfind(
                fmt::format("invalid parameter: {} could not be opened as an HDF5 file, so "
                            "whether it is a kestrelbay store is unknown.",
                            display_path(text)),
                0),
            0u)
      << r.error().message();
  EXPECT_NE(r.error().message().find("libhdf5 reported: "), std::string::npos);

  r = Store::open(plain, false, CatalogMode::Attached);
  EXPECT_EQ(error_of(r).message(),
            fmt::format("invalid parameter: {} is not a kestrelbay hdf5 store (stores written by "
                        "the removed netcdf backend are no longer supported; re-create the store "
                        "to migrate)",
                        display_path(plain)));
  // The open was a writable one, which may make a missing catalog. It must find out that the file
  // is no store before it does so.
  EXPECT_FALSE(fs::exists(catalog_path_for(plain)));
}

TEST(StoreOpen, ReopensWhatWasWritten) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  // Declared outside the block so that the array's hash outlives the store that wrote it and can
  // be used to look the array up after each reopening.
  AddedSeries added;
  {
    Store store = create_file_store(path);
    added = add(store, "load", {1, 2, 3});
  }
  for (CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
    for (bool read_only : {false, true}) {
      Store store = must(Store::open(path, read_only, mode));
      EXPECT_EQ(store.read_only, read_only);
      EXPECT_EQ(store.catalog_mode, mode);
      EXPECT_EQ(row_count(store), 1);
      // Fetches the array by its hash straight from the array file, so the check does not depend
      // on the catalog row counted above.
      const TypedArray array = must(store.backend->get_array(added.data_hash, Dtype::F64));
      EXPECT_EQ(array, f64_array({1, 2, 3}));
      EXPECT_TRUE(must(store.verify_integrity()).empty());
    }
  }
}

// The refusal depends on how the store was opened and not on where its catalog lives: a catalog in
// memory could take the write, but the store still refuses it.
TEST(StoreOpen, ReadOnlyStoreRefusesWrites) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  { Store store = create_file_store(path); }
  for (CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
    Store store = must(Store::open(path, true, mode));
    EXPECT_EQ(error_of(store.begin_transaction()).kind(), CoreError::Kind::ReadOnlyStore);
    EXPECT_EQ(error_of(store.set_store_attribute("a", "b")).kind(), CoreError::Kind::ReadOnlyStore);
    EXPECT_EQ(error_of(store.compact()).kind(), CoreError::Kind::ReadOnlyStore);
    // Goes to the catalog itself, below the Store methods, to show that the lower layer refuses
    // writes as well.
    EXPECT_EQ(error_of(begin_write_savepoint(store.catalog)).kind(), CoreError::Kind::ReadOnlyStore);
    // Flush is allowed on a read-only store, so a caller can flush any store without first asking
    // how it was opened.
    EXPECT_TRUE(store.flush());
  }
}

// A stamped store's array file whose catalog was deleted.
fs::path stamped_array_file_alone(const TempDir& dir) {
  const fs::path path = dir / "store.h5";
  { Store store = create_file_store(path); }
  fs::remove(catalog_path_for(path));
  return path;
}

TEST(StoreOpen, MissingCatalogOfAStampedStore) {
  TempDir dir;
  const fs::path path = stamped_array_file_alone(dir);
  const fs::path catalog = catalog_path_for(path);

  // A read-only open cannot create a catalog.
  EXPECT_EQ(error_of(Store::open(path, true, CatalogMode::Attached)).kind(),
            CoreError::Kind::Sqlite);
  EXPECT_FALSE(fs::exists(catalog));

  // Nor does a refused writable one leave one behind.
  auto names = [&] {
    std::vector<std::string> all = dir.entries_containing("");
    std::sort(all.begin(), all.end());
    return all;
  };
  const std::vector<std::string> before = names();
  // The array file has a stamp and there is no catalog to match it. Making an empty one would hide
  // every array's row, so the open reports a mismatch and takes away whatever it made on the way.
  auto r = Store::open(path, false, CatalogMode::Attached);
  ASSERT_EQ(error_of(r).kind(), CoreError::Kind::MismatchedArtifact);
  EXPECT_NE(r.error().message().find("catalog: none)"), std::string::npos);
  EXPECT_EQ(names(), before);

  // The caller says outright that the catalog is gone, so the same files are now accepted, and the
  // new catalog and the array file end up with equal stamps.
  Store store = must(Store::open_without_catalog(path, CatalogMode::Attached));
  EXPECT_EQ(must(read_catalog_stamp(store.catalog.connection())),
            store.backend->read_catalog_generation());
}

// An empty file at the catalog's name, and no catalog waiting for it.
// Beside a stamped array file it is the claim a killed open_without_catalog
// leaves (or an empty file put there): every open says that an
// open_without_catalog was interrupted and that calling it again completes
// it, and deletes nothing; open_without_catalog then does. Beside a file
// from before stamps it is what a read-write open killed while it made the
// file's missing catalog leaves: every other open (a reader's too) finds no
// catalog there, not an empty one, and says so; that open then makes it.
TEST(StoreOpen, AnEmptyFileAtTheCatalogsNameIsACatalogNotYetMade) {
  struct Case {
    const char* label;
    bool stamped;
    std::vector<std::string> words;  // {c}: the catalog, {a}: the array file
  };
  const Case cases[] = {
      {"a stamped array file", true,
       {"{c} is an empty file, not a catalog: an open_without_catalog of {a} was interrupted before it "
        "made the catalog there",
        "call open_without_catalog again, which completes it"}},
      {"a file from before stamps", false,
       {"{c} is an empty file, not a catalog: a read-write open of {a}, a file from before generation "
        "stamps, was interrupted before it made the file's missing catalog",
        "open the store read-write, which makes it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = stamped_array_file_alone(dir);
    // With the stamp gone, the same pair of files looks like one from before stamps, and the
    // expected words change with it.
    if (!c.stamped) delete_root_attribute(path, "catalog_generation");
    const fs::path catalog = catalog_path_for(path);
    std::ofstream(catalog) << "";
    const std::vector<std::string> before = listing(dir.path());
    for (const bool read_only : {false, true}) {
      for (const CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
        // The one open that makes the missing catalog of a file from before stamps.
        if (!c.stamped && !read_only && mode == CatalogMode::Attached) continue;
        SCOPED_TRACE(fmt::format("read_only={}, memory={}", read_only, mode == CatalogMode::Memory));
        const auto r = Store::open(path, read_only, mode);
        ASSERT_EQ(error_of(r).kind(), CoreError::Kind::MismatchedArtifact) << r.error().message();
        // Taken by value, because the marks are replaced in the text below and the table must keep
        // its original.
        for (std::string words : c.words) {
          for (const auto& [mark, file] : {std::pair{"{c}", catalog}, std::pair{"{a}", path}}) {
            // Each mark is three characters long and occurs at most once in a text, so one
            // replacement of length 3 is enough.
            if (const auto at = words.find(mark); at != std::string::npos) words.replace(at, 3, display_path(file));
          }
          EXPECT_NE(r.error().message().find(words), std::string::npos) << r.error().message();
        }
        EXPECT_EQ(listing(dir.path()), before);
        // The refusals must leave the empty file both in place and empty; a file that had gained a
        // schema would no longer show that the work was interrupted.
        EXPECT_EQ(fs::file_size(catalog), 0u);
      }
    }
    if (c.stamped) {
      // The step the message asks for: the call takes over the empty file, makes the catalog there
      // and leaves both halves with the same stamp.
      Store store = must(Store::open_without_catalog(path, CatalogMode::Attached));
      EXPECT_EQ(must(read_catalog_stamp(store.catalog.connection())),
                store.backend->read_catalog_generation());
    } else {
      Store store = must(Store::open(path, false, CatalogMode::Attached));
      EXPECT_EQ(row_count(store), 0);
    }
    // Once completed, the store must open in the ordinary way, both writable and read-only, with
    // no sign of the interruption left.
    must(Store::open(path, false, CatalogMode::Attached));
    must(Store::open(path, true, CatalogMode::Attached));
  }
}

// Goes through the ways a pair can lack stamps, always on the same files: catalog without, both
// without, then array file alone with one. Only the state where both lack it may open.
TEST(StoreOpen, GenerationStampsPairTheHalves) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  const fs::path catalog = catalog_path_for(path);
  { Store store = create_file_store(path); }

  // Only the catalog unstamped: refused, and not migrated or touched.
  clear_catalog_stamp(catalog);
  const std::string before = read_file(catalog);
  EXPECT_EQ(error_of(Store::open(path, false, CatalogMode::Attached)).kind(),
            CoreError::Kind::MismatchedArtifact);
  // The open was writable and could have changed the catalog, so equal bytes show that the stamps
  // are compared before anything is written.
  EXPECT_EQ(read_file(catalog), before);

  // Neither half stamped: a store from before stamps, accepted.
  delete_root_attribute(path, "catalog_generation");
  for (CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
    EXPECT_TRUE(Store::open(path, false, mode));
  }

  // Only the array file stamped.
  must(stamp_catalog_generation(path.string(), generation_token()));
  // A catalog in memory is loaded from the catalog file, so the stamps are checked in this mode
  // too and a mismatch is refused just the same.
  EXPECT_EQ(error_of(Store::open(path, true, CatalogMode::Memory)).kind(),
            CoreError::Kind::MismatchedArtifact);
}

// In Memory mode the array file is shared with the disk while rows and attributes live only in
// memory. What the session adds is lost at close unless it is persisted, and the file pair must
// still fit together.
TEST(StoreOpen, MemoryCatalogLeavesTheCatalogFileUnchanged) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  const fs::path catalog = catalog_path_for(path);
  {
    Store store = create_file_store(path);
    add(store, "a", {1, 2});
  }
  const std::string before = read_file(catalog);
  {
    Store store = must(Store::open(path, false, CatalogMode::Memory));
    add(store, "b", {3, 4});
    must(store.set_store_attribute("who", "me"));
    EXPECT_EQ(row_count(store), 2);
  }
  EXPECT_EQ(read_file(catalog), before);
  Store store = must(Store::open(path, false, CatalogMode::Attached));
  // Only "a" is in the catalog file. The row for "b" was in the memory catalog and went with it.
  EXPECT_EQ(row_count(store), 1);
  EXPECT_TRUE(must(store.verify_integrity()).empty());
}

TEST(StoreOpen, ReadOnlyOpenOfAnOldCatalogRevision) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  const fs::path catalog = catalog_path_for(path);
  { Store store = create_file_store(path); }
  // Without this the stamped array file would be refused as a mismatch with the hand-made catalog,
  // and the open would not get as far as the schema revision.
  delete_root_attribute(path, "catalog_generation");
  fs::remove(catalog);
  {
    // Revision 1: a narrower kind CHECK, and no identity table yet.
    sqlite::Connection c = must(sqlite::Connection::open_path(
        catalog, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    must(c.execute_batch(
        "CREATE TABLE time_series_associations ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT, owner_id INTEGER NOT NULL, owner_type TEXT NOT NULL,"
        " owner_category INTEGER NOT NULL CHECK(owner_category IN (0,1)),"
        " time_series_type INTEGER NOT NULL CHECK(time_series_type BETWEEN 0 AND 5),"
        " name TEXT NOT NULL, initial_timestamp TEXT, resolution TEXT, length INTEGER, horizon TEXT,"
        " interval TEXT, count INTEGER, timestamps_hash BLOB, units TEXT, quantity_kind TEXT,"
        " unit_system TEXT, time_reference TEXT, component_field TEXT, percentiles_json TEXT,"
        " element_type TEXT NOT NULL DEFAULT 'f64', element_shape TEXT, application_data TEXT,"
        " data_hash BLOB NOT NULL, features_hash BLOB NOT NULL);"
        "CREATE TABLE schema_version (version INTEGER NOT NULL);"
        "INSERT INTO schema_version VALUES (1);"));
  }
  const std::string before = read_file(catalog);
  // The old schema would have to be migrated in the file, which a read-only open may not do, so
  // the caller is told that a migration is needed.
  EXPECT_EQ(error_of(Store::open(path, true, CatalogMode::Attached)).kind(),
            CoreError::Kind::CatalogMigrationRequired);
  {
    // Here the migration is done on the copy in memory, so the store opens at the current schema,
    // attributes included, while the file stays at revision 1, as the byte comparison below shows.
    Store store = must(Store::open(path, true, CatalogMode::Memory));
    EXPECT_TRUE(must(store.is_empty()));
    EXPECT_TRUE(store.catalog.has_store_attributes());
  }
  EXPECT_EQ(read_file(catalog), before);
}

// The arrays are kept although no row names them any more. The store is writable, yet opening it
// must not treat those arrays as garbage.
TEST(StoreOpen, OpenWithoutCatalogHoldsEveryArrayAndNoRow) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  AddedSeries added;
  {
    Store store = create_file_store(path);
    added = add(store, "a", {1, 2});
  }
  fs::remove(catalog_path_for(path));
  {
    Store store = must(Store::open_without_catalog(path, CatalogMode::Memory));
    EXPECT_FALSE(store.read_only);
    EXPECT_EQ(row_count(store), 0);
    EXPECT_TRUE(holds_array(store, added.data_hash));
  }
  // With the catalog in memory, no catalog file may appear even after a writable store has been
  // closed.
  EXPECT_FALSE(fs::exists(catalog_path_for(path)));
}

// ---- Copies ----

TEST(StoreOpenCopy, CopiesBothHalvesAndLeavesTheSourceAlone) {
  TempDir dir;
  const fs::path source = dir / "source.h5";
  const fs::path dest = dir / "dest.h5";
  {
    Store store = create_file_store(source);
    add(store, "a", {1, 2});
  }
  const std::string source_catalog = read_file(catalog_path_for(source));
  {
    Store copy = must(Store::open_copy(source, dest, CatalogMode::Attached));
    EXPECT_EQ(row_count(copy), 1);
    add(copy, "b", {3});
    EXPECT_TRUE(must(copy.verify_integrity()).empty());
  }
  EXPECT_EQ(read_file(catalog_path_for(source)), source_catalog);
  Store original = must(Store::open(source, true, CatalogMode::Attached));
  EXPECT_EQ(row_count(original), 1);
  // The destination is closed by now, so the refusal is about its files on disk and not about an
  // open handle. A copy never replaces a store.
  EXPECT_EQ(error_of(Store::open_copy(source, dest, CatalogMode::Attached)).kind(),
            CoreError::Kind::StoreExists);
}

// The source lacks its catalog, so the copy fails on the stamps. The create at the end shows that
// neither files nor a registration of the destination remain.
TEST(StoreOpenCopy, FailureLeavesNoDestinationFiles) {
  TempDir dir;
  const fs::path source = dir / "source.h5";
  const fs::path dest = dir / "dest.h5";
  { Store store = create_file_store(source); }
  fs::remove(catalog_path_for(source));
  EXPECT_EQ(error_of(Store::open_copy(source, dest, CatalogMode::Attached)).kind(),
            CoreError::Kind::MismatchedArtifact);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(catalog_path_for(dest)));
  EXPECT_TRUE(Store::create(dest, false, kDefault, CatalogMode::Attached));
}

// ---- What is on disk when a store is handed out ----

// Every way of making a store on disk returns only when all it wrote is
// synced (both halves with their stamps, the catalog's log included) and
// the directory was synced after the last name it created, deleted or
// renamed: a power cut after the call returns leaves a store that opens.
TEST(StoreDurability, MakingAStoreReturnsWithEverythingAndEveryNameDurable) {
  // The two steps are kept apart so that only the call under test is judged: prepare sets up the
  // folder, make returns the store.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::function<Result<Store>(const fs::path&)> make;
  };
  // The store closes when the lambda ends, so prepare can delete or edit its files and make can
  // open the path.
  auto stored = [](const fs::path& path) {
    Store store = create_file_store(path);
    add(store, "a", {1, 2});
  };
  const Case cases[] = {
      {"create", [](const fs::path&) {},
       [](const fs::path& p) { return Store::create(p, false, kDefault, CatalogMode::Attached); }},
      {"create with the catalog in memory", [](const fs::path&) {},
       [](const fs::path& p) { return Store::create(p, false, kDefault, CatalogMode::Memory); }},
      {"create over a store and its stale log",
       [&](const fs::path& p) {
         stored(p);
         std::ofstream(path_with_suffix(catalog_path_for(p), "-wal")) << "stale";
       },
       [](const fs::path& p) { return Store::create_overwrite(p, kDefault, CatalogMode::Attached); }},
      {"open without catalog",
       [&](const fs::path& p) {
         stored(p);
         fs::remove(catalog_path_for(p));
       },
       [](const fs::path& p) { return Store::open_without_catalog(p, CatalogMode::Attached); }},
      {"open that makes the missing catalog of an unstamped file",
       [&](const fs::path& p) {
         stored(p);
         fs::remove(catalog_path_for(p));
         delete_root_attribute(p, "catalog_generation");
       },
       [](const fs::path& p) { return Store::open(p, false, CatalogMode::Attached); }},
      {"open a copy", [&](const fs::path& p) { stored(p.parent_path() / "source.h5"); },
       [](const fs::path& p) {
         return Store::open_copy(p.parent_path() / "source.h5", p, CatalogMode::Attached);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "store.h5";
    DurabilityProbe probe(dir.path());
    c.prepare(path);
    // Marked between the two steps, so that the file work of the preparation is not mistaken for
    // that of the call.
    probe.mark();
    {
      // The store stays open during the checks, because closing it could sync or delete files and
      // so cover up something the call had left undone.
      Store store = must(c.make(path));
      // The journal keeps its own order (it holds nothing a rollback relies
      // on before its first sync, which also syncs its name), checked by
      // its own tests; SQLite syncs the name of the log it creates at the
      // log's first sync, before the log holds a commit. The record of
      // temporaries goes unsynced: one that comes back after a power cut
      // costs the next call a listing of the folder, nothing else.
      const std::string journal = array_journal_path(path).filename().string();
      const std::string log = path_with_suffix(catalog_path_for(path), "-wal").filename().string();
      const std::string record = temporaries_record_path(path).filename().string();
      std::set<std::string> unsynced = probe.unsynced();
      unsynced.erase(journal);
      EXPECT_EQ(unsynced, std::set<std::string>{});
      const std::vector<DiskEvent> events = probe.events();
      // Ends up as the index of the last create, delete or rename that counts, or stays -1 if
      // there was none. One directory sync after that index covers all the name changes before it.
      long changed = -1;
      for (std::size_t i = 0; i < events.size(); ++i) {
        const DiskEvent& e = events[i];
        const bool name_change = e.kind == DiskEvent::Create || e.kind == DiskEvent::Delete ||
                                 e.kind == DiskEvent::Rename;
        // Leaves out just the three cases described above: all events of the journal, the creation
        // of the catalog's log and the deletion of the record of temporaries.
        const bool own_order = e.file == journal || (e.kind == DiskEvent::Create && e.file == log) ||
                               (e.kind == DiskEvent::Delete && e.file == record);
        if (name_change && !own_order) changed = static_cast<long>(i);
      }
      ASSERT_GE(changed, 0);
      EXPECT_TRUE(probe.directory_synced_after(changed));
      EXPECT_FALSE(fs::exists(dir / record)) << "a call that returns leaves no record";
    }
    // A store made with its catalog in memory has no catalog file, so the attached open fails for
    // that case, and the label is used to let it pass.
    EXPECT_TRUE(Store::open(path, true, CatalogMode::Attached) ||
                std::string(c.name).find("memory") != std::string::npos);
  }
}

// The array file's stamp is durable (its commit point) before the catalog's
// stamp is committed, and that commit is synced before create returns: a
// store never carries a durable catalog stamp over an array file that lacks
// it, and a returned create never lacks the catalog's.
TEST(StoreDurability, CreateSyncsTheArrayStampBeforeTheCatalogStamp) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  // Set up before the store exists, so the events cover the whole create.
  DurabilityProbe probe(dir.path());
  Store store = create_file_store(path);
  const long array_synced = probe.last(DiskEvent::Sync, "store.h5");
  const long log_written = probe.last(DiskEvent::Write, "store.h5.sqlite-wal");
  const long log_synced = probe.last(DiskEvent::Sync, "store.h5.sqlite-wal");
  ASSERT_GE(array_synced, 0);
  ASSERT_GE(log_written, 0);
  // Compares the last events of each kind, so the whole of the array file's syncing has to be over
  // before the last write to the catalog's log, and the sync of that log comes after it.
  EXPECT_LT(array_synced, log_written);
  EXPECT_LT(log_written, log_synced);
  EXPECT_EQ(must(read_catalog_stamp(store.catalog.connection())),
            store.backend->read_catalog_generation());
}

// ---- A catalog in memory over an array file ----

// A closed store at `path` holding series "a" and "b", each with its own array.
std::pair<AddedSeries, AddedSeries> closed_store_of_a_and_b(const fs::path& path) {
  // The store is closed when the function returns, so the caller can open the path at once with
  // another catalog mode.
  Store store = create_file_store(path);
  AddedSeries a = add(store, "a", {1, 2});
  AddedSeries b = add(store, "b", {3, 4});
  return {a, b};
}

// Removing "a" in memory and then persisting replaces the catalog file, so the next attached open
// sees one row, and the array file must hold all that this row needs.
TEST(StoreMemoryCatalog, PersistCatalogAfterDeletionOpensConsistently) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  const AddedSeries a = closed_store_of_a_and_b(path).first;
  {
    Store store = must(Store::open(path, false, CatalogMode::Memory));
    remove_row(store, a.id);
    must(store.persist_catalog());
  }
  Store store = must(Store::open(path, false, CatalogMode::Attached));
  EXPECT_EQ(row_count(store), 1);
  EXPECT_TRUE(must(store.verify_integrity()).empty());
}

// The session adds one series that is rolled back and one that is kept, and never persists.
// Neither may disturb the pair on disk, which still opens with "a" alone.
TEST(StoreMemoryCatalog, WorkThatDeletesNothingNamedKeepsTheFileCatalogValid) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  {
    Store store = create_file_store(path);
    add(store, "a", {1, 2});
  }
  {
    Store store = must(Store::open(path, false, CatalogMode::Memory));
    must(store.begin_transaction());
    add(store, "b", {5, 6});
    must(store.rollback_transaction());
    add(store, "c", {7, 8});
  }
  Store store = must(Store::open(path, false, CatalogMode::Attached));
  EXPECT_EQ(row_count(store), 1);
  EXPECT_TRUE(must(store.verify_integrity()).empty());
}

// A session with the catalog in memory frees nothing that the catalog file
// beside the array file names: closed without persisting, the store opens
// as it was at the open (same stamp, every row readable); a persist that
// pairs a new catalog file with the array file deletes what was freed.
TEST(StoreMemoryCatalog, FreesWaitForAPersistedCatalog) {
  struct Fixture {
    AddedSeries a;          // shares nothing
    AddedSeries b;          // shares its array with b2
    AddedSeries b2;
    AddedSeries c;          // irregular, owner 7: its own timestamp vector
  };
  // rows_left counts from the four rows of the fixture. The two flags tell which arrays a later
  // persist is expected to delete; b's array is worked out from rows_left instead.
  struct Session {
    const char* name;
    std::function<void(Store&, const Fixture&)> run;
    std::int64_t rows_left;
    bool frees_a;
    bool frees_c;  // c's array and timestamp vector
  };
  // In the first session a and b go and b2 and c stay, so 2 rows are left; a's array is freed, but
  // b's is still named by b2. Removing a and c also leaves 2 rows and frees both of their arrays.
  // Only clearing everything frees the array that b and b2 share.
  const std::vector<Session> sessions = {
      {"remove_by_ids",
       [](Store& s, const Fixture& f) {
         const std::vector<std::int64_t> ids = {f.a.id, f.b.id};
         EXPECT_EQ(must(s.remove_by_ids(ids)), 2u);
       },
       2, true, false},
      {"remove in a transaction",
       [](Store& s, const Fixture& f) {
         must(s.begin_transaction());
         const std::vector<std::int64_t> ids = {f.a.id};
         must(s.remove_by_ids(ids));
         must(s.commit_transaction());
       },
       3, true, false},
      {"clear_time_series of one owner",
       [](Store& s, const Fixture&) {
         // Only c belongs to owner 7, so one row goes, and its timestamp vector is freed along
         // with its array.
         EXPECT_EQ(must(s.clear_time_series(std::make_pair(std::int64_t{7}, OwnerCategory::Component))),
                   1u);
       },
       3, false, true},
      {"compact",
       [](Store& s, const Fixture&) { must(s.compact()); },
       4, false, false},
      {"remove then compact",
       [](Store& s, const Fixture& f) {
         const std::vector<std::int64_t> ids = {f.a.id, f.c.id};
         must(s.remove_by_ids(ids));
         must(s.compact());
       },
       2, true, true},
      {"clear everything then compact",
       [](Store& s, const Fixture&) {
         must(s.clear_time_series(std::nullopt));
         must(s.compact());
       },
       0, true, true},
  };
  enum class End { Close, PersistCatalog, PersistToOwnFile };
  for (const Session& session : sessions) {
    // Each of the 6 sessions runs with each of the 3 ends on a newly made store, which gives 18
    // runs. Persisting to the store's own path must act like persist_catalog.
    for (const End end : {End::Close, End::PersistCatalog, End::PersistToOwnFile}) {
      SCOPED_TRACE(fmt::format("{}, end {}", session.name, static_cast<int>(end)));
      TempDir dir;
      const fs::path path = dir / "store.h5";
      const fs::path catalog = catalog_path_for(path);
      Fixture f;
      {
        Store store = create_file_store(path);
        f.a = add(store, "a", {1, 2});
        f.b = add(store, "b", {3, 4});
        // The same values as "b" give the same hash, so this row shares b's array and must keep it
        // alive when b alone is removed.
        f.b2 = add(store, "b2", {3, 4}, 2);
        SeriesSpec irregular = series("c", {5, 6, 7}, 7);
        // Explicit timestamps, one for each of the three values, make the series irregular, so the
        // array file stores a timestamp vector that can be freed too.
        irregular.timestamps = hours_from(3, 3);
        f.c = add(store, irregular);
      }
      // Read once the store is closed, so the bytes are the final state that a session without a
      // persist must leave alone.
      const std::string catalog_before = read_file(catalog);
      const std::optional<std::string> stamp = file_catalog_stamp(catalog);
      {
        Store store = must(Store::open(path, false, CatalogMode::Memory));
        session.run(store, f);
        EXPECT_EQ(row_count(store), session.rows_left);
        // Still named by the catalog file: still in the array file, and
        // the stamp that pairs the two is kept.
        EXPECT_TRUE(holds_array(store, f.a.data_hash));
        EXPECT_TRUE(holds_array(store, f.b.data_hash));
        EXPECT_TRUE(holds_array(store, f.c.data_hash));
        EXPECT_TRUE(holds_timestamps(store, *f.c.timestamps_hash));
        EXPECT_EQ(store.backend->read_catalog_generation(), stamp);
        EXPECT_TRUE(must(store.verify_integrity()).empty());
        if (end == End::PersistCatalog) must(store.persist_catalog());
        if (end == End::PersistToOwnFile) must(store.persist_to(path));
        // After a persist the new catalog file no longer names the freed arrays, so they must be
        // gone, while those still named must stay. The array of b is kept while any row is left,
        // since b2 is then among them.
        if (end != End::Close) {
          EXPECT_EQ(holds_array(store, f.a.data_hash), !session.frees_a);
          EXPECT_EQ(holds_array(store, f.c.data_hash), !session.frees_c);
          EXPECT_EQ(holds_timestamps(store, *f.c.timestamps_hash), !session.frees_c);
          EXPECT_EQ(holds_array(store, f.b.data_hash), session.rows_left > 0);
        }
      }
      if (end == End::Close) {
        EXPECT_EQ(read_file(catalog), catalog_before);
      }
      // Without a persist the session's removals are lost and all 4 rows are back; after one, the
      // file holds what the session ended with.
      const std::int64_t expected_rows = end == End::Close ? 4 : session.rows_left;
      for (const bool read_only : {false, true}) {
        Store store = must(Store::open(path, read_only, CatalogMode::Attached));
        EXPECT_EQ(row_count(store), expected_rows) << "read_only " << read_only;
        EXPECT_TRUE(must(store.verify_integrity()).empty()) << "read_only " << read_only;
        if (end == End::Close) {
          EXPECT_EQ(store.backend->read_catalog_generation(), stamp);
          for (const AddedSeries* added : {&f.a, &f.b, &f.b2, &f.c}) {
            // Reading each series by its id goes further than counting rows: it fails if a row is
            // there but its array or timestamps have been deleted.
            EXPECT_TRUE(store.read_by_id(added->id, {}).has_value()) << added->id;
          }
        }
      }
    }
  }
}

// The same holds for a session that persisted once and went on: what it
// frees after the persist waits for the next one.
TEST(StoreMemoryCatalog, FreesAfterAPersistWaitForTheNext) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  // The catalog file starts by naming "a" and "b". The persist below changes that to "b" and "c",
  // and from then on those are the arrays that must be kept.
  const auto [a, b] = closed_store_of_a_and_b(path);
  {
    Store store = must(Store::open(path, false, CatalogMode::Memory));
    const AddedSeries c = add(store, "c", {5, 6});
    must(store.remove_by_ids(std::vector<std::int64_t>{a.id}));
    must(store.persist_catalog());
    EXPECT_FALSE(holds_array(store, a.data_hash));
    // These removals come after the persist, so the file still names both arrays, and even compact
    // must leave them in place.
    must(store.remove_by_ids(std::vector<std::int64_t>{b.id, c.id}));
    must(store.compact());
    EXPECT_TRUE(holds_array(store, b.data_hash));
    EXPECT_TRUE(holds_array(store, c.data_hash));
  }
  Store store = must(Store::open(path, false, CatalogMode::Attached));
  // The two rows are "b" and "c", as at the moment of the persist; removing them later was never
  // persisted.
  EXPECT_EQ(row_count(store), 2);
  EXPECT_TRUE(must(store.verify_integrity()).empty());
}

// A freed array that a later add names again is no longer free when the
// persist comes.
TEST(StoreMemoryCatalog, ANamedAgainArrayOutlivesThePersist) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  AddedSeries a;
  {
    Store store = create_file_store(path);
    a = add(store, "a", {1, 2});
  }
  {
    Store store = must(Store::open(path, false, CatalogMode::Memory));
    must(store.remove_by_ids(std::vector<std::int64_t>{a.id}));
    // Another name with the same values gives the same hash, so the new row names the array whose
    // deletion was waiting. The persist has to look at the rows of that moment, not at the list of
    // past removals alone.
    add(store, "again", {1, 2}, 3);
    must(store.persist_catalog());
    EXPECT_TRUE(holds_array(store, a.data_hash));
  }
  Store store = must(Store::open(path, false, CatalogMode::Attached));
  EXPECT_EQ(row_count(store), 1);
  EXPECT_TRUE(must(store.verify_integrity()).empty());
}

// Fails the rename of a new catalog file into place, or the sync of its
// directory right after it.
class FailCatalogInstall final : public testing_faults::ArmedObserver {
 public:
  // Paths are compared as text, so the catalog has to be given in the spelling the store uses for
  // its rename.
  FailCatalogInstall(const fs::path& catalog, bool at_directory_sync)
      : catalog_(catalog.string()), directory_(catalog.parent_path().string()),
        at_directory_sync_(at_directory_sync) {}

  int before(const file_io::Call& call) override {
    std::lock_guard guard(mutex_);
    // Unlike the observer above, this one does nothing until arm is called, so it can be installed
    // first and switched on just before the call under test.
    if (!armed_ || fired_) return 0;
    // The rename is recognised by its destination, because the name it comes from holds a random
    // token.
    if (call.op == file_io::Op::Rename && call.to != nullptr && call.to == catalog_) {
      // Recorded in both variants. When the directory sync is the target, the rename itself goes
      // through and only opens the way for the fault below.
      renamed_ = true;
      if (!at_directory_sync_) {
        fired_ = true;
        return EIO;
      }
    }
    // Only a sync of the catalog's folder after the rename counts. An earlier sync of the same
    // folder passes, so the fault falls when the new catalog is in place but its name is not yet
    // durable.
    if (at_directory_sync_ && renamed_ && call.op == file_io::Op::Sync && path_of(call) == directory_) {
      fired_ = true;
      return EIO;
    }
    return 0;
  }

 private:
  const std::string catalog_;
  const std::string directory_;
  const bool at_directory_sync_;
  bool renamed_ = false;
};

// A persist_catalog that fails before its new catalog file is durable
// deletes nothing the old one names: whichever of the two the disk keeps,
// the store opens sound.
TEST(StoreMemoryCatalog, AFailedPersistCatalogDeletesNothing) {
  for (const bool at_directory_sync : {false, true}) {
    SCOPED_TRACE(at_directory_sync ? "the directory sync fails" : "the rename fails");
    TempDir dir;
    const fs::path path = dir / "store.h5";
    const AddedSeries a = closed_store_of_a_and_b(path).first;
    {
      Store store = must(Store::open(path, false, CatalogMode::Memory));
      must(store.remove_by_ids(std::vector<std::int64_t>{a.id}));
      FailCatalogInstall observer(catalog_path_for(path), at_directory_sync);
      testing_faults::ObserverScope scope(&observer);
      // Armed after the open and the removal, so that the persist is the only work the fault can
      // hit.
      observer.arm();
      EXPECT_FALSE(store.persist_catalog());
      EXPECT_TRUE(observer.fired());
      // Nothing may be freed yet: the old catalog file, which still names this array, may be the
      // one the disk keeps.
      EXPECT_TRUE(holds_array(store, a.data_hash));
    }
    Store store = must(Store::open(path, false, CatalogMode::Attached));
    // With a failed rename the old catalog is still in place and has both rows. With a failed
    // directory sync the new one has already taken the name and has only "b". Either way the
    // arrays for its rows must be there.
    EXPECT_EQ(row_count(store), at_directory_sync ? 1 : 2);
    EXPECT_TRUE(must(store.verify_integrity()).empty());
  }
}

}  // namespace
}  // namespace kestrelbay
