// Deferred packed writes: pending blocks under the write budget, each written
// out as one packed dataset sized to what it holds, and the batch write of a
// block of arrays of one key.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "codec/worker_pool.hpp"
#include "log/log.hpp"
#include "storage/common/placement.hpp"
#include "storage/hdf5/hdf5_backend.hpp"
#include "storage/hdf5/layout.hpp"
#include "storage/hdf5/region.hpp"
#include "types/text.hpp"

namespace kestrelbay {

using namespace hdf5;

namespace {

// Bytes of one row of one array, so element shape {3} with an 8-byte dtype gives 24. The product
// saturates, so an oversized shape yields a huge size rather than a small wrapped one.
std::uint64_t cell_size(const PackedGroupKey& key) {
  return saturating_product(key.element_shape, key.dtype.size());
}

// The number of arrays after which a key's block is written at once.
std::uint64_t block_capacity(const PackedGroupKey& key, std::uint64_t budget) {
  // For length 1000 and a cell of 8 bytes an array takes 8000 bytes, and a budget of 1048576 gives
  // 131 arrays. An array larger than the budget gives 1, so its block is written as soon as it
  // joins. A size of 0 counts as 1 to keep the division defined, and max_packed_slots then sets
  // the limit.
  std::uint64_t array_size = saturating_mul(key.length, cell_size(key));
  if (array_size == 0) array_size = 1;
  const std::uint64_t budget_width = std::max<std::uint64_t>(budget / array_size, 1);
  return std::min(budget_width, max_packed_slots(key));
}

// Copies cells r0..r1 of each array of a run into row-major [r1 - r0, n]
// order, a few arrays at a time so that each destination cache line is filled
// whole, and a tile of rows at a time so that each array is read in runs.
void interleave(std::span<const std::uint8_t* const> sources, std::uint64_t r0, std::uint64_t r1,
                std::uint64_t cell, std::uint8_t* out) {
  constexpr std::uint64_t kTileRows = 64;
  const std::size_t n = sources.size();
  // A cell of 8 bytes gives tiles of 8 arrays, one of 24 bytes gives 2. Above 64 bytes the
  // division yields 0, which the max raises to 1 so that the loop over k0 still advances.
  const std::size_t tile = std::max<std::size_t>(1, 64 / std::max<std::uint64_t>(cell, 1));
  const std::uint64_t stride = n * cell;
  for (std::uint64_t t0 = r0; t0 < r1; t0 += kTileRows) {
    const std::uint64_t t1 = std::min(r1, t0 + kTileRows);
    for (std::size_t k0 = 0; k0 < n; k0 += tile) {
      const std::size_t k1 = std::min(n, k0 + tile);
      for (std::uint64_t r = t0; r < t1; ++r) {
        // The output counts rows from r0 while the sources are read at the absolute row. With n =
        // 3, cell 8, r0 = 64 and r = 65, dst starts at byte 24 and the source is read at byte 520.
        std::uint8_t* dst = out + (r - r0) * stride + k0 * cell;
        const std::uint64_t offset = r * cell;
        switch (cell) {
          // The constant sizes let memcpy become a plain load and store for the two cases; the
          // default branch would copy the same bytes.
          case 8:
            for (std::size_t k = k0; k < k1; ++k, dst += 8) std::memcpy(dst, sources[k] + offset, 8);
            break;
          case 4:
            for (std::size_t k = k0; k < k1; ++k, dst += 4) std::memcpy(dst, sources[k] + offset, 4);
            break;
          default:
            for (std::size_t k = k0; k < k1; ++k, dst += cell) {
              std::memcpy(dst, sources[k] + offset, cell);
            }
        }
      }
    }
  }
}

// The raw bytes of a block write that wait encoded for the library at once:
// few, so that the file takes the chunks of a large block (and the kernel's
// writeback the disk) while the next ones are encoded, and the commit's sync
// finds little left to write; 2 MiB for each codec worker, so that every one
// has bands to encode; and no more than a quarter of the write budget,
// within [4 MiB, 64 MiB], so that a block and its write together stay near
// the budget.
std::uint64_t block_batch_bytes(std::uint64_t budget) {
  // A 64 MiB budget gives most = 16 MiB: 4 workers then get 8 MiB, while 16 workers, asking for 32
  // MiB, are held to 16. A budget of 0 still gives 4 MiB.
  const std::uint64_t most = std::clamp<std::uint64_t>(budget / 4, 4ull << 20, 64ull << 20);
  const std::uint64_t workers = codec::WorkerPool::shared().workers();
  return std::min(most, std::max<std::uint64_t>(4ull << 20, saturating_mul(workers, 2ull << 20)));
}

}  // namespace

// True also for a family found in pools_, not only for one with a block waiting in pending_. It
// takes mutex_ itself, unlike the methods ending in _locked, which rely on the caller holding it.
bool Hdf5Backend::has_pending_group(Dtype dtype, std::span<const std::uint64_t> element_shape,
                                    std::uint64_t length, const Spacing& spacing) {
  std::lock_guard guard(mutex_);
  const std::string family = packed_dataset_name(dtype, element_shape, length, spacing);
  return pools_.contains(family) || pending_.contains(family);
}

// Appends the array to its family's block and indexes it at once, before anything reaches the
// file. The write comes later: here when the block is full or the budget is exceeded, or in a
// flush. On failure the array is withdrawn again, so the caller need not undo it.
Result<void> Hdf5Backend::join_pending_block_locked(const ContentHash& hash,
                                                    const TypedArray& array,
                                                    const Spacing& spacing) {
  PackedGroupKey key = PackedGroupKey::of(array, spacing);
  const std::uint64_t capacity = block_capacity(key, write_buffer_bytes_);
  const std::string family = packed_dataset_name(key);
  // try_emplace leaves a block that already exists untouched, so the key is stored just by the
  // array that opens the block. The capacity and the family name are taken from the key beforehand
  // because it is moved from here.
  auto [found, inserted] = pending_.try_emplace(family);
  PendingBlock& block = found->second;
  if (inserted) block.key = std::move(key);
  block.hashes.push_back(hash);
  block.arrays.push_back(array);
  block.bytes += array.bytes().size();
  pending_bytes_ += array.bytes().size();
  // Hashes and arrays grow in step, so this position finds both. pending_array_locked looks the
  // array up by it, which means that entries before it must not shift without their index entries
  // being updated.
  const std::uint64_t position = block.arrays.size() - 1;
  index_.insert_or_assign(hash, PendingLocation{family, position});
  note_index_changed();

  Result<void> outcome;
  // A full block is written even when the budget has room. The spill afterwards looks at the total
  // of the families and may write a different block from this one. The reference `block` must not
  // be used from here on, since a successful write destroys it.
  if (block.arrays.size() >= capacity) outcome = write_pending_block_locked(family);
  if (outcome) outcome = spill_pending_blocks_locked();
  // The failure can come from spilling another family, yet the new array is still taken back,
  // because the caller is told that it was not stored. The result of the removal is dropped so
  // that the first error is the one reported.
  if (!outcome) {
    (void)remove_arrays_locked(std::span<const ContentHash>(&hash, 1));
    return outcome;
  }
  return {};
}

// Takes the block out of pending_, writes it in the form that suits its count, and puts it back if
// the write fails. A group with no pending block counts as success.
Result<void> Hdf5Backend::write_pending_block_locked(const std::string& group) {
  // The extracted node owns the block without copying it, so the arrays stay alive through the
  // write while pending_ no longer lists them.
  auto node = pending_.extract(group);
  if (node.empty()) return {};
  PendingBlock& block = node.mapped();
  if (block.arrays.empty()) return {};
  pending_bytes_ = saturating_sub(pending_bytes_, block.bytes);

  Result<void> outcome;
  if (block.arrays.size() == 1) {
    // A lone array does not get a block dataset. settle_packed_layout decides, knowing the count
    // of 1 and whether the family is in pools_, between a packed slot and a standalone dataset.
    const ArrayLayout layout = settle_packed_layout(ArrayLayout::packed(), block.key.spacing, 1,
                                                    pools_.contains(group));
    if (layout.kind == ArrayLayout::Kind::Packed) {
      outcome = put_packed_locked(block.hashes[0], block.arrays[0], block.key.spacing);
    } else {
      outcome = put_standalone_locked(block.hashes[0], block.arrays[0], std::nullopt);
    }
  } else {
    const std::size_t n = std::min(block.hashes.size(), block.arrays.size());
    std::vector<BlockEntry> entries;
    entries.reserve(n);
    // The entries point into the block, which the node keeps alive until the write has returned.
    for (std::size_t i = 0; i < n; ++i) entries.push_back({&block.hashes[i], &block.arrays[i]});
    outcome = write_block_dataset_locked(entries, block.key);
  }
  if (!outcome) {
    // Restores the byte count and the block under the same family, so that pending locations in
    // the index resolve again and a later flush can retry. `block` refers into the node, so it is
    // read before the node is moved.
    pending_bytes_ += block.bytes;
    pending_.insert(std::move(node));
    return outcome;
  }
  return {};
}

// Writes the data, then the hashes, and updates the index last. Column j of the dataset, row j of
// the companion and slot j of the record all stand for entries[j]. An error on the way returns
// before any index entry has changed.
Result<void> Hdf5Backend::write_block_dataset_locked(std::span<const BlockEntry> entries,
                                                     const PackedGroupKey& key) {
  const std::string family = packed_dataset_name(key);
  const std::string name = next_dataset_name_locked(key, family);
  const std::uint64_t n = entries.size();
  KB_TRY_VOID(ensure_packed_dataset_locked(name, key, n));
  const std::string companion = name + std::string(kCompanionSuffix);

  const std::uint64_t rows = key.length;
  const std::uint64_t cell = cell_size(key);
  const std::uint64_t column_bytes = rows * cell;
  std::vector<const std::uint8_t*> sources;
  sources.reserve(n);
  for (const BlockEntry& entry : entries) {
    const auto& bytes = entry.array->bytes();
    // interleave reads column_bytes from each source without a bounds check, so a short array has
    // to be refused here. Longer ones pass, and their excess is not written.
    if (bytes.size() < column_bytes) {
      return fail(CoreError::integrity(
          fmt::format("array holds {} bytes but its shape {} describes {} bytes", bytes.size(),
                      format_shape(entry.array->shape()), column_bytes)));
    }
    sources.push_back(bytes.data());
  }
  // The block is interleaved into rows band by band as the chunks are
  // written, never as a whole second copy of the block.
  const hid_t dataset = KB_TRY(open_dataset_cached_locked(name));
  // The selection starts at row 0, so the rows that the fill callback counts from the region's
  // start are the arrays' own rows. The callback just reads `sources` and writes its own `out`, as
  // calls for disjoint rows may overlap in time.
  KB_TRY_VOID(settle_write_locked(
      name, write_region_by_rows(dataset, key.dtype, block_selection(0, rows, 0, n, key.element_shape),
                                 block_batch_bytes(write_buffer_bytes_),
                                 [&](std::uint64_t r0, std::uint64_t r1, std::span<std::uint8_t> out) {
                                   interleave(sources, r0, r1, cell, out.data());
                                 })));

  // Each hash takes 64 hex characters with no terminator, so entry 2 occupies bytes 128 to 191.
  std::vector<std::uint8_t> hash_rows(n * 64);
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::string hex = hash_hex(*entries[j].hash);
    std::memcpy(hash_rows.data() + 64 * j, hex.data(), 64);
  }
  const hid_t hashes = KB_TRY(open_dataset_cached_locked(companion));
  const std::array<std::uint64_t, 2> hash_shape{n, 64};
  KB_TRY_VOID(write_region(hashes, Dtype::Bool, hash_rows, hash_shape, {{0, n}, {0, 64}}));

  const auto found = packed_.find(name);
  if (found == packed_.end()) return fail(CoreError::integrity(fmt::format("dataset {} missing", name)));
  PackedDataset& record = found->second;
  for (std::uint64_t k = 0; k < n; ++k) {
    record.slots[k] = *entries[k].hash;
    // The location is built from the address of the key inside packed_, so the entry must stay in
    // place while the index refers to it.
    index_.insert_or_assign(*entries[k].hash, PackedLocation{&found->first, k});
    note_index_changed();
  }
  // Slots 0 to n - 1 are taken, and the dataset was requested with n slots, so the search for a
  // free one starts past the last.
  record.free_from = n;
  release_if_full_locked(name, record);
  return {};
}

// Writes the largest block first, which frees the most memory per write. With a budget of 100 and
// blocks of 60, 30 and 20 bytes, writing the 60 leaves 50 and ends the loop. A total equal to the
// budget stays pending. Each successful pass removes one block, and a failure returns at once, so
// the loop ends.
Result<void> Hdf5Backend::spill_pending_blocks_locked() {
  while (pending_bytes_ > write_buffer_bytes_ && !pending_.empty()) {
    auto largest = std::max_element(pending_.begin(), pending_.end(),
                                    [](const auto& a, const auto& b) {
                                      return a.second.bytes < b.second.bytes;
                                    });
    // A copy, because the write takes the map node that holds this key out of pending_ and
    // destroys it on success.
    const std::string group = largest->first;
    KB_TRY_VOID(write_pending_block_locked(group));
  }
  return {};
}

// Stops at the first failure, which leaves the failed block and those not yet reached pending for
// another attempt.
Result<void> Hdf5Backend::flush_pending_blocks_locked() {
  while (!pending_.empty()) {
    const std::string group = pending_.begin()->first;
    KB_TRY_VOID(write_pending_block_locked(group));
  }
  return {};
}

Result<void> Hdf5Backend::flush_pending_blocks() {
  std::lock_guard guard(mutex_);
  return flush_pending_blocks_locked();
}

// The pointer goes into the block's own vector: it holds until the block gains an array, is
// written or is dropped, so use it while the lock is still held.
Result<const TypedArray*> Hdf5Backend::pending_array_locked(const ContentHash& hash,
                                                            const std::string& group,
                                                            std::uint64_t position) const {
  auto found = pending_.find(group);
  if (found == pending_.end() || position >= found->second.arrays.size()) {
    return fail(CoreError::integrity(fmt::format(
        "array {} is indexed as pending but its block no longer holds it", hash_hex(hash))));
  }
  return &found->second.arrays[position];
}

// Answers one flag per hash, true just for arrays that this call took in. Hashes already indexed,
// repeats within the call and hashes without a matching array stay false. Deferred mode queues the
// arrays one by one; otherwise they go out directly as block datasets.
Result<std::vector<bool>> Hdf5Backend::put_packed_block(std::span<const ContentHash> hashes,
                                                        std::span<const TypedArray> arrays,
                                                        const Spacing& spacing,
                                                        WriteMode mode) {
  KB_SPAN(span, log::Level::Info, kHdf5LogTarget, "put_packed_block",
          {"group", log::Debug{spacing.debug_string()}},
          {"mode", log::Debug{std::string(debug_name(mode))}},
          {"n", static_cast<std::uint64_t>(hashes.size())});
  std::lock_guard guard(mutex_);
  if (read_only_) return fail(CoreError::read_only());
  const std::size_t n = hashes.size();
  const std::size_t pairs = std::min(n, arrays.size());
  std::vector<bool> stored(n, false);
  // Every array must fit the key of the block, so that none lands in a
  // column shaped for another.
  KB_TRY(packed_block_key(arrays.first(pairs), spacing));

  if (mode == WriteMode::Deferred) {
    std::vector<std::size_t> joined;
    for (std::size_t i = 0; i < pairs; ++i) {
      // Joining indexes a hash immediately, so this test also catches a repeat within the same
      // call.
      if (index_.contains(hashes[i])) continue;
      auto outcome = join_pending_block_locked(hashes[i], arrays[i], spacing);
      if (!outcome) {
        // The failing array was already withdrawn by join_pending_block_locked, so just those that
        // joined earlier in this call are left to undo.
        std::vector<ContentHash> undone;
        undone.reserve(joined.size());
        for (std::size_t j : joined) undone.push_back(hashes[j]);
        (void)remove_arrays_locked(undone);
        return fail(std::move(outcome).error());
      }
      joined.push_back(i);
      stored[i] = true;
    }
    return stored;
  }

  KB_SPAN(inner, log::Level::Info, kHdf5LogTarget, "put_packed_block",
          {"group", log::Debug{spacing.debug_string()}},
          {"n", static_cast<std::uint64_t>(hashes.size())});
  std::vector<std::size_t> collected;
  std::unordered_set<ContentHash> seen;
  for (std::size_t i = 0; i < pairs; ++i) {
    // Nothing is indexed until a dataset is written, so repeats within the call need the `seen`
    // set: hashes A, B, A collect positions 0 and 1.
    if (index_.contains(hashes[i]) || !seen.insert(hashes[i]).second) continue;
    collected.push_back(i);
  }
  if (collected.empty()) return stored;
  const PackedGroupKey key = PackedGroupKey::of(arrays[collected.front()], spacing);
  const std::uint64_t width = max_packed_slots(key);
  std::vector<BlockEntry> entries;
  // With 1000 collected arrays and a width of 400, this writes datasets of 400, 400 and 200
  // columns. The step relies on a width of at least 1.
  for (std::size_t begin = 0; begin < collected.size(); begin += width) {
    const std::size_t end = std::min<std::size_t>(collected.size(), begin + width);
    entries.clear();
    for (std::size_t k = begin; k < end; ++k) {
      entries.push_back({&hashes[collected[k]], &arrays[collected[k]]});
    }
    auto outcome = write_block_dataset_locked(entries, key);
    if (!outcome) {
      // The first `begin` collected arrays belong to datasets already written and indexed. The
      // failed dataset indexed none of its own.
      std::vector<ContentHash> undone;
      undone.reserve(begin);
      for (std::size_t k = 0; k < begin; ++k) undone.push_back(hashes[collected[k]]);
      (void)remove_arrays_locked(undone);
      return fail(std::move(outcome).error());
    }
    for (std::size_t k = begin; k < end; ++k) stored[collected[k]] = true;
  }
  return stored;
}

std::uint64_t Hdf5Backend::write_buffer_bytes() {
  std::lock_guard guard(mutex_);
  return write_buffer_bytes_;
}

// A smaller budget takes effect at once by spilling down to it. The new value stays in force even
// if that spill fails.
Result<void> Hdf5Backend::set_write_buffer_bytes(std::uint64_t bytes) {
  std::lock_guard guard(mutex_);
  write_buffer_bytes_ = bytes;
  return spill_pending_blocks_locked();
}

}  // namespace kestrelbay
