#include "metadata/catalog.hpp"

#include <fmt/format.h>

#include "metadata/connection.hpp"

namespace kestrelbay {

Result<Catalog> Catalog::open(const std::filesystem::path& path, bool read_only) {
  if (read_only) return open_read_only(KB_TRY(open_read_only_connection(path)));
  sqlite::Connection connection = KB_TRY(sqlite::Connection::open_path(path, CATALOG_READ_WRITE_FLAGS));
  KB_TRY_VOID(configure_connection(connection));
  return from_connection(std::move(connection), false);
}

Result<Catalog> Catalog::open_read_only(sqlite::Connection connection) {
  KB_TRY_VOID(configure_connection(connection));
  return from_connection(std::move(connection), true);
}

Result<Catalog> Catalog::open_in_memory() {
  sqlite::Connection connection =
      KB_TRY(sqlite::Connection::open(":memory:", CATALOG_READ_WRITE_FLAGS));
  KB_TRY_VOID(configure_connection(connection));
  return from_connection(std::move(connection), false);
}

Result<Catalog> Catalog::from_connection(sqlite::Connection connection, bool read_only) {
  const bool has_sa = KB_TRY(table_exists(connection, "supplemental_attribute_associations"));
  const bool has_pc = KB_TRY(table_exists(connection, "parent_child_associations"));
  const bool has_attrs = KB_TRY(table_exists(connection, "store_attributes"));
  return Catalog(std::move(connection), read_only, has_sa, has_pc, has_attrs);
}

Result<void> Catalog::stamp_identity(std::string_view generation) {
  if (read_only_) return fail(CoreError::read_only());
  KB_TRY(connection_.execute("DELETE FROM catalog_identity"));
  const sqlite::Value v = std::string(generation);
  KB_TRY(connection_.execute("INSERT INTO catalog_identity (generation) VALUES (?1)", {&v, 1}));
  return {};
}

Result<void> Catalog::checkpoint() {
  if (read_only_ || !connection_.is_autocommit()) return {};
  // A checkpoint blocked by a reader reports it in the row; that is no failure.
  sqlite::Statement stmt = KB_TRY(connection_.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
  return stmt.step_row();
}

Result<void> Catalog::checkpoint_after_commit() {
  const int frames = connection_.take_log_frames();
  if (read_only_ || frames < CATALOG_AUTO_CHECKPOINT_FRAMES || !connection_.is_autocommit()) return {};
  // As with the automatic one: a checkpoint blocked by a reader reports it in
  // the row, and the next commit tries again.
  sqlite::Statement stmt = KB_TRY(connection_.prepare("PRAGMA wal_checkpoint(PASSIVE)"));
  return stmt.step_row();
}

Result<void> Catalog::vacuum_into(sqlite::Connection& connection,
                                  const std::filesystem::path& target) {
  // Held until the statement is done: the copy may be reached through its
  // folder.
  const sqlite::FileName name = KB_TRY(sqlite::file_name_for(target));
  const sqlite::Value v = name.uri;
  // A failure there is the new file's: the connection's own file is only read.
  return connection.execute_into("VACUUM INTO ?1", {&v, 1}, name.shown);
}

Result<bool> Catalog::has_any(const ListFilter& filter) {
  const bool with_features = filter.features && !filter.features->empty();
  if (with_features && !filter.features_hash) {
    // A row whose whole set is the map answers by one index probe.
    ListFilter exact = filter;
    exact.features.reset();
    exact.features_hash = hash_features(*filter.features);
    if (KB_TRY(has_any(exact))) return true;
  }
  WhereClause where = filter.to_where_clause();
  std::string sql;
  if (with_features) {
    sql = fmt::format("SELECT 1 FROM time_series_associations {}", where.text);
    for (const auto& [key, value] : *filter.features) {
      sql += fmt::format(
          " AND EXISTS (SELECT 1 FROM feature_sets fs WHERE fs.features_hash = "
          "time_series_associations.features_hash AND fs.key = ? AND fs.value_kind = '{}' AND "
          "fs.{} = ?)",
          value.kind_name(), feature_value_column(value));
      where.params.emplace_back(key);
      where.params.push_back(feature_sql_value(value));
    }
    sql += " LIMIT 1";
  } else {
    sql = fmt::format("SELECT 1 FROM time_series_associations {} LIMIT 1", where.text);
  }
  sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(sql));
  KB_TRY_VOID(stmt.bind_all(where.params));
  return stmt.step();
}

}  // namespace kestrelbay
