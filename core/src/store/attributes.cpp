// Store attributes (free-form provenance of a whole artifact) and the test
// whether a store holds any persistent content.
#include <fmt/format.h>

#include "store/store.hpp"
#include "store/write_unit.hpp"

namespace kestrelbay {

namespace {

// A key equal to the bare prefix counts as reserved too, and the comparison is case-sensitive.
bool is_reserved_key(std::string_view key) {
  return key.size() >= kReservedAttributePrefix.size() &&
         key.substr(0, kReservedAttributePrefix.size()) == kReservedAttributePrefix;
}

// Guards the calls that change attributes; the empty key is refused first, with a message of its
// own.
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
  // Reads skip the key check, so a reserved key can be looked up here but not set or removed.
  return catalog.store_attribute(key);
}

Result<void> Store::set_store_attribute(std::string_view key, std::string_view value) {
  WriteUnit unit = KB_TRY(WriteUnit::begin(*this));
  // A refused key returns before the catalog is touched, and the unit ends without a commit.
  KB_TRY_VOID(check_attribute_key(key));
  KB_TRY_VOID(catalog.put_store_attribute(key, value));
  return unit.commit();
}

Result<bool> Store::remove_store_attribute(std::string_view key) {
  WriteUnit unit = KB_TRY(WriteUnit::begin(*this));
  KB_TRY_VOID(check_attribute_key(key));
  const std::int64_t deleted = KB_TRY(catalog.delete_store_attribute(key));
  KB_TRY_VOID(unit.commit());
  // False means that no such key existed, which is not an error. The answer is given only once the
  // commit has succeeded.
  return deleted > 0;
}

Result<std::map<std::string, std::string>> Store::list_store_attributes() {
  KB_TRY_VOID(check_usable());
  return catalog.list_store_attributes();
}

// Looks at series rows, both association tables and store attributes in turn, and stops at the
// first that has a row.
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
  return !KB_TRY(catalog.has_store_attribute_rows());
}

}  // namespace kestrelbay
