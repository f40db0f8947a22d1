#pragma once
// The check every feature map passes before it is stored, and the names no
// feature may take because they name a field of a series, of its catalog row
// or of its exchanged row (so a feature can never shadow one of them).
#include <array>
#include <string_view>

#include "types/error.hpp"
#include "types/feature_value.hpp"

namespace kestrelbay {

// The reserved feature names, sorted by their bytes. The exchange schema's
// list of forbidden feature names must stay identical to this one.
inline constexpr std::array<std::string_view, 32> kReservedFeatureNames = {
    "application_data", "array_shape",     "association_id",   "component_field",
    "count",            "data",            "data_hash",        "dtype",
    "element_shape",    "element_type",    "ext",              "features",
    "horizon",          "id",              "initial_timestamp", "interval",
    "length",           "name",            "owner_category",   "owner_id",
    "owner_type",       "percentiles",     "quantity_kind",    "resolution",
    "scenario_count",   "time_reference",  "time_series_type", "timestamps",
    "timestamps_uri",   "unit_system",     "units",            "uri",
};

// True when the name equals a reserved name byte for byte (no case folding,
// no trimming).
bool is_reserved_feature_name(std::string_view name);

// Refuses (InvalidParameter) the first entry, in name order, whose name is
// reserved or whose value is a NaN, negative-zero or infinite float: the
// catalog could not store those faithfully, or its exchanged rows could not
// carry them. The empty map passes; the map is only read.
Result<void> validate_features(const FeatureMap& features);

}  // namespace kestrelbay
