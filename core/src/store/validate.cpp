/*
 * Turns one caller-supplied series into a catalog row, placement, timeline and hashes, or returns
 * the first rule it breaks. validate_series_for_add runs the shared checks first, then a switch of
 * checks for the series' kind, and then a second switch that fills the row and moves the array out
 * of the item. That order is essential: hashing, the row's shape fields and the kind checks all
 * read buffers that the last switch empties. The public helpers can also be called alone, and
 * check_shape_prefix reports an integrity error that the add path converts into a caller error.
 */
#include "store/validate.hpp"

#include <cstdlib>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "metadata/catalog_instants.hpp"
#include "metadata/row_writer.hpp"
#include "storage/common/placement.hpp"
#include "types/features.hpp"
#include "types/text.hpp"

namespace kestrelbay {
namespace {

// 24 × 60 × 60 × 1000. The comparison that uses it is inclusive, so a fixed period of exactly 24
// hours counts as a day.
constexpr std::int64_t kDayMillis = 86'400'000;

// A zero-dimensional array has no shape()[0] to read, so it counts as holding no steps. It then
// agrees only with a declared length of 0.
std::uint64_t first_extent(const TypedArray& data) {
  return data.ndim() == 0 ? 0 : data.shape()[0];
}

// Step 4: a period of a day or more drifts against the local clock of a
// zone that observes daylight saving, so it is refused there; a calendar
// period on a fixed offset steps the UTC calendar, which is only worth a
// warning.
Result<void> check_calendar_period(const SeriesDescriptors& series, const Period& period,
                                   std::string_view field) {
  // Without a time reference there is no local clock to drift from. References that are neither a
  // zone nor a fixed offset also pass, by falling through to the final return.
  if (!series.time_reference) return {};
  const TimeReference& reference = *series.time_reference;
  if (reference.kind() == TimeReference::Kind::Zone) {
    // The magnitude is compared because this step runs before any test for a positive period, so a
    // negative one can still arrive here. A period of 86'399'999 ms passes in a zone, while
    // 86'400'000 ms is refused.
    const bool long_fixed =
        period.is_fixed() && std::llabs(period.whole_millis()) >= kDayMillis;
    // Zero months is let through here. For a SingleTimeSeries resolution, is_positive_resolution
    // refuses it later with a more fitting message.
    const bool calendar = period.is_months() && period.month_count() != 0;
    if (long_fixed || calendar) {
      return fail(CoreError::invalid(fmt::format(
          "series {}: a {} {} cannot be combined with the time reference {}. A period of a day "
          "or more is a span of instants, so on a zone that observes daylight saving it drifts "
          "away from the local clock it looks like -- a daily grid from local midnight lands an "
          "hour earlier after each transition, and a monthly one steps the UTC calendar. Either "
          "build it from the timeline you have (SingleTimeSeries::from_timestamps, which infers "
          "the period and proves the instants lie on it), or store an explicit instant per "
          "value with NonSequentialTimeSeries. Sub-daily periods are unaffected: an hourly grid "
          "in a DST zone is exactly the local clock.",
          series.name, period.to_iso8601(), field, reference.as_storage_string())));
    }
  } else if (reference.kind() == TimeReference::Kind::FixedOffset) {
    // Only month periods are warned about: a fixed 24-hour period always steps evenly at a
    // constant offset. The add goes on after the warning.
    if (period.is_months() && period.month_count() != 0) {
      KB_WARN(kStoreLogTarget,
              "a calendar period on a series spelled at a fixed offset steps on the UTC "
              "calendar, not the offset's: the reference is a spelling, not a grid. Expect up "
              "to a day of drift at a month boundary. For a local-clock grid, use "
              "NonSequentialTimeSeries with explicit timestamps.",
              {"series", series.name}, {"field", field},
              {"time_reference", reference.as_storage_string()});
    }
  }
  return {};
}

// Step 7 for the two kinds with explicit timestamps.
struct ExplicitAxisWords {
  std::string_view count_message;
  std::string_view order_message;
  std::string_view label;  // "{}" is the position
};

constexpr ExplicitAxisWords kNonSequentialWords{
    "timestamp count, length, and data length must match", "timestamps must be strictly increasing",
    "NonSequentialTimeSeries timestamp {}"};
constexpr ExplicitAxisWords kPersistentWords{
    "PersistentTimeSeries breakpoint count, length, and data length must match",
    "PersistentTimeSeries breakpoints must be strictly increasing",
    "PersistentTimeSeries breakpoint {}"};

// Checks counts, then order, then precision, so a series with several faults reports them in that
// order. An empty axis with length 0 and no array steps passes all three.
Result<void> check_explicit_axis(const std::vector<Timestamp>& timestamps, std::uint64_t length,
                                 const TypedArray& data, const ExplicitAxisWords& words) {
  // All three counts must be equal, for example 5 timestamps, length 5 and shape [5, 3]. A
  // zero-dimensional array has no leading extent to compare, so it fits only an empty axis.
  const bool counts_agree =
      data.ndim() >= 1 ? (timestamps.size() == length && length == data.shape()[0])
                       : (timestamps.empty() && length == 0);
  if (!counts_agree) return fail(CoreError::invalid(std::string(words.count_message)));
  // Starting at 1 lets an axis of zero or one instant pass. Equal neighbours are refused as well
  // as falling ones, and resolve_explicit in windows.cpp depends on this because it finds a start
  // by binary search.
  for (std::size_t i = 1; i < timestamps.size(); ++i) {
    if (!(timestamps[i - 1] < timestamps[i])) {
      return fail(CoreError::invalid(std::string(words.order_message)));
    }
  }
  for (std::size_t i = 0; i < timestamps.size(); ++i) {
    // The label is picked at run time, so fmt cannot check it while compiling and needs
    // fmt::runtime. Each label must therefore keep a single placeholder that accepts the position.
    KB_TRY_VOID(check_whole_millis(fmt::format(fmt::runtime(words.label), i), timestamps[i]));
  }
  return {};
}

// The unit depends on the period: at least one month, or at least one whole millisecond. Zero and
// negative periods fail either way.
bool is_positive_resolution(const Period& p) {
  return p.is_months() ? p.month_count() >= 1 : p.whole_millis() >= 1;
}

// The rows common to all kinds: owner, kind, descriptors, features, hash and
// element shape.
TimeSeriesMetadata base_row(const AddItem& item, const SeriesDescriptors& series,
                            const TypedArray& data, const ContentHash& data_hash) {
  // Length, timestamps, resolution and the forecast fields stay unset, since they depend on the
  // kind and the caller fills them in. Descriptors are copied, not moved, because the series
  // reference points into an item that is still in use.
  TimeSeriesMetadata row;
  row.owner_id = item.owner_id;
  row.owner_type = item.owner_type;
  row.owner_category = item.owner_category;
  row.time_series_type = time_series_type_of(item.time_series);
  row.name = series.name;
  row.element_type = series.element_type;
  row.units = series.units;
  row.quantity_kind = series.quantity_kind;
  row.unit_system = series.unit_system;
  row.component_field = series.component_field;
  row.application_data = series.application_data;
  row.time_reference = series.time_reference;
  row.features = item.features;
  row.data_hash = data_hash;
  // Only the first axis is dropped, whatever the kind. Shape [24, 3, 2] records [3, 2], and a
  // one-dimensional array leaves element_shape empty.
  if (data.ndim() > 1) row.element_shape.assign(data.shape().begin() + 1, data.shape().end());
  return row;
}

// Reads the length from the array's first axis, so it must run before f.data is moved away. That
// axis is the horizon step count for Deterministic, but the percentile or scenario count for the
// other two kinds.
void set_forecast_row(TimeSeriesMetadata& row, const ForecastFields& f) {
  row.length = first_extent(f.data);
  row.initial_timestamp = f.initial_timestamp;
  row.resolution = f.resolution;
  row.horizon = f.horizon;
  row.interval = f.interval;
  row.count = f.count;
}

// The shape-prefix check reports IntegrityError for stored arrays; on an
// add the same finding is the caller's fault.
CoreError integrity_as_invalid(const CoreError& e) {
  // The message text is kept and only the category changes. Errors of another category pass
  // through untouched.
  if (const auto* i = e.get_if<error::IntegrityError>()) return CoreError::invalid(i->text);
  return e;
}

// Steps 7 (forecast part) and 8: parameters, window shape and the layout
// prefix [leading..., H, count].
template <class Forecast>
Result<void> check_forecast(const Forecast& f, TimeSeriesType kind,
                            std::optional<std::uint64_t> leading) {
  // The forecast's own validation comes before the horizon is divided into steps, and the shape is
  // compared last because it needs that step count. Failures from the first two arrive as plain
  // errors and are wrapped as invalid input here.
  const std::string label(kind.name());
  KB_TRY_VOID(check_whole_millis(label + " initial_timestamp", f.initial_timestamp));
  if (auto ok = f.validate(); !ok) return fail(CoreError::invalid(std::move(ok).error()));
  auto h = steps_in_span(f.horizon, f.resolution);
  if (!h) return fail(CoreError::invalid(std::move(h).error()));
  std::vector<std::uint64_t> expected;
  // Deterministic passes no leading extent. With 24 horizon steps and 7 windows it expects [24,
  // 7], while 3 percentiles make that [3, 24, 7].
  if (leading) expected.push_back(*leading);
  expected.push_back(*h);
  expected.push_back(f.count);
  // Only the prefix is compared, so element dimensions may follow it: [24, 7, 2] satisfies [24,
  // 7].
  if (auto ok = check_shape_prefix(label, f.data.shape(), expected); !ok) {
    return fail(integrity_as_invalid(ok.error()));
  }
  return {};
}

}  // namespace

std::size_t layout_axes_of(TimeSeriesType kind) {
  // These counts must match the prefix lengths that check_forecast builds, two for Deterministic
  // and three with a leading extent. Axes past the count are treated as element dimensions by the
  // zero-width check.
  switch (kind) {
    case TimeSeriesType::SingleTimeSeries:
    case TimeSeriesType::NonSequentialTimeSeries:
    case TimeSeriesType::PersistentTimeSeries:
      return 1;
    case TimeSeriesType::Deterministic:
    case TimeSeriesType::DeterministicSingleTimeSeries:
      return 2;
    case TimeSeriesType::Probabilistic:
    case TimeSeriesType::Scenarios:
      return 3;
  }
  // Reached only by a value that matches none of the cases, which is then treated as having a
  // single time axis.
  return 1;
}

CoreError leap_second_error(std::string_view subject, std::string_view instant_text) {
  return CoreError::invalid(fmt::format(
      "{} {} is a leap second; the store records instants as unix milliseconds, which cannot "
      "express one \u2014 it would be stored as the following second, and two series a leap "
      "second apart would share one stored timestamp. Use the second before or after it.",
      subject, instant_text));
}

Result<void> check_whole_millis(std::string_view subject, Timestamp instant) {
  // A nanosecond part of a full second or more marks a leap second. This test must come first,
  // because 1'000'000'000 is a multiple of 1'000'000 and would pass the next one as a whole
  // millisecond.
  if (instant.subsec_nanos() >= 1'000'000'000u) {
    return fail(leap_second_error(subject, timestamp_message_text(instant)));
  }
  // A part of 2'000'000 ns is exactly 2 ms and passes, while 1'500'000 ns leaves a remainder of
  // 500'000 and is refused rather than rounded.
  if (instant.subsec_nanos() % 1'000'000u != 0) {
    return fail(CoreError::invalid(fmt::format(
        "{} {} is finer than a millisecond; the store records instants to the millisecond, as "
        "it does periods. Truncate to a whole millisecond, or scale the unit and record it in "
        "`units`.",
        subject, instant)));
  }
  return {};
}

Result<void> check_shape_prefix(std::string_view label, std::span<const std::uint64_t> shape,
                                std::span<const std::uint64_t> expected) {
  // Comparing the sizes first is what lets the loop below index shape by positions of expected. A
  // longer shape is accepted.
  if (shape.size() < expected.size()) {
    return fail(CoreError::integrity(
        fmt::format("{}: stored shape {} has fewer dims than expected prefix {}", label,
                    format_shape(shape), format_shape(expected))));
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Stops at the first difference: [24, 8, 3] against [24, 7] reports dim 1, expected 7, got 8.
    if (shape[i] != expected[i]) {
      return fail(CoreError::integrity(
          fmt::format("{}: stored shape {} mismatch at dim {}: expected {}, got {}", label,
                      format_shape(shape), i, expected[i], shape[i])));
    }
  }
  return {};
}

// The item is taken by value so that its array and timestamps can be moved into the result. Both
// series and data below are references into it, so data must not be read once the second switch
// has moved the array.
Result<PreparedAdd> validate_series_for_add(AddItem item, std::optional<ContentHash> data_hash) {
  const TimeSeriesType kind = time_series_type_of(item.time_series);
  const std::size_t axes = layout_axes_of(kind);
  const SeriesDescriptors& series = descriptors_of(item.time_series);
  const TypedArray& data = data_of(item.time_series);

  // 1-3: features, element type, time reference.
  KB_TRY_VOID(validate_features(item.features));
  KB_TRY_VOID(TypedArray::check_element_type(series.element_type, data, axes));
  if (series.time_reference) KB_TRY_VOID(series.time_reference->validate());

  // 4: calendar periods on zoned series.
  if (const auto* s = std::get_if<SingleTimeSeries>(&item.time_series)) {
    // Kinds with explicit timestamps have no period and match neither branch, so they skip this
    // step.
    KB_TRY_VOID(check_calendar_period(series, s->resolution, "resolution"));
  } else if (kind == TimeSeriesType::Deterministic || kind == TimeSeriesType::Probabilistic ||
             kind == TimeSeriesType::Scenarios) {
    // The explicit reference return type avoids copying the forecast along with its array. It also
    // gives the three forecast types one common view of their shared fields.
    const ForecastFields& f = std::visit(
        [](const auto& v) -> const ForecastFields& {
          // std::visit compiles this lambda for every alternative of the variant, and the
          // non-forecast types have no ForecastFields base to bind to. The static object gives the
          // other branch a reference that outlives the call.
          if constexpr (std::is_base_of_v<ForecastFields, std::decay_t<decltype(v)>>) {
            return v;
          } else {
            // Unreachable: the kind was checked above.
            static const ForecastFields none;
            return none;
          }
        },
        item.time_series);
    KB_TRY_VOID(check_calendar_period(series, f.resolution, "resolution"));
    // The interval is checked separately because it can break the rule alone: hourly resolution
    // with a 24-hour interval passes the line above and is refused here for a zone.
    KB_TRY_VOID(check_calendar_period(series, f.interval, "interval"));
  }

  // 5: array consistency.
  if (auto ok = data.check_shape(); !ok) {
    return fail(CoreError::invalid(fmt::format("{}: {}", kind.name(), ok.error())));
  }

  // 6: element dimensions.
  for (std::size_t i = axes; i < data.ndim(); ++i) {
    if (data.shape()[i] == 0) {
      return fail(CoreError::invalid(fmt::format(
          "{}: array shape {} has a zero-width element dimension; every dimension after the {} "
          "layout axes must be at least 1",
          kind.name(), format_shape(data.shape()), axes)));
    }
  }

  // 7 and 8: the kind's own rules.
  std::optional<ContentHash> timestamps_hash;
  // This switch only reads the item. Moving anything out here would leave the hash and row steps
  // below with an emptied array.
  switch (kind) {
    case TimeSeriesType::SingleTimeSeries: {
      const auto& s = std::get<SingleTimeSeries>(item.time_series);
      KB_TRY_VOID(check_whole_millis("SingleTimeSeries initial_timestamp", s.initial_timestamp));
      // The declared length is copied into the row later, so it has to agree with the array first.
      // Zero matches an array with no steps.
      if (s.length != first_extent(s.data)) {
        return fail(CoreError::invalid(
            fmt::format("SingleTimeSeries declares length {} but its array holds {} time steps",
                        s.length, first_extent(s.data))));
      }
      if (!is_positive_resolution(s.resolution)) {
        return fail(CoreError::invalid(
            fmt::format("SingleTimeSeries resolution {} is not a positive whole number of "
                        "milliseconds; the store cannot represent it",
                        s.resolution.to_iso8601())));
      }
      break;
    }
    case TimeSeriesType::NonSequentialTimeSeries: {
      const auto& s = std::get<NonSequentialTimeSeries>(item.time_series);
      KB_TRY_VOID(check_explicit_axis(s.timestamps, s.length, s.data, kNonSequentialWords));
      break;
    }
    case TimeSeriesType::PersistentTimeSeries: {
      const auto& s = std::get<PersistentTimeSeries>(item.time_series);
      KB_TRY_VOID(check_explicit_axis(s.timestamps, s.length, s.data, kPersistentWords));
      break;
    }
    case TimeSeriesType::Deterministic:
      KB_TRY_VOID(check_forecast(std::get<Deterministic>(item.time_series), kind, std::nullopt));
      break;
    case TimeSeriesType::Probabilistic: {
      const auto& f = std::get<Probabilistic>(item.time_series);
      // The number of percentiles must equal the array's first extent, so each percentile has its
      // own slice.
      KB_TRY_VOID(check_forecast(f, kind, f.percentiles.size()));
      break;
    }
    case TimeSeriesType::Scenarios: {
      const auto& f = std::get<Scenarios>(item.time_series);
      KB_TRY_VOID(check_forecast(f, kind, f.scenario_count));
      break;
    }
    // Returning here means the matching case in the second switch is never reached.
    case TimeSeriesType::DeterministicSingleTimeSeries:
      return fail(CoreError::invalid(
          "a DeterministicSingleTimeSeries is derived from a stored SingleTimeSeries and cannot "
          "be added"));
  }

  // 9 and 10: hashes, row, layout and timeline.
  PreparedAdd out;
  // Must run while data still holds the array. A hash given by the caller is used as it is,
  // without hashing again.
  out.data_hash = data_hash ? *data_hash : hash_typed_array(data);
  out.row = base_row(item, series, data, out.data_hash);
  switch (kind) {
    case TimeSeriesType::SingleTimeSeries: {
      // Bound as non-const, unlike in the checks above, so that the array can be moved instead of
      // copied.
      auto& s = std::get<SingleTimeSeries>(item.time_series);
      out.row.length = s.length;
      out.row.initial_timestamp = s.initial_timestamp;
      out.row.resolution = s.resolution;
      out.timeline = Spacing::regular(s.resolution);
      out.data = std::move(s.data);
      break;
    }
    case TimeSeriesType::NonSequentialTimeSeries:
    case TimeSeriesType::PersistentTimeSeries: {
      auto take = [&](auto& s) {
        // The hash is taken before the vector is moved into the row on the lines below; afterwards
        // there would be nothing left to hash.
        timestamps_hash = timestamps_content_hash(s.timestamps);
        out.row.length = s.length;
        out.row.timestamps = std::move(s.timestamps);
        out.data = std::move(s.data);
      };
      if (kind == TimeSeriesType::NonSequentialTimeSeries) {
        take(std::get<NonSequentialTimeSeries>(item.time_series));
      } else {
        take(std::get<PersistentTimeSeries>(item.time_series));
      }
      // take has just set the hash for either kind, so the dereference always finds a value. The
      // same hash then serves as the timeline and as its own field.
      out.timeline = Spacing::irregular(*timestamps_hash);
      out.timestamps_hash = timestamps_hash;
      break;
    }
    case TimeSeriesType::Deterministic: {
      auto& f = std::get<Deterministic>(item.time_series);
      // Has to precede the move of f.data, since it reads the array's first extent.
      set_forecast_row(out.row, f);
      out.timeline = Spacing::regular(f.resolution);
      out.data = std::move(f.data);
      break;
    }
    case TimeSeriesType::Probabilistic: {
      auto& f = std::get<Probabilistic>(item.time_series);
      set_forecast_row(out.row, f);
      out.row.percentiles = f.percentiles;
      out.timeline = Spacing::regular(f.resolution);
      out.data = std::move(f.data);
      break;
    }
    case TimeSeriesType::Scenarios: {
      auto& f = std::get<Scenarios>(item.time_series);
      // The scenario count gets no field of its own here: check_forecast has matched it to the
      // first extent, which this call stores as the row's length.
      set_forecast_row(out.row, f);
      out.timeline = Spacing::regular(f.resolution);
      out.data = std::move(f.data);
      break;
    }
    case TimeSeriesType::DeterministicSingleTimeSeries:
      break;
  }
  out.layout = layout_for_kind(kind);
  // 11: instants the catalog holds, checked here as well as by the row
  // writer so that a refused batch writes no array either.
  KB_TRY_VOID(check_row_instants(out.row));
  return out;
}

}  // namespace kestrelbay
