// A catalog that another connection holds locked: every kind of catalog
// connection waits for the lock (up to the busy timeout) from its first
// statement on, and an open or a copy of a store whose catalog stays locked
// past the timeout is refused as the store being in use elsewhere.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "metadata/catalog.hpp"
#include "metadata/connection.hpp"
#include "store/store_file_names.hpp"
#include "store_test_support.hpp"

namespace kestrelbay {
namespace {

using testing::add;
using testing::must;
using testing::row_count;
using testing::TempDir;
namespace fs = std::filesystem;

// Holds a write-ahead-log catalog locked against every other connection:
// in exclusive locking mode a connection keeps the file's exclusive lock
// from its first access to its close, so another connection's very first
// read meets the lock, while the "-wal" file that rules out the read-only
// fallback stays.
class LockedCatalog {
 public:
  explicit LockedCatalog(const fs::path& catalog)
      : holder_(must(sqlite::Connection::open_path(catalog, SQLITE_OPEN_READWRITE))) {
    must(holder_.execute_batch("PRAGMA locking_mode=EXCLUSIVE; BEGIN IMMEDIATE; COMMIT;"));
  }
  // Lets go after `delay`, on a thread of its own, while the caller opens.
  void release_after(std::chrono::milliseconds delay) {
    releaser_ = std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      holder_.close();
    });
  }
  void release() {
    if (releaser_.joinable()) releaser_.join();
    holder_.close();
  }
  ~LockedCatalog() { release(); }
  LockedCatalog(const LockedCatalog&) = delete;
  LockedCatalog& operator=(const LockedCatalog&) = delete;

 private:
  sqlite::Connection holder_;
  std::thread releaser_;
};

fs::path made_catalog(const TempDir& dir) {
  const fs::path path = dir / "catalog.sqlite";
  must(Catalog::open(path, false));
  return path;
}

fs::path made_store(const TempDir& dir) {
  const fs::path path = dir / "store.h5";
  Store store = must(Store::create(path, false, CompressionPolicy::default_policy(),
                                   CatalogMode::Attached));
  add(store, "kept", {1.0, 2.0, 3.0});
  return path;
}

TEST(CatalogLockWait, EveryConnectionWaitsForALockItMeetsAtItsFirstStatement) {
  struct Case {
    const char* label;
    std::function<Result<void>(const fs::path&)> open;
  };
  auto opened = [](auto result) -> Result<void> {
    if (!result) return fail(std::move(result).error());
    return {};
  };
  const Case cases[] = {
      {"read-only connection", [&](const fs::path& p) { return opened(open_read_only_connection(p)); }},
      {"read-only catalog", [&](const fs::path& p) { return opened(Catalog::open(p, true)); }},
      {"read-write catalog", [&](const fs::path& p) { return opened(Catalog::open(p, false)); }},
      {"plain connection", [&](const fs::path& p) -> Result<void> {
         sqlite::Connection c = KB_TRY(sqlite::Connection::open_path(p, SQLITE_OPEN_READONLY));
         return count_schema_objects(c);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = made_catalog(dir);
    LockedCatalog locked(path);
    locked.release_after(std::chrono::milliseconds(200));
    Result<void> result = c.open(path);
    EXPECT_TRUE(result.has_value()) << result.error().message();
  }
}

TEST(CatalogLockWait, AStoreWhoseCatalogIsLockedOpensOnceTheLockIsGone) {
  struct Case {
    bool read_only;
    CatalogMode mode;
  };
  const Case cases[] = {
      {true, CatalogMode::Attached},
      {true, CatalogMode::Memory},
      {false, CatalogMode::Attached},
      {false, CatalogMode::Memory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("read_only={} memory={}", c.read_only, c.mode == CatalogMode::Memory));
    TempDir dir;
    const fs::path path = made_store(dir);
    LockedCatalog locked(catalog_path_for(path));
    locked.release_after(std::chrono::milliseconds(200));
    Store store = must(Store::open(path, c.read_only, c.mode));
    EXPECT_EQ(row_count(store), 1);
  }
}

TEST(CatalogLockWait, AStoreWhoseCatalogStaysLockedIsRefusedAsInUse) {
  struct Case {
    const char* label;
    std::function<Result<Store>(const fs::path&)> open;
    const char* refusal;  // of the store at the path, then what holds it
    bool read_only;       // how the store is opened again afterwards
  };
  const Case cases[] = {
      {"read-only", [](const fs::path& p) { return Store::open(p, true, CatalogMode::Attached); },
       "cannot open the store at {}: another process has it open for writing", true},
      {"read-only, catalog in memory",
       [](const fs::path& p) { return Store::open(p, true, CatalogMode::Memory); },
       "cannot open the store at {}: another process has it open for writing", true},
      {"read-write", [](const fs::path& p) { return Store::open(p, false, CatalogMode::Attached); },
       "cannot open the store at {}: another process has it open", false},
      {"a copy", [](const fs::path& p) {
         return Store::open_copy(p, p.parent_path() / "copy.h5", CatalogMode::Attached);
       },
       "cannot copy the store at {}: another process has it open for writing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = made_store(dir);
    {
      LockedCatalog locked(catalog_path_for(path));
      Result<Store> refused = c.open(path);
      ASSERT_FALSE(refused.has_value());
      const auto* io = refused.error().get_if<error::Io>();
      ASSERT_NE(io, nullptr) << refused.error().message();
      EXPECT_EQ(io->failure.code, EWOULDBLOCK);
      EXPECT_EQ(io->failure.description,
                fmt::format(fmt::runtime(c.refusal), display_path(path)) +
                    fmt::format("; close it there first (its catalog was still locked after {} ms)",
                                CATALOG_BUSY_TIMEOUT_MS));
    }
    // The refused call left the folder as it was, and the store opens.
    EXPECT_EQ(dir.entries_containing("copy"), std::vector<std::string>());
    Store store = must(Store::open(path, c.read_only, CatalogMode::Attached));
    EXPECT_EQ(row_count(store), 1);
  }
}

}  // namespace
}  // namespace kestrelbay
