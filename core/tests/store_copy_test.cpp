// Copying series onto other owners and moving all series of one owner: both
// re-file rows that name arrays already stored, and refuse to pair a
// Deterministic with a DeterministicSingleTimeSeries of one series.
#include <fmt/format.h>

#include "store/copy.hpp"
#include "store_series_support.hpp"
#include "store/hydrate.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::series_testing;

// Each test gets a fresh store from the base fixture and works through its catalog rows. The
// helpers set up the one conflict that both operations must refuse: derive_view puts a view of "s"
// on owner 1, and a test adds twin under another owner, where the two may coexist until a copy or
// a move brings them together.
class StoreCopyTest : public SeriesStoreTest {
 protected:
  // Reads the catalog row with its timestamps loaded, so that two rows can be compared whole. The
  // id must exist, since the result is dereferenced unchecked.
  TimeSeriesMetadata row(std::int64_t id) {
    return *must(get_with_timestamps(store().catalog, store().backend.get(), id));
  }
  // A view derived from a 48-step hourly "s" of owner 1, and its id.
  std::int64_t derive_view(std::int64_t interval_hours = 24) {
    add_one(store(), 1, single("s", ramp(48)));
    // The call names no owner or series, so what else the store holds matters to it; a test that
    // adds other single series first gives them the same length.
    must(store().transform_single_time_series(hours(24), hours(interval_hours), std::nullopt,
                                              std::nullopt));
    ListFilter views;
    views.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
    views.type_exact = true;
    // Taking the front row identifies the view only while "s" is the one series transformed. A
    // test that stores others beforehand ignores the returned id.
    return *must(store().catalog.list_entries(views)).front().id;
  }
  // A Deterministic "s" at PT1H, the family of the derived view.
  Deterministic twin() { return deterministic("s", 24, 2, 12); }
};
KB_SERIES_STORE_KINDS(StoreCopyTest);

TEST_P(StoreCopyTest, CopyKeepsEverythingButOwnerAndName) {
  Store& s = store();
  NonSequentialTimeSeries n = nonseq("n", {at_hour(0), at_hour(4)}, {1, 2});
  n.units = "MW";
  n.time_reference = TimeReference::utc();
  const FeatureMap features = {{"scenario", FeatureValue(std::string("low"))}};
  const std::int64_t src = add_one(s, 1, n, features);
  // Without a new name the copy keeps "n", so on owner 1 it meets its own source. The differing
  // owner type "Bus" does not make it a distinct series.
  EXPECT_EQ(error_of(s.copy_time_series(src, 1, "Bus", std::nullopt)).kind(),
            CoreError::Kind::DuplicateTimeSeries);

  const std::int64_t copy = must(s.copy_time_series(src, 9, "Bus", std::string("renamed")));
  EXPECT_GT(copy, src);
  // Starting from the source row and changing just four fields makes the comparison cover the rest
  // too, such as units, features and time reference.
  TimeSeriesMetadata expected = row(src);
  expected.id = copy;
  expected.owner_id = 9;
  expected.owner_type = "Bus";
  expected.name = "renamed";
  EXPECT_EQ(row(copy), expected);

  // The copy holds on to the shared array and timestamp vector.
  must(s.remove_by_ids(std::vector<std::int64_t>{src}));
  // The value read back carries the name of the copy, so the expected series must take it as well.
  n.name = "renamed";
  EXPECT_EQ(must(s.read_by_id(copy, {})), TimeSeriesValue(n));
}

TEST_P(StoreCopyTest, CopyIdsAreNeverReused) {
  Store& s = store();
  const std::int64_t a = add_one(s, 1, single("a", ramp(3)));
  const std::int64_t b = add_one(s, 1, single("b", ramp(3)));
  must(s.remove_by_ids(std::vector<std::int64_t>{b}));
  // The removed b held the highest id. If a and b were 1 and 2, the copy must get 3 or more, not
  // the freed 2.
  EXPECT_GT(must(s.copy_time_series(a, 2, "Generator", std::nullopt)), b);
}

TEST_P(StoreCopyTest, CopyRefusesToPairForecastKindsOfOneSeries) {
  Store& s = store();
  const std::int64_t view = derive_view();
  // Owner 2 differs from the view's owner 1, so this add is allowed. Each of the two is then
  // copied onto the other's owner, which checks the refusal in both directions.
  const std::int64_t det = add_one(s, 2, twin());
  const std::size_t rows = static_cast<std::size_t>(row_count(s));
  EXPECT_EQ(error_of(s.copy_time_series(view, 2, "Generator", std::nullopt)).message(),
            "invalid parameter: cannot copy DeterministicSingleTimeSeries 's': a Deterministic of "
            "the same series already exists; they are mutually exclusive");
  EXPECT_EQ(error_of(s.copy_time_series(det, 1, "Generator", std::nullopt)).message(),
            "invalid parameter: cannot copy Deterministic 's': a DeterministicSingleTimeSeries of "
            "the same series already exists; they are mutually exclusive");
  EXPECT_EQ(static_cast<std::size_t>(row_count(s)), rows);
}

TEST_P(StoreCopyTest, RolledBackCopyLeavesNothing) {
  Store& s = store();
  const std::int64_t src = add_one(s, 1, single("a", ramp(3)));
  must(s.begin_transaction());
  must(s.copy_time_series(src, 2, "Generator", std::nullopt));
  // A copy adds a row but writes no array, so the rollback has none to take back and must leave
  // the source's array in place.
  EXPECT_TRUE(s.transaction()->written_arrays.empty());
  must(s.rollback_transaction());
  EXPECT_EQ(row_count(s), 1);
  EXPECT_TRUE(holds_array(s, hash_typed_array(f64_array(ramp(3)))));
  EXPECT_EQ(error_of(s.copy_time_series(src + 10, 2, "Generator", std::nullopt)).kind(),
            CoreError::Kind::NotFound);
}

TEST_P(StoreCopyTest, ReplaceOwnerMovesOneCategory) {
  Store& s = store();
  const std::int64_t a = add_one(s, 1, single("a", ramp(3)));
  add_one(s, 1, single("b", ramp(3, 1)));
  const std::int64_t attribute = must(s.add_time_series(1, "Attr", OwnerCategory::SupplementalAttribute,
                                                        single("a", ramp(3, 2)), {}));
  EXPECT_EQ(must(s.replace_owner(42, 43, OwnerCategory::Component)), 0u);
  // Moving an owner onto itself counts its two component rows and does not report them as
  // duplicates of themselves.
  EXPECT_EQ(must(s.replace_owner(1, 1, OwnerCategory::Component)), 2u);
  EXPECT_EQ(must(s.replace_owner(1, 5, OwnerCategory::Component)), 2u);
  EXPECT_EQ(row(a).owner_id, 5);
  // replace_owner takes no owner type, so the moved rows keep theirs.
  EXPECT_EQ(row(a).owner_type, "Generator");
  // The attribute shares owner id 1 and the name "a" with a component series, and only its
  // category keeps it out of the move.
  EXPECT_EQ(row(attribute).owner_id, 1);
  EXPECT_TRUE(s.read_by_id_for_owner(a, 5, OwnerCategory::Component, {}));
}

TEST_P(StoreCopyTest, ReplaceOwnerRefusesTheWholeMoveOnAnyCollision) {
  Store& s = store();
  // One grid per resolution, so that the view below can be derived.
  add_one(s, 7, single("x", ramp(48, 100)));
  add_one(s, 7, single("y", ramp(48, 200)));
  add_one(s, 8, single("y", ramp(48, 300)));
  // Only "y" exists on both owners, with different values, so the name collides and not the data.
  // "x" could move alone, yet both rows must stay with owner 7.
  EXPECT_EQ(error_of(s.replace_owner(7, 8, OwnerCategory::Component)).kind(),
            CoreError::Kind::DuplicateTimeSeries);
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM time_series_associations WHERE owner_id = 7"), 2);

  // A Deterministic meeting the derived view of its series, whatever the
  // interval.
  derive_view(24);
  add_one(s, 3, twin());
  EXPECT_EQ(error_of(s.replace_owner(3, 1, OwnerCategory::Component)).message(),
            "invalid parameter: cannot move owner 3 to 1: 's' would put a Deterministic and a "
            "DeterministicSingleTimeSeries in the same series family; they are mutually "
            "exclusive");
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM time_series_associations WHERE owner_id = 3"), 1);
}

TEST_P(StoreCopyTest, ReadOnlyStoreRefusesBoth) {
  if (!on_file()) GTEST_SKIP() << "only a file store opens read-only";
  const std::int64_t a = add_one(store(), 1, single("a", ramp(3)));
  Store& s = reopen(true);
  // The row exists and owner 2 is empty, so nothing but the read-only mode can cause these
  // refusals.
  EXPECT_EQ(error_of(s.copy_time_series(a, 2, "G", std::nullopt)).kind(),
            CoreError::Kind::ReadOnlyStore);
  EXPECT_EQ(error_of(s.replace_owner(1, 2, OwnerCategory::Component)).kind(),
            CoreError::Kind::ReadOnlyStore);
}

}  // namespace
}  // namespace kestrelbay
