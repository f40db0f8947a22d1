#include "metadata/connection.hpp"

#include <system_error>

#include "metadata/catalog_side_files.hpp"
#include "metadata/schema.hpp"

namespace kestrelbay {

std::string immutable_uri(const std::filesystem::path& path) {
  return sqlite::uri_of_path(path.native()) + "?immutable=1";
}

Result<void> count_schema_objects(sqlite::Connection& connection) {
  sqlite::Statement stmt = KB_TRY(connection.prepare("SELECT count(*) FROM sqlite_schema"));
  return stmt.step_row();
}

Result<bool> table_exists(sqlite::Connection& connection, std::string_view table) {
  // Cached: an open asks for several tables.
  sqlite::Statement stmt = KB_TRY(
      connection.prepare_cached("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  KB_TRY_VOID(stmt.bind_text(1, table));
  return stmt.step();
}

Result<std::optional<std::string>> read_catalog_stamp(sqlite::Connection& connection) {
  if (!KB_TRY(table_exists(connection, "catalog_identity"))) return std::optional<std::string>();
  sqlite::Statement stmt =
      KB_TRY(connection.prepare_cached("SELECT generation FROM catalog_identity LIMIT 1"));
  if (!KB_TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(KB_TRY(stmt.get_text(0)));
}

Result<sqlite::Connection> open_read_only_connection(const std::filesystem::path& path) {
  auto plain = [&]() -> Result<sqlite::Connection> {
    sqlite::Connection connection =
        KB_TRY(sqlite::Connection::open_path(path, CATALOG_READ_ONLY_FLAGS));
    KB_TRY_VOID(count_schema_objects(connection));
    return connection;
  }();
  if (plain) return plain;

  // An immutable open skips locking and the write-ahead log: safe only when no
  // "-wal" file can hold committed pages.
  const std::filesystem::path wal = catalog_log_path(path);
  std::error_code ec;
  (void)std::filesystem::symlink_status(wal, ec);
  if (!ec) return plain;

  auto immutable = [&]() -> Result<sqlite::Connection> {
    sqlite::Connection connection =
        KB_TRY(sqlite::Connection::open_path(path, CATALOG_READ_ONLY_FLAGS, true));
    KB_TRY_VOID(count_schema_objects(connection));
    return connection;
  }();
  if (immutable) return immutable;
  return plain;
}

Result<void> configure_connection(sqlite::Connection& connection) {
  KB_TRY_VOID(connection.execute_batch("PRAGMA foreign_keys = ON;"));
  if (!connection.is_read_only()) {
    // An in-memory database answers with its own mode; any answer will do.
    // The switch of a file is a commit (through a rollback journal) made
    // when the statement ends, after its row: the statement runs to its
    // end, so that a failed write or sync there fails the open.
    sqlite::Statement stmt = KB_TRY(connection.prepare("PRAGMA journal_mode=WAL"));
    KB_TRY_VOID(stmt.step_row());
    KB_TRY_VOID(stmt.run());
    stmt = sqlite::Statement();
    // The store checkpoints after its commits and sees the result
    // (Catalog::checkpoint_after_commit).
    connection.take_over_checkpoints();
    // FULL: every commit syncs the write-ahead log before it returns, so a
    // commit whose call returned survives a power cut (NORMAL syncs only at
    // checkpoints). The store's order of syncs relies on it
    // (store/transactions.hpp).
    KB_TRY_VOID(connection.execute_batch("PRAGMA synchronous=FULL;"));
  }
  connection.set_statement_cache_capacity(CATALOG_STATEMENT_CACHE_CAPACITY);
  if (connection.is_read_only()) return check_schema_read_only(connection);
  KB_TRY(apply_schema(connection));
  return {};
}

}  // namespace kestrelbay
