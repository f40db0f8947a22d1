// Exchange of supplemental-attribute associations. Row ids do not travel:
// an association's identity is its (component_id, attribute_id) pair.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "openapi/exchange.hpp"
#include "openapi/json_text.hpp"
#include "openapi/rows.hpp"
#include "openapi/schema/registry.hpp"

namespace kestrelbay::openapi {

// Writes a store's associations out as one JSON array and reads such an array back in. Export
// lists the rows under a default filter, sorts them and builds the text by hand. Import checks and
// converts every element before its single call to add them, so a bad row ends it with nothing
// added. Both check the store first and hand any error to the caller.
Result<std::string> export_supplemental_attribute_associations_openapi(Store& store) {
  KB_TRY_VOID(store.check_usable());
  std::vector<SupplementalAttributeAssociation> rows =
      KB_TRY(store.list_supplemental_attribute_associations(AssociationFilter{}));
  // Makes the text independent of the order the store lists rows in: pairs (2,1), (1,9), (1,3)
  // come out as (1,3), (1,9), (2,1).
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::pair(a.component_id, a.attribute_id) < std::pair(b.component_id, b.attribute_id);
  });
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{{\"component_id\":{},\"component_type\":", rows[i].component_id);
    write_json_string(out, rows[i].component_type);
    fmt::format_to(std::back_inserter(out), ",\"attribute_id\":{},\"attribute_type\":", rows[i].attribute_id);
    write_json_string(out, rows[i].attribute_type);
    out += '}';
  }
  out += ']';
  return out;
}

Result<std::uint64_t> import_supplemental_attribute_associations_openapi(Store& store, std::string_view json) {
  KB_TRY_VOID(store.check_usable());
  Json document = KB_TRY(read_json(json));
  if (!document.is_array()) {
    return fail(CoreError::serde(SerdeFailure{"invalid type: not a JSON array, expected a sequence", std::nullopt,
                                              std::nullopt}));
  }
  // A mutable reference, so that each element can be moved out below rather than copied.
  auto& elements = document.get_ref<Json::array_t&>();
  std::vector<SupplementalAttributeAssociation> records;
  records.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // Fetched inside the loop, so an empty array never needs the validator and cannot fail on it.
    const schema::Validator* validator = KB_TRY(schema::supplemental_attribute_validator());
    // Must come before from_json, which is given the element as an rvalue.
    KB_TRY_VOID(schema::validate_wire_row(*validator, elements[i], i, "supplemental_attribute_associations"));
    auto raw = RawSaRow::from_json(std::move(elements[i]));
    if (!raw) return fail(CoreError::invalid(fmt::format("row {}: {}", i, raw.error())));
    records.push_back(SupplementalAttributeAssociation{raw->component_id, std::move(raw->component_type),
                                                       raw->attribute_id, std::move(raw->attribute_type),
                                                       std::nullopt});
  }
  // An empty array still reaches the store, as an empty batch.
  const std::vector<std::int64_t> ids = KB_TRY(store.add_supplemental_attribute_associations(std::move(records)));
  return static_cast<std::uint64_t>(ids.size());
}

}  // namespace kestrelbay::openapi
