#include "metadata/association_tables.hpp"

#include <fmt/format.h>

#include "metadata/catalog.hpp"

namespace kestrelbay {

bool Catalog::has_table(const AssociationTable& table) const {
  if (table.table == SUPPLEMENTAL_ATTRIBUTE_ASSOCIATIONS.table) {
    return has_supplemental_attribute_associations_;
  }
  if (table.table == PARENT_CHILD_ASSOCIATIONS.table) return has_parent_child_associations_;
  return true;
}

Result<std::vector<AssociationRow>> Catalog::list_association_rows(const AssociationTable& table,
                                                                   const AssociationFilter& filter) {
  std::vector<AssociationRow> out;
  if (!has_table(table)) return out;
  const WhereClause where = filter.to_where_clause(table);
  sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(
      fmt::format("SELECT id, {}, {}, {}, {} FROM {} {} ORDER BY id", table.first_id,
                  table.first_type, table.second_id, table.second_type, table.table, where.text)));
  KB_TRY_VOID(stmt.bind_all(where.params));
  while (KB_TRY(stmt.step())) {
    AssociationRow row;
    row.id = KB_TRY(stmt.get_int(0));
    row.first_id = KB_TRY(stmt.get_int(1));
    row.first_type = KB_TRY(stmt.get_text(2));
    row.second_id = KB_TRY(stmt.get_int(3));
    row.second_type = KB_TRY(stmt.get_text(4));
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::int64_t> Catalog::count_association_rows(const AssociationTable& table,
                                                     const AssociationFilter& filter,
                                                     std::string_view count_expression) {
  if (!has_table(table)) return 0;
  const WhereClause where = filter.to_where_clause(table);
  sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(
      fmt::format("SELECT {} FROM {} {}", count_expression, table.table, where.text)));
  KB_TRY_VOID(stmt.bind_all(where.params));
  KB_TRY_VOID(stmt.step_row());
  return stmt.get_int(0);
}

Result<bool> Catalog::association_row_exists(const AssociationTable& table,
                                             const AssociationFilter& filter) {
  if (!has_table(table)) return false;
  const WhereClause where = filter.to_where_clause(table);
  sqlite::Statement stmt = KB_TRY(
      connection_.prepare_cached(fmt::format("SELECT 1 FROM {} {} LIMIT 1", table.table, where.text)));
  KB_TRY_VOID(stmt.bind_all(where.params));
  return stmt.step();
}

Result<std::vector<std::int64_t>> Catalog::distinct_association_ids(const AssociationTable& table,
                                                                    const AssociationFilter& filter,
                                                                    AssociationColumn column) {
  std::vector<std::int64_t> out;
  if (!has_table(table)) return out;
  const std::string_view id_column =
      column == AssociationColumn::First ? table.first_id : table.second_id;
  const WhereClause where = filter.to_where_clause(table);
  sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(fmt::format(
      "SELECT DISTINCT {0} FROM {1} {2} ORDER BY {0}", id_column, table.table, where.text)));
  KB_TRY_VOID(stmt.bind_all(where.params));
  while (KB_TRY(stmt.step())) out.push_back(KB_TRY(stmt.get_int(0)));
  return out;
}

Result<std::int64_t> Catalog::delete_association_rows(const AssociationTable& table,
                                                      const AssociationFilter& filter) {
  const WhereClause where = filter.to_where_clause(table);
  return connection_.execute(fmt::format("DELETE FROM {} {}", table.table, where.text),
                             where.params);
}

Result<std::int64_t> Catalog::insert_association_row(const AssociationTable& table,
                                                     std::int64_t first_id,
                                                     std::string_view first_type,
                                                     std::int64_t second_id,
                                                     std::string_view second_type,
                                                     std::string duplicate_message) {
  sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(
      fmt::format("INSERT INTO {} ({}, {}, {}, {}) VALUES (?1, ?2, ?3, ?4)", table.table,
                  table.first_id, table.first_type, table.second_id, table.second_type)));
  KB_TRY_VOID(stmt.bind_int64(1, first_id));
  KB_TRY_VOID(stmt.bind_text(2, first_type));
  KB_TRY_VOID(stmt.bind_int64(3, second_id));
  KB_TRY_VOID(stmt.bind_text(4, second_type));
  if (auto r = stmt.run(); !r) {
    const auto* s = r.error().get_if<error::Sqlite>();
    if (s != nullptr && s->failure.code == SQLITE_CONSTRAINT) {
      return fail(error::DuplicateAssociation{std::move(duplicate_message)});
    }
    return fail(std::move(r).error());
  }
  return connection_.last_insert_rowid();
}

Result<std::int64_t> Catalog::insert_supplemental_attribute_association(
    const SupplementalAttributeAssociation& a) {
  return insert_association_row(
      SUPPLEMENTAL_ATTRIBUTE_ASSOCIATIONS, a.component_id, a.component_type, a.attribute_id,
      a.attribute_type,
      fmt::format("attribute {} is already attached to component {}", a.attribute_id,
                  a.component_id));
}

Result<std::int64_t> Catalog::insert_parent_child_association(const ParentChildAssociation& a) {
  return insert_association_row(
      PARENT_CHILD_ASSOCIATIONS, a.parent_id, a.parent_type, a.child_id, a.child_type,
      fmt::format("component {} is already the parent of component {}", a.parent_id, a.child_id));
}

}  // namespace kestrelbay
