// The catalog's read-only questions: association tables, counts and distinct
// lists, reference counts and key probes, summaries, grids and identities.
#include <gtest/gtest.h>

#include "catalog_test_support.hpp"
#include "metadata/catalog.hpp"
#include "store/hydrate.hpp"

namespace kestrelbay {
namespace {

using testing::exec;
using testing::forecast_row;
using testing::hash_n;
using testing::hours;
using testing::must;
using testing::nsts_row;
using testing::sts_row;
using testing::ts;
using testing::TempDir;

// ---------------------------------------------------------------------------
// Association tables

TEST(AssociationTables, InsertListCountAndDelete) {
  // Each test here opens its own in-memory catalog, so the literal ids expected below hold from
  // the first row on. A row inserted ahead of these would shift them all.
  Catalog catalog = must(Catalog::open_in_memory());
  // Attaches one attribute to one component. The trailing nullopt leaves the row id to the
  // catalog, and the result is that id, or an error for a pair already attached.
  auto attach = [&](std::int64_t component, std::string ctype, std::int64_t attribute, std::string atype) {
    return catalog.insert_supplemental_attribute_association(
        {component, std::move(ctype), attribute, std::move(atype), std::nullopt});
  };
  // Three rows on two components and two attributes: 5 and 9 each occur twice, which is what tells
  // COUNT(*) from COUNT(DISTINCT ...) in the cases below.
  EXPECT_EQ(must(attach(5, "Gen", 9, "Outage")), 1);
  EXPECT_EQ(must(attach(6, "Bus", 9, "Outage")), 2);
  EXPECT_EQ(must(attach(5, "Gen", 10, "Geo")), 3);

  // Identity is the id pair: other type names are still a duplicate.
  auto dup = attach(5, "Load", 9, "Other");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), CoreError::Kind::DuplicateAssociation);
  // The message names the attribute first and the component second, the reverse of the insert's
  // argument order, and leaves the type names out.
  EXPECT_EQ(dup.error().message(), "duplicate association: attribute 9 is already attached to component 5");

  const auto& t = SUPPLEMENTAL_ATTRIBUTE_ASSOCIATIONS;
  // The rejected insert left row 1 as it was: its types are still Gen and Outage, not Load and
  // Other.
  EXPECT_EQ(must(catalog.list_association_rows(t, {})),
            (std::vector<AssociationRow>{{1, 5, "Gen", 9, "Outage"}, {2, 6, "Bus", 9, "Outage"},
                                         {3, 5, "Gen", 10, "Geo"}}));
  struct CountCase {
    std::string label;
    // The fields run first id, second id, first types, second types. For this table the first side
    // is the component and the second the attribute; for the parent and child table it is parent,
    // then child.
    AssociationFilter filter;
    // The caller supplies the aggregate as SQL text, so one method serves both row counts and
    // distinct counts.
    std::string expression;
    std::int64_t expected;
  };
  // Worked from the rows (5, 9), (6, 9) and (5, 10): three rows; attributes 9 and 10 make two;
  // attribute 9 has components 5 and 6; type Gen has rows 1 and 3. A type list that is present but
  // empty matches nothing, while nullopt puts no condition on the column.
  const CountCase counts[] = {
      {"all", {}, "COUNT(*)", 3},
      {"distinct attributes", {}, "COUNT(DISTINCT attribute_id)", 2},
      {"components of attribute 9", {std::nullopt, 9, std::nullopt, std::nullopt},
       "COUNT(DISTINCT component_id)", 2},
      {"by component type", {std::nullopt, std::nullopt, std::vector<std::string>{"Gen"}, std::nullopt},
       "COUNT(*)", 2},
      {"empty type list", {std::nullopt, std::nullopt, std::vector<std::string>{}, std::nullopt},
       "COUNT(*)", 0},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(must(catalog.count_association_rows(t, c.filter, c.expression)), c.expected);
  }
  EXPECT_TRUE(must(catalog.association_row_exists(t, {5, 10, std::nullopt, std::nullopt})));
  // Component 6 and attribute 10 are both in the table, but in different rows. The two ids have to
  // match in one row, so the answer is false.
  EXPECT_FALSE(must(catalog.association_row_exists(t, {6, 10, std::nullopt, std::nullopt})));
  // Component 5 stands in two rows and is listed once. The column argument picks which side's ids
  // come back, independently of the side the filter restricts.
  EXPECT_EQ(must(catalog.distinct_association_ids(t, {}, AssociationColumn::First)),
            (std::vector<std::int64_t>{5, 6}));
  EXPECT_EQ(must(catalog.distinct_association_ids(t, {5, std::nullopt, std::nullopt, std::nullopt},
                                                  AssociationColumn::Second)),
            (std::vector<std::int64_t>{9, 10}));

  // An empty list of attribute types. Dropping the condition because the list is empty would turn
  // the delete below into one of the whole table, so it must select no rows at all.
  const AssociationFilter nothing{std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{}};
  EXPECT_EQ(must(catalog.delete_association_rows(t, nothing)), 0);
  EXPECT_TRUE(must(catalog.list_association_rows(t, nothing)).empty());
  // Freed ids are never issued again, even the highest.
  EXPECT_EQ(must(catalog.delete_association_rows(t, {5, 10, std::nullopt, std::nullopt})), 1);
  // Row 3 was the highest and has just been deleted, yet the next id is 4. The rejected duplicate
  // used up no id either, or this would be 5.
  EXPECT_EQ(must(attach(7, "Gen", 11, "Geo")), 4);
}

TEST(AssociationTables, EdgesAreDirectedWithTheirOwnIdStream) {
  // The attribute row goes in first and takes id 1 in its own table. If the two tables shared a
  // stream, the first edge would get 2.
  Catalog catalog = must(Catalog::open_in_memory());
  must(catalog.insert_supplemental_attribute_association({1, "Gen", 2, "Geo", std::nullopt}));
  auto edge = [&](std::int64_t parent, std::int64_t child) {
    return catalog.insert_parent_child_association({parent, "Gen", child, "Bus", 77});
  };
  EXPECT_EQ(must(edge(1, 2)), 1);  // the given id is ignored; the stream starts at 1
  // The same two components the other way round form a new edge, not a duplicate, because identity
  // is the ordered pair of parent and child.
  EXPECT_EQ(must(edge(2, 1)), 2);
  auto dup = edge(1, 2);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "duplicate association: component 1 is already the parent of component 2");
  // The filter's second id is the child here. Component 1 is the child in edge 2 alone; edge 1,
  // where it is the parent, must not show up.
  EXPECT_EQ(must(catalog.list_association_rows(PARENT_CHILD_ASSOCIATIONS, {std::nullopt, 1, std::nullopt, std::nullopt})),
            (std::vector<AssociationRow>{{2, 2, "Gen", 1, "Bus"}}));
}

// Only the type lookups of a component rewrite go through the statement
// cache; the updates are prepared afresh.
TEST(AssociationTables, ComponentRewritesCacheOnlyTheirTypeLookups) {
  Catalog catalog = must(Catalog::open_in_memory());
  must(catalog.insert_parent_child_association({1, "Area", 2, "Bus", std::nullopt}));
  must(catalog.insert_supplemental_attribute_association({2, "Bus", 9, "Outage", std::nullopt}));
  // Held by reference, so each later size() reads the live cache and not a snapshot.
  const auto& cache = catalog.connection().statement_cache();
  // Taken after the inserts, so that statements they may have cached do not count towards the
  // growth checked below.
  const std::size_t before = cache.size();
  // Component 2 is the child of the one edge and the component of the one attachment, so each
  // rewrite reports one changed row.
  EXPECT_EQ(must(catalog.replace_parent_child_component_id(2, 3)), 1);
  EXPECT_EQ(must(catalog.replace_supplemental_attribute_component_id(2, 3)), 1);
  // One type lookup for each of the two tables. A cached update statement would push the growth
  // past 2.
  EXPECT_EQ(cache.size(), before + 2);
  // Rewriting an id to itself still reports the row that carries it: the result is 1, not 0.
  EXPECT_EQ(must(catalog.replace_parent_child_component_id(3, 3)), 1);  // equal ids look up no type
  EXPECT_EQ(must(catalog.replace_supplemental_attribute_component_id(3, 3)), 1);
  EXPECT_EQ(cache.size(), before + 2);
  // The rewrite changes the component id in place: the row keeps its id 1, its type Bus and its
  // attribute.
  EXPECT_EQ(must(catalog.list_association_rows(SUPPLEMENTAL_ATTRIBUTE_ASSOCIATIONS, {})),
            (std::vector<AssociationRow>{{1, 3, "Bus", 9, "Outage"}}));
}

// A catalog opened read-only cannot have missing tables created for it, so each association query
// has to take an absent table as an empty one instead of passing on SQLite's "no such table"
// error.
TEST(AssociationTables, ReadOnlyCatalogWithoutTheTablesAnswersEmpty) {
  TempDir dir;
  const auto path = dir / "old.sqlite";
  {
    // The inner scope ends this connection before the catalog opens the same file.
    sqlite::Connection c = testing::raw_connection(path);
    // The file holds a version table and nothing else, so neither association table exists when
    // the queries below run.
    exec(c, "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (2);");
  }
  Catalog catalog = must(Catalog::open(path, true));
  for (const auto* t : {&SUPPLEMENTAL_ATTRIBUTE_ASSOCIATIONS, &PARENT_CHILD_ASSOCIATIONS}) {
    SCOPED_TRACE(t->table);
    EXPECT_TRUE(must(catalog.list_association_rows(*t, {})).empty());
    EXPECT_EQ(must(catalog.count_association_rows(*t, {}, "COUNT(*)")), 0);
    // An empty filter asks whether there is a row at all, which must be false here and not an
    // error.
    EXPECT_FALSE(must(catalog.association_row_exists(*t, {})));
    EXPECT_TRUE(must(catalog.distinct_association_ids(*t, {}, AssociationColumn::First)).empty());
  }
  EXPECT_TRUE(must(catalog.supplemental_attribute_counts_by_type()).empty());
  EXPECT_TRUE(must(catalog.supplemental_attribute_summary()).empty());
}

// ---------------------------------------------------------------------------
// Counts and distinct lists

class CountsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one starts with an empty catalog
  // and with ids from 1.
  void SetUp() override { catalog_.emplace(must(Catalog::open_in_memory())); }
  // Valid from SetUp on; the optional is dereferenced without a check.
  Catalog& catalog() { return *catalog_; }
  // Drops the new row's id. Tests that need the id call insert_copied_association themselves.
  void insert(const TimeSeriesMetadata& m) { must(catalog_->insert_copied_association(m)); }
  std::optional<Catalog> catalog_;
};

// With no rows, counts come back as zeros and lists as empty. An array hash that no row refers to
// is likewise a count of zero, not an error.
TEST_F(CountsTest, EmptyCatalogCountsNothing) {
  EXPECT_TRUE(must(catalog().counts_by_type()).empty());
  EXPECT_EQ(must(catalog().num_distinct_arrays()), 0);
  EXPECT_EQ(must(catalog().count_array_references(hash_n(1))), (ArrayReferenceCounts{0, 0}));
  EXPECT_EQ(must(catalog().get_time_series_counts()), (TimeSeriesCounts{0, 0, 0}));
  EXPECT_EQ(must(catalog().time_series_counts_detailed()), (DetailedTimeSeriesCounts{0, 0, 0, 0}));
  EXPECT_TRUE(must(catalog().get_resolutions(std::nullopt)).empty());
  EXPECT_TRUE(must(catalog().get_intervals(std::nullopt)).empty());
  EXPECT_TRUE(must(catalog().list_owner_ids(OwnerCategory::Component, std::nullopt, std::nullopt)).empty());
  EXPECT_TRUE(must(list_names(catalog(), nullptr, {})).empty());
}

// The number given to the row helpers selects the array hash, so three rows share array 1 while
// "wind", "irr" and "irr2" have arrays 2, 3 and 4.
TEST_F(CountsTest, CountsByKindOwnerAndArray) {
  // Owner 1 is a component and, separately, a supplemental attribute.
  TimeSeriesMetadata s = sts_row("load", 1);
  // Same name, array and owner id as the row before. The category alone sets it apart, so the
  // insert is no duplicate.
  TimeSeriesMetadata s_attr = sts_row("load", 1);
  s_attr.owner_category = OwnerCategory::SupplementalAttribute;
  TimeSeriesMetadata derived = forecast_row("load", hours(24), 1);  // a view of the same array
  derived.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  TimeSeriesMetadata other = sts_row("wind", 2);
  other.owner_id = 2;
  TimeSeriesMetadata n = nsts_row("irr", {ts(2024, 1, 1)}, 3);
  for (auto* m : {&s, &s_attr, &derived, &other, &n}) insert(*m);
  exec(catalog().connection(), "PRAGMA ignore_check_constraints = ON;"
                               "UPDATE time_series_associations SET time_series_type = 9 WHERE name = 'irr';");
  insert(nsts_row("irr2", {ts(2024, 1, 1)}, 4));

  // The row with code 9 is left out, not reported as an error. SingleTimeSeries has three rows:
  // the two named "load" with that kind, and "wind".
  EXPECT_EQ(must(catalog().counts_by_type()),
            (std::vector<std::pair<TimeSeriesType, std::int64_t>>{
                {TimeSeriesType::SingleTimeSeries, 3},
                {TimeSeriesType::NonSequentialTimeSeries, 1},
                {TimeSeriesType::DeterministicSingleTimeSeries, 1}}));
  // Arrays are counted whatever the kind of their rows: array 3 belongs to the row with code 9 and
  // still counts, and array 1 counts once for its three rows.
  EXPECT_EQ(must(catalog().num_distinct_arrays()), 4);
  // Array 1 has two SingleTimeSeries rows and one derived forecast, and the two numbers keep them
  // apart.
  EXPECT_EQ(must(catalog().count_array_references(hash_n(1))), (ArrayReferenceCounts{2, 1}));
  EXPECT_EQ(must(catalog().get_time_series_counts()), (TimeSeriesCounts{3, 4, 1}));
  EXPECT_EQ(must(catalog().time_series_counts_detailed()), (DetailedTimeSeriesCounts{2, 1, 3, 1}));
}

// Sorting goes by the ISO 8601 text, not by duration: a month (P1M) comes before 15 minutes
// (PT15M), and PT15M before PT1H because '5' sorts before 'H'.
TEST_F(CountsTest, DistinctPeriodsComeInTextOrder) {
  TimeSeriesMetadata a = sts_row("a", 1);
  TimeSeriesMetadata b = sts_row("b", 2);
  // 86,400,000 ms is 24 hours and is written as P1D, which is why the daily period sorts ahead of
  // the ones that start with PT.
  b.resolution = Period::fixed_millis(86'400'000);
  TimeSeriesMetadata c = sts_row("c", 3);
  c.resolution = Period::fixed_millis(5 * 60'000);
  TimeSeriesMetadata f = forecast_row("f", hours(1), 4);
  f.resolution = Period::fixed_millis(15 * 60'000);
  TimeSeriesMetadata d = forecast_row("d", hours(24), 5);
  d.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  d.resolution = Period::months(1);
  for (auto* m : {&a, &b, &c, &f, &d}) insert(*m);

  auto texts = [](const std::vector<Period>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.to_iso8601());
    return out;
  };
  EXPECT_EQ(texts(must(catalog().get_resolutions(std::nullopt))),
            (std::vector<std::string>{"P1D", "P1M", "PT15M", "PT1H", "PT5M"}));
  // Asking for Deterministic also takes in the DeterministicSingleTimeSeries row "d", the only one
  // with resolution P1M. Asking for SingleTimeSeries below does not bring that row in.
  EXPECT_EQ(texts(must(catalog().get_resolutions(TimeSeriesType::Deterministic))),
            (std::vector<std::string>{"P1M", "PT15M"}));
  EXPECT_EQ(texts(must(catalog().get_resolutions(TimeSeriesType::SingleTimeSeries))),
            (std::vector<std::string>{"P1D", "PT1H", "PT5M"}));
  // The three static rows have no interval and add nothing; the two forecasts give 24 hours (P1D)
  // and one hour (PT1H).
  EXPECT_EQ(texts(must(catalog().get_intervals(std::nullopt))), (std::vector<std::string>{"P1D", "PT1H"}));

  exec(catalog().connection(), "UPDATE time_series_associations SET resolution = 'hourly' WHERE name = 'a';");
  // One stored text that does not parse fails the whole list. The error quotes the text and
  // carries the period parser's own message inside it.
  auto bad = catalog().get_resolutions(std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "integrity check failed: bad period 'hourly' in catalog: invalid parameter: invalid "
            "ISO-8601 period 'hourly'");
}

TEST_F(CountsTest, OwnerIdsNamesAndOwnerTypes) {
  TimeSeriesMetadata a = sts_row("alpha", 1);
  TimeSeriesMetadata z = sts_row("Zeta", 2);
  z.owner_id = 2;
  z.owner_type = "Bus";
  TimeSeriesMetadata a2 = sts_row("alpha", 3);
  a2.owner_id = 3;
  a2.resolution = Period::fixed_millis(86'400'000);
  TimeSeriesMetadata attr = sts_row("alp", 4);
  attr.owner_id = 4;
  attr.owner_category = OwnerCategory::SupplementalAttribute;
  for (auto* m : {&a, &z, &a2, &attr}) insert(*m);

  // The order of list_owner_ids is not part of what is tested, so the multi-element results are
  // sorted before they are compared.
  auto sorted = [](std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(must(catalog().list_owner_ids(OwnerCategory::Component, std::nullopt, std::nullopt))),
            (std::vector<std::int64_t>{1, 2, 3}));
  // Owner 3 drops out because its series is daily. Owner 4 is missing from this list and the one
  // above because its category is SupplementalAttribute.
  EXPECT_EQ(sorted(must(catalog().list_owner_ids(OwnerCategory::Component, TimeSeriesType::SingleTimeSeries,
                                                 hours(1)))),
            (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(must(catalog().list_owner_ids(OwnerCategory::Component, TimeSeriesType::Deterministic,
                                            std::nullopt)).empty());
  EXPECT_EQ(must(catalog().list_owner_ids(OwnerCategory::SupplementalAttribute, std::nullopt, std::nullopt)),
            (std::vector<std::int64_t>{4}));

  // Bytes order: upper case first, a prefix before its extensions, each once.
  EXPECT_EQ(must(list_names(catalog(), nullptr, {})), (std::vector<std::string>{"Zeta", "alp", "alpha"}));
  // Three of the four rows have the helper's default type Generator, which is listed once.
  EXPECT_EQ(must(list_owner_types(catalog(), nullptr, {})), (std::vector<std::string>{"Bus", "Generator"}));
  ListFilter f;
  f.owner_category = OwnerCategory::Component;
  // The glob alone would match both "alp" and "alpha". "alp" belongs to an attribute, so the
  // category condition leaves only "alpha", which shows that the two conditions are joined with
  // AND.
  f.name_glob = "a*";
  EXPECT_EQ(must(list_names(catalog(), nullptr, f)), (std::vector<std::string>{"alpha"}));
}

// ---------------------------------------------------------------------------
// Reference counts and key probes

TEST_F(CountsTest, ReferenceCountsByHash) {
  // Rows "a" and "b" share both this axis and array 1, so each of the two hashes is referred to
  // twice.
  const std::vector<Timestamp> axis = {ts(2024, 1, 1)};
  insert(nsts_row("a", axis, 1));
  insert(nsts_row("b", axis, 1));
  insert(sts_row("c", 2));
  EXPECT_EQ(must(catalog().count_by_data_hash(hash_n(1))), 2);
  EXPECT_EQ(must(catalog().count_by_data_hash(hash_n(2))), 1);
  EXPECT_EQ(must(catalog().count_by_data_hash(hash_n(3))), 0);
  EXPECT_EQ(must(catalog().count_by_timestamps_hash(timestamps_content_hash(axis))), 2);
  // This hash is in use as a data hash, by two rows, but not as a timestamps hash. The two columns
  // must not be mixed up.
  EXPECT_EQ(must(catalog().count_by_timestamps_hash(hash_n(1))), 0);
}

TEST_F(CountsTest, KeyProbesIgnoreIntervalAndMatchResolutionExactly) {
  insert(forecast_row("da", hours(24), 1));
  TimeSeriesMetadata unresolved = sts_row("bare", 2);
  // With no resolution the column is stored as NULL, which an SQL "=" does not match even against
  // another NULL. The cases with nullopt therefore depend on a comparison that handles NULL.
  unresolved.resolution.reset();
  insert(unresolved);
  // Rows without features carry the hash of the empty feature map, so a probe for them passes this
  // hash, not a missing value.
  const ContentHash none = hash_features({});
  struct Case {
    std::string label;
    std::string name;
    std::optional<Period> resolution;
    TimeSeriesType kind;
    OwnerCategory category;
    bool expected;
  };
  // Each case after the first changes one part of the key of "da" or moves to "bare", so a failure
  // points to the part that was compared wrongly.
  const Case cases[] = {
      {"stored forecast, any interval", "da", hours(1), TimeSeriesType::Deterministic, OwnerCategory::Component, true},
      {"other kind", "da", hours(1), TimeSeriesType::DeterministicSingleTimeSeries, OwnerCategory::Component, false},
      {"other resolution", "da", hours(2), TimeSeriesType::Deterministic, OwnerCategory::Component, false},
      {"no resolution vs one", "da", std::nullopt, TimeSeriesType::Deterministic, OwnerCategory::Component, false},
      {"other category", "da", hours(1), TimeSeriesType::Deterministic, OwnerCategory::SupplementalAttribute, false},
      {"no resolution matches NULL", "bare", std::nullopt, TimeSeriesType::SingleTimeSeries, OwnerCategory::Component, true},
      {"a resolution never matches NULL", "bare", hours(1), TimeSeriesType::SingleTimeSeries, OwnerCategory::Component, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The probe has no interval parameter: "da" is found although it was stored with an interval
    // of 24 hours.
    EXPECT_EQ(must(catalog().exists_by_key(1, c.category, c.name, c.resolution, none, c.kind)), c.expected);
  }
  // The same key with one feature added has another features hash and must not match.
  EXPECT_FALSE(must(catalog().exists_by_key(1, OwnerCategory::Component, "da", hours(1),
                                            hash_features({{"x", true}}), TimeSeriesType::Deterministic)));

  SeriesKey key{"da", hours(1), hash_n(1), 1, none, OwnerCategory::Component};
  EXPECT_TRUE(must(catalog().exists_by_key_and_data_hash(key, TimeSeriesType::Deterministic)));
  // Only the data hash changes, so the false result below comes from the array comparison and not
  // from the rest of the key.
  key.data_hash = hash_n(9);
  EXPECT_FALSE(must(catalog().exists_by_key_and_data_hash(key, TimeSeriesType::Deterministic)));
}

TEST_F(CountsTest, AssociationExistsAndElementTypes) {
  TimeSeriesMetadata row = sts_row("a", 1);
  row.element_type = ElementType::scalar(Dtype::I16);
  insert(row);
  // Inserted and then deleted to get an id that was once in use, and an array, number 2, that no
  // row refers to any more.
  const std::int64_t doomed = must(catalog().insert_copied_association(sts_row("b", 2)));
  exec(catalog().connection(), "DELETE FROM time_series_associations WHERE id = " + std::to_string(doomed));
  // Comes after the delete on purpose: if freed ids were issued again, this row would take the
  // doomed id and the existence check below would answer true.
  insert(sts_row("c", 3));

  EXPECT_TRUE(must(catalog().association_exists(1)));
  EXPECT_FALSE(must(catalog().association_exists(doomed)));
  EXPECT_EQ(must(catalog().element_type_of(hash_n(1))), ElementType::scalar(Dtype::I16));
  // The element type is read from the association rows. Once an array's last row is gone there is
  // nothing to read, and the result is NotFound.
  auto missing = catalog().element_type_of(hash_n(2));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::NotFound);

  exec(catalog().connection(), "UPDATE time_series_associations SET element_type = 'f65' WHERE name = 'c';");
  // An unknown element type text is an integrity error that names both the text and the array's
  // hash, so that the damaged row can be found.
  auto bad = catalog().element_type_of(hash_n(3));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "integrity check failed: catalog holds an invalid element_type f65 for array " +
                                       hash_hex(hash_n(3)));
}

TEST_F(CountsTest, DistinctTimestampHashesReportMalformedValues) {
  EXPECT_TRUE(must(catalog().distinct_timestamps_hashes()).hashes.empty());
  const std::vector<Timestamp> axis = {ts(2024, 1, 1)};
  insert(nsts_row("good", axis, 1));
  // Shares the axis of "good", so the two rows give one entry in the set of hashes.
  insert(nsts_row("good2", axis, 2));
  // A static row has no timestamps hash. It must show up neither among the hashes nor among the
  // problems.
  insert(sts_row("plain", 3));
  // One value for each wrong form: a blob of 16 bytes instead of 32, an integer, a real and a
  // text. They are written by SQL because the metadata type takes only well-formed hashes.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"short", "X'0102030405060708090A0B0C0D0E0F10'"}, {"int", "7"}, {"real", "1.5"}, {"text", "'abc'"}}) {
    TimeSeriesMetadata m = sts_row(name, 9);
    must(catalog().insert_copied_association(m));
    exec(catalog().connection(), "UPDATE time_series_associations SET timestamps_hash = " + value +
                                     " WHERE name = '" + name + "';");
  }
  // Bad values do not stop the scan: the good hash and one problem for each of the four bad rows
  // come back together.
  auto scan = must(catalog().distinct_timestamps_hashes());
  EXPECT_EQ(scan.hashes, (std::set<ContentHash>{timestamps_content_hash(axis)}));
  // Copied so that it can be sorted, since the order in which the scan meets the rows is not part
  // of the test.
  std::vector<std::string> problems = scan.problems;
  std::sort(problems.begin(), problems.end());
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "malformed catalog row: timestamps_hash is 16 bytes, expected 32",
                          "malformed catalog row: timestamps_hash is a real, expected a 32-byte blob",
                          "malformed catalog row: timestamps_hash is an integer, expected a 32-byte blob",
                          "malformed catalog row: timestamps_hash is text, expected a 32-byte blob",
                      }));
}

// ---------------------------------------------------------------------------
// Summaries, grids and identities

TEST_F(CountsTest, SummariesGroupRowsWithoutOwnerIds) {
  EXPECT_TRUE(must(catalog().static_summary()).empty());
  EXPECT_TRUE(must(catalog().forecast_summary()).empty());
  // Three rows that differ only in owner and array. Neither is part of the group, so they fold
  // into one summary row with a count of 3.
  for (std::int64_t owner : {1, 2, 3}) {
    TimeSeriesMetadata m = sts_row("load", static_cast<std::uint8_t>(owner));
    m.owner_id = owner;
    insert(m);
  }
  TimeSeriesMetadata unresolved = nsts_row("irr", {ts(2024, 1, 1)}, 9);
  insert(unresolved);
  insert(forecast_row("da", hours(24), 10));

  auto statics = must(catalog().static_summary());
  std::sort(statics.begin(), statics.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(statics.size(), 2u);
  // The last two numbers are the length and the number of rows. The non-sequential series has one
  // timestamp and no initial timestamp or resolution, and the missing values still form a group of
  // their own.
  EXPECT_EQ(statics[0], (StaticSummaryRow{"Generator", OwnerCategory::Component, TimeSeriesType::NonSequentialTimeSeries,
                                          "irr", std::nullopt, std::nullopt, 1, 1}));
  EXPECT_EQ(statics[1], (StaticSummaryRow{"Generator", OwnerCategory::Component, TimeSeriesType::SingleTimeSeries,
                                          "load", ts(2024, 1, 1), hours(1), 24, 3}));
  auto forecasts = must(catalog().forecast_summary());
  ASSERT_EQ(forecasts.size(), 1u);
  // The one forecast row gives a last number of 1; the 2 before it is the forecast's window count.
  EXPECT_EQ(forecasts[0], (ForecastSummaryRow{"Generator", OwnerCategory::Component, TimeSeriesType::Deterministic,
                                              "da", ts(2024, 1, 1), hours(1), hours(24), hours(24), 2, 1}));

  struct Bad {
    std::string update;
    std::string message;
  };
  // The two bad timestamps fail at different stages: 'noon' does not parse, while the year 0000
  // parses but lies before 0001, so its message ends with the instant in UTC.
  const Bad bads[] = {
      {"owner_category = 4", "integrity check failed: bad owner_category code 4"},
      {"initial_timestamp = 'noon'",
       "integrity check failed: bad timestamp: 'noon' is not an RFC 3339 date-time in the years 0001 to 9999, the "
       "instants the catalog holds (input contains invalid characters)"},
      // The summaries read instants as every listing does.
      {"initial_timestamp = '0000-06-01T00:00:00+00:00'",
       "integrity check failed: bad timestamp: '0000-06-01T00:00:00+00:00' is not an RFC 3339 date-time in the "
       "years 0001 to 9999, the instants the catalog holds (in UTC it is 0000-06-01 00:00:00 UTC)"},
      {"resolution = 'x'", "integrity check failed: bad period 'x' in catalog: invalid parameter: invalid ISO-8601 period 'x'"},
  };
  for (const auto& b : bads) {
    SCOPED_TRACE(b.update);
    // A new catalog for each case, so that damage from one case cannot cause the error expected of
    // the next. The update has no WHERE because there is just one row.
    Catalog fresh = must(Catalog::open_in_memory());
    must(fresh.insert_copied_association(forecast_row("da", hours(24))));
    exec(fresh.connection(),
         "PRAGMA ignore_check_constraints = ON; UPDATE time_series_associations SET " + b.update + ";");
    // A damaged value fails the summary as a whole; the row is not silently skipped.
    auto r = fresh.forecast_summary();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), b.message);
  }
}

TEST_F(CountsTest, StaticGridsFoldPerResolution) {
  EXPECT_TRUE(must(catalog().distinct_static_grids(std::nullopt, std::nullopt)).empty());
  TimeSeriesMetadata a = sts_row("a", 1);
  TimeSeriesMetadata b = sts_row("b", 2);
  b.owner_id = 2;
  TimeSeriesMetadata daily = sts_row("d", 3);
  daily.resolution = Period::fixed_millis(86'400'000);
  daily.length = 7;
  for (auto* m : {&a, &b, &daily}) insert(*m);
  // "a" and "b" have the same start and length and fold into one hourly grid. The daily series
  // makes a second grid, with no conflict, because grids are compared within one resolution.
  EXPECT_EQ(must(catalog().distinct_static_grids(std::nullopt, std::nullopt)),
            (std::vector<StaticGrid>{{Period::fixed_millis(86'400'000), 7, ts(2024, 1, 1)},
                                     {hours(1), 24, ts(2024, 1, 1)}}));
  EXPECT_EQ(must(catalog().distinct_static_grids(hours(1), std::nullopt)),
            (std::vector<StaticGrid>{{hours(1), 24, ts(2024, 1, 1)}}));

  // An attribute's series on another grid conflicts, unless one category is asked.
  TimeSeriesMetadata attr = sts_row("a", 4);
  attr.owner_category = OwnerCategory::SupplementalAttribute;
  // Half a second later than the other hourly series (500,000,000 ns), so the start differs as
  // well as the length, and the fraction has to show up in the message as .500.
  attr.initial_timestamp = *Timestamp::from_civil(2024, 1, 1, 0, 0, 0, 500'000'000);
  attr.length = 48;
  insert(attr);
  EXPECT_EQ(must(catalog().distinct_static_grids(hours(1), OwnerCategory::Component)).size(), 1u);
  EXPECT_EQ(must(catalog().distinct_static_grids(hours(1), OwnerCategory::SupplementalAttribute)).size(), 1u);
  // Without a category the component grid of 24 steps and the attribute grid of 48 meet at PT1H,
  // and the call returns an error instead of picking one.
  auto conflict = catalog().distinct_static_grids(std::nullopt, std::nullopt);
  ASSERT_FALSE(conflict.has_value());
  const std::string m = conflict.error().message();
  // Which of the two grids is met first is left open, so both orders of the pair are accepted.
  EXPECT_TRUE(m == "integrity check failed: SingleTimeSeries at resolution PT1H have more than one "
                   "(initial_timestamp, length) pair: (2024-01-01 00:00:00 UTC, 24) vs "
                   "(2024-01-01 00:00:00.500 UTC, 48)" ||
              m == "integrity check failed: SingleTimeSeries at resolution PT1H have more than one "
                   "(initial_timestamp, length) pair: (2024-01-01 00:00:00.500 UTC, 48) vs "
                   "(2024-01-01 00:00:00 UTC, 24)")
      << m;
}

TEST_F(CountsTest, IdentitiesKeepStoredTexts) {
  TimeSeriesMetadata da = forecast_row("load", hours(24), 1);
  TimeSeriesMetadata rt = forecast_row("load", hours(1), 2);
  // Gives this row its own features hash, so the listing must carry the hash through for each row
  // and not assume the empty set.
  rt.features = {{"market", std::string("rt")}};
  for (auto* m : {&da, &rt}) insert(*m);
  TimeSeriesMetadata bare = forecast_row("bare", hours(24), 3);
  // A forecast without resolution and horizon, to show that missing values come back as nullopt
  // and not as empty texts or errors.
  bare.resolution.reset();
  bare.horizon.reset();
  insert(bare);
  insert(sts_row("static"));

  // The kind is passed as its stored integer code. The SingleTimeSeries row "static" has another
  // code and stays out, leaving three of the four rows.
  auto ids = must(catalog().list_identities(TimeSeriesType(TimeSeriesType::Deterministic).code()));
  std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) {
    // The two rows named "load" are told apart by their interval texts, and P1D sorts before PT1H,
    // so the order is "bare", the 24-hour forecast, then the one-hour one.
    return std::tie(a.name, a.interval) < std::tie(b.name, b.interval);
  });
  ASSERT_EQ(ids.size(), 3u);
  // Resolution and interval are compared as the texts in the catalog, such as PT1H and P1D, while
  // the horizon is compared as a Period.
  EXPECT_EQ(ids[0], (SeriesIdentity{1, OwnerCategory::Component, "bare", std::nullopt, "P1D",
                                    hash_features({}), std::nullopt}));
  EXPECT_EQ(ids[1], (SeriesIdentity{1, OwnerCategory::Component, "load", "PT1H", "P1D",
                                    hash_features({}), hours(24)}));
  EXPECT_EQ(ids[2], (SeriesIdentity{1, OwnerCategory::Component, "load", "PT1H", "PT1H",
                                    hash_features(rt.features), hours(24)}));

  // A one-byte blob in a single row. The listing checks the size before it builds a hash, and that
  // one row fails the whole call.
  exec(catalog().connection(), "UPDATE time_series_associations SET features_hash = X'00' WHERE name = 'bare';");
  auto bad = catalog().list_identities(2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "integrity check failed: features_hash is not 32 bytes");
}

}  // namespace
}  // namespace kestrelbay
