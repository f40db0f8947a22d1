// Compaction: orphaned feature sets and timestamp vectors are swept and the
// array file is rewritten with only the arrays that rows name.
#include "store/store_file_names.hpp"
#include "store_test_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::testing;
namespace fs = std::filesystem;

// Adds series, removes some rows, runs compact, and compares its report with what the catalog and
// the array backend hold before and after. Removing a row leaves shared data behind, and compact
// reclaims what no remaining row names. The fixture tests run on both store kinds. The
// StoreCompactFile tests look at the file on disk and at settings that must outlast its rewriting,
// and StoreCompactMemory checks how removed arrays are counted without a file.
class StoreCompactTest : public StoreKindTest {};

// Counts distinct hashes, so a set spread over several rows counts once. It reads the table itself
// and therefore sees orphaned sets too.
std::int64_t feature_set_count(Store& store) {
  sqlite::Statement s = must(store.catalog.connection().prepare(
      "SELECT COUNT(DISTINCT features_hash) FROM feature_sets"));
  // An aggregate without GROUP BY yields exactly one row, even on an empty table, so there is
  // always a row to read.
  must(s.step_row());
  return s.column_int64(0);
}

// The scenario value sets the feature sets apart: "x" and "y" give two sets, while the same value
// twice would give one.
SeriesSpec with_feature(std::string name, std::vector<double> values, std::string scenario) {
  SeriesSpec spec = series(std::move(name), std::move(values));
  spec.features.emplace("scenario", FeatureValue(std::move(scenario)));
  return spec;
}

TEST_P(StoreCompactTest, SweepsOrphanedFeatureSetsAndTimestampVectors) {
  Store& s = store();
  const AddedSeries gone = add(s, with_feature("gone", {1}, "x"));
  add(s, with_feature("kept", {2}, "y"));
  SeriesSpec irregular = series("irregular", {3, 4});
  irregular.timestamps = hours_from(0, 2);
  const AddedSeries axis = add(s, irregular);
  // Only "gone" and "kept" add a feature set. The irregular series has none.
  EXPECT_EQ(feature_set_count(s), 2);

  remove_row(s, gone.id);
  remove_row(s, axis.id);
  // Removal leaves the vector; compaction sweeps it.
  EXPECT_TRUE(holds_timestamps(s, *axis.timestamps_hash));

  const CompactionReport report = must(s.compact());
  // The set with "x" lost its only row. The one with "y" is still named by "kept" and stays.
  EXPECT_EQ(report.feature_sets_reclaimed, 1u);
  EXPECT_EQ(report.timestamp_sets_reclaimed, 1u);
  EXPECT_EQ(feature_set_count(s), 1);
  EXPECT_FALSE(holds_timestamps(s, *axis.timestamps_hash));
  EXPECT_TRUE(must(s.verify_integrity()).empty());

  // Nothing left to reclaim.
  const CompactionReport again = must(s.compact());
  EXPECT_EQ(again.slots_reclaimed, 0u);
  EXPECT_EQ(again.feature_sets_reclaimed, 0u);
  EXPECT_EQ(again.timestamp_sets_reclaimed, 0u);
}

TEST_P(StoreCompactTest, NothingRemovedReclaimsNoSlots) {
  Store& s = store();
  add(s, with_feature("a", {1, 2}, "x"));
  add(s, "b", {3, 4});
  // Packed datasets are made wider than what they hold; their unused
  // columns count as free slots of the array file.
  const std::uint64_t free_before = s.backend->free_slot_count().free_slots;
  const CompactionReport report = must(s.compact());
  // Nothing was removed, yet the report need not be 0: it equals the free slots found beforehand,
  // and none are left afterwards.
  EXPECT_EQ(report.slots_reclaimed, free_before);
  EXPECT_EQ(s.backend->free_slot_count().free_slots, 0u);
  EXPECT_EQ(report.feature_sets_reclaimed, 0u);
  EXPECT_EQ(report.timestamp_sets_reclaimed, 0u);
  EXPECT_EQ(row_count(s), 2);
  EXPECT_TRUE(must(s.verify_integrity()).empty());
}

TEST_P(StoreCompactTest, MalformedTimestampsHashStopsTheSweep) {
  Store& s = store();
  // Leaves one orphaned feature set, so that the first sweep has work whose result can be seen
  // after the second one fails.
  const AddedSeries gone = add(s, with_feature("gone", {1}, "x"));
  SeriesSpec irregular = series("irregular", {3, 4});
  irregular.timestamps = hours_from(0, 2);
  add(s, irregular);
  remove_row(s, gone.id);
  // Puts a 3-byte value where a 32-byte hash belongs. With it, the sweep cannot tell which vector
  // the row uses, so it stops instead of treating that vector as an orphan.
  must(s.catalog.connection().execute_batch(
      "UPDATE time_series_associations SET timestamps_hash = X'010203' WHERE name = 'irregular'"));
  const auto r = s.compact();
  EXPECT_EQ(error_of(r).message(),
            "integrity check failed: cannot sweep timestamp vectors: malformed catalog row: "
            "timestamps_hash is 3 bytes, expected 32");
  // The feature-set sweep before it stays committed.
  EXPECT_EQ(feature_set_count(s), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreCompactTest,
                         ::testing::Values(StoreKind::File, StoreKind::InMemory), kind_label);

TEST(StoreCompactFile, RewritesTheArrayFileWithLiveArraysOnly) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  std::vector<AddedSeries> added;
  {
    Store s = must(Store::create(path, false, CompressionPolicy::default_policy(),
                                 CatalogMode::Attached));
    for (int i = 0; i < 40; ++i) {
      std::vector<double> values(200);
      // Makes all 40 arrays different, since equal arrays would share storage. Series 1 holds 1000
      // to 1199, series 2 holds 2000 to 2199.
      for (std::size_t k = 0; k < values.size(); ++k) values[k] = i * 1000.0 + k;
      added.push_back(add(s, fmt::format("s{}", i), values));
    }
    // Removes the even series, 20 of 40, and leaves the odd ones.
    for (int i = 0; i < 40; i += 2) remove_row(s, added[i].id);
    // Written out first, so that the file size taken below includes the data added so far.
    must(s.flush());
    const FreeSlotCount before = s.backend->free_slot_count();
    // The 20 released columns and the unused ones of the packed datasets.
    EXPECT_GE(before.free_slots, 20u);
    const std::uint64_t size_before = fs::file_size(path);
    // The rewritten file must carry the same catalog generation as the old one, which is compared
    // after compaction.
    const std::optional<std::string> stamp = s.backend->read_catalog_generation();

    const CompactionReport report = must(s.compact());
    const FreeSlotCount after = s.backend->free_slot_count();
    const std::uint64_t size_after = fs::file_size(path);
    EXPECT_EQ(report.slots_reclaimed, before.free_slots);
    EXPECT_EQ(after.free_slots, 0u);
    EXPECT_EQ(report.datasets_dropped,
              before.datasets > after.datasets ? before.datasets - after.datasets : 0);
    // The sizes are unsigned, so a plain subtraction would wrap to a huge number if the file had
    // grown. The report gives 0 in that case.
    EXPECT_EQ(report.bytes_reclaimed, size_before > size_after ? size_before - size_after : 0);
    // No file with this marker in its name may be left beside the store.
    EXPECT_TRUE(dir.entries_containing(".repack-").empty());
    EXPECT_EQ(s.backend->read_catalog_generation(), stamp);

    // The store goes on working on the rewritten file.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(holds_array(s, added[i].data_hash), i % 2 == 1) << i;
    // Shows that the store can still write after compaction. With the 20 odd series it makes the
    // 21 rows counted after reopening.
    add(s, "after", {1, 2, 3});
  }
  Store s = must(Store::open(path, false, CatalogMode::Attached));
  EXPECT_TRUE(must(s.verify_integrity()).empty());
  EXPECT_EQ(row_count(s), 21);
  std::vector<double> expected(200);
  // These are the values of series 1, the first survivor, now read back from the rewritten and
  // reopened file.
  for (std::size_t k = 0; k < expected.size(); ++k) expected[k] = 1000.0 + k;
  EXPECT_EQ(must(s.backend->get_array(added[1].data_hash, Dtype::F64)), f64_array(expected));
}

TEST(StoreCompactFile, KeepsTheWriteBudget) {
  TempDir dir;
  Store s = must(Store::create(dir / "store.h5", false, CompressionPolicy::none(),
                               CatalogMode::Attached));
  // Sets a budget of 1048576 bytes. Both this and the compression policy must still hold after the
  // array file has been replaced.
  must(s.backend->set_write_buffer_bytes(1 << 20));
  must(s.compact());
  EXPECT_EQ(s.backend->write_buffer_bytes(), 1u << 20);
  EXPECT_EQ(s.backend->compression(), CompressionPolicy::none());
}

TEST(StoreCompactFile, ReadOnlyStoreIsRefusedBeforeAnythingIsTouched) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  {
    Store s = must(Store::create(path, false, CompressionPolicy::default_policy(),
                                 CatalogMode::Attached));
    // Leaves an orphaned feature set and a released array, so the files stay unchanged because of
    // the refusal and not for lack of work.
    const AddedSeries a = add(s, with_feature("a", {1}, "x"));
    remove_row(s, a.id);
  }
  // Read once the writable store is closed, so that closing it cannot account for a later
  // difference.
  const std::string array_bytes = read_file(path);
  const std::string catalog_bytes = read_file(catalog_path_for(path));
  {
    Store s = must(Store::open(path, true, CatalogMode::Attached));
    EXPECT_EQ(error_of(s.compact()).kind(), CoreError::Kind::ReadOnlyStore);
  }
  EXPECT_EQ(read_file(path), array_bytes);
  EXPECT_EQ(read_file(catalog_path_for(path)), catalog_bytes);
}

TEST(StoreCompactMemory, ReportsTheDistinctArraysRemovedSinceTheLastCompaction) {
  Store s = must(Store::create(std::nullopt, true, CompressionPolicy::default_policy(),
                               CatalogMode::Memory));
  const AddedSeries a = add(s, "a", {1});
  // Has the same values as "a", so both rows name one array.
  const AddedSeries twin = add(s, "twin", {1});
  const AddedSeries b = add(s, "b", {2});
  add(s, "c", {3});
  remove_row(s, a.id);
  remove_row(s, twin.id);
  remove_row(s, b.id);
  const CompactionReport report = must(s.compact());
  // Three rows were removed but only two distinct arrays, {1} and {2}. Without a file there are no
  // datasets or bytes to report.
  EXPECT_EQ(report.slots_reclaimed, 2u);
  EXPECT_EQ(report.datasets_dropped, 0u);
  EXPECT_EQ(report.bytes_reclaimed, 0u);
  // The count starts again after each compaction.
  EXPECT_EQ(must(s.compact()).slots_reclaimed, 0u);
}

}  // namespace
}  // namespace kestrelbay
