#pragma once
// The records that the series members of Store (store/store.hpp) name in
// their signatures. Types that need more than this header includes are only
// declared here and defined in the header of the operation that owns them
// (AddItem in store/validate.hpp, the readers in reader/).
#include <cstdint>
#include <optional>

#include "timestamps/timestamp.hpp"
#include "types/period.hpp"
#include "types/time_series.hpp"

namespace kestrelbay {

// One series to add with its owner and features (store/validate.hpp).
struct AddItem;

// A resolved read range: [start, end), both bounds wall clocks when
// `zoneless` is set. Every read hands its selection to hydration this way;
// no range means the whole series.
struct TimeRange {
  Timestamp start;
  Timestamp end;
  bool zoneless = false;

  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

// The window parameters of one stored forecast; every field absent when the
// store holds no forecast that matches.
struct ForecastParameters {
  std::optional<Period> horizon;
  std::optional<Period> interval;
  std::optional<std::uint64_t> count;
  std::optional<Period> resolution;
  std::optional<Timestamp> initial_timestamp;

  friend bool operator==(const ForecastParameters&, const ForecastParameters&) = default;
};

// The bulk readers (reader/static_reader.hpp, reader/forecast_reader.hpp).
struct StaticReader;
struct ForecastReader;

}  // namespace kestrelbay
