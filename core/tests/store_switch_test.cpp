// Every call that puts a store's files at a path, stopped at each of its
// file calls: the call fails there (EIO, or ENOSPC where space is taken) or
// its process is killed there. Afterwards the path opens as the old store
// or as the new one (the new one whenever the call returned; the old one
// whenever it failed without saying that the new store is in place or in
// doubt), with exactly the rows of that store, and a path that holds no
// store takes a plain create as a clean path does. And whichever other call
// that takes a path comes first, on a copy of the state (next_calls.hpp),
// it works on the store that open finds, replaces it whole as it asks, or
// refuses and leaves it; and a replacing call stopped before its commit
// point (failed, or killed) leaves that store; each shape of state once.
//
// Each stop runs in a child process; its moment is the index of the call
// among those a dry run of the same scenario made.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "next_calls.hpp"
#include "storage/common/file_io.hpp"
#include "storage/factory.hpp"
#include "store/catalog_claims.hpp"
#include "store/persist_recovery.hpp"
#include "store/store_file_identity.hpp"
#include "store/store_file_names.hpp"
#include "peer_process.hpp"
#include "store_test_support.hpp"

namespace kestrelbay {
namespace {

namespace fs = std::filesystem;
using namespace kestrelbay::testing;
using testing_child::End;

// Counts the calls and stops the chosen one: fails it with `error`, or
// kills the process before it runs.
class Stopper : public file_io::Observer {
 public:
  enum class How : std::uint8_t { Count, Fail, Kill };
  Stopper(How how, long at, int error) : how_(how), at_(at), error_(error) {}
  int before(const file_io::Call& call) override {
    const long index = seen_.fetch_add(1);
    if (how_ == How::Count) {
      ops_.push_back(call.op);
      return 0;
    }
    if (index != at_) return 0;
    if (how_ == How::Kill) ::kill(::getpid(), SIGKILL);
    return error_;
  }
  long seen() const { return seen_.load(); }
  const std::vector<file_io::Op>& ops() const { return ops_; }

 private:
  How how_;
  long at_;
  int error_;
  std::atomic<long> seen_{0};
  std::vector<file_io::Op> ops_;
};

// Sees every call before it runs.
class PauseAtEvery : public file_io::Observer {
 public:
  int before(const file_io::Call& call) override {
    if (note) note(call);
    return 0;
  }
  std::function<void(const file_io::Call&)> note;
};

struct ObserverScope {
  explicit ObserverScope(file_io::Observer* o) { file_io::set_observer(o); }
  ~ObserverScope() { file_io::set_observer(nullptr); }
};

const CompressionPolicy kDeflate{CompressionPolicy::kDeflateShuffle, 3};

std::vector<std::string> row_names(Store& store) {
  std::vector<std::string> names;
  sqlite::Statement s = must(store.catalog.connection().prepare(
      "SELECT name FROM time_series_associations ORDER BY name"));
  while (must(s.step())) names.emplace_back(s.column_text(0));
  return names;
}

void make_store(const fs::path& at, std::vector<std::string> names) {
  Store store = must(Store::create(at, false, kDeflate, CatalogMode::Attached));
  double v = 1;
  for (const std::string& name : names) add(store, name, {v, v + 1, v + 2}), v += 10;
}

// What stands at the path, as a writable open (which completes a switch
// that stopped) finds it: "absent", "arrays" (an array file alone, maybe
// beside the claim of a call that stopped), the rows' names, or what went
// wrong.
std::string what_stands(const fs::path& at) {
  Result<Store> opened = Store::open(at, false, CatalogMode::Attached);
  if (opened) return fmt::format("rows [{}]", fmt::join(row_names(*opened), ","));
  const CoreError& e = opened.error();
  if (!fs::exists(at)) {
    if (const auto* io = e.get_if<error::Io>(); io && io->failure.code == ENOENT) return "absent";
  }
  // A link at the catalog's name that leads nowhere is no catalog either.
  if (e.kind() == CoreError::Kind::MismatchedArtifact &&
      (at_catalog_name(catalog_path_for(at)) != AtCatalogName::Catalog ||
       !fs::exists(catalog_path_for(at)))) {
    if (Result<Store> arrays = Store::open_without_catalog(at, CatalogMode::Memory);
        arrays && row_names(*arrays).empty()) {
      return "arrays";
    }
  }
  return "does not open: " + e.message();
}

struct Scenario {
  std::string name;
  // Given the folder and the target in it.
  std::function<void(const fs::path& dir, const fs::path& at)> setup;
  std::function<Result<void>(const fs::path& dir, const fs::path& at)> run;
  std::string before;  // what stands at the target before the call
  std::string after;   // and after it returned
  std::string target_name = "t.h5";
};

fs::path target(const fs::path& dir) { return dir / "t.h5"; }
fs::path source(const fs::path& dir) { return dir / "s.h5"; }

// A store whose array file is all there is: its rows were exported, or its
// catalog lived in memory.
void make_arrays_only(const fs::path& dir, const fs::path& at) {
  Store s = must(Store::create(dir / "arrays-source.h5", false, kDeflate, CatalogMode::Attached));
  add(s, "a", {1, 2, 3});
  must(s.persist_arrays_to(at));
}

std::string catalog_stamp_of(const fs::path& catalog);
void restamp_catalog(const fs::path& catalog, const std::string& stamp);
// An array file from before stamps (of one row), without its catalog.
void make_file_from_before_stamps(const fs::path& at) {
  make_store(at, {"old-a"});
  fs::remove(catalog_path_for(at));
  const hid_t file = H5Fopen(at.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  ASSERT_GE(H5Adelete(file, "catalog_generation"), 0);
  H5Fclose(file);
}

// What stopped calls leave beside a store (below).
void with_mark_beside_own_catalog(const fs::path& dir, const fs::path& at);
void with_stopped_persist_catalog(const fs::path& dir, const fs::path& at);
void with_switch_past_its_commit(const fs::path& dir, const fs::path& at);

std::vector<Scenario> scenarios() {
  using Dir = const fs::path&;
  auto nothing = [](Dir, Dir) {};
  auto with_source = [](Dir dir, Dir) { make_store(source(dir), {"src"}); };
  auto with_both = [](Dir dir, Dir at) {
    make_store(source(dir), {"src"});
    make_store(at, {"old-a", "old-b"});
  };
  auto with_target = [](Dir, Dir at) { make_store(at, {"old-a", "old-b"}); };
  auto persist = [](Dir dir, Dir at) -> Result<void> {
    Store s = KB_TRY(Store::open(source(dir), false, CatalogMode::Attached));
    return s.persist_to(at);
  };
  auto create = [](Dir, Dir at) -> Result<void> {
    KB_TRY(Store::create(at, false, kDeflate, CatalogMode::Attached));
    return {};
  };
  auto create_overwrite = [](Dir, Dir at) -> Result<void> {
    KB_TRY(Store::create_overwrite(at, kDeflate, CatalogMode::Attached));
    return {};
  };
  // Its array file pairs with no catalog file: the old catalog goes after
  // the commit point.
  auto create_overwrite_memory = [](Dir, Dir at) -> Result<void> {
    KB_TRY(Store::create_overwrite(at, kDeflate, CatalogMode::Memory));
    return {};
  };
  auto compact = [](Dir, Dir at) -> Result<void> {
    Store s = KB_TRY(Store::open(at, false, CatalogMode::Attached));
    KB_TRY(s.compact());
    return {};
  };
  auto persist_arrays = [](Dir dir, Dir at) -> Result<void> {
    Store s = KB_TRY(Store::open(source(dir), false, CatalogMode::Attached));
    return s.persist_arrays_to(at);
  };
  // Latin-1 bytes: the catalog is "metadata.sqlite", the temporaries take
  // the fallback names.
  const std::string latin1 = "r\xe9sultats.h5";
  std::vector<Scenario> out{
      {"create", nothing, create, "absent", "rows []"},
      {"create_memory_catalog", nothing,
       [](Dir, Dir at) -> Result<void> {
         KB_TRY(Store::create(at, false, kDeflate, CatalogMode::Memory));
         return {};
       },
       "absent", "arrays"},
      {"create_overwrite", with_target, create_overwrite, "rows [old-a,old-b]", "rows []"},
      {"create_overwrite_memory_catalog", with_target, create_overwrite_memory,
       "rows [old-a,old-b]", "arrays"},
      // The catalog's name is a link into another folder: the deletion of
      // its target leaves the link leading nowhere, and the file opens
      // without a catalog through it.
      {"create_overwrite_memory_catalog_through_a_catalog_link",
       [](Dir dir, Dir at) {
         make_store(at, {"old-a", "old-b"});
         fs::create_directory(dir / "cats");
         fs::rename(catalog_path_for(at), dir / "cats" / "t.sqlite");
         fs::create_symlink("cats/t.sqlite", catalog_path_for(at));
       },
       create_overwrite_memory, "rows [old-a,old-b]", "arrays"},
      // A file from before stamps, without its catalog: a read-write open
      // makes the catalog.
      {"open_makes_the_missing_catalog", [](Dir, Dir at) { make_file_from_before_stamps(at); },
       [](Dir, Dir at) -> Result<void> {
         KB_TRY(Store::open(at, false, CatalogMode::Attached));
         return {};
       },
       "rows []", "rows []"},
      {"persist_to_free", with_source, persist, "absent", "rows [src]"},
      {"persist_to_over_store", with_both, persist, "rows [old-a,old-b]", "rows [src]"},
      {"persist_arrays_to_free", with_source, persist_arrays, "absent", "arrays"},
      {"persist_arrays_to_over_arrays_only",
       [](Dir dir, Dir at) {
         make_store(source(dir), {"src"});
         make_arrays_only(dir, at);
       },
       persist_arrays, "arrays", "arrays"},
      {"open_copy", with_source,
       [](Dir dir, Dir at) -> Result<void> {
         KB_TRY(Store::open_copy(source(dir), at, CatalogMode::Attached));
         return {};
       },
       "absent", "rows [src]"},
      {"open_without_catalog", make_arrays_only,
       [](Dir, Dir at) -> Result<void> {
         KB_TRY(Store::open_without_catalog(at, CatalogMode::Attached));
         return {};
       },
       "arrays", "rows []"},
      {"compact", with_target, compact, "rows [old-a,old-b]", "rows [old-a,old-b]"},
      // Something to reclaim: the repacked file differs from the old one.
      {"compact_after_a_removal",
       [](Dir, Dir at) {
         Store store = must(Store::create(at, false, kDeflate, CatalogMode::Attached));
         add(store, "old-a", {1, 2, 3});
         remove_row(store, add(store, "gone", {7, 8, 9, 10}).id);
         add(store, "old-b", {11, 12, 13});
       },
       compact, "rows [old-a,old-b]", "rows [old-a,old-b]"},
      // The catalog file beside the array file is the saved state: the
      // repacked file keeps what it names and its stamp.
      {"compact_memory_catalog", with_target,
       [](Dir, Dir at) -> Result<void> {
         Store s = KB_TRY(Store::open(at, false, CatalogMode::Memory));
         KB_TRY(add_series(s, series("mem", {5, 6})));
         KB_TRY(s.compact());
         return {};
       },
       "rows [old-a,old-b]", "rows [old-a,old-b]"},
      {"persist_catalog", with_target,
       [](Dir, Dir at) -> Result<void> {
         Store s = KB_TRY(Store::open(at, false, CatalogMode::Memory));
         KB_TRY(add_series(s, series("mem", {5, 6})));
         return s.persist_catalog();
       },
       "rows [old-a,old-b]", "rows [mem,old-a,old-b]"},
      {"persist_catalog_of_memory_created", make_arrays_only,
       [](Dir, Dir at) -> Result<void> {
         Store s = KB_TRY(Store::open_without_catalog(at, CatalogMode::Memory));
         KB_TRY(add_series(s, series("mem", {5, 6})));
         return s.persist_catalog();
       },
       "arrays", "rows [mem]"},
      // What stopped calls leave beside a store, which the replacing call
      // completes (or sweeps) when it takes the path: a mark beside the
      // array file's own catalog, which deletes nothing; the kept catalog
      // of a persist_catalog stopped before its commit point, which a
      // read-write open adopts; a persist stopped after its commit point.
      {"persist_to_over_a_mark_beside_its_own_catalog",
       [with_source](Dir dir, Dir at) {
         with_source(dir, at);
         with_mark_beside_own_catalog(dir, at);
       },
       persist, "rows [a,b,c,d]", "rows [src]"},
      {"create_overwrite_over_a_stopped_persist_catalog", with_stopped_persist_catalog,
       create_overwrite, "rows [a,b,c]", "rows []"},
      {"create_overwrite_memory_catalog_over_a_switch_past_its_commit", with_switch_past_its_commit,
       create_overwrite_memory, "rows [t]", "arrays"},
      {"persist_onto_own_file", with_target,
       [](Dir, Dir at) -> Result<void> {
         Store s = KB_TRY(Store::open(at, false, CatalogMode::Memory));
         KB_TRY(add_series(s, series("mem", {5, 6})));
         return s.persist_to(at);
       },
       "rows [old-a,old-b]", "rows [mem,old-a,old-b]"},
  };
  const std::vector<Scenario> not_utf8{
      {"not_utf8_create", nothing, create, "absent", "rows []", latin1},
      {"not_utf8_create_overwrite", with_target, create_overwrite, "rows [old-a,old-b]", "rows []",
       latin1},
      {"not_utf8_create_overwrite_memory_catalog", with_target, create_overwrite_memory,
       "rows [old-a,old-b]", "arrays", latin1},
      {"not_utf8_persist_to_free", with_source, persist, "absent", "rows [src]", latin1},
      {"not_utf8_persist_to_over_store", with_both, persist, "rows [old-a,old-b]", "rows [src]",
       latin1},
      {"not_utf8_compact", with_target, compact, "rows [old-a,old-b]", "rows [old-a,old-b]",
       latin1},
  };
  out.insert(out.end(), not_utf8.begin(), not_utf8.end());
  return out;
}

// Whether a failed call's error says that the new store may stand.
bool says_new_may_stand(const std::string& message) {
  return message.find("in place") != std::string::npos ||
         message.find("in doubt") != std::string::npos ||
         message.find("may or may not") != std::string::npos;
}

// The names in the folder of a temporary of any call ("....persist-<hex>",
// "....repack-<hex>", with their side files) and of a record of temporaries
// ("<array>.persist-pending"), which a call that returned leaves only
// beside a temporary that stays, and a read-write open that swept never.
std::vector<std::string> temporaries_in(const fs::path& dir) {
  // The record's form, as its one name function makes it: "<array>" + this.
  const std::string record = temporaries_record_path("a").string().substr(1);
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(record) || name.find(".persist-") != std::string::npos ||
        name.find(".repack-") != std::string::npos) {
      out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool takes_space(file_io::Op op) {
  return op == file_io::Op::Write || op == file_io::Op::Open || op == file_io::Op::Truncate;
}

class StoreSwitchStops : public ::testing::TestWithParam<Scenario> {};

TEST_P(StoreSwitchStops, LeaveTheOldStoreOrTheNewOne) {
  const Scenario& sc = GetParam();
  std::vector<file_io::Op> ops;
  {
    TempDir dir;
    sc.setup(dir.path(), dir / sc.target_name);
    ASSERT_EQ(what_stands(dir / sc.target_name), sc.before);
    // what_stands opened the store: set up again for the dry run.
    TempDir dry;
    sc.setup(dry.path(), dry / sc.target_name);
    Stopper counter(Stopper::How::Count, -1, 0);
    {
      ObserverScope scope(&counter);
      must(sc.run(dry.path(), dry / sc.target_name));
    }
    ops = counter.ops();
    ASSERT_EQ(what_stands(dry / sc.target_name), sc.after);
    EXPECT_EQ(temporaries_in(dry.path()), std::vector<std::string>{});
  }
  ASSERT_FALSE(ops.empty());
  // Writes of the array file's content are many and alike: a sample of
  // them keeps the table short; every other call is stopped at.
  std::vector<long> moments;
  long writes = 0;
  for (long i = 0; i < static_cast<long>(ops.size()); ++i) {
    if (ops[i] == file_io::Op::Write && (writes++ % 8) != 0) continue;
    moments.push_back(i);
  }
  std::vector<std::string> faults;
  std::set<std::string> judged;  // the shapes of state the second judge saw
  TempDir scratch;
  for (const long at : moments) {
    struct Mode {
      Stopper::How how;
      int error;
    };
    std::vector<Mode> modes{{Stopper::How::Fail, EIO}, {Stopper::How::Kill, 0}};
    if (takes_space(ops[at])) modes.push_back({Stopper::How::Fail, ENOSPC});
    for (const Mode mode : modes) {
      TempDir dir;
      const fs::path at_target = dir / sc.target_name;
      sc.setup(dir.path(), at_target);
      const testing_child::ChildRun child = testing_child::run_in_child(
          [&]() -> std::string {
            Stopper stopper(mode.how, at, mode.error);
            ObserverScope scope(&stopper);
            const Result<void> outcome = sc.run(dir.path(), at_target);
            return outcome ? std::string("returned") : "failed: " + outcome.error().message();
          },
          End::Exit, std::chrono::seconds(60));
      const std::string label =
          fmt::format("{} at call {} ({}), {}", sc.name, at, static_cast<int>(ops[at]),
                      mode.how == Stopper::How::Kill ? "killed"
                                                     : (mode.error == EIO ? "EIO" : "ENOSPC"));
      if (child.timed_out) {
        faults.push_back(label + ": hung");
        continue;
      }
      const bool killed = mode.how == Stopper::How::Kill && WIFSIGNALED(child.status);
      // Every other call made first, each on a copy of the state as the
      // stop left it (once for each shape of state).
      for (const std::string& f :
           next_calls::judge(dir.path(), sc.target_name, scratch / "next", &judged, true)) {
        faults.push_back(fmt::format("{}, then {}", label, f));
      }
      const std::string stands = what_stands(at_target);
      bool fine = false;
      if (killed) {
        fine = stands == sc.before || stands == sc.after;
      } else if (child.output == "returned") {
        fine = stands == sc.after;
      } else if (child.output.starts_with("failed: ")) {
        fine = stands == sc.before || (says_new_may_stand(child.output) && stands == sc.after);
      }
      if (!fine) {
        faults.push_back(fmt::format("{}: the call {}, then the path holds {}", label,
                                     killed ? "was killed" : child.output, stands));
        continue;
      }
      // A path left without a store is a clean path.
      if (stands == "absent") {
        Result<Store> created = Store::create(at_target, false, kDeflate, CatalogMode::Attached);
        if (!created) {
          faults.push_back(fmt::format("{}: a create after it failed: {}", label,
                                       created.error().message()));
        }
      }
      // What took the path (the open that looked, the open_without_catalog
      // of a file without a catalog, the create) deleted every temporary.
      if (const std::vector<std::string> left = temporaries_in(dir.path()); !left.empty()) {
        faults.push_back(fmt::format("{}: left {} after {}", label, fmt::join(left, ", "), stands));
      }
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " of the stops went wrong:\n"
                              << fmt::format("{}", fmt::join(faults, "\n"));
}

INSTANTIATE_TEST_SUITE_P(Calls, StoreSwitchStops, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrelbay

namespace kestrelbay {
namespace {

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Names that are another store's files, beside a store X (and a store
// named "Y.sqlite", whose name is the catalog's of a store Y): every call
// that makes a store's files is refused at them before anything is
// written, and both stores stay as they were.
TEST(StoreSwitchNames, ACallNeverMakesAStoreOverAnotherStoresFiles) {
  const char* names[] = {"X.sqlite", "X-journal", "X.sqlite-wal", "X.sqlite-shm", "X.sqlite-journal",
                         "Y"};
  using Call = std::function<Result<void>(const fs::path& dir, const fs::path& at)>;
  const std::vector<std::pair<std::string, Call>> calls{
      {"create",
       [](const fs::path&, const fs::path& at) -> Result<void> {
         KB_TRY(Store::create(at, false, kDeflate, CatalogMode::Attached));
         return {};
       }},
      {"create_overwrite",
       [](const fs::path&, const fs::path& at) -> Result<void> {
         KB_TRY(Store::create_overwrite(at, kDeflate, CatalogMode::Attached));
         return {};
       }},
      {"persist_to",
       [](const fs::path& dir, const fs::path& at) -> Result<void> {
         Store s = KB_TRY(Store::open(source(dir), false, CatalogMode::Attached));
         return s.persist_to(at);
       }},
      {"persist_arrays_to",
       [](const fs::path& dir, const fs::path& at) -> Result<void> {
         Store s = KB_TRY(Store::open(source(dir), false, CatalogMode::Attached));
         return s.persist_arrays_to(at);
       }},
      {"open_copy",
       [](const fs::path& dir, const fs::path& at) -> Result<void> {
         KB_TRY(Store::open_copy(source(dir), at, CatalogMode::Attached));
         return {};
       }},
  };
  for (const char* name : names) {
    for (const auto& [call_name, call] : calls) {
      SCOPED_TRACE(fmt::format("{} at {}", call_name, name));
      TempDir dir;
      make_store(dir / "X", {"x"});
      make_store(dir / "Y.sqlite", {"y"});
      make_store(source(dir.path()), {"src"});
      const std::vector<std::string> before = listing(dir.path());
      const Result<void> outcome = call(dir.path(), dir / name);
      ASSERT_FALSE(outcome.has_value());
      const auto* io = outcome.error().get_if<error::Io>();
      ASSERT_NE(io, nullptr) << outcome.error().message();
      EXPECT_EQ(io->failure.code, EEXIST) << outcome.error().message();
      EXPECT_NE(io->failure.description.find("of the store at"), std::string::npos)
          << io->failure.description;
      EXPECT_EQ(listing(dir.path()), before);
      EXPECT_EQ(what_stands(dir / "X"), "rows [x]");
      EXPECT_EQ(what_stands(dir / "Y.sqlite"), "rows [y]");
    }
  }
}

// A store whose side-file names are another store's array file (named so
// by hand, or before such names were refused) is refused where its open
// would roll that file back, remove it or write it as its own: the other
// store stays whole.
TEST(StoreSwitchNames, AnOpenNeverTakesAnotherStoreForItsJournalOrLog) {
  struct Case {
    const char* side;
    bool read_only_refused;  // SQLite writes the log index of a read-only open too
  };
  for (const Case c : {Case{"X-journal", false}, Case{"X.sqlite-wal", true},
                       Case{"X.sqlite-shm", true}}) {
    SCOPED_TRACE(c.side);
    TempDir dir;
    make_store(dir / "X", {"x"});
    make_store(dir / "other", {"o"});
    fs::rename(dir / "other", dir / c.side);
    fs::rename(dir / "other.sqlite", catalog_path_for(dir / c.side));
    const std::string side_bytes = read_file(dir / c.side);
    for (const bool read_only : {false, true}) {
      Result<Store> opened = Store::open(dir / "X", read_only, CatalogMode::Attached);
      if (read_only && !c.read_only_refused) {
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        EXPECT_EQ(row_names(*opened), std::vector<std::string>{"x"});
        continue;
      }
      ASSERT_FALSE(opened.has_value());
      EXPECT_NE(opened.error().message().find(display_path(dir / c.side)), std::string::npos)
          << opened.error().message();
    }
    EXPECT_EQ(read_file(dir / c.side), side_bytes);
    EXPECT_EQ(what_stands(dir / c.side), "rows [o]");
  }
}

// Every file under `dir` but the source store's: a link's target, a
// directory's mark, or the bytes.
std::map<std::string, std::string> tree_state(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().native().starts_with(source(dir).filename().native())) continue;
    const std::string name = fs::relative(entry.path(), dir).native();
    if (entry.is_symlink()) out[name] = "-> " + fs::read_symlink(entry.path()).native();
    else if (entry.is_directory()) out[name] = "<dir>";
    else out[name] = read_file(entry.path());
  }
  return out;
}

void relink(const fs::path& link, const fs::path& to) {
  fs::remove(link);
  fs::create_symlink(to, link);
}

std::string catalog_stamp_of(const fs::path& catalog) {
  sqlite::Connection db = must(sqlite::Connection::open_path(catalog, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI));
  sqlite::Statement s = must(db.prepare("SELECT generation FROM catalog_identity"));
  EXPECT_TRUE(must(s.step()));
  return std::string(s.column_text(0));
}

void restamp_catalog(const fs::path& catalog, const std::string& stamp) {
  sqlite::Connection db = must(sqlite::Connection::open_path(catalog, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI));
  must(db.execute_batch(fmt::format("UPDATE catalog_identity SET generation = '{}'", stamp)));
}

using PlaceCall = std::function<Result<void>(const fs::path& dir, const fs::path& at)>;
struct Placing {
  std::string label;
  PlaceCall run;
  bool replaces;  // else it makes a store only where none is
};

std::vector<Placing> placing_calls() {
  auto create = [](bool overwrite, CatalogMode mode) -> PlaceCall {
    return [=](const fs::path&, const fs::path& at) -> Result<void> {
      if (overwrite) KB_TRY(Store::create_overwrite(at, kDeflate, mode));
      else KB_TRY(Store::create(at, false, kDeflate, mode));
      return {};
    };
  };
  auto from_source = [](bool arrays_only) -> PlaceCall {
    return [=](const fs::path& dir, const fs::path& at) -> Result<void> {
      Store s = KB_TRY(Store::open(source(dir), false, CatalogMode::Attached));
      return arrays_only ? s.persist_arrays_to(at) : s.persist_to(at);
    };
  };
  return {
      {"create_overwrite", create(true, CatalogMode::Attached), true},
      {"create_overwrite, the catalog in memory", create(true, CatalogMode::Memory), true},
      {"persist_to", from_source(false), true},
      {"persist_to from memory",
       [](const fs::path&, const fs::path& at) -> Result<void> {
         Store s = KB_TRY(Store::create(std::nullopt, true, kDeflate, CatalogMode::Memory));
         KB_TRY(add_series(s, series("m", {1, 2})));
         return s.persist_to(at);
       },
       true},
      {"persist_arrays_to", from_source(true), false},
      {"create", create(false, CatalogMode::Attached), false},
      {"open_copy",
       [](const fs::path& dir, const fs::path& at) -> Result<void> {
         KB_TRY(Store::open_copy(source(dir), at, CatalogMode::Attached));
         return {};
       },
       false},
  };
}

// A target whose two names lead, through links, to files of two different
// stores, or to one half of a store whose other half lies elsewhere. Every
// call that would swap a file in at either is refused with both files named,
// before anything changes; every store opens as it was once the mistaken
// link is mended. The halves are told by what they are (their stamps), not
// by the names that lead to them.
TEST(StoreSwitchNames, NoCallReplacesAHalfOfAnotherStoreThatALinkLeadsTo) {
  struct Form {
    std::string label;
    // Makes the stores under `dir`; the target.
    std::function<fs::path(const fs::path& dir)> make;
    std::vector<std::pair<std::string, std::string>> stores;  // path under dir, what stands
    std::function<void(const fs::path& dir)> mend = [](const fs::path&) {};
  };
  // X in A/, its catalog kept in cats/ (or its array file too in arr/).
  auto x_apart = [](const fs::path& dir, bool array_too) {
    for (const char* sub : {"A", "arr", "cats"}) fs::create_directory(dir / sub);
    const fs::path x = array_too ? dir / "arr" / "X.h5" : dir / "A" / "X.h5";
    make_store(x, {"x"});
    fs::rename(catalog_path_for(x), dir / "cats" / "X.sqlite");
    if (array_too) fs::create_symlink("../arr/X.h5", dir / "A" / "X.h5");
    fs::create_symlink("../cats/X.sqlite", dir / "A" / "X.h5.sqlite");
  };
  // Y in A/, one of its halves moved away (to arr/ or cats/) and its name
  // linked to X's same half instead.
  auto y_linked_into_x = [&](const fs::path& dir, bool array_half) {
    x_apart(dir, array_half);
    make_store(dir / "A" / "Y.h5", {"y"});
    const fs::path name = dir / "A" / (array_half ? "Y.h5" : "Y.h5.sqlite");
    fs::rename(name, array_half ? dir / "arr" / "Y.h5" : dir / "cats" / "Y.sqlite");
    fs::create_symlink(array_half ? "../arr/X.h5" : "../cats/X.sqlite", name);
    return dir / "A" / "Y.h5";
  };
  const std::vector<Form> forms{
      {"A/Y.h5.sqlite -> X's catalog, no A/Y.h5",
       [&](const fs::path& dir) {
         x_apart(dir, false);
         fs::create_symlink("../cats/X.sqlite", dir / "A" / "Y.h5.sqlite");
         return dir / "A" / "Y.h5";
       },
       {{"A/X.h5", "rows [x]"}}},
      {"A/Y.h5.sqlite -> X's catalog, beside Y's array file",
       [&](const fs::path& dir) { return y_linked_into_x(dir, false); },
       {{"A/X.h5", "rows [x]"}, {"A/Y.h5", "rows [y]"}},
       [](const fs::path& dir) { relink(dir / "A" / "Y.h5.sqlite", "../cats/Y.sqlite"); }},
      {"A/Y.h5 -> X's array file, beside Y's catalog",
       [&](const fs::path& dir) { return y_linked_into_x(dir, true); },
       {{"A/X.h5", "rows [x]"}, {"A/Y.h5", "rows [y]"}},
       [](const fs::path& dir) { relink(dir / "A" / "Y.h5", "../arr/Y.h5"); }},
      {"A/Y.h5 -> X's array file, beside a lone claim",
       [&](const fs::path& dir) {
         x_apart(dir, true);
         fs::create_symlink("../arr/X.h5", dir / "A" / "Y.h5");
         std::ofstream(dir / "A" / "Y.h5.sqlite").flush();
         return dir / "A" / "Y.h5";
       },
       {{"A/X.h5", "rows [x]"}}},
      {"crossed: X.h5.sqlite -> Ycat.sqlite, Y.h5.sqlite -> Xcat.sqlite",
       [](const fs::path& dir) {
         for (const char* name : {"X", "Y"}) {
           make_store(dir / fmt::format("{}.h5", name), {name});
           fs::rename(dir / fmt::format("{}.h5.sqlite", name), dir / fmt::format("{}cat.sqlite", name));
         }
         fs::create_symlink("Ycat.sqlite", dir / "X.h5.sqlite");
         fs::create_symlink("Xcat.sqlite", dir / "Y.h5.sqlite");
         return dir / "Y.h5";
       },
       {{"X.h5", "rows [X]"}, {"Y.h5", "rows [Y]"}},
       [](const fs::path& dir) {
         relink(dir / "X.h5.sqlite", "Xcat.sqlite");
         relink(dir / "Y.h5.sqlite", "Ycat.sqlite");
       }},
      // Plain files at Y's own names, but the catalog is X's too: a
      // second hard link leads X's catalog name to it.
      {"X.h5.sqlite and Y.h5.sqlite one file, X's catalog at Y's catalog name",
       [](const fs::path& dir) {
         make_store(dir / "X.h5", {"x"});
         make_store(dir / "Y.h5", {"y"});
         fs::rename(dir / "Y.h5.sqlite", dir / "Ycat.sqlite");
         fs::rename(dir / "X.h5.sqlite", dir / "Y.h5.sqlite");
         fs::create_hard_link(dir / "Y.h5.sqlite", dir / "X.h5.sqlite");
         return dir / "Y.h5";
       },
       {{"X.h5", "rows [x]"}, {"Y.h5", "rows [y]"}},
       [](const fs::path& dir) {
         fs::remove(dir / "X.h5.sqlite");
         fs::rename(dir / "Y.h5.sqlite", dir / "X.h5.sqlite");
         fs::rename(dir / "Ycat.sqlite", dir / "Y.h5.sqlite");
       }},
  };
  for (const Form& form : forms) {
    for (const Placing& call : placing_calls()) {
      SCOPED_TRACE(fmt::format("{}: {}", form.label, call.label));
      TempDir tmp;
      const fs::path dir = fs::canonical(tmp.path());
      make_store(source(dir), {"src"});
      const fs::path at = form.make(dir);
      const StoreFiles files = resolve_store_files(at);
      const auto before = tree_state(dir);
      const Result<void> outcome = call.run(dir, at);
      ASSERT_FALSE(outcome.has_value());
      if (call.replaces) {
        const auto* io = outcome.error().get_if<error::Io>();
        ASSERT_NE(io, nullptr) << outcome.error().message();
        const std::string& text = io->failure.description;
        for (const fs::path& half : {files.array, files.catalog}) {
          EXPECT_NE(text.find(display_path(half)), std::string::npos) << half << ": " << text;
        }
        EXPECT_NE(text.find("nothing was replaced"), std::string::npos) << text;
      }
      EXPECT_EQ(tree_state(dir), before);
      form.mend(dir);
      for (const auto& [store, stands] : form.stores) EXPECT_EQ(what_stands(dir / store), stands) << store;
    }
  }
}

// A store whose catalog was put back from a backup made before the store
// was replaced: two plain files at the store's own names whose stamps
// differ. The path.
fs::path with_restored_catalog(const fs::path& at) {
  make_store(at, {"old"});
  const fs::path backup = at.parent_path() / "backup.sqlite";
  fs::copy_file(catalog_path_for(at), backup);
  {
    Store replaced = must(Store::create_overwrite(at, kDeflate, CatalogMode::Attached));
    add(replaced, "t", {1, 2, 3});
  }
  fs::rename(backup, catalog_path_for(at));
  return at;
}

// What a replacing call still replaces: the two halves of one store, also
// when links join them from two folders; a store whose switch stopped after
// its commit point (its array file's own catalog waiting beside the old
// one, named by its stamp); a damaged store at its own names; the remains
// of a store at its own name.
TEST(StoreSwitchNames, TheHalvesOfOneStoreAreReplacedWhole) {
  struct Form {
    std::string label;
    std::function<fs::path(const fs::path& dir)> make;
  };
  const std::vector<Form> forms{
      {"halves in two folders, joined by links",
       [](const fs::path& dir) {
         for (const char* sub : {"A", "arr", "cats"}) fs::create_directory(dir / sub);
         make_store(dir / "arr" / "X.h5", {"x"});
         fs::rename(dir / "arr" / "X.h5.sqlite", dir / "cats" / "X.sqlite");
         fs::create_symlink("../arr/X.h5", dir / "A" / "X.h5");
         fs::create_symlink("../cats/X.sqlite", dir / "A" / "X.h5.sqlite");
         return dir / "A" / "X.h5";
       }},
      {"a switch stopped after its commit point",
       [](const fs::path& dir) {
         with_switch_past_its_commit(dir, dir / "T.h5");
         return dir / "T.h5";
       }},
      {"a damaged catalog beside the array file",
       [](const fs::path& dir) {
         make_store(dir / "T.h5", {"t"});
         std::ofstream(dir / "T.h5.sqlite", std::ios::trunc) << std::string("SQLite format 3\0", 16) << "damaged";
         return dir / "T.h5";
       }},
      {"a catalog without its array file",
       [](const fs::path& dir) {
         make_store(dir / "T.h5", {"t"});
         fs::remove(dir / "T.h5");
         return dir / "T.h5";
       }},
      // Both plain files at the store's own names, of one link each: the
      // store the path names, whatever their stamps say.
      {"a catalog restored from a backup of an earlier store",
       [](const fs::path& dir) { return with_restored_catalog(dir / "T.h5"); }},
  };
  for (const Form& form : forms) {
    for (const Placing& call : placing_calls()) {
      if (!call.replaces) continue;
      SCOPED_TRACE(fmt::format("{}: {}", form.label, call.label));
      TempDir tmp;
      const fs::path dir = fs::canonical(tmp.path());
      make_store(source(dir), {"src"});
      const fs::path at = form.make(dir);
      const Result<void> outcome = call.run(dir, at);
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
      if (call.label.find("in memory") != std::string::npos) continue;
      EXPECT_EQ(what_stands(at), call.label == "persist_to"             ? "rows [src]"
                                 : call.label == "persist_to from memory" ? "rows [m]"
                                                                          : "rows []");
    }
  }
}

// A store whose catalog lives in memory, its catalog's name made a link to
// another store's catalog: persist_catalog, which swaps a catalog in there,
// is refused by that catalog's stamp, and the other store stays whole.
TEST(StoreSwitchNames, PersistCatalogNeverReplacesAnotherStoresCatalogThatItsNameLeadsTo) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  make_store(dir / "X.h5", {"x"});
  Store y = must(Store::create(dir / "Y.h5", false, kDeflate, CatalogMode::Memory));
  must(add_series(y, series("y", {1, 2})));
  fs::create_symlink("X.h5.sqlite", dir / "Y.h5.sqlite");
  const auto before = tree_state(dir);
  const Result<void> outcome = y.persist_catalog();
  ASSERT_FALSE(outcome.has_value());
  const auto* io = outcome.error().get_if<error::Io>();
  ASSERT_NE(io, nullptr) << outcome.error().message();
  EXPECT_NE(io->failure.description.find("are not the two halves of one store"), std::string::npos)
      << io->failure.description;
  EXPECT_EQ(tree_state(dir), before);
  EXPECT_EQ(what_stands(dir / "X.h5"), "rows [x]");
  // Once the link is gone, the catalog is made for Y.
  fs::remove(dir / "Y.h5.sqlite");
  must(y.persist_catalog());
  EXPECT_EQ(row_names(y), std::vector<std::string>{"y"});
}

// A catalog put back from a backup at the catalog's own name while the
// store is open with its catalog in memory: a plain file there is the
// store's half, whatever its stamp, and persist_catalog replaces it.
TEST(StoreSwitchNames, PersistCatalogReplacesAPlainCatalogAtItsOwnName) {
  TempDir tmp;
  const fs::path at = fs::canonical(tmp.path()) / "X.h5";
  make_store(at, {"old"});
  const fs::path backup = tmp / "backup.sqlite";
  fs::copy_file(catalog_path_for(at), backup);
  {
    Store replaced = must(Store::create_overwrite(at, kDeflate, CatalogMode::Attached));
    add(replaced, "t", {1, 2, 3});
  }
  Store store = must(Store::open(at, false, CatalogMode::Memory));
  must(add_series(store, series("mem", {5, 6})));
  fs::rename(backup, catalog_path_for(at));
  const Result<void> persisted = store.persist_catalog();
  ASSERT_TRUE(persisted.has_value()) << persisted.error().message();
  must(store.close());
  EXPECT_EQ(what_stands(at), "rows [mem,t]");
}

// A folder at a name that a file of the store at the target takes: no call
// moves it aside or deletes it.
TEST(StoreSwitchNames, AFolderAtANameOfTheStoresFilesIsRefusedAndStays) {
  for (const char* name : {"T.h5", "T.h5-journal", "T.h5.sqlite-wal", "T.h5.sqlite-shm",
                           "T.h5.sqlite-journal"}) {
    for (const bool store_there : {false, true}) {
      if (store_there && name == std::string("T.h5")) continue;
      for (const Placing& call : placing_calls()) {
        SCOPED_TRACE(fmt::format("{}{}: {}", name, store_there ? " beside a store" : "", call.label));
        TempDir tmp;
        const fs::path dir = fs::canonical(tmp.path());
        make_store(source(dir), {"src"});
        if (store_there) make_store(dir / "T.h5", {"t"});
        fs::create_directory(dir / name);
        std::ofstream(dir / name / "mine") << "mine";
        const auto before = tree_state(dir);
        const Result<void> outcome = call.run(dir, dir / "T.h5");
        ASSERT_FALSE(outcome.has_value());
        const auto* io = outcome.error().get_if<error::Io>();
        ASSERT_NE(io, nullptr) << outcome.error().message();
        EXPECT_TRUE(io->failure.description.starts_with(
            fmt::format("{}, the name of", display_path(dir / name))))
            << io->failure.description;
        EXPECT_EQ(tree_state(dir), before);
        if (store_there) {
          fs::rename(dir / name, dir / "kept");
          EXPECT_EQ(what_stands(dir / "T.h5"), "rows [t]");
        }
      }
    }
  }
}

// A call that writes no catalog (a create whose catalog lives in memory, an
// arrays-only persist), onto a free path or over a store.
struct NoCatalogCase {
  const char* label;
  std::function<void(const fs::path& dir)> setup;
  std::function<Result<void>(const fs::path& dir)> run;
};

std::vector<NoCatalogCase> no_catalog_cases() {
  auto create_memory = [](const fs::path& dir) -> Result<void> {
    KB_TRY(Store::create(target(dir), false, kDeflate, CatalogMode::Memory));
    return {};
  };
  auto overwrite_memory = [](const fs::path& dir) -> Result<void> {
    KB_TRY(Store::create_overwrite(target(dir), kDeflate, CatalogMode::Memory));
    return {};
  };
  auto persist_arrays = [](const fs::path& dir) -> Result<void> {
    Store s = KB_TRY(Store::open(source(dir), false, CatalogMode::Attached));
    return s.persist_arrays_to(target(dir));
  };
  auto with_source = [](const fs::path& dir) { make_store(source(dir), {"src"}); };
  return {
      {"a create with its catalog in memory", [](const fs::path&) {}, create_memory},
      {"a replacing create with its catalog in memory, over a store",
       [](const fs::path& dir) { make_store(target(dir), {"old"}); }, overwrite_memory},
      {"a replacing create with its catalog in memory, over a catalog alone",
       [](const fs::path& dir) {
         make_store(target(dir), {"old"});
         fs::remove(target(dir));
       },
       overwrite_memory},
      {"persist_arrays_to", with_source, persist_arrays},
  };
}

// The store it leaves is its array file alone, which open_without_catalog
// opens (and a read-write open finds without a catalog).
TEST(StoreSwitchNoCatalog, LeavesTheArrayFileAlone) {
  for (const NoCatalogCase& c : no_catalog_cases()) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    c.setup(dir.path());
    must(c.run(dir.path()));
    std::vector<std::string> left = listing(dir.path());
    std::erase_if(left, [](const std::string& name) { return name.starts_with("s.h5"); });
    EXPECT_EQ(left, std::vector<std::string>{"t.h5"});
    EXPECT_EQ(what_stands(target(dir.path())), "arrays");
  }
}

// Fails the deletion of the file at `path`.
class FailTheUnlinkOf : public file_io::Observer {
 public:
  explicit FailTheUnlinkOf(fs::path path) : path_(std::move(path)) {}
  int before(const file_io::Call& call) override {
    return call.op == file_io::Op::Unlink && call.path != nullptr && fs::path(call.path) == path_
               ? EIO
               : 0;
  }

 private:
  fs::path path_;
};

// A replacing create with its catalog in memory that failed to delete the
// replaced store's catalog after its commit point: a create says which file
// is which after its refusal's words; the open that deletes that catalog
// says so, and that open_without_catalog opens the array file.
TEST(StoreSwitchNoCatalog, SaysWhichFileIsWhichAfterTheReplacedCatalogStayed) {
  const std::string part_words =
      "creating one there would discard its arrays while leaving its catalog in place, which "
      "reopens as a store whose every array is missing. Open it instead, or create it with the "
      "explicit replacing form if you meant to discard it";
  for (const CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
    TempDir dir;
    const fs::path at = target(dir.path());
    make_store(at, {"old"});
    const fs::path catalog = fs::canonical(catalog_path_for(at));
    {
      FailTheUnlinkOf fail(catalog);
      ObserverScope scope(&fail);
      ASSERT_FALSE(Store::create_overwrite(at, kDeflate, CatalogMode::Memory).has_value());
    }
    ASSERT_TRUE(fs::exists(catalog));
    const Result<Store> created = Store::create(at, false, kDeflate, CatalogMode::Attached);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().kind(), CoreError::Kind::StoreExists);
    EXPECT_EQ(created.error().message(),
              fmt::format("a store already exists at {}; {}. Here the array file {} is the new one "
                          "of a replacing call whose catalog stays in memory, which stopped before "
                          "it deleted the catalog {} of the store it replaced: that catalog is not "
                          "this array file's; a read-write open deletes it, and "
                          "open_without_catalog then opens the array file",
                          display_path(at), part_words, display_path(fs::canonical(at)),
                          display_path(catalog)));
    const Result<Store> opened = Store::open(at, false, mode);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), mode == CatalogMode::Attached
                                         ? CoreError::Kind::MismatchedArtifact
                                         : CoreError::Kind::Sqlite);
    const std::string text = opened.error().message();
    EXPECT_NE(text.find(fmt::format("o catalog file is at {}: this open deleted the catalog there, "
                                    "which was that of the store an interrupted replacing call "
                                    "replaced with the array file {}",
                                    display_path(catalog), display_path(fs::canonical(at)))),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("open_without_catalog opens the array file with a new, empty catalog"))
        << text;
    EXPECT_FALSE(fs::exists(catalog));
    EXPECT_EQ(what_stands(at), "arrays");
  }
}

// The open of two plain halves whose stamps differ (a catalog put back
// from a backup) keeps its kind and words, and says the two ways on:
// replace the store, or move the catalog away and open the array file
// without it.
TEST(StoreSwitchNames, AnOpenOfARestoredCatalogSaysHowToGoOn) {
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    TempDir tmp;
    const fs::path at = with_restored_catalog(fs::canonical(tmp.path()) / "X.h5");
    const Result<Store> opened = Store::open(at, read_only, CatalogMode::Attached);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), CoreError::Kind::MismatchedArtifact);
    const std::string text = opened.error().message();
    EXPECT_TRUE(text.starts_with("the HDF5 file and its catalog do not carry the same generation "
                                 "stamp"))
        << text;
    for (const std::string& words :
         {std::string("overwrite=True"), std::string("open_without_catalog"),
          fmt::format("move {} away", display_path(catalog_path_for(at)))}) {
      EXPECT_NE(text.find(words), std::string::npos) << words << ": " << text;
    }
  }
}

}  // namespace
}  // namespace kestrelbay

namespace kestrelbay {
namespace {

// ---- What stopped calls leave beside a store, and the calls that take it ----

// Fails (or kills the process at) the step that puts a new array file at
// `array`: a replacing call's commit point.
class StopAtTheCommit : public file_io::Observer {
 public:
  StopAtTheCommit(fs::path array, bool kill) : array_(std::move(array)), kill_(kill) {}
  int before(const file_io::Call& call) override {
    if (call.op != file_io::Op::Rename || call.to == nullptr || fs::path(call.to) != array_) return 0;
    fired_ = true;
    if (kill_) ::kill(::getpid(), SIGKILL);
    return EIO;
  }
  bool fired() const { return fired_; }

 private:
  fs::path array_;
  bool kill_;
  bool fired_ = false;
};

// Fails the deletion of a switch's mark (or kept catalog) under its own
// name, "<catalog>.persist-<16 hex digits>".
class FailTheMarksDeletion : public file_io::Observer {
 public:
  explicit FailTheMarksDeletion(fs::path catalog)
      : prefix_(persist_temp_path(catalog, "").filename().string()) {}
  int before(const file_io::Call& call) override {
    if (call.op != file_io::Op::Unlink || call.path == nullptr) return 0;
    const std::string name = fs::path(call.path).filename().string();
    if (!name.starts_with(prefix_) || name.size() != prefix_.size() + 16) return 0;
    fired_ = true;
    return EIO;
  }
  bool fired() const { return fired_; }

 private:
  std::string prefix_;
  bool fired_ = false;
};

std::string stamp_of_array_file(const fs::path& at) {
  return must(open_array_file(at, true))->read_catalog_generation().value();
}

// The record of temporaries beside the array file at `at`: a call that
// stops, or leaves a temporary of its own, always leaves it, and without it
// no call looks for what such a call left. Each state below holds it.
void leave_temporaries_record(const fs::path& at) {
  std::ofstream(temporaries_record_path(at)).flush();
}

// The mark of a switch beside the array file's own catalog, of 4 rows: what
// a replacing create whose catalog lives in memory left when it could not
// delete its mark (which kept the record), once a persist_catalog gave the
// store its catalog.
void with_mark_beside_own_catalog(const fs::path&, const fs::path& at) {
  make_store(at, {"a", "b", "c", "d"});
  must(write_no_catalog_mark(
      persist_temp_path(catalog_path_for(at), temp_token_of(stamp_of_array_file(at)))));
  leave_temporaries_record(at);
}

// A persist_catalog of a store whose catalog lived in memory, stopped before
// its commit point: the whole kept catalog (carrying the array file's
// stamp, under a token of its own) and the claim of the catalog's name.
void with_stopped_persist_catalog(const fs::path&, const fs::path& at) {
  make_store(at, {"a", "b", "c"});
  fs::rename(catalog_path_for(at), persist_temp_path(catalog_path_for(at), "0123456789abcdef"));
  std::ofstream(catalog_path_for(at)).flush();
  leave_temporaries_record(at);
}

// A persist_to stopped after its commit point: the new array file beside
// the old catalog, its own catalog waiting under the name of its stamp.
void with_switch_past_its_commit(const fs::path&, const fs::path& at) {
  make_store(at, {"t"});
  const fs::path catalog = catalog_path_for(at);
  fs::copy_file(catalog, persist_temp_path(catalog, temp_token_of(catalog_stamp_of(catalog))));
  restamp_catalog(catalog, std::string(32, '0'));
  leave_temporaries_record(at);
}

// A replacing create whose catalog lives in memory, stopped after its commit
// point: the new array file, the replaced store's catalog and its array
// file (under the temporary name), and the mark.
void with_memory_create_past_its_commit(const fs::path& dir, const fs::path& at) {
  make_store(at, {"old"});
  const fs::path made = dir / "made.h5";
  must(Store::create(made, false, kDeflate, CatalogMode::Memory));
  const std::string token = temp_token_of(stamp_of_array_file(made));
  fs::rename(at, persist_temp_path(at, token));
  fs::rename(made, at);
  must(write_no_catalog_mark(persist_temp_path(catalog_path_for(at), token)));
  leave_temporaries_record(at);
}

// A read-write open that makes the missing catalog of a file from before
// stamps, killed while it wrote that catalog: its claim of the catalog's
// name and the catalog begun under a name of its own.
void with_catalog_making_stopped(const fs::path&, const fs::path& at) {
  make_file_from_before_stamps(at);
  leave_temporaries_record(at);
  std::ofstream(catalog_path_for(at)).flush();
  std::ofstream(persist_temp_path(catalog_path_for(at), "0123456789abcdef")) << "begun";
}

struct LeftState {
  const char* label;
  std::function<void(const fs::path& dir, const fs::path& at)> make;
};

const std::vector<LeftState>& left_states() {
  static const std::vector<LeftState> states{
      {"a mark beside the array file's own catalog", with_mark_beside_own_catalog},
      {"a persist_catalog stopped before its commit point", with_stopped_persist_catalog},
      {"a persist stopped after its commit point", with_switch_past_its_commit},
      {"a create with its catalog in memory stopped after its commit point",
       with_memory_create_past_its_commit},
      {"an open that makes the catalog of a file from before stamps, stopped",
       with_catalog_making_stopped},
  };
  return states;
}

// A mark may delete only a catalog that is not the array file's: beside the
// array file's own catalog it is a leftover. Every call then finds the
// store of 4 rows that the read-write open finds: the calls for an array
// file without a catalog refuse it and leave it.
TEST(StoreSwitchLeftovers, AMarkBesideTheArrayFilesOwnCatalogDeletesNothing) {
  const std::string rows = "rows [a,b,c,d]";
  struct Next {
    const char* label;
    std::function<Result<void>(const fs::path& dir, const fs::path& at)> run;
  };
  const std::vector<Next> calls{
      {"open", [](const fs::path&, const fs::path& at) -> Result<void> {
         KB_TRY(Store::open(at, false, CatalogMode::Attached));
         return {};
       }},
      {"open_without_catalog", [](const fs::path&, const fs::path& at) -> Result<void> {
         KB_TRY(Store::open_without_catalog(at, CatalogMode::Attached));
         return {};
       }},
      {"open_without_catalog, the catalog in memory",
       [](const fs::path&, const fs::path& at) -> Result<void> {
         KB_TRY(Store::open_without_catalog(at, CatalogMode::Memory));
         return {};
       }},
      {"persist_arrays_to", [](const fs::path& dir, const fs::path& at) -> Result<void> {
         Store s = KB_TRY(Store::open(source(dir), false, CatalogMode::Attached));
         return s.persist_arrays_to(at);
       }},
  };
  for (const Next& call : calls) {
    SCOPED_TRACE(call.label);
    TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    make_store(source(dir), {"src"});
    with_mark_beside_own_catalog(dir, target(dir));
    const Result<void> outcome = call.run(dir, target(dir));
    if (call.label == std::string("open")) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind(), CoreError::Kind::StoreExists) << outcome.error().message();
    }
    EXPECT_EQ(what_stands(target(dir)), rows);
  }
}

// The way to that state: a replacing create whose catalog lives in memory
// could not delete its mark (a failure it ignores), and so kept the record
// of temporaries; the persist_catalog that takes the catalog's name after
// it sweeps the mark, a leftover of a call that stopped, and the record.
TEST(StoreSwitchLeftovers, PersistCatalogLeavesNoMarkOfAnEarlierCreate) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  make_store(target(dir), {"old"});
  FailTheMarksDeletion failing(catalog_path_for(target(dir)));
  {
    std::optional<Store> store;
    {
      ObserverScope scope(&failing);
      store.emplace(must(Store::create_overwrite(target(dir), kDeflate, CatalogMode::Memory)));
    }
    ASSERT_TRUE(failing.fired());
    const std::vector<std::string> left = temporaries_in(dir);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left.front(), temporaries_record_path(target(dir)).filename());
    for (const char* name : {"a", "b", "c", "d"}) must(add_series(*store, series(name, {1, 2})));
    must(store->persist_catalog());
  }
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"t.h5", "t.h5.sqlite"}));
  EXPECT_EQ(what_stands(target(dir)), "rows [a,b,c,d]");
}

// Every call that takes a path completes what a stopped switch left there,
// as the read-write open does, before it sweeps anything: when it then
// fails, or is killed, before its own commit point, the path holds the
// store that open would have found; when it returns, no temporary of the
// stopped call is left beside the new store.
TEST(StoreSwitchLeftovers, AReplacingCallThatStopsLeavesTheStoreTheOpenWouldFind) {
  for (const LeftState& state : left_states()) {
    std::string found;  // what a read-write open finds there
    {
      TempDir tmp;
      state.make(tmp.path(), target(tmp.path()));
      found = what_stands(target(tmp.path()));
    }
    for (const Placing& call : placing_calls()) {
      if (!call.replaces) continue;
      for (const int how : {0, 1, 2}) {  // returns, fails at its commit, killed there
        SCOPED_TRACE(fmt::format("{}: {}, {}", state.label, call.label,
                                 how == 0 ? "returns" : how == 1 ? "fails" : "killed"));
        TempDir tmp;
        const fs::path dir = fs::canonical(tmp.path());
        make_store(source(dir), {"src"});
        state.make(dir, target(dir));
        const testing_child::ChildRun child = testing_child::run_in_child(
            [&]() -> std::string {
              StopAtTheCommit stop(target(dir), how == 2);
              std::optional<ObserverScope> scope;
              if (how != 0) scope.emplace(&stop);
              const Result<void> outcome = call.run(dir, target(dir));
              if (how != 0 && !stop.fired()) return "the commit was not stopped";
              return outcome ? std::string("returned") : "failed: " + outcome.error().message();
            },
            End::Exit, std::chrono::seconds(60));
        if (how == 0) {
          ASSERT_EQ(child.output, "returned");
          EXPECT_EQ(temporaries_in(dir), std::vector<std::string>{});
          continue;
        }
        if (how == 1) {
          ASSERT_TRUE(child.output.starts_with("failed: ")) << child.output;
        }
        EXPECT_EQ(what_stands(target(dir)), found) << child.output;
      }
    }
  }
}

// The completion of a stopped create whose catalog lives in memory deletes
// the replaced store's array file, which its switch left under the
// temporary name, with the replaced store's catalog and the mark. The open
// that then refuses the file without a catalog sweeps nothing: the record
// of temporaries goes with the next call that takes the path.
TEST(StoreSwitchLeftovers, TheCompletionOfAMemoryCatalogCreateDeletesTheReplacedArrayFile) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  with_memory_create_past_its_commit(dir, target(dir));
  const Result<Store> opened = Store::open(target(dir), false, CatalogMode::Attached);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), CoreError::Kind::MismatchedArtifact);
  EXPECT_EQ(listing(dir), (std::vector<std::string>{
                              "t.h5", temporaries_record_path(target(dir)).filename().string()}));
  EXPECT_EQ(what_stands(target(dir)), "arrays");
  EXPECT_EQ(listing(dir), std::vector<std::string>{"t.h5"});
}

// A take whose sweep leaves a stopped call's temporary (its deletion
// fails) leaves the record of temporaries with it, whatever the call then
// does: that record is not the call's to delete once its own files are
// gone, and the next sweep, a read-write open's, deletes both.
TEST(StoreSwitchLeftovers, ATemporaryThatASweepLeavesKeepsItsRecord) {
  std::vector<Placing> calls = placing_calls();
  std::erase_if(calls, [](const Placing& call) { return !call.replaces; });
  calls.push_back({"compact",
                   [](const fs::path&, const fs::path& at) -> Result<void> {
                     Store s = KB_TRY(Store::open(at, false, CatalogMode::Attached));
                     KB_TRY(s.compact());
                     return {};
                   },
                   true});
  for (const Placing& call : calls) {
    SCOPED_TRACE(call.label);
    TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    make_store(source(dir), {"src"});
    make_store(target(dir), {"old"});
    const fs::path orphan = persist_temp_path(target(dir), "0123456789abcdef");
    std::ofstream(orphan) << "left by a killed persist";
    leave_temporaries_record(target(dir));
    {
      FailTheUnlinkOf failing(orphan);
      ObserverScope scope(&failing);
      must(call.run(dir, target(dir)));
    }
    EXPECT_EQ(temporaries_in(dir), (std::vector<std::string>{
                                       orphan.filename().string(),
                                       temporaries_record_path(target(dir)).filename().string()}));
    (void)what_stands(target(dir));
    EXPECT_EQ(temporaries_in(dir), std::vector<std::string>{});
  }
}

// Fails the first sync after the new array file took the target's name:
// the commit point's sync of the folder.
class FailTheCommitSync : public file_io::Observer {
 public:
  explicit FailTheCommitSync(fs::path array) : array_(std::move(array)) {}
  int before(const file_io::Call& call) override {
    if (call.op == file_io::Op::Rename && call.to != nullptr && fs::path(call.to) == array_) {
      switched_ = true;
    } else if (switched_ && !fired_ && call.op == file_io::Op::Sync) {
      fired_ = true;
      return EIO;
    }
    return 0;
  }
  bool fired() const { return fired_; }

 private:
  fs::path array_;
  bool switched_ = false;
  bool fired_ = false;
};

// Its commit point's sync fails: the error says that the new array file is
// in place with no catalog for an open to complete, and what opens it, or
// that the replaced store's catalog is still beside it and what deletes it;
// and so it is.
TEST(StoreSwitchNoCatalog, SaysWhatAFailedCommitSyncLeft) {
  for (const NoCatalogCase& c : no_catalog_cases()) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    c.setup(dir.path());
    const bool catalog_there = fs::exists(catalog_path_for(target(dir.path())));
    FailTheCommitSync fail(fs::canonical(dir.path()) / "t.h5");
    Result<void> outcome = [&] {
      ObserverScope scope(&fail);
      return c.run(dir.path());
    }();
    ASSERT_TRUE(fail.fired());
    ASSERT_FALSE(outcome.has_value());
    const std::string text = outcome.error().message();
    EXPECT_EQ(outcome.error().kind(), CoreError::Kind::Io) << text;
    EXPECT_NE(text.find(fmt::format("the new array file is already in place at {}, whole, but "
                                    "may or may not be on disk",
                                    display_path(fs::canonical(target(dir.path()))))),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("a read-write open completes"), std::string::npos) << text;
    if (catalog_there) {
      EXPECT_NE(text.find("the catalog of the store it replaced is still at"), std::string::npos)
          << text;
      EXPECT_NE(text.find("the next read-write open (or open_without_catalog) deletes that "
                          "catalog"),
                std::string::npos)
          << text;
      // The new array file stands: the open deletes the replaced store's
      // catalog, and refuses as for any array file whose catalog lived in
      // memory.
      const Result<Store> opened = Store::open(target(dir.path()), false, CatalogMode::Attached);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().kind(), CoreError::Kind::MismatchedArtifact);
      EXPECT_FALSE(fs::exists(catalog_path_for(target(dir.path()))));
    } else {
      EXPECT_NE(text.find("it has no catalog for an open to complete: open_without_catalog opens it"),
                std::string::npos)
          << text;
    }
    EXPECT_EQ(what_stands(target(dir.path())), "arrays");
  }
}

}  // namespace
}  // namespace kestrelbay

namespace kestrelbay {
namespace {

// ---- Two processes at one path ----
//
// A call paused at each step of putting its files in place (every open,
// rename, exchange, unlink and sync on the target's folder) while another
// process runs a whole call at the same path. The peer is this test binary
// run again (a fresh process, not a fork of one inside the library).

const char* kPeerCall = "KESTRELBAY_SWITCH_PEER_CALL";
const char* kPeerDir = "KESTRELBAY_SWITCH_PEER_DIR";

// Runs `call` ("create", "overwrite", their "_memory" forms whose catalog
// lives in memory, "persist_to", "persist_arrays_to", "open_copy") at
// dir/t.h5, writing the row `row` into what it makes; the outcome as a line.
std::string run_named_call(const std::string& call, const fs::path& dir, const std::string& row) {
  const fs::path at = target(dir);
  auto outcome = [&]() -> Result<void> {
    if (call.starts_with("create") || call.starts_with("overwrite")) {
      const CatalogMode mode = call.ends_with("_memory") ? CatalogMode::Memory : CatalogMode::Attached;
      Store s = call.starts_with("create") ? KB_TRY(Store::create(at, false, kDeflate, mode))
                                           : KB_TRY(Store::create_overwrite(at, kDeflate, mode));
      KB_TRY(add_series(s, series(row, {1, 2})));
      return {};
    }
    const fs::path from = dir / (row + "-source.h5");
    if (call == "persist_to" || call == "persist_arrays_to") {
      Store s = KB_TRY(Store::open(from, false, CatalogMode::Attached));
      return call == "persist_to" ? s.persist_to(at) : s.persist_arrays_to(at);
    }
    KB_TRY(Store::open_copy(from, at, CatalogMode::Attached));
    return {};
  }();
  if (outcome) return "returned";
  return fmt::format("{}: {}", static_cast<int>(outcome.error().kind()), outcome.error().message());
}

TEST(StoreSwitchRacePeer, Run) {
  const char* call = std::getenv(kPeerCall);
  if (call == nullptr) GTEST_SKIP() << "run by the race table";
  std::printf("outcome: %s\n", run_named_call(call, std::getenv(kPeerDir), "y").c_str());
}

std::string run_peer(const std::string& call, const fs::path& dir) {
  return outcome_of_peer(fmt::format("{}={} {}='{}'", kPeerCall, call, kPeerDir, dir.string()),
                         "StoreSwitchRacePeer.Run");
}

// A refusal in the words of a create: another process made a store there,
// is making one, or holds the store open.
bool clear_refusal(const std::string& outcome) {
  const std::string store_exists = fmt::format("{}: ", static_cast<int>(CoreError::Kind::StoreExists));
  const std::string io = fmt::format("{}: ", static_cast<int>(CoreError::Kind::Io));
  return (outcome.starts_with(store_exists) &&
          outcome.find("a store already exists at") != std::string::npos) ||
         (outcome.starts_with(io) && outcome.find("another process has it open") != std::string::npos);
}

bool replaces(const std::string& call) {
  return call.starts_with("overwrite") || call.starts_with("persist");
}

// What stands at the path when `call` made it with the row `row`: a store
// whose catalog lived in memory, or an array file alone, is "arrays".
std::string made_by(const std::string& call, const std::string& row) {
  if (call.ends_with("_memory") || call == "persist_arrays_to") return "arrays";
  return fmt::format("rows [{}]", row);
}

const std::vector<std::string> kRacingCalls{"create",        "overwrite",        "persist_to",
                                            "open_copy",     "create_memory",    "overwrite_memory",
                                            "persist_arrays_to"};

// This call, paused at each of its steps, while each call runs whole.
class StoreSwitchRaces : public ::testing::TestWithParam<std::string> {};

TEST_P(StoreSwitchRaces, OfTwoCallsAtOnePathOneWinsAndTheOtherIsToldWhy) {
  const std::vector<std::string>& calls = kRacingCalls;
  std::vector<std::string> faults;
  {
    const std::string& mine = GetParam();
    for (const bool over_store : {false, true}) {
      // A store with its catalog refuses an arrays-only persist.
      if (over_store && (!replaces(mine) || mine == "persist_arrays_to")) continue;
      auto setup = [&](const fs::path& dir) {
        make_store(dir / "x-source.h5", {"x"});
        make_store(dir / "y-source.h5", {"y"});
        if (over_store) make_store(target(dir), {"old"});
      };
      // The steps on the target's folder, from a dry run.
      std::vector<long> steps;
      {
        TempDir dry;
        setup(dry.path());
        long index = 0;
        PauseAtEvery counter;
        counter.note = [&](const file_io::Call& call) {
          const long at = index++;
          if (call.op == file_io::Op::Write || call.op == file_io::Op::DataSync ||
              call.op == file_io::Op::Close || call.op == file_io::Op::Truncate) {
            return;
          }
          if (call.path != nullptr && fs::path(call.path).filename().string().starts_with("t.h5")) {
            steps.push_back(at);
          }
        };
        ObserverScope scope(&counter);
        (void)run_named_call(mine, dry.path(), "x");
      }
      for (const long step : steps) {
        for (const std::string& theirs : calls) {
          const std::string label = fmt::format("{}{} paused at its call {}, {} meanwhile", mine,
                                                over_store ? " over a store" : "", step, theirs);
          TempDir dir;
          setup(dir.path());
          std::string peer;
          long index = 0;
          PauseAtEvery pause;
          pause.note = [&](const file_io::Call&) {
            if (index++ == step) peer = run_peer(theirs, dir.path());
          };
          std::string own;
          {
            ObserverScope scope(&pause);
            own = run_named_call(mine, dir.path(), "x");
          }
          const std::string stands = what_stands(target(dir.path()));
          const bool own_won = own == "returned";
          const bool peer_won = peer == "returned";
          std::string fault;
          if (!own_won && !clear_refusal(own)) fault = "this call: " + own;
          if (!peer_won && !clear_refusal(peer)) fault += " the peer: " + peer;
          if (own_won && peer_won) {
            // Only one that took the path after the other's store stood
            // may replace it.
            if (!(replaces(mine) && stands == made_by(mine, "x"))) fault += " both returned";
          } else if (own_won && stands != made_by(mine, "x")) {
            fault += " this call returned but the path holds " + stands;
          } else if (peer_won && stands != made_by(theirs, "y")) {
            fault += " the peer returned but the path holds " + stands;
          } else if (!own_won && !peer_won) {
            fault += " neither won";
          }
          if (!fault.empty()) faults.push_back(label + ":" + fault);
        }
      }
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " rounds went wrong:\n"
                              << fmt::format("{}", fmt::join(faults, "\n"));
}

INSTANTIATE_TEST_SUITE_P(Calls, StoreSwitchRaces, ::testing::ValuesIn(kRacingCalls),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kestrelbay
