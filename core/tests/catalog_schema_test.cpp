// The catalog schema, its revisions and migration, and how catalog
// connections are opened and configured.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "catalog_test_support.hpp"
#include "durability_probe.hpp"
#include "log/log.hpp"
#include "metadata/catalog.hpp"
#include "metadata/connection.hpp"
#include "metadata/migrate/migrations.hpp"
#include "metadata/schema.hpp"

namespace kestrelbay {
namespace {

using testing::exec;
using testing::must;
using testing::raw_connection;
using testing::rows_of;
using testing::scalar_int;
using testing::scalar_text;
using testing::TempDir;

// Returns pairs of type and name, so creation order does not matter. The filter drops SQLite's own
// objects, such as the sqlite_sequence table that AUTOINCREMENT brings and automatic indexes,
// because the expected sets list only objects the catalog declares.
std::set<std::pair<std::string, std::string>> schema_objects(sqlite::Connection& c) {
  std::set<std::pair<std::string, std::string>> out;
  for (auto& row : rows_of(c, "SELECT type, name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'")) {
    out.emplace(row[0], row[1]);
  }
  return out;
}

// Unlike schema_objects, this keeps the full SQL text and SQLite's internal objects, so a
// definition rewritten under the same name also shows up. The ORDER BY makes two snapshots
// comparable as plain vectors.
std::vector<std::vector<std::string>> schema_snapshot(sqlite::Connection& c) {
  return rows_of(c, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
}

// Compared for exact equality with both a fresh and a migrated catalog, so a missing object and an
// extra one both fail. An object added to the schema needs an entry here.
const std::set<std::pair<std::string, std::string>> kRevision2Objects = {
    {"table", "time_series_associations"},
    {"table", "feature_sets"},
    {"table", "schema_version"},
    {"table", "catalog_identity"},
    {"table", "store_attributes"},
    {"table", "supplemental_attribute_associations"},
    {"table", "parent_child_associations"},
    {"index", "uq_ts_assoc"},
    {"index", "uq_ts_assoc_coalesced"},
    {"index", "idx_hash"},
    {"index", "idx_owner"},
    {"index", "idx_resolution"},
    {"index", "idx_ts_type"},
    {"index", "idx_name"},
    {"index", "idx_owner_type"},
    {"index", "idx_category_owner"},
    {"index", "idx_interval"},
    {"index", "idx_component_field"},
    {"index", "uq_sa_assoc"},
    {"index", "idx_sa_assoc_attribute"},
    {"index", "uq_parent_child"},
    {"index", "idx_parent_child_child"},
    {"view", "time_series_readable"},
};

// Index columns (or expressions) and uniqueness, read back from SQLite.
TEST(CatalogSchema, FreshCatalogHasEveryObjectOfRevisionTwo) {
  Catalog catalog = must(Catalog::open_in_memory());
  sqlite::Connection& c = catalog.connection();
  EXPECT_EQ(schema_objects(c), kRevision2Objects);
  EXPECT_EQ(must(read_schema_version(c)), 2);
  // The row count is checked as well as the value, since a second row would leave the recorded
  // revision ambiguous.
  EXPECT_EQ(scalar_int(c, "SELECT COUNT(*) FROM schema_version"), 1);

  struct IndexCase {
    std::string name;
    std::string columns;  // as index_xinfo lists key columns; expressions show as NULL
    bool unique;
  };
  // Column order is part of each expectation, because it decides which lookups an index can serve.
  // uq_ts_assoc_coalesced shows NULL for resolution and interval because those two keys are
  // expressions without a column name; their text is checked further down.
  const IndexCase cases[] = {
      {"uq_ts_assoc", "owner_id,owner_category,time_series_type,name,resolution,interval,features_hash", true},
      {"uq_ts_assoc_coalesced", "owner_id,owner_category,time_series_type,name,NULL,NULL,features_hash", true},
      {"idx_hash", "data_hash", false},
      {"idx_owner", "owner_id,owner_category", false},
      {"idx_resolution", "resolution", false},
      {"idx_ts_type", "time_series_type", false},
      {"idx_name", "name", false},
      {"idx_owner_type", "owner_type", false},
      {"idx_category_owner", "owner_category,owner_id", false},
      {"idx_interval", "interval", false},
      {"idx_component_field", "component_field", false},
      {"uq_sa_assoc", "component_id,attribute_id", true},
      {"idx_sa_assoc_attribute", "attribute_id,component_id,component_type", false},
      {"uq_parent_child", "parent_id,child_id", true},
      {"idx_parent_child_child", "child_id,parent_id,parent_type", false},
  };
  for (const auto& ic : cases) {
    SCOPED_TRACE(ic.name);
    std::string cols;
    // index_xinfo also lists the rowid column that SQLite appends to each index entry, with key =
    // 0, so the filter keeps just the declared keys. For idx_owner the loop joins two rows into
    // "owner_id,owner_category".
    for (auto& row : rows_of(c, "SELECT name FROM pragma_index_xinfo('" + ic.name +
                                    "') WHERE key = 1 ORDER BY seqno")) {
      if (!cols.empty()) cols += ",";
      cols += row[0];
    }
    EXPECT_EQ(cols, ic.columns);
    bool unique = false;
    for (auto& row : rows_of(c, "SELECT name, \"unique\" FROM pragma_index_list('" +
                                    std::string(ic.name == "uq_sa_assoc" || ic.name == "idx_sa_assoc_attribute"
                                                    ? "supplemental_attribute_associations"
                                                : ic.name == "uq_parent_child" || ic.name == "idx_parent_child_child"
                                                    ? "parent_child_associations"
                                                    : "time_series_associations") +
                                    "')")) {
      if (row[0] == ic.name) unique = row[1] == "1";
    }
    EXPECT_EQ(unique, ic.unique);
  }
  const auto partial = scalar_text(c, "SELECT sql FROM sqlite_schema WHERE name = 'idx_component_field'");
  EXPECT_NE(partial->find("WHERE component_field IS NOT NULL"), std::string::npos);
  const auto coalesced = scalar_text(c, "SELECT sql FROM sqlite_schema WHERE name = 'uq_ts_assoc_coalesced'");
  EXPECT_NE(coalesced->find("COALESCE(resolution, '')"), std::string::npos);
  EXPECT_NE(coalesced->find("COALESCE(interval, '')"), std::string::npos);

  // Columns of the association table, in order, with type, NOT NULL and default.
  std::string columns;
  for (auto& row : rows_of(c, "SELECT name, type, \"notnull\", dflt_value FROM "
                              "pragma_table_info('time_series_associations') ORDER BY cid")) {
    columns += row[0] + " " + row[1] + (row[2] == "1" ? " NN" : "") +
               (row[3] != "NULL" ? " =" + row[3] : "") + ";";
  }
  EXPECT_EQ(columns,
            "id INTEGER;owner_id INTEGER NN;owner_type TEXT NN;owner_category INTEGER NN;"
            "time_series_type INTEGER NN;name TEXT NN;initial_timestamp TEXT;resolution TEXT;"
            "length INTEGER;horizon TEXT;interval TEXT;count INTEGER;timestamps_hash BLOB;"
            "units TEXT;quantity_kind TEXT;unit_system TEXT;time_reference TEXT;"
            "component_field TEXT;percentiles_json TEXT;element_type TEXT NN ='f64';"
            "element_shape TEXT;application_data TEXT;data_hash BLOB NN;features_hash BLOB NN;");
  // No foreign keys and no triggers anywhere.
  EXPECT_EQ(scalar_int(c, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger'"), 0);
  EXPECT_EQ(scalar_int(c, "SELECT COUNT(*) FROM sqlite_schema s, pragma_foreign_key_list(s.name) "
                          "WHERE s.type = 'table'"),
            0);
}

// apply_schema must be repeatable on a catalog that is already at revision 2: it returns 0, leaves
// every definition as it was and adds no second version row.
TEST(CatalogSchema, ApplyingTheSchemaAgainChangesNothing) {
  Catalog catalog = must(Catalog::open_in_memory());
  sqlite::Connection& c = catalog.connection();
  const auto before = schema_snapshot(c);
  EXPECT_EQ(must(apply_schema(c)), 0);
  EXPECT_EQ(schema_snapshot(c), before);
  EXPECT_EQ(scalar_int(c, "SELECT COUNT(*) FROM schema_version"), 1);
}

// The first open builds a current catalog, and the test then plants two indexes under the old
// names by hand. The inner scope closes that connection, so the second open meets them as it would
// in an existing file and has to drop them. origin = 'c' limits the list to indexes made by CREATE
// INDEX.
TEST(CatalogSchema, OldUniqueIndexNamesAreReplaced) {
  TempDir dir;
  const auto path = dir / "c.sqlite";
  {
    Catalog catalog = must(Catalog::open(path, false));
    exec(catalog.connection(),
         "CREATE UNIQUE INDEX uq_assoc ON time_series_associations (owner_id, name);"
         "CREATE UNIQUE INDEX uq_assoc_coalesced ON time_series_associations (owner_id, name, "
         "COALESCE(resolution, ''));");
  }
  Catalog catalog = must(Catalog::open(path, false));
  auto unique = rows_of(catalog.connection(),
                        "SELECT name FROM pragma_index_list('time_series_associations') "
                        "WHERE \"unique\" = 1 AND origin = 'c' ORDER BY name");
  EXPECT_EQ(unique, (std::vector<std::vector<std::string>>{{"uq_ts_assoc"}, {"uq_ts_assoc_coalesced"}}));
}

// Inserts one row with a raw time_series_type literal; returns whether it went in.
bool insert_kind(sqlite::Connection& c, const std::string& kind_literal, const std::string& name) {
  // The kind is spliced in without quotes so that callers can pass any SQL literal, such as '6',
  // 6.0, NULL or a blob. Owner, category and features hash are fixed, so the name must differ
  // between calls with the same kind; otherwise a unique index would refuse the row and hide what
  // the CHECK does.
  return c.execute_batch(
              "INSERT INTO time_series_associations (owner_id, owner_type, owner_category, "
              "time_series_type, name, data_hash, features_hash) VALUES (1, 'G', 0, " +
              kind_literal + ", '" + name + "', X'00', X'00')")
      .has_value();
}

// The CHECK has no upper bound, so code 7 goes in although nothing here names it. Text that is no
// number and blobs keep their own type, and SQLite sorts both above every number, so a bare ">= 0"
// would accept them; the type has to be tested too. NULL is stopped by NOT NULL, because a CHECK
// that evaluates to NULL passes.
TEST(CatalogSchema, KindCheckGuardsOnlyTypeAndSign) {
  Catalog catalog = must(Catalog::open_in_memory());
  sqlite::Connection& c = catalog.connection();
  struct Case {
    std::string literal;
    bool accepted;
  };
  const Case cases[] = {
      {"0", true}, {"6", true}, {"7", true}, {"'6'", true}, {"6.0", true},
      {"-1", false}, {"'garbage'", false}, {"X'deadbeef'", false}, {"NULL", false},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.literal);
    // The counter gives the names s0 to s8, so no case can fail as a duplicate of an earlier one.
    // The literals 6, '6' and 6.0 land in three separate rows, which the count below relies on.
    EXPECT_EQ(insert_kind(c, k.literal, "s" + std::to_string(n++)), k.accepted);
  }
  // '6' and 6.0 took INTEGER affinity before the check ran.
  EXPECT_EQ(scalar_int(c, "SELECT COUNT(*) FROM time_series_associations WHERE time_series_type = 6 "
                          "AND typeof(time_series_type) = 'integer'"),
            3);
  // The category is bounded to the two codes.
  EXPECT_FALSE(c.execute_batch("INSERT INTO time_series_associations (owner_id, owner_type, "
                               "owner_category, time_series_type, name, data_hash, features_hash) "
                               "VALUES (1, 'G', 2, 0, 'x', X'00', X'00')")
                   .has_value());
}

// SQLite treats NULLs in a unique index as distinct, so uq_ts_assoc alone would accept two rows
// that differ in nothing but their data and both have a NULL interval. The coalesced index turns
// NULL into '' and makes them collide, while 'PT24H' and 'PT1H' remain separate keys.
TEST(CatalogSchema, CoalescedIndexMakesNullIntervalsCollide) {
  Catalog catalog = must(Catalog::open_in_memory());
  sqlite::Connection& c = catalog.connection();
  const std::string insert =
      "INSERT INTO time_series_associations (owner_id, owner_type, owner_category, "
      "time_series_type, name, resolution, interval, data_hash, features_hash) VALUES "
      "(1, 'G', 0, 2, 'f', 'PT1H', ";
  EXPECT_TRUE(c.execute_batch(insert + "NULL, X'01', X'00')").has_value());
  auto dup = c.execute_batch(insert + "NULL, X'02', X'00')");
  ASSERT_FALSE(dup.has_value());
  // For a unique index with expressions SQLite names the index in the error, where for plain
  // columns it lists the columns. Finding the name therefore proves which of the two unique
  // indexes refused the row.
  EXPECT_NE(dup.error().message().find("uq_ts_assoc_coalesced"), std::string::npos)
      << dup.error().message();
  EXPECT_TRUE(c.execute_batch(insert + "'PT24H', X'03', X'00')").has_value());
  EXPECT_TRUE(c.execute_batch(insert + "'PT1H', X'04', X'00')").has_value());
}

// The view must show codes it does not know as "unknown(n)" rather than drop the row or return
// NULL. CHECK constraints are switched off for the insert because owner category 2 would be
// refused otherwise, and switched on again in the same batch. Hashes come out as lower-case hex,
// and a NULL hash stays NULL.
TEST(CatalogSchema, ReadableViewDecodesCodesAndHashes) {
  Catalog catalog = must(Catalog::open_in_memory());
  sqlite::Connection& c = catalog.connection();
  exec(c, "PRAGMA ignore_check_constraints = ON;"
          "INSERT INTO time_series_associations (owner_id, owner_type, owner_category, "
          "time_series_type, name, data_hash, features_hash, timestamps_hash, percentiles_json) VALUES "
          "(1, 'G', 2, 9, 'a', X'ABCD', X'EF', NULL, '[0.5]'),"
          "(2, 'G', 1, 3, 'b', X'01', X'02', X'0A0B', NULL);"
          "PRAGMA ignore_check_constraints = OFF;");
  auto rows = rows_of(c, "SELECT owner_category, time_series_type, data_hash, features_hash, "
                         "timestamps_hash FROM time_series_readable ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"unknown(2)", "unknown(9)", "abcd", "ef", "NULL"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"SupplementalAttribute", "DeterministicSingleTimeSeries",
                                               "01", "02", "0a0b"}));
  // The view leaves percentiles out.
  EXPECT_EQ(scalar_int(c, "SELECT COUNT(*) FROM pragma_table_info('time_series_readable') "
                          "WHERE name = 'percentiles_json'"),
            0);
}

// ---------------------------------------------------------------------------
// Revisions and migration

// The revision-1 table: the narrower kind CHECK.
constexpr const char* kRevision1Table =
    "CREATE TABLE time_series_associations ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, owner_id INTEGER NOT NULL, owner_type TEXT NOT NULL,"
    " owner_category INTEGER NOT NULL CHECK(owner_category IN (0,1)),"
    " time_series_type INTEGER NOT NULL CHECK(time_series_type BETWEEN 0 AND 5),"
    " name TEXT NOT NULL, initial_timestamp TEXT, resolution TEXT, length INTEGER, horizon TEXT,"
    " interval TEXT, count INTEGER, timestamps_hash BLOB, units TEXT, quantity_kind TEXT,"
    " unit_system TEXT, time_reference TEXT, component_field TEXT, percentiles_json TEXT,"
    " element_type TEXT NOT NULL DEFAULT 'f64', element_shape TEXT, application_data TEXT,"
    " data_hash BLOB NOT NULL, features_hash BLOB NOT NULL);"
    "CREATE UNIQUE INDEX uq_assoc ON time_series_associations (owner_id, owner_category, "
    " time_series_type, name, resolution, interval, features_hash);";

// A revision-1 catalog with rows 1 to 3 left of 1 to 5 (the two highest
// deleted), so its AUTOINCREMENT mark sits above every surviving id.
void build_revision_1(const std::filesystem::path& path, const char* version_sql) {
  // The connection is local, so the file is closed on return and the caller can open it as a
  // catalog. version_sql runs last and may be empty; callers also use it to plant extra objects.
  sqlite::Connection c = raw_connection(path);
  exec(c, kRevision1Table);
  for (int i = 1; i <= 5; ++i) {
    exec(c, "INSERT INTO time_series_associations (owner_id, owner_type, owner_category, "
            "time_series_type, name, data_hash, features_hash) VALUES (" +
                std::to_string(i) + ", 'G', 0, 0, 'n" + std::to_string(i) + "', X'01', X'02')");
  }
  // After this the table holds ids 1 to 3, but sqlite_sequence still records 5. A migration that
  // rebuilds the table without carrying that mark over would hand out id 4 again, though it was
  // already used.
  exec(c, "DELETE FROM time_series_associations WHERE id >= 4;");
  exec(c, version_sql);
}

// Collects the events of one target.
class RecordingSubscriber final : public log::Subscriber {
 public:
  struct Recorded {
    std::string message;
    std::map<std::string, std::string> fields;
  };
  std::vector<Recorded> events;

  // The hint lets every level through, so event_enabled alone decides what is recorded.
  log::LevelFilter max_level_hint() const override { return log::LevelFilter::Trace; }
  bool span_enabled(const log::Metadata&, log::SpanContext) const override { return false; }
  // The tests count events exactly, so the filter admits only Info events of the migration target.
  // Another Info event logged under that target would change the counts.
  bool event_enabled(const log::Metadata& m, log::SpanContext) const override {
    return m.target == "kestrelbay_core::metadata::migrate" && m.level == log::Level::Info;
  }
  void on_event(const log::Event& e, log::SpanContext) override {
    // Message, field names and values are copied into strings of the recorder's own, because the
    // tests read them after the logging call has ended. Values are stored in display form, so a
    // number is compared as text, such as "2".
    Recorded r{std::string(e.message), {}};
    for (const auto& f : e.fields) r.fields[std::string(f.name)] = log::display_value(f.value);
    events.push_back(std::move(r));
  }
};

// A catalog with the old table counts as revision 1 in three forms: recorded as 1, with no version
// table, and with an empty one. Each must be refused read-only, with the file left as it was, and
// then migrated by a writable open of the same file.
TEST(CatalogMigration, RevisionOneIsMigratedOnWritableOpen) {
  struct Case {
    const char* label;
    const char* version_sql;
  };
  const Case cases[] = {
      {"recorded revision 1", "CREATE TABLE schema_version (version INTEGER NOT NULL);"
                              "INSERT INTO schema_version VALUES (1);"},
      {"no schema_version table", ""},
      {"empty schema_version table", "CREATE TABLE schema_version (version INTEGER NOT NULL);"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    TempDir dir;
    const auto path = dir / "c.sqlite";
    build_revision_1(path, k.version_sql);

    // A read-only open refuses to work on an old revision.
    auto ro = Catalog::open(path, true);
    ASSERT_FALSE(ro.has_value());
    const auto* required = ro.error().get_if<error::CatalogMigrationRequired>();
    ASSERT_NE(required, nullptr) << ro.error().message();
    // The found revision is 1 even where no version is recorded, so the fallback gives the same
    // answer as an explicit row.
    EXPECT_EQ(required->found, 1);
    EXPECT_EQ(required->expected, 2);

    auto recorder = std::make_shared<RecordingSubscriber>();
    // The catalog has to be opened while the subscriber is installed but used after it is removed,
    // so it lives in an optional outside the inner scope.
    std::optional<Catalog> opened;
    {
      log::ScopedSubscriber scope(recorder);
      opened.emplace(must(Catalog::open(path, false)));
    }
    // An ASSERT, because the next lines index events[0], which must not be touched when the vector
    // is empty.
    ASSERT_EQ(recorder->events.size(), 1u);
    EXPECT_EQ(recorder->events[0].message, "applying catalog migration");
    EXPECT_EQ(recorder->events[0].fields["revision"], "2");
    EXPECT_EQ(recorder->events[0].fields["description"],
              "widen the time_series_associations time_series_type CHECK from BETWEEN 0 AND 5 to >= 0");

    sqlite::Connection& c = opened->connection();
    EXPECT_EQ(must(read_schema_version(c)), 2);
    // Equality with the full set also shows that the old uq_assoc index is gone, that no helper
    // table is left behind, and that the tables and the view a revision-1 file lacks were created.
    EXPECT_EQ(schema_objects(c), kRevision2Objects);
    EXPECT_EQ(rows_of(c, "SELECT id, name FROM time_series_associations ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1", "n1"}, {"2", "n2"}, {"3", "n3"}}));
    // Code 6 now inserts, and the new id is above the old high-water mark.
    EXPECT_TRUE(insert_kind(c, "6", "persistent"));
    // The old mark was 5, so the next id is 6. Had only the surviving rows 1 to 3 been counted, it
    // would be 4.
    EXPECT_EQ(scalar_int(c, "SELECT id FROM time_series_associations WHERE name = 'persistent'"), 6);
    EXPECT_FALSE(insert_kind(c, "-1", "negative"));
  }
}

// Columns are compared by position, name, type, NOT NULL, default and primary key, so a migration
// that reorders or drops one fails. The SQL text is not compared, which leaves the two CREATE
// statements free to differ in wording.
TEST(CatalogMigration, MigratedTableMatchesAFreshOne) {
  TempDir dir;
  const auto path = dir / "c.sqlite";
  build_revision_1(path, "");
  Catalog migrated = must(Catalog::open(path, false));
  Catalog fresh = must(Catalog::open_in_memory());
  const std::string info =
      "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('time_series_associations')";
  EXPECT_EQ(rows_of(migrated.connection(), info), rows_of(fresh.connection(), info));
  EXPECT_EQ(schema_objects(migrated.connection()), schema_objects(fresh.connection()));
}

// The first open creates the file at revision 2, and its catalog is destroyed at the end of that
// statement. The recorder is installed only afterwards, so it sees just the apply_schema call made
// by hand.
TEST(CatalogMigration, RevisionTwoRunsNoMigration) {
  TempDir dir;
  const auto path = dir / "c.sqlite";
  must(Catalog::open(path, false));
  auto recorder = std::make_shared<RecordingSubscriber>();
  log::ScopedSubscriber scope(recorder);
  sqlite::Connection c = raw_connection(path);
  EXPECT_EQ(must(apply_schema(c)), 0);
  EXPECT_TRUE(recorder->events.empty());
}

// The extra table time_series_associations_new is the only difference from the recorded revision 1
// case above, which migrates, so it is what makes this migration fail. The whole change must be
// rolled back: version, rows and CHECK stay as they were.
TEST(CatalogMigration, FailedMigrationLeavesRevisionOneIntact) {
  TempDir dir;
  const auto path = dir / "c.sqlite";
  build_revision_1(path, "CREATE TABLE schema_version (version INTEGER NOT NULL);"
                         "INSERT INTO schema_version VALUES (1);"
                         "CREATE TABLE time_series_associations_new (x);");
  auto opened = Catalog::open(path, false);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), CoreError::Kind::Sqlite);

  // A raw connection is used to look at the file, because a writable Catalog::open would try the
  // migration again.
  sqlite::Connection c = raw_connection(path);
  EXPECT_EQ(must(read_schema_version(c)), 1);
  EXPECT_EQ(scalar_int(c, "SELECT COUNT(*) FROM time_series_associations"), 3);
  EXPECT_FALSE(insert_kind(c, "6", "persistent"));  // still the old CHECK

  // The failure is returned with foreign keys switched on again and no
  // transaction left open.
  exec(c, "PRAGMA foreign_keys = ON;");
  auto applied = apply_schema(c);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(scalar_int(c, "PRAGMA foreign_keys"), 1);
  EXPECT_TRUE(c.is_autocommit());
}

// A revision above 2 must be refused in both modes before anything is written. With version 3 and
// expected 2, the error carries both numbers.
TEST(CatalogMigration, NewerRevisionIsRefusedUntouched) {
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    TempDir dir;
    const auto path = dir / "c.sqlite";
    {
      sqlite::Connection c = raw_connection(path);
      exec(c, "CREATE TABLE schema_version (version INTEGER NOT NULL);"
              "INSERT INTO schema_version VALUES (3);");
    }
    auto opened = Catalog::open(path, read_only);
    ASSERT_FALSE(opened.has_value());
    const auto* too_new = opened.error().get_if<error::CatalogTooNew>();
    ASSERT_NE(too_new, nullptr) << opened.error().message();
    EXPECT_EQ(too_new->found, 3);
    EXPECT_EQ(too_new->expected, 2);
    EXPECT_NE(opened.error().message().find("must not be opened by this one"), std::string::npos);

    // The version table is still the only object, which shows that the check ran before any table,
    // index or view was created.
    sqlite::Connection c = raw_connection(path);
    EXPECT_EQ(schema_objects(c),
              (std::set<std::pair<std::string, std::string>>{{"table", "schema_version"}}));
  }
}

// These files have a version table but no associations table, so there is nothing to migrate, and
// a read-only open accepts no row, 0, 1 or 2. This differs from a revision-1 file with its table,
// which a read-only open refuses. The has_ flags are false because the tables are absent and a
// read-only open cannot create them.
TEST(CatalogMigration, ReadOnlyCheckOfAnEmptyDatabaseAcceptsRevisionsUpToTwo) {
  const char* versions[] = {"", "INSERT INTO schema_version VALUES (0);",
                            "INSERT INTO schema_version VALUES (1);",
                            "INSERT INTO schema_version VALUES (2);"};
  for (const char* v : versions) {
    SCOPED_TRACE(v);
    TempDir dir;
    const auto path = dir / "c.sqlite";
    {
      sqlite::Connection c = raw_connection(path);
      exec(c, std::string("CREATE TABLE schema_version (version INTEGER NOT NULL);") + v);
    }
    Catalog catalog = must(Catalog::open(path, true));
    EXPECT_TRUE(catalog.read_only());
    EXPECT_FALSE(catalog.has_store_attributes());
    EXPECT_FALSE(catalog.has_supplemental_attribute_associations());
    EXPECT_FALSE(catalog.has_parent_child_associations());
  }
}

// ---------------------------------------------------------------------------
// Connections

TEST(CatalogConnection, WritableFileIsInWriteAheadLogMode) {
  TempDir dir;
  const auto path = dir / "c.sqlite";
  Catalog catalog = must(Catalog::open(path, false));
  sqlite::Connection& c = catalog.connection();
  // WAL mode is stored in the database file, while synchronous, foreign_keys and busy_timeout
  // belong to one connection and must be set at every open. That is why the timeout is checked
  // again on the read-only catalog below.
  EXPECT_EQ(scalar_text(c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar_int(c, "PRAGMA synchronous"), 2);  // FULL: a commit is durable when it returns
  EXPECT_EQ(scalar_int(c, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar_int(c, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(c.statement_cache().capacity(), 64u);
  EXPECT_FALSE(catalog.read_only());
  EXPECT_TRUE(catalog.has_store_attributes());
  EXPECT_TRUE(catalog.has_supplemental_attribute_associations());
  EXPECT_TRUE(catalog.has_parent_child_associations());

  // An in-memory database cannot use a write-ahead log, so its journal mode stays "memory" and
  // opening it must not count that as a failure.
  Catalog memory = must(Catalog::open_in_memory());
  EXPECT_EQ(scalar_text(memory.connection(), "PRAGMA journal_mode"), "memory");

  // The writable catalog is still open here, so this also covers a reader opened beside a live
  // writer.
  Catalog ro = must(Catalog::open(path, true));
  EXPECT_TRUE(ro.read_only());
  EXPECT_TRUE(ro.connection().is_read_only());
  EXPECT_EQ(scalar_int(ro.connection(), "PRAGMA busy_timeout"), 5000);
}

// A failure of the catalog's own files names the file, what failed and the
// system's error; a full disk (SQLite's file layer reports ENOSPC as
// SQLITE_FULL and keeps no errno) reads as the system's full-disk text. The
// connection goes on once the file can be written again, and the failed
// commit is not there.
TEST(CatalogConnection, FailuresOfTheFileNameItAndTheSystemError) {
  // kind selects the disk operation to fail, code is the extended SQLite code and error the errno
  // that goes with it, 0 where none is kept. The braces in text take the path of the catalog file.
  struct Case {
    const char* name;
    testing::DiskEvent::Kind kind;
    int code;
    int error;
    const char* text;
  };
  const Case cases[] = {
      {"full disk", testing::DiskEvent::Write, SQLITE_FULL, 0,
       "database or disk is full (catalog {}: No space left on device)"},
      {"file-size limit", testing::DiskEvent::Write, SQLITE_IOERR_WRITE, EFBIG,
       "disk I/O error (catalog {}: write failed: File too large)"},
      {"failed sync", testing::DiskEvent::Sync, SQLITE_IOERR_FSYNC, EIO,
       "disk I/O error (catalog {}: sync failed: Input/output error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The message is compared whole, so the path must be spelled as it is reported, even when the
    // temporary directory is reached through a symbolic link. Only the directory is made
    // canonical, because the file does not exist yet and canonical requires a path that does.
    const auto path = std::filesystem::canonical(dir.path()) / "c.sqlite";
    // Declared before the catalog, so it is in place when the file is opened and, as locals are
    // destroyed in reverse order, outlives the connection.
    testing::CatalogFaults faults;
    Catalog catalog = must(Catalog::open(path, false));
    sqlite::Connection& connection = catalog.connection();
    // Failures start only now, after the open has created the schema, so the first write to fail
    // is the insert's commit.
    faults.fail(c.kind, c.code, c.error);
    // Committed by a RELEASE, as the store commits.
    const Result<void> failed = connection.execute_batch(
        "SAVEPOINT w; INSERT INTO store_attributes (key, value) VALUES ('k', 'v'); RELEASE w");
    ASSERT_FALSE(failed);
    const auto* sqlite_error = failed.error().get_if<error::Sqlite>();
    ASSERT_NE(sqlite_error, nullptr);
    EXPECT_EQ(sqlite_error->failure.extended_code, c.code);
    EXPECT_EQ(sqlite_error->failure.description, fmt::format(fmt::runtime(c.text), path.string()));

    // The same connection is used on purpose: it must have dropped the failed insert, giving 0
    // rows, and then take a new one. The final count of 1 shows that 'k' did not come back with
    // 'k2'.
    faults.stop();
    EXPECT_EQ(scalar_int(connection, "SELECT count(*) FROM store_attributes"), 0);
    exec(connection, "INSERT INTO store_attributes (key, value) VALUES ('k2', 'v')");
    EXPECT_EQ(scalar_int(connection, "SELECT count(*) FROM store_attributes"), 1);
  }
}

TEST(CatalogConnection, FilesThatCannotBeOpenedOrReadAreNamed) {
  TempDir dir;
  const auto base = std::filesystem::canonical(dir.path());
  const auto missing = base / "no-such-directory" / "c.sqlite";
  // The directory is missing, so the system has an error to add to SQLite's own text. In the
  // garbage case below the file reads without trouble and only its content is wrong, so the
  // message ends after the path.
  EXPECT_EQ(Catalog::open(missing, false).error().message(),
            fmt::format("sqlite error: unable to open database file (catalog {}: No such file or "
                        "directory)",
                        missing.string()));
  const auto garbage = base / "garbage.sqlite";
  { std::ofstream(garbage) << std::string(4096, 'x'); }
  EXPECT_EQ(Catalog::open(garbage, false).error().message(),
            fmt::format("sqlite error: file is not a database (catalog {})", garbage.string()));
}

TEST(CatalogConnection, FileThatIsNotADatabaseFailsAtOpen) {
  TempDir dir;
  const auto path = dir / "junk.sqlite";
  {
    std::ofstream out(path, std::ios::binary);
    // The content must be non-empty, since SQLite takes an empty file for a new database. 4096
    // bytes are more than its header needs, so the failure comes from the wrong content and not
    // from a short file.
    out << std::string(4096, 'x');
  }
  // SQLite does not read the file when it opens a handle, so the open has to touch the content
  // itself for the error to appear here and not at the first query.
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only);
    auto opened = Catalog::open(path, read_only);
    ASSERT_FALSE(opened.has_value());
    const auto* s = opened.error().get_if<error::Sqlite>();
    ASSERT_NE(s, nullptr) << opened.error().message();
    EXPECT_EQ(s->failure.code, SQLITE_NOTADB);
  }
  // A read-only open never creates a file.
  EXPECT_FALSE(open_read_only_connection(dir / "missing.sqlite").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.sqlite"));
}

// In a URI '?' starts the query, '#' the fragment and '%' an escape, so all three are encoded, as
// are backslashes and every byte outside ASCII, even one that is not valid UTF-8. The two bytes c3
// a9 become "%c3%a9". In "//host" the second slash is encoded because it would otherwise make
// "host" the authority part and not a directory.
TEST(CatalogConnection, ImmutableUriEncodesWhatAUriPathReadsSpeciallyAndKeepsEveryByte) {
  struct Case {
    std::string path;
    std::string uri;
  };
  const Case cases[] = {
      {"/data/store.h5.sqlite", "file:/data/store.h5.sqlite?immutable=1"},
      {"relative/s.sqlite", "file:relative/s.sqlite?immutable=1"},
      {"/d/a#b%c?d.sqlite", "file:/d/a%23b%25c%3fd.sqlite?immutable=1"},
      {"/d/back\\slash.sqlite", "file:/d/back%5cslash.sqlite?immutable=1"},
      {"/d/caf\xc3\xa9.sqlite", "file:/d/caf%c3%a9.sqlite?immutable=1"},
      {"/d/bad\xff.sqlite", "file:/d/bad%ff.sqlite?immutable=1"},
      {"//host/s.sqlite", "file:/%2fhost/s.sqlite?immutable=1"},
      {"D:\\data\\s.sqlite", "file:D:%5cdata%5cs.sqlite?immutable=1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(immutable_uri(k.path), k.uri);
  }
}

// Holds an exclusive lock on a rollback-journal database, so that a plain
// read-only open fails with SQLITE_BUSY while no "-wal" file exists.
sqlite::Connection lock_exclusively(const std::filesystem::path& path, const std::string& marker) {
  // The lock lasts as long as the returned connection, so the caller must keep it alive.
  sqlite::Connection c = raw_connection(path);
  // The marker is committed before the lock is taken, so a reader of the file can tell which
  // database it opened. The later 'uncommitted' row must remain invisible to it.
  exec(c, "CREATE TABLE IF NOT EXISTS marker (text TEXT); DELETE FROM marker;"
          "INSERT INTO marker VALUES ('" + marker + "');");
  exec(c, "BEGIN EXCLUSIVE; INSERT INTO marker VALUES ('uncommitted');");
  return c;
}

TEST(CatalogConnection, ReadOnlyOpenFallsBackToAnImmutableOpen) {
  TempDir dir;
  // A backslash names a file of its own on POSIX, beside a directory "a"
  // holding "b.sqlite", which a '/' rewrite would open instead.
  const auto path = dir / "a\\b.sqlite";
  std::filesystem::create_directory(dir / "a");
  {
    sqlite::Connection decoy = raw_connection(dir / "a" / "b.sqlite");
    exec(decoy, "CREATE TABLE marker (text TEXT); INSERT INTO marker VALUES ('decoy');");
  }
  // Has to stay in scope to the end of the test: both opens below depend on the lock being held.
  sqlite::Connection holder = lock_exclusively(path, "backslash");

  sqlite::Connection c = must(open_read_only_connection(path));
  // "backslash" proves that the right file was opened; a path rewritten with '/' would have
  // returned "decoy".
  EXPECT_EQ(scalar_text(c, "SELECT text FROM marker"), "backslash");
  EXPECT_EQ(scalar_int(c, "SELECT COUNT(*) FROM marker"), 1);  // committed pages only

  // With a "-wal" file beside it the fallback is unsafe: the plain error stands.
  { std::ofstream wal(std::filesystem::path(path.native() + "-wal")); }
  // An immutable open ignores the write-ahead log and could miss commits that are only there. The
  // mere presence of the file, here an empty one, is enough to rule the fallback out, and the lock
  // error is returned unchanged.
  auto refused = open_read_only_connection(path);
  ASSERT_FALSE(refused.has_value());
  const auto* s = refused.error().get_if<error::Sqlite>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->failure.code, SQLITE_BUSY);
}

// A second stamp replaces the first, so the table never holds two generations. On a read-only
// catalog the refusal has the store's own wording and not SQLite's error for a read-only database.
TEST(CatalogConnection, StampIdentityKeepsOneRow) {
  Catalog catalog = must(Catalog::open_in_memory());
  must(catalog.stamp_identity("0123456789abcdef0123456789abcdef"));
  must(catalog.stamp_identity("fedcba9876543210fedcba9876543210"));
  EXPECT_EQ(rows_of(catalog.connection(), "SELECT generation FROM catalog_identity"),
            (std::vector<std::vector<std::string>>{{"fedcba9876543210fedcba9876543210"}}));

  TempDir dir;
  const auto path = dir / "c.sqlite";
  must(Catalog::open(path, false));
  Catalog ro = must(Catalog::open(path, true));
  auto refused = ro.stamp_identity("x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "store is read-only");
}

// SQLite cannot checkpoint while the same connection has a transaction open, and an outer
// savepoint is one. checkpoint() then succeeds without touching the log, so callers may use it at
// any depth, and on a read-only catalog as well.
TEST(CatalogConnection, CheckpointTruncatesTheLogOnlyOutsideSavepoints) {
  TempDir dir;
  const auto path = dir / "c.sqlite";
  const std::filesystem::path wal = path.native() + "-wal";
  Catalog catalog = must(Catalog::open(path, false));
  exec(catalog.connection(), "INSERT INTO store_attributes (key, value) VALUES ('a', 'b');");
  // The later checks mean something only if the log has content first. After the final checkpoint
  // the file still exists with size 0, as it is truncated and not deleted.
  ASSERT_GT(std::filesystem::file_size(wal), 0u);

  exec(catalog.connection(), "SAVEPOINT outer_sp;");
  must(catalog.checkpoint());
  EXPECT_GT(std::filesystem::file_size(wal), 0u);
  exec(catalog.connection(), "RELEASE outer_sp;");

  must(catalog.checkpoint());
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);

  Catalog ro = must(Catalog::open(path, true));
  must(ro.checkpoint());
}

// An in-memory catalog can be written to a file this way, and the copy opens read-only, so it
// carries its schema and revision with it. A target that already has content must be refused and
// keep every byte.
TEST(CatalogConnection, VacuumIntoCopiesAndRefusesANonEmptyTarget) {
  TempDir dir;
  Catalog catalog = must(Catalog::open_in_memory());
  exec(catalog.connection(), "INSERT INTO store_attributes (key, value) VALUES ('k', 'v');");

  const auto copy = dir / "copy.sqlite";
  must(Catalog::vacuum_into(catalog.connection(), copy));
  Catalog reopened = must(Catalog::open(copy, true));
  EXPECT_EQ(scalar_text(reopened.connection(), "SELECT value FROM store_attributes"), "v");

  const auto occupied = dir / "occupied";
  {
    std::ofstream out(occupied);
    out << "keep me";
  }
  auto refused = Catalog::vacuum_into(catalog.connection(), occupied);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Sqlite);
  std::ifstream in(occupied);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function named text.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep me");
}

// With capacity 2, the uses 1, 2, 1, 3 make SELECT 2 the oldest when SELECT 3 arrives, so it is
// evicted. Eviction by order of insertion would drop SELECT 1 instead, which is why that text is
// used twice.
TEST(CatalogConnection, StatementCacheKeepsTheMostRecentlyUsed) {
  Catalog catalog = must(Catalog::open_in_memory());
  sqlite::Connection& c = catalog.connection();
  c.set_statement_cache_capacity(2);
  // The statement is destroyed at the end of each call, so no two uses overlap and the order of
  // the calls is the order of use.
  auto use = [&](const std::string& sql) {
    sqlite::Statement s = must(c.prepare_cached(sql));
    must(s.run());
  };
  use("SELECT 1");
  use("SELECT 2");
  use("SELECT 1");  // now the most recent
  use("SELECT 3");  // evicts SELECT 2
  EXPECT_TRUE(c.statement_cache().contains("SELECT 1"));
  EXPECT_FALSE(c.statement_cache().contains("SELECT 2"));
  EXPECT_TRUE(c.statement_cache().contains("SELECT 3"));
  // Two uses of one text at once each get a statement of their own.
  sqlite::Statement a = must(c.prepare_cached("SELECT 1"));
  // The first statement is still held here, so a shared one would let either user reset or step
  // the other's query.
  sqlite::Statement b = must(c.prepare_cached("SELECT 1"));
  EXPECT_NE(a.raw(), b.raw());
}

}  // namespace
}  // namespace kestrelbay
