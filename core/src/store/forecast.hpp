#pragma once
// Forecast derivation and parameters. A DeterministicSingleTimeSeries owns no
// data: it is a second row naming a stored SingleTimeSeries' array, with a
// horizon, an interval and a window count planned once per resolution from
// the static grid the series of that resolution share. The members
// Store::transform_single_time_series and Store::get_forecast_parameters are
// declared in store/store.hpp.
#include <cstdint>
#include <map>
#include <span>
#include <string_view>

#include "metadata/summaries.hpp"
#include "store/store.hpp"
#include "types/error.hpp"
#include "types/metadata.hpp"
#include "types/period.hpp"

namespace kestrelbay {

// The windows derived for one resolution.
struct WindowPlan {
  Period interval;  // always the requested interval
  std::uint64_t count = 0;

  friend bool operator==(const WindowPlan&, const WindowPlan&) = default;
};

// The plan of one derivation: per resolution its windows, or nothing to plan
// when no grid matched.
struct TransformPlan {
  bool nothing_to_plan = false;
  std::map<Period, WindowPlan> windows;
};

// Pure; grids in ascending resolution text, the first failing one reports.
Result<TransformPlan> plan_single_time_series_transform(std::span<const StaticGrid> grids,
                                                        const Period& horizon,
                                                        const Period& interval);

// IntegrityError "no static grid was derived for resolution {}".
Result<WindowPlan> find_static_grid(const TransformPlan& plan, const Period& resolution);

// IntegrityError "{context} missing resolution".
Result<Period> require_resolution(const TimeSeriesMetadata& row, std::string_view context);

}  // namespace kestrelbay
