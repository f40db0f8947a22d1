// A failed write or sync of the array file or its journal is fatal for the
// open store. The call that met it reports Io naming the file and the
// system's error text; from then on not one byte of the array file or its
// journal is written, truncated or synced, not even by the close; every
// later write of the store is refused, saying the store must be closed and
// reopened; reads answer the last commit; closing leaves nothing open in the
// HDF5 library; and the reopen rolls the file back, every earlier commit
// reading back as it was.
#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <sstream>

#include "child_process.hpp"
#include "file_io_faults.hpp"
#include "metadata/catalog_vfs.hpp"
#include "storage/hdf5/h5_handle.hpp"
#include "storage/hdf5/journal/journal_driver.hpp"
#include "storage/hdf5/journal/rollback_journal.hpp"
#include "store/store_file_names.hpp"
#include "peer_process.hpp"
#include "store_series_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::series_testing;
namespace fs = std::filesystem;
using file_io::Op;
using testing_faults::FailOne;
using testing_faults::ObserverScope;
using testing_faults::Target;

struct Committed {
  std::int64_t id;
  std::vector<double> values;
};

std::vector<double> values_of(const TimeSeriesValue& value) {
  return std::get<SingleTimeSeries>(value).data.as_f64_values().value();
}

void expect_reads_back(Store& store, const std::vector<Committed>& committed) {
  for (const Committed& c : committed) {
    Result<TimeSeriesValue> read = store.read_by_id(c.id, {});
    ASSERT_TRUE(read.has_value()) << "id " << c.id << ": " << read.error().message();
    EXPECT_EQ(values_of(*read), c.values) << "id " << c.id;
  }
  EXPECT_EQ(row_count(store), static_cast<std::int64_t>(committed.size()));
  EXPECT_EQ(must(store.verify_integrity()), std::vector<std::string>());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything the HDF5 library holds open, in every file.
ssize_t open_in_library() {
  hdf5::H5Lock lock;
  return H5Fget_obj_count(static_cast<hid_t>(H5F_OBJ_ALL), H5F_OBJ_ALL);
}

TEST(StoreWriteFailure, IsFatalForTheOpenStoreAndTheReopenRollsBack) {
  struct Case {
    const char* label;
    FailOne::Rule rule;
    // The write that meets the failure, on a store with committed series.
    std::function<Result<void>(Store&)> write;
    bool in_transaction = false;  // the write is a transaction's commit
  };
  const auto add_series = [](Store& s) -> Result<void> {
    KB_TRY(s.add_time_series(9, "Generator", OwnerCategory::Component, single("new", ramp(2000, 0.5)), {}));
    return {};
  };
  const auto commit_two = [](Store& s) -> Result<void> {
    KB_TRY_VOID(s.begin_transaction());
    KB_TRY(s.add_time_series(9, "Generator", OwnerCategory::Component, single("t1", ramp(3000, 0.25)), {}));
    KB_TRY(s.add_time_series(9, "Generator", OwnerCategory::Component, single("t2", ramp(48, 0.75)), {}));
    return s.commit_or_roll_back();
  };
  const Case cases[] = {
      {"failed sync of the journal", {Op::DataSync, Target::Journal}, add_series},
      {"failed sync of the array file", {Op::DataSync, Target::ArrayFile}, add_series},
      {"full disk at a write of the array file", {Op::Write, Target::ArrayFile, 0, ENOSPC}, add_series},
      {"file-size limit at a write of the array file", {Op::Write, Target::ArrayFile, 0, EFBIG}, add_series},
      {"full disk at a write of the journal", {Op::Write, Target::Journal, 0, ENOSPC}, add_series},
      {"full disk at a spill", {Op::Write, Target::ArrayFile, 0, ENOSPC, true}, add_series},
      // The first truncation of the journal starts it; the second is the
      // commit's.
      {"failed truncation of the journal at a commit", {Op::Truncate, Target::Journal, 1, EIO}, add_series},
      {"failed sync of the journal at a transaction's commit", {Op::DataSync, Target::Journal}, commit_two, true},
      {"full disk at a transaction's commit", {Op::Write, Target::ArrayFile, 0, ENOSPC}, commit_two, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "store.h5";
    FailOne observer(path, c.rule);
    std::vector<Committed> committed;
    {
      ObserverScope scope(&observer);
      Store store = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
      for (const std::size_t n : {24u, 100u, 1000u}) {
        std::vector<double> values = ramp(n, static_cast<double>(n));
        committed.push_back({add_one(store, 1, single(fmt::format("s{}", n), values)), values});
      }
      must(store.begin_transaction());
      committed.push_back({add_one(store, 2, single("in a transaction", ramp(300, 3))), ramp(300, 3)});
      must(store.commit_transaction());

      observer.arm();
      const Result<void> failed = c.write(store);
      ASSERT_TRUE(observer.fired()) << "the case never reached its failure";
      ASSERT_FALSE(failed.has_value());
      const CoreError& error = failed.error();
      EXPECT_EQ(error.kind(), CoreError::Kind::Io) << error.message();
      const std::string failed_file = c.rule.target == Target::Journal ? array_journal_path(path).string() : path.string();
      EXPECT_NE(error.message().find(failed_file), std::string::npos) << error.message();
      EXPECT_NE(error.message().find(std::strerror(c.rule.error)), std::string::npos) << error.message();
      EXPECT_FALSE(store.in_transaction()) << "a commit that failed left nothing to join";

      // Every later write is refused, with the reason.
      const auto refused = [&](const char* what, const auto& result) {
        SCOPED_TRACE(what);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), CoreError::Kind::Io);
        const std::string message = result.error().message();
        EXPECT_NE(message.find("the store must be closed and reopened"), std::string::npos) << message;
        EXPECT_NE(message.find(std::strerror(c.rule.error)), std::string::npos) << message;
      };
      refused("add", store.add_time_series(3, "Generator", OwnerCategory::Component, single("after", ramp(10)), {}));
      refused("remove", store.remove_by_ids(std::vector<std::int64_t>{committed[0].id}));
      refused("attribute", store.set_store_attribute("k", "v"));
      refused("begin", store.begin_transaction());
      refused("flush", store.flush());
      refused("compact", store.compact());

      // Reads answer the last commit.
      expect_reads_back(store, committed);
      EXPECT_EQ(observer.changes_after(), std::vector<std::string>()) << "nothing changed the files after the failure";
    }
    EXPECT_EQ(open_in_library(), 0) << "the close left nothing open in the library";
    EXPECT_EQ(observer.changes_after(), std::vector<std::string>()) << "the close changed nothing";

    {
      Store reopened = must(Store::open(path, false, CatalogMode::Attached));
      expect_reads_back(reopened, committed);
      const std::int64_t later = add_one(reopened, 4, single("later", ramp(64)));
      committed.push_back({later, ramp(64)});
    }
    Store reader = must(Store::open(path, true, CatalogMode::Attached));
    expect_reads_back(reader, committed);
    EXPECT_FALSE(fs::exists(array_journal_path(path)));
  }
}

// The bytes that the one array file open in the library holds in memory in
// place of its own.
std::uint64_t held_by_the_array_file() {
  hdf5::H5Lock lock;
  hid_t file = -1;
  if (H5Fget_obj_count(static_cast<hid_t>(H5F_OBJ_ALL), H5F_OBJ_FILE) != 1 ||
      H5Fget_obj_ids(static_cast<hid_t>(H5F_OBJ_ALL), H5F_OBJ_FILE, 1, &file) != 1) {
    ADD_FAILURE() << "not one array file open";
    return UINT64_MAX;
  }
  const auto journaled = hdf5::journaled_file_of(file);
  if (!journaled) {
    ADD_FAILURE() << "not a journaled file";
    return UINT64_MAX;
  }
  return journaled->held_bytes();
}

// A bulk add whose array file fails at a write ends there: the rest of the
// add is neither encoded nor handed to the library, so what the broken file
// holds in memory in place of its own (everything the library handed it
// after the failure) stays a small part of the add, whatever its size and
// wherever it failed. Before, every later chunk was held, each copying the
// extent beside it: minutes for a few MiB.
TEST(StoreWriteFailure, ABulkAddEndsAtItsFailedWrite) {
  constexpr std::size_t kSteps = 8760;  // 70,080 bytes a series
  constexpr std::uint64_t kHeldBound = 1ull << 20;
  struct Case {
    std::size_t mib;
    int error;
    int skip;  // writes of the array file that land first
  };
  std::vector<Case> cases;
  for (const std::size_t mib : {8u, 64u}) {
    for (const int error : {ENOSPC, EFBIG}) {
      // An 8 MiB add makes about 250 writes of chunks, a 64 MiB one about 1,750.
      for (const int skip : {0, mib == 8 ? 100 : 800}) cases.push_back({mib, error, skip});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} MiB, {}, after {} writes", c.mib, std::strerror(c.error), c.skip));
    TempDir dir;
    const fs::path path = dir / "store.h5";
    FailOne observer(path, {Op::Write, Target::ArrayFile, c.skip, c.error});
    std::vector<Committed> committed;
    {
      ObserverScope scope(&observer);
      Store store = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
      committed.push_back({add_one(store, 1, single("kept", ramp(500))), ramp(500)});
      // Values that do not compress, so that the add's chunks are as large
      // as its values.
      std::mt19937_64 rng(c.mib + c.skip);
      std::uniform_real_distribution<double> value(-1e6, 1e6);
      std::vector<AddItem> items;
      for (std::size_t i = 0; i < (c.mib << 20) / (kSteps * sizeof(double)) + 1; ++i) {
        std::vector<double> values(kSteps);
        for (double& v : values) v = value(rng);
        items.push_back(item(static_cast<std::int64_t>(10 + i), single("bulk", std::move(values))));
      }
      observer.arm();
      const auto added = store.add_time_series_bulk(std::move(items));
      ASSERT_TRUE(observer.fired()) << "the add never reached its failure";
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error().kind(), CoreError::Kind::Io) << added.error().message();
      EXPECT_NE(added.error().message().find(std::strerror(c.error)), std::string::npos) << added.error().message();
      const std::uint64_t held = held_by_the_array_file();
      EXPECT_LE(held, kHeldBound) << "bytes handed to the broken file after its failure";

      const auto refused = store.add_time_series(3, "Generator", OwnerCategory::Component, single("after", ramp(10)), {});
      ASSERT_FALSE(refused.has_value());
      EXPECT_NE(refused.error().message().find("the store must be closed and reopened"), std::string::npos)
          << refused.error().message();
      expect_reads_back(store, committed);
      EXPECT_EQ(observer.changes_after(), std::vector<std::string>());
    }
    EXPECT_EQ(open_in_library(), 0);
    Store reopened = must(Store::open(path, false, CatalogMode::Attached));
    expect_reads_back(reopened, committed);
  }
}

// A failure at the close's own commit point (a transaction abandoned by the
// close had written arrays) is no failure of the close: the journal stays,
// the library keeps nothing open, and the reopen rolls the file back.
TEST(StoreWriteFailure, AFailureAtTheClosesCommitLeavesTheJournalForTheReopen) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  FailOne observer(path, {Op::DataSync, Target::Journal});
  std::vector<Committed> committed;
  {
    ObserverScope scope(&observer);
    Store store = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
    committed.push_back({add_one(store, 1, single("kept", ramp(500))), ramp(500)});
    must(store.begin_transaction());
    add_one(store, 2, single("abandoned", ramp(70000)));
    observer.arm();
  }
  ASSERT_TRUE(observer.fired());
  EXPECT_EQ(open_in_library(), 0);
  EXPECT_EQ(observer.changes_after(), std::vector<std::string>());
  Store reopened = must(Store::open(path, false, CatalogMode::Attached));
  expect_reads_back(reopened, committed);
}

// A failure at the final commit point of an explicit close is reported by
// the close (the destructor can only log it): Io naming the file and the
// system's error, saying that the store keeps its last commit. Among them
// the first sync of a new store's array file under its final name: the
// superblock that the create's open wrote is committed only by the close.
// The reopen rolls the file back and finds every commit.
TEST(StoreWriteFailure, AFailedCommitOfTheCloseFailsTheClose) {
  struct Case {
    const char* label;
    FailOne::Rule rule;
    bool adds_first;  // a committed add between the create and the close
  };
  const Case cases[] = {
      {"the first sync of a new store's array file", {Op::DataSync, Target::ArrayFile}, false},
      {"the first sync of a new store's journal", {Op::DataSync, Target::Journal}, false},
      {"a full disk at the close's write of a new store's array file", {Op::Write, Target::ArrayFile, 0, ENOSPC}, false},
      {"the sync of the array file at a close after an add", {Op::DataSync, Target::ArrayFile}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "store.h5";
    FailOne observer(path, c.rule);
    std::vector<Committed> committed;
    {
      ObserverScope scope(&observer);
      Store store = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
      if (c.adds_first) committed.push_back({add_one(store, 1, single("kept", ramp(500))), ramp(500)});
      observer.arm();
      const Result<void> closed = store.close();
      ASSERT_TRUE(observer.fired()) << "the case never reached its failure";
      ASSERT_FALSE(closed.has_value()) << "the close reported success over a failed commit";
      EXPECT_EQ(closed.error().kind(), CoreError::Kind::Io) << closed.error().message();
      const std::string message = closed.error().message();
      EXPECT_NE(message.find(std::strerror(c.rule.error)), std::string::npos) << message;
      EXPECT_NE(message.find(path.string()), std::string::npos) << message;
      EXPECT_NE(message.find("keeps its last commit"), std::string::npos) << message;
      // Closed all the same: a second close does nothing.
      EXPECT_TRUE(store.close().has_value());
    }
    EXPECT_EQ(open_in_library(), 0) << "the close left nothing open in the library";
    EXPECT_EQ(observer.changes_after(), std::vector<std::string>()) << "nothing changed the files after the failure";
    {
      Store reopened = must(Store::open(path, false, CatalogMode::Attached));
      expect_reads_back(reopened, committed);
      committed.push_back({add_one(reopened, 2, single("later", ramp(64))), ramp(64)});
      must(reopened.close());
    }
    EXPECT_FALSE(fs::exists(array_journal_path(path)));
    Store reader = must(Store::open(path, true, CatalogMode::Attached));
    expect_reads_back(reader, committed);
  }
}

// A disk that fails SQLite's creating open of a catalog file (the catalog
// itself, its rollback journal, its log, its index) is an I/O error, in
// the system's words: SQLite retries such an open for reading and would
// report what the retry met ("unable to open database file ... No such file
// or directory", "attempt to write a readonly database"). The call fails as
// Io, and a create at the same path then works.
namespace open_fault {
std::string suffix;  // of the file whose first creating open fails
int error = 0;
bool fired = false;

bool is_catalog_file(std::string_view name, std::string_view wanted) {
  if (name.find(".sqlite") == std::string_view::npos) return false;
  for (std::string_view side : {"-journal", "-wal", "-shm"}) {
    if (name.ends_with(side)) return side == wanted;
  }
  return wanted.empty();
}

int fail_first(const char* path, int flags) {
  if (fired || path == nullptr || (flags & O_CREAT) == 0) return 0;
  if (!is_catalog_file(fs::path(path).filename().native(), suffix)) return 0;
  fired = true;
  return error;
}
}  // namespace open_fault

TEST(StoreWriteFailure, ADiskThatFailsTheCreatingOpenOfACatalogFileIsAnIoError) {
  enum class Call : std::uint8_t { Create, OpenWithoutCatalog, PersistCatalog };
  struct Case {
    const char* label;
    Call call;
    const char* suffix;
  };
  const Case cases[] = {
      {"create: the catalog", Call::Create, ""},
      {"create: the catalog's journal", Call::Create, "-journal"},
      {"create: the catalog's log", Call::Create, "-wal"},
      {"create: the catalog's index", Call::Create, "-shm"},
      {"open_without_catalog: the catalog", Call::OpenWithoutCatalog, ""},
      {"open_without_catalog: the catalog's log", Call::OpenWithoutCatalog, "-wal"},
      {"open_without_catalog: the catalog's index", Call::OpenWithoutCatalog, "-shm"},
      {"open_without_catalog: the catalog's journal", Call::OpenWithoutCatalog, "-journal"},
      {"persist_catalog: the catalog", Call::PersistCatalog, ""},
      {"persist_catalog: the catalog's journal", Call::PersistCatalog, "-journal"},
      {"persist_catalog: the catalog's log", Call::PersistCatalog, "-wal"},
      {"persist_catalog: the catalog's index", Call::PersistCatalog, "-shm"},
  };
  for (const Case& c : cases) {
    for (const int error : {EIO, ENOSPC}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.label, std::strerror(error)));
      TempDir dir;
      const fs::path path = dir / "store.h5";
      // A store whose catalog lives in memory, for persist_catalog.
      std::optional<Store> in_memory;
      if (c.call == Call::OpenWithoutCatalog) {
        must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
        fs::remove(catalog_path_for(path));
      } else if (c.call == Call::PersistCatalog) {
        in_memory.emplace(must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Memory)));
        add_one(*in_memory, 1, single("after", ramp(24)));
      }
      auto run = [&]() -> Result<void> {
        if (in_memory) return in_memory->persist_catalog();
        KB_TRY(c.call == Call::Create
                   ? Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached)
                   : Store::open_without_catalog(path, CatalogMode::Attached));
        return {};
      };
      open_fault::suffix = c.suffix;
      open_fault::error = error;
      open_fault::fired = false;
      sqlite::set_open_fault(open_fault::fail_first);
      const Result<void> made = run();
      sqlite::set_open_fault(nullptr);
      ASSERT_TRUE(open_fault::fired) << "the case never reached its failure";
      ASSERT_FALSE(made.has_value()) << "the call succeeded over a failed open";
      const std::string message = made.error().message();
      EXPECT_EQ(made.error().kind(), CoreError::Kind::Io) << message;
      EXPECT_NE(message.find(std::strerror(error)), std::string::npos) << message;
      EXPECT_NE(message.find(catalog_path_for(path).filename().string()), std::string::npos) << message;
      for (const char* wrong : {"unable to open database file", "readonly database", "No such file"}) {
        EXPECT_EQ(message.find(wrong), std::string::npos) << message;
      }
      // Nothing left in the way.
      if (in_memory) {
        must(in_memory->persist_catalog());
        in_memory.reset();
      } else {
        Store again = c.call == Call::Create
                          ? must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached))
                          : must(Store::open_without_catalog(path, CatalogMode::Attached));
        add_one(again, 1, single("after", ramp(24)));
      }
      Store reader = must(Store::open(path, true, CatalogMode::Attached));
      EXPECT_EQ(row_count(reader), 1);
    }
  }
}

// The same in a process whose first catalog file is the one that a copy of
// a catalog held in memory makes (VACUUM INTO, through SQLite's default
// file layer): persist_catalog of a store created with its catalog in
// memory, open_without_catalog. Each case runs in a fresh process (this
// binary run again), whose disk fails from its start: the unix VFS's open
// is replaced before the library opens anything.
namespace first_open {
const char* kCase = "KESTRELBAY_FIRST_CATALOG_CASE";
const char* kDir = "KESTRELBAY_FIRST_CATALOG_DIR";

using OpenCall = int (*)(const char*, int, int);
OpenCall real_open = nullptr;
std::string suffix;  // of the catalog file whose first creating open fails
int error = 0;
bool fired = false;

int failing_open(const char* path, int flags, int mode) {
  if (!fired && path != nullptr && (flags & O_CREAT) != 0 &&
      open_fault::is_catalog_file(fs::path(path).filename().native(), suffix)) {
    fired = true;
    errno = error;
    return -1;
  }
  return real_open(path, flags, mode);
}
}  // namespace first_open

TEST(StoreWriteFailureFirstOpen, Run) {
  const char* which = std::getenv(first_open::kCase);
  if (which == nullptr) GTEST_SKIP() << "run by ADiskThatFailsTheFirstCatalogFileOfAProcessIsAnIoError";
  std::istringstream fields(which);
  std::string call, error;
  std::getline(fields, call, ':');
  std::getline(fields, first_open::suffix, ':');
  std::getline(fields, error, ':');
  first_open::error = std::stoi(error);
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  ASSERT_NE(unix_vfs, nullptr);
  first_open::real_open = reinterpret_cast<first_open::OpenCall>(unix_vfs->xGetSystemCall(unix_vfs, "open"));
  ASSERT_EQ(unix_vfs->xSetSystemCall(unix_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(first_open::failing_open)),
            SQLITE_OK);
  const fs::path path = fs::path(std::getenv(first_open::kDir)) / "store.h5";
  const Result<void> outcome = [&]() -> Result<void> {
    if (call == "persist_catalog") {
      Store store = KB_TRY(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Memory));
      add_one(store, 1, single("mine", ramp(24)));
      return store.persist_catalog();
    }
    KB_TRY(Store::open_without_catalog(path, CatalogMode::Attached));
    return {};
  }();
  std::printf("outcome: %s %s|%s\n", first_open::fired ? "fired" : "missed",
              outcome ? "returned" : std::string(kind_name(outcome.error().kind())).c_str(),
              outcome ? "" : outcome.error().message().c_str());
}

TEST(StoreWriteFailure, ADiskThatFailsTheFirstCatalogFileOfAProcessIsAnIoError) {
  for (const char* call : {"persist_catalog", "open_without_catalog"}) {
    for (const char* suffix : {"", "-journal"}) {
      for (const int error : {EIO, ENOSPC}) {
        SCOPED_TRACE(fmt::format("{}, the catalog{}, {}", call, suffix, std::strerror(error)));
        TempDir dir;
        if (std::string_view(call) == "open_without_catalog") {
          must(Store::create(dir / "store.h5", false, CompressionPolicy::default_policy(), CatalogMode::Attached));
          fs::remove(catalog_path_for(dir / "store.h5"));
        }
        const std::string outcome = kestrelbay::testing::outcome_of_peer(
            fmt::format("{}='{}:{}:{}' {}='{}'", first_open::kCase, call, suffix, error,
                        first_open::kDir, dir.path().string()),
            "StoreWriteFailureFirstOpen.Run");
        EXPECT_TRUE(outcome.starts_with("fired Io|")) << outcome;
        EXPECT_NE(outcome.find(std::strerror(error)), std::string::npos) << outcome;
        EXPECT_NE(outcome.find("store.h5.sqlite"), std::string::npos) << outcome;
        for (const char* wrong : {"unable to open database", "No such file"}) {
          EXPECT_EQ(outcome.find(wrong), std::string::npos) << outcome;
        }
      }
    }
  }
}

// The same for the new array file that a create, a persist or a compaction
// makes under its own name: a disk that fails its open, or the removal of
// a stale journal beside it, is an I/O error (not a damaged store), and
// the old files stay.
TEST(StoreWriteFailure, ADiskThatFailsTheOpenOfANewArrayFileIsAnIoError) {
  using Rule = testing_faults::FailOneOnNewArrayFile::Rule;
  struct Fault {
    const char* label;
    Rule rule;
  };
  const Fault faults[] = {
      // The library first opens the name to see whether a file is there,
      // and goes on when that fails: the second open creates it.
      {"an I/O error at its creating open", {Op::Open, Target::ArrayFile, 1, EIO}},
      {"a full disk at its creating open", {Op::Open, Target::ArrayFile, 1, ENOSPC}},
      {"an I/O error at the removal of its journal", {Op::Unlink, Target::Journal, 0, EIO}},
  };
  enum class Call : std::uint8_t { CreateOver, Compact, PersistOntoAFreeName };
  for (const Call call : {Call::CreateOver, Call::Compact, Call::PersistOntoAFreeName}) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(fmt::format("call {}: {}", static_cast<int>(call), f.label));
      TempDir dir;
      const fs::path path = dir / "store.h5";
      const fs::path target = dir / "target.h5";
      std::vector<Committed> committed;
      {
        Store store = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
        committed.push_back({add_one(store, 1, single("kept", ramp(300))), ramp(300)});
      }
      testing_faults::FailOneOnNewArrayFile observer(f.rule);
      Result<void> outcome;
      {
        ObserverScope scope(&observer);
        observer.arm();
        if (call == Call::CreateOver) {
          Result<Store> made = Store::create_overwrite(path, CompressionPolicy::default_policy(), CatalogMode::Attached);
          if (!made) outcome = fail(std::move(made).error());
        } else {
          Store store = must(Store::open(path, false, CatalogMode::Attached));
          if (call == Call::Compact) {
            if (Result<CompactionReport> r = store.compact(); !r) outcome = fail(std::move(r).error());
          } else {
            outcome = store.persist_to(target);
          }
        }
      }
      ASSERT_TRUE(observer.fired()) << "the case never reached its failure";
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind(), CoreError::Kind::Io) << outcome.error().message();
      EXPECT_NE(outcome.error().message().find(std::strerror(f.rule.error)), std::string::npos)
          << outcome.error().message();
      EXPECT_FALSE(fs::exists(target));
      Store reopened = must(Store::open(path, true, CatalogMode::Attached));
      expect_reads_back(reopened, committed);
    }
  }
}

// SQLite rolls a whole transaction back on its own when a write statement
// fails with an I/O error, a full disk, an interrupt or no memory. The store
// must then end its transaction too: left open, the next write would skip
// its flush (a transaction's arrays wait for its commit) while its release,
// with no transaction under it any more, commits its row at once, so that a
// kill leaves a row naming an array the file never got. An interrupt is the
// cause here because it breaks no file: the store stays usable, and the
// next write is the one that must order its halves.
TEST(StoreWriteFailure, ATransactionThatSQLiteRolledBackEndsInTheStore) {
  struct Interrupter {
    sqlite3* db = nullptr;
    bool armed = false;
    bool fired = false;
  };
  // Interrupts the first statement that writes (an interrupted read leaves
  // the transaction alone).
  const auto handler = [](void* arg) -> int {
    auto* state = static_cast<Interrupter*>(arg);
    if (!state->armed) return 0;
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(state->db, nullptr); stmt != nullptr;
         stmt = sqlite3_next_stmt(state->db, stmt)) {
      if (sqlite3_stmt_busy(stmt) && !sqlite3_stmt_readonly(stmt)) {
        state->armed = false;
        state->fired = true;
        return 1;
      }
    }
    return 0;
  };
  const struct {
    const char* label;
    std::function<Result<void>(Store&)> write;  // the write interrupted in the transaction
  } cases[] = {
      {"an add", [](Store& s) -> Result<void> {
         KB_TRY(s.add_time_series(2, "Generator", OwnerCategory::Component, single("interrupted", ramp(48)), {}));
         return {};
       }},
      {"a store attribute", [](Store& s) { return s.set_store_attribute("k", "v"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "store.h5";
    const std::vector<double> kept = ramp(300, 1);
    const std::vector<double> after = ramp(5000, 2);
    std::int64_t kept_id = 0;
    {
      Store store = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
      kept_id = add_one(store, 1, single("kept", kept));
    }
    // The writes run in a process that is killed at their end, so that
    // nothing but the order of the writes puts the arrays on disk.
    const testing_child::ChildRun run = testing_child::run_in_child(
        [&]() -> std::string {
          std::ostringstream out;
          // Never destroyed: the store is still open when the process is killed.
          Store& store = *new Store(must(Store::open(path, false, CatalogMode::Attached)));
          Interrupter state{store.catalog.connection().raw()};
          sqlite3_progress_handler(state.db, 1, +handler, &state);
          must(store.begin_transaction());
          add_one(store, 2, single("rolled back", ramp(4000, 3)));
          state.armed = true;
          const Result<void> failed = c.write(store);
          state.armed = false;
          if (!state.fired || failed) return "the write was not interrupted\n";
          if (failed.error().kind() != CoreError::Kind::Sqlite ||
              failed.error().message().find("interrupted; the transaction was rolled back") == std::string::npos) {
            out << "the error does not say the transaction was rolled back: " << failed.error().message() << "\n";
          }
          if (store.in_transaction()) out << "the store still holds the transaction\n";
          for (const Result<void>& ended : {store.rollback_transaction(), store.commit_transaction()}) {
            if (ended || ended.error() != CoreError::invalid("no transaction is open on this store")) {
              out << "ending the transaction again does not say none is open: "
                  << (ended ? "it succeeded" : ended.error().message()) << "\n";
            }
          }
          // Nothing broke: the store goes on, and its next write orders
          // its halves as any write outside a transaction.
          Result<std::int64_t> later =
              store.add_time_series(3, "Generator", OwnerCategory::Component, single("after", after), {});
          if (!later) return out.str() + "the next add failed: " + later.error().message() + "\n";
          out << "after " << *later << "\n";
          return out.str();
        },
        testing_child::End::Kill);
    EXPECT_EQ(testing_child::ending_fault(run.status, testing_child::End::Kill), "");
    std::int64_t after_id = 0;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("after ")) {
        after_id = std::stoll(line.substr(6));
      } else {
        ADD_FAILURE() << line;
      }
    }
    ASSERT_NE(after_id, 0) << "the next add did not return";

    Store reopened = must(Store::open(path, false, CatalogMode::Attached));
    expect_reads_back(reopened, {{kept_id, kept}, {after_id, after}});
    EXPECT_EQ(must(reopened.get_store_attribute("k")), std::nullopt);
  }
}

// A persist or compaction whose new array file fails at its last commit
// point (the close's) or at its sync fails, and no sync afterwards may
// vouch for it (a failed fsync reports once): the new file and its journal
// are deleted, and the store and the target stay on their old files.
TEST(StoreWriteFailure, AFailedCloseOrSyncOfANewArrayFileFailsTheCallAndKeepsTheOldFiles) {
  using Rule = testing_faults::FailOneOnNewArrayFile::Rule;
  struct Fault {
    const char* label;
    Rule rule;
  };
  // The new file's first sync is its flush's commit, the second its
  // close's; the close's flush writes the journal first.
  const Fault faults[] = {
      {"a failed sync at the close's commit", {Op::DataSync, Target::ArrayFile, 1}},
      {"a full disk at the journal write of the close", {Op::Write, Target::Journal, 0, ENOSPC}},
      {"a failed close of the file", {Op::Close, Target::ArrayFile}},
      {"a failed sync before the rename", {Op::Sync, Target::ArrayFile}},
  };
  enum class Call { Compact, PersistOverAStore, PersistOntoAFreeName, PersistOntoItsOwnFile };
  const Call calls[] = {Call::Compact, Call::PersistOverAStore, Call::PersistOntoAFreeName,
                        Call::PersistOntoItsOwnFile};
  const auto call_name = [](Call c) {
    switch (c) {
      case Call::Compact: return "compact";
      case Call::PersistOverAStore: return "persist_to over another store";
      case Call::PersistOntoAFreeName: return "persist_to onto a free name";
      case Call::PersistOntoItsOwnFile: return "persist_to onto its own file, catalog in memory";
    }
    return "?";
  };
  for (const Call call : calls) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(fmt::format("{}: {}", call_name(call), f.label));
      TempDir dir;
      const fs::path path = dir / "store.h5";
      const fs::path target = dir / "target.h5";
      std::vector<Committed> committed;
      {
        Store store = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
        for (const std::size_t n : {24u, 300u}) {
          committed.push_back({add_one(store, 1, single(fmt::format("s{}", n), ramp(n))), ramp(n)});
        }
        const std::int64_t removed = add_one(store, 1, single("removed", ramp(50)));
        must(store.remove_by_ids(std::vector<std::int64_t>{removed}));
      }
      if (call == Call::PersistOverAStore) {
        Store old = must(Store::create(target, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
        add_one(old, 1, single("old", ramp(10)));
      }
      const fs::path replaced = call == Call::PersistOverAStore ? target : path;
      const std::string array_bytes = read_file(replaced);
      const std::string catalog_bytes = read_file(catalog_path_for(replaced));

      testing_faults::FailOneOnNewArrayFile observer(f.rule);
      {
        Store store = must(Store::open(path, false, call == Call::PersistOntoItsOwnFile ? CatalogMode::Memory : CatalogMode::Attached));
        ObserverScope scope(&observer);
        observer.arm();
        Result<void> outcome;
        switch (call) {
          case Call::Compact:
            if (Result<CompactionReport> r = store.compact(); !r) outcome = fail(std::move(r).error());
            break;
          case Call::PersistOverAStore:
          case Call::PersistOntoAFreeName: outcome = store.persist_to(target); break;
          case Call::PersistOntoItsOwnFile: outcome = store.persist_to(path); break;
        }
        ASSERT_TRUE(observer.fired()) << "the case never reached its failure";
        ASSERT_FALSE(outcome.has_value()) << "a new file whose close or sync failed was renamed in";
        EXPECT_EQ(outcome.error().kind(), CoreError::Kind::Io) << outcome.error().message();
        EXPECT_NE(outcome.error().message().find(std::strerror(f.rule.error)), std::string::npos)
            << outcome.error().message();
        for (const char* part : {".persist-", ".repack-"}) {
          for (const auto& entry : fs::directory_iterator(dir.path())) {
            EXPECT_EQ(entry.path().filename().string().find(part), std::string::npos)
                << entry.path() << " was left";
          }
        }
        // The store goes on, on its old files.
        expect_reads_back(store, committed);
        committed.push_back({add_one(store, 2, single("after", ramp(40))), ramp(40)});
        if (call == Call::PersistOntoItsOwnFile) must(store.persist_catalog());
      }
      if (call == Call::PersistOverAStore) {
        EXPECT_EQ(read_file(target), array_bytes);
        EXPECT_EQ(read_file(catalog_path_for(target)), catalog_bytes);
      }
      if (call == Call::PersistOntoAFreeName) {
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(fs::exists(catalog_path_for(target)));
      }
      Store reopened = must(Store::open(path, false, CatalogMode::Attached));
      expect_reads_back(reopened, committed);
    }
  }
}

}  // namespace
}  // namespace kestrelbay
