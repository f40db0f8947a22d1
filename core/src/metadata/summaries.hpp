#pragma once
// Records of the grouped summaries, static grids and series identities.
#include <cstdint>
#include <optional>
#include <string>

#include "hash/content_hash.hpp"
#include "timestamps/timestamp.hpp"
#include "types/element_type.hpp"
#include "types/period.hpp"

namespace kestrelbay {

// One group of static rows.
struct StaticSummaryRow {
  std::string owner_type;
  OwnerCategory owner_category = OwnerCategory::Component;
  TimeSeriesType time_series_type = TimeSeriesType::SingleTimeSeries;
  std::string name;
  std::optional<Timestamp> initial_timestamp;
  std::optional<Period> resolution;
  std::optional<std::int64_t> length;
  std::int64_t count = 0;  // rows in the group

  friend bool operator==(const StaticSummaryRow&, const StaticSummaryRow&) = default;
};

// One group of forecast rows.
struct ForecastSummaryRow {
  std::string owner_type;
  OwnerCategory owner_category = OwnerCategory::Component;
  TimeSeriesType time_series_type = TimeSeriesType::Deterministic;
  std::string name;
  std::optional<Timestamp> initial_timestamp;
  std::optional<Period> resolution;
  std::optional<Period> horizon;
  std::optional<Period> interval;
  std::optional<std::int64_t> window_count;  // the rows' `count` column
  std::int64_t count = 0;                    // rows in the group

  friend bool operator==(const ForecastSummaryRow&, const ForecastSummaryRow&) = default;
};

// The grid shared by the SingleTimeSeries of one resolution.
struct StaticGrid {
  Period resolution;
  std::int64_t length = 0;
  Timestamp initial_timestamp;

  friend bool operator==(const StaticGrid&, const StaticGrid&) = default;
};

// The identifying part of one row. Resolution and interval stay the stored
// texts, so identities compare by text.
struct SeriesIdentity {
  std::int64_t owner_id = 0;
  OwnerCategory owner_category = OwnerCategory::Component;
  std::string name;
  std::optional<std::string> resolution;
  std::optional<std::string> interval;
  ContentHash features_hash;
  std::optional<Period> horizon;

  friend bool operator==(const SeriesIdentity&, const SeriesIdentity&) = default;
};

}  // namespace kestrelbay
