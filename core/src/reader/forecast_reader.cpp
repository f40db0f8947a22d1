// Building a ForecastReader (Store::build_forecast_reader) and reading it at
// one window start (Store::forecast_read).
#include "reader/forecast_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "reader/static_reader.hpp"
#include "store/store.hpp"
#include "store/windows.hpp"
#include "store/hydrate.hpp"

namespace kestrelbay {

namespace {

// Turns the catalog's forecast records into a reader of shared window slots, then fills each slot
// for one window start. The build sorts the records, takes the timeline of the first as the one to
// match, and plans for each record how its window is cut from the stored array. Records that agree
// on array, plan and element type end up in one slot. A read converts the timestamp to a window
// index and goes through the slots, which either read their window straight from the backend or
// copy it out of a cached block of neighbouring windows.
constexpr std::uint64_t kBlockBytes = 1024 * 1024;

// DeterministicSingleTimeSeries counts as a forecast although its array is one plain series whose
// windows are cut at read time.
bool is_forecast(TimeSeriesType kind) {
  return kind == TimeSeriesType::Deterministic || kind == TimeSeriesType::DeterministicSingleTimeSeries ||
         kind == TimeSeriesType::Probabilistic || kind == TimeSeriesType::Scenarios;
}

// The shape is that of a single window: the count axis is gone, or the horizon has taken the place
// of the row axis.
struct PlannedWindow {
  ReadPlan plan;
  std::vector<std::uint64_t> window_shape;
};

// Drops the count axis from the stored shape and keeps the others in order: a stored [24, 365, 3]
// with axis 1 and a count of 365 gives windows of [24, 3].
Result<PlannedWindow> dense_window_plan(const TimeSeriesMetadata& r, const std::vector<std::uint64_t>& stored,
                                        std::uint64_t axis, std::uint64_t count) {
  if (axis >= stored.size()) {
    return fail(CoreError::integrity(fmt::format("forecast '{}' stored shape [{}] has no count axis {}", r.name,
                                                 fmt::join(stored, ", "), axis)));
  }
  const auto a = static_cast<std::size_t>(axis);
  // Reads locate a window by the timeline's count alone, so a stored axis of another length would
  // put indices past its end or leave windows out of reach.
  if (stored[a] != count) {
    return fail(CoreError::integrity(fmt::format("forecast '{}' window count {} disagrees with stored axis length {}",
                                                 r.name, count, stored[a])));
  }
  std::vector<std::uint64_t> shape = stored;
  shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(a));
  return PlannedWindow{ReadPlan::blocked(axis), std::move(shape)};
}

// Window d covers the rows from d * interval_steps on, horizon_steps of them. With a resolution of
// 1 h, a horizon of 24 h, an interval of 6 h and 3 windows, the last one starts at row 12, so the
// array needs 2 * 6 + 24 = 36 rows.
Result<PlannedWindow> single_series_window_plan(const TimeSeriesMetadata& r, const std::vector<std::uint64_t>& stored,
                                                std::uint64_t count) {
  auto missing = [&](std::string_view field) {
    return fail(CoreError::integrity(fmt::format("DeterministicSingleTimeSeries '{}' missing {}", r.name, field)));
  };
  if (!r.resolution) return missing("resolution");
  if (!r.horizon) return missing("horizon");
  if (!r.interval) return missing("interval");
  const auto horizon_steps = steps_in_span(*r.horizon, *r.resolution);
  if (!horizon_steps) return fail(CoreError::integrity(horizon_steps.error()));
  std::uint64_t interval_steps = 0;
  // A lone window never advances, so its interval may be zero and interval_steps stays 0. With
  // more windows the interval must be a whole number of steps.
  if (!(count == 1 && is_zero_period(*r.interval))) {
    const auto steps = r.resolution->steps_in(*r.interval);
    if (!steps) {
      return fail(CoreError::integrity(fmt::format(
          "DeterministicSingleTimeSeries '{}' interval ({}) is not a multiple of resolution ({})", r.name,
          r.interval->to_iso8601(), r.resolution->to_iso8601())));
    }
    interval_steps = static_cast<std::uint64_t>(*steps);
  }
  std::uint64_t needed = 0;
  // An overflow becomes the largest value, so that a wrapped, small sum cannot pass for a span
  // that fits. A count of 0 still needs one horizon.
  if (__builtin_mul_overflow(count == 0 ? 0 : count - 1, interval_steps, &needed) ||
      __builtin_add_overflow(needed, *horizon_steps, &needed)) {
    needed = std::numeric_limits<std::uint64_t>::max();
  }
  const std::uint64_t available = stored.empty() ? 0 : stored.front();
  if (needed > available) {
    return fail(CoreError::integrity(fmt::format(
        "DeterministicSingleTimeSeries '{}' needs {} underlying steps ((count-1)·interval_steps + H) but the array "
        "has {}",
        r.name, needed, available)));
  }
  // Only the row axis is replaced: a stored [8760, 2] with 24 horizon steps gives [24, 2].
  std::vector<std::uint64_t> shape{*horizon_steps};
  if (!stored.empty()) shape.insert(shape.end(), stored.begin() + 1, stored.end());
  return PlannedWindow{ReadPlan::direct(interval_steps, *horizon_steps), std::move(shape)};
}

// Record and shape travel together, so the sort by owner cannot part them.
struct MatchedForecast {
  TimeSeriesMetadata metadata;
  std::vector<std::uint64_t> stored_shape;
};

}  // namespace

// Clears flags only. The cached blocks stay, so the next read can still be served from them.
void ForecastReader::mark_not_read() {
  last_read.reset();
  for (WindowSlot& slot : slots) slot.is_filled = false;
}

// Sets every flag without looking at the buffers; the caller must have filled all slots for `when`
// first.
void ForecastReader::mark_read(Timestamp when) {
  last_read = when;
  for (WindowSlot& slot : slots) slot.is_filled = true;
}

// The size of one window is the product of all axes but the count axis. A stored [24, 365] of
// 8-byte values has windows of 192 bytes; 1 MiB holds 5461 of them, which the extent cuts to 365.
std::uint64_t windows_per_block(const std::vector<std::uint64_t>& stored_shape, std::uint64_t count_axis,
                                Dtype dtype) {
  if (count_axis >= stored_shape.size()) return 1;
  const std::uint64_t extent = stored_shape[static_cast<std::size_t>(count_axis)];
  // std::clamp needs its upper bound to be no less than its lower one, which an extent of 0 would
  // break.
  if (extent == 0) return 1;
  std::uint64_t bytes = dtype.size();
  for (std::size_t i = 0; i < stored_shape.size(); ++i) {
    if (i == count_axis) continue;
    if (__builtin_mul_overflow(bytes, stored_shape[i], &bytes)) {
      bytes = std::numeric_limits<std::uint64_t>::max();
      break;
    }
  }
  // An axis of length 0 makes a window of no bytes, by which the next line must not divide.
  if (bytes == 0) bytes = 1;
  const std::uint64_t n = bytes > kBlockBytes ? 1 : kBlockBytes / bytes;
  return std::clamp<std::uint64_t>(n, 1, extent);
}

// All checks come before the reader is returned, so one that exists has a single timeline and
// plans that agree with the stored shapes. Reads rely on this and do not check it again.
Result<ForecastReader> Store::build_forecast_reader(ListFilter filter) {
  KB_TRY_VOID(check_usable());
  if (filter.time_series_type && is_forecast(*filter.time_series_type) && !filter.resolution) {
    return fail(CoreError::invalid("build_forecast_reader requires a resolution filter (one resolution per reader)"));
  }
  if (!filter.time_series_type) {
    return fail(CoreError::invalid("build_forecast_reader requires a forecast time_series_type in the filter"));
  }
  const TimeSeriesType kind = *filter.time_series_type;
  if (!is_forecast(kind)) {
    return fail(CoreError::invalid(fmt::format(
        "build_forecast_reader handles forecast types (Deterministic/DeterministicSingleTimeSeries/Probabilistic/"
        "Scenarios); got {}",
        kind.name())));
  }
  std::vector<TimeSeriesMetadata> records = KB_TRY(list_with_timestamps(catalog, backend.get(), filter.for_catalog()));
  std::vector<MatchedForecast> matched;
  matched.reserve(records.size());
  for (TimeSeriesMetadata& r : records) {
    // The hash is part of the record, so the shape has to be fetched before the record is moved
    // into `matched`.
    std::vector<std::uint64_t> shape = KB_TRY(backend->array_shape(r.data_hash));
    matched.push_back({std::move(r), std::move(shape)});
  }
  if (matched.empty()) return fail(CoreError::invalid("build_forecast_reader: no forecasts match the filter"));
  // This order becomes the order of the entries, and its first record sets the reader's timeline.
  // Records with equal keys keep the order of the listing.
  std::stable_sort(matched.begin(), matched.end(), [](const MatchedForecast& a, const MatchedForecast& b) {
    return compare_owner_keys(a.metadata, b.metadata) < 0;
  });

  // These pointers lead into `matched`, which must not grow or be reordered while they are in use.
  std::vector<const TimeSeriesMetadata*> sorted;
  sorted.reserve(matched.size());
  for (const MatchedForecast& m : matched) sorted.push_back(&m.metadata);
  std::optional<TimeReference> time_reference = KB_TRY(settle_time_reference(sorted, "ForecastReader"));
  const WindowTimeline timeline = KB_TRY(window_timeline_of(matched.front().metadata));

  ForecastReader reader{{}, kind, timeline, std::move(time_reference), {}, {}, std::nullopt};
  reader.entries.reserve(matched.size());
  std::unordered_map<ContentHash, std::vector<std::size_t>> slots_by_hash;
  for (const MatchedForecast& m : matched) {
    const TimeSeriesMetadata& r = m.metadata;
    // A Deterministic reader also takes DeterministicSingleTimeSeries records, but not the other
    // way round.
    const bool kind_fits = r.time_series_type == kind || (kind == TimeSeriesType::Deterministic &&
                                                           r.time_series_type == TimeSeriesType::DeterministicSingleTimeSeries);
    if (!kind_fits) {
      return fail(CoreError::invalid(fmt::format("ForecastReader for {} cannot hold {} '{}'", kind.name(),
                                                 r.time_series_type.name(), r.name)));
    }
    const WindowTimeline own = KB_TRY(window_timeline_of(r));
    if (own != timeline) {
      return fail(CoreError::invalid(fmt::format(
          "ForecastReader requires a uniform window timeline; forecast '{}' (owner {}) has timeline {} but the "
          "reader timeline is {}",
          r.name, r.owner_id, window_timeline_text(own), window_timeline_text(timeline))));
    }
    PlannedWindow planned;
    // The dense kinds differ only in the stored position of the count axis: 2 for Probabilistic
    // and Scenarios, 1 for Deterministic.
    switch (r.time_series_type) {
      case TimeSeriesType::Probabilistic:
      case TimeSeriesType::Scenarios: planned = KB_TRY(dense_window_plan(r, m.stored_shape, 2, timeline.count)); break;
      case TimeSeriesType::Deterministic: planned = KB_TRY(dense_window_plan(r, m.stored_shape, 1, timeline.count)); break;
      case TimeSeriesType::DeterministicSingleTimeSeries:
        planned = KB_TRY(single_series_window_plan(r, m.stored_shape, timeline.count));
        break;
      default:
        return fail(CoreError::invalid(fmt::format(
            "ForecastReader handles dense forecast types and DeterministicSingleTimeSeries; got {}",
            r.time_series_type.name())));
    }
    // The hash alone does not make a slot: one array read with intervals of 6 and of 12 steps
    // needs two, while two owners with equal plans and element types share one and cost one read.
    std::vector<std::size_t>& candidates = slots_by_hash[r.data_hash];
    std::optional<std::size_t> slot;
    for (std::size_t s : candidates) {
      if (reader.slots[s].plan == planned.plan && reader.slots[s].element_type == r.element_type) slot = s;
    }
    if (!slot) {
      WindowSlot w;
      w.plan = planned.plan;
      w.data_hash = r.data_hash;
      w.element_type = r.element_type;
      w.dtype = r.element_type.storage_dtype();
      w.window_shape = std::move(planned.window_shape);
      w.count = timeline.count;
      w.windows_per_block = planned.plan.kind == ReadPlan::Kind::Direct
                                ? 1
                                : windows_per_block(m.stored_shape, planned.plan.count_axis, w.dtype);
      const std::uint64_t window_bytes = saturating_product(w.window_shape, w.dtype.size());
      // The window gets its full size here because a Direct read hands the buffer to the backend
      // as it is.
      w.window.assign(static_cast<std::size_t>(window_bytes), 0);
      slot = reader.slots.size();
      candidates.push_back(*slot);
      reader.slots.push_back(std::move(w));
    }
    if (!r.id) return fail(CoreError::integrity("a reader entry carries no catalog id"));
    // Entries keep an index, not a pointer, since the vector of slots may still move as it grows.
    reader.entries.push_back({*r.id, *slot});
  }
  // Must come before the blocks are reserved, or the memory would be claimed at the sizes not yet
  // lowered.
  fit_blocks_to_budget(reader.slots, kReaderBlockBytes);
  for (WindowSlot& w : reader.slots) {
    if (w.plan.kind != ReadPlan::Kind::Blocked) continue;
    w.block.reserve(static_cast<std::size_t>(saturating_mul(w.windows_per_block, w.window.size())));
  }
  return reader;
}

// For a budget of 256 MiB and 1024 slots with blocks of 1 MiB, the share is 256 KiB; a slot with
// windows of 1 KiB drops from 1024 windows per block to 256.
void fit_blocks_to_budget(std::vector<WindowSlot>& slots, std::uint64_t budget) {
  std::uint64_t blocked = 0;
  std::uint64_t total = 0;
  for (const WindowSlot& slot : slots) {
    if (slot.plan.kind != ReadPlan::Kind::Blocked) continue;
    ++blocked;
    const std::uint64_t window_bytes = saturating_product(slot.window_shape, slot.dtype.size());
    const std::uint64_t block = saturating_mul(slot.windows_per_block, window_bytes);
    total = UINT64_MAX - total < block ? UINT64_MAX : total + block;
  }
  // Also returns when no slot is Blocked, as the total is then 0; the division below therefore has
  // a divisor of at least 1.
  if (total <= budget) return;
  const std::uint64_t share = budget / blocked;
  for (WindowSlot& slot : slots) {
    if (slot.plan.kind != ReadPlan::Kind::Blocked) continue;
    const std::uint64_t window_bytes =
        std::max<std::uint64_t>(saturating_product(slot.window_shape, slot.dtype.size()), 1);
    // The old value is the upper bound, so a count is never raised. A window larger than the share
    // still gets a block of one.
    slot.windows_per_block = std::clamp<std::uint64_t>(share / window_bytes, 1, slot.windows_per_block);
  }
}

namespace {

// Blocks start at multiples of n, so nearby windows map to the same one. With n = 100, a count of
// 365 and d = 342, the block is [300, 365) and the window is number 42 in it.
Result<void> fill_slot(StorageBackend& backend, WindowSlot& slot, std::uint64_t d) {
  if (slot.plan.kind == ReadPlan::Kind::Direct) {
    return backend.read_window_into(slot.data_hash, slot.dtype, d * slot.plan.interval_steps,
                                    slot.plan.horizon_steps, slot.window);
  }
  const std::uint64_t n = std::max<std::uint64_t>(1, slot.windows_per_block);
  const std::uint64_t start = d - d % n;
  const std::uint64_t end = std::min(slot.count, start + n);
  const std::uint64_t k = d - start;
  if (slot.cached_block == std::pair(start, end)) {
    if (!KB_TRY(backend.contains_array(slot.data_hash))) {
      slot.cached_block.reset();
      return fail(CoreError::not_found());
    }
  } else {
    // The backend is about to write into the block. Forgetting the old range first means that a
    // failed read leaves no range that claims bytes it may have replaced.
    slot.cached_block.reset();
    KB_TRY_VOID(backend.read_window_block_into(slot.data_hash, slot.dtype, slot.plan.count_axis, start,
                                               end - start, slot.block));
    slot.cached_block = std::pair(start, end);
  }
  const auto axis = static_cast<std::size_t>(slot.plan.count_axis);
  const std::span<const std::uint64_t> shape(slot.window_shape);
  // The axes before the count axis give `outer`, those after it the contiguous `chunk`. For
  // windows of [24, 3] with 8-byte values and count axis 1, that is 24 chunks of 24 bytes, and
  // chunk o of window k lies at (o * width + k) * 24 in the block.
  const std::uint64_t outer = saturating_product(shape.first(std::min(axis, shape.size())), 1);
  const std::uint64_t chunk = saturating_product(shape.subspan(std::min(axis, shape.size())), slot.dtype.size());
  const std::uint64_t width = end - start;
  // The copies below trust these three factors for their offsets, so a block of another size is
  // refused before they run.
  if (outer * width * chunk != slot.block.size()) {
    return fail(CoreError::integrity(fmt::format("window block of {} bytes does not hold {} windows of {} bytes",
                                                 slot.block.size(), width, outer * chunk)));
  }
  slot.window.resize(static_cast<std::size_t>(outer * chunk));
  for (std::uint64_t o = 0; o < outer; ++o) {
    std::memcpy(slot.window.data() + o * chunk, slot.block.data() + (o * width + k) * chunk, chunk);
  }
  return {};
}

// One index d serves all slots because the build accepted a single timeline. The first slot that
// fails ends the read.
Result<void> fill_forecast_reader(StorageBackend& backend, ForecastReader& reader, Timestamp when) {
  const WindowTimeline& t = reader.timeline;
  const std::uint64_t d = KB_TRY(locate_on_grid(t.initial_timestamp, t.interval, t.count, when, "forecast window"));
  for (WindowSlot& slot : reader.slots) KB_TRY_VOID(fill_slot(backend, slot, d));
  return {};
}

}  // namespace

Result<void> Store::forecast_read(ForecastReader& reader, Timestamp when) {
  // Blocks read before a failure stay cached; the slots stay marked not filled.
  reader.mark_not_read();
  KB_TRY_VOID(check_usable());
  KB_TRY_VOID(fill_forecast_reader(*backend, reader, when));
  reader.mark_read(when);
  return {};
}

}  // namespace kestrelbay
