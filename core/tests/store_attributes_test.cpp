// Store attributes with their reserved prefix, and the emptiness test.
#include "store/store_file_names.hpp"
#include "store_test_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::testing;
namespace fs = std::filesystem;

// Covers the string attributes a store keeps: which keys set and remove accept, what get and list
// return, and how attributes count towards is_empty. Tests on this fixture run on a file store and
// an in-memory store. The StoreAttributesFile tests create their own file, because they close it
// and open it again read-only. Where the public calls refuse a write, or offer none for the case,
// the tests run SQL on the catalog directly.
class StoreAttributesTest : public StoreKindTest {};

using Map = std::map<std::string, std::string>;

TEST_P(StoreAttributesTest, KeyRulesOfSetAndRemove) {
  struct Case {
    std::string key;
    std::optional<std::string> refusal;  // none: an ordinary key
  };
  // The reserved prefix includes its dot, is matched by case and counts only at the start of the
  // key. So "kestrelbay", "Kestrelbay.version" and "x.kestrelbay." are ordinary keys, while the
  // bare prefix is refused.
  const std::vector<Case> cases = {
      {"", "invalid parameter: store attribute key must not be empty"},
      {"kestrelbay.", "invalid parameter: store attribute key 'kestrelbay.' uses the reserved "
                      "'kestrelbay.' prefix"},
      {"kestrelbay.version", "invalid parameter: store attribute key 'kestrelbay.version' uses "
                             "the reserved 'kestrelbay.' prefix"},
      {"kestrelbay", std::nullopt},
      {"Kestrelbay.version", std::nullopt},
      {"kestrelbay_version", std::nullopt},
      {"x.kestrelbay.", std::nullopt},
  };
  for (const Case& c : cases) {
    // Both calls run for each key before any check. Removing what was just set leaves the store
    // without attributes for the next case.
    const auto set = store().set_store_attribute(c.key, "v");
    const auto removed = store().remove_store_attribute(c.key);
    if (c.refusal) {
      EXPECT_EQ(error_of(set).message(), *c.refusal) << c.key;
      EXPECT_EQ(error_of(removed).message(), *c.refusal) << c.key;
    } else {
      EXPECT_TRUE(set) << c.key;
      EXPECT_EQ(must(removed), true) << c.key;
    }
  }
  // Also shows that a refused set wrote nothing.
  EXPECT_TRUE(must(store().list_store_attributes()).empty());
}

TEST_P(StoreAttributesTest, SetGetListRemove) {
  Store& s = store();
  EXPECT_EQ(must(s.get_store_attribute("who")), std::nullopt);
  must(s.set_store_attribute("who", "first"));
  // Setting an existing key replaces its value.
  must(s.set_store_attribute("who", "second"));
  must(s.set_store_attribute("empty", ""));
  must(s.set_store_attribute("Zeta", "upper"));
  must(s.set_store_attribute("alpha", "lower"));
  EXPECT_EQ(must(s.get_store_attribute("who")), "second");
  // An empty value is an answer, unlike an absent key.
  EXPECT_EQ(must(s.get_store_attribute("empty")), std::string());
  // The key rules bind set and remove only. Reading a reserved or empty key finds nothing and is
  // not an error.
  EXPECT_EQ(must(s.get_store_attribute("kestrelbay.anything")), std::nullopt);
  EXPECT_EQ(must(s.get_store_attribute("")), std::nullopt);

  const Map listed = must(s.list_store_attributes());
  std::vector<std::string> keys;
  for (const auto& [k, v] : listed) keys.push_back(k);
  // Keys compare by character code, so the upper-case Zeta comes before alpha.
  EXPECT_EQ(keys, (std::vector<std::string>{"Zeta", "alpha", "empty", "who"}));

  // The result tells whether the key was there. Removing an absent key succeeds with false.
  EXPECT_TRUE(must(s.remove_store_attribute("who")));
  EXPECT_FALSE(must(s.remove_store_attribute("who")));
  EXPECT_FALSE(must(s.remove_store_attribute("never")));
  EXPECT_EQ(must(s.get_store_attribute("who")), std::nullopt);
}

TEST_P(StoreAttributesTest, ReservedKeysWrittenBelowTheInterfaceAreReadable) {
  // set_store_attribute refuses this prefix, so the row has to be inserted through the catalog
  // connection.
  must(store().catalog.connection().execute_batch(
      "INSERT INTO store_attributes (key, value) VALUES ('kestrelbay.origin', 'system')"));
  EXPECT_EQ(must(store().get_store_attribute("kestrelbay.origin")), "system");
  // The row exists, but remove applies the key rule all the same, and the listing below still
  // holds it.
  EXPECT_EQ(error_of(store().remove_store_attribute("kestrelbay.origin")).kind(),
            CoreError::Kind::InvalidParameter);
  EXPECT_EQ(must(store().list_store_attributes()), (Map{{"kestrelbay.origin", "system"}}));
}

TEST_P(StoreAttributesTest, EmptinessProbesEveryContentTable) {
  Store& s = store();
  EXPECT_TRUE(must(s.is_empty()));
  must(s.set_store_attribute("k", "v"));
  // A single attribute is enough to make the store non-empty.
  EXPECT_FALSE(must(s.is_empty()));
  must(s.remove_store_attribute("k"));
  EXPECT_TRUE(must(s.is_empty()));

  // One row for each association table, inserted alone, so that a probe missing for either table
  // would show up as an empty store.
  const char* inserts[] = {
      "INSERT INTO supplemental_attribute_associations (component_id, component_type, "
      "attribute_id, attribute_type) VALUES (1, 'Bus', 2, 'Outage')",
      "INSERT INTO parent_child_associations (parent_id, parent_type, child_id, child_type) "
      "VALUES (1, 'Area', 2, 'Bus')",
  };
  for (const char* insert : inserts) {
    must(s.catalog.connection().execute_batch(insert));
    EXPECT_FALSE(must(s.is_empty())) << insert;
    // Clears both tables whichever was filled, so each round starts from an empty store.
    must(s.catalog.connection().execute_batch(
        "DELETE FROM supplemental_attribute_associations; DELETE FROM parent_child_associations"));
    EXPECT_TRUE(must(s.is_empty()));
  }

  // A feature set orphaned by a removal does not count as content.
  SeriesSpec spec = series("a", {1});
  spec.features.emplace("scenario", FeatureValue(std::string("high")));
  const AddedSeries a = add(s, spec);
  EXPECT_FALSE(must(s.is_empty()));
  remove_row(s, a.id);
  EXPECT_TRUE(must(s.is_empty()));
}

TEST_P(StoreAttributesTest, WritesAreUndoneWithTheTransaction) {
  Store& s = store();
  must(s.set_store_attribute("kept", "1"));
  // The value "1" is overwritten and then removed inside the transaction. Rollback has to bring it
  // back and drop the key "new".
  must(s.begin_transaction());
  must(s.set_store_attribute("kept", "2"));
  must(s.set_store_attribute("new", "3"));
  EXPECT_TRUE(must(s.remove_store_attribute("kept")));
  must(s.rollback_transaction());
  EXPECT_EQ(must(s.list_store_attributes()), (Map{{"kept", "1"}}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreAttributesTest,
                         ::testing::Values(StoreKind::File, StoreKind::InMemory), kind_label);

TEST(StoreAttributesFile, ReadOnlyStore) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  {
    // The inner scope closes the writable store before the file is opened again read-only.
    Store s = must(Store::create(path, false, CompressionPolicy::default_policy(),
                                 CatalogMode::Attached));
    must(s.set_store_attribute("who", "me"));
  }
  // Reads and refusals must be the same whichever way the catalog is opened.
  for (CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
    Store s = must(Store::open(path, true, mode));
    EXPECT_EQ(must(s.get_store_attribute("who")), "me");
    EXPECT_EQ(must(s.list_store_attributes()), (Map{{"who", "me"}}));
    EXPECT_FALSE(must(s.is_empty()));
    // Read-only comes before the key rules.
    EXPECT_EQ(error_of(s.set_store_attribute("", "x")).kind(), CoreError::Kind::ReadOnlyStore);
    // On a writable store this reserved key would give InvalidParameter instead.
    EXPECT_EQ(error_of(s.remove_store_attribute("kestrelbay.x")).kind(),
              CoreError::Kind::ReadOnlyStore);
  }
}

TEST(StoreAttributesFile, OldCatalogWithoutTheTableOpenedReadOnly) {
  TempDir dir;
  const fs::path path = dir / "store.h5";
  {
    Store s = must(Store::create(path, false, CompressionPolicy::default_policy(),
                                 CatalogMode::Attached));
  }
  {
    // Opens the catalog database itself, once the store is closed, and drops the table to get a
    // catalog that lacks it.
    sqlite::Connection c =
        must(sqlite::Connection::open_path(catalog_path_for(path), SQLITE_OPEN_READWRITE));
    must(c.execute_batch("DROP TABLE store_attributes"));
  }
  Store s = must(Store::open(path, true, CatalogMode::Attached));
  // A query on a missing table fails in SQLite, so the reads below have to answer as if no
  // attribute were set, and is_empty has to do without that table.
  EXPECT_FALSE(s.catalog.has_store_attributes());
  EXPECT_EQ(must(s.get_store_attribute("who")), std::nullopt);
  EXPECT_TRUE(must(s.list_store_attributes()).empty());
  EXPECT_TRUE(must(s.is_empty()));
}

}  // namespace
}  // namespace kestrelbay
