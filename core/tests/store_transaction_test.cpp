// Nested transactions over both halves: savepoint levels, and commits and
// rollbacks that free exactly the arrays no row names any more.
#include <functional>
#include <memory>

#include "durability_probe.hpp"
#include "store_test_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::testing;
namespace fs = std::filesystem;

// Drives begin, commit and rollback through a real store, and checks after each step that the
// catalog's rows and the backend's arrays still agree. The fixture builds a new store, once on
// disk and once in memory, and the cases write to it with add and remove_row. They then compare
// three views: the row count from the catalog, the hashes the backend holds, and the lists the
// open transaction keeps of written and released content. The cases at the end build their own
// file store, because they reopen it, watch the order of its syncs or make a catalog write fail.
class StoreTransactionTest : public StoreKindTest {};

// Denies reading time_series_associations, so that counting rows fails.
int deny_series_reads(void*, int action, const char* table, const char*, const char*,
                      const char*) {
  // SQLite passes the table name only for some actions, so the null test must come before the
  // string_view is built from it.
  if (action == SQLITE_READ && table != nullptr &&
      std::string_view(table) == "time_series_associations") {
    // Denial makes SQLite refuse to prepare the statement, so the count comes back as an error and
    // not as a wrong number.
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

// The denial stays on the connection until it is lifted. Lift it before calling row_count, which
// reads the same table and throws on failure.
void deny_counts(Store& store, bool deny) {
  sqlite3_set_authorizer(store.catalog.connection().raw(), deny ? deny_series_reads : nullptr,
                         nullptr);
}

TEST_P(StoreTransactionTest, CommitOrRollbackWithoutTransaction) {
  // Both calls run on the same store, so the second also shows that the first failure opened
  // nothing.
  for (auto op : {&Store::commit_transaction, &Store::rollback_transaction}) {
    const auto r = (store().*op)();
    EXPECT_EQ(error_of(r).message(), "invalid parameter: no transaction is open on this store");
  }
  EXPECT_FALSE(store().in_transaction());
}

TEST_P(StoreTransactionTest, NestedLevelsCommitAndRollBackInnermostFirst) {
  Store& s = store();
  must(s.begin_transaction());
  const AddedSeries level0 = add(s, "level0", {0});
  must(s.begin_transaction());
  const AddedSeries level1 = add(s, "level1", {1});
  must(s.begin_transaction());
  const AddedSeries level2 = add(s, "level2", {2});
  // Depth counts the open levels, with one savepoint mark for each. Levels are numbered from 0, so
  // at depth 3 the innermost is number 2.
  EXPECT_EQ(s.transaction()->depth, 3u);
  EXPECT_EQ(s.transaction()->savepoint_marks.size(), 3u);

  // Releases number 2 into number 1.
  must(s.commit_transaction());
  EXPECT_EQ(s.transaction()->depth, 2u);
  // Rolls back number 1, which now holds level 1 and level 2.
  must(s.rollback_transaction());
  // The next lines read through transaction(), so the test stops here if the inner rollback ended
  // the whole transaction.
  ASSERT_TRUE(s.in_transaction());
  EXPECT_EQ(s.transaction()->depth, 1u);
  EXPECT_EQ(row_count(s), 1);
  // An inner rollback deletes its arrays at once. The outer transaction is still open here.
  EXPECT_FALSE(holds_array(s, level1.data_hash));
  EXPECT_FALSE(holds_array(s, level2.data_hash));
  EXPECT_TRUE(holds_array(s, level0.data_hash));
  // The commit of number 2 handed its written hash to number 1, so one rollback took both off the
  // list and left only level 0's.
  EXPECT_EQ(s.transaction()->written_arrays, std::vector<ContentHash>{level0.data_hash});

  must(s.commit_transaction());
  EXPECT_FALSE(s.in_transaction());
  EXPECT_EQ(row_count(s), 1);
  EXPECT_TRUE(holds_array(s, level0.data_hash));
  EXPECT_TRUE(must(s.verify_integrity()).empty());
}

TEST_P(StoreTransactionTest, OuterRollbackUndoesCommittedInnerLevel) {
  Store& s = store();
  const AddedSeries before = add(s, "before", {9});
  must(s.begin_transaction());
  must(s.begin_transaction());
  // The commit of this level is provisional: it only moves the level's writes to the outer one,
  // whose rollback then deletes them.
  const AddedSeries inner = add(s, "inner", {1, 2});
  // Content shared with a row from before the transaction stays.
  const AddedSeries shared = add(s, "shared", {9});
  // Equal values give equal hashes, and add_series records an array as written only when put_array
  // returns true. The rollback therefore has no claim on the array stored before the transaction.
  EXPECT_EQ(shared.data_hash, before.data_hash);
  must(s.commit_transaction());
  must(s.rollback_transaction());
  EXPECT_FALSE(s.in_transaction());
  EXPECT_EQ(row_count(s), 1);
  EXPECT_FALSE(holds_array(s, inner.data_hash));
  EXPECT_TRUE(holds_array(s, before.data_hash));
}

TEST_P(StoreTransactionTest, InnerRollbackDeletesOnlyWhatItsLevelWrote) {
  Store& s = store();
  must(s.begin_transaction());
  const AddedSeries outer = add(s, "outer", {1});
  must(s.begin_transaction());
  const AddedSeries inner = add(s, "inner", {2});
  SeriesSpec irregular = series("irregular", {3, 4});
  // One timestamp for each value, t0 and an hour later. The axis is stored under its own hash, so
  // the rollback has two kinds of content to delete.
  irregular.timestamps = hours_from(0, 2);
  const AddedSeries axis = add(s, irregular);
  must(s.rollback_transaction());
  EXPECT_TRUE(holds_array(s, outer.data_hash));
  EXPECT_FALSE(holds_array(s, inner.data_hash));
  EXPECT_FALSE(holds_array(s, axis.data_hash));
  EXPECT_FALSE(holds_timestamps(s, *axis.timestamps_hash));
  must(s.commit_transaction());
  EXPECT_TRUE(holds_array(s, outer.data_hash));
  EXPECT_EQ(row_count(s), 1);
}

TEST_P(StoreTransactionTest, RemovalFreesArraysOnlyAtTheOutermostCommit) {
  Store& s = store();
  const AddedSeries a = add(s, "a", {1, 2});
  const AddedSeries b = add(s, "b", {3, 4});
  // Same values as b, so two rows name one array.
  const AddedSeries b_twin = add(s, "b twin", {3, 4});
  must(s.begin_transaction());
  // Removing a leaves no row with its hash, so remove_row records a release. Removing b leaves the
  // twin, a count of 1, and records none.
  remove_row(s, a.id);
  remove_row(s, b.id);
  // Still readable by hash until the commit.
  EXPECT_TRUE(holds_array(s, a.data_hash));
  must(s.commit_transaction());
  EXPECT_FALSE(holds_array(s, a.data_hash));
  // Another row still names b's array.
  EXPECT_TRUE(holds_array(s, b.data_hash));
  EXPECT_EQ(row_count(s), 1);
  (void)b_twin;
}

TEST_P(StoreTransactionTest, RolledBackRemovalKeepsTheArray) {
  Store& s = store();
  const AddedSeries a = add(s, "a", {1, 2});
  must(s.begin_transaction());
  remove_row(s, a.id);
  // The rollback restores the row. Had the removal deleted the array at once, that row would now
  // name content that is gone.
  must(s.rollback_transaction());
  EXPECT_EQ(row_count(s), 1);
  EXPECT_TRUE(holds_array(s, a.data_hash));
}

TEST_P(StoreTransactionTest, RemovalInRolledBackInnerLevelIsRecountedAtCommit) {
  Store& s = store();
  const AddedSeries a = add(s, "a", {1, 2});
  must(s.begin_transaction());
  must(s.begin_transaction());
  remove_row(s, a.id);
  must(s.rollback_transaction());
  // The inner rollback brings the row back but leaves its hash on the release list. A hash on that
  // list is only a candidate, not proof that the array is unused.
  EXPECT_TRUE(s.transaction()->released_arrays.contains(a.data_hash));
  must(s.commit_transaction());
  // The commit counts rows again for each candidate. It finds one row for this hash, so the array
  // stays.
  EXPECT_EQ(row_count(s), 1);
  EXPECT_TRUE(holds_array(s, a.data_hash));
}

TEST_P(StoreTransactionTest, TwoRemovedRowsSharingAnArrayFreeItOnce) {
  Store& s = store();
  const AddedSeries a = add(s, "a", {5, 6});
  const AddedSeries twin = add(s, "twin", {5, 6});
  must(s.begin_transaction());
  remove_row(s, a.id);
  remove_row(s, twin.id);
  // The first removal still counts one row and records nothing. The second counts zero and records
  // the hash, so it is listed once.
  EXPECT_EQ(s.transaction()->released_arrays.size(), 1u);
  must(s.commit_transaction());
  EXPECT_FALSE(holds_array(s, a.data_hash));
  if (GetParam() == StoreKind::InMemory) {
    // The memory backend counts each distinct freed hash once.
    EXPECT_EQ(must(s.backend->compact()).slots_reclaimed, 1u);
  }
}

TEST_P(StoreTransactionTest, FailedAddRemovesWhatItWrote) {
  Store& s = store();
  SeriesSpec original = series("dup", {1});
  original.timestamps = hours_from(0, 1);
  const AddedSeries first = add(s, original);
  // The first pass writes arrays immediately, the second defers them inside a transaction. The
  // cleanup must work for both.
  for (bool in_transaction : {false, true}) {
    if (in_transaction) must(s.begin_transaction());
    // Name and owner repeat the first series, but values and timestamps are new. Axis and array
    // are thus stored before the row insert fails, and the abandoned write unit has both to take
    // back.
    SeriesSpec duplicate = series("dup", {7, 8, 9});
    duplicate.timestamps = hours_from(5, 3);
    const auto r = add_series(s, duplicate);
    EXPECT_EQ(error_of(r).kind(), CoreError::Kind::DuplicateTimeSeries);
    // A failed add returns no hashes, so they are computed again from the same content.
    const ContentHash hash = hash_typed_array(f64_array({7, 8, 9}));
    EXPECT_FALSE(holds_array(s, hash));
    EXPECT_FALSE(holds_timestamps(s, hash_timestamps(millis_of(hours_from(5, 3)))));
    EXPECT_TRUE(holds_array(s, first.data_hash));
    if (in_transaction) {
      // The transaction outlives the failed add and must not list hashes that are already gone.
      EXPECT_TRUE(s.transaction()->written_arrays.empty());
      EXPECT_TRUE(s.transaction()->written_axes.empty());
      must(s.commit_transaction());
    }
  }
}

TEST_P(StoreTransactionTest, EventsReportDepthsAndCounts) {
  auto events = std::make_shared<EventLog>();
  log::ScopedSubscriber scope(events);
  Store& s = store();
  const AddedSeries a = add(s, "a", {1});
  must(s.begin_transaction());
  must(s.begin_transaction());
  add(s, "b", {2});
  must(s.rollback_transaction());
  remove_row(s, a.id);
  must(s.commit_transaction());
  must(s.begin_transaction());
  must(s.rollback_transaction());

  std::vector<std::string> messages;
  for (const auto& e : events->entries) messages.push_back(e.message);
  // The adds and the removal log no transaction event of their own, so the entries below can be
  // addressed by position.
  EXPECT_EQ(messages, (std::vector<std::string>{"transaction begun", "transaction begun",
                                                 "inner transaction rolled back",
                                                 "transaction committed", "transaction begun",
                                                 "transaction rolled back"}));
  EXPECT_EQ(events->entries[0].field("depth"), "1");
  EXPECT_EQ(events->entries[1].field("depth"), "2");
  const auto& inner = events->entries[2];
  // The depth reported is the one left after the rollback: 2 goes down to 1.
  EXPECT_EQ(inner.field("depth"), "1");
  EXPECT_EQ(inner.field("removed"), "1");
  EXPECT_EQ(inner.field("axes_removed"), "0");
  // The removal of a came after the inner rollback, in the outer level, so this commit frees its
  // array.
  EXPECT_EQ(events->entries[3].field("freed"), "1");
  EXPECT_EQ(events->entries[3].field("axes_freed"), "0");
  EXPECT_EQ(events->entries[5].field("removed"), "0");
  EXPECT_EQ(events->entries[5].field("axes_removed"), "0");
}

// The outermost rollback has already ended the catalog savepoint when it
// counts; a failed count must not leave a transaction behind that names a
// savepoint that is gone.
TEST_P(StoreTransactionTest, FailedCountAfterOutermostRollbackEndsTheTransaction) {
  Store& s = store();
  must(s.begin_transaction());
  const AddedSeries a = add(s, "a", {1, 2});
  // The denial covers only the rollback. The add before it and the row count after it need the
  // table readable.
  deny_counts(s, true);
  const auto r = s.rollback_transaction();
  deny_counts(s, false);
  EXPECT_EQ(error_of(r).kind(), CoreError::Kind::Sqlite);
  EXPECT_FALSE(s.in_transaction());
  // The row is gone although the call failed, because the savepoint was rolled back before the
  // count was tried.
  EXPECT_EQ(row_count(s), 0);
  // Leaked until a compaction, never named by a row.
  EXPECT_TRUE(holds_array(s, a.data_hash));
  // A new transaction on the same store shows that no stale state was left behind.
  must(s.begin_transaction());
  add(s, "b", {3});
  must(s.commit_transaction());
  EXPECT_EQ(row_count(s), 1);
  if (GetParam() == StoreKind::File) {
    // The rewrite leaves unreferenced arrays behind.
    must(s.compact());
    EXPECT_FALSE(holds_array(s, a.data_hash));
  }
}

TEST_P(StoreTransactionTest, FailedCountAtCommitKeepsTheTransactionAndForgetsReleases) {
  Store& s = store();
  const AddedSeries a = add(s, "a", {1, 2});
  must(s.begin_transaction());
  remove_row(s, a.id);
  deny_counts(s, true);
  const auto r = s.commit_transaction();
  deny_counts(s, false);
  EXPECT_EQ(error_of(r).kind(), CoreError::Kind::Sqlite);
  // At commit the count comes before the savepoint is released, so a failure leaves the
  // transaction open and the caller can try again.
  ASSERT_TRUE(s.in_transaction());
  EXPECT_EQ(s.transaction()->depth, 1u);
  // With the list emptied, the retry below has nothing to count or free.
  EXPECT_TRUE(s.transaction()->released_arrays.empty());
  must(s.commit_transaction());
  EXPECT_EQ(row_count(s), 0);
  // The array outlives its last row. The failed count costs space, but no array is deleted without
  // a count to justify it.
  EXPECT_TRUE(holds_array(s, a.data_hash));
}

TEST_P(StoreTransactionTest, WriteSavepointRollsBackUnlessCommitted) {
  Store& s = store();
  {
    // Leaving the block without a commit runs the destructor, which rolls the insert back.
    WriteSavepoint savepoint = must(begin_write_savepoint(s.catalog));
    must(s.catalog.connection().execute_batch(
        "INSERT INTO store_attributes (key, value) VALUES ('dropped', 'x')"));
  }
  {
    WriteSavepoint savepoint = must(begin_write_savepoint(s.catalog));
    must(s.catalog.connection().execute_batch(
        "INSERT INTO store_attributes (key, value) VALUES ('kept', 'y')"));
    must(commit_write_savepoint(savepoint));
    // Once committed, the savepoint is inactive and its destructor undoes nothing.
    EXPECT_FALSE(savepoint.active());
  }
  EXPECT_EQ(must(s.list_store_attributes()),
            (std::map<std::string, std::string>{{"kept", "y"}}));
  // A savepoint opened outside a transaction starts one, so autocommit is back on only when both
  // savepoints have ended.
  EXPECT_TRUE(s.catalog.connection().is_autocommit());
}

TEST_P(StoreTransactionTest, WritesInsideATransactionFoldIntoIt) {
  Store& s = store();
  must(s.begin_transaction());
  // This call and the add below each succeed on their own, yet their writes last only if the outer
  // level commits.
  must(s.set_store_attribute("a", "1"));
  add(s, "a", {1});
  must(s.rollback_transaction());
  EXPECT_TRUE(must(s.is_empty()));
}

// A transaction whose blocks spilled into the array file past a small write
// budget, rolled back whole or as its inner level: the committed rows and
// their arrays stay exact (a shared array and a row removed inside the
// transaction included), nothing the rolled-back level wrote stays, and the
// store takes the same writes again.
TEST_P(StoreTransactionTest, RollbackOfASpilledTransactionKeepsTheCommittedRowsExact) {
  struct Case {
    const char* name;
    bool inner;  // the spilling writes in an inner level, rolled back; the outer one commits
  };
  for (const Case c : {Case{"outermost", false}, Case{"inner level", true}}) {
    SCOPED_TRACE(c.name);
    // The first case ends by destroying the store, so the second builds its own.
    if (!store_) SetUp();
    Store& s = store();
    // Each number gives its own range, such as 2000 to 2023 for 2, so arrays are shared only where
    // a number is repeated on purpose.
    auto values_of = [](int i) {
      std::vector<double> v(24);
      for (std::size_t t = 0; t < v.size(); ++t) v[t] = 1000.0 * i + static_cast<double>(t);
      return v;
    };
    std::vector<AddedSeries> committed;
    for (int i = 0; i < 6; ++i) committed.push_back(add(s, "c" + std::to_string(i), values_of(i)));
    // Blocks of three series.
    must(s.backend->set_write_buffer_bytes(3 * 24 * sizeof(double)));

    must(s.begin_transaction());
    const AddedSeries outer = add(s, "outer", values_of(99));
    if (c.inner) must(s.begin_transaction());
    std::vector<AddedSeries> spilled;
    // Each series takes 24 * 8 = 192 bytes, and the budget is 576. Twenty of them need 3840 bytes,
    // so blocks leave the buffer long before the rollback.
    for (int i = 0; i < 20; ++i) spilled.push_back(add(s, "t" + std::to_string(i), values_of(100 + i)));
    const AddedSeries shared = add(s, "shared", values_of(2));
    EXPECT_EQ(shared.data_hash, committed[2].data_hash);
    remove_row(s, committed[4].id);
    must(s.rollback_transaction());
    if (c.inner) {
      EXPECT_TRUE(holds_array(s, outer.data_hash));
      must(s.commit_transaction());
    }
    ASSERT_FALSE(s.in_transaction());

    // Six committed rows, plus the outer one when only the inner level was rolled back. The shared
    // row is gone and the removed row is back.
    EXPECT_EQ(row_count(s), c.inner ? 7 : 6);
    for (int i = 0; i < 6; ++i) {
      // Values are compared, not just presence, since a block misplaced by the rollback could
      // still be found by its hash.
      EXPECT_EQ(must(s.backend->get_array(committed[i].data_hash, Dtype::F64)), f64_array(values_of(i)));
    }
    for (const AddedSeries& gone : spilled) EXPECT_FALSE(holds_array(s, gone.data_hash));
    EXPECT_EQ(holds_array(s, outer.data_hash), c.inner);
    EXPECT_TRUE(must(s.verify_integrity()).empty());

    // The same writes again, committed this time.
    must(s.begin_transaction());
    // These names were used by the rolled-back level. A row left over from it would make the add
    // fail as a duplicate.
    for (int i = 0; i < 20; ++i) add(s, "t" + std::to_string(i), values_of(100 + i));
    must(s.commit_transaction());
    for (int i = 0; i < 20; ++i) {
      // A hash depends only on content, so those from the rolled-back adds find the new arrays.
      EXPECT_EQ(must(s.backend->get_array(spilled[i].data_hash, Dtype::F64)), f64_array(values_of(100 + i)));
    }
    EXPECT_TRUE(must(s.verify_integrity()).empty());
    if (GetParam() == StoreKind::File) {
      // The first store must be closed before its file is opened again.
      store_.reset();
      Store reopened = must(Store::open(dir_ / "store.h5", true, CatalogMode::Attached));
      // The 6 or 7 rows from above plus the 20 just committed.
      EXPECT_EQ(row_count(reopened), c.inner ? 27 : 26);
      EXPECT_TRUE(must(reopened.verify_integrity()).empty());
    }
    store_.reset();
    // The match also covers the catalog files, whose names begin with the array file's name. The
    // next case creates its store at the same path.
    for (const std::string& name : dir_.entries_containing("store.h5")) fs::remove(dir_ / name);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreTransactionTest,
                         ::testing::Values(StoreKind::File, StoreKind::InMemory), kind_label);

TEST(StoreTransactionFile, CommittedTransactionSurvivesReopen) {
  TempDir dir;
  const auto path = dir / "store.h5";
  AddedSeries kept;
  {
    Store s = must(Store::create(path, false, CompressionPolicy::default_policy(),
                                 CatalogMode::Attached));
    must(s.begin_transaction());
    // The inner block closes the store, so the checks after it see only what reached the disk.
    kept = add(s, "kept", {1, 2, 3});
    must(s.commit_transaction());
    must(s.begin_transaction());
    add(s, "abandoned", {4, 5});
    // Closed with the transaction open: abandoned.
  }
  Store s = must(Store::open(path, false, CatalogMode::Attached));
  EXPECT_EQ(row_count(s), 1);
  EXPECT_EQ(must(s.backend->get_array(kept.data_hash, Dtype::F64)), f64_array({1, 2, 3}));
  EXPECT_TRUE(must(s.verify_integrity()).empty());
}

// The order of syncs of one outermost write: whatever the write made the
// array file commit comes first, then the catalog commit, synced before the
// call returns; nothing of the catalog is left unsynced. A removal commits
// nothing in the array file before its catalog commit.
TEST(StoreTransactionFile, OutermostWritesReturnWithTheirCatalogCommitSyncedLast) {
  struct Case {
    const char* name;
    // Tells whether the write must sync the array file or must leave it unsynced by this call.
    bool stores_arrays;
    std::function<void(Store&, const AddedSeries&)> write;
  };
  const Case cases[] = {
      {"add", true, [](Store& s, const AddedSeries&) { add(s, "new", {7, 8}); }},
      {"add in a transaction", true,
       [](Store& s, const AddedSeries&) {
         must(s.begin_transaction());
         add(s, "new", {7, 8});
         must(s.begin_transaction());
         add(s, "newer", {9});
         must(s.commit_transaction());
         must(s.commit_transaction());
       }},
      {"remove", false, [](Store& s, const AddedSeries& a) { remove_row(s, a.id); }},
      {"remove in a transaction", false,
       [](Store& s, const AddedSeries& a) {
         must(s.begin_transaction());
         remove_row(s, a.id);
         must(s.commit_transaction());
       }},
      {"store attribute", false,
       [](Store& s, const AddedSeries&) { must(s.set_store_attribute("k", "v")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "store.h5";
    DurabilityProbe probe(dir.path());
    Store s = must(Store::create(path, false, CompressionPolicy::default_policy(),
                                 CatalogMode::Attached));
    const AddedSeries a = add(s, "a", {1, 2});
    // Set after the first add, whose own array sync would otherwise be taken for one made by the
    // write under test.
    probe.mark();
    c.write(s, a);

    const std::vector<DiskEvent> events = probe.events();
    // The catalog's write-ahead log. A position of -1 means that no such sync was seen.
    const long log_synced = probe.last(DiskEvent::Sync, "store.h5.sqlite-wal");
    ASSERT_GE(log_synced, 0);
    for (const std::string& name : probe.unsynced()) {
      // Only catalog files are held to this; other names in the list are accepted.
      EXPECT_EQ(name.find("store.h5.sqlite"), std::string::npos) << name << " left unsynced";
    }
    const long array_synced = probe.last(DiskEvent::Sync, "store.h5");
    if (c.stores_arrays) {
      ASSERT_GE(array_synced, 0);
      // If a crash falls between the two syncs, an array may exist that no row names, but no row
      // names an array that was never stored.
      EXPECT_LT(array_synced, log_synced);
    } else {
      EXPECT_EQ(array_synced, -1);
    }
    EXPECT_TRUE(must(s.verify_integrity()).empty());
  }
}

// An outermost commit whose catalog commit fails is in doubt: SQLite may
// have logged it before the failing step. Whatever happens to the
// transaction afterwards, the arrays it stored stay in the array file, so a
// commit recovered after a crash names none that is missing.
TEST(StoreTransactionFile, FailedOutermostCommitKeepsWhatTheTransactionStored) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  AddedSeries stored;
  {
    // Declared before the store, so it is destroyed after it and covers the store's whole life.
    CatalogFaults faults;
    Store s = must(Store::create(path, false, CompressionPolicy::default_policy(),
                                 CatalogMode::Attached));
    must(s.begin_transaction());
    stored = add(s, "new", {4, 5, 6});
    faults.fail(DiskEvent::Write, SQLITE_FULL, 0);
    const CoreError e = error_of(s.commit_transaction());
    EXPECT_EQ(e.kind(), CoreError::Kind::Sqlite);
    EXPECT_NE(e.message().find("No space left on device"), std::string::npos) << e.message();
    // The fault ends here so that the rollback meets a working catalog. Its result is ignored,
    // because the array must stay either way.
    faults.stop();
    (void)s.rollback_transaction();
    EXPECT_TRUE(holds_array(s, stored.data_hash));
  }
  Store s = must(Store::open(path, false, CatalogMode::Attached));
  // The failed commit did not take effect here, so no row names the array. verify_integrity
  // accepts such a leftover.
  EXPECT_EQ(row_count(s), 0);
  EXPECT_TRUE(holds_array(s, stored.data_hash));
  EXPECT_TRUE(must(s.verify_integrity()).empty());
}

}  // namespace
}  // namespace kestrelbay
