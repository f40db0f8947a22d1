/*
 * Shows that registration refuses a second guard for a file this process already holds, whichever
 * path spelling, link or working directory names it. Each test registers a path, keeps the guard
 * alive and checks that another name for the same file fails until that guard is released,
 * replaced or destroyed. The fixture provides a directory on disk, because the links and canonical
 * paths compared here need real files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "store/open_path_registry.hpp"

namespace kestrelbay {
namespace {

namespace fs = std::filesystem;

// Throws on failure because gtest's ASSERT macros only work in functions that return void.
FileId must_id(const fs::path& path) {
  auto id = file_id_at(path);
  if (!id) throw std::runtime_error(id.error().message());
  return *id;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directories;
    // remove_all clears leftovers of an earlier run with the same id.
    dir_ = fs::temp_directory_path() / ("kb_registry_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RegistryTest, SpellingsOfOnePathCollide) {
  const fs::path file = dir_ / "store.h5";
  std::ofstream(file) << "x";
  fs::create_symlink(file, dir_ / "link.h5");
  auto guard = register_open_path(file);
  ASSERT_TRUE(guard);
  for (const fs::path& other :
       {dir_ / "." / "store.h5", fs::path(dir_.string() + "//store.h5"), dir_ / "link.h5"}) {
    auto second = register_open_path(other);
    ASSERT_FALSE(second) << other;
    EXPECT_EQ(second.error().kind(), CoreError::Kind::StoreInUse);
    EXPECT_EQ(second.error().message(),
              "the store at " + other.string() +
                  " is already open in this process; a second handle would read and write the "
                  "wrong packed columns. Close the existing handle first");
  }
  guard->release();
  EXPECT_TRUE(register_open_path(file));
}

TEST_F(RegistryTest, OneFileUnderTwoNamesCollides) {
  const fs::path file = dir_ / "store.h5";
  std::ofstream(file) << "x";
  // A hard link has no target to resolve, so the two paths stay different and only the file's
  // identity can reveal the clash.
  fs::create_hard_link(file, dir_ / "link.h5");
  auto guard = register_open_path(file);
  ASSERT_TRUE(guard);
  auto second = register_open_path(dir_ / "link.h5");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), CoreError(error::StoreInUse{(dir_ / "link.h5").string()}));
  guard->release();
  EXPECT_TRUE(register_open_path(dir_ / "link.h5"));

  // Registered before its file existed: the file counts once it is set.
  const fs::path fresh = dir_ / "fresh.h5";
  auto made = register_open_path(fresh);
  ASSERT_TRUE(made);
  std::ofstream(fresh) << "x";
  fs::create_hard_link(fresh, dir_ / "fresh-link.h5");
  {
    auto early = register_open_path(dir_ / "fresh-link.h5");
    ASSERT_TRUE(early);  // the file was not known yet
    // The guard learns its file only here, and the link's guard already holds it. The refusal
    // leaves this guard usable: once the other one dies at the brace, the same call succeeds.
    auto clash = made->set_file(must_id(fresh));
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().kind(), CoreError::Kind::StoreInUse);
  }
  ASSERT_TRUE(made->set_file(must_id(fresh)));
  EXPECT_FALSE(register_open_path(dir_ / "fresh-link.h5"));
}

TEST_F(RegistryTest, MissingRelativePathKeysOnWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto guard = register_open_path("fresh.h5");
  ASSERT_TRUE(guard);
  // The temporary directory may itself lie behind a symlink, so the expected key starts from its
  // canonical form.
  EXPECT_EQ(guard->key(), fs::canonical(dir_) / "fresh.h5");
  std::ofstream(dir_ / "fresh.h5") << "x";
  EXPECT_FALSE(register_open_path(fs::canonical(dir_) / "fresh.h5"));
  fs::current_path(cwd);
}

TEST_F(RegistryTest, GuardMoveAndUnknownRelease) {
  unregister_open_path(dir_ / "never-registered");  // no effect, no failure
  const fs::path file = dir_ / "a.h5";
  OpenPathGuard outer;
  {
    auto guard = register_open_path(file);
    ASSERT_TRUE(guard);
    // The moved-from guard is destroyed at the brace and must not drop the entry that now belongs
    // to the outer guard.
    outer = std::move(*guard);
  }
  EXPECT_FALSE(register_open_path(file));  // still held by the moved-to guard
  outer = OpenPathGuard();
  EXPECT_TRUE(register_open_path(file));
}

}  // namespace
}  // namespace kestrelbay
