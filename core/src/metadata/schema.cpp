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
  KB_TRY_VOID(connection.execute_batch(std::string(DDL())));
  KB_TRY_VOID(write_schema_version(connection));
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
