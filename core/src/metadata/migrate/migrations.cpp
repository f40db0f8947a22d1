/*
 * Brings an older catalog file up to date, one revision at a time. run_migrations goes through
 * MIGRATIONS and gives each pending step its own transaction, in which the step's changes, the new
 * revision number and a foreign-key check succeed or are rolled back together. read_schema_version
 * and write_schema_version read and set the recorded revision outside that loop.
 * widen_time_series_type_check is a step that rebuilds the associations table, and it relies on
 * its caller for the transaction.
 */
#include "metadata/migrate/migrations.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "log/log.hpp"
#include "metadata/connection.hpp"
#include "metadata/schema.hpp"

namespace kestrelbay {

namespace {

constexpr std::string_view kTarget = "kestrelbay_core::metadata::migrate";

constexpr std::string_view kCreateSchemaVersion =
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);";

// The revision-2 table as this migration produces it. Frozen here on purpose:
// a later revision changes the schema text, not what this step wrote.
constexpr std::string_view kCreateNewTable =
    "CREATE TABLE time_series_associations_new (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    owner_id INTEGER NOT NULL,\n"
    "    owner_type TEXT NOT NULL,\n"
    "    owner_category INTEGER NOT NULL CHECK(owner_category IN (0,1)),\n"
    "    time_series_type INTEGER NOT NULL CHECK(typeof(time_series_type) = 'integer' AND "
    "time_series_type >= 0),\n"
    "    name TEXT NOT NULL,\n"
    "    initial_timestamp TEXT,\n"
    "    resolution TEXT,\n"
    "    length INTEGER,\n"
    "    horizon TEXT,\n"
    "    interval TEXT,\n"
    "    count INTEGER,\n"
    "    timestamps_hash BLOB,\n"
    "    units TEXT,\n"
    "    quantity_kind TEXT,\n"
    "    unit_system TEXT,\n"
    "    time_reference TEXT,\n"
    "    component_field TEXT,\n"
    "    percentiles_json TEXT,\n"
    "    element_type TEXT NOT NULL DEFAULT 'f64',\n"
    "    element_shape TEXT,\n"
    "    application_data TEXT,\n"
    "    data_hash BLOB NOT NULL,\n"
    "    features_hash BLOB NOT NULL\n"
    ")";

// Names the columns in both the INSERT and the SELECT of the copy, so values are matched by name
// whatever the old table's column order. The id is among them, so rows keep their ids.
constexpr std::string_view kColumns =
    "id, owner_id, owner_type, owner_category, time_series_type, name, initial_timestamp, "
    "resolution, length, horizon, interval, count, timestamps_hash, units, quantity_kind, "
    "unit_system, time_reference, component_field, percentiles_json, element_type, "
    "element_shape, application_data, data_hash, features_hash";

// Deleting before inserting leaves exactly one row, which the LIMIT 1 in read_schema_version
// relies on. During a migration the surrounding transaction makes the three statements one step.
Result<void> record_revision(sqlite::Connection& connection, std::int64_t revision) {
  KB_TRY(connection.execute(kCreateSchemaVersion));
  KB_TRY(connection.execute("DELETE FROM schema_version"));
  const sqlite::Value v = revision;
  KB_TRY(connection.execute("INSERT INTO schema_version (version) VALUES (?1)", {&v, 1}));
  return {};
}

// The check covers the tables of the whole database, not just those a step touched, and reports
// violations even while enforcement is off.
Result<std::int64_t> foreign_key_violations(sqlite::Connection& connection) {
  sqlite::Statement stmt = KB_TRY(connection.prepare("SELECT COUNT(*) FROM pragma_foreign_key_check"));
  KB_TRY_VOID(stmt.step_row());
  return stmt.get_int(0);
}

// One migration inside its own transaction.
Result<void> apply_in_transaction(sqlite::Connection& connection, const Migration& m) {
  KB_TRY_VOID(m.apply(connection));
  KB_TRY_VOID(record_revision(connection, m.revision));
  const std::int64_t violations = KB_TRY(foreign_key_violations(connection));
  // Checked last, while the transaction is still open: the error makes run_migrations roll back
  // both the step and its revision number.
  if (violations > 0) {
    return fail(CoreError::integrity(fmt::format(
        "catalog migration to revision {} left {} foreign-key violations behind; the catalog "
        "was not modified",
        m.revision, violations)));
  }
  return {};
}

}  // namespace

// Changes the CHECK by building a new table, copying the rows, dropping the old table and renaming
// the new one. Run it inside a transaction, since a failure between the drop and the rename would
// otherwise leave no table of the expected name.
Result<void> widen_time_series_type_check(sqlite::Connection& connection) {
  std::optional<std::int64_t> high_water;
  // SQLite creates sqlite_sequence with the first AUTOINCREMENT table, so it can be absent. The
  // mark must be read before the drop, which deletes the table's counter row.
  if (KB_TRY(table_exists(connection, "sqlite_sequence"))) {
    sqlite::Statement stmt = KB_TRY(connection.prepare(
        "SELECT seq FROM sqlite_sequence WHERE name = 'time_series_associations'"));
    if (KB_TRY(stmt.step())) high_water = KB_TRY(stmt.get_int(0));
  }

  KB_TRY_VOID(connection.execute_batch(std::string(kCreateNewTable)));
  // The view goes first, because a rename in SQLite can fail on a view whose table is gone. The
  // old table's indexes vanish with it; neither they nor the view are created again in this
  // function.
  KB_TRY_VOID(connection.execute_batch(fmt::format(
      "DROP VIEW IF EXISTS time_series_readable;\n"
      "INSERT INTO time_series_associations_new ({0})\n"
      "SELECT {0} FROM time_series_associations;\n"
      "DROP TABLE time_series_associations;\n"
      "ALTER TABLE time_series_associations_new RENAME TO time_series_associations;",
      kColumns)));

  // Dropping the old table dropped its counter; without this the renamed
  // table would continue from the largest surviving id and reissue freed ids.
  if (high_water) {
    const sqlite::Value mark = *high_water;
    // Covers a renamed table that has no counter row, where the UPDATE below would change nothing.
    KB_TRY(connection.execute(
        "INSERT INTO sqlite_sequence (name, seq)\n"
        "SELECT 'time_series_associations', ?1\n"
        "WHERE NOT EXISTS (\n"
        "    SELECT 1 FROM sqlite_sequence WHERE name = 'time_series_associations'\n"
        ")",
        {&mark, 1}));
    // Raises the counter and never lowers it. If the largest copied id is 5 and the mark was 9,
    // seq goes from 5 to 9 and the next row gets id 10 instead of 6.
    KB_TRY(connection.execute(
        "UPDATE sqlite_sequence SET seq = ?1\n"
        "WHERE name = 'time_series_associations' AND seq < ?1",
        {&mark, 1}));
  }
  return {};
}

// A catalog without the table, or with an empty one, counts as revision 1.
Result<std::int64_t> read_schema_version(sqlite::Connection& connection) {
  if (!KB_TRY(table_exists(connection, "schema_version"))) return 1;
  sqlite::Statement stmt = KB_TRY(connection.prepare("SELECT version FROM schema_version LIMIT 1"));
  if (!KB_TRY(stmt.step())) return 1;
  return stmt.get_int(0);
}

Result<void> write_schema_version(sqlite::Connection& connection) {
  return record_revision(connection, CATALOG_SCHEMA_REVISION);
}

// Steps at or below `found` are skipped: with 2, the first to run is one of revision 3 or higher.
// MIGRATIONS has to ascend, as each step overwrites the recorded revision. Steps committed before
// a failure stay, and `applied` is raised only after a commit, so it tells the caller how many
// did.
Result<void> run_migrations(sqlite::Connection& connection, std::int64_t found,
                            std::uint64_t& applied) {
  for (const Migration& m : MIGRATIONS) {
    if (m.revision <= found) continue;
    KB_INFO(kTarget, "applying catalog migration", {"revision", m.revision},
            {"description", m.description});
    KB_TRY_VOID(connection.execute_batch("BEGIN DEFERRED"));
    if (auto r = apply_in_transaction(connection, m); !r) {
      (void)connection.execute_batch("ROLLBACK");
      return r;
    }
    // A COMMIT that fails, on a busy database for example, can leave the transaction open, hence
    // the rollback here too. The rollback's own result is dropped so that the caller sees the
    // first error.
    if (auto r = connection.execute_batch("COMMIT"); !r) {
      (void)connection.execute_batch("ROLLBACK");
      return r;
    }
    ++applied;
  }
  return {};
}

}  // namespace kestrelbay
