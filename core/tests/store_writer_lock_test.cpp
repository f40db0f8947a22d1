// One writer per store whatever the HDF5 library's locking settings: a
// store holds its array file's lock from its open to its close (exclusive
// for writing, shared for reading), so a second writer, a reader beside a
// writer and a writer beside a reader are refused as held by another
// process, whatever the store's own calls do to its files meanwhile, and the
// lock goes with the process that held it.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <iterator>

#include "file_io_faults.hpp"
#include "store/store_file_names.hpp"
#include "store_series_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::series_testing;
namespace fs = std::filesystem;

// The library's own lock is off for this process and its children.
struct LibraryLockingOff {
  // The third argument of setenv makes it override a value that is already set. Processes forked
  // while this object lives inherit the setting, so tests create it before they fork any child.
  LibraryLockingOff() { ::setenv("HDF5_USE_FILE_LOCKING", "FALSE", 1); }
  ~LibraryLockingOff() { ::unsetenv("HDF5_USE_FILE_LOCKING"); }
};

// A child process that holds the store open (for writing or reading) until
// told to let go, or dies holding it.
class Holder {
 public:
  // Forks a child and returns once the child has reported whether its open succeeded, so a test
  // can rely on the lock being held as soon as the object exists. The "held" pipe carries the
  // child's answer back, and the "release" pipe carries the letter that ends the child.
  Holder(const fs::path& path, bool read_only) {
    int held[2];
    int release[2];
    // A gtest ASSERT returns from the function and cannot be used in a constructor, so a failed
    // pipe ends the whole test program here.
    if (::pipe(held) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(held[0]);
      ::close(release[1]);
      // The store sits in an optional so that the child can close it on command; the child leaves
      // through _exit, which runs no destructors.
      std::optional<Store> store;
      if (auto opened = Store::open(path, read_only, CatalogMode::Attached)) store.emplace(std::move(*opened));
      // A child whose open failed answers 'n' and still waits for the letter, so finish() works
      // the same way for a holder that never got in.
      const char answer = store ? 'y' : 'n';
      if (::write(held[1], &answer, 1) != 1) _exit(3);
      char go = 0;
      // If the parent goes away without sending a letter, the read meets the end of the pipe and
      // returns 0, so the child exits instead of waiting forever.
      if (::read(release[0], &go, 1) != 1) _exit(4);
      // _exit runs neither destructors nor exit handlers, so the store gets no chance to close
      // itself. Its descriptors are closed by the kernel alone, which is the situation of a
      // process that was killed.
      if (go == 'k') _exit(0);  // dies with the store open
      store.reset();
      _exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    release_ = release[1];
    char answer = 0;
    // The parent has closed its own copy of the writing end by now. If the child dies before it
    // answers, the read therefore returns 0 instead of blocking, and opened_ stays false.
    opened_ = ::read(held[0], &answer, 1) == 1 && answer == 'y';
    ::close(held[0]);
  }
  ~Holder() { finish('c'); }
  bool opened() const { return opened_; }
  // 'c': closes the store and exits; 'k': exits without closing it.
  void finish(char how) {
    // Makes a second call harmless: a test may finish the child by hand, and the destructor then
    // finds pid_ at -1 and does nothing.
    if (pid_ <= 0) return;
    (void)::write(release_, &how, 1);
    ::close(release_);
    // The status is collected but not examined. What matters is waiting for the exit: when
    // finish() returns, the child's descriptors are gone and the caller may open the store
    // straight away.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool opened_ = false;
};

// A child process that, from start() to stop(), opens the store for writing
// again and again, and adds a series whenever it gets in. Forked before the
// test opens anything, so that it inherits nothing of it.
class Prober {
 public:
  // The child sends this struct through the pipe as raw bytes. That works because both ends are
  // the same program and the struct holds nothing but integers; a pointer or a string in it would
  // mean nothing to the parent.
  struct Counts {
    int attempts = 0;
    int entered = 0;  // opens that got in
    int other = 0;    // failures other than the lock's refusal
  };

  // Leaves the child blocked on its control pipe until start() writes a byte. The same pipe later
  // carries the stop signal, while the status pipe first carries one byte for the first attempt
  // and then the final Counts.
  explicit Prober(const fs::path& path) {
    int control[2];
    int status[2];
    if (::pipe(control) != 0 || ::pipe(status) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      ::close(status[0]);
      char go = 0;
      if (::read(control[0], &go, 1) != 1) _exit(3);
      Counts counts;
      // The stop condition is checked at the end of each pass, so a child that was started makes
      // at least one attempt. A store that did open is closed at the end of the pass, before the
      // next try.
      for (bool stopped = false; !stopped;) {
        ++counts.attempts;
        auto opened = Store::open(path, false, CatalogMode::Attached);
        if (opened) {
          // Besides being counted, an entry leaves a row behind, so a writer that got in would
          // also show in the row count that the test checks after reopening the store.
          ++counts.entered;
          (void)opened->add_time_series(9, "Generator", OwnerCategory::Component,
                                        single(fmt::format("prober {}", counts.attempts), ramp(8)), {});
        } else if (opened.error().kind() != CoreError::Kind::InvalidParameter ||
                   opened.error().message().find("unable to lock file") == std::string::npos) {
          // The lock's refusal is recognised by its kind together with its text. Anything else,
          // such as a missing or half-replaced file seen during a replacement, counts here and
          // fails the test.
          ++counts.other;
        }
        // Sent after the first attempt alone. It lets start() return when probing is really under
        // way, so the replacements that follow do not run before the child has begun.
        if (counts.attempts == 1 && ::write(status[1], "s", 1) != 1) _exit(4);
        // A timeout of 0 makes this a check that does not wait. The byte need not be read: its
        // presence is enough, and a closed pipe also counts as an event, so the child stops when
        // the parent dies.
        pollfd stop{control[0], POLLIN, 0};
        stopped = ::poll(&stop, 1, 0) > 0;
      }
      if (::write(status[1], &counts, sizeof counts) != sizeof counts) _exit(5);
      _exit(0);
    }
    ::close(control[0]);
    ::close(status[1]);
    control_ = control[1];
    status_ = status[0];
  }
  // Covers a test that leaves early. If start() was never called, the byte from stop() acts as the
  // go signal, the parent then reads the single 's' instead of a whole Counts and sets other to
  // -1, and closing the control pipe ends the child.
  ~Prober() {
    if (pid_ > 0) (void)stop();
  }
  // Returns once the child made its first attempt.
  void start() {
    char started = 0;
    if (::write(control_, "g", 1) != 1 || ::read(status_, &started, 1) != 1) std::abort();
  }
  Counts stop() {
    // The read below blocks until the child has finished its current attempt and left its loop, so
    // no probing goes on after this returns.
    Counts counts;
    (void)::write(control_, "x", 1);
    // A short read means the child died or sent something else. The -1 makes the caller's check
    // that other is 0 fail, so lost counts cannot pass for a clean run.
    if (::read(status_, &counts, sizeof counts) != sizeof counts) counts.other = -1;
    ::close(control_);
    ::close(status_);
    int wait_status = 0;
    ::waitpid(pid_, &wait_status, 0);
    pid_ = -1;
    return counts;
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  int status_ = -1;
};

// A file lock belongs to the file, not to its name. A call that puts a new array file at the path
// could therefore leave a moment in which the name leads to an unlocked file, and the prober keeps
// trying to enter during exactly those moments.
TEST(StoreWriterLock, ReplacingItsOwnArrayFileNeverLetsAnotherWriterIn) {
  struct Case {
    const char* label;
    CatalogMode mode;
    std::function<void(Store&)> replace;
  };
  // The two ways in which a store replaces its own array file. The second dereferences the store's
  // path, which is set because the test creates the store at a file.
  const Case cases[] = {
      {"compaction", CatalogMode::Attached, [](Store& s) { must(s.compact()); }},
      {"persisting onto its own path", CatalogMode::Memory, [](Store& s) { must(s.persist_to(*s.path)); }},
  };
  constexpr int kReplacements = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "store.h5";
    Prober prober(path);
    std::vector<std::int64_t> ids;
    {
      Store s = must(Store::create(path, false, CompressionPolicy::default_policy(), c.mode));
      if (c.mode == CatalogMode::Memory) must(s.persist_to(path));
      for (int k = 0; k < 8; ++k) ids.push_back(add_one(s, 1, single(fmt::format("base {}", k), ramp(64, k))));
      prober.start();
      // Each round adds a series, removes it and adds another before the replacement, so every new
      // array file differs in content from the one before it and has a removed series to leave
      // behind.
      for (int k = 0; k < kReplacements; ++k) {
        const std::int64_t gone = add_one(s, 2, single(fmt::format("gone {}", k), ramp(32, k)));
        must(s.remove_by_ids(std::vector<std::int64_t>{gone}));
        ids.push_back(add_one(s, 1, single(fmt::format("kept {}", k), ramp(32, -k))));
        c.replace(s);
      }
      // The prober has to stop while s is still open. Once s closes, the lock is free and an entry
      // would be legitimate, which would spoil the count of 0 expected below.
      const Prober::Counts counts = prober.stop();
      // Guards against an empty success: if the child never ran, entered would be 0 as well.
      EXPECT_GT(counts.attempts, 0);
      EXPECT_EQ(counts.entered, 0) << "another writer got in " << counts.entered << " times in "
                                   << counts.attempts << " attempts";
      EXPECT_EQ(counts.other, 0);
      // These reads go through the handle that replaced its file 30 times, so they show that it
      // follows each new file and not one of the old ones.
      for (const std::int64_t id : ids) EXPECT_TRUE(s.read_by_id(id, {}).has_value()) << id;
      // The check below opens the path with the catalog attached on disk, so a catalog kept in
      // memory must be written out before this store closes.
      if (c.mode == CatalogMode::Memory) must(s.persist_to(path));
    }
    Store after = must(Store::open(path, false, CatalogMode::Attached));
    EXPECT_EQ(must(after.verify_integrity()), std::vector<std::string>{});
    // 8 base series and 30 kept ones make 38 rows. A "gone" row that survived or a row added by
    // the prober would raise the number, and a lost write would lower it.
    EXPECT_EQ(row_count(after), static_cast<std::int64_t>(ids.size()));
    // A last compaction shows that the reopened store can still replace its own file after all the
    // earlier replacements.
    must(after.compact());
  }
}

TEST(StoreWriterLock, AStoreOpenElsewhereIsRefusedWhateverTheLibrarysLocking) {
  struct Case {
    const char* label;
    bool held_read_only;
    bool opened_read_only;
    bool refused;
  };
  // Just the pairing of two readers may coexist; as soon as either side writes, the later open is
  // refused.
  const Case cases[] = {
      {"a second writer", false, false, true},
      {"a reader beside a writer", false, true, true},
      {"a writer beside a reader", true, false, true},
      {"two readers", true, true, false},
  };
  // With the library's own locking off, a refusal below has to come from the store's own lock. The
  // object must exist before the Holder forks, so that the child runs under the same setting.
  const LibraryLockingOff off;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "store.h5";
    // Kept outside the block below because the series is read again after the creating store has
    // closed. That store must be closed before the Holder forks, or its lock would keep the child
    // out.
    std::int64_t id = 0;
    {
      Store s = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
      id = add_one(s, 1, single("kept", ramp(48)));
    }
    Holder holder(path, c.held_read_only);
    // Without this check a holder that failed to open would leave the path free, and the case
    // would test nothing.
    ASSERT_TRUE(holder.opened());
    auto opened = Store::open(path, c.opened_read_only, CatalogMode::Attached);
    if (!c.refused) {
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_TRUE(opened->read_by_id(id, {}).has_value());
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), CoreError::Kind::InvalidParameter);
    EXPECT_NE(opened.error().message().find("If another process has it open for writing, close that one first"),
              std::string::npos)
        << opened.error().message();
    // The same open now succeeds with nothing changed but the holder's exit, which shows that the
    // refusal came from the lock and not from the state of the files.
    holder.finish('c');
    Store after = must(Store::open(path, c.opened_read_only, CatalogMode::Attached));
    EXPECT_TRUE(after.read_by_id(id, {}).has_value());
  }
}

TEST(StoreWriterLock, AWriterThatDiedLeavesNoLock) {
  const LibraryLockingOff off;
  TempDir dir;
  const fs::path path = dir / "store.h5";
  { must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached)); }
  Holder holder(path, false);
  ASSERT_TRUE(holder.opened());
  // The child exits without closing the store, and finish() waits for that exit. The open below
  // therefore meets whatever a dead writer leaves behind, and must neither wait nor be refused.
  holder.finish('k');
  Store s = must(Store::open(path, false, CatalogMode::Attached));
  // An open alone could succeed on a store that no longer takes writes, so a series is added too.
  add_one(s, 1, single("after", ramp(24)));
}

// The names in the directory and the array file's inode: what a refused
// replacement must leave as it was.
std::pair<std::vector<std::string>, std::uint64_t> directory_state(const fs::path& dir, const fs::path& array) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order. Without the sort, two snapshots of the same folder
  // could compare as different.
  std::sort(names.begin(), names.end());
  // The inode is needed beside the names: a file renamed over the array file leaves the list of
  // names as it was but brings another inode.
  return {names, must(file_id_at(array)).inode};
}

// Tries each way of putting a store at a path while another process holds the one there. A
// reader's shared lock must keep a replacement out just as a writer's does, so each way runs
// against both kinds of holder.
TEST(StoreWriterLock, AStoreThatAnotherProcessHoldsIsNeverReplaced) {
  struct Case {
    const char* label;
    std::function<Result<void>(const fs::path& target, Store& source)> replace;
  };
  const Case cases[] = {
      {"create with overwrite",
       [](const fs::path& target, Store&) -> Result<void> {
         KB_TRY(Store::create_overwrite(target, CompressionPolicy::default_policy(), CatalogMode::Attached));
         return {};
       }},
      {"persist_to", [](const fs::path& target, Store& source) { return source.persist_to(target); }},
      {"persist_arrays_to", [](const fs::path& target, Store& source) { return source.persist_arrays_to(target); }},
  };
  const LibraryLockingOff off;
  for (const Case& c : cases) {
    for (const bool held_read_only : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, held by a {}", c.label, held_read_only ? "reader" : "writer"));
      TempDir dir;
      const fs::path target = dir / "held.h5";
      std::int64_t id = 0;
      {
        Store s = must(Store::create(target, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
        id = add_one(s, 1, single("theirs", ramp(48)));
      }
      // A store without a path, so the persists below write to a file that is not the source's own
      // and go through the replacement of somebody else's store.
      Store source = must(Store::create(std::nullopt, true, CompressionPolicy::default_policy(), CatalogMode::Memory));
      add_one(source, 2, single("mine", ramp(16)));
      {
        Holder holder(target, held_read_only);
        ASSERT_TRUE(holder.opened());
        // Taken after the holder has opened, so files that its open may create beside the store
        // appear in both snapshots and are not blamed on the refused call.
        const auto before = directory_state(dir.path(), target);
        Result<void> replaced = c.replace(target, source);
        ASSERT_FALSE(replaced.has_value());
        const auto* io = replaced.error().get_if<error::Io>();
        ASSERT_NE(io, nullptr) << replaced.error().message();
        // The error code a system reports when a lock that may not be waited for is held
        // elsewhere. It shows that the call was turned away at once by the lock and not by some
        // other failure.
        EXPECT_EQ(io->failure.code, EWOULDBLOCK);
        EXPECT_EQ(io->failure.description,
                  fmt::format("cannot replace the store at {}: another process has it open; close it there first",
                              target.string()));
        EXPECT_EQ(directory_state(dir.path(), target), before);
      }
      // The holder's block has ended, and its destructor waited for the child, so this open meets
      // no lock. Reading "theirs" by its id shows that the held store survived in content as well
      // as in name.
      Store kept = must(Store::open(target, true, CatalogMode::Attached));
      EXPECT_TRUE(kept.read_by_id(id, {}).has_value());
    }
  }
}

TEST(StoreWriterLock, ACopyNeverReadsAStoreThatAnotherProcessWrites) {
  struct Case {
    const char* label;
    std::optional<bool> held_read_only;  // none: this process holds it, for writing
    bool refused;
  };
  const Case cases[] = {
      {"a writer elsewhere", false, true},
      {"a reader elsewhere", true, false},
      {"this process's own writer", std::nullopt, false},
  };
  const LibraryLockingOff off;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path source = dir / "source.h5";
    const fs::path copy = dir / "copy.h5";
    // An optional, because the cases differ in who holds the source: this process keeps the store
    // open in the last case and closes it before another process takes over in the first two.
    std::optional<Store> own = must(Store::create(source, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
    const std::int64_t id = add_one(*own, 1, single("copied", ramp(48)));
    std::optional<Holder> holder;
    if (c.held_read_only) {
      // This writer must be closed before the child tries to open the source, or the child would
      // be refused by this process's lock.
      own.reset();
      holder.emplace(source, *c.held_read_only);
      ASSERT_TRUE(holder->opened());
    }
    auto copied = Store::open_copy(source, copy, CatalogMode::Attached);
    if (c.refused) {
      ASSERT_FALSE(copied.has_value());
      const auto* io = copied.error().get_if<error::Io>();
      ASSERT_NE(io, nullptr) << copied.error().message();
      EXPECT_EQ(io->failure.description,
                fmt::format("cannot copy the store at {}: another process has it open for writing; close it there first",
                            source.string()));
      EXPECT_FALSE(fs::exists(copy));
      EXPECT_FALSE(fs::exists(catalog_path_for(copy)));
      // Resetting waits for the child's exit, so the lock is gone before the retry. The retry uses
      // the same target, which also shows that the refused copy left nothing there to get in its
      // way.
      holder.reset();
      copied = Store::open_copy(source, copy, CatalogMode::Attached);
    }
    ASSERT_TRUE(copied.has_value()) << copied.error().message();
    EXPECT_TRUE(copied->read_by_id(id, {}).has_value());
    EXPECT_EQ(must(copied->verify_integrity()), std::vector<std::string>{});
    // In the last case the source was copied under an open writer of the same process. Adding a
    // series afterwards shows that the copy did not disturb that writer.
    if (own) add_one(*own, 1, single("after the copy", ramp(8)));
  }
}

// After a fork, parent and child share the open files behind every inherited descriptor. The test
// checks that the child cannot use the inherited handle, that dropping it there does not harm the
// parent, and that a child still alive does not keep the store locked after the parent has closed
// it.
TEST(StoreWriterLock, AStoreHandleDoesNotCrossFork) {
  const LibraryLockingOff off;
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "a reader" : "a writer");
    TempDir dir;
    const fs::path path = dir / "store.h5";
    std::vector<std::int64_t> ids;
    {
      Store s = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
      ids.push_back(add_one(s, 1, single("before the fork", ramp(48))));
    }
    // An optional, so that parent and child can each drop their own copy of the handle at a chosen
    // moment.
    std::optional<Store> parent = must(Store::open(path, read_only, CatalogMode::Attached));
    int report[2];
    int release[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // What the child finds, one letter per check ('y': as it should be).
      std::string found;
      // The parent is blocked on the report pipe while the child builds this text, so getppid()
      // still names the process that opened the store.
      const std::string expected = fmt::format(
          "the store {} was opened in process {} before a fork; a store handle does not cross "
          "fork: open it again in this process",
          path.string(), ::getppid());
      auto refused = [&](const CoreError& e) {
        const auto* io = e.get_if<error::Io>();
        return io != nullptr && io->failure.description == expected;
      };
      // The four checks run in a fixed order: read, add, flush, then the child's own open. The
      // parent compares the letters with "yyyy", so an answer of "ynyy" points to the add.
      auto read = parent->read_by_id(ids[0], {});
      found += !read && refused(read.error()) ? 'y' : 'n';
      auto added = parent->add_time_series(1, "Generator", OwnerCategory::Component, single("child", ramp(4)), {});
      found += !added && refused(added.error()) ? 'y' : 'n';
      found += !parent->flush() ? 'y' : 'n';
      // Its own open is refused by the parent's lock, not as a second
      // handle of this process.
      auto own = Store::open(path, false, CatalogMode::Attached);
      found += !own && own.error().kind() == CoreError::Kind::InvalidParameter ? 'y' : 'n';
      parent.reset();  // writes and closes nothing of the parent's files
      if (::write(report[1], found.data(), found.size()) != static_cast<ssize_t>(found.size())) _exit(3);
      // Keeps the child alive, with everything it inherited, until the parent has closed and
      // reopened the store.
      char go = 0;
      if (::read(release[0], &go, 1) != 1) _exit(4);
      std::exit(0);  // with the library's exit-time close of what the child leaked
    }
    ::close(report[1]);
    ::close(release[0]);
    // Lets the child exit and waits for it, also when a check below throws.
    struct Reaped {
      pid_t pid;
      int release;
      int status = -1;
      // Called by hand before the exit status is checked, and again by the destructor, where pid
      // is already -1 and nothing is left to do.
      void reap() {
        if (pid <= 0) return;
        (void)::write(release, "x", 1);
        ::close(release);
        ::waitpid(pid, &status, 0);
        pid = -1;
      }
      ~Reaped() { reap(); }
    } reaped{child, release[1]};
    // Five zeroed bytes for four letters, so the text ends in a null character and can be compared
    // as a string.
    char found[5] = {};
    ASSERT_EQ(::read(report[0], found, 4), 4);
    EXPECT_STREQ(found, "yyyy");
    if (!read_only) ids.push_back(add_one(*parent, 1, single("after the fork", ramp(24))));
    parent.reset();
    {
      // While the child lives, the store is free as soon as the parent closed it.
      Store again = must(Store::open(path, false, CatalogMode::Attached));
      ids.push_back(add_one(again, 1, single("reopened", ramp(16))));
      // Even an open for reading must be refused while "again" is writing. This shows that the new
      // handle really holds the lock, although the forked child is still alive.
      Holder elsewhere(path, true);
      EXPECT_FALSE(elsewhere.opened());
    }
    reaped.reap();
    EXPECT_TRUE(WIFEXITED(reaped.status) && WEXITSTATUS(reaped.status) == 0) << reaped.status;
    ::close(report[0]);
    Store after = must(Store::open(path, false, CatalogMode::Attached));
    EXPECT_EQ(must(after.verify_integrity()), std::vector<std::string>{});
    // The writer case expects 3 rows, from before the fork, after it and after reopening. The
    // reader case expects 2, because a read-only parent adds nothing.
    EXPECT_EQ(row_count(after), static_cast<std::int64_t>(ids.size()));
    for (const std::int64_t id : ids) EXPECT_TRUE(after.read_by_id(id, {}).has_value()) << id;
  }
}

// A hard link gives one file a second name, so comparing paths would let a second handle in. The
// refusal has to rest on the identity of the file itself, and after a compaction on that of the
// new file.
TEST(StoreWriterLock, OneArrayFileUnderTwoNamesIsOneStore) {
  struct Case {
    const char* label;
    std::function<void(Store&)> before_linking;
  };
  const Case cases[] = {
      {"as opened", [](Store&) {}},
      {"after a compaction replaced it", [](Store& s) { must(s.compact()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "store.h5";
    const fs::path link = dir / "link.h5";
    std::int64_t id = 0;
    {
      Store writer = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
      id = add_one(writer, 1, single("kept", ramp(48)));
      c.before_linking(writer);
      fs::create_hard_link(path, link);
      // The linked name gets a catalog of its own, so that it looks like a complete store and the
      // open is not turned away merely because a catalog is missing.
      fs::copy_file(catalog_path_for(path), catalog_path_for(link));
      for (const bool read_only : {true, false}) {
        auto second = Store::open(link, read_only, CatalogMode::Attached);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().kind(), CoreError::Kind::StoreInUse) << second.error().message();
      }
      // The refused opens took nothing from the writer.
      add_one(writer, 1, single("after", ramp(24)));
      // A refused open in this process must not release the writer's lock on the shared file, so
      // another process is still kept out by its first name.
      Holder elsewhere(path, false);
      EXPECT_FALSE(elsewhere.opened());
    }
    Store reopened = must(Store::open(path, true, CatalogMode::Attached));
    EXPECT_TRUE(reopened.read_by_id(id, {}).has_value());
    EXPECT_EQ(row_count(reopened), 2);
  }
}

// Reads the file in binary so that two catalogs can be compared byte for byte. A file that cannot
// be opened gives an empty string.
std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A child process that makes a store of its own at a path when told to:
// it creates it (after deleting the store there, told so) and adds
// "theirs 1", then either keeps it open until told to add "theirs 2" and
// close it, or closes it at once and opens it again for writing (which
// deletes the orphaned temporaries beside it) to add "theirs 2". Forked
// before the test opens anything.
class Creator {
 public:
  // The values double as the command letters that tell() sends, so each must be a distinct single
  // byte.
  enum class Mode : char { KeepsItOpen = 'k', ClosesAndReopens = 'r', ReplacesAndKeepsItOpen = 'd' };

  explicit Creator(const fs::path& path) {
    int command[2];
    int answer[2];
    if (::pipe(command) != 0 || ::pipe(answer) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(command[1]);
      ::close(answer[0]);
      // Every answer is one line, because tell() reads up to the newline and would otherwise take
      // two answers for one.
      auto say = [&](const std::string& text) {
        const std::string line = text + "\n";
        if (::write(answer[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
      };
      // Turns an exception in a step into a "failed: " line. The parent can then examine the text,
      // where an uncaught exception would just end the child without an answer.
      auto attempt = [&](const std::function<void()>& step) {
        try {
          step();
          return true;
        } catch (const std::exception& e) {
          say(std::string("failed: ") + e.what());
          return false;
        }
      };
      char mode = 0;
      if (::read(command[0], &mode, 1) != 1) _exit(0);
      std::optional<Store> store;
      std::vector<std::int64_t> ids;
      if (!attempt([&] {
            // Removes the whole store: array file, journal, catalog and the catalog's two log
            // files. Removing a name that does not exist is no error, so it does not matter which
            // of them are present.
            if (mode == static_cast<char>(Mode::ReplacesAndKeepsItOpen)) {
              const fs::path catalog = catalog_path_for(path);
              for (const fs::path& file : {path, array_journal_path(path), catalog,
                                           path_with_suffix(catalog, "-wal"), path_with_suffix(catalog, "-shm")}) {
                fs::remove(file);
              }
            }
            store.emplace(must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached)));
            ids.push_back(add_one(*store, 7, single("theirs 1", ramp(40))));
            if (mode == static_cast<char>(Mode::ClosesAndReopens)) {
              store.reset();
              store.emplace(must(Store::open(path, false, CatalogMode::Attached)));
              ids.push_back(add_one(*store, 7, single("theirs 2", ramp(40, 1))));
              store.reset();
            }
          })) {
        _exit(0);
      }
      // A store kept open answers "ids 1" here and "ids 1 2" after the next letter. One that was
      // closed and reopened answers "ids 1 2" at once.
      say(fmt::format("ids {}", fmt::join(ids, " ")));
      char go = 0;
      if (::read(command[0], &go, 1) != 1) _exit(0);
      // In the mode that closes and reopens, the store is already gone, so a further letter ends
      // the child without another answer.
      if (store && attempt([&] {
            ids.push_back(add_one(*store, 7, single("theirs 2", ramp(40, 1))));
            store.reset();
          })) {
        say(fmt::format("ids {}", fmt::join(ids, " ")));
      }
      _exit(0);
    }
    ::close(command[0]);
    ::close(answer[1]);
    command_ = command[1];
    answer_ = answer[0];
  }
  // The order matters: closing the command pipe makes the child's blocked read return 0 and the
  // child exit. Waiting first would hang for as long as the child waits for a letter.
  ~Creator() {
    if (pid_ <= 0) return;
    ::close(command_);
    ::close(answer_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Sends one command letter and returns the child's answer line.
  std::string tell(char what) {
    if (::write(command_, &what, 1) != 1) return "no child";
    std::string line;
    // Stops at the newline or at the end of the pipe, so a child that exits without answering
    // yields an empty string.
    for (char c = 0; ::read(answer_, &c, 1) == 1 && c != '\n';) line += c;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int command_ = -1;
  int answer_ = -1;
};

using testing_faults::PauseAt;

TEST(StoreWriterLock, APersistNeverReplacesAStoreMadeAtItsTargetMeanwhile) {
  // What happens while the persist pauses: just before it renames its new
  // array file onto the free target, or, for a target that was no free
  // name but a store held by nobody, once its new array file is written.
  // A create at a free target meets the catalog name that the persist
  // claimed first, and is refused.
  enum class Meanwhile { KeptOpen, ClosedAndReopened, CatalogAlone, DeletedAndMadeAnew };
  struct Case {
    const char* label;
    bool arrays_only;
    Meanwhile meanwhile;
  };
  const Case cases[] = {
      {"persist_to, the new store kept open", false, Meanwhile::KeptOpen},
      {"persist_to, the new store closed and reopened", false, Meanwhile::ClosedAndReopened},
      {"persist_to, a catalog alone (a create halfway)", false, Meanwhile::CatalogAlone},
      {"persist_to, the store found deleted and made anew", false, Meanwhile::DeletedAndMadeAnew},
      {"persist_arrays_to, the new store kept open", true, Meanwhile::KeptOpen},
      {"persist_arrays_to, the new store closed and reopened", true, Meanwhile::ClosedAndReopened},
      {"persist_arrays_to, a catalog alone (a create halfway)", true, Meanwhile::CatalogAlone},
      {"persist_arrays_to, the store found deleted and made anew", true, Meanwhile::DeletedAndMadeAnew},
  };
  const LibraryLockingOff off;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path target = dir / "target.h5";
    const fs::path catalog = catalog_path_for(target);
    Creator creator(target);
    Store source = must(Store::create(std::nullopt, true, CompressionPolicy::default_policy(), CatalogMode::Memory));
    add_one(source, 2, single("mine", ramp(16)));
    // A catalog of another save, as a create that got only this far leaves it.
    std::string lone_catalog;
    if (c.meanwhile == Meanwhile::CatalogAlone) {
      // Persisting to another name in the same folder is a simple way to get a real catalog file
      // whose bytes differ from the one the persist under test will write.
      must(source.persist_to(dir / "elsewhere.h5"));
      lone_catalog = read_file_bytes(catalog_path_for(dir / "elsewhere.h5"));
    }
    const bool made_anew = c.meanwhile == Meanwhile::DeletedAndMadeAnew;
    // Puts a complete store at the target that no process holds, so the persist below begins as
    // the replacement of an existing store and finds another one there later.
    if (made_anew) must(c.arrays_only ? source.persist_arrays_to(target) : source.persist_to(target));

    std::string answer;
    std::vector<std::string> temporaries_after_their_open;
    // Picks the system call at which the persist pauses. Some calls carry no path, so the name is
    // taken as empty for those.
    auto at = [&](const file_io::Call& call) {
      const std::string name = call.path == nullptr ? "" : fs::path(call.path).filename().string();
      if (made_anew) {
        // The open that syncs the new array file.
        return call.op == file_io::Op::Open && (call.flags & O_ACCMODE) == O_WRONLY &&
               name.starts_with("target.h5.persist-");
      }
      return call.op == file_io::Op::Rename && fs::path(call.to) == target;
    };
    PauseAt pause(at, [&] {
      if (c.meanwhile == Meanwhile::CatalogAlone) {
        // Renamed over the claimed name: a file put there by someone else.
        const fs::path aside = dir / "lone.sqlite";
        // The stream is a temporary that closes at the end of this statement, so all the bytes are
        // in the file before the rename gives it the catalog's name.
        std::ofstream(aside, std::ios::binary) << lone_catalog;
        fs::rename(aside, catalog);
        return;
      }
      const Creator::Mode mode = c.meanwhile == Meanwhile::ClosedAndReopened ? Creator::Mode::ClosesAndReopens
                                 : made_anew ? Creator::Mode::ReplacesAndKeepsItOpen
                                             : Creator::Mode::KeepsItOpen;
      // Blocks until the other process has answered, so its whole create, and where asked its
      // reopening, takes place while the persist stands still.
      answer = creator.tell(static_cast<char>(mode));
      // The record of temporaries beside them is no temporary.
      const std::string record = temporaries_record_path(target).filename().string();
      // An open for writing deletes orphaned temporaries. The list shows whether those of the
      // paused persist, which still belong to a living process, were spared.
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.find(".persist-") != std::string::npos && name != record) {
          temporaries_after_their_open.push_back(name);
        }
      }
    });
    Result<void> persisted = [&] {
      testing_faults::ObserverScope scope(&pause);
      return c.arrays_only ? source.persist_arrays_to(target) : source.persist_to(target);
    }();
    ASSERT_TRUE(pause.paused());
    // In these two cases the target was free and the persist had already claimed the catalog name.
    // The other process loses, and the persist is expected to succeed.
    const bool create_refused =
        c.meanwhile == Meanwhile::KeptOpen || c.meanwhile == Meanwhile::ClosedAndReopened;
    if (create_refused) {
      ASSERT_TRUE(persisted.has_value()) << persisted.error().message();
      EXPECT_TRUE(answer.starts_with("failed: ")) << answer;
      EXPECT_NE(answer.find(catalog.string()), std::string::npos) << answer;
      // persist_arrays_to has one temporary, the array file; persist_to has a second one for the
      // catalog.
      EXPECT_TRUE(temporaries_after_their_open.size() == (c.arrays_only ? 1u : 2u));
      if (c.arrays_only) {
        EXPECT_FALSE(fs::exists(catalog)) << "the claimed name is given back";
        continue;
      }
      Store ours = must(Store::open(target, true, CatalogMode::Attached));
      EXPECT_EQ(row_count(ours), 1);
      continue;
    }
    ASSERT_FALSE(persisted.has_value());
    const auto* io = persisted.error().get_if<error::Io>();
    ASSERT_NE(io, nullptr) << persisted.error().message();
    EXPECT_EQ(io->failure.code, EEXIST);
    // The persist reports the first name it could not take: the catalog when a lone one was put
    // there, otherwise the array file.
    const fs::path taken = c.meanwhile == Meanwhile::CatalogAlone ? catalog : target;
    EXPECT_EQ(io->failure.description,
              fmt::format("cannot place {} {}: another process put a file at that name while this "
                          "{} ran",
                          c.meanwhile == Meanwhile::CatalogAlone ? "the catalog" : "the array file",
                          taken.string(), c.arrays_only ? "persist_arrays_to" : "persist_to"));
    // Here the record of temporaries is not excepted: after the failed call no name with
    // ".persist-" in it may be left.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".persist-") != std::string::npos) left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "the persist deletes its temporaries";

    if (c.meanwhile == Meanwhile::CatalogAlone) {
      EXPECT_FALSE(fs::exists(target)) << "the name taken while free is given back";
      // The lone catalog belongs to someone else, so giving back the claimed names must not delete
      // or rewrite it.
      EXPECT_EQ(read_file_bytes(catalog), lone_catalog);
      continue;
    }
    // The store made during the pause holds one series when the persist fails. The next letter
    // makes its writer add a second through the handle it kept open, which would fail or be lost
    // if the array file had been replaced.
    EXPECT_EQ(answer, "ids 1");
    EXPECT_EQ(creator.tell('f'), "ids 1 2") << "their writer goes on as if nothing happened";
    Store theirs = must(Store::open(target, true, CatalogMode::Attached));
    EXPECT_EQ(row_count(theirs), 2);
    for (const std::int64_t id : {1, 2}) EXPECT_TRUE(theirs.read_by_id(id, {}).has_value()) << id;
    EXPECT_EQ(must(theirs.verify_integrity()), std::vector<std::string>{});
  }
}

TEST(StoreWriterLock, AFileThatTookTheStoresNameAtTheRenameIsNeverReplaced) {
  // The store's files are moved away while its call pauses (at the rename,
  // or while its new array file is written), and another process makes a
  // store at the old name.
  enum class Call { Compact, PersistOntoItsOwnPath };
  enum class When { AtTheRename, WhileTheNewFileIsWritten };
  struct Case {
    const char* label;
    Call call;
    When when;
  };
  const Case cases[] = {
      {"compact", Call::Compact, When::AtTheRename},
      {"compact, during the rewrite", Call::Compact, When::WhileTheNewFileIsWritten},
      {"persist_to onto its own path", Call::PersistOntoItsOwnPath, When::AtTheRename},
      {"persist_to onto its own path, while it writes", Call::PersistOntoItsOwnPath,
       When::WhileTheNewFileIsWritten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "s.h5";
    Creator creator(path);
    // The catalog in memory, so that no open catalog file moves with it.
    std::optional<Store> store;
    store.emplace(must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Memory)));
    const std::int64_t removed = add_one(*store, 2, single("gone", ramp(64)));
    add_one(*store, 2, single("mine", ramp(16)));
    // The catalog lives in memory, so this puts a file at the catalog's name, which the pause
    // below then moves away.
    must(store->persist_catalog());
    const std::vector<std::int64_t> ids{removed};
    // Removing the series after the save leaves the compaction an array that no row names any
    // more.
    must(store->remove_by_ids(ids));

    std::string made;
    PauseAt pause(
        [&](const file_io::Call& call) {
          if (c.when == When::WhileTheNewFileIsWritten) {
            // The creation of the new array file under its temporary name.
            const std::string name =
                call.path == nullptr ? "" : fs::path(call.path).filename().string();
            // The pause is meant for the array file, so the journal that shares the prefix of its
            // temporary name is left out.
            return call.op == file_io::Op::Open && (call.flags & O_CREAT) != 0 &&
                   (name.starts_with("s.h5.repack-") || name.starts_with("s.h5.persist-")) &&
                   !name.ends_with("-journal");
          }
          return call.op == file_io::Op::Rename && call.exchange && fs::path(call.to) == path;
        },
        [&] {
          // Both names must be freed before the creator runs, since a leftover array file or
          // catalog would make its create fail.
          fs::rename(path, dir / "moved.h5");
          fs::rename(catalog_path_for(path), dir / "moved.h5.sqlite");
          made = creator.tell(static_cast<char>(Creator::Mode::KeepsItOpen));
        });
    // Brings both calls to one result type. The report of a successful compaction is dropped,
    // because just success or failure counts here.
    Result<void> outcome = [&]() -> Result<void> {
      testing_faults::ObserverScope scope(&pause);
      if (c.call == Call::PersistOntoItsOwnPath) return store->persist_to(path);
      const Result<CompactionReport> compacted = store->compact();
      if (!compacted) return fail(compacted.error());
      return {};
    }();
    ASSERT_TRUE(pause.paused());
    ASSERT_EQ(made, "ids 1");
    ASSERT_FALSE(outcome.has_value());
    // The error code is pinned down for the pause at the rename alone; for the earlier pause the
    // test asks for no more than a failure.
    if (c.when == When::AtTheRename) {
      const auto* io = outcome.error().get_if<error::Io>();
      ASSERT_NE(io, nullptr) << outcome.error().message();
      EXPECT_EQ(io->failure.code, EEXIST) << io->failure.description;
    }
    EXPECT_FALSE(store->add_time_series(2, "Generator", OwnerCategory::Component,
                                        single("later", ramp(8)), {})
                     .has_value())
        << "the store whose name was taken takes no more writes";
    // Closed before the folder is listed, so that anything the failed store would still write or
    // clean up on closing is included in the check.
    store.reset();
    EXPECT_EQ(creator.tell('f'), "ids 1 2") << "their writer goes on as if nothing happened";

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // The moved files keep their new names, and the old names hold the other process's store. A
    // file brought back, deleted or left under a temporary name would change this list.
    EXPECT_EQ(left, (std::vector<std::string>{"moved.h5", "moved.h5.sqlite", "s.h5", "s.h5.sqlite"}))
        << "no temporary is left";
    Store theirs = must(Store::open(path, true, CatalogMode::Attached));
    EXPECT_EQ(row_count(theirs), 2);
    // The creator adds its rows for owner 7 and the interrupted store used owner 2. Two rows of
    // owner 7 out of two therefore mean that nothing of the interrupted store ended up at the
    // path.
    EXPECT_EQ(scalar(theirs, "SELECT COUNT(*) FROM time_series_associations WHERE owner_id = 7"), 2);
    EXPECT_EQ(must(theirs.verify_integrity()), std::vector<std::string>{});
  }
}

// Processes released together at one path: creates, replacing creates and
// read-only opens. The one that wins keeps its store open until every other
// has its answer, so exactly one wins; each other is told that a store
// exists or that another process has it open (an opener: that nothing is
// there yet), never a text that reads like damage; and the winner's store,
// with what it committed, is what the path holds after all of them ended,
// with nothing else left in the folder.
TEST(StoreWriterLock, RacingCreatesLeaveExactlyOneWholeStore) {
  enum class Does : char { Create = 'c', Overwrite = 'o', Read = 'r' };
  struct Case {
    const char* label;
    std::vector<Does> racers;
    bool store_there;  // a closed store stands at the path first
    CatalogMode mode;
  };
  using enum Does;
  const Case cases[] = {
      {"creates", {Create, Create, Create, Create}, false, CatalogMode::Attached},
      {"replacing creates of a free path", {Overwrite, Overwrite, Overwrite, Overwrite}, false, CatalogMode::Attached},
      {"creates and replacing creates", {Create, Overwrite, Create, Overwrite}, false, CatalogMode::Attached},
      {"replacing creates of a store", {Overwrite, Overwrite, Overwrite}, true, CatalogMode::Attached},
      {"creates beside read-only opens", {Create, Overwrite, Read, Read}, false, CatalogMode::Attached},
      {"replacing creates of a store beside a read-only open", {Overwrite, Overwrite, Read}, true, CatalogMode::Attached},
      {"creates with the catalog in memory", {Create, Create, Overwrite, Read}, false, CatalogMode::Memory},
  };
  // Which process wins depends on scheduling, so each mixture is run several times.
  constexpr int kRounds = 5;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", c.label, round));
      TempDir dir;
      const fs::path path = dir / "raced.h5";
      if (c.store_there) {
        Store s = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
        add_one(s, 1, single("there first", ramp(24)));
      }
      // No byte is sent on either pipe. Each child blocks in a read that ends when the last
      // writing end is closed, so one close in the parent releases all of them together. That is
      // why every child first closes the writing ends it inherited.
      int go[2];
      int release[2];
      ASSERT_EQ(::pipe(go), 0);
      ASSERT_EQ(::pipe(release), 0);
      std::vector<pid_t> children;
      std::vector<int> answers;
      for (std::size_t k = 0; k < c.racers.size(); ++k) {
        int answer[2];
        ASSERT_EQ(::pipe(answer), 0);
        const pid_t child = ::fork();
        if (child == 0) {
          ::close(go[1]);
          ::close(release[1]);
          ::close(answer[0]);
          char ignored = 0;
          (void)::read(go[0], &ignored, 1);  // returns when the parent closes its end
          std::optional<Store> store;
          std::string said;
          Result<Store> got = [&]() -> Result<Store> {
            const CompressionPolicy compression = CompressionPolicy::default_policy();
            switch (c.racers[k]) {
              case Create: return Store::create(path, false, compression, c.mode);
              case Overwrite: return Store::create_overwrite(path, compression, c.mode);
              case Read: return Store::open(path, true, c.mode);
            }
            std::abort();
          }();
          // A reader's store stays inside "got" and remains open until the process exits, so a
          // reader that got in first holds its shared lock until all the others have answered.
          if (got && c.racers[k] == Read) {
            said = "opened";
          } else if (got) {
            store.emplace(std::move(*got));
            auto added = store->add_time_series(1, "Generator", OwnerCategory::Component,
                                                single(fmt::format("racer {}", k), ramp(16, static_cast<double>(k))), {});
            // The row has to be on disk before the win is announced. With the catalog in memory
            // that takes an explicit save; otherwise the add has already committed.
            Result<void> saved = !added                            ? Result<void>(fail(added.error()))
                                 : c.mode == CatalogMode::Memory ? store->persist_catalog()
                                                                 : Result<void>();
            said = saved ? fmt::format("won {}", *added) : "failed after winning: " + saved.error().message();
          } else {
            // Sorts the refusals by kind, error code and text: "in use" is what a replacing create
            // meets, "held" is what an open meets. Anything unforeseen keeps its full message and
            // fails the parent's check, so the cause appears in the test output.
            const CoreError& e = got.error();
            const auto* io = e.get_if<error::Io>();
            const std::string text = e.message();
            if (e.kind() == CoreError::Kind::StoreExists) {
              said = "exists";
            } else if (io && io->failure.code == EWOULDBLOCK &&
                       text.find("another process has it open; close it there first") != std::string::npos) {
              said = "in use";
            } else if (e.kind() == CoreError::Kind::InvalidParameter &&
                       text.find("If another process has it open for writing, close that one first") != std::string::npos) {
              said = "held";
            } else if (io && io->failure.code == ENOENT && text.find("cannot open store") != std::string::npos) {
              said = "nothing there";
            } else {
              said = "other: " + text;
            }
          }
          said += "\n";
          if (::write(answer[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) _exit(3);
          (void)::read(release[0], &ignored, 1);
          store.reset();
          _exit(0);
        }
        ::close(answer[1]);
        children.push_back(child);
        answers.push_back(answer[0]);
      }
      ::close(go[0]);
      ::close(release[0]);
      ::close(go[1]);
      // Reading the answers one child after another cannot hang, because each child writes its
      // line before it waits for the release.
      std::vector<std::string> said;
      for (const int fd : answers) {
        std::string line;
        for (char ch = 0; ::read(fd, &ch, 1) == 1 && ch != '\n';) line += ch;
        said.push_back(line);
        ::close(fd);
      }
      ::close(release[1]);
      // The folder is examined after every child has ended, so closing and cleaning up are over
      // and no lock is left.
      for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }

      std::optional<std::int64_t> won;
      int winners = 0;
      bool opened_first = false;
      for (std::size_t k = 0; k < said.size(); ++k) {
        const std::string& line = said[k];
        SCOPED_TRACE(fmt::format("racer {} ({}) said: {}", k, static_cast<char>(c.racers[k]), line));
        if (line.starts_with("won ")) {
          ++winners;
          // The text after "won " is the id of the row the winner added, so "won 1" gives 1.
          won = std::stoll(line.substr(4));
          EXPECT_NE(c.racers[k], Read);
        } else if (c.racers[k] == Read) {
          opened_first = opened_first || line == "opened";
          // With a store there first, a reader either opens it or meets the winner's lock. On a
          // free path it finds nothing or meets that lock, but cannot get in, because the winner
          // stays open until all have answered.
          const std::vector<std::string> allowed =
              c.store_there ? std::vector<std::string>{"opened", "held"}
                            : std::vector<std::string>{"nothing there", "held"};
          EXPECT_NE(std::find(allowed.begin(), allowed.end(), line), allowed.end());
        } else {
          EXPECT_TRUE(line == "exists" || line == "in use");
        }
      }
      // A reader that opened the old store first keeps every replacement out.
      EXPECT_EQ(winners, opened_first ? 0 : 1);

      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        // A reader of the old store leaves its catalog's log, as any reader does.
        if (opened_first && (name.ends_with("-wal") || name.ends_with("-shm"))) continue;
        names.push_back(name);
      }
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"raced.h5", "raced.h5.sqlite"}));
      Store after = must(Store::open(path, true, CatalogMode::Attached));
      // The single row is the winner's, or "there first" when a reader kept every replacement out.
      // Two rows would mean that a replacing create had kept the old content.
      EXPECT_EQ(row_count(after), 1);
      if (won) {
        EXPECT_TRUE(after.read_by_id(*won, {}).has_value());
      }
      EXPECT_EQ(must(after.verify_integrity()), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace kestrelbay
