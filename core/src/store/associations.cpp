/*
 * Answers queries and makes changes on two link tables that share one row shape, a first and a
 * second end with a type each. Reads check that the store is usable, then pass a filter and a
 * table constant to generic catalog queries, and list calls convert the generic rows to the public
 * types. Writes hand a lambda to WriteUnit::run, so that all catalog changes of one call stand or
 * fall together. Which end a query returns is chosen by AssociationColumn: the first is the
 * component or parent, the second the attribute or child.
 */
#include "store/associations.hpp"

#include <utility>

#include <fmt/format.h>

namespace kestrelbay {
namespace {

// The two tables are told apart only by these constants. Passing the wrong one still compiles,
// because filters and rows have the same type for both.
constexpr const AssociationTable& kSa = SUPPLEMENTAL_ATTRIBUTE_ASSOCIATIONS;
constexpr const AssociationTable& kPc = PARENT_CHILD_ASSOCIATIONS;

// Filled by position, so the order must match the fields of the public type: component, attribute,
// then the row's own id last.
SupplementalAttributeAssociation as_supplemental(const AssociationRow& row) {
  return {row.first_id, row.first_type, row.second_id, row.second_type, row.id};
}

// The same positions with another meaning: the first end is the parent, the second the child.
ParentChildAssociation as_parent_child(const AssociationRow& row) {
  return {row.first_id, row.first_type, row.second_id, row.second_type, row.id};
}

}  // namespace

// ---- Supplemental attributes ----

Result<std::vector<SupplementalAttributeAssociation>>
Store::list_supplemental_attribute_associations(const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  // The converted list keeps the order in which the catalog returns the rows.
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
  // The second column holds attributes. Distinct, so an attribute attached to three components is
  // listed once.
  return catalog.distinct_association_ids(kSa, filter, AssociationColumn::Second);
}

Result<std::vector<std::int64_t>> Store::list_components_with_attributes(
    const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  // The first column holds components; one with several matching attributes is listed once.
  return catalog.distinct_association_ids(kSa, filter, AssociationColumn::First);
}

Result<std::int64_t> Store::count_supplemental_attribute_associations(
    const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  // Counts attachments, not ends. With attribute 7 on components 1, 2 and 3, and attribute 8 on
  // component 1, this gives 4, while the two distinct counts below give 2 attributes and 3
  // components.
  return catalog.count_association_rows(kSa, filter, COUNT_ROWS);
}

Result<std::int64_t> Store::count_supplemental_attributes(const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  // Each attribute counts once, however many components carry it.
  return catalog.count_association_rows(kSa, filter, COUNT_DISTINCT_ATTRIBUTES);
}

Result<std::int64_t> Store::count_components_with_attributes(const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  // Each component counts once, however many attributes it carries.
  return catalog.count_association_rows(kSa, filter, COUNT_DISTINCT_COMPONENTS);
}

Result<std::vector<std::pair<std::string, std::int64_t>>>
Store::supplemental_attribute_counts_by_type() {
  KB_TRY_VOID(check_usable());
  return catalog.supplemental_attribute_counts_by_type();
}

Result<std::vector<SupplementalAttributeSummaryRow>> Store::supplemental_attribute_summary() {
  KB_TRY_VOID(check_usable());
  return catalog.supplemental_attribute_summary();
}

Result<std::int64_t> Store::add_supplemental_attribute_association(
    const SupplementalAttributeAssociation& association) {
  // The lambda's result becomes the result of the call, so an insert that fails ends the unit with
  // that error.
  return WriteUnit::run(*this, [&]() -> Result<std::int64_t> {
    return catalog.insert_supplemental_attribute_association(association);
  });
}

Result<std::vector<std::int64_t>> Store::add_supplemental_attribute_associations(
    std::vector<SupplementalAttributeAssociation> associations) {
  // The return type is spelled out because the body returns both a plain vector and, through
  // KB_TRY, an error; without it the lambda's type could not be deduced.
  return WriteUnit::run(*this, [&]() -> Result<std::vector<std::int64_t>> {
    std::vector<std::int64_t> ids;
    ids.reserve(associations.size());
    for (const SupplementalAttributeAssociation& a : associations) {
      // KB_TRY leaves the lambda at the first failing insert, and the inserts before it are undone
      // with the unit. Ids come back in input order; an empty input gives an empty list.
      ids.push_back(KB_TRY(catalog.insert_supplemental_attribute_association(a)));
    }
    return ids;
  });
}

Result<std::uint64_t> Store::remove_supplemental_attribute_associations(
    const AssociationFilter& filter) {
  return WriteUnit::run(*this, [&]() -> Result<std::uint64_t> {
    // The catalog counts deleted rows as a signed number, and a filter that matches nothing is a
    // success with 0.
    return static_cast<std::uint64_t>(KB_TRY(catalog.delete_association_rows(kSa, filter)));
  });
}

Result<std::uint64_t> Store::replace_supplemental_attribute_component_id(std::int64_t old_id,
                                                                         std::int64_t new_id) {
  // Moves the attachments of one component id to another within a single unit, so no other state
  // than all or none of them moved is left behind.
  return WriteUnit::run(*this, [&]() -> Result<std::uint64_t> {
    return static_cast<std::uint64_t>(
        KB_TRY(catalog.replace_supplemental_attribute_component_id(old_id, new_id)));
  });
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
  // Children stand in the second column. A filter on a parent gives its children, each once even
  // if several edges match.
  return catalog.distinct_association_ids(kPc, filter, AssociationColumn::Second);
}

Result<std::vector<std::int64_t>> Store::list_parents(const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  // The mirror of list_children: the filter names a child and the first column gives its parents.
  return catalog.distinct_association_ids(kPc, filter, AssociationColumn::First);
}

Result<std::int64_t> Store::count_parent_child_associations(const AssociationFilter& filter) {
  KB_TRY_VOID(check_usable());
  return catalog.count_association_rows(kPc, filter, COUNT_ROWS);
}

Result<std::int64_t> Store::add_parent_child_association(
    const ParentChildAssociation& association) {
  return WriteUnit::run(*this, [&]() -> Result<std::int64_t> {
    return catalog.insert_parent_child_association(association);
  });
}

Result<std::vector<std::int64_t>> Store::add_parent_child_associations(
    std::vector<ParentChildAssociation> associations) {
  // All edges go in within one unit, so a bad edge in the middle of the list leaves none of them
  // behind.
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
  // Works on the edge table alone; attachments of the same component are renumbered by their own
  // call above.
  return WriteUnit::run(*this, [&]() -> Result<std::uint64_t> {
    return static_cast<std::uint64_t>(
        KB_TRY(catalog.replace_parent_child_component_id(old_id, new_id)));
  });
}

}  // namespace kestrelbay
