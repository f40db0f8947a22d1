#pragma once
// Result records of the catalog's counts.
#include <cstdint>

namespace kestrelbay {

struct TimeSeriesCounts {
  // Distinct (owner_id, owner_category) pairs over all rows.
  std::int64_t components_with_time_series = 0;
  // Rows of the kinds SingleTimeSeries, NonSequentialTimeSeries and
  // PersistentTimeSeries.
  std::int64_t static_time_series = 0;
  // Rows of the four forecast kinds.
  std::int64_t forecasts = 0;

  friend bool operator==(const TimeSeriesCounts&, const TimeSeriesCounts&) = default;
};

struct DetailedTimeSeriesCounts {
  // Distinct owner ids among Component rows.
  std::int64_t components_with_time_series = 0;
  // Distinct owner ids among SupplementalAttribute rows.
  std::int64_t supplemental_attributes_with_time_series = 0;
  // Distinct data hashes among static rows.
  std::int64_t static_time_series_count = 0;
  // Distinct data hashes among forecast rows.
  std::int64_t forecast_count = 0;

  friend bool operator==(const DetailedTimeSeriesCounts&, const DetailedTimeSeriesCounts&) = default;
};

// Rows naming one array: as a SingleTimeSeries and as a
// DeterministicSingleTimeSeries view of it.
struct ArrayReferenceCounts {
  std::int64_t sts = 0;
  std::int64_t dst = 0;

  friend bool operator==(const ArrayReferenceCounts&, const ArrayReferenceCounts&) = default;
};

}  // namespace kestrelbay
