// The store_attributes table: free-form key/value provenance of a store.
#include "metadata/catalog.hpp"

namespace kestrelbay {

// An unknown key and a store without the table both give an empty optional; the flag is tested
// first because preparing against a missing table would fail. A stored NULL is an error from
// get_text, not an absent value.
Result<std::optional<std::string>> Catalog::store_attribute(std::string_view key) {
  if (!has_store_attributes_) return std::optional<std::string>();
  sqlite::Statement stmt = KB_TRY(connection_.prepare("SELECT value FROM store_attributes WHERE key = ?1"));
  KB_TRY_VOID(stmt.bind_text(1, key));
  if (!KB_TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(KB_TRY(stmt.get_text(0)));
}

// ON CONFLICT needs a unique key column: writing "a" as "1" and then as "2" leaves one row holding
// "2". Unlike the reads, the writes do not consult has_store_attributes_.
Result<void> Catalog::put_store_attribute(std::string_view key, std::string_view value) {
  const sqlite::Value params[] = {std::string(key), std::string(value)};
  KB_TRY(connection_.execute(
      "INSERT INTO store_attributes (key, value) VALUES (?1, ?2)\n"
      "             ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      params));
  return {};
}

// Returns the number of rows removed, 0 for an unknown key.
Result<std::int64_t> Catalog::delete_store_attribute(std::string_view key) {
  const sqlite::Value params[] = {std::string(key)};
  return connection_.execute("DELETE FROM store_attributes WHERE key = ?1", params);
}

Result<std::map<std::string, std::string>> Catalog::list_store_attributes() {
  std::map<std::string, std::string> out;
  if (!has_store_attributes_) return out;
  sqlite::Statement stmt =
      KB_TRY(connection_.prepare_cached("SELECT key, value FROM store_attributes ORDER BY key"));
  while (KB_TRY(stmt.step())) {
    std::string key = KB_TRY(stmt.get_text(0));
    std::string value = KB_TRY(stmt.get_text(1));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

Result<bool> Catalog::has_store_attribute_rows() {
  if (!has_store_attributes_) return false;
  sqlite::Statement stmt = KB_TRY(connection_.prepare_cached("SELECT 1 FROM store_attributes LIMIT 1"));
  // One step answers it without counting; the statement is reset on return.
  return stmt.step();
}

}  // namespace kestrelbay
