/*
 * Turns catalog ids into series values or metadata rows. The catalog is asked first, for rows that
 * say what an id is and which array holds its data; the backend then supplies the arrays, and
 * hydration joins the two. Single reads go through read_one_by_id and reads of many ids through
 * fetch_rows_by_ids, so a missing id fails before an array is read. The Store members check that
 * the store is usable before calling these helpers, which do not check it themselves.
 */
#include "store/read.hpp"
#include "types/text.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "log/log.hpp"

namespace kestrelbay {
namespace {

// A row that has no time reference counts as not zoneless, so check_zoneless_mixing puts it with
// the series that record instants.
bool is_zoneless(const TimeSeriesMetadata& row) {
  return row.time_reference && row.time_reference->kind() == TimeReference::Kind::Zoneless;
}

// std::unique drops only neighbouring duplicates, so the sort has to come first: {7, 3, 7} becomes
// {3, 7, 7} and then {3, 7}.
std::vector<std::int64_t> distinct_sorted(std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// The catalog is queried for distinct ids in batches, the rows are gathered in a map, and the
// result is then built by walking `ids`, which restores the caller's order and repeats. With no
// ids, no query runs and the result is empty.
Result<std::vector<TimeSeriesMetadata>> fetch_rows_by_ids(Store& store,
                                                          std::span<const std::int64_t> ids,
                                                          bool with_timestamps) {
  const std::vector<std::int64_t> distinct = distinct_sorted(ids);
  std::unordered_map<std::int64_t, TimeSeriesMetadata> by_id;
  by_id.reserve(distinct.size());
  // With MAX_IDS_PER_QUERY at 500, 1200 distinct ids make three queries, for [0, 500), [500, 1000)
  // and [1000, 1200); the std::min cuts the last one short.
  for (std::size_t begin = 0; begin < distinct.size(); begin += MAX_IDS_PER_QUERY) {
    const std::size_t end = std::min(distinct.size(), begin + MAX_IDS_PER_QUERY);
    ListFilter filter;
    filter.ids = std::vector<std::int64_t>(distinct.begin() + static_cast<std::ptrdiff_t>(begin),
                                           distinct.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<TimeSeriesMetadata> rows =
        with_timestamps ? KB_TRY(list_with_timestamps(store.catalog, store.backend.get(), filter))
                        : KB_TRY(store.catalog.list_entries(filter));
    for (TimeSeriesMetadata& row : rows) {
      if (row.id) by_id.emplace(*row.id, std::move(row));
    }
  }
  std::vector<TimeSeriesMetadata> out;
  out.reserve(ids.size());
  for (std::int64_t id : ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return fail(CoreError::not_found());
    // Copied rather than moved out of the map, because a repeated id needs the same row again.
    out.push_back(it->second);
  }
  return out;
}

Result<TimeSeriesValue> read_one_by_id(Store& store, std::int64_t id,
                                       std::optional<std::pair<std::int64_t, OwnerCategory>> owner,
                                       const ReadWindow& window) {
  std::optional<TimeSeriesMetadata> row = KB_TRY(get_with_timestamps(store.catalog, store.backend.get(), id));
  if (!row) return fail(CoreError::not_found());
  // Tested before the window is resolved and the array read, so a wrong owner is reported ahead of
  // a bad window. Both the id and the category must match.
  if (owner && (row->owner_id != owner->first || row->owner_category != owner->second)) {
    return fail(error::OwnerMismatch{id, owner->first, owner->second.name(), row->owner_id,
                                     row->owner_category.name()});
  }
  const std::optional<TimeRange> range = KB_TRY(resolve_read_window(window, *row));
  return hydrate_series(*store.backend, *row, range);
}

// Stops at the first row that completes a mixed pair, and names the first row of each kind in the
// message. Rows of a single kind pass, and so does an empty selection.
Result<void> check_zoneless_mixing(std::string_view operation,
                                   std::span<const TimeSeriesMetadata> rows) {
  const TimeSeriesMetadata* zoneless = nullptr;
  const TimeSeriesMetadata* aware = nullptr;
  for (const TimeSeriesMetadata& row : rows) {
    // `slot` is a reference to one of the two pointers, so assigning to it sets `zoneless` or
    // `aware` itself. The pointers lead into `rows` and are used only during this call.
    const TimeSeriesMetadata*& slot = is_zoneless(row) ? zoneless : aware;
    if (slot == nullptr) slot = &row;
    if (zoneless != nullptr && aware != nullptr) {
      return fail(CoreError::invalid(fmt::format(
          "{}: the selection mixes zoneless series with series that record instants, and the "
          "two cannot share one time bound. {} on owner {} is zoneless; {} on owner {} is not. "
          "Split the call, or narrow it with ListFilter::zoneless.",
          operation, debug_quote(zoneless->name), zoneless->owner_id, debug_quote(aware->name),
          aware->owner_id)));
    }
  }
  return {};
}

Result<TimeSeriesValue> Store::read_by_id(std::int64_t id, const ReadWindow& window) {
  KB_TRY_VOID(check_usable());
  KB_SPAN(span, log::Level::Info, kStoreLogTarget, "read_by_id", {"id", id},
          {"window", log::Debug{debug_string(window)}});
  return read_one_by_id(*this, id, std::nullopt, window);
}

Result<TimeSeriesValue> Store::read_by_id_for_owner(std::int64_t id, std::int64_t owner_id,
                                                    OwnerCategory owner_category,
                                                    const ReadWindow& window) {
  KB_TRY_VOID(check_usable());
  KB_SPAN(span, log::Level::Info, kStoreLogTarget, "read_by_id_for_owner", {"id", id},
          {"owner", log::Debug{owner_debug(owner_id, owner_category)}},
          {"window", log::Debug{debug_string(window)}});
  return read_one_by_id(*this, id, std::make_pair(owner_id, owner_category), window);
}

Result<std::vector<TimeSeriesValue>> Store::read_by_ids(std::span<const std::int64_t> ids,
                                                        const ReadWindow& window) {
  KB_TRY_VOID(check_usable());
  KB_SPAN(span, log::Level::Info, kStoreLogTarget, "read_by_ids",
          {"window", log::Debug{debug_string(window)}},
          {"count", static_cast<std::uint64_t>(ids.size())});
  const std::vector<TimeSeriesMetadata> rows = KB_TRY(fetch_rows_by_ids(*this, ids, true));
  std::vector<TimeSeriesValue> out;
  out.reserve(rows.size());

  const bool empty_window = !window.start && !window.len && !window.count;
  if (!empty_window) {
    // Only a start is a time bound that the rows must share. A window with just a length or a
    // count may cover a mixed selection, as it is resolved against each row in turn.
    if (window.start) KB_TRY_VOID(check_zoneless_mixing("read_by_ids", rows));
    for (const TimeSeriesMetadata& row : rows) {
      const std::optional<TimeRange> range = KB_TRY(resolve_read_window(window, row));
      out.push_back(KB_TRY(hydrate_series(*backend, row, range)));
    }
    return out;
  }

  // Every SingleTimeSeries array in one backend read, so the backend can
  // group them by dataset.
  std::vector<ContentHash> hashes;
  // Parallel to `hashes`: entry i of both describes the same row. A repeated id adds its hash
  // again, so the backend is expected to return one array per entry, in the order asked.
  std::vector<Dtype> dtypes;
  for (const TimeSeriesMetadata& row : rows) {
    if (row.time_series_type != TimeSeriesType::SingleTimeSeries) continue;
    hashes.push_back(row.data_hash);
    dtypes.push_back(read_dtype_of(row));
  }
  std::vector<TypedArray> arrays = KB_TRY(backend->read_arrays(hashes, dtypes));
  // Index of the next unused array. It advances only on SingleTimeSeries rows, so this loop must
  // visit the rows in the order and with the type test of the loop that filled `hashes`. For rows
  // single, forecast, single, the arrays 0 and 1 go to results 0 and 2.
  std::size_t next = 0;
  for (const TimeSeriesMetadata& row : rows) {
    if (row.time_series_type != TimeSeriesType::SingleTimeSeries) {
      out.push_back(KB_TRY(hydrate_series(*backend, row, std::nullopt)));
      continue;
    }
    if (next >= arrays.size()) {
      return fail(CoreError::integrity("bulk_read: fewer arrays returned than SingleTimeSeries rows"));
    }
    out.push_back(KB_TRY(single_from_row(row, std::move(arrays[next++]))));
  }
  return out;
}

Result<std::vector<TimeSeriesValue>> Store::read_by_ids_range(std::span<const std::int64_t> ids,
                                                              const TimeRange& range) {
  KB_TRY_VOID(check_usable());
  const std::vector<TimeSeriesMetadata> rows = KB_TRY(fetch_rows_by_ids(*this, ids, true));
  // Checked without a condition, unlike in read_by_ids, because a TimeRange always carries both
  // bounds. The same range then goes to hydration for each row, with no window to resolve.
  KB_TRY_VOID(check_zoneless_mixing("read_by_ids_range", rows));
  std::vector<TimeSeriesValue> out;
  out.reserve(rows.size());
  for (const TimeSeriesMetadata& row : rows) {
    out.push_back(KB_TRY(hydrate_series(*backend, row, range)));
  }
  return out;
}

Result<std::vector<TimeSeriesMetadata>> Store::list_metadata_by_ids(
    std::span<const std::int64_t> ids) {
  KB_TRY_VOID(check_usable());
  KB_SPAN(span, log::Level::Info, kStoreLogTarget, "list_metadata_by_ids",
          {"count", static_cast<std::uint64_t>(ids.size())});
  // Rows without their timestamp vectors are enough here, so they come from the catalog alone and
  // the backend is not read.
  return fetch_rows_by_ids(*this, ids, false);
}

}  // namespace kestrelbay
