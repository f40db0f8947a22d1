// Removal of arrays (freeing packed slots, unlinking standalone datasets,
// taking pending arrays out of their blocks), flushing, free-slot counts and
// the integrity check, which decodes a packed dataset's chunks once per batch
// of the columns it checks, each batch as large as the budgets allow.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "codec/parallel_hash.hpp"
#include "storage/hdf5/hdf5_backend.hpp"
#include "storage/hdf5/journal/journal_driver.hpp"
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
  return remove_arrays(std::span<const ContentHash>(&hash, 1));
}

Result<void> Hdf5Backend::remove_arrays(std::span<const ContentHash> hashes) {
  std::lock_guard guard(mutex_);
  if (read_only_) return fail(CoreError::read_only());
  return remove_arrays_locked(hashes);
}

Result<void> Hdf5Backend::remove_arrays_locked(std::span<const ContentHash> hashes) {
  // By dataset name, so that the file sees the same writes in the same
  // order whatever order the hashes came in.
  std::map<std::string, std::vector<std::uint64_t>> columns;
  std::vector<std::string> unlinked;
  for (const ContentHash& hash : hashes) {
    std::optional<ArrayLocation> taken = index_.take(hash);
    if (!taken) continue;
    note_index_changed();
    verified_.erase(hash);
    if (auto* packed = std::get_if<PackedLocation>(&*taken)) {
      columns[*packed->dataset].push_back(packed->column);
    } else if (auto* standalone = std::get_if<StandaloneLocation>(&*taken)) {
      unlinked.push_back(std::move(standalone->dataset));
    } else {
      remove_pending_locked(std::get<PendingLocation>(*taken));
    }
  }

  // The first failure is the answer; the others go on, unless the file
  // takes no more writes.
  const FileFailureCheck file(file_.get());
  Result<void> outcome;
  auto settle = [&](Result<void> step) {
    if (!step && outcome) outcome = std::move(step);
    if (Result<void> intact = file.check(); !intact) {
      if (outcome) outcome = std::move(intact);
      return false;
    }
    return true;
  };
  for (const std::string& name : unlinked) {
    dataset_cache_.erase(name);  // closes the handle
    standalone_.erase(name);
    Result<void> deleted = [&]() -> Result<void> {
      KB_TRY(h5_call([&] { return H5Ldelete(single_.get(), name.c_str(), H5P_DEFAULT); },
                     "deleting the dataset failed"));
      return {};
    }();
    if (!settle(std::move(deleted))) return outcome;
  }
  for (auto& [name, list] : columns) {
    if (!settle(free_columns_locked(name, list))) return outcome;
  }
  return outcome;
}

void Hdf5Backend::remove_pending_locked(const PendingLocation& pending) {
  auto block_it = pending_.find(pending.group);
  if (block_it == pending_.end()) return;
  PendingBlock& block = block_it->second;
  const std::uint64_t position = pending.position;
  if (position >= block.arrays.size()) return;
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
}

Result<void> Hdf5Backend::free_columns_locked(const std::string& dataset,
                                              std::vector<std::uint64_t>& columns) {
  auto record_it = packed_.find(dataset);
  if (record_it == packed_.end()) {
    return fail(CoreError::integrity(fmt::format("dataset {} missing", dataset)));
  }
  PackedDataset& record = record_it->second;
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  std::erase_if(columns, [&](std::uint64_t c) { return c >= record.slots.size(); });
  if (columns.empty()) return {};
  for (std::uint64_t c : columns) record.slots[c].reset();
  record.free_from = std::min<std::size_t>(record.free_from, columns.front());
  if (auto pool = pools_.find(dataset.substr(0, dataset.find("__"))); pool != pools_.end()) {
    pool->second.open.insert(dataset);
  }

  if (uncommitted_datasets_.contains(dataset) &&
      std::none_of(record.slots.begin(), record.slots.end(),
                   [](const auto& slot) { return slot.has_value(); })) {
    return drop_packed_dataset_locked(dataset);
  }

  // The companion rows, one write per run of adjacent rows.
  const hid_t companion = KB_TRY(open_dataset_cached_locked(record.hash_dataset));
  std::vector<std::uint8_t> zeros;
  for (std::size_t i = 0; i < columns.size();) {
    std::size_t j = i + 1;
    while (j < columns.size() && columns[j] == columns[j - 1] + 1) ++j;
    const std::uint64_t first = columns[i];
    const std::uint64_t count = j - i;
    zeros.assign(count * kHashRowBytes, 0);
    const std::array<std::uint64_t, 2> memory_shape{count, kHashRowBytes};
    // A companion is not chunked: the library writes it.
    KB_TRY_VOID(write_region(companion, Dtype::Bool, zeros, memory_shape,
                             {{first, first + count}, {0, kHashRowBytes}}));
    i = j;
  }
  if (record.rows == 0) return {};
  return zero_columns_locked(dataset, record, columns);
}

Result<void> Hdf5Backend::zero_columns_locked(const std::string& dataset, const PackedDataset& record,
                                              std::span<const std::uint64_t> columns) {
  std::vector<ColumnSource> zeros(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k) zeros[k] = {columns[k], nullptr};
  if (KB_TRY(write_packed_columns_locked(dataset, record, zeros, false))) return {};
  const PackedShape shape = packed_shape(record);
  if (decoded_.can_hold_whole(shape)) {
    const hid_t handle = KB_TRY(open_dataset_cached_locked(dataset));
    if (DecodedColumns* entry = KB_TRY(decoded_.fill_whole(handle, dataset, shape, false))) {
      for (std::uint64_t c : columns) {
        auto target = entry->column(c);
        std::fill(target.begin(), target.end(), std::uint8_t{0});
      }
      return settle_write_locked(dataset, decoded_.write_back(handle, dataset, *entry));
    }
  }
  // Too large to decode whole: one pass over bands of whole chunks of rows,
  // each read, cleared in the freed columns and written back, so that every
  // chunk is decoded and encoded once however many columns go.
  decoded_.drop(dataset);
  const std::uint64_t cell = shape.cell_bytes();
  const std::uint64_t row_bytes = saturating_mul(shape.slots, cell);
  const std::uint64_t step =
      band_rows(row_bytes, chunk_rows_of(KB_TRY(open_dataset_cached_locked(dataset))));
  std::vector<std::uint64_t> memory_shape{0, shape.slots};
  memory_shape.insert(memory_shape.end(), record.element_shape.begin(), record.element_shape.end());
  std::vector<std::uint8_t> band;
  for (std::uint64_t r0 = 0; r0 < record.rows; r0 += step) {
    const std::uint64_t r1 = std::min(record.rows, r0 + step);
    const RegionSelection selection = block_selection(r0, r1, 0, shape.slots, record.element_shape);
    // Opened again for each band: a write may ask for the handle to close.
    const hid_t handle = KB_TRY(open_dataset_cached_locked(dataset));
    band.clear();
    KB_TRY_VOID(read_region_into(handle, record.dtype, selection, band));
    if (band.size() != (r1 - r0) * row_bytes) {
      return fail(CoreError::integrity(fmt::format("dataset {} read {} bytes for rows {}..{} of {} bytes each",
                                                   dataset, band.size(), r0, r1, row_bytes)));
    }
    for (std::uint64_t r = 0; r < r1 - r0; ++r) {
      for (std::uint64_t c : columns) std::memset(band.data() + r * row_bytes + c * cell, 0, cell);
    }
    memory_shape[0] = r1 - r0;
    KB_TRY_VOID(settle_write_locked(dataset, write_region(handle, record.dtype, band, memory_shape, selection)));
  }
  return {};
}

Result<void> Hdf5Backend::drop_packed_dataset_locked(const std::string& dataset) {
  // A copy: `dataset` may be the table's own key, which goes with the record.
  const std::string name = dataset;
  const std::string companion = packed_.at(name).hash_dataset;
  dataset_cache_.erase(name);  // closes the handles
  dataset_cache_.erase(companion);
  decoded_.drop(name);
  // The dataset before its companion: a companion left alone is skipped by
  // the index rebuild, a dataset left without one is not.
  KB_TRY(h5_call([&] { return H5Ldelete(single_.get(), name.c_str(), H5P_DEFAULT); },
                 "deleting the dataset failed"));
  const std::string family = name.substr(0, name.find("__"));
  if (auto pool = pools_.find(family); pool != pools_.end()) {
    std::erase(pool->second.names, name);
    pool->second.open.erase(name);
    pool->second.slots -= std::min<std::uint64_t>(pool->second.slots, packed_.at(name).slots.size());
    if (pool->second.names.empty()) pools_.erase(pool);
  }
  packed_.erase(name);
  uncommitted_datasets_.erase(name);
  note_index_changed();
  KB_TRY(h5_call([&] { return H5Ldelete(single_.get(), companion.c_str(), H5P_DEFAULT); },
                 "deleting the dataset failed"));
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
  // Read one at a time in the order of the checks (the catalog's, not the
  // columns'), the packed arrays of a store larger than the decoded cache
  // would each decode their dataset's chunks again. So they are gathered by
  // dataset, each dataset read in as few passes as the budgets allow;
  // everything else is read on its own. The findings keep the checks' order.
  std::vector<Result<ContentHash>> digests(checks.size(), fail(CoreError::not_found()));
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::size_t>>> by_dataset;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const auto& [hash, dtype] = checks[i];
    auto found = index_.find(hash);
    if (found == index_.end()) continue;  // NotFound: dangling
    if (const auto* packed = std::get_if<PackedLocation>(&found->second)) {
      by_dataset[*packed->dataset].emplace_back(packed->column, i);
      continue;
    }
    Result<TypedArray> array = read_locked(hash, dtype, std::nullopt);
    if (array) {
      digests[i] = hash_typed_array(*array);
    } else {
      digests[i] = fail(std::move(array).error());
    }
  }
  for (auto& [name, wanted] : by_dataset) {
    std::sort(wanted.begin(), wanted.end());
    digest_packed_locked(name, wanted, checks, digests);
  }
  return integrity_findings(checks, digests, "array file");
}

void Hdf5Backend::digest_packed_locked(const std::string& dataset,
                                       std::span<const std::pair<std::uint64_t, std::size_t>> wanted,
                                       std::span<const IntegrityCheck> checks,
                                       std::span<Result<ContentHash>> digests) {
  std::vector<std::pair<std::uint64_t, std::size_t>> readable;
  const PackedDataset* record = nullptr;
  for (const auto& [column, i] : wanted) {
    Result<const PackedDataset*> checked = check_packed_dtype_locked(checks[i].first, dataset, checks[i].second);
    if (!checked) {
      digests[i] = fail(std::move(checked).error());
    } else if (column >= (*checked)->slots.size()) {
      digests[i] = fail(CoreError::integrity(fmt::format("column {} of dataset {} lies past its {} slots",
                                                         column, dataset, (*checked)->slots.size())));
    } else {
      record = *checked;
      readable.emplace_back(column, i);
    }
  }
  if (readable.empty()) return;
  const PackedShape shape = packed_shape(*record);
  std::vector<std::uint64_t> array_shape{record->rows};
  array_shape.insert(array_shape.end(), record->element_shape.begin(), record->element_shape.end());
  const std::uint64_t column_bytes = shape.column_bytes();
  // The larger of the store's two budgets: a store whose cache is small or
  // off still checks in few passes when it lets its writes buffer more.
  const std::uint64_t budget = std::max(decoded_.budget(), write_buffer_bytes_);
  const std::size_t per_batch = static_cast<std::size_t>(
      std::max<std::uint64_t>(column_bytes == 0 ? readable.size() : budget / column_bytes, 1));

  std::vector<std::uint64_t> columns;
  for (std::size_t b0 = 0; b0 < readable.size();) {
    // A batch ends after `per_batch` distinct columns (a column asked for
    // under two element types is decoded once).
    columns.clear();
    std::size_t b1 = b0;
    while (b1 < readable.size() &&
           (columns.size() < per_batch || (!columns.empty() && readable[b1].first == columns.back()))) {
      if (columns.empty() || readable[b1].first != columns.back()) columns.push_back(readable[b1].first);
      ++b1;
    }
    const std::span<const std::pair<std::uint64_t, std::size_t>> batch(readable.data() + b0, b1 - b0);
    b0 = b1;
    auto failed = [&](const CoreError& error) {
      for (const auto& [column, i] : batch) digests[i] = fail(error);
    };
    Result<hid_t> handle = open_dataset_cached_locked(dataset);
    if (!handle) {
      failed(handle.error());
      continue;
    }
    Result<std::vector<std::vector<std::uint8_t>>> decoded = read_columns(*handle, dataset, shape, columns);
    if (!decoded) {
      failed(decoded.error());
      continue;
    }
    std::vector<TypedArray> arrays;
    arrays.reserve(columns.size());
    std::optional<CoreError> unfit;
    for (std::vector<std::uint8_t>& bytes : *decoded) {
      Result<TypedArray> array = make_array(record->dtype, array_shape, std::move(bytes));
      if (!array) {
        unfit = std::move(array).error();
        break;
      }
      arrays.push_back(std::move(*array));
    }
    if (unfit) {
      failed(*unfit);
      continue;
    }
    std::vector<const TypedArray*> to_hash;
    to_hash.reserve(arrays.size());
    for (const TypedArray& array : arrays) to_hash.push_back(&array);
    Result<std::vector<ContentHash>> hashed = codec::hash_typed_arrays(to_hash);
    if (!hashed) {
      failed(hashed.error());
      continue;
    }
    std::size_t k = 0;
    for (const auto& [column, i] : batch) {
      while (columns[k] != column) ++k;
      digests[i] = (*hashed)[k];
    }
  }
}

Result<void> Hdf5Backend::flush() {
  std::lock_guard guard(mutex_);
  if (read_only_) return {};
  KB_TRY_VOID(flush_pending_blocks_locked());
  // The commit point: the arrays are durable before the catalog names them.
  KB_TRY_VOID(commit_file(file_.get()));
  uncommitted_datasets_.clear();
  return {};
}

}  // namespace kestrelbay
