// Calls that put a store's files at a name: of persists and creates racing
// for one path exactly one wins; a rename puts a file only in place of the
// one that was checked (also without the file system's no-replace rename
// and hard links); symbolic links that lead nowhere and catalog names that
// another array file shares are refused before anything is written; and the
// temporaries of stopped persists at a name go when a later one runs there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "child_process.hpp"
#include "file_io_faults.hpp"
#include "store_series_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::series_testing;
namespace fs = std::filesystem;

constexpr CompressionPolicy kDefault = CompressionPolicy::default_policy();

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().native());
  return out;
}

std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::int64_t rows_of_owner(Store& store, std::int64_t owner) {
  return scalar(store, fmt::format("SELECT COUNT(*) FROM time_series_associations WHERE owner_id = {}", owner));
}

// "ok", or the error's kind and text: what a child reports.
std::string outcome_text(const Result<void>& r) {
  if (r) return "ok";
  return fmt::format("{}: {}", kind_name(r.error().kind()), r.error().message());
}

// A losing racer is told that the path is taken or in use, never a text
// that reads like damage.
bool is_clear_refusal(const std::string& outcome) {
  return outcome.starts_with("StoreExists") ||
         (outcome.starts_with("Io") && outcome.find("another process has it open") != std::string::npos);
}

using testing_faults::PauseAt;

TEST(StoreTargetNames, OfAPersistAndACreateRacingForAFreePathExactlyOneWins) {
  enum class Persist { Whole, ArraysOnly };
  constexpr int kRounds = 16;
  for (const Persist persist : {Persist::Whole, Persist::ArraysOnly}) {
    SCOPED_TRACE(persist == Persist::Whole ? "persist_to" : "persist_arrays_to");
    std::map<std::string, int> winners;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      TempDir dir;
      const fs::path target = dir / "T.h5";
      int barrier[2];
      ASSERT_EQ(::pipe(barrier), 0);
      // The creator holds the store it made until the persister answered:
      // a persist that began only after that store was closed would replace
      // it by right, one call after the other.
      int release[2];
      ASSERT_EQ(::pipe(release), 0);
      auto wait_for_start = [&] {
        ::close(barrier[1]);
        char go = 0;
        return ::read(barrier[0], &go, 1) == 1;
      };
      testing_child::Child persister = testing_child::start_child(
          [&]() -> std::string {
            Store source = must(Store::create(std::nullopt, true, kDefault, CatalogMode::Memory));
            add_one(source, 2, single("mine", ramp(16)));
            if (!wait_for_start()) return "no start";
            return outcome_text(persist == Persist::Whole ? source.persist_to(target)
                                                          : source.persist_arrays_to(target));
          },
          testing_child::End::Exit);
      testing_child::Child creator = testing_child::start_child(
          [&]() -> std::string {
            if (!wait_for_start()) return "no start";
            ::close(release[1]);
            return outcome_text([&]() -> Result<void> {
              Store store = KB_TRY(Store::create(target, false, kDefault, CatalogMode::Attached));
              KB_TRY(store.add_time_series(7, "Generator", OwnerCategory::Component,
                                           single("theirs", ramp(24)), {}));
              char go = 0;
              (void)::read(release[0], &go, 1);
              return {};
            }());
          },
          testing_child::End::Exit);
      ::close(barrier[0]);
      ::close(release[0]);
      ASSERT_EQ(::write(barrier[1], "gg", 2), 2);
      ::close(barrier[1]);
      const std::string persisted = testing_child::finish_child(persister).output;
      ::close(release[1]);  // the creator may close its store now
      const std::string created = testing_child::finish_child(creator).output;

      ASSERT_NE(persisted == "ok", created == "ok") << persisted << " | " << created;
      const std::string& loser = persisted == "ok" ? created : persisted;
      EXPECT_TRUE(is_clear_refusal(loser)) << loser;
      const bool persist_won = persisted == "ok";
      ++winners[persist_won ? "persist" : "create"];

      std::set<std::string> expected{"T.h5", "T.h5.sqlite"};
      if (persist_won && persist == Persist::ArraysOnly) expected.erase("T.h5.sqlite");
      EXPECT_EQ(listing(dir.path()), expected) << "nothing of the loser is left";
      if (persist_won && persist == Persist::ArraysOnly) {
        EXPECT_TRUE(Store::open_without_catalog(target, CatalogMode::Memory).has_value());
        continue;
      }
      Store opened = must(Store::open(target, true, CatalogMode::Attached));
      EXPECT_EQ(row_count(opened), 1);
      EXPECT_EQ(rows_of_owner(opened, persist_won ? 2 : 7), 1) << "the winner's commit is there";
      EXPECT_EQ(must(opened.verify_integrity()), std::vector<std::string>{});
    }
    // Which one wins is up to the scheduler; both outcomes are sound.
    RecordProperty(persist == Persist::Whole ? "persist_to_wins" : "persist_arrays_to_wins",
                   winners["persist"]);
  }
}

TEST(StoreTargetNames, WithoutRenameat2AndHardLinksAPersistClaimsTheNameFirst) {
  // What another process puts at the free target while the persist pauses
  // at its rename; the file system has neither renameat2's flags nor hard
  // links.
  enum class Meanwhile { Nothing, AFileAtTheArrayName };
  for (const Meanwhile meanwhile : {Meanwhile::Nothing, Meanwhile::AFileAtTheArrayName}) {
    SCOPED_TRACE(meanwhile == Meanwhile::Nothing ? "nothing" : "a file at the array file's name");
    TempDir dir;
    const fs::path target = dir / "t.h5";
    Store source = must(Store::create(std::nullopt, true, kDefault, CatalogMode::Memory));
    add_one(source, 2, single("mine", ramp(16)));
    PauseAt pause(
        [&](const file_io::Call& call) {
          return call.op == file_io::Op::Rename && call.no_replace && fs::path(call.to) == target;
        },
        [&] {
          if (meanwhile == Meanwhile::AFileAtTheArrayName) std::ofstream(target) << "theirs";
        });
    pause.without_renameat2 = true;
    Result<void> persisted = [&] {
      testing_faults::ObserverScope scope(&pause);
      return source.persist_to(target);
    }();
    ASSERT_TRUE(pause.paused());
    if (meanwhile == Meanwhile::Nothing) {
      ASSERT_TRUE(persisted.has_value()) << persisted.error().message();
      EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"t.h5", "t.h5.sqlite"}));
      Store opened = must(Store::open(target, true, CatalogMode::Attached));
      EXPECT_EQ(rows_of_owner(opened, 2), 1);
      continue;
    }
    ASSERT_FALSE(persisted.has_value());
    EXPECT_TRUE(is_name_taken(persisted.error())) << persisted.error().message();
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"t.h5"}))
        << "the claimed catalog name and the temporaries go";
    EXPECT_EQ(read_file_bytes(target), "theirs");
  }
}

TEST(StoreTargetNames, WithoutTheExchangeOfNamesCompactionAndPersistsStillReplace) {
  // A file system without renameat2's flags and hard links: compaction and
  // a persist over a store fall back to the checked plain rename.
  TempDir dir;
  const fs::path path = dir / "s.h5";
  const fs::path other = dir / "o.h5";
  PauseAt never([](const file_io::Call&) { return false; }, [] {});
  never.without_renameat2 = true;
  {
    Store store = must(Store::create(path, false, kDefault, CatalogMode::Attached));
    const std::int64_t removed = add_one(store, 2, single("gone", ramp(64)));
    add_one(store, 2, single("mine", ramp(16)));
    const std::vector<std::int64_t> ids{removed};
    must(store.remove_by_ids(ids));
    must(Store::create(other, false, kDefault, CatalogMode::Attached));
    testing_faults::ObserverScope scope(&never);
    must(store.compact());
    must(store.persist_to(other));
    add_one(store, 2, single("after", ramp(8)));
  }
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"o.h5", "o.h5.sqlite", "s.h5", "s.h5.sqlite"}));
  for (const fs::path& p : {path, other}) {
    Store opened = must(Store::open(p, true, CatalogMode::Attached));
    EXPECT_EQ(rows_of_owner(opened, 2), p == path ? 2 : 1) << p;
  }
}

TEST(StoreTargetNames, APersistThroughALinkThatLeadsNowhereIsRefusedBeforeAnythingIsMade) {
  enum class Link { Dangling, Loop };
  for (const Link link : {Link::Dangling, Link::Loop}) {
    for (const bool arrays_only : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", link == Link::Dangling ? "dangling" : "loop",
                               arrays_only ? "persist_arrays_to" : "persist_to"));
      TempDir dir;
      const fs::path target = dir / "t.h5";
      if (link == Link::Dangling) {
        fs::create_symlink(dir / "nowhere.h5", target);
      } else {
        fs::create_symlink(dir / "u.h5", target);
        fs::create_symlink(target, dir / "u.h5");
      }
      const std::set<std::string> before = listing(dir.path());
      Store source = must(Store::create(std::nullopt, true, kDefault, CatalogMode::Memory));
      add_one(source, 2, single("mine", ramp(16)));
      const Result<void> persisted = arrays_only ? source.persist_arrays_to(target) : source.persist_to(target);
      ASSERT_FALSE(persisted.has_value());
      const auto* io = persisted.error().get_if<error::Io>();
      ASSERT_NE(io, nullptr) << persisted.error().message();
      EXPECT_TRUE(io->failure.description.starts_with(
          fmt::format("{} is a symbolic link that leads {}", target.string(),
                      link == Link::Dangling ? "to nothing" : "into a loop")))
          << io->failure.description;
      EXPECT_EQ(listing(dir.path()), before);
    }
  }
}

TEST(StoreTargetNames, NoCallMakesACatalogThatAnotherArrayFileHasByName) {
  // Array files whose names are not UTF-8, and one named "metadata", share
  // the catalog name metadata.sqlite in their folder.
  const std::string a = "st\xff.h5";
  const std::string b = "t\xfe.h5";
  struct Case {
    const char* label;
    std::string existing;  // a store there first, closed unless the call is its own
    std::function<Result<void>(const TempDir&)> call;
    std::string owner;  // the array file the refusal names
  };
  auto with_source = [](const std::string& name, std::function<Result<void>(Store&, const TempDir&)> then) {
    return [name, then](const TempDir& dir) -> Result<void> {
      Store store = KB_TRY(Store::open(dir / name, false, CatalogMode::Attached));
      return then(store, dir);
    };
  };
  const Case cases[] = {
      {"persist_to onto another non-UTF-8 name", a,
       with_source(a, [&](Store& s, const TempDir& d) { return s.persist_to(d / b); }), a},
      {"persist_arrays_to onto another non-UTF-8 name", a,
       with_source(a, [&](Store& s, const TempDir& d) { return s.persist_arrays_to(d / b); }), a},
      {"persist_to from memory onto \"metadata\" beside a non-UTF-8 store", a,
       [&](const TempDir& d) -> Result<void> {
         Store s = KB_TRY(Store::create(std::nullopt, true, kDefault, CatalogMode::Memory));
         return s.persist_to(d / "metadata");
       },
       a},
      {"create beside \"metadata\"", "metadata",
       [&](const TempDir& d) -> Result<void> {
         KB_TRY(Store::create(d / b, false, kDefault, CatalogMode::Attached));
         return {};
       },
       "metadata"},
      {"create_overwrite of \"metadata\" beside a non-UTF-8 store", a,
       [&](const TempDir& d) -> Result<void> {
         KB_TRY(Store::create_overwrite(d / "metadata", kDefault, CatalogMode::Attached));
         return {};
       },
       a},
      {"open_copy onto another non-UTF-8 name", a,
       [&](const TempDir& d) -> Result<void> {
         KB_TRY(Store::open_copy(d / a, d / b, CatalogMode::Attached));
         return {};
       },
       a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    {
      Store first = must(Store::create(dir / c.existing, false, kDefault, CatalogMode::Attached));
      add_one(first, 2, single("first", ramp(16)));
    }
    const std::set<std::string> before = listing(dir.path());
    const Result<void> outcome = c.call(dir);
    ASSERT_FALSE(outcome.has_value());
    const auto* io = outcome.error().get_if<error::Io>();
    ASSERT_NE(io, nullptr) << outcome.error().message();
    EXPECT_NE(io->failure.description.find(fmt::format("is the catalog of {}", display_path(dir / c.owner))),
              std::string::npos)
        << io->failure.description;
    EXPECT_EQ(listing(dir.path()), before);
    Store first = must(Store::open(dir / c.existing, false, CatalogMode::Attached));
    EXPECT_EQ(row_count(first), 1);
    add_one(first, 2, single("later", ramp(8)));
  }
  // Alone in its folder, a non-UTF-8 name pairs with metadata.sqlite as ever.
  TempDir dir;
  {
    Store alone = must(Store::create(std::nullopt, true, kDefault, CatalogMode::Memory));
    add_one(alone, 2, single("mine", ramp(16)));
    must(alone.persist_to(dir / b));
  }
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{b, "metadata.sqlite"}));
  Store opened = must(Store::open(dir / b, true, CatalogMode::Attached));
  EXPECT_EQ(row_count(opened), 1);
}

// Fails the first sync of a directory, or of the new catalog, once armed.
class FailSync final : public testing_faults::ArmedObserver {
 public:
  explicit FailSync(bool directory) : directory_(directory) {}
  int before(const file_io::Call& call) override {
    std::lock_guard guard(mutex_);
    if (!armed_ || fired_ || call.op != file_io::Op::Sync) return 0;
    const auto it = flags_.find(call.fd);
    const bool is_directory = it != flags_.end() && (it->second & O_DIRECTORY) != 0;
    const bool is_new_catalog = path_of(call).find(".sqlite.persist-") != std::string::npos;
    if (directory_ ? !is_directory : !is_new_catalog) return 0;
    fired_ = true;
    return EIO;
  }
  void after(const file_io::Call& call, long result, int error) override {
    ArmedObserver::after(call, result, error);
    std::lock_guard guard(mutex_);
    if (call.op == file_io::Op::Open && result >= 0) flags_[static_cast<int>(result)] = call.flags;
  }

 private:
  bool directory_;
  std::map<int, int> flags_;
};

TEST(StoreTargetNames, PersistCatalogSaysWhetherItsNewCatalogMayBeInPlace) {
  struct Case {
    const char* label;
    bool directory;
    bool in_doubt;
    std::set<std::string> after;
  };
  const Case cases[] = {
      {"the new catalog's own sync fails, before the rename", false, false, {"s.h5"}},
      {"the directory's sync fails, after the rename", true, true, {"s.h5", "s.h5.sqlite"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "s.h5";
    std::optional<Store> store;
    store.emplace(must(Store::create(path, false, kDefault, CatalogMode::Memory)));
    add_one(*store, 2, single("mine", ramp(16)));
    FailSync fail(c.directory);
    Result<void> persisted = [&] {
      testing_faults::ObserverScope scope(&fail);
      fail.arm();
      return store->persist_catalog();
    }();
    store.reset();
    ASSERT_TRUE(fail.fired());
    ASSERT_FALSE(persisted.has_value());
    const std::string text = persisted.error().message();
    EXPECT_EQ(text.find("may or may not be on disk") != std::string::npos, c.in_doubt) << text;
    EXPECT_EQ(listing(dir.path()), c.after) << "no temporary is left";
  }
}

TEST(StoreTargetNames, ALaterPersistOrCreateAtANameRemovesWhatStoppedOnesLeftThere) {
  struct Case {
    const char* label;
    std::function<Result<void>(const fs::path&)> call;
    std::set<std::string> after;
  };
  auto persisted = [](bool arrays_only) {
    return [arrays_only](const fs::path& target) -> Result<void> {
      Store source = KB_TRY(Store::create(std::nullopt, true, kDefault, CatalogMode::Memory));
      return arrays_only ? source.persist_arrays_to(target) : source.persist_to(target);
    };
  };
  const Case cases[] = {
      {"persist_to", persisted(false), {"t.h5", "t.h5.sqlite"}},
      {"persist_arrays_to", persisted(true), {"t.h5"}},
      {"create",
       [](const fs::path& target) -> Result<void> {
         KB_TRY(Store::create(target, false, kDefault, CatalogMode::Attached));
         return {};
       },
       {"t.h5", "t.h5.sqlite"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    for (const char* name : {"t.h5.persist-0123456789abcdef", "t.h5.sqlite.persist-0123456789abcdef",
                             "t.h5.sqlite.persist-0123456789abcdef-wal"}) {
      std::ofstream(dir / name) << "left by a persist that stopped";
    }
    // Not a temporary's name: stays.
    std::ofstream(dir / "t.h5.persist-notes") << "a file of the user's";
    must(c.call(dir / "t.h5"));
    std::set<std::string> expected = c.after;
    expected.insert("t.h5.persist-notes");
    EXPECT_EQ(listing(dir.path()), expected);
  }
}

}  // namespace
}  // namespace kestrelbay
