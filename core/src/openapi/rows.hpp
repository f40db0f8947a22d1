#pragma once
// The exchanged row records and their strict readers. A reader is handed one
// JSON object that has already passed its schema, and does what the schema
// leaves open: it refuses every key that names no field, pins every value to
// its machine type (i64, u64, f64, text) and reads an explicit null of an
// optional field as absent. It converts nothing: texts stay texts.
//
// Members are visited in ascending byte order of their keys, and required
// fields are checked after all members, in field order, so the problem
// reported is the one at the first key, else the first missing field.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "openapi/json_text.hpp"

namespace kestrelbay::openapi {

// One time-series association row; fields in the record's field order.
struct RawTsRow {
  std::int64_t owner_id = 0;
  std::string owner_type;
  std::string owner_category;
  std::string time_series_type;
  std::string name;
  std::map<std::string, Json> features;
  std::string uri;
  std::optional<std::string> timestamps_uri;
  std::optional<std::string> data_hash;
  std::string element_type;
  std::vector<std::uint64_t> element_shape;
  std::optional<std::vector<std::uint64_t>> array_shape;
  std::optional<std::string> time_reference;
  std::optional<std::int64_t> association_id;
  std::optional<std::string> units;
  std::optional<std::string> quantity_kind;
  std::optional<std::string> unit_system;
  std::optional<std::string> component_field;
  std::optional<std::string> application_data;
  std::optional<std::string> initial_timestamp;
  std::optional<std::string> resolution;
  std::optional<std::uint64_t> length;
  std::optional<std::string> horizon;
  std::optional<std::string> interval;
  std::optional<std::uint64_t> count;
  std::optional<std::vector<double>> percentiles;
  std::optional<std::uint64_t> scenario_count;

  // Consumes a JSON object; the reader's message on failure.
  static std::expected<RawTsRow, std::string> from_json(Json&& object);
};

// One supplemental-attribute association row.
struct RawSaRow {
  std::int64_t component_id = 0;
  std::string component_type;
  std::int64_t attribute_id = 0;
  std::string attribute_type;

  static std::expected<RawSaRow, std::string> from_json(Json&& object);
};

// The found part of "invalid type" / "invalid value" messages: "null",
// "boolean `true`", "integer `-1`", "floating point `1.0`", "string \"a\"",
// "sequence", "map".
std::string describe_found(const Json& value);

}  // namespace kestrelbay::openapi
