// ListFilter and AssociationFilter rendered as SQL, the catalog form of a
// caller's filter, and the existence probe has_any.
#include <gtest/gtest.h>

#include "catalog_test_support.hpp"
#include "metadata/catalog.hpp"
#include "metadata/filter_sql.hpp"

namespace kestrelbay {
namespace {

using testing::hash_n;
using testing::hours;
using testing::must;
using testing::sts_row;
using testing::ts;

// Pins how filters turn into SQL text plus bound parameters, then runs the existence probe against
// in-memory catalogs. The rendering tests compare text and parameters with literals, so clause
// order, placeholder spacing and parameter order are all fixed by them. Labelled case tables feed
// one loop per filter type. The fixture's five rows differ in features and time reference, and its
// tests narrow them through has_any, one of them also reading the connection's statement cache to
// see which statements a call prepared.
sqlite::Value blob(const ContentHash& h) { return sqlite::Blob(h.bytes.begin(), h.bytes.end()); }

// Text and params stay empty for the narrowed deterministic cases; the test recognises those by
// their label prefix and checks them differently.
struct WhereCase {
  std::string label;
  ListFilter filter;
  std::string text;
  sqlite::Params params;
};

std::vector<WhereCase> where_cases() {
  std::vector<WhereCase> cases;
  // Each case starts from a fresh filter, so a field set by one cannot leak into the next. The
  // fill parameter is generic because every lambda has its own type.
  auto add = [&](std::string label, auto fill, std::string text, sqlite::Params params) {
    ListFilter f;
    fill(f);
    cases.push_back({std::move(label), std::move(f), std::move(text), std::move(params)});
  };
  add("empty", [](ListFilter&) {}, "WHERE 1=1", {});
  // Ids are bound as given, neither sorted nor deduplicated: 3, 1, 3 yields three placeholders and
  // three parameters.
  add("ids", [](ListFilter& f) { f.ids = std::vector<std::int64_t>{3, 1, 3}; },
      "WHERE 1=1 AND id IN (?,?,?)", {std::int64_t{3}, std::int64_t{1}, std::int64_t{3}});
  // An empty list differs from an unset one. It becomes the constant 0, which no row satisfies,
  // while an unset list adds no clause.
  add("empty ids", [](ListFilter& f) { f.ids = std::vector<std::int64_t>{}; }, "WHERE 1=1 AND 0", {});
  // Deterministic stands for a family of two stored codes, 2 for itself and 3 for the derived
  // kind. With no narrowing field beside it, the pair is rendered as a range.
  add("deterministic alone",
      [](ListFilter& f) { f.time_series_type = TimeSeriesType::Deterministic; },
      "WHERE 1=1 AND time_series_type BETWEEN ? AND ?", {std::int64_t{2}, std::int64_t{3}});
  // The same codes are bound, but a name beside them switches the range to an IN list.
  add("deterministic with name",
      [](ListFilter& f) {
        f.time_series_type = TimeSeriesType::Deterministic;
        f.name = "load";
      },
      "WHERE 1=1 AND time_series_type IN (?, ?) AND name = ?",
      {std::int64_t{2}, std::int64_t{3}, std::string("load")});
  // Each of these fields is enough by itself to select the IN form. Only that common prefix is
  // checked, so no full text is given here.
  for (auto narrowing : {"name_glob", "resolution", "interval", "features_hash"}) {
    add(std::string("deterministic narrowed by ") + narrowing,
        [narrowing](ListFilter& f) {
          f.time_series_type = TimeSeriesType::Deterministic;
          const std::string n = narrowing;
          if (n == "name_glob") f.name_glob = "l*";
          if (n == "resolution") f.resolution = hours(1);
          if (n == "interval") f.interval = hours(24);
          if (n == "features_hash") f.features_hash = hash_n(9);
        },
        "", {});
  }
  // Setting type_exact turns off the family rule, leaving code 2 alone.
  add("deterministic exact",
      [](ListFilter& f) {
        f.time_series_type = TimeSeriesType::Deterministic;
        f.type_exact = true;
      },
      "WHERE 1=1 AND time_series_type = ?", {std::int64_t{2}});
  // Widening goes one way: asking for the derived kind gives equality on 3 even with type_exact
  // left false.
  add("derived kind is always exact",
      [](ListFilter& f) { f.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries; },
      "WHERE 1=1 AND time_series_type = ?", {std::int64_t{3}});
  // The fields are assigned in the reverse of their clause order, which shows that the renderer
  // fixes the order.
  add("owner, name, length",
      [](ListFilter& f) {
        f.length = 24;
        f.name = "load";
        f.owner_id = 7;
      },
      "WHERE 1=1 AND owner_id = ? AND name = ? AND length = ?",
      {std::int64_t{7}, std::string("load"), std::int64_t{24}});
  add("zoneless true", [](ListFilter& f) { f.zoneless = true; },
      "WHERE 1=1 AND time_reference = 'zoneless'", {});
  // The NULL arm is needed because NULL <> 'zoneless' is NULL in SQL, not true, so rows without a
  // reference would otherwise be dropped.
  add("zoneless false", [](ListFilter& f) { f.zoneless = false; },
      "WHERE 1=1 AND (time_reference IS NULL OR time_reference <> 'zoneless')", {});
  // Fourteen fields give fourteen clauses but thirteen parameters, since zoneless is written as a
  // literal. Periods are bound as text, with 24 hours becoming P1D.
  add("every field in order",
      [](ListFilter& f) {
        f.features_hash = hash_n(5);
        f.interval = hours(24);
        f.length = 48;
        f.initial_timestamp = ts(2024, 1, 1);
        f.resolution = Period::months(1);
        f.zoneless = true;
        f.component_field = "max_active_power";
        f.name_glob = "lo?d*";
        f.name = "load";
        f.time_series_type = TimeSeriesType::Scenarios;
        f.owner_type = "Bus";
        f.owner_category = OwnerCategory::SupplementalAttribute;
        f.owner_id = -4;
        f.ids = std::vector<std::int64_t>{10};
      },
      "WHERE 1=1 AND id IN (?) AND owner_id = ? AND owner_category = ? AND owner_type = ?"
      " AND time_series_type = ? AND name = ? AND name GLOB ? AND component_field = ?"
      " AND time_reference = 'zoneless' AND resolution = ? AND initial_timestamp = ?"
      " AND length = ? AND interval = ? AND features_hash = ?",
      {std::int64_t{10}, std::int64_t{-4}, std::int64_t{1}, std::string("Bus"), std::int64_t{5},
       std::string("load"), std::string("lo?d*"), std::string("max_active_power"),
       std::string("P1M"), std::string("2024-01-01T00:00:00+00:00"), std::int64_t{48},
       std::string("P1D"), blob(hash_n(5))});
  // A feature map leaves no trace in the clause. It has to be matched elsewhere, or turned into a
  // hash by for_catalog first.
  add("features are not rendered",
      [](ListFilter& f) { f.features = FeatureMap{{"year", std::int64_t{2030}}}; }, "WHERE 1=1", {});
  return cases;
}

TEST(ListFilterSql, RendersOneClausePerFieldInFixedOrder) {
  for (const auto& c : where_cases()) {
    SCOPED_TRACE(c.label);
    const WhereClause w = c.filter.to_where_clause();
    if (c.label.starts_with("deterministic narrowed by ")) {
      EXPECT_TRUE(w.text.starts_with("WHERE 1=1 AND time_series_type IN (?, ?) AND ")) << w.text;
      EXPECT_EQ(w.params[0], sqlite::Value(std::int64_t{2}));
      EXPECT_EQ(w.params[1], sqlite::Value(std::int64_t{3}));
    } else {
      EXPECT_EQ(w.text, c.text);
      EXPECT_EQ(w.params, c.params);
    }
    // Every placeholder needs a parameter. Counting question marks works because values are bound,
    // so the one inside the glob "lo?d*" is not in the text.
    EXPECT_EQ(static_cast<std::size_t>(std::count(w.text.begin(), w.text.end(), '?')),
              w.params.size());
  }
}

// for_catalog returns a new filter and leaves the caller's intact, which is why the same object
// can be adjusted and converted three times here.
TEST(ListFilterSql, ForCatalogResolvesAnExactFeatureMatch) {
  ListFilter caller;
  caller.ids = std::vector<std::int64_t>{1};
  caller.type_exact = true;
  caller.time_series_type = TimeSeriesType::Deterministic;
  caller.name = "load";
  caller.features = FeatureMap{{"year", std::int64_t{2030}}};

  // Not exact: the map stays for per-feature matching.
  ListFilter subset = caller.for_catalog();
  // The catalog form drops ids and type_exact but keeps the kind, so a later query on it applies
  // the family rule again.
  EXPECT_FALSE(subset.ids.has_value());
  EXPECT_FALSE(subset.type_exact);
  EXPECT_EQ(subset.time_series_type, caller.time_series_type);
  EXPECT_EQ(subset.name, caller.name);
  EXPECT_EQ(subset.features, caller.features);
  EXPECT_FALSE(subset.features_hash.has_value());

  // With an exact match the map gives way to its hash, and the flag is cleared because the hash
  // now carries the condition.
  caller.features_exact = true;
  ListFilter exact = caller.for_catalog();
  EXPECT_FALSE(exact.features.has_value());
  EXPECT_EQ(exact.features_hash, hash_features(*caller.features));
  EXPECT_FALSE(exact.features_exact);

  // Exact with no map means exactly the empty set, so the hash of an empty map is used rather than
  // no condition.
  caller.features.reset();
  EXPECT_EQ(caller.for_catalog().features_hash, hash_features(FeatureMap{}));
}

TEST(AssociationFilterSql, RendersIdsThenTypeLists) {
  struct Case {
    std::string label;
    AssociationFilter filter;
    std::string text;
    sqlite::Params params;
  };
  // The filters are positional: first id, second id, first type list, second type list. An empty
  // list again renders as 0, and the id before it is still bound.
  const Case cases[] = {
      {"empty", {}, "WHERE 1=1", {}},
      {"both ids", {5, 9, std::nullopt, std::nullopt},
       "WHERE 1=1 AND component_id = ? AND attribute_id = ?", {std::int64_t{5}, std::int64_t{9}}},
      {"type lists",
       {std::nullopt, 9, std::vector<std::string>{"Gen", "Bus"}, std::vector<std::string>{"Outage"}},
       "WHERE 1=1 AND attribute_id = ? AND component_type IN (?, ?) AND attribute_type IN (?)",
       {std::int64_t{9}, std::string("Gen"), std::string("Bus"), std::string("Outage")}},
      {"empty type list", {1, std::nullopt, std::vector<std::string>{}, std::nullopt},
       "WHERE 1=1 AND component_id = ? AND 0", {std::int64_t{1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const WhereClause w = c.filter.to_where_clause(SUPPLEMENTAL_ATTRIBUTE_ASSOCIATIONS);
    EXPECT_EQ(w.text, c.text);
    EXPECT_EQ(w.params, c.params);
  }
  // Column names come from the table passed in, so the same first and second ids become parent_id
  // and child_id.
  const WhereClause edges = AssociationFilter{1, 2, std::nullopt, std::vector<std::string>{"Bus"}}
                                .to_where_clause(PARENT_CHILD_ASSOCIATIONS);
  EXPECT_EQ(edges.text, "WHERE 1=1 AND parent_id = ? AND child_id = ? AND child_type IN (?)");
}

// Rows a, b and c carry features of different kinds, while zoned and wall differ in time
// reference. Each test gets its own catalog.
class HasAnyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog_.emplace(must(Catalog::open_in_memory()));
    TimeSeriesMetadata a = sts_row("a", 1);
    a.features = {{"scenario", std::string("high")}, {"year", std::int64_t{2030}}};
    TimeSeriesMetadata b = sts_row("b", 2);
    b.features = {{"scenario", std::int64_t{1}}};
    TimeSeriesMetadata c = sts_row("c", 3);
    c.features = {{"weight", 0.5}, {"active", true}};
    TimeSeriesMetadata zoned = sts_row("zoned", 4);
    zoned.time_reference = TimeReference::zone("Europe/Oslo");
    TimeSeriesMetadata wall = sts_row("wall", 5);
    wall.time_reference = TimeReference::zoneless();
    for (auto* row : {&a, &b, &c, &zoned, &wall}) must(catalog_->insert_copied_association(*row));
  }

  bool has_any(const ListFilter& f) { return must(catalog_->has_any(f)); }

  std::optional<Catalog> catalog_;
};

TEST_F(HasAnyTest, EmptyFilterAsksWhetherAnyRowExists) {
  EXPECT_TRUE(has_any({}));
  Catalog empty = must(Catalog::open_in_memory());
  EXPECT_FALSE(must(empty.has_any({})));
  // Five rows exist, yet an empty id list must still answer false.
  ListFilter none;
  none.ids = std::vector<std::int64_t>{};
  EXPECT_FALSE(has_any(none));
}

// Kind is compared as well as value. SQLite treats 2030 and 2030.0 as equal, so a value comparison
// alone would let the float case match row a.
TEST_F(HasAnyTest, FeaturesMatchBySubsetWithKindAndValue) {
  struct Case {
    std::string label;
    FeatureMap features;
    bool expected;
  };
  const Case cases[] = {
      {"subset of a larger set", {{"scenario", std::string("high")}}, true},
      {"whole set", {{"scenario", std::string("high")}, {"year", std::int64_t{2030}}}, true},
      {"integer 1, not text", {{"scenario", std::int64_t{1}}}, true},
      {"text 1 matches no integer", {{"scenario", std::string("1")}}, false},
      {"integer never matches float", {{"year", 2030.0}}, false},
      {"float by value", {{"weight", 0.5}}, true},
      {"boolean by value", {{"active", true}}, true},
      {"boolean false", {{"active", false}}, false},
      {"unknown key", {{"region", std::string("north")}}, false},
      {"empty map constrains nothing", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ListFilter f;
    f.features = c.features;
    EXPECT_EQ(has_any(f), c.expected);
  }
}

// has_any tries the hash of the whole map first and goes on to the per-feature form only when that
// finds nothing.
TEST_F(HasAnyTest, WholeFeatureSetIsAnsweredByTheHashProbe) {
  ListFilter f;
  f.features = FeatureMap{{"scenario", std::string("high")}, {"year", std::int64_t{2030}}};
  EXPECT_TRUE(has_any(f));
  // This is a reference to the live cache, so its size below reflects later calls.
  const auto& cache = catalog_->connection().statement_cache();
  EXPECT_TRUE(cache.contains(
      "SELECT 1 FROM time_series_associations WHERE 1=1 AND features_hash = ? LIMIT 1"));
  // The per-feature statement was never prepared.
  ListFilter subset;
  // Row a also has a year, so the hash of this single feature misses and the second form is
  // needed.
  subset.features = FeatureMap{{"scenario", std::string("high")}};
  const std::size_t before = cache.size();
  EXPECT_TRUE(has_any(subset));
  // The hash probe shares its text with the first call; only the EXISTS form
  // is new.
  EXPECT_EQ(cache.size(), before + 1);
}

// Row b has the name and row a has the feature, but no single row has both, so the first probe
// must fail.
TEST_F(HasAnyTest, FeatureProbeHoldsTogetherWithOtherClauses) {
  ListFilter f;
  f.name = "b";
  f.features = FeatureMap{{"scenario", std::string("high")}};
  EXPECT_FALSE(has_any(f));
  f.name = "a";
  EXPECT_TRUE(has_any(f));
}

// Each name picks out one row, so every answer depends on that row's time reference alone.
TEST_F(HasAnyTest, ZonelessFalseIncludesRowsWithoutReference) {
  ListFilter f;
  f.zoneless = false;
  f.name = "a";  // no time reference at all
  EXPECT_TRUE(has_any(f));
  f.name = "zoned";
  EXPECT_TRUE(has_any(f));
  f.name = "wall";
  EXPECT_FALSE(has_any(f));
  f.zoneless = true;
  EXPECT_TRUE(has_any(f));
}

}  // namespace
}  // namespace kestrelbay
