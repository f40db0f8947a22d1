#pragma once
// Removing series. Arrays are shared by content hash and no reference count
// is stored, so a removal deletes rows in one write unit (write_unit.hpp),
// counts by SQL which of their arrays no remaining row names, releases the
// savepoint and only then frees those arrays (at once outside a transaction,
// at the outermost commit inside one). A committed row therefore never names
// a missing array. The members are declared in store/store.hpp.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "store/store.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// The removal by ids, with the owner check when an owner is given; all or
// nothing. The number of distinct ids removed.
Result<std::uint64_t> remove_associations_by_ids(
    Store& store, std::span<const std::int64_t> ids,
    std::optional<std::pair<std::int64_t, OwnerCategory>> owner);

}  // namespace kestrelbay
