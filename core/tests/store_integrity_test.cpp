// Integrity verification: every referenced array and timestamp vector is
// re-read and re-hashed, and every problem is reported, in stage order.
#include <algorithm>

#include "store_test_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::testing;

// Builds catalogs that disagree with the backend. Rows, arrays and timestamp vectors are written
// separately, so a test can leave out or falsify exactly one of them.
class StoreIntegrityTest : public StoreKindTest {
 protected:
  // Files a row without storing anything in the backend.
  std::int64_t file_row(const std::string& name, const ContentHash& data_hash,
                        std::optional<std::vector<Timestamp>> timestamps = std::nullopt) {
    // The owner id is left at its default, which is why the expected findings speak of owner 0.
    TimeSeriesMetadata row;
    row.owner_type = "Generator";
    row.name = name;
    row.data_hash = data_hash;
    // The length is fixed at 2 to suit the two-element arrays and axes used by most tests. Rows
    // whose array is missing may name a hash of another length.
    row.length = 2;
    // Passing timestamps makes the row irregular: it then carries its own axis and leaves the
    // start and the resolution unset.
    if (timestamps) {
      row.time_series_type = TimeSeriesType::NonSequentialTimeSeries;
      row.timestamps = std::move(timestamps);
    } else {
      row.initial_timestamp = t0();
      row.resolution = hourly();
    }
    return must(store().catalog.insert_copied_association(row));
  }

  // Raw SQL puts values into a column that the typed row could not hold, such as text in
  // data_hash.
  void sql(const std::string& text) { must(store().catalog.connection().execute_batch(text)); }

  // The wording depends on the store kind, so this helper needs the test parameter. Findings about
  // timestamp vectors say "array file" for both kinds.
  std::string missing_array_text(const ContentHash& hash) {
    return fmt::format("dangling reference: the catalog references array {} but the array {} "
                       "does not hold it",
                       hash_hex(hash), GetParam() == StoreKind::File ? "file" : "store");
  }
};

TEST_P(StoreIntegrityTest, SoundAndEmptyStoresHaveNoFindings) {
  EXPECT_TRUE(must(store().verify_integrity()).empty());
  add(store(), "a", {1, 2});
  // The same values as "a" give the same hash, so two rows refer to one array.
  add(store(), "shared", {1, 2});
  // An explicit axis brings a timestamp vector into the check, which the regular series above do
  // not have.
  SeriesSpec irregular = series("irregular", {3, 4});
  irregular.timestamps = hours_from(0, 2);
  add(store(), irregular);
  EXPECT_TRUE(must(store().verify_integrity()).empty());
  // Inside a transaction the uncommitted rows are checked too.
  must(store().begin_transaction());
  // The row names an array that was never stored, so seeing it gives exactly one finding; zero
  // would mean that the check missed the open transaction.
  file_row("uncommitted", hash_typed_array(f64_array({9})));
  EXPECT_EQ(must(store().verify_integrity()).size(), 1u);
  must(store().rollback_transaction());
}

TEST_P(StoreIntegrityTest, MalformedCatalogValuesAreFindingsAndNotRehashed) {
  struct Case {
    std::string update;
    std::string finding;
  };
  const ContentHash hash = hash_typed_array(f64_array({1, 2}));
  // The first four cases damage data_hash by size or by storage type. The last keeps a valid hash
  // and damages element_type, so its finding can name the array; the quote inside the value comes
  // out escaped.
  const std::vector<Case> cases = {
      {"data_hash = X'00112233445566778899aabbccddeeff'",
       "malformed catalog row: data_hash is 16 bytes, expected 32"},
      {"data_hash = 'abc'", "malformed catalog row: data_hash is text, expected a 32-byte blob"},
      {"data_hash = 7", "malformed catalog row: data_hash is an integer, expected a 32-byte blob"},
      {"data_hash = 1.5", "malformed catalog row: data_hash is a real, expected a 32-byte blob"},
      {"element_type = 'bogus\"x'",
       fmt::format("malformed catalog row: array {} has an invalid element_type \"bogus\\\"x\"",
                   hash_hex(hash))},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty table, because the UPDATE below has no WHERE clause and would
    // otherwise alter the rows of earlier cases too.
    sql("DELETE FROM time_series_associations");
    // The row names no stored array: a re-hash would add a dangling finding.
    file_row("a", hash);
    sql("UPDATE time_series_associations SET " + c.update);
    // The whole list is compared, so a second finding for the same row fails the case.
    EXPECT_EQ(must(store().verify_integrity()), std::vector<std::string>{c.finding}) << c.update;
  }
}

// A row a listing cannot decode is a finding that names it; its array is
// still checked, and its other columns are left to their own scans.
TEST_P(StoreIntegrityTest, RowsAListingCannotReadAreNamed) {
  // The two damaged rows below use the hash of this array. Their array check therefore passes, and
  // only the unreadable columns are reported.
  add(store(), "stored", {1, 2});
  const std::int64_t far = file_row("far", hash_typed_array(f64_array({1, 2})));
  const std::int64_t odd = file_row("odd", hash_typed_array(f64_array({1, 2})));
  // Year 0000 is well formed as text but lies below the first year the catalog accepts, 0001. The
  // other row fails differently: 'hourly' is not an ISO-8601 period at all.
  sql(fmt::format("UPDATE time_series_associations SET initial_timestamp = '0000-06-01T00:00:00+00:00' "
                  "WHERE id = {}", far));
  sql(fmt::format("UPDATE time_series_associations SET resolution = 'hourly' WHERE id = {}", odd));
  EXPECT_EQ(must(store().verify_integrity()),
            (std::vector<std::string>{
                fmt::format("catalog row {} ('far', owner 0) cannot be read: Conversion error from type Text at "
                            "index: 7, '0000-06-01T00:00:00+00:00' is not an RFC 3339 date-time in the years 0001 "
                            "to 9999, the instants the catalog holds (in UTC it is 0000-06-01 00:00:00 UTC)",
                            far),
                fmt::format("catalog row {} ('odd', owner 0) cannot be read: Conversion error from type Text at "
                            "index: 8, invalid parameter: invalid ISO-8601 period 'hourly'",
                            odd),
            }));
}

TEST_P(StoreIntegrityTest, MissingAndAlteredArrays) {
  const TypedArray stored = f64_array({1, 2});
  const ContentHash claimed = hash_typed_array(f64_array({5, 6}));
  // An array filed under a hash that is not its own.
  must(store().backend->put_array(claimed, stored, Spacing::regular(hourly()),
                                  ArrayLayout::packed(), WriteMode::Immediate));
  must(store().backend->flush());
  file_row("altered", claimed);
  const ContentHash missing = hash_typed_array(f64_array({7, 8}));
  file_row("missing", missing);

  std::vector<std::string> findings = must(store().verify_integrity());
  // Which finding comes first is not part of this test, so both lists are sorted before they are
  // compared.
  std::sort(findings.begin(), findings.end());
  std::vector<std::string> expected = {
      missing_array_text(missing),
      fmt::format("hash mismatch: stored={} computed={}", hash_hex(claimed),
                  hash_hex(hash_typed_array(stored))),
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(findings, expected);
}

TEST_P(StoreIntegrityTest, TimestampVectorsMissingOrAltered) {
  const std::vector<Timestamp> a = hours_from(0, 2);
  const std::vector<Timestamp> b = hours_from(10, 2);
  const std::vector<Timestamp> c = hours_from(20, 2);
  const ContentHash ha = hash_timestamps(millis_of(a));
  const ContentHash hb = hash_timestamps(millis_of(b));
  const ContentHash hc = hash_timestamps(millis_of(c));
  const ContentHash data = hash_typed_array(f64_array({1, 2}));
  // The data array is present and correct for all three rows, so every finding must come from the
  // timestamp vectors.
  must(store().backend->put_array(data, f64_array({1, 2}), Spacing::irregular(ha),
                                  ArrayLayout::standalone(), WriteMode::Immediate));
  // b's rows find c's vector under b's hash; a and c are not stored at all.
  must(store().backend->put_timestamps(hb, c));
  file_row("a", data, a);
  file_row("b", data, b);
  file_row("c", data, c);

  const auto dangling = [](const ContentHash& h) {
    return fmt::format("dangling reference: the catalog references timestamp vector {} but the "
                       "array file does not hold it",
                       hash_hex(h));
  };
  // Each text is paired with its hash so that sorting puts the texts in hash order. The three
  // hashes differ, so the text never decides the order.
  std::vector<std::pair<ContentHash, std::string>> expected = {
      {ha, dangling(ha)},
      {hb, fmt::format("timestamp vector hash mismatch: stored={} computed={}", hash_hex(hb),
                       hash_hex(hc))},
      {hc, dangling(hc)},
  };
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> in_hash_order;
  for (auto& [h, text] : expected) in_hash_order.push_back(text);
  // Unlike the array test above, this one compares the order as returned: findings on timestamp
  // vectors come in ascending order of their hash.
  EXPECT_EQ(must(store().verify_integrity()), in_hash_order);
}

// Arrays come before timestamp vectors, and within each stage the malformed hashes come before the
// dangling ones. Rows are filed in a different order, so the result cannot simply follow the row
// ids.
TEST_P(StoreIntegrityTest, ManyProblemsAreReportedInStageOrder) {
  const ContentHash missing = hash_typed_array(f64_array({7, 8}));
  file_row("missing array", missing);
  const std::int64_t malformed = file_row("malformed", hash_typed_array(f64_array({3})));
  sql(fmt::format("UPDATE time_series_associations SET data_hash = 'x' WHERE id = {}", malformed));
  const std::vector<Timestamp> axis = hours_from(0, 2);
  // This row and the next reuse the missing data hash, so three rows refer to one absent array,
  // which is still reported only once.
  file_row("missing axis", missing, axis);
  const std::int64_t bad_axis = file_row("bad axis", missing, hours_from(5, 2));
  // Overwriting the hash also drops the row's reference to its real axis, so that axis gives no
  // dangling finding of its own.
  sql(fmt::format("UPDATE time_series_associations SET timestamps_hash = X'01' WHERE id = {}",
                  bad_axis));

  const std::vector<std::string> findings = must(store().verify_integrity());
  EXPECT_EQ(findings,
            (std::vector<std::string>{
                "malformed catalog row: data_hash is text, expected a 32-byte blob",
                missing_array_text(missing),
                "malformed catalog row: timestamps_hash is 1 bytes, expected 32",
                fmt::format("dangling reference: the catalog references timestamp vector {} but "
                            "the array file does not hold it",
                            hash_hex(hash_timestamps(millis_of(axis)))),
            }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreIntegrityTest,
                         ::testing::Values(StoreKind::File, StoreKind::InMemory), kind_label);

// This needs a path to reopen, so it stands outside the suite that runs for both store kinds.
TEST(StoreIntegrityFile, ReadOnlyStoreCanBeVerified) {
  TempDir dir;
  const auto path = dir / "store.h5";
  {
    // The inner scope destroys the writable store before the same path is opened read-only.
    Store s = must(Store::create(path, false, CompressionPolicy::default_policy(),
                                 CatalogMode::Attached));
    add(s, "a", {1, 2, 3});
  }
  Store s = must(Store::open(path, true, CatalogMode::Attached));
  EXPECT_TRUE(must(s.verify_integrity()).empty());
}

}  // namespace
}  // namespace kestrelbay
