// Store attributes (free-form provenance of a whole artifact) and the test
// whether a store holds any persistent content.
#include <fmt/format.h>

#include "store/store.hpp"
#include "store/write_unit.hpp"

namespace kestrelbay {

namespace {

bool is_reserved_key(std::string_view key) {
  return key.size() >= kReservedAttributePrefix.size() &&
         key.substr(0, kReservedAttributePrefix.size()) == kReservedAttributePrefix;
}

Result<void> check_attribute_key(std::string_view key) {
  if (key.empty()) return fail(CoreError::invalid("store attribute key must not be empty"));
  if (is_reserved_key(key)) {
    return fail(CoreError::invalid(fmt::format(
        "store attribute key '{}' uses the reserved '{}' prefix", key, kReservedAttributePrefix)));
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> Store::get_store_attribute(std::string_view key) {
  KB_TRY_VOID(check_usable());
  if (!catalog.has_store_attributes()) return std::optional<std::string>();
  sqlite::Statement stmt =
      KB_TRY(catalog.connection().prepare("SELECT value FROM store_attributes WHERE key = ?1"));
  KB_TRY_VOID(stmt.bind_text(1, key));
  if (!KB_TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(KB_TRY(stmt.get_text(0)));
}

Result<void> Store::set_store_attribute(std::string_view key, std::string_view value) {
  WriteUnit unit = KB_TRY(WriteUnit::begin(*this));
  KB_TRY_VOID(check_attribute_key(key));
  const sqlite::Value params[] = {std::string(key), std::string(value)};
  KB_TRY(catalog.connection().execute(
      "INSERT INTO store_attributes (key, value) VALUES (?1, ?2)\n"
      "             ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      params));
  return unit.commit();
}

Result<bool> Store::remove_store_attribute(std::string_view key) {
  WriteUnit unit = KB_TRY(WriteUnit::begin(*this));
  KB_TRY_VOID(check_attribute_key(key));
  const sqlite::Value params[] = {std::string(key)};
  const std::int64_t deleted =
      KB_TRY(catalog.connection().execute("DELETE FROM store_attributes WHERE key = ?1", params));
  KB_TRY_VOID(unit.commit());
  return deleted > 0;
}

Result<std::map<std::string, std::string>> Store::list_store_attributes() {
  KB_TRY_VOID(check_usable());
  std::map<std::string, std::string> out;
  if (!catalog.has_store_attributes()) return out;
  sqlite::Statement stmt = KB_TRY(
      catalog.connection().prepare_cached("SELECT key, value FROM store_attributes ORDER BY key"));
  while (KB_TRY(stmt.step())) {
    std::string key = KB_TRY(stmt.get_text(0));
    std::string value = KB_TRY(stmt.get_text(1));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

Result<bool> Store::is_empty() {
  KB_TRY_VOID(check_usable());
  if (KB_TRY(catalog.has_any(ListFilter{}))) return false;
  if (KB_TRY(catalog.association_row_exists(SUPPLEMENTAL_ATTRIBUTE_ASSOCIATIONS,
                                            AssociationFilter{}))) {
    return false;
  }
  if (KB_TRY(catalog.association_row_exists(PARENT_CHILD_ASSOCIATIONS, AssociationFilter{}))) {
    return false;
  }
  if (catalog.has_store_attributes()) {
    sqlite::Statement stmt =
        KB_TRY(catalog.connection().prepare_cached("SELECT 1 FROM store_attributes LIMIT 1"));
    if (KB_TRY(stmt.step())) return false;
  }
  return true;
}

}  // namespace kestrelbay
