/*
 * Turns catalog rows into complete values by joining them with the arrays and timestamp vectors
 * the storage backend holds. The listing functions query the catalog and attach timestamp vectors
 * through the catalog's shared TimestampCache. hydrate_series then takes one such row, checks the
 * range against its time reference and passes it to the reader for its kind, which validates the
 * row, reads the array and cuts it to the range. Series with explicit timestamps must have their
 * vector attached first, since their reader takes it from the row and does not load it. Stored
 * data that contradicts its row is generally reported as an integrity error, a bad range as an
 * invalid argument.
 */
#include "store/hydrate.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "storage/common/backend_support.hpp"
#include "store/validate.hpp"
#include "store/windows.hpp"
#include "types/text.hpp"

namespace kestrelbay {

// Looks in the cache first and stores what the backend returns under the same hash. A failed read
// returns before the insert, so the next call asks the backend again.
Result<std::vector<Timestamp>> cached_timestamps(Catalog& catalog, StorageBackend& backend,
                                                 const ContentHash& hash) {
  TimestampCache& cache = catalog.timestamp_cache();
  if (auto hit = cache.lookup(hash)) return std::move(*hit);
  std::vector<Timestamp> vector = KB_TRY(backend.get_timestamps(hash));
  cache.insert(hash, vector);
  return vector;
}

Result<QueryResult> query_rows_with_timestamps(Catalog& catalog, StorageBackend* backend,
                                               const ListFilter& filter) {
  QueryResult result = KB_TRY(catalog.query_rows(filter));
  // Without a backend the rows come back with their timestamp hashes but no vectors attached, and
  // a vector that is absent from storage goes unnoticed.
  if (backend == nullptr) return result;

  TimestampCache& cache = catalog.timestamp_cache();
  // Collects the vectors for this one call, so rows sharing a hash cost one lookup and the rows
  // below are filled from here, not from the cache.
  std::unordered_map<ContentHash, std::vector<Timestamp>> loaded;
  for (const ContentHash& h : result.row_timestamps) {
    // A vector the backend lacks is asked for again by the next row naming it.
    if (loaded.contains(h)) continue;
    if (auto hit = cache.lookup(h)) {
      loaded.emplace(h, std::move(*hit));
      continue;
    }
    auto got = backend->get_timestamps(h);
    if (!got) {
      // Only a surviving row that names the vector makes its absence an error.
      if (got.error().kind() == CoreError::Kind::NotFound) continue;
      return fail(std::move(got).error());
    }
    // The cache gets a copy because the vector itself is moved into the local map on the next
    // line; the order of the two lines matters.
    cache.insert(h, *got);
    loaded.emplace(h, std::move(*got));
  }
  for (RowEntry& entry : result.entries) {
    if (!entry.timestamps_hash) continue;
    auto it = loaded.find(*entry.timestamps_hash);
    // A NotFound skipped above becomes an error here, because a row that is part of the result
    // still names the vector.
    if (it == loaded.end()) {
      return fail(CoreError::integrity(fmt::format(
          "association '{}' (owner {}) references timestamp vector {}, which the store does not hold",
          entry.metadata.name, entry.metadata.owner_id, hash_hex(*entry.timestamps_hash))));
    }
    // This is a copy, not a move: several rows can name one vector, and moving it would leave the
    // later ones empty.
    entry.metadata.timestamps = it->second;
  }
  return result;
}

Result<std::vector<TimeSeriesMetadata>> list_with_timestamps(Catalog& catalog, StorageBackend* backend,
                                                             const ListFilter& filter) {
  QueryResult result = KB_TRY(query_rows_with_timestamps(catalog, backend, filter));
  std::vector<TimeSeriesMetadata> out;
  out.reserve(result.entries.size());
  for (RowEntry& e : result.entries) out.push_back(std::move(e.metadata));
  return out;
}

// An unknown id gives an empty optional and not an error, so callers such as copy_time_series
// decide themselves what a missing row means.
Result<std::optional<TimeSeriesMetadata>> get_with_timestamps(Catalog& catalog, StorageBackend* backend,
                                                              std::int64_t id) {
  std::vector<TimeSeriesMetadata> rows = KB_TRY(list_with_timestamps(catalog, backend, id_filter(id)));
  if (rows.empty()) return std::optional<TimeSeriesMetadata>();
  return std::optional<TimeSeriesMetadata>(std::move(rows.back()));
}

// Returns each row with an index into a list of distinct time axes, so series on the same axis
// share one vector instead of each holding a copy. It needs every matching row to name a vector
// and fails on the first one that does not.
Result<StaticReaderRows> static_reader_rows(Catalog& catalog, StorageBackend& backend, const ListFilter& filter) {
  QueryResult result = KB_TRY(catalog.query_rows(filter));
  std::unordered_map<ContentHash, std::size_t> axis_of;
  for (std::size_t i = 0; i < result.distinct_timestamps.size(); ++i) {
    axis_of.emplace(result.distinct_timestamps[i], i);
  }
  StaticReaderRows out;
  out.rows.reserve(result.entries.size());
  for (RowEntry& e : result.entries) {
    if (!e.timestamps_hash) {
      return fail(CoreError::integrity(
          fmt::format("association '{}' (owner {}) is a {} but references no timestamp vector", e.metadata.name,
                      e.metadata.owner_id, e.metadata.time_series_type.name())));
    }
    // Relies on the query listing the hash of every returned row among its distinct timestamps;
    // at() would throw for one that is absent.
    const std::size_t axis = axis_of.at(*e.timestamps_hash);
    out.rows.emplace_back(std::move(e.metadata), axis);
  }
  out.axes.reserve(result.distinct_timestamps.size());
  for (const ContentHash& h : result.distinct_timestamps) {
    // The axes are appended in the order in which axis_of numbered them, which is what makes the
    // indices stored in the rows valid.
    out.axes.push_back(KB_TRY(cached_timestamps(catalog, backend, h)));
  }
  return out;
}

namespace {

// Takes the whole Result so that callers can pass a listing straight in and its error comes out
// unchanged. The chosen field is moved out of each row, which is fine because the rows are owned
// here and dropped afterwards.
Result<std::vector<std::string>> sorted_unique(Result<std::vector<TimeSeriesMetadata>> rows,
                                               std::string TimeSeriesMetadata::*field) {
  if (!rows) return fail(std::move(rows).error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (TimeSeriesMetadata& m : *rows) out.push_back(std::move(m.*field));
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(out.begin(), out.end());
  // std::unique removes only neighbouring duplicates, so it has to follow the sort.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Result<std::vector<std::string>> list_names(Catalog& catalog, StorageBackend* backend, const ListFilter& filter) {
  return sorted_unique(list_with_timestamps(catalog, backend, filter.for_catalog()), &TimeSeriesMetadata::name);
}

Result<std::vector<std::string>> list_owner_types(Catalog& catalog, StorageBackend* backend,
                                                  const ListFilter& filter) {
  return sorted_unique(list_with_timestamps(catalog, backend, filter.for_catalog()),
                       &TimeSeriesMetadata::owner_type);
}
namespace {

CoreError missing(std::string_view who, std::string_view what) {
  return CoreError::integrity(fmt::format("{} missing {}", who, what));
}

// An array without dimensions has no first axis to read and counts as holding zero rows.
std::uint64_t first_extent(const TypedArray& data) {
  return data.ndim() == 0 ? 0 : data.shape()[0];
}

// The number of timestamps strictly before `t`.
std::size_t lower_bound_index(const std::vector<Timestamp>& ts, Timestamp t) {
  return static_cast<std::size_t>(std::lower_bound(ts.begin(), ts.end(), t) - ts.begin());
}

// Without a range the whole array is read. With one, the half-open range is converted to step
// numbers, and only those rows are requested from the backend.
Result<TimeSeriesValue> hydrate_single(StorageBackend& backend, const TimeSeriesMetadata& row,
                                       const std::optional<TimeRange>& range) {
  if (!row.initial_timestamp) return fail(missing("SingleTimeSeries", "initial_timestamp"));
  if (!row.resolution) return fail(missing("SingleTimeSeries", "resolution"));
  if (!row.length) return fail(missing("SingleTimeSeries", "length"));
  const Dtype dtype = read_dtype_of(row);
  if (!range) {
    return TimeSeriesValue(
        KB_TRY(single_from_row(row, KB_TRY(backend.get_array(row.data_hash, dtype)))));
  }
  if (range->end < range->start) return fail(CoreError::invalid("end < start"));
  const Period& resolution = *row.resolution;
  // A resolution of zero or less cannot be used to count steps, so it is refused before the step
  // arithmetic below.
  const bool positive = resolution.is_months() ? resolution.month_count() > 0
                                               : resolution.whole_millis() > 0;
  if (!positive) return fail(CoreError::invalid("resolution must be positive"));
  const Timestamp initial = *row.initial_timestamp;
  const std::uint64_t length = *row.length;
  // The step in force at the start, through the last step before the end.
  const std::uint64_t first = std::min(
      static_cast<std::uint64_t>(resolution.steps_between(initial, range->start)), length);
  // Hourly data from 00:00 with 10 values and the range 02:30 to 05:00 gives first 2 and end 5, so
  // the steps at 02:00, 03:00 and 04:00 are returned. Both bounds are capped at the length, and
  // end is never below first, so a range past the series yields an empty slice and end - first
  // cannot wrap.
  const std::uint64_t end = std::max(
      first,
      std::min(static_cast<std::uint64_t>(resolution.steps_to_cover(initial, range->end)), length));
  // Runs before the read because the slice is described by a new start and the same resolution.
  // With month steps, counting from the new start may give other dates than the source had.
  KB_TRY_VOID(check_slice_reanchors(resolution, initial, first, end - first, row.name, "timestep"));
  TypedArray data = KB_TRY(backend.get_slice(row.data_hash, dtype, first, end));
  // The slice starts on a step of the original grid, not at the requested start: in the example
  // above at 02:00, not 02:30.
  auto sliced_initial = add_steps_unsigned(resolution, initial, first);
  if (!sliced_initial) return fail(CoreError::integrity("sliced initial overflow"));

  SingleTimeSeries value;
  value.initial_timestamp = *sliced_initial;
  value.resolution = resolution;
  value.length = end - first;
  value.data = std::move(data);
  set_common_fields(value, row);
  return TimeSeriesValue(std::move(value));
}

// Serves both kinds with explicit timestamps. They differ in how a range picks its first row: one
// takes the timestamps inside the range, the other also needs the value already in force when the
// range starts.
Result<TimeSeriesValue> hydrate_explicit(StorageBackend& backend, const TimeSeriesMetadata& row,
                                         const std::optional<TimeRange>& range) {
  const bool persistent = row.time_series_type == TimeSeriesType::PersistentTimeSeries;
  const std::string_view kind = row.time_series_type.name();
  const std::string_view unit = persistent ? "breakpoints" : "timestamps";
  if (!row.timestamps) return fail(missing(kind, unit));
  if (!row.length) return fail(missing(kind, "length"));
  const std::vector<Timestamp>& ts = *row.timestamps;
  // Positions found in the vector are used as row numbers in the array, so its size has to agree
  // with the recorded length before anything is cut.
  if (ts.size() != *row.length) {
    return fail(CoreError::integrity(
        fmt::format("{} has {} {} but length {}", kind, ts.size(), unit, *row.length)));
  }
  const Dtype dtype = read_dtype_of(row);

  TypedArray data;
  std::vector<Timestamp> kept;
  if (!range) {
    data = KB_TRY(backend.get_array(row.data_hash, dtype));
    kept = ts;
  } else {
    if (range->end < range->start) return fail(CoreError::invalid("end < start"));
    std::size_t first = 0;
    std::size_t end = 0;
    if (!persistent) {
      // For timestamps 10, 20, 30 and the range 15 to 30, first is 1 and end is 2, so only 20 is
      // kept. The start is inclusive and the end exclusive.
      first = lower_bound_index(ts, range->start);
      end = lower_bound_index(ts, range->end);
    } else if (range->start == range->end) {
      // An empty range selects nothing, so it is answered before the search for a value in force
      // and does not fail even when it lies ahead of the first breakpoint.
      first = end = lower_bound_index(ts, range->start);
    } else {
      // The breakpoint in force at the start keeps its own timestamp.
      const auto later = std::upper_bound(ts.begin(), ts.end(), range->start);
      // No breakpoint lies at or before the start. The test also keeps the subtraction below from
      // going under zero, and it covers an empty vector, for which the message prints a
      // placeholder.
      if (later == ts.begin()) {
        return fail(CoreError::invalid(fmt::format(
            "PersistentTimeSeries {} on owner {} has no value at the range start {}: it is "
            "before the first breakpoint {}, where a step function is undefined",
            row.name, row.owner_id, range->start,
            ts.empty() ? std::string("<none>") : timestamp_message_text(ts.front()))));
      }
      // For breakpoints 10, 20, 30 and the range 25 to 30, upper_bound stops at index 2, so first
      // is 1 and end is 2: the value set at 20 is returned. Because that breakpoint is at or
      // before the start and the start is before the end, at least one row is kept.
      first = static_cast<std::size_t>(later - ts.begin()) - 1;
      end = lower_bound_index(ts, range->end);
    }
    data = KB_TRY(backend.get_slice(row.data_hash, dtype, first, end));
    kept.assign(ts.begin() + static_cast<std::ptrdiff_t>(first),
                ts.begin() + static_cast<std::ptrdiff_t>(end));
  }

  // Both kinds are built through this constructor so that they get the same validation; a failure
  // concerns stored data and is reported as an integrity error. The persistent value below takes
  // over the validated parts.
  auto built = NonSequentialTimeSeries::create(std::move(kept), std::move(data), row.name);
  if (!built) return fail(CoreError::integrity(fmt::format("{}: {}", kind, built.error())));
  if (!persistent) {
    set_common_fields(*built, row);
    return TimeSeriesValue(std::move(*built));
  }
  PersistentTimeSeries value;
  value.timestamps = std::move(built->timestamps);
  value.data = std::move(built->data);
  value.length = built->length;
  set_common_fields(value, row);
  return TimeSeriesValue(std::move(value));
}

// The fields every stored forecast needs, checked in their fixed order.
struct ForecastColumns {
  Timestamp initial;
  Period resolution;
  Period horizon;
  Period interval;
  std::uint64_t count = 0;
};

// Once this succeeds, the callers can use the columns without testing each optional again. The
// error names the first missing column together with the row's kind.
Result<ForecastColumns> require_forecast_columns(const TimeSeriesMetadata& row) {
  const std::string_view kind = row.time_series_type.name();
  if (!row.initial_timestamp) return fail(missing(kind, "initial_timestamp"));
  if (!row.resolution) return fail(missing(kind, "resolution"));
  if (!row.horizon) return fail(missing(kind, "horizon"));
  if (!row.interval) return fail(missing(kind, "interval"));
  if (!row.count) return fail(missing(kind, "count"));
  return ForecastColumns{*row.initial_timestamp, *row.resolution, *row.horizon, *row.interval,
                         *row.count};
}

// The same division refuses a caller's argument during planning, but here both periods come from a
// stored row, so a remainder is an integrity error.
Result<std::uint64_t> horizon_steps(const ForecastColumns& c) {
  auto h = steps_in_span(c.horizon, c.resolution);
  if (!h) return fail(CoreError::integrity(std::move(h).error()));
  return *h;
}

// Windows [first, end) along `axis`, every other axis whole.
Result<TypedArray> slice_windows(const TypedArray& array, std::size_t axis, std::uint64_t first,
                                 std::uint64_t end) {
  ByteBuffer bytes;
  KB_TRY_VOID(extract_window_block(array, axis, first, end - first, bytes));
  std::vector<std::uint64_t> shape = array.shape();
  // Only the extent of the window axis changes; it must equal the number of windows extracted, or
  // the bytes would not match the shape.
  shape[axis] = end - first;
  auto built = TypedArray::create(array.dtype(), std::move(shape), std::move(bytes));
  if (!built) return fail(CoreError::integrity(std::move(built).error()));
  return std::move(*built);
}

// Reads the full array, checks its leading dimensions against the row and then cuts out the
// windows the range selects. The expected layout is steps by windows, with a leading percentile or
// scenario axis for the two kinds that have one; trailing dimensions belong to the element.
Result<TimeSeriesValue> hydrate_forecast(StorageBackend& backend, const TimeSeriesMetadata& row,
                                         const std::optional<TimeRange>& range) {
  const TimeSeriesType kind = row.time_series_type;
  const std::string label(kind.name());
  TypedArray data = KB_TRY(backend.get_array(row.data_hash, read_dtype_of(row)));
  const ForecastColumns c = KB_TRY(require_forecast_columns(row));
  if (kind == TimeSeriesType::Probabilistic && !row.percentiles) {
    return fail(CoreError::integrity("Probabilistic missing percentiles"));
  }
  const std::uint64_t h = KB_TRY(horizon_steps(c));
  std::vector<std::uint64_t> expected;
  // Windows are on axis 1 behind the steps. A leading percentile or scenario axis moves them to
  // axis 2.
  std::size_t window_axis = 1;
  if (kind == TimeSeriesType::Probabilistic) {
    expected.push_back(row.percentiles->size());
    window_axis = 2;
  } else if (kind == TimeSeriesType::Scenarios) {
    // The scenario count is not taken from the row but from the first dimension of the array, so
    // the array must be known to have one before it is read.
    if (data.ndim() < 3) {
      return fail(CoreError::integrity(fmt::format(
          "Scenarios: stored shape {} must have at least 3 dims", format_shape(data.shape()))));
    }
    expected.push_back(data.shape()[0]);
    window_axis = 2;
  }
  expected.push_back(h);
  expected.push_back(c.count);
  // This must come before the slicing, which indexes the window axis and assumes it holds c.count
  // windows.
  KB_TRY_VOID(check_shape_prefix(label, data.shape(), expected));

  const WindowSelection sel =
      KB_TRY(forecast_windows_in_range(c.initial, c.interval, c.count, range, row.name));
  // When every window is selected, the array is used as it was read and the copy made by
  // slice_windows is avoided.
  if (sel.first != 0 || sel.end != c.count) {
    data = KB_TRY(slice_windows(data, window_axis, sel.first, sel.end));
  }
  const std::uint64_t n = sel.end - sel.first;

  // The three create functions return different types, so a generic lambda gives them one ending:
  // an error becomes an integrity error, and the descriptors are set only on a value that was
  // built.
  auto finish = [&](auto built) -> Result<TimeSeriesValue> {
    if (!built) return fail(CoreError::integrity(std::move(built).error()));
    set_common_fields(*built, row);
    return TimeSeriesValue(std::move(*built));
  };
  switch (kind) {
    case TimeSeriesType::Deterministic:
      return finish(Deterministic::create(sel.first_start, c.resolution, c.horizon, c.interval, n,
                                          std::move(data), row.name));
    case TimeSeriesType::Probabilistic:
      return finish(Probabilistic::create(sel.first_start, c.resolution, c.horizon, c.interval, n,
                                          *row.percentiles, std::move(data), row.name));
    default:
      // The first expected extent is the scenario count pushed above. hydrate_series sends only
      // three kinds here, so the default case stands for Scenarios.
      return finish(Scenarios::create(sel.first_start, c.resolution, c.horizon, c.interval, n,
                                      expected.front(), std::move(data), row.name));
  }
}

// Builds the windows of a derived forecast from the static series it refers to and returns them as
// an ordinary Deterministic value. Windows overlap when the interval is shorter than the horizon,
// and the shared stored rows are then copied into each of them.
Result<TimeSeriesValue> hydrate_derived(StorageBackend& backend, const TimeSeriesMetadata& row,
                                        const std::optional<TimeRange>& range) {
  const TypedArray source = KB_TRY(backend.get_array(row.data_hash, read_dtype_of(row)));
  const ForecastColumns c = KB_TRY(require_forecast_columns(row));
  const std::uint64_t h = KB_TRY(horizon_steps(c));

  std::uint64_t interval_steps = 0;
  // A single window with a zero interval has no distance to a next window, so interval_steps stays
  // 0. Any other combination needs an interval that is a whole number of steps.
  if (!(c.count == 1 && is_zero_period(c.interval))) {
    auto steps = c.resolution.steps_in(c.interval);
    if (!steps) {
      return fail(CoreError::integrity(fmt::format(
          "DeterministicSingleTimeSeries: interval ({}) is not an integer multiple of resolution "
          "({})",
          c.interval.to_iso8601(), c.resolution.to_iso8601())));
    }
    interval_steps = static_cast<std::uint64_t>(*steps);
  }
  const std::uint64_t total_len = first_extent(source);
  std::uint64_t needed = 0;
  const std::uint64_t earlier = c.count == 0 ? 0 : c.count - 1;
  // The last window ends at the highest row needed. With 365 windows, an interval of 24 steps and
  // a horizon of 24 that is 364 * 24 + 24 = 8760 rows. A count of zero uses 0 earlier windows, so
  // the subtraction does not wrap.
  if (__builtin_mul_overflow(earlier, interval_steps, &needed) ||
      __builtin_add_overflow(needed, h, &needed)) {
    return fail(CoreError::invalid(fmt::format(
        "DeterministicSingleTimeSeries: (count-1)*interval_steps+H overflows for count {}, "
        "interval_steps {} and H = {}",
        c.count, interval_steps, h)));
  }
  // This bound keeps each stored_row computed in the copy loop inside the source array, since the
  // range can only select windows among the c.count ones checked here.
  if (needed > total_len) {
    return fail(CoreError::integrity(fmt::format(
        "DeterministicSingleTimeSeries: (count-1)*interval_steps+H = {} exceeds total_len = {}",
        needed, total_len)));
  }

  const WindowSelection sel =
      KB_TRY(forecast_windows_in_range(c.initial, c.interval, c.count, range, row.name));
  const std::uint64_t n = sel.end - sel.first;

  // Gather window i, step k from stored row (first + i) * interval_steps + k.
  std::vector<std::uint64_t> elem(source.shape().begin() + (source.ndim() > 0 ? 1 : 0),
                                  source.shape().end());
  std::uint64_t row_bytes = source.dtype().size();
  for (std::uint64_t e : elem) {
    // UINT64_MAX marks an overflow and is tested below. A later extent of 0 still brings the
    // product back to 0, which is right because such an element holds no bytes.
    if (__builtin_mul_overflow(row_bytes, e, &row_bytes)) row_bytes = UINT64_MAX;
  }
  std::uint64_t total_bytes = 0;
  // The size is multiplied out with overflow checks before the allocation, since a wrapped product
  // would give a buffer too small for the copy loop.
  if (row_bytes == UINT64_MAX || __builtin_mul_overflow(h, n, &total_bytes) ||
      __builtin_mul_overflow(total_bytes, row_bytes, &total_bytes) ||
      total_bytes > std::vector<std::uint8_t>().max_size()) {
    return fail(CoreError::invalid(fmt::format(
        "DeterministicSingleTimeSeries '{}': {} windows of {} steps need more bytes than memory "
        "can hold",
        row.name, n, h)));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(total_bytes), 0);
  const std::uint8_t* src = source.bytes().data();
  // Elements with a zero extent have nothing to copy, and the source pointer may then be null,
  // which memcpy does not accept even for zero bytes.
  if (row_bytes > 0) {
    for (std::uint64_t k = 0; k < h; ++k) {
      for (std::uint64_t i = 0; i < n; ++i) {
        // With sel.first 2, an interval of 24 steps, i = 1 and k = 5, the stored row is 3 * 24 + 5
        // = 77. With n = 3 it goes to position 5 * 3 + 1 = 16, because the output keeps all
        // windows of one step next to each other.
        const std::uint64_t stored_row = (sel.first + i) * interval_steps + k;
        std::memcpy(bytes.data() + (k * n + i) * row_bytes, src + stored_row * row_bytes,
                    static_cast<std::size_t>(row_bytes));
      }
    }
  }
  // Steps come before windows, as in a stored Deterministic array, and this order has to match the
  // k * n + i placement above.
  std::vector<std::uint64_t> shape{h, n};
  shape.insert(shape.end(), elem.begin(), elem.end());
  auto gathered = TypedArray::create(source.dtype(), std::move(shape), std::move(bytes));
  if (!gathered) return fail(CoreError::integrity(std::move(gathered).error()));

  auto built = Deterministic::create(sel.first_start, c.resolution, c.horizon, c.interval, n,
                                     std::move(*gathered), row.name);
  if (!built) return fail(CoreError::integrity(std::move(built).error()));
  set_common_fields(*built, row);
  return TimeSeriesValue(std::move(*built));
}

}  // namespace

Dtype read_dtype_of(const TimeSeriesMetadata& row) { return row.element_type.storage_dtype(); }

// Copies only the descriptors that all kinds share. Timing, length and data must be set by the
// caller, because a range can change them. A new shared descriptor has to be added here to reach
// every reader.
void set_common_fields(SeriesDescriptors& value, const TimeSeriesMetadata& row) {
  value.name = row.name;
  value.element_type = row.element_type;
  value.units = row.units;
  value.quantity_kind = row.quantity_kind;
  value.unit_system = row.unit_system;
  value.time_reference = row.time_reference;
  value.component_field = row.component_field;
  value.application_data = row.application_data;
}

// Also callable from outside this file, so it tests the required columns itself instead of relying
// on hydrate_single. The array is expected to be the complete one for the row, as the start and
// length are taken over unchanged.
Result<SingleTimeSeries> single_from_row(const TimeSeriesMetadata& row, TypedArray data) {
  if (!row.initial_timestamp) return fail(missing("SingleTimeSeries", "initial_timestamp"));
  if (!row.resolution) return fail(missing("SingleTimeSeries", "resolution"));
  if (!row.length) return fail(missing("SingleTimeSeries", "length"));
  SingleTimeSeries value;
  value.initial_timestamp = *row.initial_timestamp;
  value.resolution = *row.resolution;
  value.length = *row.length;
  value.data = std::move(data);
  set_common_fields(value, row);
  return value;
}

Result<TimeSeriesValue> hydrate_series(StorageBackend& backend, const TimeSeriesMetadata& row,
                                       const std::optional<TimeRange>& range) {
  KB_DEBUG(kStoreLogTarget, "metadata loaded",
           {"ts_type", log::Debug{std::string(row.time_series_type.name())}});
  // A range with zoneless bounds and one with zoned bounds are checked differently against the
  // row's time reference. This happens before any array is read, and a read without a range needs
  // no such check.
  if (range) {
    const std::string label = fmt::format("{} on owner {}", debug_quote(row.name), row.owner_id);
    KB_TRY_VOID(TimeReference::check_query_bounds(
        range->zoneless ? QueryBounds::Naive : QueryBounds::Aware, row.time_reference, label));
  }
  switch (row.time_series_type) {
    case TimeSeriesType::SingleTimeSeries:
      return hydrate_single(backend, row, range);
    case TimeSeriesType::NonSequentialTimeSeries:
    case TimeSeriesType::PersistentTimeSeries:
      return hydrate_explicit(backend, row, range);
    case TimeSeriesType::Deterministic:
    case TimeSeriesType::Probabilistic:
    case TimeSeriesType::Scenarios:
      return hydrate_forecast(backend, row, range);
    case TimeSeriesType::DeterministicSingleTimeSeries:
      return hydrate_derived(backend, row, range);
  }
  // Reached only when the row's type matches none of the cases above, so a kind added later fails
  // here until it gets its own case.
  return fail(CoreError::integrity("unknown time_series_type"));
}

}  // namespace kestrelbay
