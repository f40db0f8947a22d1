// The write unit every writing member runs in: who it refuses, what it
// flushes, and what a dropped unit leaves behind.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "durability_probe.hpp"
#include "file_io_faults.hpp"
#include "openapi/exchange.hpp"
#include "store/store_file_names.hpp"
#include "store/write_unit.hpp"
#include "store_series_support.hpp"

namespace kestrelbay {
namespace {

namespace fs = std::filesystem;
using namespace series_testing;
using testing::CatalogFaults;
using testing::DiskEvent;
using testing::DurabilityProbe;

template <class T>
std::optional<CoreError> error_if_any(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

using Write = std::function<std::optional<CoreError>(Store&)>;

struct WriteCase {
  const char* label;
  Write write;
};

// Every writing member, each called with arguments it would accept on a
// writable store.
std::vector<WriteCase> every_write() {
  const std::vector<std::int64_t> one_id = {1};
  return {
      {"add_time_series",
       [](Store& s) {
         return error_if_any(s.add_time_series(1, "Generator", OwnerCategory::Component,
                                               single("new", ramp(3)), {}));
       }},
      {"add_time_series_bulk",
       [](Store& s) {
         std::vector<AddItem> items;
         items.push_back(item(1, single("x", ramp(3))));
         items.push_back(item(1, single("y", ramp(4))));
         return error_if_any(s.add_time_series_bulk(std::move(items)));
       }},
      {"remove_by_ids", [one_id](Store& s) { return error_if_any(s.remove_by_ids(one_id)); }},
      {"remove_by_ids_for_owner",
       [one_id](Store& s) {
         return error_if_any(s.remove_by_ids_for_owner(one_id, 1, OwnerCategory::Component));
       }},
      {"remove_by_filter", [](Store& s) { return error_if_any(s.remove_by_filter({})); }},
      {"clear_time_series",
       [](Store& s) { return error_if_any(s.clear_time_series(std::nullopt)); }},
      {"copy_time_series",
       [](Store& s) { return error_if_any(s.copy_time_series(1, 2, "Generator", "copy")); }},
      {"replace_owner",
       [](Store& s) { return error_if_any(s.replace_owner(1, 3, OwnerCategory::Component)); }},
      {"transform_single_time_series",
       [](Store& s) {
         return error_if_any(
             s.transform_single_time_series(hours(2), hourly(), std::nullopt, std::nullopt));
       }},
      {"add_supplemental_attribute_association",
       [](Store& s) {
         return error_if_any(
             s.add_supplemental_attribute_association({1, "Generator", 7, "Outage", std::nullopt}));
       }},
      {"add_supplemental_attribute_associations",
       [](Store& s) { return error_if_any(s.add_supplemental_attribute_associations({})); }},
      {"remove_supplemental_attribute_associations",
       [](Store& s) { return error_if_any(s.remove_supplemental_attribute_associations({})); }},
      {"replace_supplemental_attribute_component_id",
       [](Store& s) { return error_if_any(s.replace_supplemental_attribute_component_id(1, 2)); }},
      {"add_parent_child_association",
       [](Store& s) {
         return error_if_any(
             s.add_parent_child_association({1, "Area", 2, "Bus", std::nullopt}));
       }},
      {"add_parent_child_associations",
       [](Store& s) { return error_if_any(s.add_parent_child_associations({})); }},
      {"remove_parent_child_associations",
       [](Store& s) { return error_if_any(s.remove_parent_child_associations({})); }},
      {"replace_parent_child_component_id",
       [](Store& s) { return error_if_any(s.replace_parent_child_component_id(1, 2)); }},
      {"set_store_attribute", [](Store& s) { return error_if_any(s.set_store_attribute("k", "v")); }},
      {"remove_store_attribute", [](Store& s) { return error_if_any(s.remove_store_attribute("k")); }},
      {"begin_transaction", [](Store& s) { return error_if_any(s.begin_transaction()); }},
      {"compact", [](Store& s) { return error_if_any(s.compact()); }},
      {"persist_catalog", [](Store& s) { return error_if_any(s.persist_catalog()); }},
      {"import_time_series_associations_openapi",
       [](Store& s) {
         return error_if_any(openapi::import_time_series_associations_openapi(s, "[]"));
       }},
      {"import_supplemental_attribute_associations_openapi",
       [](Store& s) {
         return error_if_any(openapi::import_supplemental_attribute_associations_openapi(s, "[]"));
       }},
  };
}

// A file store holding one series, closed.
fs::path stored_file(const TempDir& dir) {
  const fs::path path = dir / "store.h5";
  Store store = must(Store::create(path, false, CompressionPolicy::default_policy(),
                                   CatalogMode::Attached));
  add_one(store, 1, single("a", ramp(3)));
  return path;
}

TEST(StoreWriteUnit, EveryWriteRefusesAReadOnlyStore) {
  TempDir dir;
  const fs::path path = stored_file(dir);
  for (const WriteCase& c : every_write()) {
    SCOPED_TRACE(c.label);
    Store store = must(Store::open(path, true, CatalogMode::Attached));
    const std::optional<CoreError> e = c.write(store);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), CoreError::Kind::ReadOnlyStore);
    EXPECT_EQ(e->message(), "store is read-only");
    EXPECT_EQ(row_count(store), 1);
  }
}

TEST(StoreWriteUnit, EveryWriteRefusesAStoreWhoseArrayFileCouldNotBeReopened) {
  TempDir dir;
  const fs::path path = stored_file(dir);
  Store store = must(Store::open(path, false, CatalogMode::Memory));
  // The persist puts its new files in place; the open of the array file
  // fails when the store reopens it.
  testing_faults::FailOne reopen(path, {file_io::Op::Open, testing_faults::Target::ArrayFile});
  const std::string persisted = [&] {
    testing_faults::ObserverScope scope(&reopen);
    reopen.arm();
    return error_of(store.persist_to(path)).message();
  }();
  ASSERT_NE(persisted.find("could not be reopened"), std::string::npos) << persisted;
  const std::string message = error_of(store.check_usable()).message();

  for (const WriteCase& c : every_write()) {
    SCOPED_TRACE(c.label);
    const std::optional<CoreError> e = c.write(store);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), CoreError::Kind::Io);
    EXPECT_EQ(e->message(), message);
  }
  EXPECT_EQ(error_of(WriteUnit::begin(store)).message(), message);

  // Reads of values are refused too (the file is not open), but the
  // handle's own state still answers: no transaction is left to join.
  EXPECT_EQ(error_of(store.read_by_id(1, {})).message(), message);
  EXPECT_EQ(error_of(store.commit_transaction()).message(), message);
  EXPECT_TRUE(store.check_own_state().has_value());
  EXPECT_FALSE(store.in_transaction());
}

// Every write returns with its catalog commit synced (nothing SQLite wrote
// is left unsynced) and, where it renamed or replaced a file, with the
// directory synced after the last name changed.
TEST(StoreWriteUnit, EveryWriteReturnsWithItsCommitAndItsNamesDurable) {
  for (const WriteCase& c : every_write()) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    DurabilityProbe probe(dir.path());
    const fs::path path = stored_file(dir);
    const std::string journal = array_journal_path(path).filename().string();
    const std::string record = temporaries_record_path(path).filename().string();
    Store store = must(Store::open(path, false, CatalogMode::Attached));
    probe.mark();
    const std::optional<CoreError> e = c.write(store);
    ASSERT_FALSE(e.has_value()) << e->message();
    for (const std::string& name : probe.unsynced()) {
      EXPECT_EQ(name.find(".sqlite"), std::string::npos) << name << " left unsynced";
    }
    // The journal keeps its own order, and SQLite syncs the name of a log
    // it creates at the log's first sync. The record of temporaries goes
    // unsynced: one that comes back after a power cut costs the next call a
    // listing of the folder, nothing else.
    const std::vector<DiskEvent> events = probe.events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      const DiskEvent& ev = events[i];
      const bool renamed_or_deleted = ev.kind == DiskEvent::Rename || ev.kind == DiskEvent::Delete;
      const bool own_order =
          ev.file == journal || (ev.kind == DiskEvent::Delete && ev.file == record);
      if (renamed_or_deleted && !own_order) {
        EXPECT_TRUE(probe.directory_synced_after(static_cast<long>(i))) << ev.file;
      }
    }
    EXPECT_FALSE(fs::exists(dir / record)) << "a write that returns leaves no record";
    if (store.in_transaction()) must(store.rollback_transaction());
  }
}

// A write whose catalog commit fails (here the disk is full under the
// catalog's log) reports a StorageError naming the catalog and the system's
// error and saying that the commit is in doubt, commits nothing, keeps the
// arrays it stored (a row that came back with it must not name a deleted
// array) and leaves the store refusing writes until it is reopened.
// Compaction reclaims the arrays once the commit is known to be lost.
TEST(StoreWriteUnit, AFailedCatalogCommitKeepsWhatTheWriteStored) {
  TempDir dir;
  const fs::path path = stored_file(dir);
  const ContentHash stored = hash_typed_array(f64_array(ramp(4, 50)));
  {
    CatalogFaults faults;
    Store store = must(Store::open(path, false, CatalogMode::Attached));
    faults.fail(DiskEvent::Write, SQLITE_FULL, 0);
    const Result<std::int64_t> added = store.add_time_series(
        1, "Generator", OwnerCategory::Component, single("b", ramp(4, 50)), {});
    const CoreError e = error_of(added);
    ASSERT_EQ(e.kind(), CoreError::Kind::Sqlite);
    EXPECT_EQ(e.message(),
              fmt::format("sqlite error: database or disk is full (catalog {}: No space left on "
                          "device); the commit may or may not be on disk, and reopening the store "
                          "shows which",
                          fs::canonical(catalog_path_for(path)).string()));
    faults.stop();
    EXPECT_TRUE(holds_array(store, stored));
    EXPECT_EQ(row_count(store), 1);
    const CoreError refused = error_of(store.set_store_attribute("k", "v"));
    EXPECT_EQ(refused.kind(), CoreError::Kind::Io);
    EXPECT_NE(refused.message().find("the store must be closed and reopened"), std::string::npos)
        << refused.message();
  }
  Store store = must(Store::open(path, false, CatalogMode::Attached));
  EXPECT_EQ(row_count(store), 1);
  EXPECT_TRUE(must(store.verify_integrity()).empty());
  EXPECT_TRUE(holds_array(store, stored));
  must(store.compact());
  EXPECT_FALSE(holds_array(store, stored));
}

// SQLite's automatic checkpoint drops its errors, so the store runs it
// itself: within the call of a commit that leaves the log at the threshold
// or past it, the catalog file is written and synced; a short commit writes
// the log alone, in a transaction or not.
TEST(StoreWriteUnit, OnlyACommitThatLeavesTheLogLongIsFollowedByACheckpoint) {
  const auto rows = [](std::size_t count) {
    std::vector<AddItem> items;
    for (std::size_t k = 0; k < count; ++k) {
      items.push_back(item(1, single(fmt::format("{:05d}{}", k, std::string(2000, 'n')), ramp(3))));
    }
    return items;
  };
  struct Case {
    const char* label;
    std::size_t rows;
    bool in_a_transaction;
    bool checkpointed;
  };
  for (const Case& c : {Case{"a short commit", 3, false, false},
                        Case{"a short transaction", 3, true, false},
                        Case{"a long commit", 3000, false, true},
                        Case{"a long transaction", 3000, true, true}}) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    DurabilityProbe probe(dir.path());
    const fs::path path = stored_file(dir);
    Store store = must(Store::open(path, false, CatalogMode::Attached));
    probe.mark();
    if (c.in_a_transaction) must(store.begin_transaction());
    must(store.add_time_series_bulk(rows(c.rows)));
    if (c.in_a_transaction) must(store.commit_transaction());
    bool written = false;
    bool synced = false;
    for (const DiskEvent& e : probe.events()) {
      if (e.file != "store.h5.sqlite") continue;
      written = written || e.kind == DiskEvent::Write;
      synced = synced || (written && e.kind == DiskEvent::Sync);
    }
    EXPECT_EQ(written, c.checkpointed);
    EXPECT_EQ(synced, c.checkpointed);
  }
}

class WriteUnitTest : public SeriesStoreTest {};

TEST_P(WriteUnitTest, OneUnitAtATime) {
  Store& s = store();
  {
    WriteUnit unit = must(WriteUnit::begin(s));
    const CoreError e = error_of(WriteUnit::begin(s));
    EXPECT_EQ(e.kind(), CoreError::Kind::InvalidParameter);
    EXPECT_EQ(e.message(), "invalid parameter: a write is already open on this store");
    // A member that writes is refused the same way while the unit is open.
    EXPECT_EQ(error_of(s.set_store_attribute("k", "v")).message(), e.message());
  }
  WriteUnit committed = must(WriteUnit::begin(s));
  must(committed.commit());
  must(s.set_store_attribute("k", "v"));
}

// The backend is flushed before the release only outside a transaction and
// only when the unit stored something.
TEST_P(WriteUnitTest, CommitFlushesOnlyWhatRowsWillName) {
  struct Case {
    const char* label;
    bool in_transaction;
    bool stored;
    int flushes;
  };
  const Case cases[] = {
      {"outside, stored", false, true, 1},
      {"outside, nothing stored", false, false, 0},
      {"inside, stored", true, true, 0},
  };
  SpyBackend& spy = spy_on(store());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.in_transaction) must(store().begin_transaction());
    spy.flush_calls = 0;
    WriteUnit unit = must(WriteUnit::begin(store()));
    const ContentHash hash = hash_typed_array(f64_array({1, 2, 3}));
    if (c.stored) unit.wrote_array(hash);
    must(unit.commit());
    EXPECT_EQ(spy.flush_calls, c.flushes);
    if (c.in_transaction) {
      ASSERT_TRUE(store().in_transaction());
      EXPECT_EQ(store().transaction()->written_arrays.size(), c.stored ? 1u : 0u);
      must(store().commit_transaction());
    }
  }
}

// A dropped unit restores the rows it deleted and deletes none of the arrays
// it was told were freed; only what it stored itself leaves the backend.
TEST_P(WriteUnitTest, DroppedUnitRestoresRowsAndKeepsWhatTheyName) {
  Store& s = store();
  const std::int64_t id = add_one(s, 1, single("a", ramp(3)));
  const ContentHash kept = hash_typed_array(f64_array(ramp(3)));
  const ContentHash stored = hash_typed_array(f64_array(ramp(5)));
  {
    WriteUnit unit = must(WriteUnit::begin(s));
    const sqlite::Value params[] = {id};
    must(s.catalog.connection().execute("DELETE FROM time_series_associations WHERE id = ?1",
                                        params));
    unit.freed_array(kept);
    ASSERT_TRUE(must(s.backend->put_array(stored, f64_array(ramp(5)),
                                          Spacing::regular(hourly()), ArrayLayout::standalone(),
                                          WriteMode::Immediate)));
    unit.wrote_array(stored);
  }
  EXPECT_EQ(row_count(s), 1);
  EXPECT_TRUE(holds_array(s, kept));
  EXPECT_FALSE(holds_array(s, stored));
  EXPECT_EQ(must(s.read_by_ids(std::vector<std::int64_t>{id}, ReadWindow{})).size(), 1u);
}

// Once released, freed arrays leave the backend at once outside a
// transaction, and only at the outermost commit inside one.
TEST_P(WriteUnitTest, FreedArraysLeaveAfterTheRelease) {
  Store& s = store();
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "inside" : "outside");
    const std::int64_t id = add_one(s, 1, single("a", ramp(3)));
    const ContentHash hash = hash_typed_array(f64_array(ramp(3)));
    if (in_transaction) must(s.begin_transaction());
    WriteUnit unit = must(WriteUnit::begin(s));
    const sqlite::Value params[] = {id};
    must(s.catalog.connection().execute("DELETE FROM time_series_associations WHERE id = ?1",
                                        params));
    unit.freed_array(hash);
    must(unit.commit());
    EXPECT_EQ(holds_array(s, hash), in_transaction);
    if (in_transaction) {
      must(s.commit_transaction());
      EXPECT_FALSE(holds_array(s, hash));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, WriteUnitTest,
                         ::testing::Values(StoreKind::File, StoreKind::InMemory), kind_label);

}  // namespace
}  // namespace kestrelbay
