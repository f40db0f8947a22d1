/*
 * Derives forecast views over stored static series and reports the parameters of stored forecasts.
 * A transform first collects the distinct grids, plans the windows per resolution without touching
 * the store, then checks each source series against the existing views and forecasts, and only
 * then inserts the new rows. Rows are gathered in a batch first, so a conflict on a late source is
 * found before the first insert. Planning and insertion run inside one WriteUnit, which is
 * committed last.
 */
#include "store/forecast.hpp"

#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "store/windows.hpp"
#include "store/hydrate.hpp"
#include "store/write_unit.hpp"

namespace kestrelbay {
namespace {

// Months of a months period, whole milliseconds of a fixed one.
std::int64_t period_value(const Period& p) {
  // Months and milliseconds are different units, so two results may be compared only after
  // checking that both periods are of the same kind.
  return p.is_months() ? p.month_count() : p.whole_millis();
}

// The identity of a series for the derivation: owner id, category, name,
// resolution text and features hash; a view adds the interval text.
using SeriesKeyTuple = std::tuple<std::int64_t, std::int64_t, std::string,
                                  std::optional<std::string>, ContentHash>;
using ViewKeyTuple = std::tuple<SeriesKeyTuple, std::optional<std::string>>;

// The field order must match the key that transform_single_time_series builds from a metadata row,
// or existing views and forecasts would not be recognised.
SeriesKeyTuple key_of(const SeriesIdentity& id) {
  return {id.owner_id, id.owner_category.code(), id.name, id.resolution, id.features_hash};
}

}  // namespace

Result<TransformPlan> plan_single_time_series_transform(std::span<const StaticGrid> grids,
                                                        const Period& horizon,
                                                        const Period& interval) {
  TransformPlan plan;
  if (grids.empty()) {
    plan.nothing_to_plan = true;
    return plan;
  }
  // Equal periods are allowed: the windows then touch without a gap. A months period and a fixed
  // one have no common unit here, so that mix never counts as longer.
  const bool interval_longer = horizon.kind() == interval.kind() &&
                               period_value(interval) > period_value(horizon);
  for (const StaticGrid& grid : grids) {
    const Period& r = grid.resolution;
    const std::string r_text = r.to_iso8601();
    const std::string h_text = horizon.to_iso8601();
    const std::string i_text = interval.to_iso8601();
    auto steps = steps_in_span(horizon, r);
    if (!steps) {
      return fail(CoreError::invalid(
          fmt::format("horizon {} is not evenly divisible by resolution {}", h_text, r_text)));
    }
    const std::uint64_t h = *steps;
    const std::int64_t length = grid.length;
    // The sign is tested before the cast, because a length of -1 would turn into a huge unsigned
    // number and pass the comparison with h. Past this point l >= h holds, which the window count
    // below relies on.
    if (length < 0 || static_cast<std::uint64_t>(length) < h) {
      return fail(CoreError::invalid(
          fmt::format("horizon {} ({} steps) exceeds the SingleTimeSeries length ({}) at "
                      "resolution {}",
                      h_text, h, length, r_text)));
    }
    const auto l = static_cast<std::uint64_t>(length);
    // The flag is the same for every grid but is tested inside the loop, so a horizon that does
    // not fit the first grid is reported ahead of a too long interval.
    if (interval_longer) {
      return fail(CoreError::invalid(fmt::format(
          "interval {} is longer than the horizon {}, which would leave gaps between windows",
          i_text, h_text)));
    }
    std::uint64_t count = 1;
    std::uint64_t step = 1;
    // A zero interval cannot advance from one window to the next, so it is accepted only when one
    // window covers the series exactly. Count and step then keep their initial value of 1.
    if (is_zero_period(interval)) {
      if (l != h) {
        return fail(CoreError::invalid(fmt::format(
            "a zero interval derives a single window covering the whole series, but horizon {} "
            "({} steps) does not span the SingleTimeSeries length ({}) at resolution {}",
            h_text, h, l, r_text)));
      }
    } else {
      auto interval_steps = r.steps_in(interval);
      if (!interval_steps) {
        return fail(CoreError::invalid(fmt::format(
            "interval {} must be zero or a positive integer multiple of resolution {}", i_text,
            r_text)));
      }
      step = static_cast<std::uint64_t>(*interval_steps);
      // Only windows that fit completely are counted. With 8760 hourly values, a 24 step horizon
      // and a 24 step interval this is (8760 - 24) / 24 + 1 = 365. With 50 values it is 26 / 24 +
      // 1 = 2, and the last two values belong to no window.
      count = (l - h) / step + 1;
    }
    // Month steps can clamp the day: monthly from 31 January reaches the end of February, and
    // counting on from that date gives other days than counting from January. Each window start is
    // therefore tested over its h steps. Fixed resolutions have no such clamping and skip the
    // loop.
    if (r.is_months()) {
      for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t offset = 0;
        if (__builtin_mul_overflow(i, step, &offset)) {
          return fail(CoreError::invalid(fmt::format(
              "window {} at resolution {} starts past the representable range of steps", i,
              r_text)));
        }
        if (!r.is_stable_from(grid.initial_timestamp, offset, h)) {
          return fail(CoreError::invalid(fmt::format(
              "cannot derive DeterministicSingleTimeSeries at resolution {}: the source grid "
              "steps from {}, whose day of month is clamped by shorter months, so window {} "
              "could not describe the source's own timestamps -- it would carry their values "
              "under different dates. Anchor the series on a day every month has, or store its "
              "instants explicitly with NonSequentialTimeSeries.",
              r_text, grid.initial_timestamp, i)));
        }
      }
    }
    // One reader timeline serves every derived forecast, so every grid must
    // give the first grid's windows from the first grid's start.
    const StaticGrid& first = grids.front();
    // The first grid stored its plan on the first pass, so the lookup with at() finds it for each
    // later grid. Comparing addresses rather than values exempts only the first element itself.
    if (&grid != &first) {
      const WindowPlan& first_plan = plan.windows.at(first.resolution);
      if (first_plan.count != count || first_plan.interval != interval) {
        return fail(CoreError::invalid(fmt::format(
            "transform would produce forecasts with different window parameters per resolution: "
            "{} gives count {} at interval {}, {} gives count {} at interval {}",
            first.resolution.to_iso8601(), first_plan.count, first_plan.interval.to_iso8601(), r_text,
            count, i_text)));
      }
      if (first.initial_timestamp != grid.initial_timestamp) {
        return fail(CoreError::invalid(fmt::format(
            "transform is not supported when SingleTimeSeries have different initial timestamps: "
            "{} at resolution {} vs {} at resolution {}",
            first.initial_timestamp, first.resolution.to_iso8601(), grid.initial_timestamp, r_text)));
      }
    }
    // Several grids may share a resolution. Their interval and count were just compared with the
    // first grid's, so overwriting an entry does not change it.
    plan.windows.insert_or_assign(r, WindowPlan{interval, count});
  }
  return plan;
}

Result<WindowPlan> find_static_grid(const TransformPlan& plan, const Period& resolution) {
  auto it = plan.windows.find(resolution);
  if (it == plan.windows.end()) {
    return fail(CoreError::integrity(fmt::format("no static grid was derived for resolution {}",
                                                 resolution.to_iso8601())));
  }
  return it->second;
}

Result<Period> require_resolution(const TimeSeriesMetadata& row, std::string_view context) {
  if (!row.resolution) return fail(CoreError::integrity(fmt::format("{} missing resolution", context)));
  return *row.resolution;
}

Result<std::uint64_t> Store::transform_single_time_series(
    const Period& horizon, const Period& interval, std::optional<OwnerCategory> owner_category,
    std::optional<Period> resolution) {
  WriteUnit unit = KB_TRY(WriteUnit::begin(*this));
  const std::vector<StaticGrid> grids =
      KB_TRY(catalog.distinct_static_grids(resolution, owner_category));
  const TransformPlan plan = KB_TRY(plan_single_time_series_transform(grids, horizon, interval));
  // An empty store or a filter without matches is a success with zero rows; the unit is left
  // without a commit because nothing was written.
  if (plan.nothing_to_plan) return std::uint64_t{0};

  // The owner category and resolution restrict the sources just as they restricted the grids, so
  // the resolution of each source is expected to have a plan in find_static_grid.
  ListFilter sources_filter;
  sources_filter.time_series_type = TimeSeriesType::SingleTimeSeries;
  sources_filter.type_exact = true;
  sources_filter.owner_category = owner_category;
  sources_filter.resolution = resolution;
  const std::vector<TimeSeriesMetadata> sources =
      KB_TRY(list_with_timestamps(catalog, backend.get(), sources_filter));

  // Maps a series and interval to the horizon of the view stored for it. The identities are listed
  // without the caller's filters; a null horizon is kept as such and later counts as a conflict.
  std::map<ViewKeyTuple, std::optional<Period>> views;
  for (const SeriesIdentity& id : KB_TRY(catalog.list_identities(
           TimeSeriesType(TimeSeriesType::DeterministicSingleTimeSeries).code()))) {
    views.emplace(ViewKeyTuple{key_of(id), id.interval}, id.horizon);
  }
  std::set<SeriesKeyTuple> forecasts;
  for (const SeriesIdentity& id :
       KB_TRY(catalog.list_identities(TimeSeriesType(TimeSeriesType::Deterministic).code()))) {
    forecasts.insert(key_of(id));
  }

  std::vector<TimeSeriesMetadata> batch;
  for (const TimeSeriesMetadata& source : sources) {
    const SeriesKeyTuple key{source.owner_id, source.owner_category.code(), source.name,
                             source.resolution ? std::optional(source.resolution->to_iso8601())
                                               : std::nullopt,
                             hash_features(source.features)};
    if (forecasts.contains(key)) {
      return fail(CoreError::invalid(fmt::format(
          "cannot derive DeterministicSingleTimeSeries for '{}': a Deterministic forecast of "
          "the same series already exists; they are mutually exclusive",
          source.name)));
    }
    const Period r = KB_TRY(require_resolution(source, "transform_single_time_series"));
    const WindowPlan windows = KB_TRY(find_static_grid(plan, r));
    const std::string interval_text = windows.interval.to_iso8601();
    if (auto it = views.find(ViewKeyTuple{key, interval_text}); it != views.end()) {
      // The requested view exists already, so it is skipped and not counted. Running the same
      // transform twice therefore succeeds, and the second run returns 0. The same interval with
      // another horizon is refused instead of replaced.
      if (it->second && *it->second == horizon) continue;
      return fail(CoreError::invalid(fmt::format(
          "cannot derive DeterministicSingleTimeSeries for '{}' at interval {}: a view with "
          "horizon {} already exists (requested {}); remove it first or transform at a "
          "different interval",
          source.name, interval_text, it->second ? it->second->to_iso8601() : std::string("-"),
          horizon.to_iso8601())));
    }
    // The view starts as a full copy of the source row, so it keeps the data hash, the initial
    // timestamp and the descriptors. Only the id, the type and the window fields differ, and no
    // array is written.
    TimeSeriesMetadata view = source;
    view.id.reset();
    view.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
    view.horizon = horizon;
    view.interval = windows.interval;
    view.count = windows.count;
    batch.push_back(std::move(view));
  }

  FeatureSetMemo memo;
  // One memo is passed to all inserts of the batch, so it must outlive the loop.
  for (const TimeSeriesMetadata& row : batch) KB_TRY(catalog.insert_association(row, memo));
  KB_TRY_VOID(unit.commit());
  return static_cast<std::uint64_t>(batch.size());
}

// Tries the forecast kinds in the listed order and answers from the first row of the first kind
// that matches. Later kinds and further rows are not compared with it, so filters that match
// differing forecasts still yield one set of parameters. No match gives a default
// ForecastParameters, not an error.
Result<ForecastParameters> Store::get_forecast_parameters(std::optional<Period> resolution,
                                                          std::optional<Period> interval) {
  KB_TRY_VOID(check_usable());
  for (TimeSeriesType kind :
       {TimeSeriesType::Deterministic, TimeSeriesType::DeterministicSingleTimeSeries,
        TimeSeriesType::Probabilistic, TimeSeriesType::Scenarios}) {
    ListFilter filter;
    filter.time_series_type = kind;
    filter.type_exact = true;
    filter.resolution = resolution;
    filter.interval = interval;
    const std::vector<TimeSeriesMetadata> rows = KB_TRY(list_with_timestamps(catalog, backend.get(), filter));
    if (rows.empty()) continue;
    const TimeSeriesMetadata& row = rows.front();
    return ForecastParameters{row.horizon, row.interval, row.count, row.resolution,
                              row.initial_timestamp};
  }
  return ForecastParameters{};
}

}  // namespace kestrelbay
