#pragma once
// TimeSeriesMetadata: the in-memory record of one association row of the
// catalog, and UnitSystem, the basis a series' values are expressed in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hash/content_hash.hpp"
#include "timestamps/timestamp.hpp"
#include "types/element_type.hpp"
#include "types/feature_value.hpp"
#include "types/period.hpp"
#include "types/time_reference.hpp"

namespace kestrelbay {

enum class UnitSystem : std::uint8_t { NaturalUnits, ComponentBase };

// The stored spelling: "natural_units" or "component_base".
std::string_view unit_system_text(UnitSystem unit_system);
// Inverse of unit_system_text, byte for byte; any other text is none.
std::optional<UnitSystem> unit_system_from_text(std::string_view text);

// One row of time_series_associations, fields in the row's column order. The
// record owns its texts, sequences and map; it is moved between layers. It
// holds neither the feature-set hash nor the timestamp-vector hash: the row
// writer computes both from `features` and `timestamps`.
struct TimeSeriesMetadata {
  // Absent until the row is inserted; then the catalog's id, never reused.
  std::optional<std::int64_t> id;
  std::int64_t owner_id = 0;
  std::string owner_type;
  OwnerCategory owner_category = OwnerCategory::Component;
  TimeSeriesType time_series_type = TimeSeriesType::SingleTimeSeries;
  std::string name;
  // Content hash of the stored data array.
  ContentHash data_hash;
  // First step of a regular grid, or start of the first forecast window.
  std::optional<Timestamp> initial_timestamp;
  std::optional<Period> resolution;
  // Number of steps of a static series (the stored array's first extent).
  std::optional<std::uint64_t> length;
  std::optional<Period> horizon;
  std::optional<Period> interval;
  // Number of forecast windows.
  std::optional<std::uint64_t> count;
  // The explicit time axis (or breakpoints). A listing fills it only when it
  // is given an array backend to load the vectors from.
  std::optional<std::vector<Timestamp>> timestamps;
  std::optional<std::string> units;
  std::optional<std::string> quantity_kind;
  std::optional<UnitSystem> unit_system;
  std::optional<TimeReference> time_reference;
  std::optional<std::string> component_field;
  std::optional<std::vector<double>> percentiles;
  ElementType element_type;
  // Extents of the stored array after its first (empty for plain scalars).
  std::vector<std::uint64_t> element_shape;
  std::optional<std::string> application_data;
  FeatureMap features;

  friend bool operator==(const TimeSeriesMetadata&, const TimeSeriesMetadata&) = default;
};

}  // namespace kestrelbay
