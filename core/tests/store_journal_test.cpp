// The rollback journal as part of a store's artifact: a writer that dies
// between two commit points after it changed the file leaves a hot journal
// that a writable open rolls back and a read-only open refuses, and one
// that changed nothing (or whose open failed) leaves a store that both open
// at its last commit; creating over a store, compaction,
// persisting and copying never leave a journal beside a file it does not
// belong to.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "child_process.hpp"
#include "file_io_faults.hpp"
#include "storage/hdf5/h5_handle.hpp"
#include "storage/hdf5/journal/journal_driver.hpp"
#include "storage/hdf5/journal/rollback_journal.hpp"
#include "store/store_file_names.hpp"
#include "store_series_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::series_testing;
namespace fs = std::filesystem;

fs::path journal_of(const fs::path& path) { return array_journal_path(path); }

std::vector<char> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

bool hot(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(journal_of(path), ec);
  return !ec && size > 0;
}

// A writer process that changes the file past its commit point (an
// uncommitted dataset, flushed by the library but not committed) and dies
// without closing it.
void crash_while_writing(const fs::path& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    hdf5::H5Lock lock;
    auto fapl = hdf5::journaled_file_access();
    if (!fapl) _exit(2);
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl->get());
    if (file < 0) _exit(3);
    hsize_t dims[1] = {4096};
    const hid_t space = H5Screate_simple(1, dims, nullptr);
    const hid_t ds = H5Dcreate2(file, "/time_series/uncommitted", H5T_NATIVE_DOUBLE, space,
                                H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    if (ds < 0 || H5Fflush(file, H5F_SCOPE_LOCAL) < 0) _exit(4);
    _exit(0);  // no close: the commit point never comes
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A writer process that changed committed bytes of the array file (its
// journal synced, then the file overwritten in its middle and cut short)
// and died before its commit point. The middle: the journal's fingerprint
// of the committed file is taken at its two ends.
void crash_after_changing_the_file(const fs::path& path) {
  const auto run = testing_child::run_in_child(
      [&]() -> std::string {
        auto opened = hdf5::JournaledFile::open(path.string(), O_RDWR);
        if (!opened) return "cannot open the file: " + opened.error().message() + "\n";
        static hdf5::JournaledFile* kept = nullptr;  // open at the kill
        kept = opened->release();
        const std::uint64_t committed = kept->committed_size();
        if (committed < 10000) return "the file is too small to change in its middle\n";
        const std::vector<std::uint8_t> junk(512, 0x5a);
        if (!kept->write(committed / 2 - 256, junk)) return "cannot write the file\n";
        // A cut below the committed length syncs the journal, then writes the
        // held bytes to the file.
        if (!kept->truncate(kept->committed_size() - 1)) return "cannot cut the file\n";
        return "";
      },
      testing_child::End::Kill);
  EXPECT_EQ(run.output + testing_child::ending_fault(run.status, testing_child::End::Kill), "");
}

std::int64_t store_with_one_series(const fs::path& path) {
  Store s = must(Store::create(path, false, CompressionPolicy::default_policy(),
                               CatalogMode::Attached));
  return add_one(s, 1, single("kept", ramp(48)));
}

// A store with one committed series, then a writer that changed the file
// and died between two commit points.
std::int64_t crash_with_hot_journal(const fs::path& path) {
  const std::int64_t id = store_with_one_series(path);
  const std::vector<char> committed = bytes_of(path);
  crash_after_changing_the_file(path);
  EXPECT_TRUE(hot(path));
  EXPECT_NE(bytes_of(path), committed) << "the writer changed committed bytes";
  return id;
}

bool has_link(const fs::path& path, const char* link) {
  hdf5::H5Lock lock;
  // The default driver: with no hot journal the file is a plain HDF5 file.
  hdf5::H5Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  EXPECT_TRUE(file.valid());
  return H5Lexists(file.get(), link, H5P_DEFAULT) > 0;
}

// Once armed, ends the process with status 9 at the first change of the
// array file or its journal.
class NoChangeOnceArmed final : public testing_faults::ArmedObserver {
 public:
  explicit NoChangeOnceArmed(const fs::path& array)
      : array_(array.string()), journal_(hdf5::journal_path_for(array.string())) {}
  int before(const file_io::Call& call) override {
    std::lock_guard guard(mutex_);
    if (!armed_ || call.op == file_io::Op::Open || call.op == file_io::Op::Close) return 0;
    const std::string path = path_of(call);
    if (path == array_ || path == journal_) ::_exit(9);
    return 0;
  }

 private:
  const std::string array_;
  const std::string journal_;
};

// A process that exits normally with a store still open in a transaction
// (leaked, or kept open by a drop on another thread): the library's
// exit-time close flushes the array file through the driver, and nothing of
// it may reach the disk or be committed. The next writable open finds the
// last commit.
TEST(StoreJournal, TheProcessExitChangesNothingOfAStoreLeftOpen) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  const std::int64_t id = store_with_one_series(path);
  const auto run = testing_child::run_in_child(
      [&]() -> std::string {
        static Store* leaked = nullptr;  // reachable: the leak checker keeps quiet
        leaked = new Store(must(Store::open(path, false, CatalogMode::Attached)));
        add_one(*leaked, 2, single("committed", ramp(5000)));
        if (!leaked->begin_transaction()) return "cannot begin a transaction\n";
        add_one(*leaked, 3, single("pending", ramp(5000, 1)));
        auto* observer = new NoChangeOnceArmed(path);  // alive through the exit
        file_io::set_observer(observer);
        observer->arm();
        return "";
      },
      testing_child::End::Exit);
  EXPECT_EQ(run.output + testing_child::ending_fault(run.status, testing_child::End::Exit), "")
      << "(status 9: the exit changed the array file or its journal)";
  Store s = must(Store::open(path, false, CatalogMode::Attached));
  EXPECT_TRUE(must(s.verify_integrity()).empty());
  EXPECT_TRUE(s.read_by_id(id, {}).has_value());
  EXPECT_TRUE(s.read_by_id(id + 1, {}).has_value()) << "a write's commit survives";
  EXPECT_FALSE(s.read_by_id(id + 2, {}).has_value()) << "the transaction was committed";
}

// A read-write opener (a notebook's kernel, say) killed at each point
// before its first commit, having changed nothing of the file's last
// commit: a reader then opens the store at that commit, as a writer does.
TEST(StoreJournal, AWriterKilledBeforeItChangedTheFileBlocksNoReader) {
  struct Case {
    const char* label;
    std::function<void(Store& store, std::int64_t id)> step;
  };
  const Case cases[] = {
      {"after its open", [](Store&, std::int64_t) {}},
      {"after reads",
       [](Store& store, std::int64_t id) {
         must(store.read_by_id(id, {}));
         (void)row_count(store);
       }},
      {"inside a transaction whose add waits in the write buffer",
       [](Store& store, std::int64_t) {
         must(store.begin_transaction());
         add_one(store, 2, single("pending", ramp(48, 1)));
       }},
      {"inside a transaction whose adds went into the file as datasets",
       [](Store& store, std::int64_t) {
         must(store.backend->set_write_buffer_bytes(64));
         must(store.begin_transaction());
         for (int k = 0; k < 4; ++k) add_one(store, 2 + k, single("pending", ramp(4096, k)));
       }},
      {"inside a transaction that removed the row",
       [](Store& store, std::int64_t id) {
         must(store.begin_transaction());
         must(store.remove_by_ids(std::vector<std::int64_t>{id}));
       }},
      {"after a transaction rolled back",
       [](Store& store, std::int64_t) {
         must(store.begin_transaction());
         add_one(store, 2, single("rolled back", ramp(48, 1)));
         must(store.rollback_transaction());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "store.h5";
    const std::int64_t id = store_with_one_series(path);
    const auto run = testing_child::run_in_child(
        [&]() -> std::string {
          static Store* kept = nullptr;  // open at the kill
          kept = new Store(must(Store::open(path, false, CatalogMode::Attached)));
          c.step(*kept, id);
          return "";
        },
        testing_child::End::Kill);
    ASSERT_EQ(run.output + testing_child::ending_fault(run.status, testing_child::End::Kill), "");

    if (Result<Store> reader = Store::open(path, true, CatalogMode::Attached); !reader) {
      ADD_FAILURE() << "the read-only open is refused: " << reader.error().message();
    } else {
      EXPECT_EQ(row_count(*reader), 1);
      EXPECT_EQ(must(reader->read_by_id(id, {})), TimeSeriesValue(single("kept", ramp(48))));
      EXPECT_TRUE(must(reader->verify_integrity()).empty());
    }
    Store writer = must(Store::open(path, false, CatalogMode::Attached));
    EXPECT_EQ(row_count(writer), 1);
    EXPECT_EQ(must(writer.read_by_id(id, {})), TimeSeriesValue(single("kept", ramp(48))));
    EXPECT_TRUE(must(writer.verify_integrity()).empty());
  }
}

// A journal write that fails as the open writes the file (EIO, a full
// disk) fails the open, and leaves no journal that refuses a reader.
TEST(StoreJournal, AFailedJournalWriteAtOpenFailsTheOpenAndBlocksNoReader) {
  using testing_faults::FailOne;
  using testing_faults::Target;
  for (const int error : {EIO, ENOSPC}) {
    SCOPED_TRACE(strerror(error));
    TempDir dir;
    const fs::path path = dir / "store.h5";
    const std::int64_t id = store_with_one_series(path);
    {
      FailOne observer(path, {file_io::Op::Write, Target::Journal, 0, error});
      const testing_faults::ObserverScope scope(&observer);
      observer.arm();
      Result<Store> opened = Store::open(path, false, CatalogMode::Attached);
      ASSERT_TRUE(observer.fired()) << "the open writes the journal";
      ASSERT_FALSE(opened.has_value()) << "a store whose file broke at its open was handed out";
      EXPECT_EQ(opened.error().kind(), CoreError::Kind::Io) << opened.error().message();
      const auto* io = opened.error().get_if<error::Io>();
      ASSERT_NE(io, nullptr);
      EXPECT_EQ(io->failure.code, error) << opened.error().message();
    }
    {
      Result<Store> reader = Store::open(path, true, CatalogMode::Attached);
      ASSERT_TRUE(reader.has_value()) << reader.error().message();
      EXPECT_EQ(row_count(*reader), 1);
      EXPECT_TRUE(reader->read_by_id(id, {}).has_value());
    }
    Store writer = must(Store::open(path, false, CatalogMode::Attached));
    add_one(writer, 2, single("later", ramp(48, 2)));
    EXPECT_EQ(row_count(writer), 2);
  }
}

TEST(StoreJournal, ReadOnlyOpenRefusesAHotJournalAndAWritableOpenRollsItBack) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  const std::int64_t id = crash_with_hot_journal(path);

  const auto refused = Store::open(path, true, CatalogMode::Attached);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::IntegrityError);
  EXPECT_NE(refused.error().message().find(fmt::format(
                "has a hot rollback journal {}: a writer stopped between two commit points after "
                "it had changed the file",
                journal_of(path).string())),
            std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(hot(path)) << "a read-only open changes nothing";

  {
    Store s = must(Store::open(path, false, CatalogMode::Attached));
    EXPECT_TRUE(must(s.verify_integrity()).empty());
    EXPECT_TRUE(s.read_by_id(id, {}).has_value());
  }
  EXPECT_FALSE(fs::exists(journal_of(path))) << "a clean close leaves no journal";
  Store again = must(Store::open(path, true, CatalogMode::Attached));
  EXPECT_TRUE(again.read_by_id(id, {}).has_value());
}

// A power cut before the journal's first sync may tear its header, while
// growth past the committed length, written straight to the file, reached
// the disk: the file is its last commit followed by bytes no commit made.
// Such a journal guarded nothing; the store opens with every commit.
TEST(StoreJournal, ATornJournalHeaderGuardedNothingAndTheStoreOpens) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  const std::int64_t id = store_with_one_series(path);
  const std::vector<char> committed = bytes_of(path);
  crash_while_writing(path);
  const std::vector<char> crashed = bytes_of(path);
  ASSERT_GT(crashed.size(), committed.size()) << "the writer grew the file";
  ASSERT_TRUE(std::equal(committed.begin(), committed.end(), crashed.begin()))
      << "below the committed length the file waits for the journal's sync";
  {
    std::fstream journal(journal_of(path), std::ios::binary | std::ios::in | std::ios::out);
    journal.seekp(20);
    journal.put('\x5a');
  }
  const std::vector<char> torn = bytes_of(journal_of(path));

  {
    Store reader = must(Store::open(path, true, CatalogMode::Attached));
    EXPECT_TRUE(reader.read_by_id(id, {}).has_value());
  }
  EXPECT_TRUE(hot(path)) << "a read-only open removes nothing";
  std::int64_t later = 0;
  {
    Store s = must(Store::open(path, false, CatalogMode::Attached));
    EXPECT_NE(bytes_of(journal_of(path)), torn) << "removed; the writer's own journal may stand in its place";
    EXPECT_TRUE(must(s.verify_integrity()).empty());
    EXPECT_TRUE(s.read_by_id(id, {}).has_value());
    later = add_one(s, 2, single("later", ramp(4096)));
  }
  EXPECT_FALSE(fs::exists(journal_of(path)));
  EXPECT_FALSE(has_link(path, "/time_series/uncommitted"));
  Store again = must(Store::open(path, true, CatalogMode::Attached));
  EXPECT_TRUE(again.read_by_id(id, {}).has_value());
  EXPECT_TRUE(again.read_by_id(later, {}).has_value());
  EXPECT_TRUE(must(again.verify_integrity()).empty());
}

TEST(StoreJournal, CopyingACrashedStoreRollsBackTheCopyAndLeavesTheSource) {
  TempDir dir;
  const fs::path source = dir / "store.h5";
  const fs::path copy = dir / "copy.h5";
  const std::int64_t id = crash_with_hot_journal(source);
  {
    Store s = must(Store::open_copy(source, copy, CatalogMode::Attached));
    EXPECT_TRUE(s.read_by_id(id, {}).has_value());
    EXPECT_TRUE(must(s.verify_integrity()).empty());
  }
  EXPECT_TRUE(hot(source));
  EXPECT_FALSE(fs::exists(journal_of(copy)));
}

// Each operation replaces or makes the array file at `path`, beside which a
// hot journal of another file lies; afterwards no journal is there and the
// store opens.
TEST(StoreJournal, ReplacingTheArrayFileNeverLeavesAForeignJournalBesideIt) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& path, const fs::path& source)> run;
  };
  const Case cases[] = {
      {"create with overwrite",
       [](const fs::path& path, const fs::path&) {
         Store s = must(Store::create_overwrite(path, CompressionPolicy::default_policy(),
                                                CatalogMode::Attached));
         add_one(s, 1, single("new", ramp(24)));
       }},
      {"create beside a journal without its file",
       [](const fs::path& path, const fs::path&) {
         fs::remove(path);
         fs::remove(catalog_path_for(path));
         Store s = must(Store::create(path, false, CompressionPolicy::default_policy(),
                                      CatalogMode::Attached));
         add_one(s, 1, single("new", ramp(24)));
       }},
      {"persist_to over it",
       [](const fs::path& path, const fs::path& source) {
         Store s = must(Store::open(source, false, CatalogMode::Attached));
         must(s.persist_to(path));
       }},
      {"persist_arrays_to over it",
       [](const fs::path& path, const fs::path& source) {
         fs::remove(catalog_path_for(path));
         Store s = must(Store::open(source, false, CatalogMode::Attached));
         must(s.persist_arrays_to(path));
         fs::remove(journal_of(source));  // not part of this case
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "store.h5";
    const fs::path source = dir / "source.h5";
    {
      Store s = must(Store::create(source, false, CompressionPolicy::default_policy(),
                                   CatalogMode::Attached));
      add_one(s, 1, single("source", ramp(24)));
    }
    const fs::path crashed = dir / "crashed.h5";
    crash_with_hot_journal(crashed);
    store_with_one_series(path);
    fs::copy_file(journal_of(crashed), journal_of(path), fs::copy_options::overwrite_existing);
    c.run(path, source);
    EXPECT_FALSE(hot(path));
    if (fs::exists(catalog_path_for(path))) {
      Store reopened = must(Store::open(path, false, CatalogMode::Attached));
      EXPECT_TRUE(must(reopened.verify_integrity()).empty());
    } else {
      must(Store::open_without_catalog(path, CatalogMode::Attached));
    }
  }
}

TEST(StoreJournal, CompactionAndPersistingLeaveOnlyTheStoresOwnFiles) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  Store s = must(Store::create(path, false, CompressionPolicy::default_policy(),
                               CatalogMode::Memory));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(add_one(s, i, single("a", ramp(48, i))));
  must(s.remove_by_ids(std::vector<std::int64_t>{ids[1], ids[3]}));
  must(s.compact());
  must(s.persist_to(path));
  must(s.persist_to(dir / "other.h5"));
  add_one(s, 9, single("after", ramp(48, 9)));
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".repack-"), std::string::npos) << name;
    EXPECT_EQ(name.find(".persist-"), std::string::npos) << name;
    if (name.ends_with("-journal")) {
      EXPECT_EQ(fs::file_size(entry.path()), 0u) << name;
    }
  }
  EXPECT_FALSE(fs::exists(journal_of(dir / "other.h5")));
  EXPECT_TRUE(must(s.verify_integrity()).empty());
}

}  // namespace
}  // namespace kestrelbay
