// The process's lock table: holders in one process share one flock in the
// mode the first took, another process sees it until the last reference
// goes, a lock follows the file the path names, and a child made by fork
// holds none of the parent's locks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "storage/common/file_lock.hpp"

namespace kestrelbay {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kb_file_lock_XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::ofstream(dir_ / "a") << "a";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Whether a child process can take the lock: 'y' taken, 'r' refused, 'e' another failure.
char elsewhere(const fs::path& path, bool exclusive) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    Result<FileLock> lock = FileLock::acquire(path, exclusive);
    _exit(lock ? 'y' : lock_refused(lock.error()) ? 'r' : 'e');
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? static_cast<char>(WEXITSTATUS(status)) : '?';
}

TEST_F(FileLockTest, HoldersInOneProcessShareTheFirstMode) {
  struct Case {
    bool first_exclusive;
    bool second_exclusive;
    bool second_taken;
    char writer_elsewhere;  // while both are held
    char reader_elsewhere;
  };
  const Case cases[] = {
      {true, false, true, 'r', 'r'},
      {true, true, true, 'r', 'r'},
      {false, true, false, 'r', 'y'},  // a conversion could lose the lock: refused
      {false, false, true, 'r', 'y'},
  };
  const fs::path path = dir_ / "a";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first_exclusive << c.second_exclusive);
    std::optional<FileLock> first(*FileLock::acquire(path, c.first_exclusive));
    Result<FileLock> second = FileLock::acquire(path, c.second_exclusive);
    ASSERT_EQ(second.has_value(), c.second_taken);
    if (!second) {
      EXPECT_TRUE(lock_refused(second.error()));
    }
    if (second) {
      EXPECT_EQ(second->file(), first->file());
      EXPECT_EQ(second->exclusive(), c.first_exclusive);
    }
    EXPECT_EQ(elsewhere(path, true), c.writer_elsewhere);
    EXPECT_EQ(elsewhere(path, false), c.reader_elsewhere);
    // The lock stays until its last reference goes.
    first.reset();
    if (second) {
      EXPECT_EQ(elsewhere(path, true), 'r');
      second->release();
    }
    EXPECT_EQ(elsewhere(path, true), 'y');
  }
}

TEST_F(FileLockTest, ALockFollowsTheFileThePathNames) {
  const fs::path path = dir_ / "a";
  FileLock old_file = *FileLock::acquire(path, true);
  std::ofstream(dir_ / "b") << "b";
  const FileId replacement = *file_id_at(dir_ / "b");
  fs::rename(dir_ / "b", path);
  Result<FileLock> stale = FileLock::acquire(path, true, old_file.file());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().get_if<error::Io>()->failure.code, ESTALE);
  Result<FileLock> now = FileLock::acquire(path, true);
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(now->file(), replacement);
  EXPECT_NE(now->file(), old_file.file());
  EXPECT_TRUE(FileLock::held(old_file.file()).has_value());
}

TEST_F(FileLockTest, AForkedChildHoldsNoneOfTheParentsLocks) {
  const fs::path path = dir_ / "a";
  std::optional<FileLock> lock(*FileLock::acquire(path, true));
  int released[2];
  int done[2];
  ASSERT_EQ(::pipe(released), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The inherited reference is not this process's lock.
    const bool none_here = !FileLock::held(lock->file()).has_value() && !lock->locked();
    char go = 0;
    if (::read(released[0], &go, 1) != 1) _exit(3);
    Result<FileLock> own = FileLock::acquire(path, true);  // free once the parent let go
    lock.reset();
    const char answer = none_here && own ? 'y' : 'n';
    if (::write(done[1], &answer, 1) != 1) _exit(4);
    _exit(0);
  }
  lock.reset();
  ASSERT_EQ(::write(released[1], "x", 1), 1);
  char answer = 0;
  ASSERT_EQ(::read(done[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(FileLock::acquire(path, true).has_value());
}

}  // namespace
}  // namespace kestrelbay
