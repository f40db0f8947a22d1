// The plans SQLite picks for the lookups that name one owner: idx_owner, on
// every catalog the store writes (a bulk add, single adds, a reopen, a
// compaction, a persist, an in-memory catalog), so that such a lookup reads
// the owner's rows and not every row of a name or an owner type. The plans
// come from the catalog's fixed planner statistics; a catalog opened
// read-only is only read, and one without statistics still opens.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "hash/content_hash.hpp"
#include "metadata/connection.hpp"
#include "metadata/schema.hpp"
#include "store/hydrate.hpp"
#include "store_series_support.hpp"

namespace kestrelbay {
namespace {

using namespace series_testing;
namespace fs = std::filesystem;

constexpr std::int64_t kRows = 3'000;
constexpr std::int64_t kOwner = 777;

FeatureMap scenario_features() { return {{"scenario", FeatureValue(std::string("high"))}}; }

// One name and ten owner types over kRows owners (every tenth with a
// feature set): each name or type matches a large share of the rows, one
// owner a single row.
std::vector<AddItem> bulk_items(std::int64_t first_owner, std::int64_t count) {
  std::vector<AddItem> items;
  for (std::int64_t k = 0; k < count; ++k) {
    const std::int64_t owner = first_owner + k;
    AddItem it = item(owner, single("p", ramp(24, static_cast<double>(owner))),
                      owner % 10 == 7 ? scenario_features() : FeatureMap{});
    it.owner_type = fmt::format("T{}", owner % 10);
    items.push_back(std::move(it));
  }
  return items;
}

// The statement's plan, one detail line after another.
std::string plan_of(sqlite::Connection& connection, const std::string& sql,
                    const sqlite::Params& params) {
  sqlite::Statement stmt = must(connection.prepare("EXPLAIN QUERY PLAN " + sql));
  must(stmt.bind_all(params));
  std::string out;
  while (must(stmt.step())) {
    if (!out.empty()) out += "; ";
    out += stmt.column_text(3);
  }
  return out;
}

::testing::AssertionResult searches_owner_index(const char*, const char*, const std::string& sql,
                                                const std::string& plan) {
  // The feature sets' subquery reads only features_hash, which the identity
  // index covers: a search from the owner through it is as good.
  static const std::regex by_owner(
      R"(SEARCH time_series_associations USING (INDEX idx_owner|COVERING INDEX uq_ts_assoc\w*) \(owner_id=\?)");
  if (std::regex_search(plan, by_owner)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "plan of " << sql << ":\n  " << plan;
}

struct Lookup {
  std::string label;
  ListFilter filter;
};

std::vector<Lookup> owner_lookups() {
  ListFilter by_type;
  by_type.owner_id = kOwner;
  by_type.owner_type = "T7";
  ListFilter by_name;
  by_name.owner_id = kOwner;
  by_name.name = "p";
  ListFilter by_type_and_name = by_type;
  by_type_and_name.name = "p";
  ListFilter by_kind = by_name;
  by_kind.time_series_type = TimeSeriesType::SingleTimeSeries;
  ListFilter by_features;
  by_features.owner_id = kOwner;
  by_features.features = scenario_features();
  ListFilter by_feature_set = by_type;
  by_feature_set.features_exact = true;
  by_feature_set.features = scenario_features();
  return {{"owner_type", by_type},          {"name", by_name},
          {"owner_type and name", by_type_and_name}, {"kind and name", by_kind},
          {"features", by_features},        {"whole feature set", by_feature_set}};
}

// Every owner lookup, as the listing renders it, and the feature sets of
// its rows, searches idx_owner on the store's own connection.
void expect_owner_plans(Store& store, const std::string& after, std::size_t owner_rows = 1) {
  SCOPED_TRACE(after);
  for (const Lookup& lookup : owner_lookups()) {
    SCOPED_TRACE(lookup.label);
    const WhereClause where = lookup.filter.for_catalog().to_where_clause();
    const std::string rows = "SELECT * FROM time_series_associations " + where.text;
    EXPECT_PRED_FORMAT2(searches_owner_index, rows, plan_of(store.catalog.connection(), rows, where.params));
    const std::string sets =
        "SELECT * FROM feature_sets fs WHERE fs.features_hash IN (SELECT features_hash FROM "
        "time_series_associations " + where.text + ")";
    EXPECT_PRED_FORMAT2(searches_owner_index, sets, plan_of(store.catalog.connection(), sets, where.params));
    // And the lookup finds the owner's row.
    const auto found = must(store.catalog.list_entries(lookup.filter.for_catalog()));
    ASSERT_EQ(found.size(), owner_rows);
    if (owner_rows > 0) {
      EXPECT_EQ(found[0].owner_id, kOwner);
    }
  }
}

std::vector<std::vector<std::string>> statistics_rows(sqlite::Connection& connection) {
  sqlite::Statement stmt = must(connection.prepare(
      "SELECT tbl, idx, stat FROM sqlite_stat1 ORDER BY tbl, idx"));
  std::vector<std::vector<std::string>> out;
  while (must(stmt.step())) {
    out.push_back({std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                   std::string(stmt.column_text(2))});
  }
  return out;
}

CompressionPolicy policy() { return CompressionPolicy::default_policy(); }

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CatalogPlans, OwnerLookupsUseTheOwnerIndexAfterEveryWrite) {
  struct Case {
    std::string label;
    bool on_disk;
    CatalogMode mode;
  };
  const Case cases[] = {
      {"file store", true, CatalogMode::Attached},
      {"file store, catalog in memory", true, CatalogMode::Memory},
      {"in-memory store", false, CatalogMode::Memory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "store.h5";
    Store store = c.on_disk ? must(Store::create(path, false, policy(), c.mode))
                            : must(Store::create(std::nullopt, true, policy(), c.mode));
    expect_owner_plans(store, "create", 0);

    must(store.add_time_series_bulk(bulk_items(0, kRows)));
    expect_owner_plans(store, "bulk add");

    // Single adds on top, of owners past the bulk's.
    for (std::int64_t k = 0; k < 40; ++k) {
      must(store.add_time_series(kRows + k, "T1", OwnerCategory::Component,
                                 single("p", ramp(24, static_cast<double>(k))), {}));
    }
    expect_owner_plans(store, "single adds");

    must(store.compact());
    expect_owner_plans(store, "compact");

    const fs::path copy = dir / "copy.h5";
    must(store.persist_to(copy));
    expect_owner_plans(store, "persist_to");
    must(store.close());

    for (const bool read_only : {false, true}) {
      Store persisted = must(Store::open(copy, read_only, CatalogMode::Attached));
      expect_owner_plans(persisted, read_only ? "read-only open of the persisted copy"
                                              : "reopen of the persisted copy");
    }
    if (c.on_disk && c.mode == CatalogMode::Attached) {
      Store reopened = must(Store::open(path, false, CatalogMode::Attached));
      expect_owner_plans(reopened, "reopen");
      Store copied = must(Store::open_copy(path, dir / "open_copy.h5", CatalogMode::Attached));
      expect_owner_plans(copied, "open_copy");
    }
  }
}

// Row order: an owner's rows in one category still come in id order when a
// name or owner type narrows the lookup.
TEST(CatalogPlans, AnOwnersRowsComeInIdOrder) {
  Store store = must(Store::create(std::nullopt, true, policy(), CatalogMode::Memory));
  must(store.add_time_series_bulk(bulk_items(0, 1'000)));
  std::vector<std::int64_t> ids;
  for (const std::string name : {"c", "a", "b"}) {
    ids.push_back(must(store.add_time_series(kOwner, "T7", OwnerCategory::Component,
                                             single(name, ramp(24)), {})));
  }
  ListFilter filter;
  filter.owner_id = kOwner;
  filter.owner_type = "T7";
  std::vector<std::int64_t> listed;
  for (const auto& row : must(store.catalog.list_entries(filter.for_catalog()))) {
    listed.push_back(*row.id);
  }
  ids.insert(ids.begin(), 1 + kOwner);  // the bulk's row of this owner
  EXPECT_EQ(listed, ids);
}

// A catalog without statistics (as an older build leaves it): a read-only
// open writes nothing and lists as before; the next writable open adds the
// statistics. A measured ANALYZE is put back to the fixed rows by the next
// writable open. And a catalog with statistics passes the steps an older
// build runs on it (its schema batch, its checks of the schema).
TEST(CatalogPlans, StatisticsAcrossBuildsAndOpens) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  const fs::path catalog = dir / "store.h5.sqlite";
  std::vector<std::vector<std::string>> fixed;
  {
    Store store = must(Store::create(path, false, policy(), CatalogMode::Attached));
    must(store.add_time_series_bulk(bulk_items(0, kRows)));
    fixed = statistics_rows(store.catalog.connection());
    ASSERT_FALSE(fixed.empty());
    must(store.catalog.connection().execute_batch("DROP TABLE sqlite_stat1"));
    must(store.catalog.checkpoint());
    must(store.close());
  }
  const std::string before = file_bytes(catalog);
  {
    Store store = must(Store::open(path, true, CatalogMode::Attached));
    EXPECT_EQ(must(store.catalog.list_entries(owner_lookups()[0].filter.for_catalog())).size(), 1u);
  }
  EXPECT_EQ(file_bytes(catalog), before);
  {
    Store store = must(Store::open(path, false, CatalogMode::Attached));
    EXPECT_EQ(statistics_rows(store.catalog.connection()), fixed);
    expect_owner_plans(store, "writable open of a catalog without statistics");
    must(store.catalog.connection().execute_batch("ANALYZE"));
    EXPECT_NE(statistics_rows(store.catalog.connection()), fixed);
  }
  {
    Store store = must(Store::open(path, false, CatalogMode::Attached));
    EXPECT_EQ(statistics_rows(store.catalog.connection()), fixed);
  }
  sqlite::Connection older = must(sqlite::Connection::open_path(catalog, CATALOG_READ_WRITE_FLAGS));
  must(count_schema_objects(older));
  must(check_schema_read_only(older));
  must(older.execute_batch(std::string(DDL())));
  EXPECT_EQ(statistics_rows(older), fixed);
}

}  // namespace
}  // namespace kestrelbay
