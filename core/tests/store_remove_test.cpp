// Removing series: rows deleted under one savepoint, arrays freed only when
// no row names them any more and only after the deletion is released, or left
// to the outermost commit inside a transaction.
#include <functional>
#include <fmt/format.h>

#include "durability_probe.hpp"
#include "store/remove.hpp"
#include "store_series_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::series_testing;
using testing::DiskEvent;
using testing::DurabilityProbe;

// Each TEST_P of this suite runs once on a file store and once in memory. The helpers go through
// must, which throws on failure, so cases that expect an error call the store directly and pass
// the result to error_of.
class StoreRemoveTest : public SeriesStoreTest {
 protected:
  // Rebuilds the hash from the values alone: single stores f64_array(values) unchanged, so name
  // and owner play no part and the array can still be looked up after its row is gone.
  ContentHash hash_of(const std::vector<double>& values) {
    return hash_typed_array(f64_array(values));
  }
  std::uint64_t remove(std::vector<std::int64_t> ids) { return must(store().remove_by_ids(ids)); }
};
KB_SERIES_STORE_KINDS(StoreRemoveTest);

TEST_P(StoreRemoveTest, ByIds) {
  Store& s = store();
  // The ramps hold 0, 1, 2 and 5, 6, 7. With equal values both rows would name one array, and
  // removing the first would free nothing.
  const std::int64_t a = add_one(s, 1, single("a", ramp(3)));
  const std::int64_t b = add_one(s, 1, single("b", ramp(3, 5)));
  // An empty list succeeds with 0, and an id given twice counts once, because the result is the
  // number of rows deleted and not of ids passed.
  EXPECT_EQ(remove({}), 0u);
  EXPECT_EQ(remove({a, a}), 1u);
  EXPECT_FALSE(holds_array(s, hash_of(ramp(3))));
  // One id exists and the other does not. The call must fail as a whole, so the row of b and its
  // array have to be there afterwards.
  const std::vector<std::int64_t> missing = {b, b + 100};
  EXPECT_EQ(error_of(s.remove_by_ids(missing)).message(), "time series not found");
  EXPECT_EQ(row_count(s), 1);
  EXPECT_TRUE(holds_array(s, hash_of(ramp(3, 5))));
  EXPECT_TRUE(s.read_by_id(b, {}));
}

TEST_P(StoreRemoveTest, SharedArrayIsFreedWithItsLastRow) {
  Store& s = store();
  // Equal values under different owners and names hash to the same array, so two rows name one
  // stored copy.
  const std::int64_t a = add_one(s, 1, single("a", ramp(4)));
  const std::int64_t b = add_one(s, 2, single("b", ramp(4)));
  EXPECT_EQ(remove({a}), 1u);
  EXPECT_TRUE(holds_array(s, hash_of(ramp(4))));
  EXPECT_EQ(must(s.read_by_id(b, {})), TimeSeriesValue(single("b", ramp(4))));
  EXPECT_EQ(remove({b}), 1u);
  EXPECT_FALSE(holds_array(s, hash_of(ramp(4))));
}

TEST_P(StoreRemoveTest, StaticSeriesBackingADerivedViewStays) {
  Store& s = store();
  // 48 hourly values give two 24-hour windows 24 hours apart. The 1 expected from the transform
  // counts derived series, not windows.
  const std::int64_t source = add_one(s, 1, single("s", ramp(48)));
  ASSERT_EQ(must(s.transform_single_time_series(hours(24), hours(24), std::nullopt, std::nullopt)), 1u);
  ListFilter views;
  views.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  views.type_exact = true;
  // The transform returns a count, so the id of the view is looked up in the catalog. Taking the
  // first entry is enough because the transform made just one.
  const std::int64_t view = *must(s.catalog.list_entries(views)).front().id;

  EXPECT_EQ(error_of(s.remove_by_ids(std::vector<std::int64_t>{source})).message(),
            "invalid parameter: cannot remove SingleTimeSeries 's' (owner 1): it backs a "
            "DeterministicSingleTimeSeries; remove the derived forecast first");
  EXPECT_EQ(row_count(s), 2);
  // Naming both rows in one call is accepted although the source comes first in the list, so the
  // check looks at the whole set of ids and not at one id at a time.
  EXPECT_EQ(remove({source, view}), 2u);
  EXPECT_FALSE(holds_array(s, hash_of(ramp(48))));
}

TEST_P(StoreRemoveTest, OwnerMismatchRemovesNothing) {
  Store& s = store();
  const std::int64_t mine = add_one(s, 1, single("a", ramp(3)));
  const std::int64_t other = add_one(s, 2, single("b", ramp(3, 1)));
  // The matching id comes first, so a removal that checked owners while deleting would already
  // have dropped it. Two rows left proves nothing was deleted.
  const std::vector<std::int64_t> ids = {mine, other};
  EXPECT_EQ(error_of(s.remove_by_ids_for_owner(ids, 1, OwnerCategory::Component)).message(),
            fmt::format("association {} belongs to owner 2 (Component), not to the expected "
                        "owner 1 (Component)",
                        other));
  EXPECT_EQ(row_count(s), 2);
  EXPECT_EQ(must(s.remove_by_ids_for_owner(std::vector<std::int64_t>{mine}, 1,
                                           OwnerCategory::Component)),
            1u);
}

TEST_P(StoreRemoveTest, InsideATransactionFreeingWaitsForTheOutermostCommit) {
  Store& s = store();
  const std::int64_t a = add_one(s, 1, single("a", ramp(3)));
  must(s.begin_transaction());
  EXPECT_EQ(remove({a}), 1u);
  // The row is deleted but its array has to stay while a rollback is possible, since the rollback
  // brings back the row and not the bytes of an array.
  EXPECT_TRUE(holds_array(s, hash_of(ramp(3))));
  must(s.rollback_transaction());
  EXPECT_EQ(must(s.read_by_id(a, {})), TimeSeriesValue(single("a", ramp(3))));

  must(s.begin_transaction());
  EXPECT_EQ(remove({a}), 1u);
  // The hash waits in released_arrays until the commit, which then frees the array. The row of the
  // first half is reused because the rollback restored it.
  EXPECT_TRUE(s.transaction()->released_arrays.contains(hash_of(ramp(3))));
  must(s.commit_transaction());
  EXPECT_FALSE(holds_array(s, hash_of(ramp(3))));
}

TEST_P(StoreRemoveTest, ByFilter) {
  Store& s = store();
  // The three ramps start at 0, 1 and 2, so no two rows share an array and each removal can be
  // checked through its own hash.
  add_one(s, 1, single("keep", ramp(3)));
  add_one(s, 1, single("drop", ramp(3, 1)));
  add_one(s, 2, single("drop", ramp(3, 2)));
  ListFilter none;
  // A filter that matches no row is a success with 0, unlike an unknown id, which is an error.
  none.name = "absent";
  EXPECT_EQ(must(s.remove_by_filter(none)), 0u);
  ListFilter drop;
  drop.name = "drop";
  EXPECT_EQ(must(s.remove_by_filter(drop)), 2u);
  EXPECT_EQ(row_count(s), 1);
  EXPECT_FALSE(holds_array(s, hash_of(ramp(3, 2))));
}

TEST_P(StoreRemoveTest, ClearingEmptiesRowsFeatureSetsAndTimestampVectors) {
  Store& s = store();
  const std::vector<Timestamp> ts = {at_hour(0), at_hour(3)};
  // Timestamp vectors are stored under a hash of their milliseconds, separate from the hash of the
  // values, so the test computes that key itself.
  const ContentHash axis =
      hash_timestamps(std::vector<std::int64_t>{ts[0].to_millis(), ts[1].to_millis()});
  // The two feature maps differ only in the value of k. The two irregular series thus share values
  // and timestamps but have a feature set each.
  const FeatureMap f1 = {{"k", FeatureValue(std::int64_t{1})}};
  const FeatureMap f2 = {{"k", FeatureValue(std::int64_t{2})}};
  add_one(s, 1, nonseq("n", ts, {1, 2}), f1);
  add_one(s, 2, nonseq("n", ts, {1, 2}), f2);
  add_one(s, 2, single("s", ramp(3)));

  // One owner: its rows go, the shared array and vector stay for the other.
  EXPECT_EQ(must(s.clear_time_series(std::make_pair(std::int64_t{2}, OwnerCategory(OwnerCategory::Component)))), 2u);
  EXPECT_EQ(row_count(s), 1);
  EXPECT_TRUE(holds_array(s, hash_of({1, 2})));
  EXPECT_FALSE(holds_array(s, hash_of(ramp(3))));
  EXPECT_TRUE(holds_timestamps(s, axis));
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM feature_sets"), 2) << "left for compaction";

  EXPECT_EQ(must(s.clear_time_series(std::nullopt)), 1u);
  EXPECT_EQ(row_count(s), 0);
  // Clearing without an owner empties feature_sets too, where clearing one owner left the set of
  // the removed row behind.
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM feature_sets"), 0);
  EXPECT_FALSE(holds_array(s, hash_of({1, 2})));
  EXPECT_FALSE(holds_timestamps(s, axis));
}

TEST_P(StoreRemoveTest, ClearingInsideATransactionDefersEveryDeletion) {
  Store& s = store();
  const std::vector<Timestamp> ts = {at_hour(0), at_hour(3)};
  const ContentHash axis =
      hash_timestamps(std::vector<std::int64_t>{ts[0].to_millis(), ts[1].to_millis()});
  add_one(s, 1, nonseq("n", ts, {1, 2}));
  must(s.begin_transaction());
  EXPECT_EQ(must(s.clear_time_series(std::nullopt)), 1u);
  EXPECT_TRUE(holds_array(s, hash_of({1, 2})));
  EXPECT_TRUE(holds_timestamps(s, axis));
  // Timestamp vectors are deferred like arrays but in a set of their own, released_axes, and both
  // stay readable until the commit.
  EXPECT_TRUE(s.transaction()->released_axes.contains(axis));
  must(s.commit_transaction());
  EXPECT_FALSE(holds_array(s, hash_of({1, 2})));
  EXPECT_FALSE(holds_timestamps(s, axis));
}

TEST_P(StoreRemoveTest, MalformedRowFailsTheWholeRemoval) {
  Store& s = store();
  const std::int64_t good = add_one(s, 1, single("good", ramp(3)));
  const std::int64_t bad = add_one(s, 1, single("bad", ramp(3, 1)));
  // Writes to the catalog directly, since the builders take a Period and could not produce a
  // resolution that fails to parse.
  must(s.catalog.connection().execute_batch(fmt::format(
      "UPDATE time_series_associations SET resolution = 'bogus' WHERE id = {}", bad)));
  const std::vector<std::int64_t> ids = {good, bad};
  const CoreError e = error_of(s.remove_by_ids(ids));
  EXPECT_EQ(e.kind(), CoreError::Kind::IntegrityError);
  // rfind with position 0 tests for a prefix. What follows the last colon is left unchecked and is
  // printed if the test fails.
  EXPECT_EQ(e.message().rfind("integrity check failed: bad period 'bogus' in catalog: ", 0), 0u)
      << e.message();
  EXPECT_EQ(row_count(s), 2);
}

// Once the rows are committed the removal has happened: a failure to delete
// the arrays afterwards is a warning naming them, and compaction reclaims them.
TEST_P(StoreRemoveTest, FreeingFailureAfterTheRowsAreGoneWarnsAndCounts) {
  struct Case {
    const char* label;
    // Only remove_by_ids uses the id. The other two calls act on whatever the store holds, so the
    // expected count of 1 needs a store with a single row.
    std::function<Result<std::uint64_t>(Store&, std::int64_t)> remove;
  };
  const Case cases[] = {
      {"remove_by_ids",
       [](Store& s, std::int64_t id) { return s.remove_by_ids(std::vector<std::int64_t>{id}); }},
      {"remove_by_filter", [](Store& s, std::int64_t) { return s.remove_by_filter({}); }},
      {"clear_time_series",
       [](Store& s, std::int64_t) { return s.clear_time_series(std::nullopt); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // All passes share one store. That works because each ends with no rows, so the next add
    // starts from an empty catalog.
    Store& s = store();
    const std::int64_t a = add_one(s, 1, single("a", ramp(3)));
    // Each pass wraps the backend again, so from the second pass on a spy sits on an earlier spy.
    // The earlier one passes removals on because its flag was cleared at the end of its pass.
    SpyBackend& spy = spy_on(s);
    spy.fail_remove_array = true;
    // Starts after the add, so that only events of the removal and later steps are recorded.
    RecordedEvents events;
    EXPECT_EQ(must(c.remove(s, a)), 1u);
    EXPECT_EQ(row_count(s), 0);
    EXPECT_TRUE(holds_array(s, hash_of(ramp(3)))) << "unreferenced until compaction";
    // Points into entries and could dangle once another event is appended, so the fields are read
    // before compact runs.
    const EventLog::Entry* warned = nullptr;
    for (const EventLog::Entry& e : events->entries) {
      if (e.level == log::Level::Warn) warned = &e;
    }
    ASSERT_NE(warned, nullptr);
    EXPECT_EQ(warned->field("left"), hash_hex(hash_of(ramp(3))));
    EXPECT_EQ(warned->field("error"), "io error: injected failure");

    spy.fail_remove_array = false;
    if (on_file()) {  // the rewrite of the array file drops what no row names
      must(s.compact());
      EXPECT_FALSE(holds_array(s, hash_of(ramp(3))));
    }
  }
}

TEST_P(StoreRemoveTest, ReadOnlyStoreRefusesRemovals) {
  if (!on_file()) GTEST_SKIP() << "only a file store opens read-only";
  const std::int64_t a = add_one(store(), 1, single("a", ramp(3)));
  // The row has to be added while the store is writable. Reopening closes that store first, then
  // opens the same file read-only.
  Store& s = reopen(true);
  const std::vector<std::int64_t> ids = {a};
  EXPECT_EQ(error_of(s.remove_by_ids(ids)).kind(), CoreError::Kind::ReadOnlyStore);
  EXPECT_EQ(error_of(s.remove_by_ids_for_owner(ids, 1, OwnerCategory::Component)).kind(),
            CoreError::Kind::ReadOnlyStore);
  EXPECT_EQ(error_of(s.remove_by_filter({})).kind(), CoreError::Kind::ReadOnlyStore);
  EXPECT_EQ(error_of(s.clear_time_series(std::nullopt)).kind(), CoreError::Kind::ReadOnlyStore);
}

// A catalog held in memory over an array file: a removal that is not
// persisted deletes nothing the catalog file beside the array file names, so
// the store opens at its last persisted state.
TEST(StoreRemoveMemoryCatalog, RemovalClosedWithoutPersistingLeavesThePersistedState) {
  TempDir dir;
  const auto path = dir / "store.h5";
  std::int64_t id = 0;
  {
    Store s = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Memory));
    id = add_one(s, 1, single("a", ramp(3)));
    // Writes the catalog with the row still in it. The removal that follows changes only the
    // catalog in memory, and the end of the block closes the store without persisting again.
    must(s.persist_catalog());
    EXPECT_EQ(must(s.remove_by_ids(std::vector<std::int64_t>{id})), 1u);
  }
  // The read-only open comes first, so it sees the files as the closed store left them, before a
  // writable open could change anything.
  for (const bool read_only : {false, true}) {
    Store s = must(Store::open(path, read_only, CatalogMode::Attached));
    EXPECT_TRUE(s.read_by_id(id, {}).has_value()) << "read_only " << read_only;
    EXPECT_TRUE(must(s.verify_integrity()).empty()) << "read_only " << read_only;
  }
}

// A freed array leaves the array file only after the catalog commit that
// stopped naming it is durable: nothing of the array file is written or
// synced before that commit's log sync, and the deletion reaches the disk at
// the array file's next commit point (here the flush). So a power cut never
// leaves a durable row naming a deleted array.
TEST(StoreRemoveFile, FreedArraysAreDeletedOnlyAfterTheDurableCatalogCommit) {
  const std::vector<std::pair<const char*, bool>> cases = {{"outside a transaction", false},
                                                           {"in a transaction", true}};
  for (const auto& [name, in_transaction] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto path = dir / "store.h5";
    // Set up before the store is created and declared after dir, so it is gone before the
    // directory is deleted.
    DurabilityProbe probe(dir.path());
    Store s = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
    const std::int64_t gone = add_one(s, 1, single("gone", ramp(5)));
    add_one(s, 2, single("kept", ramp(5, 10)));
    // Placed after both adds, whose own writes to the array file are not what this case examines.
    probe.mark();
    if (in_transaction) must(s.begin_transaction());
    EXPECT_EQ(must(s.remove_by_ids(std::vector<std::int64_t>{gone})), 1u);
    if (in_transaction) must(s.commit_transaction());
    // Events with a lower index happened before the removal, or its commit, returned. The count is
    // taken before flush so that a sync made by the flush cannot pass for one made by the commit.
    const long returned = static_cast<long>(probe.events().size());
    must(s.flush());

    const long committed = probe.find(DiskEvent::Sync, "store.h5.sqlite-wal");
    ASSERT_GE(committed, 0);
    EXPECT_LT(committed, returned) << "the catalog commit was not synced when the call returned";
    const std::vector<DiskEvent> events = probe.events();
    // Looks at each event before the log sync and rejects those on the array file or its journal.
    // A deletion written there could survive a power cut that loses the commit.
    for (long i = 0; i < committed; ++i) {
      EXPECT_FALSE(events[i].file == "store.h5" || events[i].file == "store.h5-journal")
          << "the array file changed before the catalog commit, at event " << i;
    }
    EXPECT_GT(probe.last(DiskEvent::Sync, "store.h5"), committed);
    EXPECT_FALSE(holds_array(s, hash_typed_array(f64_array(ramp(5)))));
    EXPECT_TRUE(must(s.verify_integrity()).empty());
  }
}

}  // namespace
}  // namespace kestrelbay
