// Listings: the features match, the reader rows, and the timestamp vectors
// the store loads for listed rows through the array backend and the
// handle's cache of recent vectors.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "catalog_test_support.hpp"
#include "metadata/catalog.hpp"
#include "metadata/timestamp_cache.hpp"
#include "store/hydrate.hpp"

namespace kestrelbay {
namespace {

using testing::hash_n;
using testing::must;
using testing::nsts_row;
using testing::sts_row;
using testing::ts;
using testing::TimestampsBackend;

// Exercises listings on in-memory catalogs, from comparing feature maps up to rows that carry
// their timestamp vectors. Rows come back as full records, as compact rows pointing into shared
// pools, or through store helpers that fetch vectors by content hash from a test backend. The
// backend counts its requests and the catalog handle caches recent vectors, so the request count
// tells a fetch from a cache hit. That count runs on through a test, which makes the order of
// calls matter. The last test drives the cache directly.
std::vector<std::string> names(const std::vector<TimeSeriesMetadata>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  std::sort(out.begin(), out.end());
  return out;
}

// The wanted map is a subset condition: each of its keys must be in the row with the same kind and
// value, and further keys in the row are ignored.
TEST(FeaturesMatch, ComparesKindAndValueOfEveryWantedKey) {
  // Plain == cannot serve for floats here. It never holds between NaNs, which must match, and it
  // does hold between 0.0 and -0.0, which must not.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double other_nan = -std::numeric_limits<double>::signaling_NaN();
  struct Case {
    std::string label;
    FeatureMap wanted;
    FeatureMap row;
    bool expected;
  };
  const Case cases[] = {
      {"subset", {{"year", std::int64_t{2030}}},
       {{"year", std::int64_t{2030}}, {"scenario", std::string("high")}}, true},
      {"integer is not float", {{"year", std::int64_t{2030}}}, {{"year", 2030.0}}, false},
      {"missing key", {{"year", std::int64_t{2030}}}, {{"scenario", std::string("high")}}, false},
      {"empty row", {{"year", std::int64_t{2030}}}, {}, false},
      {"empty wanted", {}, {{"year", std::int64_t{1}}}, true},
      {"NaN matches any NaN", {{"w", nan}}, {{"w", other_nan}}, true},
      {"signed zeros differ", {{"w", 0.0}}, {{"w", -0.0}}, false},
      {"text by bytes", {{"s", std::string("High")}}, {{"s", std::string("high")}}, false},
      {"boolean", {{"b", true}}, {{"b", true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(features_match(c.wanted, c.row), c.expected);
  }
}

TEST(CatalogListing, FeatureMapFiltersRowsInMemory) {
  Catalog catalog = must(Catalog::open_in_memory());
  TimeSeriesMetadata a = sts_row("a", 1);
  a.features = {{"year", std::int64_t{2030}}, {"scenario", std::string("high")}};
  TimeSeriesMetadata b = sts_row("b", 2);
  b.features = {{"year", 2030.0}};
  TimeSeriesMetadata c = sts_row("c", 3);
  c.features = {{"scenario", std::string("high")}};
  TimeSeriesMetadata d = sts_row("d", 4);  // the empty set
  for (auto* r : {&a, &b, &c, &d}) must(catalog.insert_copied_association(*r));

  ListFilter f;
  // Only a qualifies: b holds the year as a float, c has no year and d has no features.
  f.features = FeatureMap{{"year", std::int64_t{2030}}};
  auto kept = must(catalog.list_entries(f));
  ASSERT_EQ(names(kept), std::vector<std::string>{"a"});
  EXPECT_EQ(kept[0].features, a.features);

  // A map that is set but empty constrains nothing, so even the row without features is kept.
  f.features = FeatureMap{};
  EXPECT_EQ(names(must(catalog.list_entries(f))), (std::vector<std::string>{"a", "b", "c", "d"}));

  // An exact match resolved into the hash keeps only whole-set equals.
  ListFilter exact;
  // The features of c are a subset of those of a, so a subset match would return both rows. The
  // hash tells them apart.
  exact.features = c.features;
  exact.features_exact = true;
  EXPECT_EQ(names(must(catalog.list_entries(exact.for_catalog()))), std::vector<std::string>{"c"});
  // The exact flag is still set, so the missing map now asks for the empty set, which only d has.
  exact.features.reset();
  EXPECT_EQ(names(must(catalog.list_entries(exact.for_catalog()))), std::vector<std::string>{"d"});

  // Nothing matches: an empty list, and both statements still ran.
  ListFilter none;
  none.name = "zzz";
  EXPECT_TRUE(must(catalog.list_entries(none)).empty());
  auto reader = must(catalog.list_for_reader(none));
  EXPECT_TRUE(reader.records.empty());
  EXPECT_TRUE(reader.timestamps_hashes.empty());
}

// Two forecasts share a name and differ in kind, and the static series is there to be excluded.
TEST(CatalogListing, KindFamilyRuleSelectsDerivedForecasts) {
  Catalog catalog = must(Catalog::open_in_memory());
  TimeSeriesMetadata det = testing::forecast_row("f", testing::hours(24), 1);
  TimeSeriesMetadata derived = testing::forecast_row("f", testing::hours(24), 2);
  derived.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  must(catalog.insert_copied_association(det));
  must(catalog.insert_copied_association(derived));
  must(catalog.insert_copied_association(sts_row("s")));

  ListFilter f;
  f.time_series_type = TimeSeriesType::Deterministic;
  EXPECT_EQ(must(catalog.list_entries(f.for_catalog())).size(), 2u);
  // Adding a name changes the SQL form of the kind clause, and the two forms must select the same
  // rows.
  f.name = "f";
  EXPECT_EQ(must(catalog.list_entries(f.for_catalog())).size(), 2u);
  // This filter goes straight to list_entries, because for_catalog would clear type_exact and
  // bring the derived row back.
  f.type_exact = true;
  EXPECT_EQ(must(catalog.list_entries(f)).size(), 1u);
  f.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  f.type_exact = false;
  EXPECT_EQ(must(catalog.list_entries(f)).size(), 1u);
}

// Indices are handed out densely from 0, and interning a known text returns its first index
// without adding an entry.
TEST(TextPool, HoldsEachTextOnceInOrderOfFirstAppearance) {
  TextPool pool;
  // A lookup must not insert; the first intern below still receives index 0.
  EXPECT_FALSE(pool.find("a").has_value());
  // The explicit length keeps the NUL and the byte after it. Built from the bare literal, the
  // string would be just "x", and the later intern of "x" would return 2 instead of 3.
  const std::string with_nul("x\0y", 3);
  EXPECT_EQ(pool.intern("a"), 0u);
  EXPECT_EQ(pool.intern(""), 1u);
  EXPECT_EQ(pool.intern(with_nul), 2u);
  EXPECT_EQ(pool.intern("a"), 0u);
  EXPECT_EQ(pool.intern(std::string_view("x")), 3u);  // not the prefix of the NUL text
  // A hint is only taken when it names the same text.
  EXPECT_EQ(pool.intern("a", 0), 0u);
  // Index 2 holds the NUL text, so this hint is wrong and the pool must fall back to its own
  // lookup.
  EXPECT_EQ(pool.intern("a", 2), 0u);
  EXPECT_EQ(pool.intern("a", kNoEntry), 0u);
  // A wrong hint for a new text must not return the hinted entry. Indices 0 to 3 are taken, so "b"
  // becomes 4.
  EXPECT_EQ(pool.intern("b", 0), 4u);
  // Many texts: the table grows and every one keeps its index and bytes.
  for (int i = 0; i < 1000; ++i) pool.intern(fmt::format("text {}", i));
  // Five texts were there before the loop, so the total is 1005 and "text i" sits at 5 + i.
  ASSERT_EQ(pool.size(), 1005u);
  for (int i = 0; i < 1000; ++i) {
    const std::string text = fmt::format("text {}", i);
    EXPECT_EQ(pool.find(text), std::optional<std::uint32_t>(5u + i));
    EXPECT_EQ(pool.at(5u + i), text);
  }
  // The earliest entries must survive growth too, including the one with an embedded NUL and the
  // empty one.
  EXPECT_EQ(pool.at(2), with_nul);
  EXPECT_EQ(pool.at(1), "");
}

// Six varied rows are written, then read both as compact rows and as full records, and each must
// equal what was inserted.
TEST(CatalogListing, CompactRowsShareDecodedValuesAndExpandToTheirRecords) {
  Catalog catalog = must(Catalog::open_in_memory());
  std::vector<TimeSeriesMetadata> written;
  for (std::uint8_t i = 0; i < 6; ++i) {
    // Rows 2 and 5 are forecasts. The other four reuse the names s0 and s1, so texts repeat across
    // rows and owner_id tells those rows apart.
    TimeSeriesMetadata m = i % 3 == 2 ? testing::forecast_row(fmt::format("f{}", i), testing::hours(12), i)
                                      : sts_row(fmt::format("s{}", i % 2), i);
    m.owner_id = i;
    m.owner_type = i < 3 ? "Bus" : "Gén";  // non-ASCII text
    // Rows 0, 2 and 4 fill the optional fields with identical values, which gives the pools
    // something to share. The odd rows leave most of them unset.
    if (i % 2 == 0) {
      m.units = "MW";
      m.quantity_kind = "power";
      m.unit_system = UnitSystem::ComponentBase;
      m.time_reference = TimeReference::zone("America/Denver");
      m.component_field = "max_active_power";
      m.application_data = "{\"k\": 1}";
      m.element_type = ElementType::tuple(Dtype::F64, 2);
      m.element_shape = {2};
      m.features = {{"scenario", std::string("high")}, {"year", std::int64_t{2030}}};
    } else {
      m.time_reference = TimeReference::zoneless();
      m.initial_timestamp = testing::ts(2024, 1, 1 + i);
    }
    // Row 5 is already a forecast, so only its kind and percentiles change. It is the only row
    // with a percentile list.
    if (i == 5) {
      m.time_series_type = TimeSeriesType::Probabilistic;
      m.percentiles = std::vector<double>{0.1, 0.5, 0.9};
    }
    // The assigned id is stored before the copy is kept, since the comparison below finds rows by
    // id and includes the id.
    m.id = must(catalog.insert_copied_association(m));
    written.push_back(m);
  }

  const ListedRows table = must(catalog.list_rows(ListFilter{}));
  ASSERT_EQ(table.rows.size(), written.size());
  const std::vector<TimeSeriesMetadata> records = must(catalog.list_entries(ListFilter{}));
  ASSERT_EQ(records.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(i);
    // Matching by id avoids assuming that rows come back in insertion order. The two listings,
    // however, must agree with each other position by position.
    const auto it = std::find_if(written.begin(), written.end(),
                                 [&](const TimeSeriesMetadata& m) { return m.id == table.rows[i].id; });
    ASSERT_NE(it, written.end());
    EXPECT_EQ(table.record(i), *it);
    EXPECT_EQ(records[i], *it);
  }
  // Repeated values are decoded once: two periods of resolution, one of
  // horizon and interval each; two time references; one tuple element type
  // beside the scalar; two feature sets (the empty one and the other).
  EXPECT_EQ(table.periods.size(), 3u);
  EXPECT_EQ(table.time_references.size(), 2u);
  EXPECT_EQ(table.element_types.size(), 2u);
  EXPECT_EQ(table.feature_sets.size(), 2u);
  EXPECT_EQ(table.percentile_lists.size(), 1u);

  // The features match drops rows without disturbing the others.
  ListFilter high;
  high.features = FeatureMap{{"scenario", std::string("high")}};
  const ListedRows kept = must(catalog.list_rows(high));
  // Rows 0, 2 and 4 carry the feature. Expanding them after the others were dropped shows that
  // their pool indices still point at the right values.
  ASSERT_EQ(kept.rows.size(), 3u);
  for (std::size_t i = 0; i < kept.rows.size(); ++i) {
    EXPECT_EQ(kept.record(i).features, written[0].features);
    EXPECT_EQ(kept.rows[i].owner_id % 2, 0);
  }
}

// The backend holds two vectors under their content hashes. Each test gets a new fixture, so the
// request count and the handle's cache do not carry over.
class TimestampListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog_.emplace(must(Catalog::open_in_memory()));
    // The gaps are 2 and 29 days, so no fixed step could describe this axis.
    axis_ = {ts(2024, 1, 1), ts(2024, 1, 3), ts(2024, 2, 1)};
    other_axis_ = {ts(2025, 1, 1)};
    backend_.vectors[timestamps_content_hash(axis_)] = axis_;
    backend_.vectors[timestamps_content_hash(other_axis_)] = other_axis_;
  }
  Catalog& catalog() { return *catalog_; }
  std::int64_t insert(const TimeSeriesMetadata& m) { return must(catalog_->insert_copied_association(m)); }

  std::optional<Catalog> catalog_;
  TimestampsBackend backend_;
  std::vector<Timestamp> axis_;
  std::vector<Timestamp> other_axis_;
};

// Only the helpers given a backend fill in vectors. The catalog's own calls leave them unset, even
// for a row that refers to one.
TEST_F(TimestampListingTest, VectorsComeWithTheBackendOnly) {
  const std::int64_t id = insert(nsts_row("n", axis_));
  insert(sts_row("s"));

  auto with = must(list_with_timestamps(catalog(), &backend_, {}));
  ASSERT_EQ(with.size(), 2u);
  for (const auto& m : with) {
    if (m.name == "n") {
      EXPECT_EQ(m.timestamps, axis_);
    } else {
      EXPECT_FALSE(m.timestamps.has_value());
    }
  }
  // This runs after the vectors were loaded, so it also shows that loading them does not change
  // what the plain listing returns.
  for (const auto& m : must(catalog().list_entries({}))) EXPECT_FALSE(m.timestamps.has_value());
  EXPECT_EQ(must(get_with_timestamps(catalog(), &backend_, id))->timestamps, axis_);
  EXPECT_FALSE(must(catalog().get_by_id(id))->timestamps.has_value());
}

TEST_F(TimestampListingTest, SharedVectorIsLoadedOnceAndListedOnce) {
  TimeSeriesMetadata second = nsts_row("n2", axis_, 5);
  second.owner_id = 2;
  insert(nsts_row("n1", other_axis_, 4));
  insert(nsts_row("n0", axis_, 3));
  insert(second);

  auto rows = must(query_rows_with_timestamps(catalog(), &backend_, {}));
  // Three rows refer to two distinct vectors, so two requests are enough.
  EXPECT_EQ(backend_.requests, 2);
  ASSERT_EQ(rows.entries.size(), 3u);
  // The vector of the first inserted row comes first. Name order would start with n0 and put axis_
  // in front.
  EXPECT_EQ(rows.distinct_timestamps,
            (std::vector<ContentHash>{timestamps_content_hash(other_axis_), timestamps_content_hash(axis_)}));
  for (const auto& e : rows.entries) {
    EXPECT_EQ(e.id, *e.metadata.id);
    // Hashing the loaded vector again proves that the row was paired with the right one, not
    // merely with some vector.
    EXPECT_EQ(e.timestamps_hash, timestamps_content_hash(*e.metadata.timestamps));
  }
  // The next listing is served from the handle's cache.
  must(list_with_timestamps(catalog(), &backend_, {}));
  EXPECT_EQ(backend_.requests, 2);

  // The reader listing takes no backend: it reports the same hashes in the same order and leaves
  // the vectors out of its records.
  auto reader = must(catalog().list_for_reader({}));
  EXPECT_EQ(reader.timestamps_hashes, rows.distinct_timestamps);
  for (const auto& r : reader.records) EXPECT_FALSE(r.timestamps.has_value());
}

// The lost vector is never given to the backend, so any listing that keeps the orphan row has to
// fail as a whole, even though the other row can be loaded.
TEST_F(TimestampListingTest, MissingVectorFailsOnlyListingsThatNeedIt) {
  const std::vector<Timestamp> lost = {ts(2030, 1, 1)};
  TimeSeriesMetadata orphan = nsts_row("orphan", lost);
  orphan.features = {{"tag", std::string("x")}};
  insert(orphan);
  insert(nsts_row("fine", axis_));

  auto listed = list_with_timestamps(catalog(), &backend_, {});
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(),
            "integrity check failed: association 'orphan' (owner 1) references timestamp vector " +
                hash_hex(timestamps_content_hash(lost)) + ", which the store does not hold");
  EXPECT_EQ(must(catalog().list_entries({})).size(), 2u);

  // A row the features match drops needs no vector.
  ListFilter f;
  // The orphan's tag is "x", so the wanted "y" drops it and its missing vector no longer matters.
  f.features = FeatureMap{{"tag", std::string("y")}};
  EXPECT_TRUE(must(list_with_timestamps(catalog(), &backend_, f)).empty());

  // Any other backend failure is returned unchanged.
  backend_.failure = CoreError::integrity("hdf5: broken");
  TimestampsBackend& b = backend_;
  // A new catalog has an empty cache. On the first one axis_ might already be cached, and the
  // backend failure would then never be reached.
  Catalog fresh = must(Catalog::open_in_memory());
  must(fresh.insert_copied_association(nsts_row("n", axis_)));
  auto failed = list_with_timestamps(fresh, &b, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "integrity check failed: hdf5: broken");
}

// A miss is not remembered, so two rows with the same absent hash cost two requests, while a held
// vector would cost one. Both rows are then dropped by the features match, so no error results.
TEST_F(TimestampListingTest, DroppedRowsStillAskForTheirVectorsAndAMissOnceForEachRow) {
  const std::vector<Timestamp> lost = {ts(2030, 1, 1)};
  for (std::int64_t owner : {1, 2}) {
    TimeSeriesMetadata orphan = nsts_row("orphan", lost);
    orphan.owner_id = owner;
    orphan.features = {{"tag", std::string("x")}};
    insert(orphan);
  }
  ListFilter f;
  f.features = FeatureMap{{"tag", std::string("y")}};
  EXPECT_TRUE(must(list_with_timestamps(catalog(), &backend_, f)).empty());
  EXPECT_EQ(backend_.requests, 2);
  // Without a backend nothing is requested, and the count stays at 2.
  EXPECT_TRUE(must(list_with_timestamps(catalog(), nullptr, f)).empty());
  EXPECT_EQ(backend_.requests, 2);
}

// Each row carries an index into the list of distinct axes, so three rows over two vectors give
// two axes.
TEST_F(TimestampListingTest, StaticReaderRowsPairRecordsWithAxes) {
  insert(nsts_row("a", other_axis_, 1));
  insert(nsts_row("b", axis_, 2));
  insert(nsts_row("c", other_axis_, 3));
  auto rows = must(static_reader_rows(catalog(), backend_, {}));
  ASSERT_EQ(rows.axes.size(), 2u);
  ASSERT_EQ(rows.rows.size(), 3u);
  for (const auto& [m, axis] : rows.rows) {
    // The bound is asserted before the index is used, so a bad index ends the test instead of
    // reading past the axes.
    ASSERT_LT(axis, rows.axes.size());
    EXPECT_EQ(rows.axes[axis], m.name == "b" ? axis_ : other_axis_);
  }

  // A row without a vector cannot be read on an explicit axis.
  insert(sts_row("grid"));
  // The name filter limits the call to the row without a vector, so the refusal comes from that
  // row alone.
  ListFilter f;
  f.name = "grid";
  auto refused = static_reader_rows(catalog(), backend_, f);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "integrity check failed: association 'grid' (owner 1) is a SingleTimeSeries but "
            "references no timestamp vector");

  // A vector the backend lacks is the backend's NotFound here.
  insert(nsts_row("lost", {ts(2031, 1, 1)}, 9));
  // The listing helper reports an absent vector as an integrity failure naming the row, whereas
  // this path keeps the NotFound kind.
  f.name = "lost";
  auto lost = static_reader_rows(catalog(), backend_, f);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind(), CoreError::Kind::NotFound);
}

// The expected request counts are running totals: 1 after two reads of a held vector, 3 after two
// misses, 4 after two reads of the empty vector.
TEST_F(TimestampListingTest, CachedTimestampsAsksTheBackendOnAMissOnly) {
  const ContentHash h = timestamps_content_hash(axis_);
  EXPECT_EQ(must(cached_timestamps(catalog(), backend_, h)), axis_);
  EXPECT_EQ(must(cached_timestamps(catalog(), backend_, h)), axis_);
  EXPECT_EQ(backend_.requests, 1);

  const ContentHash absent = hash_n(0xee);
  // Both attempts must reach the backend, because a failed lookup leaves nothing in the cache.
  for (int i = 0; i < 2; ++i) {
    auto r = cached_timestamps(catalog(), backend_, absent);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::NotFound);
  }
  EXPECT_EQ(backend_.requests, 3);
  EXPECT_EQ(catalog().timestamp_cache().hashes(), std::vector<ContentHash>{h});

  // An empty vector is a valid cached value. If empty were taken for a miss, the second read would
  // raise the count to 5.
  const ContentHash empty = timestamps_content_hash({});
  backend_.vectors[empty] = {};
  EXPECT_TRUE(must(cached_timestamps(catalog(), backend_, empty)).empty());
  EXPECT_TRUE(must(cached_timestamps(catalog(), backend_, empty)).empty());
  EXPECT_EQ(backend_.requests, 4);
}

// The cache holds four vectors and evicts the least recently used one when a new hash arrives.
TEST(TimestampCache, KeepsTheFourMostRecentlyUsed) {
  auto vec = [](int n) { return std::vector<Timestamp>{*Timestamp::from_millis(n)}; };
  auto h = [](int n) { return hash_n(static_cast<std::uint8_t>(n)); };
  struct Step {
    char op;  // 'i' insert, 'l' lookup
    int n;
  };
  struct Case {
    std::string label;
    std::vector<Step> steps;
    std::vector<int> expected;  // least recently used first
  };
  // In the second case, looking up 1 turns 1, 2, 3, 4 into 2, 3, 4, 1, so inserting 5 evicts 2.
  // Inserting a cached hash, unlike looking it up, does not refresh its position: the third case
  // stays 1, 2.
  const Case cases[] = {
      {"fifth insert drops the oldest", {{'i', 1}, {'i', 2}, {'i', 3}, {'i', 4}, {'i', 5}}, {2, 3, 4, 5}},
      {"lookup moves to the back",
       {{'i', 1}, {'i', 2}, {'i', 3}, {'i', 4}, {'l', 1}, {'i', 5}}, {3, 4, 1, 5}},
      {"insert of a cached hash changes nothing", {{'i', 1}, {'i', 2}, {'i', 1}}, {1, 2}},
      {"miss changes nothing", {{'i', 1}, {'i', 2}, {'l', 9}}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TimestampCache cache;
    for (const auto& s : c.steps) {
      if (s.op == 'i') {
        cache.insert(h(s.n), vec(s.n));
      } else {
        (void)cache.lookup(h(s.n));
      }
    }
    std::vector<ContentHash> expected;
    for (int n : c.expected) expected.push_back(h(n));
    EXPECT_EQ(cache.hashes(), expected);
  }

  TimestampCache cache;
  // Inserting 1 to 5 leaves 2 to 5, so the first hash must now miss while the last still returns
  // its own vector.
  for (int n = 1; n <= 5; ++n) cache.insert(h(n), vec(n));
  EXPECT_FALSE(cache.lookup(h(1)).has_value());
  EXPECT_EQ(cache.lookup(h(5)), vec(5));
  cache.insert(h(5), vec(99));  // already cached: the first vector stays
  EXPECT_EQ(cache.lookup(h(5)), vec(5));
}

}  // namespace
}  // namespace kestrelbay
