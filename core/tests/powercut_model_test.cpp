// The power-loss harness's own model (powercut_record.hpp), on small
// recorded scripts of real calls: what was synced survives, later writes and
// truncations only as the variant says, torn writes land whole sectors,
// names need a sync of their directory, and SQLite's changes (its WAL, its
// own directory syncs) are seen through the wrapping VFS. A harness that got
// these wrong would pass stores that lose data, or fail sound ones.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "powercut_record.hpp"
#include "store_series_support.hpp"

namespace kestrelbay::powercut {
namespace {

namespace fs = std::filesystem;

// Records `script` in a fresh directory, then builds the state the variant
// leaves at the end of the record.
class ModelTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::absolute(dir_ / "writer");
    fs::create_directory(root_);
  }

  fs::path at(const std::string& name) const { return root_ / name; }

  void record(const std::function<void()>& script) {
    Recorder recorder(root_);
    recorder.start();
    script();
    recorder.stop();
    EXPECT_TRUE(recorder.compare_with_disk().empty());
    record_ = recorder.take();
    EXPECT_TRUE(record_.problems.empty());
  }

  // name -> content, nullopt when absent.
  std::optional<std::string> file_after(const Variant& variant, const std::string& name) {
    DiskModel model(record_);
    model.advance_to(record_.events.size());
    const fs::path state = dir_ / "state";
    fs::remove_all(state);
    fs::create_directory(state);
    model.build(state, variant);
    if (!fs::exists(state / name)) return std::nullopt;
    std::ifstream in(state / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  series_testing::TempDir dir_;
  fs::path root_;
  Record record_;
};

constexpr Variant kSynced{VariantKind::Synced, 0};
constexpr Variant kKept{VariantKind::Kept, 0};

int create(const fs::path& path) {
  const int fd = file_io::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  EXPECT_GE(fd, 0);
  return fd;
}
void put(int fd, const std::string& text, off_t offset = 0) {
  EXPECT_EQ(file_io::pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(text.size()));
}

TEST_F(ModelTest, ASyncedWriteSurvivesAndALaterOneOnlyWhenKept) {
  record([&] {
    const int fd = create(at("a"));
    ASSERT_TRUE(file_io::sync_parent_directory(at("a")));
    put(fd, "old text");
    ASSERT_EQ(file_io::fdatasync(fd), 0);
    put(fd, "new", 0);
    put(fd, " and more", 8);
    file_io::close(fd);
  });
  EXPECT_EQ(file_after(kSynced, "a"), "old text");
  EXPECT_EQ(file_after(kKept, "a"), "new text and more");
}

TEST_F(ModelTest, AnUnsyncedTruncationIsKeptOrNot) {
  record([&] {
    const int fd = create(at("t"));
    ASSERT_TRUE(file_io::sync_parent_directory(at("t")));
    put(fd, std::string(1000, 'x'));
    ASSERT_EQ(file_io::fsync(fd), 0);
    ASSERT_EQ(file_io::ftruncate(fd, 10), 0);
    file_io::close(fd);
  });
  EXPECT_EQ(file_after(kSynced, "t"), std::string(1000, 'x'));
  EXPECT_EQ(file_after(kKept, "t"), std::string(10, 'x'));
}

TEST_F(ModelTest, NamesNeedTheirDirectorySynced) {
  record([&] {
    const int fd = create(at("old"));
    put(fd, "content");
    ASSERT_EQ(file_io::fdatasync(fd), 0);
    file_io::close(fd);
  });
  // The data was synced, the name was not.
  EXPECT_EQ(file_after(kSynced, "old"), std::nullopt);
  EXPECT_EQ(file_after(kKept, "old"), "content");
}

TEST_F(ModelTest, RenamesAndUnlinksAreUndoneWithoutADirectorySync) {
  record([&] {
    const int fd = create(at("x"));
    put(fd, "x's");
    ASSERT_EQ(file_io::fdatasync(fd), 0);
    file_io::close(fd);
    ASSERT_TRUE(file_io::sync_parent_directory(at("x")));
    const int other = create(at("y"));
    put(other, "y's");
    ASSERT_EQ(file_io::fdatasync(other), 0);
    file_io::close(other);
    ASSERT_TRUE(file_io::sync_parent_directory(at("y")));
    ASSERT_EQ(file_io::rename(at("y").c_str(), at("x").c_str()), 0);  // y replaces x
    ASSERT_EQ(file_io::unlink(at("x").c_str()), 0);
  });
  EXPECT_EQ(file_after(kSynced, "x"), "x's");
  EXPECT_EQ(file_after(kSynced, "y"), "y's");
  EXPECT_EQ(file_after(kKept, "x"), std::nullopt);
  EXPECT_EQ(file_after(kKept, "y"), std::nullopt);
  // The name changes land as a prefix, in their order.
  for (std::uint64_t seed = 1; seed <= 32; ++seed) {
    const auto x = file_after(Variant{VariantKind::Random, seed}, "x");
    const auto y = file_after(Variant{VariantKind::Random, seed}, "y");
    const bool before_rename = x == "x's" && y == "y's";
    const bool after_rename = x == "y's" && !y;
    const bool after_unlink = !x && !y;
    EXPECT_TRUE(before_rename || after_rename || after_unlink) << "seed " << seed;
  }
}

TEST_F(ModelTest, ATornWriteLandsWholeSectors) {
  record([&] {
    const int fd = create(at("s"));
    ASSERT_TRUE(file_io::sync_parent_directory(at("s")));
    put(fd, std::string(4096, 'a'));
    ASSERT_EQ(file_io::fdatasync(fd), 0);
    put(fd, std::string(4096, 'b'), 256);  // bytes 256..4351: nine sectors, two of them partly
    file_io::close(fd);
  });
  bool mixed = false;
  for (std::uint64_t seed = 1; seed <= 64; ++seed) {
    const std::string s = file_after(Variant{VariantKind::Random, seed}, "s").value();
    ASSERT_TRUE(s.size() == 4096 || s.size() == 4352) << s.size();
    EXPECT_EQ(s.substr(0, 256), std::string(256, 'a'));
    int news = 0;
    for (std::size_t sector = 0; sector * 512 < s.size(); ++sector) {
      const std::size_t from = std::max<std::size_t>(sector * 512, 256);
      const std::size_t to = std::min(s.size(), (sector + 1) * 512);
      const std::string part = s.substr(from, to - from);
      const bool old_bytes = part == std::string(part.size(), 'a');
      const bool new_bytes = part == std::string(part.size(), 'b');
      EXPECT_TRUE(old_bytes || new_bytes) << "seed " << seed << ", sector " << sector;
      news += new_bytes ? 1 : 0;
    }
    mixed = mixed || (news > 0 && news < 8);
  }
  EXPECT_TRUE(mixed) << "no seed tore the write";
}

// A committed row of an SQLite database in WAL mode: what survives a cut
// right after the commit, without and with a sync of the log at commit. The
// log's name is made durable by the unix VFS's own directory sync, which the
// VFS reports.
class SqliteModelTest : public ModelTest, public testing::WithParamInterface<const char*> {};

TEST_P(SqliteModelTest, ACommitInTheLogSurvivesOnlyWhenTheLogIsSyncedAtCommit) {
  const std::string synchronous = GetParam();
  sqlite3* db = nullptr;
  record([&] {
    ASSERT_EQ(sqlite3_open_v2(at("t.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    const std::string sql = "PRAGMA journal_mode=WAL; PRAGMA synchronous=" + synchronous +
                            "; CREATE TABLE t(x); PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO t VALUES (42);";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // The cut comes here, with the database still open: a close would
    // checkpoint the log into the database.
  });
  sqlite3_close(db);
  EXPECT_EQ(file_after(kKept, "t.db-shm"), std::nullopt);
  const std::optional<std::string> wal = file_after(kSynced, "t.db-wal");
  ASSERT_EQ(sqlite3_open_v2((dir_ / "state" / "t.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE x = 42", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  const int rows = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (synchronous == "FULL") {
    EXPECT_TRUE(wal.has_value()) << "the log's name was not made durable";
    EXPECT_EQ(rows, 1);
  } else {
    EXPECT_EQ(rows, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Synchronous, SqliteModelTest, testing::Values("NORMAL", "FULL"));

}  // namespace
}  // namespace kestrelbay::powercut
