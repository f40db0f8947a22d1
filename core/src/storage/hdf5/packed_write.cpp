// Writing new arrays: the dispatch of put_array, immediate packed writes into
// the first free slot of a key's growth pool, and the packed datasets with
// their hash companions.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "log/log.hpp"
#include "storage/hdf5/hdf5_backend.hpp"
#include "storage/hdf5/layout.hpp"
#include "storage/hdf5/packed_columns.hpp"
#include "storage/hdf5/region.hpp"
#include "storage/hdf5/typed_dataset.hpp"

namespace kestrelbay {

using namespace hdf5;

namespace {

constexpr std::uint64_t kChunkTargetBytes = 32'768;

// A column write or read touches every chunk of a packed dataset (a chunk
// holds whole rows), so its chunk cache is made large enough to keep the
// whole dataset (up to 256 MiB; at least the file's 64 MiB); otherwise each
// write or read of one column would evict and recompress or decompress every
// chunk before the next one comes back to it. The cache is memory only: the
// file is not affected.
constexpr std::size_t kPackedCacheSlots = 8209;
constexpr std::uint64_t kPackedCacheMinBytes = 64ull << 20;
constexpr std::uint64_t kPackedCacheMaxBytes = 256ull << 20;
constexpr double kPackedCachePreemption = 0.75;

// The bytes of a packed dataset's values, saturating.
std::uint64_t packed_value_bytes(const PackedDataset& record) {
  std::uint64_t bytes = saturating_mul(record.rows, record.slots.size());
  for (auto e : record.element_shape) bytes = saturating_mul(bytes, e);
  return saturating_mul(bytes, record.dtype.size());
}

// What the chunk cache of a packed dataset is sized to, and what it can
// come to hold: the whole dataset and one chunk beyond, since chunks may
// overhang the rows.
std::uint64_t packed_data_bytes(const PackedDataset& record) {
  const std::uint64_t bytes = packed_value_bytes(record);
  return bytes > UINT64_MAX - (1u << 20) ? UINT64_MAX : bytes + (1u << 20);
}

std::uint64_t packed_cache_bytes(const PackedDataset& record) {
  return std::clamp(packed_data_bytes(record), kPackedCacheMinBytes, kPackedCacheMaxBytes);
}

// The most another dataset's chunk cache (the file's default size) holds:
// its decoded values at the most.
std::uint64_t default_cache_held_bytes(hid_t dataset) {
  H5Lock lock;
  std::uint64_t bytes = 1;
  for (const std::uint64_t e : dataset_extents(dataset)) bytes = saturating_mul(bytes, e);
  const H5Id type(H5Dget_type(dataset));
  bytes = saturating_mul(bytes, type ? std::max<std::uint64_t>(H5Tget_size(type.get()), 1) : 8);
  return std::min(bytes, kFileChunkCacheBytes);
}

// The slots of a packed dataset's chunk cache table: one per chunk it can
// have, up to kPackedCacheSlots. Its chunks hold at least kChunkTargetBytes
// of rows but for the last (ensure_packed_dataset_locked), and a prime at
// least their count gives each chunk a slot of its own. Every open
// allocates and zeroes the table, and a read of every series of a store
// filled by single adds opens hundreds of narrow datasets of a few chunks.
std::size_t packed_cache_slots(const PackedDataset& record) {
  const std::uint64_t chunks = packed_value_bytes(record) / kChunkTargetBytes + 1;
  if (chunks >= kPackedCacheSlots) return kPackedCacheSlots;
  auto prime = [](std::uint64_t n) {
    if (n < 2) return false;
    for (std::uint64_t d = 2; d * d <= n; ++d) {
      if (n % d == 0) return false;
    }
    return true;
  };
  std::uint64_t slots = std::max<std::uint64_t>(chunks, 2);
  while (!prime(slots)) ++slots;
  return static_cast<std::size_t>(slots);
}

H5Id packed_access_properties(const PackedDataset& record) {
  const std::uint64_t cache = packed_cache_bytes(record);
  const std::size_t slots = packed_cache_slots(record);
  H5Lock lock;
  H5Id dapl(H5Pcreate(H5P_DATASET_ACCESS));
  if (dapl && H5Pset_chunk_cache(dapl.get(), slots, cache, kPackedCachePreemption) < 0) {
    dapl.reset();
  }
  return dapl;
}

// Whether a packed dataset is no larger than a growth dataset of immediate
// writes is made (growth_slots): one add into it rewrites at most that.
bool is_growth_sized(const PackedShape& shape) {
  return saturating_mul(shape.slots, shape.column_bytes()) <= std::max(kGrowthRewriteBytes, shape.column_bytes());
}

// The first free slot at or after the record's hint, moving the hint along.
std::optional<std::uint64_t> first_free_slot(PackedDataset& record) {
  for (std::size_t k = record.free_from; k < record.slots.size(); ++k) {
    if (!record.slots[k]) {
      record.free_from = k;
      return k;
    }
  }
  record.free_from = record.slots.size();
  return std::nullopt;
}

void take_slot(PackedDataset& record, std::uint64_t column, const ContentHash& hash) {
  record.slots[column] = hash;
  if (record.free_from == column) record.free_from = column + 1;
}

}  // namespace

Result<bool> Hdf5Backend::put_array(const ContentHash& hash, const TypedArray& array,
                                    const Spacing& spacing, const ArrayLayout& layout,
                                    WriteMode mode) {
  KB_SPAN(span, log::Level::Info, kHdf5LogTarget, "put_array",
          {"group", log::Debug{spacing.debug_string()}},
          {"layout", log::Debug{debug_string(layout)}},
          {"mode", log::Debug{std::string(debug_name(mode))}},
          {"bytes", static_cast<std::uint64_t>(array.bytes().size())});
  std::lock_guard guard(mutex_);
  if (read_only_) return fail(CoreError::read_only());
  if (index_.contains(hash)) return false;
  switch (layout.kind) {
    case ArrayLayout::Kind::Standalone:
      KB_TRY_VOID(put_standalone_locked(hash, array, std::nullopt));
      break;
    case ArrayLayout::Kind::StandaloneWindowed:
      KB_TRY_VOID(put_standalone_locked(hash, array, layout.count_axis));
      break;
    case ArrayLayout::Kind::Packed:
      if (mode == WriteMode::Deferred) {
        KB_TRY_VOID(join_pending_block_locked(hash, array, spacing));
      } else {
        KB_TRY_VOID(put_packed_locked(hash, array, spacing));
      }
      break;
  }
  return true;
}

std::uint64_t Hdf5Backend::pool_slots_locked(const std::string& family) const {
  auto pool = pools_.find(family);
  return pool == pools_.end() ? 0 : pool->second.slots;
}

std::string Hdf5Backend::next_dataset_name_locked(const PackedGroupKey& /*key*/,
                                                  const std::string& family) const {
  auto pool = pools_.find(family);
  if (pool == pools_.end() || pool->second.names.empty()) return family;
  // A dropped dataset leaves a gap in the numbers: the first free one from
  // the pool's size on.
  for (std::size_t n = pool->second.names.size();; ++n) {
    std::string name = fmt::format("{}__{}", family, n);
    if (!packed_.contains(name)) return name;
  }
}

Result<void> Hdf5Backend::put_packed_locked(const ContentHash& hash, const TypedArray& array,
                                            const Spacing& spacing) {
  KB_SPAN(span, log::Level::Info, kHdf5LogTarget, "put_packed",
          {"group", log::Debug{spacing.debug_string()}},
          {"bytes", static_cast<std::uint64_t>(array.bytes().size())});
  const PackedGroupKey key = PackedGroupKey::of(array, spacing);
  const std::string family = packed_dataset_name(key);

  const std::string* dataset = nullptr;
  PackedDataset* record = nullptr;
  std::uint64_t column = 0;
  bool fresh = false;
  if (auto pool = pools_.find(family); pool != pools_.end()) {
    std::set<std::string>& open = pool->second.open;
    while (!open.empty()) {
      auto found = packed_.find(*open.begin());
      if (found != packed_.end()) {
        if (auto free = first_free_slot(found->second)) {
          dataset = &found->first;
          record = &found->second;
          column = *free;
          break;
        }
      }
      open.erase(open.begin());
    }
  }
  if (record == nullptr) {
    const std::string name = next_dataset_name_locked(key, family);
    const std::uint64_t slots = growth_slots(pool_slots_locked(family), array.bytes().size());
    KB_TRY_VOID(ensure_packed_dataset_locked(name, key, slots));
    auto found = packed_.find(name);
    auto free = found == packed_.end() ? std::nullopt : first_free_slot(found->second);
    if (!free) return fail(CoreError::integrity("no free slot in newly-ensured dataset"));
    dataset = &found->first;
    record = &found->second;
    column = *free;
    fresh = true;
  }

  KB_TRY_VOID(write_column_locked(*dataset, *record, column, array.bytes(), fresh));
  KB_TRY_VOID(write_hash_row_locked(record->hash_dataset, column, &hash));
  take_slot(*record, column, hash);
  index_.insert_or_assign(hash, PackedLocation{dataset, column});
  note_index_changed();
  if (!first_free_slot(*record)) {
    if (auto pool = pools_.find(family); pool != pools_.end()) pool->second.open.erase(*dataset);
  }
  release_if_full_locked(*dataset, *record);
  return {};
}

Result<void> Hdf5Backend::ensure_packed_dataset_locked(
    const std::string& name, const PackedGroupKey& key,
    std::uint64_t requested_slots) {
  decoded_.drop(name);
  std::uint64_t cell_elements = 1;
  for (auto e : key.element_shape) cell_elements = saturating_mul(cell_elements, e);
  const std::uint64_t slots =
      requested_slots == 0 ? 1 : std::min(requested_slots, max_packed_slots(key));

  std::vector<std::uint64_t> dims{key.length, slots};
  dims.insert(dims.end(), key.element_shape.begin(), key.element_shape.end());

  std::uint64_t chunk_rows = 1;
  const unsigned __int128 row_bytes = static_cast<unsigned __int128>(cell_elements) *
                                      key.dtype.size() * slots;
  if (cell_elements != UINT64_MAX && row_bytes < kChunkTargetBytes) {
    const auto per_row = std::max<std::uint64_t>(static_cast<std::uint64_t>(row_bytes), 1);
    chunk_rows = (kChunkTargetBytes + per_row - 1) / per_row;
    chunk_rows = std::min(chunk_rows, std::max<std::uint64_t>(key.length, 1));
    // As many chunks, as even as they go: the last one overhangs the rows by
    // less than one row per chunk, where a full-sized last chunk can store
    // nearly a chunk of nothing (uncompressed, at full size).
    if (key.length > 0) {
      const std::uint64_t chunks = (key.length + chunk_rows - 1) / chunk_rows;
      chunk_rows = (key.length + chunks - 1) / chunks;
    }
  }
  std::vector<std::uint64_t> chunk{chunk_rows, slots};
  // An element axis of extent 0 still needs a positive chunk extent.
  for (auto e : key.element_shape) chunk.push_back(std::max<std::uint64_t>(e, 1));

  auto dataset = KB_TRY(create_typed_dataset(single_.get(), name, key.dtype, dims,
                                             std::span<const std::uint64_t>(chunk),
                                             compression_));
  const std::string companion = name + std::string(kCompanionSuffix);
  const std::array<std::uint64_t, 2> companion_dims{slots, kHashRowBytes};
  auto hashes = create_typed_dataset(single_.get(), companion, Dtype::Bool, companion_dims,
                                     std::nullopt, CompressionPolicy::none());
  if (!hashes) {
    dataset.reset();
    h5_try([&] { return H5Ldelete(single_.get(), name.c_str(), H5P_DEFAULT); });
    return fail(std::move(hashes).error());
  }
  // An unchunked dataset gets its file space at the first write, and the
  // library's default fill settings leave every byte outside that write as
  // the space held before: often the remains of a removed dataset. The index
  // rebuild reads every row, so each one is written now, free (64 zero
  // bytes), before any slot is taken.
  const std::vector<std::uint8_t> free_rows(slots * kHashRowBytes, 0);
  if (auto written = write_region(hashes->get(), Dtype::Bool, free_rows, companion_dims,
                                  {{0, slots}, {0, kHashRowBytes}});
      !written) {
    dataset.reset();
    hashes->reset();
    h5_try([&] { return H5Ldelete(single_.get(), companion.c_str(), H5P_DEFAULT); });
    h5_try([&] { return H5Ldelete(single_.get(), name.c_str(), H5P_DEFAULT); });
    return fail(std::move(written).error());
  }
  // Later writes open both through the cache, with the access settings of
  // packed datasets.
  dataset.reset();
  hashes->reset();

  PackedDataset record;
  record.hash_dataset = companion;
  record.dtype = key.dtype;
  record.rows = key.length;
  record.element_shape = key.element_shape;
  record.slots.assign(slots, std::nullopt);
  packed_.insert_or_assign(name, std::move(record));
  uncommitted_datasets_.insert(name);
  note_index_changed();

  auto [pool, inserted] = pools_.try_emplace(packed_dataset_name(key));
  if (inserted) pool->second.key = key;
  auto& names = pool->second.names;
  names.insert(std::lower_bound(names.begin(), names.end(), name), name);
  pool->second.open.insert(name);
  pool->second.slots += slots;
  return {};
}

hdf5::PackedShape packed_shape(const PackedDataset& record) {
  return {record.dtype, record.rows, record.slots.size(), record.element_shape};
}

Result<void> Hdf5Backend::write_column_locked(const std::string& dataset, const PackedDataset& record,
                                              std::uint64_t column, std::span<const std::uint8_t> bytes,
                                              bool fresh) {
  const PackedShape shape = packed_shape(record);
  if (bytes.size() == shape.column_bytes()) {
    const ColumnSource source{column, bytes.data()};
    if (KB_TRY(write_packed_columns_locked(dataset, record, std::span(&source, 1), fresh))) return {};
  }
  const hid_t handle = KB_TRY(open_dataset_cached_locked(dataset));
  if (decoded_.can_hold_whole(shape) && bytes.size() == shape.column_bytes()) {
    if (DecodedColumns* entry = KB_TRY(decoded_.fill_whole(handle, dataset, shape, fresh))) {
      auto target = entry->column(column);
      std::copy(bytes.begin(), bytes.end(), target.begin());
      return settle_write_locked(dataset, decoded_.write_back(handle, dataset, *entry));
    }
  }
  std::vector<std::uint64_t> memory_shape{record.rows, 1};
  memory_shape.insert(memory_shape.end(), record.element_shape.begin(), record.element_shape.end());
  auto written = write_region(handle, record.dtype, bytes, memory_shape,
                              column_selection(0, record.rows, column, record.element_shape));
  if (!written) decoded_.drop(dataset);
  KB_TRY_VOID(settle_write_locked(dataset, std::move(written)));
  decoded_.patch(dataset, column, bytes);
  return {};
}

Result<bool> Hdf5Backend::write_packed_columns_locked(const std::string& dataset, const PackedDataset& record,
                                                      std::span<const ColumnSource> sources, bool fresh) {
  const PackedShape shape = packed_shape(record);
  const hid_t handle = KB_TRY(open_dataset_cached_locked(dataset));
  // A growth dataset keeps its values decoded from its first write on, so
  // that each later add into it encodes its chunks without decoding them
  // first; it is at most kGrowthRewriteBytes (one column when wider).
  DecodedColumns* known = decoded_.find_whole(dataset);
  if (known == nullptr && fresh && is_growth_sized(shape)) {
    known = KB_TRY(decoded_.fill_whole(handle, dataset, shape, true));
  }
  auto written = write_packed_columns(handle, dataset, shape, sources, fresh, known);
  if (!written) {
    // Some chunks may be stored: neither the handle nor the entry is trusted.
    decoded_.drop(dataset);
    dataset_cache_.erase(dataset);
    return fail(std::move(written).error());
  }
  if (!*written) return false;
  KB_TRY_VOID(settle_write_locked(dataset, **written));
  // The decoded entry takes the written rows, so that it still equals the file.
  for (const ColumnSource& source : sources) {
    DecodedColumns* entry = decoded_.find(dataset, source.column);
    if (entry == nullptr) continue;
    auto target = entry->column(source.column);
    if (source.rows == nullptr) {
      std::fill(target.begin(), target.end(), std::uint8_t{0});
    } else {
      std::copy(source.rows, source.rows + target.size(), target.begin());
    }
  }
  return true;
}

Result<void> Hdf5Backend::settle_write_locked(const std::string& name, Result<AfterWrite> written) {
  if (!written || *written == AfterWrite::Close) dataset_cache_.erase(name);
  if (!written) return fail(std::move(written).error());
  return {};
}

Result<hid_t> Hdf5Backend::open_dataset_cached_locked(const std::string& name) {
  if (const hid_t found = dataset_cache_.find(name, mutex_.operation()); found != 0) return found;
  return open_dataset_locked(name, false);
}

Result<hid_t> Hdf5Backend::open_dataset_for_chunks_locked(const std::string& name) {
  if (const hid_t found = dataset_cache_.find_any(name, mutex_.operation()); found != 0) return found;
  return open_dataset_locked(name, true);
}

Result<hid_t> Hdf5Backend::open_dataset_locked(const std::string& name, bool uncached) {
  H5Id access;
  const auto record = packed_.find(name);
  if (uncached) {
    H5Lock lock;
    access = H5Id(H5Pcreate(H5P_DATASET_ACCESS));
    // One slot and no bytes: the library keeps no chunk of it.
    if (access && H5Pset_chunk_cache(access.get(), 1, 0, kPackedCachePreemption) < 0) access.reset();
    if (!access) return fail(hdf5_error("creating a dataset access property list failed"));
  } else if (record != packed_.end()) {
    access = packed_access_properties(record->second);
  }
  H5Id handle = h5_try([&] {
    return H5Id(H5Dopen2(single_.get(), name.c_str(), access ? access.get() : H5P_DEFAULT));
  });
  if (!handle) return fail(CoreError::integrity(fmt::format("missing dataset {}", name)));
  // A packed dataset must have the form its name and its companion give it
  // before any column of it is read or written, and a companion one row per
  // slot of its dataset.
  if (record != packed_.end()) {
    const PackedDataset& packed = record->second;
    std::vector<std::uint64_t> required{packed.rows, packed.slots.size()};
    required.insert(required.end(), packed.element_shape.begin(), packed.element_shape.end());
    KB_TRY(check_dataset_form(handle.get(), name, packed.dtype,
                              std::span<const std::uint64_t>(required)));
    std::vector<std::uint64_t> one_array{packed.rows};
    one_array.insert(one_array.end(), packed.element_shape.begin(), packed.element_shape.end());
    KB_TRY_VOID(check_fits_in_memory(name, packed.dtype, one_array));
  } else if (name.ends_with(kCompanionSuffix)) {
    const auto owner = packed_.find(name.substr(0, name.size() - kCompanionSuffix.size()));
    if (owner != packed_.end()) {
      const std::array<std::uint64_t, 2> required{owner->second.slots.size(), kHashRowBytes};
      KB_TRY(check_dataset_form(handle.get(), name, Dtype::U8,
                                std::span<const std::uint64_t>(required)));
    }
  }
  const std::uint64_t held = uncached ? 0
                             : record != packed_.end()
                                 ? std::min(packed_data_bytes(record->second), packed_cache_bytes(record->second))
                                 : default_cache_held_bytes(handle.get());
  return dataset_cache_.insert(name, std::move(handle), held, mutex_.operation(), uncached);
}

void Hdf5Backend::release_if_full_locked(const std::string& name, PackedDataset& record) {
  if (first_free_slot(record)) return;
  // A full dataset takes no more writes; closing its handle writes its
  // chunks out and frees its chunk cache. Reads open it again. The values
  // a growth dataset kept for its adds go too, so that a long run of single
  // adds holds those of one dataset per key, not the cache's whole budget.
  dataset_cache_.erase(name);
  if (is_growth_sized(packed_shape(record))) decoded_.drop(name);
}

Result<void> Hdf5Backend::write_hash_row_locked(const std::string& companion,
                                                std::uint64_t row, const ContentHash* hash) {
  const hid_t handle = KB_TRY(open_dataset_cached_locked(companion));
  std::array<std::uint8_t, kHashRowBytes> bytes{};
  if (hash != nullptr) {
    const std::string hex = hash_hex(*hash);
    std::copy(hex.begin(), hex.end(), bytes.begin());
  }
  const std::array<std::uint64_t, 2> memory_shape{1, kHashRowBytes};
  // A companion is not chunked: the library writes it.
  KB_TRY_VOID(write_region(handle, Dtype::Bool, bytes, memory_shape, {{row, row + 1}, {0, kHashRowBytes}}));
  return {};
}

Result<const PackedDataset*> Hdf5Backend::check_packed_dtype_locked(const ContentHash& hash,
                                                                    const std::string& dataset,
                                                                    Dtype expected) const {
  auto found = packed_.find(dataset);
  if (found == packed_.end()) {
    return fail(CoreError::integrity(fmt::format("dataset {} missing", dataset)));
  }
  KB_TRY_VOID(check_dtype(hash, found->second.dtype, expected));
  return &found->second;
}

Result<void> Hdf5Backend::reserve_packed_datasets(const PackedGroupKey& key,
                                                  std::uint64_t count) {
  std::lock_guard guard(mutex_);
  if (read_only_) return fail(CoreError::read_only());
  const std::string family = packed_dataset_name(key);
  std::uint64_t remaining = count;
  while (remaining > 0) {
    const std::string name = next_dataset_name_locked(key, family);
    KB_TRY_VOID(ensure_packed_dataset_locked(name, key, remaining));
    auto found = packed_.find(name);
    const std::uint64_t slots = found == packed_.end() ? 0 : found->second.slots.size();
    if (slots == 0) break;
    remaining -= std::min(slots, remaining);
  }
  return {};
}

std::vector<std::string> Hdf5Backend::growth_pool(const PackedGroupKey& key) {
  std::lock_guard guard(mutex_);
  auto pool = pools_.find(packed_dataset_name(key));
  if (pool == pools_.end()) return {};
  return pool->second.names;
}

std::uint64_t Hdf5Backend::decoded_cache_bytes() {
  std::lock_guard guard(mutex_);
  return decoded_.budget();
}

void Hdf5Backend::set_decoded_cache_bytes(std::uint64_t bytes) {
  std::lock_guard guard(mutex_);
  decoded_.set_budget(bytes);
}

std::uint64_t Hdf5Backend::decoded_cache_held_bytes() {
  std::lock_guard guard(mutex_);
  return decoded_.held_bytes();
}

std::optional<PackedDataset> Hdf5Backend::packed_dataset(std::string_view name) {
  std::lock_guard guard(mutex_);
  auto found = packed_.find(std::string(name));
  if (found == packed_.end()) return std::nullopt;
  return found->second;
}

}  // namespace kestrelbay
