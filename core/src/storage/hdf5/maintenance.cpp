// Removal of arrays (freeing packed slots, unlinking standalone datasets,
// taking pending arrays out of their blocks), flushing, free-slot counts and
// the integrity check.
#include <fmt/format.h>

#include <algorithm>

#include "storage/hdf5/hdf5_backend.hpp"
#include "storage/hdf5/journal_driver.hpp"
#include "storage/hdf5/layout.hpp"
#include "storage/hdf5/region.hpp"

namespace kestrelbay {

using namespace hdf5;

namespace {

std::string dataset_path(const std::string& dataset) {
  return fmt::format("/{}/{}/{}", kTimeSeriesGroup, kSingleGroup, dataset);
}

}  // namespace

Result<void> Hdf5Backend::remove_array(const ContentHash& hash) {
  std::lock_guard guard(mutex_);
  if (read_only_) return fail(CoreError::read_only());
  return remove_array_locked(hash);
}

Result<void> Hdf5Backend::remove_array_locked(const ContentHash& hash) {
  std::optional<ArrayLocation> taken = index_.take(hash);
  if (!taken) return {};
  note_index_changed();
  verified_.erase(hash);
  ArrayLocation& location = *taken;

  if (auto* packed = std::get_if<PackedLocation>(&location)) {
    auto record_it = packed_.find(*packed->dataset);
    if (record_it == packed_.end()) {
      return fail(CoreError::integrity(fmt::format("dataset {} missing", *packed->dataset)));
    }
    PackedDataset& record = record_it->second;
    const std::uint64_t column = packed->column;
    if (column < record.slots.size()) {
      record.slots[column].reset();
      record.free_from = std::min<std::size_t>(record.free_from, column);
    }
    KB_TRY_VOID(write_hash_row_locked(record.hash_dataset, column, nullptr));
    if (record.rows != 0) {
      std::uint64_t cells = record.rows;
      for (auto e : record.element_shape) cells *= e;
      const std::vector<std::uint8_t> zeros(cells * record.dtype.size());
      KB_TRY_VOID(write_column_locked(*packed->dataset, record, column, zeros, false));
    }
    return {};
  }

  if (auto* standalone = std::get_if<StandaloneLocation>(&location)) {
    dataset_cache_.erase(standalone->dataset);  // closes the handle
    standalone_.erase(standalone->dataset);
    const std::string& name = standalone->dataset;
    KB_TRY(h5_call([&] { return H5Ldelete(single_.get(), name.c_str(), H5P_DEFAULT); },
                   "deleting the dataset failed"));
    return {};
  }

  const auto& pending = std::get<PendingLocation>(location);
  auto block_it = pending_.find(pending.group);
  if (block_it == pending_.end()) return {};
  PendingBlock& block = block_it->second;
  const std::uint64_t position = pending.position;
  if (position >= block.arrays.size()) return {};
  const std::uint64_t removed = block.arrays[position].bytes().size();
  const std::size_t last = block.arrays.size() - 1;
  if (position != last) {
    block.arrays[position] = std::move(block.arrays[last]);
    block.hashes[position] = block.hashes[last];
    index_.insert_or_assign(block.hashes[position], PendingLocation{pending.group, position});
    note_index_changed();
  }
  block.arrays.pop_back();
  if (block.hashes.size() > block.arrays.size()) block.hashes.resize(block.arrays.size());
  block.bytes = saturating_sub(block.bytes, removed);
  pending_bytes_ = saturating_sub(pending_bytes_, removed);
  if (block.arrays.empty()) pending_.erase(block_it);
  return {};
}

Result<ArrayPlacement> Hdf5Backend::flush_array(const ContentHash& hash) {
  std::lock_guard guard(mutex_);
  if (!pending_.empty()) {
    if (auto found = index_.find(hash); found != index_.end()) {
      if (const auto* pending = std::get_if<PendingLocation>(&found->second)) {
        const std::string group = pending->group;
        KB_TRY_VOID(write_pending_block_locked(group));
      }
    }
  }
  auto found = index_.find(hash);
  if (found == index_.end()) return fail(CoreError::not_found());
  if (const auto* packed = std::get_if<PackedLocation>(&found->second)) {
    return ArrayPlacement::packed(dataset_path(*packed->dataset), packed->column);
  }
  if (const auto* standalone = std::get_if<StandaloneLocation>(&found->second)) {
    return ArrayPlacement::standalone(dataset_path(standalone->dataset));
  }
  return fail(CoreError::integrity(fmt::format(
      "array {} is still buffered after being materialized", hash_hex(hash))));
}

FreeSlotCount Hdf5Backend::free_slot_count() {
  std::lock_guard guard(mutex_);
  FreeSlotCount count;
  for (const auto& [name, record] : packed_) {
    count.free_slots += static_cast<std::uint64_t>(
        std::count_if(record.slots.begin(), record.slots.end(),
                      [](const auto& slot) { return !slot.has_value(); }));
  }
  count.datasets = packed_.size() + standalone_.size();
  return count;
}

Result<CompactionReport> Hdf5Backend::compact() {
  CompactionReport report;
  report.slots_reclaimed = free_slot_count().free_slots;
  return report;
}

Result<std::vector<std::string>> Hdf5Backend::verify_integrity(
    std::span<const IntegrityCheck> checks) {
  std::lock_guard guard(mutex_);
  return integrity_findings(checks, "array file", [this](const ContentHash& hash, Dtype dtype) {
    return read_locked(hash, dtype, std::nullopt);
  });
}

Result<void> Hdf5Backend::flush() {
  std::lock_guard guard(mutex_);
  if (read_only_) return {};
  KB_TRY_VOID(flush_pending_blocks_locked());
  // The commit point: the arrays are durable before the catalog names them.
  return commit_file(file_.get());
}

}  // namespace kestrelbay
