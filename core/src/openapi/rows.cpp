/*
 * Builds typed row records from parsed JSON objects and words the message when one does not fit.
 * For each member, from_json looks up the key's index in a field name table, and a switch on that
 * index picks the reader that checks the value and moves or converts it into the row. The first
 * failure ends the read, and its text goes back to the caller. Required fields are checked last,
 * through flags set as members are seen. The name tables, the switch labels and the list of
 * required indexes must therefore stay in step.
 */
#include "openapi/rows.hpp"

#include <array>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestrelbay::openapi {

namespace {

using Error = std::unexpected<std::string>;

// For a value of the wrong JSON kind. invalid_value is for the right kind with a number the target
// cannot hold.
Error invalid_type(const Json& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe_found(v), expected));
}
Error invalid_value(const Json& v, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe_found(v), expected));
}

// Moves the text out of the value, so the JSON object must not be used for it afterwards.
std::expected<std::string, std::string> read_text(Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::move(v.get_ref<std::string&>());
}

// Null gives the same empty optional that a missing key leaves in the row, so the two cannot be
// told apart later.
std::expected<std::optional<std::string>, std::string> read_opt_text(Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  return KB_TRY(read_text(v));
}

std::expected<std::int64_t, std::string> read_i64(const Json& v) {
  // The unsigned test must come first, because nlohmann's is_number_integer is also true for
  // unsigned values. 9223372036854775808 is one past the i64 maximum and is refused here instead
  // of turning negative in the cast.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return invalid_value(v, "i64");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return invalid_type(v, "i64");
}

std::expected<std::uint64_t, std::string> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The reader stores only negative literals as signed, so from parsed text this means a number
  // such as -1. A Json built in code from a plain int is signed as well and would be refused even
  // when positive.
  if (v.is_number_integer()) return invalid_value(v, "usize");
  return invalid_type(v, "usize");
}

std::expected<std::vector<std::uint64_t>, std::string> read_shape(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::uint64_t> out;
  out.reserve(v.size());
  for (const Json& item : v) out.push_back(KB_TRY(read_u64(item)));
  return out;
}

std::expected<std::vector<double>, std::string> read_f64_list(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<double> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    // Integers are accepted and converted, so [1, 0.5] gives 1.0 and 0.5.
    if (!item.is_number()) return invalid_type(item, "f64");
    out.push_back(item.get<double>());
  }
  return out;
}

// Absent for null, the rule's value otherwise.
template <class F>
auto optional_of(Json& v, F&& read) -> std::expected<std::optional<typename decltype(read(v))::value_type>, std::string> {
  using T = typename decltype(read(v))::value_type;
  // Catches null before the wrapped reader sees it, since read_shape, read_i64 and the others
  // would refuse it as a wrong type.
  if (v.is_null()) return std::optional<T>();
  return std::optional<T>(KB_TRY(read(v)));
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  std::string list;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", fields[i]);
  }
  return fmt::format("unknown field `{}`, expected one of {}", key, list);
}

// A name's position here is its case number in RawTsRow::from_json and its index in the required
// list. Inserting or moving a name means renumbering both.
constexpr std::array<std::string_view, 27> kTsFields = {
    "owner_id",       "owner_type",        "owner_category", "time_series_type", "name",
    "features",       "uri",               "timestamps_uri", "data_hash",        "element_type",
    "element_shape",  "array_shape",       "time_reference", "association_id",   "units",
    "quantity_kind",  "unit_system",       "component_field", "application_data", "initial_timestamp",
    "resolution",     "length",            "horizon",        "interval",         "count",
    "percentiles",    "scenario_count",
};
// Indexes of the required fields of RawTsRow, in field order.
constexpr std::array<std::size_t, 9> kTsRequired = {0, 1, 2, 3, 4, 5, 6, 9, 10};

// Positions match the case numbers in RawSaRow::from_json.
constexpr std::array<std::string_view, 4> kSaFields = {"component_id", "component_type", "attribute_id",
                                                       "attribute_type"};

// Returns the number of fields when the key is unknown, so callers must compare with that size
// before using the index.
std::size_t field_index(std::string_view key, std::span<const std::string_view> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == key) return i;
  }
  return fields.size();
}

}  // namespace

std::string describe_found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      std::string text;
      // Uses the wire writer, so 1.0 is shown as "1.0" and cannot be mistaken for an integer in a
      // message.
      write_json_double(text, v.get<double>());
      return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string: return "string " + quote_text(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "null";
  }
}

// The argument must be an object; get_ref throws on another kind. Values are moved out as they are
// read, so after a failure the object may be partly emptied and the unfinished row is dropped.
std::expected<RawTsRow, std::string> RawTsRow::from_json(Json&& object) {
  RawTsRow row;
  std::array<bool, kTsFields.size()> seen{};
  for (auto& [key, value] : object.get_ref<Json::object_t&>()) {
    const std::size_t i = field_index(key, kTsFields);
    if (i == kTsFields.size()) return Error(unknown_field(key, kTsFields));
    // Records that the key is present, whatever its value. A null in a required field does not
    // slip through, because that field's own reader refuses it.
    seen[i] = true;
    switch (i) {
      case 0: row.owner_id = KB_TRY(read_i64(value)); break;
      case 1: row.owner_type = KB_TRY(read_text(value)); break;
      case 2: row.owner_category = KB_TRY(read_text(value)); break;
      case 3: row.time_series_type = KB_TRY(read_text(value)); break;
      case 4: row.name = KB_TRY(read_text(value)); break;
      case 5:
        if (!value.is_object()) return invalid_type(value, "a map");
        // Feature values are taken over as they are, without a check of their type. An empty map
        // is enough to satisfy the required field.
        for (auto& [fk, fv] : value.get_ref<Json::object_t&>()) row.features.emplace(fk, std::move(fv));
        break;
      case 6: row.uri = KB_TRY(read_text(value)); break;
      case 7: row.timestamps_uri = KB_TRY(read_opt_text(value)); break;
      case 8: row.data_hash = KB_TRY(read_opt_text(value)); break;
      case 9: row.element_type = KB_TRY(read_text(value)); break;
      case 10: row.element_shape = KB_TRY(read_shape(value)); break;
      case 11: row.array_shape = KB_TRY(optional_of(value, read_shape)); break;
      case 12: row.time_reference = KB_TRY(read_opt_text(value)); break;
      case 13: row.association_id = KB_TRY(optional_of(value, read_i64)); break;
      case 14: row.units = KB_TRY(read_opt_text(value)); break;
      case 15: row.quantity_kind = KB_TRY(read_opt_text(value)); break;
      case 16: row.unit_system = KB_TRY(read_opt_text(value)); break;
      case 17: row.component_field = KB_TRY(read_opt_text(value)); break;
      case 18: row.application_data = KB_TRY(read_opt_text(value)); break;
      case 19: row.initial_timestamp = KB_TRY(read_opt_text(value)); break;
      case 20: row.resolution = KB_TRY(read_opt_text(value)); break;
      case 21: row.length = KB_TRY(optional_of(value, read_u64)); break;
      case 22: row.horizon = KB_TRY(read_opt_text(value)); break;
      case 23: row.interval = KB_TRY(read_opt_text(value)); break;
      case 24: row.count = KB_TRY(optional_of(value, read_u64)); break;
      case 25: row.percentiles = KB_TRY(optional_of(value, read_f64_list)); break;
      case 26: row.scenario_count = KB_TRY(optional_of(value, read_u64)); break;
    }
  }
  // Reports the first gap in field order: if both name and uri are missing, the message names
  // name.
  for (std::size_t r : kTsRequired) {
    if (!seen[r]) return Error(fmt::format("missing field `{}`", kTsFields[r]));
  }
  return row;
}

// Works like RawTsRow::from_json, with the same precondition and the same consumed argument.
std::expected<RawSaRow, std::string> RawSaRow::from_json(Json&& object) {
  RawSaRow row;
  std::array<bool, kSaFields.size()> seen{};
  for (auto& [key, value] : object.get_ref<Json::object_t&>()) {
    const std::size_t i = field_index(key, kSaFields);
    if (i == kSaFields.size()) return Error(unknown_field(key, kSaFields));
    seen[i] = true;
    switch (i) {
      case 0: row.component_id = KB_TRY(read_i64(value)); break;
      case 1: row.component_type = KB_TRY(read_text(value)); break;
      case 2: row.attribute_id = KB_TRY(read_i64(value)); break;
      case 3: row.attribute_type = KB_TRY(read_text(value)); break;
    }
  }
  // No field of this row is optional, so the whole name table serves as the required list.
  for (std::size_t r = 0; r < kSaFields.size(); ++r) {
    if (!seen[r]) return Error(fmt::format("missing field `{}`", kSaFields[r]));
  }
  return row;
}

}  // namespace kestrelbay::openapi
