#include "store/associations.hpp"

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

namespace kestrelbay {
namespace {

constexpr const AssociationTable& kSa = SUPPLEMENTAL_ATTRIBUTE_ASSOCIATIONS;
constexpr const AssociationTable& kPc = PARENT_CHILD_ASSOCIATIONS;

constexpr std::string_view kSummary =
    "SELECT attribute_type, component_type, COUNT(*)\n"
    "             FROM supplemental_attribute_associations\n"
    "             GROUP BY attribute_type, component_type\n"
    "             ORDER BY attribute_type, component_type";

constexpr std::string_view kPcTypeLookup =
    "SELECT parent_type FROM parent_child_associations WHERE parent_id = ?1\n"
    "                 UNION ALL\n"
    "                 SELECT child_type FROM parent_child_associations WHERE child_id = ?1\n"
    "                 LIMIT 1";
constexpr std::string_view kPcRewrite =
    "UPDATE parent_child_associations\n"
    "             SET parent_id   = CASE WHEN parent_id = ?2 THEN ?1 ELSE parent_id END,\n"
    "                 parent_type = CASE WHEN parent_id = ?2 THEN COALESCE(?3, parent_type)\n"
    "                                    ELSE parent_type END,\n"
    "                 child_id    = CASE WHEN child_id  = ?2 THEN ?1 ELSE child_id  END,\n"
    "                 child_type  = CASE WHEN child_id  = ?2 THEN COALESCE(?3, child_type)\n"
    "                                    ELSE child_type END\n"
    "             WHERE parent_id = ?2 OR child_id = ?2";

constexpr std::string_view kSaTypeLookup =
    "SELECT component_type FROM supplemental_attribute_associations\n"
    "                 WHERE component_id = ?1 LIMIT 1";
constexpr std::string_view kSaRewrite =
    "UPDATE supplemental_attribute_associations\n"
    "             SET component_id = ?1,\n"
    "                 component_type = COALESCE(?3, component_type)\n"
    "             WHERE component_id = ?2";

SupplementalAttributeAssociation as_supplemental(const AssociationRow& row) {
  return {row.first_id, row.first_type, row.second_id, row.second_type, row.id};
}

ParentChildAssociation as_parent_child(const AssociationRow& row) {
  return {row.first_id, row.first_type, row.second_id, row.second_type, row.id};
}

bool is_constraint_violation(const CoreError& e) {
  const auto* s = e.get_if<error::Sqlite>();
  return s != nullptr && (s->failure.code & 0xff) == SQLITE_CONSTRAINT;
}

// The type name the new id already carries, by the lookup statement.
Result<std::optional<std::string>> type_of(Catalog& catalog, std::string_view sql,
                                           std::int64_t id) {
  sqlite::Statement stmt = KB_TRY(catalog.connection().prepare_cached(sql));
  KB_TRY_VOID(stmt.bind_int64(1, id));
  if (!KB_TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(KB_TRY(stmt.get_text(0)));
}

Result<std::uint64_t> rewrite_component(Store& store, std::string_view lookup,
                                        std::string_view update, std::int64_t old_id,
                                        std::int64_t new_id, std::string duplicate_message) {
  return WriteUnit::run(store, [&]() -> Result<std::uint64_t> {
    std::optional<std::string> type;
    if (old_id != new_id) type = KB_TRY(type_of(store.catalog, lookup, new_id));
    const sqlite::Value params[] = {new_id, old_id,
                                    type ? sqlite::Value(*type) : sqlite::Value(sqlite::Null{})};
    auto changed = store.catalog.connection().execute(update, params);
    if (!changed) {
      if (is_constraint_violation(changed.error())) {
        return fail(error::DuplicateAssociation{std::move(duplicate_message)});
      }
      return fail(std::move(changed).error());
    }
    return static_cast<std::uint64_t>(*changed);
  });
}

}  // namespace

// ---- Supplemental attributes ----

Result<std::vector<SupplementalAttributeAssociation>>
Store::list_supplemental_attribute_associations(const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  const std::vector<AssociationRow> rows = KB_TRY(catalog.list_association_rows(kSa, filter));
  std::vector<SupplementalAttributeAssociation> out;
  out.reserve(rows.size());
  for (const AssociationRow& row : rows) out.push_back(as_supplemental(row));
  return out;
}

Result<bool> Store::has_supplemental_attribute_association(const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  return catalog.association_row_exists(kSa, filter);
}

Result<std::vector<std::int64_t>> Store::list_supplemental_attribute_ids(
    const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  return catalog.distinct_association_ids(kSa, filter, AssociationColumn::Second);
}

Result<std::vector<std::int64_t>> Store::list_components_with_attributes(
    const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  return catalog.distinct_association_ids(kSa, filter, AssociationColumn::First);
}

Result<std::int64_t> Store::count_supplemental_attribute_associations(
    const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  return catalog.count_association_rows(kSa, filter, "COUNT(*)");
}

Result<std::int64_t> Store::count_supplemental_attributes(const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  return catalog.count_association_rows(kSa, filter, "COUNT(DISTINCT attribute_id)");
}

Result<std::int64_t> Store::count_components_with_attributes(const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  return catalog.count_association_rows(kSa, filter, "COUNT(DISTINCT component_id)");
}

Result<std::vector<std::pair<std::string, std::int64_t>>>
Store::supplemental_attribute_counts_by_type() {
  KB_TRY_VOID(check_usable());
  std::vector<std::pair<std::string, std::int64_t>> out;
  if (!catalog.has_supplemental_attribute_associations()) return out;
  sqlite::Statement stmt = KB_TRY(catalog.connection().prepare_cached(fmt::format(
      "SELECT {0}, COUNT(*) FROM supplemental_attribute_associations GROUP BY {0} ORDER BY {0}",
      kSa.second_type)));
  while (KB_TRY(stmt.step())) {
    std::string type = KB_TRY(stmt.get_text(0));
    out.emplace_back(std::move(type), KB_TRY(stmt.get_int(1)));
  }
  return out;
}

Result<std::vector<SupplementalAttributeSummaryRow>> Store::supplemental_attribute_summary() {
  KB_TRY_VOID(check_usable());
  std::vector<SupplementalAttributeSummaryRow> out;
  if (!catalog.has_supplemental_attribute_associations()) return out;
  sqlite::Statement stmt = KB_TRY(catalog.connection().prepare_cached(kSummary));
  while (KB_TRY(stmt.step())) {
    SupplementalAttributeSummaryRow row;
    row.attribute_type = KB_TRY(stmt.get_text(0));
    row.component_type = KB_TRY(stmt.get_text(1));
    row.count = KB_TRY(stmt.get_int(2));
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::int64_t> Store::add_supplemental_attribute_association(
    const SupplementalAttributeAssociation& association) {
  return WriteUnit::run(*this, [&]() -> Result<std::int64_t> {
    return catalog.insert_supplemental_attribute_association(association);
  });
}

Result<std::vector<std::int64_t>> Store::add_supplemental_attribute_associations(
    std::vector<SupplementalAttributeAssociation> associations) {
  return WriteUnit::run(*this, [&]() -> Result<std::vector<std::int64_t>> {
    std::vector<std::int64_t> ids;
    ids.reserve(associations.size());
    for (const SupplementalAttributeAssociation& a : associations) {
      ids.push_back(KB_TRY(catalog.insert_supplemental_attribute_association(a)));
    }
    return ids;
  });
}

Result<std::uint64_t> Store::remove_supplemental_attribute_associations(
    const AssociationFilter& filter) {
  return WriteUnit::run(*this, [&]() -> Result<std::uint64_t> {
    return static_cast<std::uint64_t>(KB_TRY(catalog.delete_association_rows(kSa, filter)));
  });
}

Result<std::uint64_t> Store::replace_supplemental_attribute_component_id(std::int64_t old_id,
                                                                         std::int64_t new_id) {
  return rewrite_component(
      *this, kSaTypeLookup, kSaRewrite, old_id, new_id,
      fmt::format("component {} already carries an attribute that component {} carries", new_id,
                  old_id));
}

// ---- Parent/child edges ----

Result<std::vector<ParentChildAssociation>> Store::list_parent_child_associations(
    const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  const std::vector<AssociationRow> rows = KB_TRY(catalog.list_association_rows(kPc, filter));
  std::vector<ParentChildAssociation> out;
  out.reserve(rows.size());
  for (const AssociationRow& row : rows) out.push_back(as_parent_child(row));
  return out;
}

Result<bool> Store::has_parent_child_association(const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  return catalog.association_row_exists(kPc, filter);
}

Result<std::vector<std::int64_t>> Store::list_children(const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  return catalog.distinct_association_ids(kPc, filter, AssociationColumn::Second);
}

Result<std::vector<std::int64_t>> Store::list_parents(const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  return catalog.distinct_association_ids(kPc, filter, AssociationColumn::First);
}

Result<std::int64_t> Store::count_parent_child_associations(const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  return catalog.count_association_rows(kPc, filter, "COUNT(*)");
}

Result<std::int64_t> Store::add_parent_child_association(
    const ParentChildAssociation& association) {
  return WriteUnit::run(*this, [&]() -> Result<std::int64_t> {
    return catalog.insert_parent_child_association(association);
  });
}

Result<std::vector<std::int64_t>> Store::add_parent_child_associations(
    std::vector<ParentChildAssociation> associations) {
  return WriteUnit::run(*this, [&]() -> Result<std::vector<std::int64_t>> {
    std::vector<std::int64_t> ids;
    ids.reserve(associations.size());
    for (const ParentChildAssociation& a : associations) {
      ids.push_back(KB_TRY(catalog.insert_parent_child_association(a)));
    }
    return ids;
  });
}

Result<std::uint64_t> Store::remove_parent_child_associations(const AssociationFilter& filter) {
  return WriteUnit::run(*this, [&]() -> Result<std::uint64_t> {
    return static_cast<std::uint64_t>(KB_TRY(catalog.delete_association_rows(kPc, filter)));
  });
}

Result<std::uint64_t> Store::replace_parent_child_component_id(std::int64_t old_id,
                                                               std::int64_t new_id) {
  return rewrite_component(
      *this, kPcTypeLookup, kPcRewrite, old_id, new_id,
      fmt::format("rewriting component {} to {} would duplicate an edge", old_id, new_id));
}

}  // namespace kestrelbay
