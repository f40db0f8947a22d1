// Building a StaticReader (Store::build_static_reader_over) and reading it
// at one instant (Store::static_read).
#include "reader/static_reader.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "store/store.hpp"
#include "store/hydrate.hpp"

namespace kestrelbay {

// Builds a reader holding one row of values across many static series, and fills it for one
// instant. Each series type first gets its timeline: a regular grid, a shared timestamp vector, or
// the union of several breakpoint vectors. One common assembly then checks each record against
// that timeline, sorts the columns, and cuts them into groups of equal element type and shape,
// each with one value buffer. A read turns the instant into row numbers and lets the backend fill
// the groups one after another. The ordering and time reference helpers serve the forecast reader
// too.
std::uint64_t StaticReader::column_count() const {
  std::uint64_t n = 0;
  for (const ColumnGroup& g : groups) n += g.ids.size();
  return n;
}

// The values of an earlier read stay in the buffers; only the flags and the instant say that they
// no longer count.
void StaticReader::mark_not_read() {
  last_read.reset();
  for (ColumnGroup& g : groups) g.is_read = false;
}

// Does not check the groups, so it may run only after each of them was filled for `when`.
void StaticReader::mark_read(Timestamp when) {
  last_read = when;
  for (ColumnGroup& g : groups) g.is_read = true;
}

// ---- Ordering ---------------------------------------------------------------

namespace {

// Compares instead of subtracting, since the difference of two 64-bit ids could overflow.
template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// std::string_view::compare promises only a sign, which is reduced here to -1, 0 or 1. Characters
// compare as unsigned bytes, so bytes above 127 sort after ASCII.
int compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// IEEE 754 total order with every NaN taken as the positive quiet NaN.
std::int64_t float_key(double d) {
  // Sign and payload of a NaN are dropped, so all NaNs are equal to each other and sort after
  // positive infinity.
  if (std::isnan(d)) d = std::fabs(std::numeric_limits<double>::quiet_NaN());
  const auto bits = std::bit_cast<std::int64_t>(d);
  // For a negative number the shifted sign bit is a mask of all bits but the sign; flipping those
  // makes larger magnitudes sort lower. Non-negative numbers stay as they are. Thus -0.0 becomes
  // -1, just below the 0 of +0.0.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The kind decides before the value, so an integer 1 and a float 1.0 are different values. Past
// that test both sides have the same kind, which is what lets the pointers from get_if be
// dereferenced.
int compare_feature_values(const FeatureValue& a, const FeatureValue& b) {
  if (a.kind() != b.kind()) return three_way(static_cast<int>(a.kind()), static_cast<int>(b.kind()));
  switch (a.kind()) {
    case FeatureValue::Kind::Integer: return three_way(*a.get_if<std::int64_t>(), *b.get_if<std::int64_t>());
    case FeatureValue::Kind::Float: return three_way(float_key(*a.get_if<double>()), float_key(*b.get_if<double>()));
    case FeatureValue::Kind::Boolean: return three_way(*a.get_if<bool>(), *b.get_if<bool>());
    case FeatureValue::Kind::String: return compare_bytes(*a.get_if<std::string>(), *b.get_if<std::string>());
  }
  return 0;
}

// Walks both maps in step, and the first key or value that differs decides, the key before its
// value: {a: 9} comes before {b: 1}. If one map runs out first, it is the smaller: {a: 1} comes
// before {a: 1, b: 2}.
int compare_features(const FeatureMap& a, const FeatureMap& b) {
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    if (int c = compare_bytes(i->first, j->first); c != 0) return c;
    if (int c = compare_feature_values(i->second, j->second); c != 0) return c;
  }
  return three_way(a.size(), b.size());
}

// The arity is looked at for tuples only; the code of the storage dtype settles what is left.
int compare_element_types(const ElementType& a, const ElementType& b) {
  if (a.kind() != b.kind()) return three_way(static_cast<int>(a.kind()), static_cast<int>(b.kind()));
  if (a.kind() == ElementType::Kind::Tuple && a.arity() != b.arity()) return three_way(a.arity(), b.arity());
  return three_way(a.storage_dtype().code(), b.storage_dtype().code());
}

// A prefix sorts first: [2], then [2, 3], then [3]. The second pass is needed because the first
// cannot tell equal from greater.
int compare_shapes(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  const bool less = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  if (less) return -1;
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end()) ? 1 : 0;
}

}  // namespace

// Both readers order by this, so the order of their results depends on it. The category is
// compared by its name, not by its enumerator. A result of 0 means that owner, category, name and
// features all agree, and the callers' stable sorts then keep the order the records came in.
int compare_owner_keys(const TimeSeriesMetadata& a, const TimeSeriesMetadata& b) {
  if (a.owner_id != b.owner_id) return three_way(a.owner_id, b.owner_id);
  if (int c = compare_bytes(a.owner_category.name(), b.owner_category.name()); c != 0) return c;
  if (int c = compare_bytes(a.name, b.name); c != 0) return c;
  return compare_features(a.features, b.features);
}

// Gives the reference shared by all records, UTC if they differ, and none for no records. Zoneless
// series are never mixed with others, because their timestamps cannot be placed on an axis of
// instants.
Result<std::optional<TimeReference>> settle_time_reference(std::span<const TimeSeriesMetadata* const> records,
                                                           std::string_view reader) {
  const TimeSeriesMetadata* zoneless = nullptr;
  const TimeSeriesMetadata* recording = nullptr;
  for (const TimeSeriesMetadata* r : records) {
    // A record without any time reference counts as recording instants, so it too is refused
    // beside a zoneless one.
    const bool is_zoneless = r->time_reference && r->time_reference->kind() == TimeReference::Kind::Zoneless;
    if (is_zoneless && zoneless == nullptr) zoneless = r;
    if (!is_zoneless && recording == nullptr) recording = r;
  }
  if (zoneless != nullptr && recording != nullptr) {
    return fail(CoreError::invalid(fmt::format(
        "{} requires one spelling for its timestamp axis, and the matched series disagree: '{}' (owner {}) is "
        "zoneless while '{}' (owner {}) records instants. Narrow the filter with ListFilter::zoneless.",
        reader, zoneless->name, zoneless->owner_id, recording->name, recording->owner_id)));
  }
  if (records.empty()) return std::optional<TimeReference>{};
  const std::optional<TimeReference>& first = records.front()->time_reference;
  for (const TimeSeriesMetadata* r : records) {
    // Zoneless mixtures are already refused, so references that differ here still name instants,
    // which UTC can express for all of them. A missing reference beside a present one counts as a
    // difference.
    if (r->time_reference != first) return std::optional<TimeReference>(TimeReference::utc());
  }
  return first;
}

// ---- Building ---------------------------------------------------------------

namespace {

// The meaning of `position` depends on the assembly mode: the row of the series at which the
// window starts for Windowed, the index of the column's breakpoint vector for Breakpoint, and an
// unused 0 for Plain.
struct ReaderColumn {
  TimeSeriesMetadata metadata;
  std::uint64_t position = 0;
};

// Selects the length a series must have: that of the timeline for Plain, that of its own
// breakpoint vector for Breakpoint, and at least enough to cover the window for Windowed.
enum class AssemblyMode { Plain, Breakpoint, Windowed };

std::string label_of(const TimeSeriesMetadata& r) {
  return fmt::format("series '{}' (owner {})", r.name, r.owner_id);
}

// Keeps a missing length apart from a length of 0 in messages.
std::string optional_length_text(const std::optional<std::uint64_t>& length) {
  return length ? fmt::format("Some({})", *length) : std::string("None");
}

// A wrong type is reported as an invalid request, a missing field as an integrity error, since a
// SingleTimeSeries record has to carry all three.
Result<GridTimeline> series_grid(const TimeSeriesMetadata& r) {
  if (r.time_series_type != TimeSeriesType::SingleTimeSeries) {
    return fail(CoreError::invalid(
        fmt::format("StaticReader handles SingleTimeSeries only; got {}", r.time_series_type.name())));
  }
  if (!r.initial_timestamp) return fail(CoreError::integrity("SingleTimeSeries missing initial_timestamp"));
  if (!r.resolution) return fail(CoreError::integrity("SingleTimeSeries missing resolution"));
  if (!r.length) return fail(CoreError::integrity("SingleTimeSeries missing length"));
  return GridTimeline{*r.initial_timestamp, *r.resolution, *r.length};
}

std::string grid_text(const GridTimeline& g) { return grid_text(g.initial_timestamp, g.resolution, g.length); }

// Measures all records against the first. The length is part of the comparison, so two series with
// the same start and resolution but 100 and 120 steps are refused.
Result<GridTimeline> uniform_grid(std::span<const TimeSeriesMetadata> records) {
  if (records.empty()) return fail(CoreError::invalid("build_static_reader: no SingleTimeSeries match the filter"));
  const GridTimeline first = KB_TRY(series_grid(records.front()));
  for (const TimeSeriesMetadata& r : records.subspan(1)) {
    const GridTimeline grid = KB_TRY(series_grid(r));
    if (grid != first) {
      return fail(CoreError::invalid(fmt::format(
          "StaticReader requires a uniform grid; series '{}' (owner {}) has grid {} but the reader grid is {}. "
          "Either build the reader over a window (a start, plus a length if you want one) to sweep a span they "
          "share, or filter to one grid with initial_timestamp + length.",
          r.name, r.owner_id, grid_text(grid), grid_text(first))));
    }
  }
  return first;
}

std::vector<ReaderColumn> columns_from_records(std::vector<TimeSeriesMetadata> records) {
  std::vector<ReaderColumn> columns;
  columns.reserve(records.size());
  for (TimeSeriesMetadata& r : records) columns.push_back({std::move(r), 0});
  return columns;
}

// Each column's position is the row of its own series that falls on the start of `grid`.
struct Reanchored {
  GridTimeline grid;
  std::vector<ReaderColumn> columns;
};

// Needs a window with a start. For hourly series starting at 00:00 with 100 steps and at 06:00
// with 50, a window from 10:00 gives positions 10 and 4. They have 90 and 46 steps left, so
// without a given length the window is 46 steps long.
Result<Reanchored> reanchor_columns(std::vector<TimeSeriesMetadata> records, const ReadWindow& window,
                                    const Period& resolution) {
  if (records.empty()) return fail(CoreError::invalid("build_static_reader: no SingleTimeSeries match the filter"));
  const Timestamp s = *window.start;
  const QueryBounds bounds = window.zoneless ? QueryBounds::Naive : QueryBounds::Aware;
  std::vector<ReaderColumn> columns;
  columns.reserve(records.size());
  for (TimeSeriesMetadata& r : records) {
    const std::string label = label_of(r);
    // The window says whether its start is zoneless or an instant. A series that does not go with
    // that is refused before its own start is compared with the window's.
    KB_TRY_VOID(TimeReference::check_query_bounds(bounds, r.time_reference, label));
    if (!r.initial_timestamp) {
      return fail(CoreError::integrity(fmt::format("{} is a SingleTimeSeries with no start", label)));
    }
    auto index = resolution.index_of(*r.initial_timestamp, s);
    if (!index) {
      return fail(CoreError::invalid(fmt::format(
          "the reader window starts at {}, which is not on the grid of {} ({}, {}, {}). An anchor must fall at "
          "or after a series' start, on one of its own step boundaries.",
          timestamp_seconds_text(s), label, timestamp_seconds_text(*r.initial_timestamp), resolution.to_iso8601(),
          r.length.value_or(0))));
    }
    columns.push_back({std::move(r), static_cast<std::uint64_t>(*index)});
  }
  std::uint64_t length = 0;
  // A given length is taken as it is; whether each series reaches that far is checked during
  // assembly.
  if (window.len) {
    length = *window.len;
  } else {
    length = std::numeric_limits<std::uint64_t>::max();
    for (const ReaderColumn& c : columns) {
      const std::uint64_t total = c.metadata.length.value_or(0);
      // A series that ends before the anchor counts as 0 steps, where the plain unsigned
      // subtraction would wrap to a huge number.
      length = std::min(length, total > c.position ? total - c.position : 0);
    }
  }
  if (length == 0) {
    return fail(CoreError::invalid(fmt::format(
        "the reader window at {} is empty: {}", timestamp_seconds_text(s),
        window.len ? "a length of 0 reads nothing"
                   : "at least one matched series ends there, so there is no step every column can serve")));
  }
  for (const ReaderColumn& c : columns) {
    // Later reads step from the window's start and add the column's position. This yields the
    // right row only if stepping from the series' own start reaches the same dates over the whole
    // window.
    if (!resolution.is_stable_from(*c.metadata.initial_timestamp, c.position, length)) {
      return fail(CoreError::invalid(fmt::format(
          "a reader window over a {} grid cannot be re-anchored at {}: series '{}' (owner {}) starts at {}, and "
          "stepping from the window's own anchor lands on different dates than stepping from that start. Read "
          "the series whole and slice the materialized timestamps.",
          resolution.to_iso8601(), timestamp_seconds_text(s), c.metadata.name, c.metadata.owner_id,
          timestamp_seconds_text(*c.metadata.initial_timestamp))));
    }
  }
  return Reanchored{GridTimeline{s, resolution, length}, std::move(columns)};
}

// Element type and shape must come first: the grouping relies on equal ones being neighbours. The
// owner keys then order the columns within a group.
int compare_reader_columns(const ReaderColumn& x, const ReaderColumn& y) {
  const TimeSeriesMetadata& a = x.metadata;
  const TimeSeriesMetadata& b = y.metadata;
  if (int c = compare_element_types(a.element_type, b.element_type); c != 0) return c;
  if (int c = compare_shapes(a.element_shape, b.element_shape); c != 0) return c;
  return compare_owner_keys(a, b);
}

// Expects positions already set as `mode` demands. The checks run first, then the sort, and only
// then are the groups cut and their buffers sized, so that a read need not allocate them.
Result<StaticReader> assemble_static_reader(ReaderTimeline timeline, std::vector<ReaderColumn> columns,
                                            AssemblyMode mode) {
  const TimeSeriesType kind = timeline.kind();
  if (columns.empty()) {
    return fail(CoreError::invalid(fmt::format("build_static_reader: no {} match the filter", kind.name())));
  }
  // The windowed branch below dereferences the grid, so its absence has to be ruled out here.
  if (mode == AssemblyMode::Windowed && timeline.grid() == nullptr) {
    return fail(CoreError::integrity("a reader window applies to a regular grid only"));
  }
  if (timeline.length() == 0) {
    return fail(CoreError::invalid("build_static_reader: the matched series have no timestamps to read"));
  }
  for (const ReaderColumn& c : columns) {
    const TimeSeriesMetadata& r = c.metadata;
    if (r.time_series_type != kind) {
      return fail(CoreError::invalid(fmt::format("StaticReader for {} cannot hold {} '{}'", kind.name(),
                                                 r.time_series_type.name(), r.name)));
    }
    std::uint64_t expected = 0;
    std::string_view whose = "the reader timeline has";
    if (mode == AssemblyMode::Windowed) {
      const GridTimeline& g = *timeline.grid();
      const std::uint64_t have = r.length.value_or(0);
      // The first test keeps the subtraction from wrapping. A series of 100 steps at position 90
      // covers a window of 10, as 10 steps are left, but not one of 11.
      if (have < c.position || have - c.position < g.length) {
        return fail(CoreError::invalid(fmt::format(
            "series '{}' (owner {}) spans ({}, {}, {}) and does not cover the reader window ({}, {}, {}). Narrow "
            "the filter, or shorten the window.",
            r.name, r.owner_id, r.initial_timestamp ? timestamp_seconds_text(*r.initial_timestamp) : "?",
            r.resolution ? r.resolution->to_iso8601() : "?", have, timestamp_seconds_text(g.initial_timestamp),
            g.resolution.to_iso8601(), g.length)));
      }
      // A windowed series may be longer than the window, so it must not reach the test for equal
      // length below.
      continue;
    }
    if (mode == AssemblyMode::Breakpoint) {
      const auto& vectors = timeline.breakpoints()->vectors;
      // Checked before the position is used as an index.
      if (c.position >= vectors.size()) {
        return fail(CoreError::integrity(fmt::format(
            "series '{}' (owner {}) references breakpoint vector {}, but the timeline interned only {}", r.name,
            r.owner_id, c.position, vectors.size())));
      }
      // The union of all breakpoints may be longer than any single vector, so each series is held
      // to the length of its own.
      expected = vectors[static_cast<std::size_t>(c.position)].size();
      whose = "its breakpoint vector has";
    } else {
      expected = timeline.length();
    }
    // A missing length is unequal to any number and is therefore refused here as well.
    if (r.length != expected) {
      return fail(CoreError::invalid(fmt::format(
          "StaticReader requires a uniform timeline; series '{}' (owner {}) has length {} but {} {}. Either "
          "build the reader over a window (a start, plus a length if you want one) to sweep a span the series "
          "share, or filter to one grid with initial_timestamp + length.",
          r.name, r.owner_id, optional_length_text(r.length), whose, expected)));
    }
  }

  // The pointers lead into `columns` and must be used before the sort, which moves other records
  // into the places they point to.
  std::vector<const TimeSeriesMetadata*> records;
  records.reserve(columns.size());
  for (const ReaderColumn& c : columns) records.push_back(&c.metadata);
  std::optional<TimeReference> time_reference = KB_TRY(settle_time_reference(records, "StaticReader"));

  std::stable_sort(columns.begin(), columns.end(),
                   [](const ReaderColumn& a, const ReaderColumn& b) { return compare_reader_columns(a, b) < 0; });

  std::vector<ColumnGroup> groups;
  for (ReaderColumn& c : columns) {
    const TimeSeriesMetadata& r = c.metadata;
    // Looking at the last group alone is enough, because the sort has put columns of equal type
    // and shape side by side.
    if (groups.empty() || groups.back().element_type != r.element_type ||
        groups.back().element_shape != r.element_shape) {
      ColumnGroup g;
      g.element_type = r.element_type;
      g.dtype = r.element_type.storage_dtype();
      g.element_shape = r.element_shape;
      groups.push_back(std::move(g));
    }
    ColumnGroup& g = groups.back();
    if (!r.id) return fail(CoreError::integrity("a reader column carries no catalog id"));
    // The vectors of a group run in parallel: entry i of the ids, the hashes and, where present,
    // the vector indices or offsets belongs to column i.
    g.ids.push_back(*r.id);
    g.data_hashes.push_back(r.data_hash);
    if (mode == AssemblyMode::Breakpoint) g.vector_indices.push_back(c.position);
    if (mode == AssemblyMode::Windowed) g.offsets.push_back(c.position);
  }
  const bool breakpoints = mode == AssemblyMode::Breakpoint;
  for (ColumnGroup& g : groups) {
    // If every series of the group starts at the anchor, the offsets say nothing, and without them
    // a read takes the cheaper path of one row for all columns. Offsets of 0, 0 are dropped; 0, 4
    // are kept. Outside Windowed mode the list is empty already.
    if (std::all_of(g.offsets.begin(), g.offsets.end(), [](std::uint64_t o) { return o == 0; })) g.offsets.clear();
    // Only reads with a row per column use `rows`; room for all of them is set aside now.
    if (breakpoints || !g.offsets.empty()) g.rows.reserve(g.ids.size());
    // A scalar series has an empty shape, whose product is 1. Three columns of shape [2] with
    // 8-byte values take 3 * 2 * 8 = 48 bytes.
    const std::uint64_t per_column = std::max<std::uint64_t>(1, saturating_product(g.element_shape, 1));
    g.values.assign(static_cast<std::size_t>(g.ids.size() * per_column * g.dtype.size()), 0);
  }
  StaticReader reader{{}, std::move(timeline), std::move(time_reference), std::move(groups), {}, std::nullopt};
  // Has to ask the reader's timeline, since the parameter was moved from on the line above.
  if (const auto* b = reader.timeline.breakpoints()) reader.vector_rows.reserve(b->vectors.size());
  return reader;
}

}  // namespace

// Without a window the matched series are read over their whole timeline.
Result<StaticReader> Store::build_static_reader(ListFilter filter) {
  return build_static_reader_over(std::move(filter), std::nullopt);
}

// Requests that make no sense for the type are refused before the catalog is asked. Each case then
// produces a timeline and columns with the positions its assembly mode expects.
Result<StaticReader> Store::build_static_reader_over(ListFilter filter, const std::optional<ReadWindow>& window) {
  KB_TRY_VOID(check_usable());
  // The default is written into the filter itself, so that the catalog query made from it further
  // down is limited to this type too.
  if (!filter.time_series_type) filter.time_series_type = TimeSeriesType::SingleTimeSeries;
  const TimeSeriesType kind = *filter.time_series_type;
  if (window && window->count) {
    return fail(CoreError::invalid(
        "build_static_reader_over: `count` counts forecast windows; a static reader's extent is `len`, a number "
        "of timesteps"));
  }
  // A window with neither start nor length is treated as no window at all.
  const bool has_start = window && window->start;
  if (has_start && kind != TimeSeriesType::SingleTimeSeries) {
    return fail(CoreError::invalid(fmt::format(
        "build_static_reader_over takes no window for {}: its timeline is the timestamp vector the series carry, "
        "not a grid to re-anchor. Build the reader and start the sweep where you mean to.",
        kind.name())));
  }
  if (window && window->len && !has_start) {
    return fail(CoreError::invalid(
        "build_static_reader_over: a reader window needs a start. A length alone does not say where to begin, "
        "and on series that disagree about their grid there is no start to infer"));
  }
  const ListFilter query = filter.for_catalog();
  switch (kind) {
    case TimeSeriesType::SingleTimeSeries: {
      if (!filter.resolution) {
        return fail(CoreError::invalid(
            "build_static_reader requires a resolution filter for SingleTimeSeries (one resolution per reader)"));
      }
      std::vector<TimeSeriesMetadata> records = KB_TRY(list_with_timestamps(catalog, backend.get(), query));
      if (has_start) {
        // The resolution of the filter, known to be present at this point, becomes the step of the
        // new grid.
        Reanchored anchored = KB_TRY(reanchor_columns(std::move(records), *window, *filter.resolution));
        return assemble_static_reader(ReaderTimeline(anchored.grid), std::move(anchored.columns),
                                      AssemblyMode::Windowed);
      }
      // Has to look at the records before the next statement moves them away.
      const GridTimeline grid = KB_TRY(uniform_grid(records));
      return assemble_static_reader(ReaderTimeline(grid), columns_from_records(std::move(records)),
                                    AssemblyMode::Plain);
    }
    case TimeSeriesType::NonSequentialTimeSeries: {
      if (filter.resolution) {
        return fail(CoreError::invalid(
            "build_static_reader takes no resolution filter for NonSequentialTimeSeries: an irregular series has "
            "none, so the filter would match nothing. Its timeline is the timestamp vector its cohort shares."));
      }
      ReaderRows rows = KB_TRY(catalog.list_for_reader(query));
      if (rows.timestamps_hashes.empty()) {
        return fail(CoreError::invalid("build_static_reader: no NonSequentialTimeSeries match the filter"));
      }
      // Each distinct timestamp vector has one hash, so a single hash shows that all matched
      // series share one timeline, and the vector needs to be loaded just once.
      if (rows.timestamps_hashes.size() > 1) {
        return fail(CoreError::invalid(fmt::format(
            "StaticReader requires a uniform timeline; the {} matched NonSequentialTimeSeries lie on {} different "
            "timestamp vectors. Narrow the filter (by name, owner, or features) to one of them.",
            rows.records.size(), rows.timestamps_hashes.size())));
      }
      std::vector<Timestamp> axis = KB_TRY(cached_timestamps(catalog, *backend, rows.timestamps_hashes.front()));
      return assemble_static_reader(ReaderTimeline(TimestampsTimeline{std::move(axis)}),
                                    columns_from_records(std::move(rows.records)), AssemblyMode::Plain);
    }
    case TimeSeriesType::PersistentTimeSeries: {
      if (filter.resolution) {
        return fail(CoreError::invalid(
            "build_static_reader takes no resolution filter for PersistentTimeSeries: a step function has none, "
            "so the filter would match nothing. Its timeline is the union of its columns' breakpoints."));
      }
      StaticReaderRows rows = KB_TRY(static_reader_rows(catalog, *backend, query));
      if (rows.rows.empty()) {
        return fail(CoreError::invalid("build_static_reader: no PersistentTimeSeries match the filter"));
      }
      std::vector<ReaderColumn> columns;
      columns.reserve(rows.rows.size());
      // `axis` is the index of the series' vector in `rows.axes`; several series may share one.
      for (auto& [record, axis] : rows.rows) columns.push_back({std::move(record), axis});
      // Taken before the vectors are moved into the timeline. Breakpoints at 0 h and 10 h joined
      // with 0 h and 5 h give 0 h, 5 h and 10 h.
      std::vector<Timestamp> all = union_breakpoints(rows.axes);
      return assemble_static_reader(ReaderTimeline(BreakpointsTimeline{std::move(rows.axes), std::move(all)}),
                                    std::move(columns), AssemblyMode::Breakpoint);
    }
    default:
      return fail(CoreError::invalid(fmt::format(
          "build_static_reader handles the static types (SingleTimeSeries / NonSequentialTimeSeries / "
          "PersistentTimeSeries); got {}",
          kind.name())));
  }
}

// ---- Reading ----------------------------------------------------------------

namespace {

// A grid or a timestamp vector yields one row for the whole reader. Breakpoints yield one row per
// vector, which the columns then look up by index. All rows are found before the first group is
// touched, so an instant off the timeline leaves the values as they were.
Result<void> fill_static_reader(StorageBackend& backend, StaticReader& reader, Timestamp when) {
  std::uint64_t row = 0;
  if (const auto* g = reader.timeline.grid()) {
    row = KB_TRY(locate_on_grid(g->initial_timestamp, g->resolution, g->length, when, "grid"));
  } else if (const auto* t = reader.timeline.timestamps()) {
    row = KB_TRY(locate_in_timestamps(t->timestamps, when));
  } else {
    const auto& vectors = reader.timeline.breakpoints()->vectors;
    // Rebuilt on each read: entry v is the row of vector v, which holds because each pass of the
    // loop either adds one entry or returns.
    reader.vector_rows.clear();
    for (std::size_t v = 0; v < vectors.size(); ++v) {
      // A value holds until the next breakpoint: with breakpoints at 0 h and 10 h, an instant of 7
      // h takes row 0. Before 0 h there is no value, and the whole read is refused even if other
      // columns have one.
      const std::optional<std::uint64_t> in_force = row_in_force(vectors[v], when);
      if (in_force) {
        reader.vector_rows.push_back(*in_force);
        continue;
      }
      const std::string first = vectors[v].empty() ? std::string("<none>") : timestamp_message_text(vectors[v].front());
      // Runs only on failure, to find a column that uses this vector and name its id in the
      // message.
      for (const ColumnGroup& g : reader.groups) {
        for (std::size_t c = 0; c < g.vector_indices.size(); ++c) {
          if (g.vector_indices[c] != v) continue;
          return fail(CoreError::invalid(fmt::format(
              "timestamp {} is before the first breakpoint ({}) of PersistentTimeSeries association {}, where a "
              "step function is undefined. Start the sweep at or after that instant, or narrow the reader so it "
              "excludes that series.",
              timestamp_message_text(when), first, g.ids[c])));
        }
      }
      // Reached when no column refers to the vector.
      return fail(CoreError::invalid(fmt::format(
          "timestamp {} is before the first breakpoint ({}) of one of the reader's breakpoint vectors, where a "
          "step function is undefined",
          timestamp_message_text(when), first)));
    }
  }
  const bool breakpoints = reader.timeline.breakpoints() != nullptr;
  for (ColumnGroup& g : reader.groups) {
    if (breakpoints) {
      g.rows.clear();
      for (std::uint64_t index : g.vector_indices) {
        if (index >= reader.vector_rows.size()) {
          return fail(CoreError::integrity(fmt::format(
              "reader column references breakpoint vector {}, but the timeline interned only {}", index,
              reader.vector_rows.size())));
        }
        // Rows are added in column order, so they pair up with the hashes handed to the backend.
        g.rows.push_back(reader.vector_rows[static_cast<std::size_t>(index)]);
      }
      KB_TRY_VOID(backend.read_indices_into(g.data_hashes, g.dtype, g.rows, g.values));
    } else if (!g.offsets.empty()) {
      g.rows.clear();
      // Shifts the window's row to that of each series. For a series starting at 06:00 with a
      // window from 10:00, the offset is 4; an instant of 13:00 is window row 3 and stored row 7.
      // The coverage check of the assembly keeps the sum within the series' length.
      for (std::uint64_t offset : g.offsets) g.rows.push_back(offset + row);
      KB_TRY_VOID(backend.read_indices_into(g.data_hashes, g.dtype, g.rows, g.values));
    } else {
      // All columns of the group share the same row, so no list of rows is built.
      KB_TRY_VOID(backend.read_index_into(g.data_hashes, g.dtype, row, g.values));
    }
  }
  return {};
}

}  // namespace

// Clearing the marks comes even before the check of the store, so a refusal there also leaves the
// reader not read.
Result<void> Store::static_read(StaticReader& reader, Timestamp when) {
  // Groups filled before a failure keep their bytes but stay marked not read.
  reader.mark_not_read();
  KB_TRY_VOID(check_usable());
  KB_TRY_VOID(fill_static_reader(*backend, reader, when));
  reader.mark_read(when);
  return {};
}

}  // namespace kestrelbay
