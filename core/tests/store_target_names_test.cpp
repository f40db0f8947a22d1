// Calls that put a store's files at a name: of persists and creates racing
// for one path exactly one wins; a rename puts a file only in place of the
// one that was checked (also without the file system's no-replace rename
// and hard links); symbolic links that lead nowhere, catalog names that
// another array file shares, links that lead one half into another store,
// reserved names and a user's own file at the catalog's name are refused
// before anything is written; and the temporaries of stopped persists at a
// name go when a later one runs there.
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
#include "store/placement_errors.hpp"
#include "store/store_file_names.hpp"
#include "store_series_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::series_testing;
namespace fs = std::filesystem;

constexpr CompressionPolicy kDefault = CompressionPolicy::default_policy();

// Returns bare file names in their native bytes, so names that are not UTF-8 compare byte for
// byte, and a set, so the order in which the directory is read does not matter. The tests compare
// it for equality, which makes a leftover temporary fail them as surely as a missing file.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().native());
  return out;
}

// A file that cannot be opened reads as an empty string rather than an error, so compare the
// result with text that is not empty. Binary mode keeps the bytes as they are on disk.
std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The owner id marks whose data a store holds: the tests write under different ids, and counting
// the rows of one id tells which store's contents ended up at a path.
std::int64_t rows_of_owner(Store& store, std::int64_t owner) {
  return scalar(store, fmt::format("SELECT COUNT(*) FROM time_series_associations WHERE owner_id = {}", owner));
}

// "ok", or the error's kind and text: what a child reports.
std::string outcome_text(const Result<void>& r) {
  // The racing test compares this exact word to find the winner. It cannot be mistaken for a
  // failure, whose text has a colon after the kind.
  if (r) return "ok";
  return fmt::format("{}: {}", kind_name(r.error().kind()), r.error().message());
}

// A losing racer is told that the path is taken or in use, never a text
// that reads like damage.
bool is_clear_refusal(const std::string& outcome) {
  // An Io error counts as clear only with the words about another process; an Io error with other
  // text makes the test fail.
  return outcome.starts_with("StoreExists") ||
         (outcome.starts_with("Io") && outcome.find("another process has it open") != std::string::npos);
}

using testing_faults::PauseAt;

// Two child processes race in each round: one persists a memory store to the target, the other
// creates a store there. One pipe starts them together and a second keeps the creator's store
// open, then the parent judges by the two reported texts and by what is on disk.
TEST(StoreTargetNames, OfAPersistAndACreateRacingForAFreePathExactlyOneWins) {
  enum class Persist { Whole, ArraysOnly };
  // The order in which the children reach the target varies from run to run, so the race is
  // repeated, with a new folder and new pipes in each round.
  constexpr int kRounds = 16;
  for (const Persist persist : {Persist::Whole, Persist::ArraysOnly}) {
    SCOPED_TRACE(persist == Persist::Whole ? "persist_to" : "persist_arrays_to");
    std::map<std::string, int> winners;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      TempDir dir;
      const fs::path target = dir / "T.h5";
      // Both children block reading this pipe until the parent writes. A child that gets there
      // late finds its byte already waiting, so no start is lost.
      int barrier[2];
      ASSERT_EQ(::pipe(barrier), 0);
      // The creator holds the store it made until the persister answered:
      // a persist that began only after that store was closed would replace
      // it by right, one call after the other.
      int release[2];
      ASSERT_EQ(::pipe(release), 0);
      // Runs in the child, which first closes its own copy of the write end. Otherwise the read
      // could not see end of file if the parent went away without writing, and the child would
      // hang instead of reporting "no start".
      auto wait_for_start = [&] {
        ::close(barrier[1]);
        char go = 0;
        return ::read(barrier[0], &go, 1) == 1;
      };
      testing_child::Child persister = testing_child::start_child(
          [&]() -> std::string {
            // The source is built before the wait, so that the race is between the persist itself
            // and the create, not between their preparations. Its row has owner 2 and the
            // creator's has owner 7, which later tells the winner.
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
            // The inner lambda gives the KB_TRY calls a Result<void> to return early with, as the
            // child itself returns a string. It also bounds the store's life: the store closes
            // when the lambda returns, after the wait on the release pipe.
            return outcome_text([&]() -> Result<void> {
              Store store = KB_TRY(Store::create(target, false, kDefault, CatalogMode::Attached));
              KB_TRY(store.add_time_series(7, "Generator", OwnerCategory::Component,
                                           single("theirs", ramp(24)), {}));
              // Nothing is ever written to this pipe; the read ends at end of file, once no write
              // end is open. The creator closed its own copy above, the persister's goes when that
              // process exits, and the parent closes the last one after collecting the persister's
              // answer.
              char go = 0;
              (void)::read(release[0], &go, 1);
              return {};
            }());
          },
          testing_child::End::Exit);
      ::close(barrier[0]);
      ::close(release[0]);
      // Two bytes for two readers: each child reads one.
      ASSERT_EQ(::write(barrier[1], "gg", 2), 2);
      ::close(barrier[1]);
      // The persister has to be finished first. The creator waits for the release pipe to close,
      // so waiting for the creator before closing it would block both sides for good.
      const std::string persisted = testing_child::finish_child(persister).output;
      ::close(release[1]);  // the creator may close its store now
      const std::string created = testing_child::finish_child(creator).output;

      // As one of the two is "ok" and the other is not, the inequality holds for exactly one
      // winner; it fails when both succeed and also when both are refused.
      ASSERT_NE(persisted == "ok", created == "ok") << persisted << " | " << created;
      const std::string& loser = persisted == "ok" ? created : persisted;
      EXPECT_TRUE(is_clear_refusal(loser)) << loser;
      const bool persist_won = persisted == "ok";
      ++winners[persist_won ? "persist" : "create"];

      // A whole persist and an attached create both leave an array file and a catalog. If
      // persist_arrays_to wins, just T.h5 is expected; if the create wins in that same mode, both
      // files are.
      std::set<std::string> expected{"T.h5", "T.h5.sqlite"};
      if (persist_won && persist == Persist::ArraysOnly) expected.erase("T.h5.sqlite");
      EXPECT_EQ(listing(dir.path()), expected) << "nothing of the loser is left";
      if (persist_won && persist == Persist::ArraysOnly) {
        // An arrays-only file has no catalog to count rows in, so the check is that it opens
        // without one, and the row checks below are skipped.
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

// The rename flags are switched off, so the persist has to claim the catalog's name before it
// places the array file. The test stops it at the array file's rename and either does nothing or
// puts a foreign file at the target, then checks that the claim is completed or taken back.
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
          // Matches the rename that puts the array file at the target and must not replace
          // anything. The catalog's own rename has another destination and passes without a pause.
          return call.op == file_io::Op::Rename && call.no_replace && fs::path(call.to) == target;
        },
        [&] {
          if (meanwhile == Meanwhile::AFileAtTheArrayName) std::ofstream(target) << "theirs";
        });
    pause.without_renameat2 = true;
    // The lambda limits the observer to the persist. The scope ends before the checks, so opening
    // the result below runs without the simulated file system limits.
    Result<void> persisted = [&] {
      testing_faults::ObserverScope scope(&pause);
      return source.persist_to(target);
    }();
    // Without this check the test could pass although the persist never reached the rename it is
    // meant to be stopped at.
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

// A file that another process puts at the catalog's name while a call that
// makes only a catalog swaps its new one in: the call is refused in the
// words every placing call shares, naming itself and the catalog.
TEST(StoreTargetNames, ANameTakenMeanwhileIsSaidByTheCallOfTheFileItIsAbout) {
  // The text in call does three jobs: it labels the trace, picks the setup below, and is the
  // method name expected in the error message. Changing it for readability would break the last
  // two.
  struct Case {
    const char* call;
    std::function<Result<void>(const fs::path& target)> run;
  };
  const Case cases[] = {
      {"open_without_catalog",
       [](const fs::path& target) -> Result<void> {
         KB_TRY(Store::open_without_catalog(target, CatalogMode::Attached));
         return {};
       }},
      {"persist_catalog",
       [](const fs::path& target) -> Result<void> {
         Store store = KB_TRY(Store::create(target, false, kDefault, CatalogMode::Memory));
         add_one(store, 2, single("mine", ramp(16)));
         return store.persist_catalog();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    TempDir dir;
    const fs::path target = dir / "t.h5";
    const fs::path catalog = catalog_path_for(target);
    // This call needs an array file that has no catalog yet, so one is made with its catalog in
    // memory and closed at the end of the block. The persist_catalog case creates its store
    // itself, inside run.
    if (std::string_view(c.call) == "open_without_catalog") {
      Store store = must(Store::create(target, false, kDefault, CatalogMode::Memory));
    }
    PauseAt pause(
        [&](const file_io::Call& call) {
          // Waits for the rename that exchanges the new catalog with what holds the name. Just the
          // last path component is compared, so the match does not depend on how the folder is
          // spelled in the call.
          return call.op == file_io::Op::Rename && call.exchange && call.to != nullptr &&
                 fs::path(call.to).filename() == catalog.filename();
        },
        [&] {
          // The foreign file is written under another name and then renamed over the catalog's
          // name. That puts a different file there in one step; writing to the catalog's name
          // directly would change the contents of the file already there instead. The stream is
          // closed at the end of its statement, so the text is complete before the rename.
          std::ofstream(dir / "theirs") << "theirs";
          fs::rename(dir / "theirs", catalog);
        });
    Result<void> outcome = [&] {
      testing_faults::ObserverScope scope(&pause);
      return c.run(target);
    }();
    ASSERT_TRUE(pause.paused());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(is_name_taken(outcome.error())) << outcome.error().message();
    // The whole message is compared, so its wording is fixed here for both calls. The path is
    // expected in resolved form; resolving it works at this point because the foreign file exists
    // at the catalog's name.
    EXPECT_EQ(outcome.error().message(),
              fmt::format("io error: cannot place the catalog {}: another process put a file at "
                          "that name while this {} ran",
                          fs::canonical(catalog).string(), c.call));
    EXPECT_EQ(read_file_bytes(catalog), "theirs");
  }
}

TEST(StoreTargetNames, WithoutTheExchangeOfNamesCompactionAndPersistsStillReplace) {
  // A file system without renameat2's flags and hard links: compaction and
  // a persist over a store fall back to the checked plain rename.
  TempDir dir;
  const fs::path path = dir / "s.h5";
  const fs::path other = dir / "o.h5";
  // This observer matches no call and so never pauses. It is used just to carry the switch that
  // turns off the rename flags.
  PauseAt never([](const file_io::Call&) { return false; }, [] {});
  never.without_renameat2 = true;
  {
    Store store = must(Store::create(path, false, kDefault, CatalogMode::Attached));
    const std::int64_t removed = add_one(store, 2, single("gone", ramp(64)));
    add_one(store, 2, single("mine", ramp(16)));
    // One series is removed before compacting, so compaction has dropped data to deal with and
    // does not merely copy the store.
    const std::vector<std::int64_t> ids{removed};
    must(store.remove_by_ids(ids));
    // Creates an empty store and closes it at the end of the statement, so the persist below meets
    // an existing store to replace rather than a free name.
    must(Store::create(other, false, kDefault, CatalogMode::Attached));
    testing_faults::ObserverScope scope(&never);
    must(store.compact());
    must(store.persist_to(other));
    // Added after both replacements, to show that the open store still writes to the file now at
    // its own path. The row must not appear in the other store, which was persisted before it.
    add_one(store, 2, single("after", ramp(8)));
  }
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"o.h5", "o.h5.sqlite", "s.h5", "s.h5.sqlite"}));
  for (const fs::path& p : {path, other}) {
    Store opened = must(Store::open(p, true, CatalogMode::Attached));
    // The source had "gone" and "mine", lost "gone", and gained "after" once the persist was done:
    // two rows. The persisted store was written when just "mine" was left: one row.
    EXPECT_EQ(rows_of_owner(opened, 2), p == path ? 2 : 1) << p;
  }
}

// Both shapes of unusable link are tried with both persists. The link is itself a directory entry,
// so the listing before and after shows that it is still there and that neither its target nor a
// temporary was made.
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
        // The two links point at each other, t.h5 to u.h5 and back, so following them never
        // reaches a file. The dangling case ends at a name that does not exist.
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
  // The bytes 0xff and 0xfe do not occur in valid UTF-8. The dot ends the hex escape; a following
  // character that is a hex digit would be read as part of it.
  const std::string b = "t\xfe.h5";
  struct Case {
    const char* label;
    std::string existing;  // a store there first, closed unless the call is its own
    std::function<Result<void>(const TempDir&)> call;
    std::string owner;  // the array file the refusal names
  };
  // Builds a call that opens the existing store and keeps it open while then runs, for the cases
  // where a store persists itself to a second name. The name and the function are captured by
  // value because the returned lambda outlives this call's arguments.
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
    // The refusal has to name the array file that owns the shared catalog, not the one asked for.
    // The name goes through display_path because the raw bytes may not be valid text for a
    // message.
    EXPECT_NE(io->failure.description.find(fmt::format("is the catalog of {}", display_path(dir / c.owner))),
              std::string::npos)
        << io->failure.description;
    EXPECT_EQ(listing(dir.path()), before);
    // Reopening for writing and adding a row shows that the refused call left the first store
    // usable, not merely that its files still have their names.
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
  // With directory true the first sync of a directory fails, otherwise the first sync of the
  // catalog's temporary. Arming and the fired state come from the base class.
  explicit FailSync(bool directory) : directory_(directory) {}
  // A returned errno makes the observed call fail with it, and 0 lets it go ahead. Since fired_ is
  // set at the first match, one sync fails and the later ones, including those of any cleanup, are
  // left alone.
  int before(const file_io::Call& call) override {
    std::lock_guard guard(mutex_);
    if (!armed_ || fired_ || call.op != file_io::Op::Sync) return 0;
    // A sync call carries just a descriptor, so whether it is a directory is looked up in the
    // flags its open was given. A descriptor opened before the observer was installed is not in
    // the map and counts as no directory.
    const auto it = flags_.find(call.fd);
    const bool is_directory = it != flags_.end() && (it->second & O_DIRECTORY) != 0;
    const bool is_new_catalog = path_of(call).find(".sqlite.persist-") != std::string::npos;
    // With directory_ set, a sync of anything but a directory passes; without it, a sync of
    // anything but a file with the temporary catalog's name passes.
    if (directory_ ? !is_directory : !is_new_catalog) return 0;
    fired_ = true;
    return EIO;
  }
  void after(const file_io::Call& call, long result, int error) override {
    ArmedObserver::after(call, result, error);
    std::lock_guard guard(mutex_);
    // Opens are recorded even before the observer is armed, so a directory opened earlier is still
    // recognised. When a descriptor number is used again, the newer open overwrites the old flags.
    if (call.op == file_io::Op::Open && result >= 0) flags_[static_cast<int>(result)] = call.flags;
  }

 private:
  bool directory_;
  std::map<int, int> flags_;
};

// The same error is injected on either side of the rename. Before it, the new catalog cannot be in
// place and the message must not suggest that it may be; after it, the file is there but its
// directory entry may not last, and the message must say so.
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
    // Held in an optional so that the test can close the store at a chosen moment, before it looks
    // at the folder.
    std::optional<Store> store;
    store.emplace(must(Store::create(path, false, kDefault, CatalogMode::Memory)));
    add_one(*store, 2, single("mine", ramp(16)));
    FailSync fail(c.directory);
    Result<void> persisted = [&] {
      testing_faults::ObserverScope scope(&fail);
      fail.arm();
      return store->persist_catalog();
    }();
    // Closing comes before the listing, so the listing shows what stays in the folder once the
    // store is gone.
    store.reset();
    ASSERT_TRUE(fail.fired());
    ASSERT_FALSE(persisted.has_value());
    const std::string text = persisted.error().message();
    EXPECT_EQ(text.find("may or may not be on disk") != std::string::npos, c.in_doubt) << text;
    EXPECT_EQ(listing(dir.path()), c.after) << "no temporary is left";
  }
}

// The folder is seeded with a stopped persist's temporaries and its record, plus a user's file
// with a similar name. A persist or create at t.h5 must then clear the first group and leave the
// second.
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
    // The names cover the array file's temporary, the catalog's temporary and that temporary's
    // write-ahead log. The digits are arbitrary; what matters is that there are sixteen lowercase
    // hex digits after the prefix.
    for (const char* name : {"t.h5.persist-0123456789abcdef", "t.h5.sqlite.persist-0123456789abcdef",
                             "t.h5.sqlite.persist-0123456789abcdef-wal"}) {
      std::ofstream(dir / name) << "left by a persist that stopped";
    }
    // With the record that such a persist leaves.
    std::ofstream(temporaries_record_path(dir / "t.h5")).flush();
    // Not a temporary's name: stays.
    std::ofstream(dir / "t.h5.persist-notes") << "a file of the user's";
    must(c.call(dir / "t.h5"));
    // The exact comparison also requires the record to be gone. For persist_arrays_to it means
    // that the catalog's leftovers are removed although that call makes no catalog.
    std::set<std::string> expected = c.after;
    expected.insert("t.h5.persist-notes");
    EXPECT_EQ(listing(dir.path()), expected);
  }
}

// ---- Names that no call may make a store at ----

// The calls that make a store's files, at `at`, with a source store at
// dir/src.h5 where they copy or persist one.
struct PlacingCall {
  // Tests choose their expectations by the label's text: by the beginnings "create_overwrite",
  // "persist_to" and "open", and by the words "in memory". Rewording a label can change what is
  // expected of the call.
  const char* label;
  std::function<Result<void>(const fs::path& dir, const fs::path& at)> run;
};

// folder_state skips files by this name's beginning, so a test must not give a file it wants
// checked a name that starts with src.h5.
fs::path source_store(const fs::path& dir) { return dir / "src.h5"; }

// One table of calls shared by the tests below, so that a rule about names is tried on each of
// them. A call added here runs in those tests and needs a label that fits their text checks.
std::vector<PlacingCall> placing_calls() {
  auto from_source = [](bool arrays_only) {
    return [arrays_only](const fs::path& dir, const fs::path& at) -> Result<void> {
      Store s = KB_TRY(Store::open(source_store(dir), false, CatalogMode::Attached));
      return arrays_only ? s.persist_arrays_to(at) : s.persist_to(at);
    };
  };
  auto create = [](bool overwrite, CatalogMode mode) {
    return [overwrite, mode](const fs::path&, const fs::path& at) -> Result<void> {
      // The store made here is a temporary that closes at the end of the statement, so the caller
      // examines files that are no longer open.
      if (overwrite) KB_TRY(Store::create_overwrite(at, kDefault, mode));
      else KB_TRY(Store::create(at, false, kDefault, mode));
      return {};
    };
  };
  return {
      {"create", create(false, CatalogMode::Attached)},
      {"create, the catalog in memory", create(false, CatalogMode::Memory)},
      {"create_overwrite", create(true, CatalogMode::Attached)},
      {"create_overwrite, the catalog in memory", create(true, CatalogMode::Memory)},
      {"persist_to", from_source(false)},
      {"persist_to from memory",
       [](const fs::path&, const fs::path& at) -> Result<void> {
         Store s = KB_TRY(Store::create(std::nullopt, true, kDefault, CatalogMode::Memory));
         KB_TRY(s.add_time_series(3, "Generator", OwnerCategory::Component, single("m", ramp(8)), {}));
         return s.persist_to(at);
       }},
      {"persist_arrays_to", from_source(true)},
      {"open_copy",
       [](const fs::path& dir, const fs::path& at) -> Result<void> {
         KB_TRY(Store::open_copy(source_store(dir), at, CatalogMode::Attached));
         return {};
       }},
  };
}

// The store closes on return, so its files are complete and can be opened, linked or copied by the
// caller at once.
void make_store_with_rows(const fs::path& path, std::int64_t owner) {
  Store store = must(Store::create(path, false, kDefault, CatalogMode::Attached));
  add_one(store, owner, single("row", ramp(24)));
}

// The store at `path`, opened read-write: its one row under `owner`, and
// nothing wrong.
void expect_whole_store(const fs::path& path, std::int64_t owner) {
  // A failed ASSERT leaves just this helper; the calling test goes on with its next statement.
  // Opening for writing is a stricter check than a read-only open, as the store must also accept
  // being written.
  Result<Store> opened = Store::open(path, false, CatalogMode::Attached);
  ASSERT_TRUE(opened.has_value()) << path << ": " << opened.error().message();
  EXPECT_EQ(row_count(*opened), 1) << path;
  EXPECT_EQ(rows_of_owner(*opened, owner), 1) << path;
  EXPECT_EQ(must(opened->verify_integrity()), std::vector<std::string>{}) << path;
}

// Every file of the folder but the source store's (which its open
// writes): a link's target, or the size and a hash of the bytes.
std::map<std::string, std::string> folder_state(const fs::path& dir) {
  // Two of these maps are compared to show that a refused call changed nothing: same names, same
  // links, same contents. Keys are names without the folder, so the maps of one folder compare
  // directly.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().native();
    // Matching by the beginning also leaves out src.h5.sqlite and other side files of the source,
    // which change when a call opens it.
    if (name.starts_with(source_store(dir).filename().native())) continue;
    // Links are tested first because the directory check follows them: a link to a folder would
    // otherwise be recorded as the folder, and a changed link could go unnoticed.
    if (entry.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(entry.path()).native();
    } else if (entry.is_directory()) {
      // The contents of a subfolder are not looked at. A test that cares about them takes a second
      // map of that folder.
      out[name] = "<dir>";
    } else {
      // The hash is good for comparing maps within one run; std::hash does not promise the same
      // value in another run, so do not store it.
      const std::string bytes = read_file_bytes(entry.path());
      out[name] = fmt::format("{} bytes, {:x}", bytes.size(), std::hash<std::string>{}(bytes));
    }
  }
  return out;
}

// Null means either success or an error of another kind, so the callers print which it was. The
// pointer leads into the given result and is valid while that result lives.
const error::Io* io_of(const Result<void>& r) {
  return r ? nullptr : r.error().get_if<error::Io>();
}

// X is a store; L.h5 or its catalog name leads into X by a symbolic link.
// Every call that makes a store's files at L.h5 is refused, naming both
// files, and X stays as it was; where both names lead into X (the halves of
// one store), a replacing call replaces X whole.
TEST(StoreTargetNames, ACallThroughALinkIntoAnotherStoreNeverReplacesOneHalfOfIt) {
  enum class Link { ArrayFile, Catalog, Both };
  struct Case {
    const char* label;
    Link link;
  };
  const Case cases[] = {
      {"L.h5 -> X.h5", Link::ArrayFile},
      {"L.h5.sqlite -> X.h5.sqlite", Link::Catalog},
      {"both names linked into X", Link::Both},
  };
  std::vector<PlacingCall> calls = placing_calls();
  calls.push_back({"open_without_catalog", [](const fs::path&, const fs::path& at) -> Result<void> {
                     KB_TRY(Store::open_without_catalog(at, CatalogMode::Memory));
                     return {};
                   }});
  for (const Case& c : cases) {
    for (const PlacingCall& call : calls) {
      SCOPED_TRACE(fmt::format("{}: {}", c.label, call.label));
      TempDir dir;
      // The messages give resolved paths, and the temporary folder may itself be reached through a
      // link, so the expected paths are built from its canonical form.
      const fs::path real = fs::canonical(dir.path());
      make_store_with_rows(dir / "X.h5", 5);
      make_store_with_rows(source_store(dir.path()), 2);
      const fs::path at = dir / "L.h5";
      // The conditions are written by exclusion: ArrayFile links just L.h5, Catalog just
      // L.h5.sqlite, and Both meets both conditions. The link targets are relative, so they are
      // resolved within the folder.
      if (c.link != Link::Catalog) fs::create_symlink("X.h5", at);
      if (c.link != Link::ArrayFile) fs::create_symlink("X.h5.sqlite", dir / "L.h5.sqlite");
      const auto before = folder_state(dir.path());
      const Result<void> outcome = call.run(dir.path(), at);
      const std::string label = call.label;
      // True for both create_overwrite calls, persist_to and persist_to from memory.
      // persist_arrays_to does not begin with "persist_to" and so counts as not replacing, as do
      // create, open_copy and open_without_catalog.
      const bool replaces = label.starts_with("create_overwrite") || label.starts_with("persist_to");
      if (c.link == Link::Both) {
        if (!replaces) {
          // A store is there: refused as at its own name.
          ASSERT_FALSE(outcome.has_value());
          EXPECT_EQ(folder_state(dir.path()), before);
          expect_whole_store(dir / "X.h5", 5);
          continue;
        }
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        // The links have to survive: the replacement goes to the files they lead to, and L.h5
        // still leads into X afterwards.
        EXPECT_EQ(fs::read_symlink(at), "X.h5");
        EXPECT_EQ(fs::read_symlink(dir / "L.h5.sqlite"), "X.h5.sqlite");
        // With the catalog in memory there is no catalog on disk whose rows could be counted, so
        // these two calls are checked just for success and for the links.
        if (label.find("in memory") != std::string::npos) continue;
        Result<Store> replaced = Store::open(dir / "X.h5", false, CatalogMode::Memory);
        ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
        // X's row had owner 5, while the replacing stores hold owner 2, owner 3 or nothing, so no
        // row of owner 5 may be left.
        EXPECT_EQ(rows_of_owner(*replaced, 5), 0) << "X was replaced whole";
        continue;
      }
      const error::Io* io = io_of(outcome);
      ASSERT_NE(io, nullptr) << (outcome ? "returned" : outcome.error().message());
      EXPECT_EQ(io->failure.code, EEXIST);
      const std::string& text = io->failure.description;
      EXPECT_NE(text.find("are not the two halves of one store"), std::string::npos) << text;
      // The refusal names the files after following links. With L.h5 linked, the array file is
      // X.h5 and the catalog L.h5.sqlite; with the catalog linked, it is L.h5 and X.h5.sqlite.
      const fs::path array = c.link == Link::ArrayFile ? real / "X.h5" : real / "L.h5";
      const fs::path catalog = c.link == Link::ArrayFile ? real / "L.h5.sqlite" : real / "X.h5.sqlite";
      EXPECT_NE(text.find(fmt::format("its array file {} and its catalog {}", display_path(array),
                                      display_path(catalog))),
                std::string::npos)
          << text;
      EXPECT_EQ(folder_state(dir.path()), before);
      expect_whole_store(dir / "X.h5", 5);
    }
  }
}

TEST(StoreTargetNames, AnOpenThroughALinkOpensTheStoreItsFilesBelongTo) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& dir)> link;
    bool opens;  // X's store; else refused, naming both files
    // Used where a case does not give a fourth value. One case sets another name because its store
    // pairs with metadata.sqlite, which a link to the array file alone must still find.
    std::string x = "X.h5";
  };
  const Case cases[] = {
      {"a link to X's array file alone (latest.h5)",
       [](const fs::path& dir) { fs::create_symlink("X.h5", dir / "L.h5"); }, true},
      {"a link to the array file of a store whose name is not UTF-8 (its catalog metadata.sqlite)",
       [](const fs::path& dir) { fs::create_symlink("st\xff.h5", dir / "L.h5"); }, true, "st\xff.h5"},
      {"links to both of X's files",
       [](const fs::path& dir) {
         fs::create_symlink("X.h5", dir / "L.h5");
         fs::create_symlink("X.h5.sqlite", dir / "L.h5.sqlite");
       },
       true},
      {"a link to X's array file beside another store's catalog",
       [](const fs::path& dir) {
         fs::create_symlink("X.h5", dir / "L.h5");
         fs::create_symlink("Y.h5.sqlite", dir / "L.h5.sqlite");
       },
       false},
      {"a link to X's array file beside a catalog of its own name",
       [](const fs::path& dir) {
         fs::create_symlink("X.h5", dir / "L.h5");
         fs::copy_file(dir / "Y.h5.sqlite", dir / "L.h5.sqlite");
       },
       false},
      {"an array file of its own beside a link to X's catalog",
       [](const fs::path& dir) {
         // L.h5 is a real copy here, not a link, so its catalog link leads to a store that the
         // array file is not part of.
         fs::copy_file(dir / "Y.h5", dir / "L.h5");
         fs::create_symlink("X.h5.sqlite", dir / "L.h5.sqlite");
       },
       false},
  };
  for (const Case& c : cases) {
    for (const bool read_only : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.label, read_only ? "read-only" : "read-write"));
      TempDir dir;
      make_store_with_rows(dir / c.x, 5);
      make_store_with_rows(dir / "Y.h5", 6);
      c.link(dir.path());
      const auto before = folder_state(dir.path());
      {
        Result<Store> opened = Store::open(dir / "L.h5", read_only, CatalogMode::Attached);
        if (c.opens) {
          ASSERT_TRUE(opened.has_value()) << opened.error().message();
          EXPECT_EQ(rows_of_owner(*opened, 5), 1);
          // Owner 7 is used by no other store here, so finding it below shows where a write
          // through the link went.
          if (!read_only) add_one(*opened, 7, single("through the link", ramp(8)));
        } else {
          ASSERT_FALSE(opened.has_value());
          const auto* io = opened.error().get_if<error::Io>();
          ASSERT_NE(io, nullptr) << opened.error().message();
          EXPECT_TRUE(io->failure.description.starts_with(
              fmt::format("cannot open the store at {}: its array file", display_path(dir / "L.h5"))))
              << io->failure.description;
          EXPECT_EQ(folder_state(dir.path()), before);
        }
      }
      // The store is opened by its own name after the block above has closed the one opened
      // through the link, so this reads what was really written to X's files.
      Store x = must(Store::open(dir / c.x, true, CatalogMode::Attached));
      EXPECT_EQ(rows_of_owner(x, 5), 1);
      // One row of owner 7 is expected just when the open succeeded and was for writing; a
      // read-only open or a refused one leaves none.
      EXPECT_EQ(rows_of_owner(x, 7), c.opens && !read_only ? 1 : 0) << "written into X's own files";
      expect_whole_store(dir / "Y.h5", 6);
    }
  }
}

// Beside a store X.h5, names of the forms its side files and temporaries
// take; and names like them that are free for a store.
TEST(StoreTargetNames, NoCallMakesAStoreAtANameThatAStoresOwnFilesTake) {
  struct Case {
    const char* name;
    const char* refusal;  // words of the refusal; null: the name is free
  };
  // A name can be refused by its form alone, as Z.h5-journal is without a store Z.h5, or as a side
  // file of the store that exists, as X.h5-journal is. The free names miss a form narrowly:
  // uppercase digits, fifteen digits instead of sixteen, or one letter after "pending".
  const Case cases[] = {
      {"X.h5.persist-0123456789abcdef", "has the form <name>.persist-<16 hex digits>"},
      {"X.h5.persist-0123456789abcdef-journal", "has the form <name>-journal"},
      {"X.h5.sqlite.persist-0123456789abcdef-wal", "has the form <name>-wal"},
      {"X.h5.repack-fedcba9876543210", "has the form <name>.repack-<16 hex digits>"},
      {"X.h5.persist-pending", "has the form <name>.persist-pending"},
      {"Z.h5.persist-pending", "has the form <name>.persist-pending"},  // no store Z.h5
      {"store.persist-0123456789abcdef", "has the form <name>.persist-<16 hex digits>"},
      {"Z.h5-journal", "has the form <name>-journal"},  // no store Z.h5 (yet)
      {"Z.h5.sqlite-shm", "has the form <name>-shm"},
      {"X.h5.sqlite-wal", "is the catalog's log of the store at"},
      {"X.h5-journal", "is the journal of the store at"},
      {"X.h5.persist-notes", nullptr},
      {"X.h5.persist-0123456789ABCDEF", nullptr},
      {"X.h5.persist-0123456789abcde", nullptr},
      {"X.h5.persist-pendings", nullptr},
      {"journal.h5", nullptr},
  };
  for (const Case& c : cases) {
    for (const PlacingCall& call : placing_calls()) {
      SCOPED_TRACE(fmt::format("{} at {}", call.label, c.name));
      TempDir dir;
      make_store_with_rows(dir / "X.h5", 5);
      make_store_with_rows(source_store(dir.path()), 2);
      const auto before = folder_state(dir.path());
      const Result<void> outcome = call.run(dir.path(), dir / c.name);
      // A free name has to work with each of the calls, so the rule is held to from both sides:
      // too wide a refusal fails here, too narrow a one fails in the other branch.
      if (c.refusal == nullptr) {
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
      } else {
        const error::Io* io = io_of(outcome);
        ASSERT_NE(io, nullptr) << (outcome ? "returned" : outcome.error().message());
        EXPECT_NE(io->failure.description.find(c.refusal), std::string::npos) << io->failure.description;
        EXPECT_FALSE(is_name_taken(outcome.error()))
            << "a refusal before anything is made is no name taken meanwhile";
        EXPECT_EQ(folder_state(dir.path()), before);
      }
      // X's open, compaction and a persist onto it delete nothing of
      // another store.
      {
        // These steps run after refused and successful calls alike. For a free name such as
        // X.h5.persist-notes they show that X's own cleaning does not take a neighbouring store
        // for one of its temporaries.
        Store x = must(Store::open(dir / "X.h5", false, CatalogMode::Attached));
        must(x.compact());
        must(x.persist_to(dir / "X.h5"));
      }
      expect_whole_store(dir / "X.h5", 5);
      if (c.refusal == nullptr) {
        EXPECT_TRUE(fs::exists(dir / c.name));
      }
    }
  }
}

// A file at the catalog's name that is neither a catalog nor a claim: no
// call replaces or deletes it, with or without an array file beside it.
TEST(StoreTargetNames, AUsersOwnFileAtTheCatalogsNameIsNeverReplaced) {
  // What lies at T.h5 while the foreign file holds T.h5.sqlite: no file, a store's array file
  // whose catalog was removed, or an array file that was persisted without a catalog.
  enum class Beside { Nothing, AStore, AnArraysOnlyFile };
  struct Thing {
    const char* label;
    std::function<void(const fs::path&)> make;
  };
  const Thing things[] = {
      {"a text file", [](const fs::path& p) { std::ofstream(p) << "my notes\n"; }},
      {"a directory",
       [](const fs::path& p) {
         // The directory gets a file inside, so that the test can also tell whether a call emptied
         // or changed it.
         fs::create_directory(p);
         std::ofstream(p / "inside") << "mine";
       }},
  };
  std::vector<PlacingCall> calls = placing_calls();
  calls.push_back({"open", [](const fs::path&, const fs::path& at) -> Result<void> {
                     KB_TRY(Store::open(at, false, CatalogMode::Attached));
                     return {};
                   }});
  calls.push_back({"open read-only", [](const fs::path&, const fs::path& at) -> Result<void> {
                     KB_TRY(Store::open(at, true, CatalogMode::Attached));
                     return {};
                   }});
  calls.push_back({"open_without_catalog", [](const fs::path&, const fs::path& at) -> Result<void> {
                     KB_TRY(Store::open_without_catalog(at, CatalogMode::Attached));
                     return {};
                   }});
  for (const Thing& thing : things) {
    for (const Beside beside : {Beside::Nothing, Beside::AStore, Beside::AnArraysOnlyFile}) {
      for (const PlacingCall& call : calls) {
        const std::string label = call.label;
        // The calls that open T.h5 need an array file there, so they are skipped when there is
        // none. open_copy shares the beginning of the label but reads from the source store and
        // makes T.h5, so it stays in.
        if (beside == Beside::Nothing && label.starts_with("open") && label != "open_copy") continue;
        SCOPED_TRACE(fmt::format("{} at the catalog's name, {}: {}", thing.label,
                                 beside == Beside::Nothing  ? "no array file"
                                 : beside == Beside::AStore ? "a store's array file"
                                                            : "an arrays-only file",
                                 label));
        TempDir dir;
        const fs::path at = dir / "T.h5";
        make_store_with_rows(source_store(dir.path()), 2);
        if (beside == Beside::AStore) {
          make_store_with_rows(at, 5);
          // The catalog is removed to free its name for the foreign file, which leaves an array
          // file written as part of a whole store.
          fs::remove(dir / "T.h5.sqlite");
        } else if (beside == Beside::AnArraysOnlyFile) {
          Store s = must(Store::open(source_store(dir.path()), false, CatalogMode::Attached));
          must(s.persist_arrays_to(at));
        }
        thing.make(dir / "T.h5.sqlite");
        const auto before = folder_state(dir.path());
        // folder_state records a directory just as "<dir>", so its contents are captured
        // separately. For the text file this map is empty and the comparison at the end is
        // skipped. One side is a std::string so that the text is compared, not two pointers.
        const auto inside = thing.label == std::string("a directory")
                                ? folder_state(dir / "T.h5.sqlite")
                                : std::map<std::string, std::string>{};
        const Result<void> outcome = call.run(dir.path(), at);
        const std::string said = fmt::format("{}, the name of the catalog of the store at",
                                             display_path(fs::canonical(dir.path()) / "T.h5.sqlite"));
        if (label == "open" || label == "open read-only") {
          // An open fails as SQLite's open of the file does, saying what it is.
          const auto* sqlite = outcome ? nullptr : outcome.error().get_if<error::Sqlite>();
          ASSERT_NE(sqlite, nullptr) << (outcome ? "returned" : outcome.error().message());
          const bool directory = thing.label == std::string("a directory");
          // SQLite cannot open a directory as a database file, while it opens a text file and then
          // finds that it is no database, so the two things give different codes.
          EXPECT_EQ(sqlite->failure.code, directory ? SQLITE_CANTOPEN : SQLITE_NOTADB);
          EXPECT_TRUE(sqlite->failure.description.starts_with(fmt::format(
              "{} ({}", directory ? "unable to open database file" : "file is not a database", said)))
              << sqlite->failure.description;
        } else {
          const error::Io* io = io_of(outcome);
          ASSERT_NE(io, nullptr) << (outcome ? "returned" : outcome.error().message());
          EXPECT_EQ(io->failure.code, EEXIST);
          EXPECT_TRUE(io->failure.description.starts_with(said)) << io->failure.description;
        }
        EXPECT_EQ(folder_state(dir.path()), before);
        if (!inside.empty()) {
          EXPECT_EQ(folder_state(dir / "T.h5.sqlite"), inside);
        }
      }
    }
  }
  // A store whose catalog lives in memory: persist_catalog leaves a file
  // put at the catalog's name as it is.
  TempDir dir;
  // The store stays open while the user's file appears, so the refusal has to come from
  // persist_catalog itself and not from a check made when the store was created or opened.
  Store store = must(Store::create(dir / "T.h5", false, kDefault, CatalogMode::Memory));
  add_one(store, 2, single("mine", ramp(8)));
  std::ofstream(dir / "T.h5.sqlite") << "my notes\n";
  const Result<void> persisted = store.persist_catalog();
  const error::Io* io = io_of(persisted);
  ASSERT_NE(io, nullptr) << (persisted ? "returned" : persisted.error().message());
  EXPECT_NE(io->failure.description.find("not a catalog"), std::string::npos) << io->failure.description;
  EXPECT_EQ(read_file_bytes(dir / "T.h5.sqlite"), "my notes\n");
}

// A name taken meanwhile is told by its mark, which the words a call adds
// to it keep, and never by its errno: the refusals at the door share it.
TEST(StoreTargetNames, ANameTakenMeanwhileIsToldApartFromOtherRefusals) {
  // No file is touched in this test. The errors are built directly, so the path need not exist.
  const fs::path path = "/somewhere/t.h5";
  struct Case {
    const char* label;
    CoreError error;
    bool taken;
  };
  // EEXIST appears with both answers: a plain refusal that carries it is not a name taken. The
  // io_with_more cases show that added words neither remove the mark from an error that has it nor
  // give it to one that has not.
  const Case cases[] = {
      {"the name taken", name_taken(path, "the catalog", "persist_catalog"), true},
      {"the name taken, with what the call left",
       io_with_more(name_taken(path, "the catalog", "persist_catalog"), "; the new array file is already in place"), true},
      {"another refusal of the same errno",
       CoreError::io_errno(EEXIST, "cannot make a store at /somewhere/t.h5-journal"), false},
      {"that refusal with more words", io_with_more(CoreError::io_errno(EEXIST), "; more"), false},
      {"a store there", error::StoreExists{"/somewhere/t.h5"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_name_taken(c.error), c.taken) << c.error.message();
  }
}

}  // namespace
}  // namespace kestrelbay
