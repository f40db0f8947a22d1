/*
 * Turns a batch of series into stored arrays, timestamp vectors and catalog rows. Each call opens
 * a WriteUnit, validates and hashes the whole batch, settles the packed layouts, writes to the
 * backend, inserts the rows and commits last. What the backend newly stored is reported to the
 * unit as it happens, so an early return through KB_TRY leaves an uncommitted unit that knows what
 * this call added. Both write paths share the validation, the memo of timestamp hashes and the
 * conflict check, and differ in the order of array and row writes.
 */
#include "store/add.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "codec/parallel_hash.hpp"
#include "hash/content_hash.hpp"
#include "log/log.hpp"
#include "storage/common/placement.hpp"
#include "store/write_unit.hpp"

namespace kestrelbay {
namespace {

// Inside a transaction the backend may hold the arrays back as pending; outside one they are
// written by the call itself.
WriteMode write_mode(const Store& store) {
  return store.in_transaction() ? WriteMode::Deferred : WriteMode::Immediate;
}

// The content hashes of the items' arrays, computed together (side by side
// in SIMD lanes, and on the codec's workers when it has more than one):
// hashing is most of an uncompressed add. None for a single item, which
// validation hashes as it goes.
Result<std::vector<ContentHash>> hash_together(const std::vector<AddItem>& items) {
  // An empty result means "not hashed yet", which validate_all tells from the size.
  if (items.size() <= 1) return std::vector<ContentHash>{};
  std::vector<const TypedArray*> arrays;
  arrays.reserve(items.size());
  // These pointers lead into the items, so no item may be moved from until the hashes are
  // computed.
  for (const AddItem& item : items) arrays.push_back(&data_of(item.time_series));
  return codec::hash_typed_arrays(arrays);
}

// Consumes the items: each is moved into its prepared add, while the vector keeps its length. The
// result has the order of the input, and the first item that fails validation ends the batch
// before anything is written.
Result<std::vector<PreparedAdd>> validate_all(std::vector<AddItem>& items) {
  const std::vector<ContentHash> hashes = KB_TRY(hash_together(items));
  std::vector<PreparedAdd> prepared;
  prepared.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::optional<ContentHash> hash;
    // For a lone item the hash list is empty, so `hash` stays unset and validation computes it.
    if (i < hashes.size()) hash = hashes[i];
    prepared.push_back(KB_TRY(validate_series_for_add(std::move(items[i]), hash)));
  }
  return prepared;
}

// Writes the timestamp vector of one prepared add unless this call already
// handed it to the backend.
Result<void> put_timestamps_once(Store& store, const PreparedAdd& add,
                                 std::unordered_set<ContentHash>& memo, WriteUnit& unit) {
  // Only an irregular timeline has a vector to store; a regular one passes without touching the
  // memo.
  if (!add.row.timestamps || !add.timestamps_hash || !add.timeline.is_irregular()) return {};
  // Several series often share one time axis. With 50 adds on the same axis, the first insert
  // succeeds and the other 49 return here.
  if (!memo.insert(*add.timestamps_hash).second) return {};
  // The backend answers true when the vector is new to it. One that was there before is not
  // recorded, since undoing this call must not take it from the rows that already use it.
  if (KB_TRY(store.backend->put_timestamps(*add.timestamps_hash, *add.row.timestamps))) {
    unit.wrote_axis(*add.timestamps_hash);
  }
  return {};
}

}  // namespace

Result<std::vector<std::int64_t>> add_item_by_item(Store& store, std::vector<AddItem> items) {
  // The span keeps its established name, which log readers filter on.
  KB_SPAN(span, log::Level::Info, kStoreLogTarget, "add_per_column",
          {"count", static_cast<std::uint64_t>(items.size())});
  WriteUnit unit = KB_TRY(WriteUnit::begin(store));
  std::vector<PreparedAdd> prepared = KB_TRY(validate_all(items));
  settle_packed_layouts(*store.backend, prepared, store.in_transaction());

  std::vector<std::int64_t> ids;
  ids.reserve(prepared.size());
  FeatureSetMemo features_memo;
  std::unordered_set<ContentHash> timestamps_memo;
  const WriteMode mode = write_mode(store);
  for (const PreparedAdd& add : prepared) {
    // Asked before put_array, because afterwards the array is there either way. The answer decides
    // whether the array belongs to this unit and may be removed if the call fails.
    const bool present = KB_TRY(store.backend->contains_array(add.data_hash));
    KB_DEBUG(kStoreLogTarget, "backend put_array", {"owner", add.row.owner_id},
             {"bytes", static_cast<std::uint64_t>(add.data.bytes().size())},
             {"packed", add.layout.kind == ArrayLayout::Kind::Packed},
             {"already_present", present});
    KB_TRY_VOID(put_timestamps_once(store, add, timestamps_memo, unit));
    KB_TRY(store.backend->put_array(add.data_hash, add.data, add.timeline, add.layout, mode));
    if (!present) unit.wrote_array(add.data_hash);
    // Runs right before this item's insert, so it also meets the rows that earlier items of the
    // same call inserted.
    KB_TRY_VOID(check_deterministic_kind_conflict(store.catalog, add.row, "add"));
    // The memo lives for the whole call and is handed to each insert, so that the inserts can
    // share work on feature sets.
    ids.push_back(KB_TRY(store.catalog.insert_association(add.row, features_memo)));
  }
  KB_TRY_VOID(unit.commit());
  KB_DEBUG(kStoreLogTarget, "transaction committed", {"count", static_cast<std::uint64_t>(ids.size())});
  return ids;
}

Result<std::vector<std::int64_t>> add_in_bulk(Store& store, std::vector<AddItem> items) {
  // The span keeps its established name, which log readers filter on.
  KB_SPAN(span, log::Level::Info, kStoreLogTarget, "flush_bulk_add",
          {"count", static_cast<std::uint64_t>(items.size())});
  // Delegates before a unit is opened here, so the single path's unit is the only one of the call.
  if (items.size() == 1 && !store.in_transaction()) return add_item_by_item(store, std::move(items));
  WriteUnit unit = KB_TRY(WriteUnit::begin(store));
  // An empty batch still passes through begin, so an error from there is reported even when there
  // is nothing to add.
  if (items.empty()) return std::vector<std::int64_t>{};
  std::vector<PreparedAdd> prepared = KB_TRY(validate_all(items));
  settle_packed_layouts(*store.backend, prepared, store.in_transaction());
  const WriteMode mode = write_mode(store);

  // Timestamp vectors first.
  std::unordered_set<ContentHash> timestamps_memo;
  for (const PreparedAdd& add : prepared) {
    KB_TRY_VOID(put_timestamps_once(store, add, timestamps_memo, unit));
  }

  // Unpacked arrays at once; packed ones grouped by their key, input order
  // kept within a key.
  std::unordered_map<PackedGroupKey, std::vector<std::size_t>> groups;
  // Remembers the order in which keys first appear, as the map has no defined order. Items with
  // keys A, B, A give the groups A: 0, 2 and B: 1, written as A, then B.
  std::vector<PackedGroupKey> group_order;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const PreparedAdd& add = prepared[i];
    if (add.layout.kind == ArrayLayout::Kind::Packed) {
      PackedGroupKey key = PackedGroupKey::of(add.data, add.timeline);
      auto [it, inserted] = groups.try_emplace(key);
      // try_emplace copied the key into the map, so the local one can be moved here.
      if (inserted) group_order.push_back(std::move(key));
      it->second.push_back(i);
      continue;
    }
    const bool present = KB_TRY(store.backend->contains_array(add.data_hash));
    KB_TRY(store.backend->put_array(add.data_hash, add.data, add.timeline, add.layout, mode));
    if (!present) unit.wrote_array(add.data_hash);
  }

  // One block per key. The vectors of hashes and arrays run in parallel, and the flags that come
  // back are matched to the hashes by position.
  for (const PackedGroupKey& key : group_order) {
    const std::vector<std::size_t>& members = groups.at(key);
    std::vector<ContentHash> hashes;
    std::vector<TypedArray> arrays;
    hashes.reserve(members.size());
    arrays.reserve(members.size());
    // The rows no longer need the arrays, so the block takes them over
    // instead of copying them.
    for (std::size_t i : members) {
      hashes.push_back(prepared[i].data_hash);
      arrays.push_back(std::move(prepared[i].data));
    }
    const std::vector<bool> stored =
        KB_TRY(store.backend->put_packed_block(hashes, arrays, key.spacing, mode));
    for (std::size_t k = 0; k < stored.size() && k < hashes.size(); ++k) {
      // Only arrays the block newly stored are recorded; one that the backend already held stays
      // out of the undo.
      if (stored[k]) unit.wrote_array(hashes[k]);
    }
  }

  std::vector<std::int64_t> ids;
  ids.reserve(prepared.size());
  FeatureSetMemo features_memo;
  // Rows go in by input order, not group order, so ids[i] belongs to items[i]. The packed arrays
  // have been moved out of `prepared` by now, so only the row may be read here.
  for (const PreparedAdd& add : prepared) {
    KB_TRY_VOID(check_deterministic_kind_conflict(store.catalog, add.row, "add"));
    ids.push_back(KB_TRY(store.catalog.insert_association(add.row, features_memo)));
  }
  KB_TRY_VOID(unit.commit());
  KB_DEBUG(kStoreLogTarget, "bulk-add transaction committed",
           {"count", static_cast<std::uint64_t>(items.size())});
  return ids;
}

// Changes the layouts in place and must run before any array of the batch is written, since both
// write paths choose by the settled kind.
void settle_packed_layouts(StorageBackend& backend, std::span<PreparedAdd> prepared,
                           bool inside_transaction) {
  if (inside_transaction) return;
  // Counting needs a pass of its own: the first array of a key can be settled only when the whole
  // batch has been counted.
  std::unordered_map<PackedGroupKey, std::uint64_t> counts;
  for (const PreparedAdd& add : prepared) {
    if (add.layout.kind == ArrayLayout::Kind::Packed) {
      ++counts[PackedGroupKey::of(add.data, add.timeline)];
    }
  }
  for (PreparedAdd& add : prepared) {
    // Packed arrays on a regular timeline keep the layout that validation gave them.
    if (add.layout.kind != ArrayLayout::Kind::Packed || !add.timeline.is_irregular()) continue;
    const PackedGroupKey key = PackedGroupKey::of(add.data, add.timeline);
    // Three irregular arrays of one key give 3, and the backend is not asked; a single one gives
    // 1, and the pending groups of the backend are consulted. The key comes from data and
    // timeline, not from the layout, so settling one array does not disturb the count of the next.
    const std::uint64_t arrays_of_key = counts[key];
    // The backend is asked only when the count alone does not decide.
    const bool family_exists =
        arrays_of_key <= 1 &&
        backend.has_pending_group(key.dtype, key.element_shape, key.length, key.spacing);
    add.layout = settle_packed_layout(add.layout, add.timeline, arrays_of_key, family_exists);
  }
}

Result<void> check_deterministic_kind_conflict(Catalog& catalog, const TimeSeriesMetadata& row,
                                               std::string_view operation) {
  // Set to the opposite kind of the row's own; a row of neither kind returns before it is read.
  TimeSeriesType conflicting;
  if (row.time_series_type == TimeSeriesType::Deterministic) {
    conflicting = TimeSeriesType::DeterministicSingleTimeSeries;
  } else if (row.time_series_type == TimeSeriesType::DeterministicSingleTimeSeries) {
    conflicting = TimeSeriesType::Deterministic;
  } else {
    return {};
  }
  // Features are compared by their hash, which is how the catalog looks up a series by key.
  const ContentHash features_hash = hash_features(row.features);
  const bool exists = KB_TRY(catalog.exists_by_key(row.owner_id, row.owner_category, row.name,
                                                   row.resolution, features_hash, conflicting));
  if (exists) {
    return fail(CoreError::invalid(fmt::format(
        "cannot {} {} '{}': a {} of the same series already exists; they are mutually exclusive",
        operation, row.time_series_type.name(), row.name, conflicting.name())));
  }
  return {};
}

Result<std::int64_t> Store::add_time_series(std::int64_t owner_id, std::string owner_type,
                                            OwnerCategory owner_category,
                                            TimeSeriesValue time_series, FeatureMap features) {
  KB_TRY_VOID(check_usable());
  std::vector<AddItem> items;
  items.push_back(AddItem{owner_id, std::move(owner_type), owner_category, std::move(time_series),
                          std::move(features)});
  std::vector<std::int64_t> ids = KB_TRY(add_item_by_item(*this, std::move(items)));
  // One item went in and every item yields one id, so the list has exactly one element here.
  return ids.front();
}

Result<std::vector<std::int64_t>> Store::add_time_series_bulk(std::vector<AddItem> items) {
  // Comes before the span, so a refused call leaves no bulk span in the log.
  KB_TRY_VOID(check_usable());
  KB_SPAN(span, log::Level::Info, kStoreLogTarget, "add_time_series_bulk",
          {"count", static_cast<std::uint64_t>(items.size())});
  return add_in_bulk(*this, std::move(items));
}

}  // namespace kestrelbay
