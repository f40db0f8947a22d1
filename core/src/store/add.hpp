#pragma once
// Adding series: the single path (one savepoint, then array and row item by
// item) and the bulk path (every timestamp vector and array first, packed
// arrays in one block per packing key, then all rows under one savepoint).
// Both are all or nothing: a failed call leaves no row and removes every
// array and timestamp vector that it newly stored. Outside a transaction the
// backend is flushed before the rows are committed, so a committed row never
// names an array that is not in the file.
//
// The members Store::add_time_series and Store::add_time_series_bulk are
// declared in store/store.hpp.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "metadata/catalog.hpp"
#include "storage/common/backend.hpp"
#include "store/store.hpp"
#include "store/validate.hpp"
#include "types/error.hpp"
#include "types/metadata.hpp"

namespace kestrelbay {

// The single path (its log span: "add_per_column").
Result<std::vector<std::int64_t>> add_item_by_item(Store& store, std::vector<AddItem> items);

// The bulk path (its log span: "flush_bulk_add"); a batch of one outside a
// transaction takes the single path.
Result<std::vector<std::int64_t>> add_in_bulk(Store& store, std::vector<AddItem> items);

// Outside a transaction, settles each packed layout by settle_packed_layout,
// counting the batch's arrays of each packing key and asking the backend
// whether the key has a family yet. Inside a transaction the writes wait in
// pending blocks, and the backend applies the same rule when it writes a
// block out, once it knows how many arrays joined it.
void settle_packed_layouts(StorageBackend& backend, std::span<PreparedAdd> prepared,
                           bool inside_transaction);

// A Deterministic and a DeterministicSingleTimeSeries of one series (owner,
// category, name, resolution, features; the interval takes no part) are
// mutually exclusive. `operation` is the verb of the message ("add", "copy").
// Other kinds pass without a query.
Result<void> check_deterministic_kind_conflict(Catalog& catalog, const TimeSeriesMetadata& row,
                                               std::string_view operation);

}  // namespace kestrelbay
