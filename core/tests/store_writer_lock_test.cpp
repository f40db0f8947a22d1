// One writer per store whatever the HDF5 library's locking settings: every
// open of the array file holds a lock of its own for its life (exclusive
// for writing, shared for reading), so a second writer, a reader beside a
// writer and a writer beside a reader are refused as held by another
// process, and the lock goes with the process that held it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "store_series_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::series_testing;
namespace fs = std::filesystem;

// The library's own lock is off for this process and its children.
struct LibraryLockingOff {
  LibraryLockingOff() { ::setenv("HDF5_USE_FILE_LOCKING", "FALSE", 1); }
  ~LibraryLockingOff() { ::unsetenv("HDF5_USE_FILE_LOCKING"); }
};

// A child process that holds the store open (for writing or reading) until
// told to let go, or dies holding it.
class Holder {
 public:
  Holder(const fs::path& path, bool read_only) {
    int held[2];
    int release[2];
    if (::pipe(held) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(held[0]);
      ::close(release[1]);
      std::optional<Store> store;
      if (auto opened = Store::open(path, read_only, CatalogMode::Attached)) store.emplace(std::move(*opened));
      const char answer = store ? 'y' : 'n';
      if (::write(held[1], &answer, 1) != 1) _exit(3);
      char go = 0;
      if (::read(release[0], &go, 1) != 1) _exit(4);
      if (go == 'k') _exit(0);  // dies with the store open
      store.reset();
      _exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    release_ = release[1];
    char answer = 0;
    opened_ = ::read(held[0], &answer, 1) == 1 && answer == 'y';
    ::close(held[0]);
  }
  ~Holder() { finish('c'); }
  bool opened() const { return opened_; }
  // 'c': closes the store and exits; 'k': exits without closing it.
  void finish(char how) {
    if (pid_ <= 0) return;
    (void)::write(release_, &how, 1);
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool opened_ = false;
};

TEST(StoreWriterLock, AStoreOpenElsewhereIsRefusedWhateverTheLibrarysLocking) {
  struct Case {
    const char* label;
    bool held_read_only;
    bool opened_read_only;
    bool refused;
  };
  const Case cases[] = {
      {"a second writer", false, false, true},
      {"a reader beside a writer", false, true, true},
      {"a writer beside a reader", true, false, true},
      {"two readers", true, true, false},
  };
  const LibraryLockingOff off;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "store.h5";
    std::int64_t id = 0;
    {
      Store s = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
      id = add_one(s, 1, single("kept", ramp(48)));
    }
    Holder holder(path, c.held_read_only);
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
  holder.finish('k');
  Store s = must(Store::open(path, false, CatalogMode::Attached));
  add_one(s, 1, single("after", ramp(24)));
}

}  // namespace
}  // namespace kestrelbay
