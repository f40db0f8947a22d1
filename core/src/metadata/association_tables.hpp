#pragma once
// The two relationship tables beside the series rows: which supplemental
// attributes are attached to which components, and parent/child edges between
// components. Both have one shape (an AUTOINCREMENT id and two (id, type)
// endpoints with a UNIQUE index on the id pair), so every statement on them is
// rendered from one descriptor.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelbay {

// The table and its first id, first type, second id and second type columns.
// Only these fixed names are ever spliced into statement text.
struct AssociationTable {
  std::string_view table;
  std::string_view first_id;
  std::string_view first_type;
  std::string_view second_id;
  std::string_view second_type;
};

inline constexpr AssociationTable SUPPLEMENTAL_ATTRIBUTE_ASSOCIATIONS{
    "supplemental_attribute_associations", "component_id", "component_type", "attribute_id",
    "attribute_type"};

inline constexpr AssociationTable PARENT_CHILD_ASSOCIATIONS{
    "parent_child_associations", "parent_id", "parent_type", "child_id", "child_type"};

// The count expressions Catalog::count_association_rows takes: rows, distinct
// attributes and distinct components.
inline constexpr std::string_view COUNT_ROWS = "COUNT(*)";
inline constexpr std::string_view COUNT_DISTINCT_ATTRIBUTES = "COUNT(DISTINCT attribute_id)";
inline constexpr std::string_view COUNT_DISTINCT_COMPONENTS = "COUNT(DISTINCT component_id)";

// One listed row of either table.
struct AssociationRow {
  std::int64_t id = 0;
  std::int64_t first_id = 0;
  std::string first_type;
  std::int64_t second_id = 0;
  std::string second_type;

  friend bool operator==(const AssociationRow&, const AssociationRow&) = default;
};

// One group of the supplemental-attribute summary.
struct SupplementalAttributeSummaryRow {
  std::string attribute_type;
  std::string component_type;
  std::int64_t count = 0;

  friend bool operator==(const SupplementalAttributeSummaryRow&,
                         const SupplementalAttributeSummaryRow&) = default;
};

// Which id column a distinct-id listing reads.
enum class AssociationColumn : std::uint8_t { First, Second };

// A supplemental attribute attached to a component. `id` is the catalog's id
// when read back; it is ignored on insert.
struct SupplementalAttributeAssociation {
  std::int64_t component_id = 0;
  std::string component_type;
  std::int64_t attribute_id = 0;
  std::string attribute_type;
  std::optional<std::int64_t> id;

  friend bool operator==(const SupplementalAttributeAssociation&,
                         const SupplementalAttributeAssociation&) = default;
};

// A directed edge between two components. `id` as above.
struct ParentChildAssociation {
  std::int64_t parent_id = 0;
  std::string parent_type;
  std::int64_t child_id = 0;
  std::string child_type;
  std::optional<std::int64_t> id;

  friend bool operator==(const ParentChildAssociation&, const ParentChildAssociation&) = default;
};

}  // namespace kestrelbay
