/*
 * Reads and changes the supplemental-attribute and parent/child tables through the Catalog's one
 * connection. A read first asks has_table and gives an empty, zero or false answer for an absent
 * table; the filtered ones then render the filter to a WHERE clause, splice it into text built
 * from the table descriptor, bind its values and step. Inserts meet in insert_association_row and
 * id replacements in rewrite_component_id, and both pass a failed write through
 * duplicate_or_failure. The writes open no savepoint and skip has_table, so an absent table
 * surfaces there as SQLite's error.
 */
#include "metadata/association_tables.hpp"

#include <fmt/format.h>

#include "metadata/catalog.hpp"

namespace kestrelbay {

namespace {

constexpr std::string_view kSummary =
    "SELECT attribute_type, component_type, COUNT(*)\n"
    "             FROM supplemental_attribute_associations\n"
    "             GROUP BY attribute_type, component_type\n"
    "             ORDER BY attribute_type, component_type";

// The id may stand at either end of an edge, so both columns are searched. One hit is enough, and
// with no ORDER BY nothing fixes which row supplies the type if the rows disagree.
constexpr std::string_view kPcTypeLookup =
    "SELECT parent_type FROM parent_child_associations WHERE parent_id = ?1\n"
    "                 UNION ALL\n"
    "                 SELECT child_type FROM parent_child_associations WHERE child_id = ?1\n"
    "                 LIMIT 1";
// ?1 is the new id, ?2 the old one and ?3 the type or NULL. SQL evaluates the right-hand sides
// against the row as it was before the update, so the type tests still see the old ids although
// parent_id is assigned first. With 4 becoming 9 and ?3 NULL, the edge (4, A, 7, B) turns into (9,
// A, 7, B).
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
// Numbers its parameters as kPcRewrite does, because rewrite_component_id binds one array for
// either text.
constexpr std::string_view kSaRewrite =
    "UPDATE supplemental_attribute_associations\n"
    "             SET component_id = ?1,\n"
    "                 component_type = COALESCE(?3, component_type)\n"
    "             WHERE component_id = ?2";

// A constraint violation of a write is the caller's duplicate; any other
// failure stays as it is.
CoreError duplicate_or_failure(CoreError e, std::string duplicate_message) {
  // Null when the error is of another kind, so this must be tested before the failure code is
  // read.
  const auto* s = e.get_if<error::Sqlite>();
  if (s != nullptr && s->failure.code == SQLITE_CONSTRAINT) {
    return error::DuplicateAssociation{std::move(duplicate_message)};
  }
  return e;
}

}  // namespace

// Answers from the flags probed when the handle was built, not from the database, and matches
// descriptors by table name. A descriptor other than these two counts as present.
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
  // Must come before the prepare, since SQLite refuses to prepare a statement that names a missing
  // table.
  if (!has_table(table)) return out;
  const WhereClause where = filter.to_where_clause(table);
  // The get calls below read by position, so the column order here and the indexes 0 to 4 have to
  // change together. where.text must bring its own WHERE keyword, as none is written here.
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
  // The two DISTINCT expressions name attribute_id and component_id, which the parent/child
  // descriptor lacks, so COUNT_ROWS is the one that fits both tables.
  sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(
      fmt::format("SELECT {} FROM {} {}", count_expression, table.table, where.text)));
  KB_TRY_VOID(stmt.bind_all(where.params));
  // An aggregate without GROUP BY yields exactly one row, holding 0 when nothing matches, so there
  // is no empty result to handle.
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
  // The step result is the answer itself: true for a row, false when the statement ends without
  // one.
  return stmt.step();
}

Result<std::vector<std::int64_t>> Catalog::distinct_association_ids(const AssociationTable& table,
                                                                    const AssociationFilter& filter,
                                                                    AssociationColumn column) {
  std::vector<std::int64_t> out;
  if (!has_table(table)) return out;
  // First means component_id or parent_id, Second means attribute_id or child_id, depending on the
  // table.
  const std::string_view id_column =
      column == AssociationColumn::First ? table.first_id : table.second_id;
  const WhereClause where = filter.to_where_clause(table);
  sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(fmt::format(
      "SELECT DISTINCT {0} FROM {1} {2} ORDER BY {0}", id_column, table.table, where.text)));
  KB_TRY_VOID(stmt.bind_all(where.params));
  while (KB_TRY(stmt.step())) out.push_back(KB_TRY(stmt.get_int(0)));
  return out;
}

// The rendered clause is the sole limit on what goes: a filter that renders to no condition
// empties the table.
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
    return fail(duplicate_or_failure(std::move(r).error(), std::move(duplicate_message)));
  }
  // Read straight after the insert, because a later insert on this connection would replace the
  // value. The AUTOINCREMENT id is the rowid, so this is the new row's id.
  return connection_.last_insert_rowid();
}

// The component is the first endpoint and the attribute the second, while the message names them
// the other way round. Uniqueness covers the id pair alone, so attaching the same pair under
// another type name is a duplicate too.
Result<std::int64_t> Catalog::insert_supplemental_attribute_association(
    const SupplementalAttributeAssociation& a) {
  return insert_association_row(
      SUPPLEMENTAL_ATTRIBUTE_ASSOCIATIONS, a.component_id, a.component_type, a.attribute_id,
      a.attribute_type,
      fmt::format("attribute {} is already attached to component {}", a.attribute_id,
                  a.component_id));
}

// Edges are directed: (1, 2) and (2, 1) are different id pairs and do not collide.
Result<std::int64_t> Catalog::insert_parent_child_association(const ParentChildAssociation& a) {
  return insert_association_row(
      PARENT_CHILD_ASSOCIATIONS, a.parent_id, a.parent_type, a.child_id, a.child_type,
      fmt::format("component {} is already the parent of component {}", a.parent_id, a.child_id));
}

Result<std::vector<std::pair<std::string, std::int64_t>>>
Catalog::supplemental_attribute_counts_by_type() {
  std::vector<std::pair<std::string, std::int64_t>> out;
  if (!has_table(SUPPLEMENTAL_ATTRIBUTE_ASSOCIATIONS)) return out;
  sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(fmt::format(
      "SELECT {0}, COUNT(*) FROM supplemental_attribute_associations GROUP BY {0} ORDER BY {0}",
      SUPPLEMENTAL_ATTRIBUTE_ASSOCIATIONS.second_type)));
  while (KB_TRY(stmt.step())) {
    std::string type = KB_TRY(stmt.get_text(0));
    out.emplace_back(std::move(type), KB_TRY(stmt.get_int(1)));
  }
  return out;
}

Result<std::vector<SupplementalAttributeSummaryRow>> Catalog::supplemental_attribute_summary() {
  std::vector<SupplementalAttributeSummaryRow> out;
  if (!has_table(SUPPLEMENTAL_ATTRIBUTE_ASSOCIATIONS)) return out;
  // kSummary fixes the column order read below: attribute type, component type, count.
  sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(kSummary));
  while (KB_TRY(stmt.step())) {
    SupplementalAttributeSummaryRow row;
    row.attribute_type = KB_TRY(stmt.get_text(0));
    row.component_type = KB_TRY(stmt.get_text(1));
    row.count = KB_TRY(stmt.get_int(2));
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::int64_t> Catalog::rewrite_component_id(std::string_view type_lookup,
                                                   std::string_view update, std::int64_t old_id,
                                                   std::int64_t new_id,
                                                   std::string duplicate_message) {
  std::optional<std::string> type;
  // The lookup has to precede the update; afterwards, rewritten rows would also carry new_id and
  // could supply their old type. Equal ids skip it, so rows keep their own types, yet the update
  // still runs and counts the rows it matches.
  if (old_id != new_id) {
    sqlite::Statement lookup = KB_TRY(connection_.prepare_cached(type_lookup));
    KB_TRY_VOID(lookup.bind_int64(1, new_id));
    if (KB_TRY(lookup.step())) type = KB_TRY(lookup.get_text(0));
  }
  // The new id comes first, the reverse of this method's parameters, to match ?1 and ?2 in the
  // update texts. An unset type is bound as NULL, which makes COALESCE keep the type in the row.
  const sqlite::Value params[] = {new_id, old_id,
                                  type ? sqlite::Value(*type) : sqlite::Value(sqlite::Null{})};
  auto changed = connection_.execute(update, params);
  if (!changed) {
    return fail(duplicate_or_failure(std::move(changed).error(), std::move(duplicate_message)));
  }
  return *changed;
}

// If components 4 and 9 both carry attribute 3, replacing 4 with 9 would repeat the pair (9, 3),
// and the call fails with "component 9 already carries an attribute that component 4 carries".
Result<std::int64_t> Catalog::replace_supplemental_attribute_component_id(std::int64_t old_id,
                                                                          std::int64_t new_id) {
  return rewrite_component_id(
      kSaTypeLookup, kSaRewrite, old_id, new_id,
      fmt::format("component {} already carries an attribute that component {} carries", new_id,
                  old_id));
}

// With edges (4, 7) and (9, 7), replacing 4 with 9 collides on (9, 7). An edge that has the old id
// at both ends is rewritten at both and counts as one changed row.
Result<std::int64_t> Catalog::replace_parent_child_component_id(std::int64_t old_id,
                                                                std::int64_t new_id) {
  return rewrite_component_id(
      kPcTypeLookup, kPcRewrite, old_id, new_id,
      fmt::format("rewriting component {} to {} would duplicate an edge", old_id, new_id));
}

}  // namespace kestrelbay
