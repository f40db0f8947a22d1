#include "metadata/schema.hpp"

#include <string>

#include "embedded/embedded.hpp"
#include "metadata/connection.hpp"
#include "metadata/migrate/migrations.hpp"

namespace kestrelbay {

std::string_view DDL() {
  static const std::string_view text =
      embedded::embedded_document("catalog/schema.sql").value_or(std::string_view());
  return text;
}

std::string_view planner_statistics() {
  static const std::string_view text =
      embedded::embedded_document("catalog/planner_statistics.sql").value_or(std::string_view());
  return text;
}

Result<std::int64_t> apply_schema(sqlite::Connection& connection) {
  const std::int64_t found = KB_TRY(read_schema_version(connection));
  if (found > CATALOG_SCHEMA_REVISION) {
    return fail(error::CatalogTooNew{found, CATALOG_SCHEMA_REVISION});
  }
  std::uint64_t applied = 0;
  if (KB_TRY(table_exists(connection, "time_series_associations")) &&
      found != CATALOG_SCHEMA_REVISION) {
    // SQLite ignores this pragma inside a transaction, so it brackets the
    // migrations from outside.
    KB_TRY_VOID(connection.execute_batch("PRAGMA foreign_keys=OFF;"));
    Result<void> migrated = run_migrations(connection, found, applied);
    KB_TRY_VOID(connection.execute_batch("PRAGMA foreign_keys=ON;"));
    KB_TRY_VOID(migrated);
  }
  // One transaction: a new catalog's schema is one commit (one sync of the
  // log, not one per statement), and a set-up that fails leaves none of it.
  KB_TRY_VOID(connection.execute_batch("BEGIN"));
  Result<void> set_up = connection.execute_batch(std::string(DDL()));
  if (set_up) set_up = connection.execute_batch(std::string(planner_statistics()));
  if (set_up) set_up = write_schema_version(connection);
  if (set_up) set_up = connection.execute_batch("COMMIT");
  if (!set_up) {
    (void)connection.execute_batch("ROLLBACK");
    return fail(std::move(set_up).error());
  }
  return static_cast<std::int64_t>(applied);
}

Result<void> check_schema_read_only(sqlite::Connection& connection) {
  const std::int64_t found = KB_TRY(read_schema_version(connection));
  if (found > CATALOG_SCHEMA_REVISION) {
    return fail(error::CatalogTooNew{found, CATALOG_SCHEMA_REVISION});
  }
  if (KB_TRY(table_exists(connection, "time_series_associations")) &&
      found != CATALOG_SCHEMA_REVISION) {
    return fail(error::CatalogMigrationRequired{found, CATALOG_SCHEMA_REVISION});
  }
  return {};
}

}  // namespace kestrelbay
