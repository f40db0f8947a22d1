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

// The single path.
Result<std::vector<std::int64_t>> add_per_column(Store& store, std::vector<AddItem> items);

// The bulk path; a batch of one outside a transaction takes the single path.
Result<std::vector<std::int64_t>> flush_bulk_add(Store& store, std::vector<AddItem> items);

// Outside a transaction, stores a series with explicit timestamps as a
// dataset of its own when no other item of the batch shares its packing key
// and the backend has no packed family for it yet, so that no family of one
// series is founded. Does nothing inside a transaction.
void probe_pending_groups(StorageBackend& backend, std::span<PreparedAdd> prepared,
                          bool inside_transaction);

// A Deterministic and a DeterministicSingleTimeSeries of one series (owner,
// category, name, resolution, features; the interval takes no part) are
// mutually exclusive. `operation` is the verb of the message ("add", "copy").
// Other kinds pass without a query.
Result<void> check_deterministic_kind_conflict(Catalog& catalog, const TimeSeriesMetadata& row,
                                               std::string_view operation);

}  // namespace kestrelbay
