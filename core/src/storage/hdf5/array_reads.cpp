// Reads of whole arrays and row ranges: from packed columns, standalone
// datasets and pending blocks alike, one by one or in batches grouped by
// packed dataset.
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <unordered_set>
#include <utility>

#include "codec/parallel_hash.hpp"
#include "codec/worker_pool.hpp"
#include "hash/sha256_lanes.hpp"
#include "log/log.hpp"
#include "storage/hdf5/hdf5_backend.hpp"
#include "storage/hdf5/layout.hpp"
#include "storage/hdf5/region.hpp"

namespace kestrelbay {

using namespace hdf5;

namespace {

log::Debug dtype_debug(Dtype dtype) { return log::Debug{std::string(dtype.debug_name())}; }

}  // namespace

Result<bool> Hdf5Backend::contains_array(const ContentHash& hash) {
  std::lock_guard guard(mutex_);
  return index_.contains(hash);
}

Result<TypedArray> Hdf5Backend::get_array(const ContentHash& hash, Dtype expected) {
  KB_SPAN(span, log::Level::Info, kHdf5LogTarget, "get_array", {"dtype", dtype_debug(expected)});
  std::lock_guard guard(mutex_);
  return read_whole_locked(hash, expected);
}

bool Hdf5Backend::needs_hash_check_locked(const ContentHash& hash) const {
  if (verified_.contains(hash)) return false;
  auto found = index_.find(hash);
  return found != index_.end() && !std::holds_alternative<PendingLocation>(found->second);
}

Result<void> Hdf5Backend::check_read_hash_locked(const ContentHash& hash,
                                                 const ContentHash& computed,
                                                 const TypedArray& array) {
  // The file does not tell bool from u8, so u8 values read as bool pass when
  // they match as the u8 array they are stored as.
  bool as_u8 = false;
  if (computed != hash && array.dtype() == Dtype::Bool) {
    const auto stored = TypedArray::create(Dtype::U8, array.shape(), {array.bytes().begin(), array.bytes().end()});
    as_u8 = stored && hash_typed_array(*stored) == hash;
  }
  if (computed == hash || as_u8) {
    verified_.insert(hash);
    return {};
  }
  std::string where = "the array file";
  if (auto found = index_.find(hash); found != index_.end()) {
    if (const auto* packed = std::get_if<PackedLocation>(&found->second)) {
      where = fmt::format("column {} of dataset {}", packed->column, *packed->dataset);
    } else if (const auto* standalone = std::get_if<StandaloneLocation>(&found->second)) {
      where = fmt::format("dataset {}", standalone->dataset);
    }
  }
  return fail(CoreError::integrity(fmt::format(
      "array {} fails its hash check: {} holds values whose hash is {}", hash_hex(hash), where,
      hash_hex(computed))));
}

Result<TypedArray> Hdf5Backend::read_whole_locked(const ContentHash& hash, Dtype expected) {
  TypedArray array = KB_TRY(read_locked(hash, expected, std::nullopt));
  if (needs_hash_check_locked(hash)) {
    verify_ahead_locked(hash);
    if (!verified_.contains(hash)) KB_TRY_VOID(check_read_hash_locked(hash, hash_typed_array(array), array));
  }
  return array;
}

void Hdf5Backend::verify_ahead_locked(const ContentHash& hash) {
  // Reads one call per series run in column order: the hashes of the next
  // columns of the decoded window are checked now, together (side by side in
  // SIMD lanes, and on the workers), so that those reads find them checked.
  // Only matches are recorded; a column that fails is checked again, and
  // reported, when it is read.
  constexpr std::size_t kColumnsPerWorker = 8;
  codec::WorkerPool& pool = codec::WorkerPool::shared();
  const std::size_t lanes = sha256::lanes(sha256::preferred());
  if (pool.workers() <= 1 && lanes <= 1) return;
  auto found = index_.find(hash);
  if (found == index_.end()) return;
  const auto* packed = std::get_if<PackedLocation>(&found->second);
  if (packed == nullptr) return;
  auto record_it = packed_.find(*packed->dataset);
  if (record_it == packed_.end()) return;
  const PackedDataset& record = record_it->second;
  const DecodedColumns* window = decoded_.find(*packed->dataset, packed->column);
  if (window == nullptr) return;
  std::vector<const ContentHash*> expected;
  std::vector<std::uint64_t> shape{record.rows};
  shape.insert(shape.end(), record.element_shape.begin(), record.element_shape.end());
  // A window whose columns do not fill the shape is left to each read.
  const auto column_bytes = TypedArray::byte_count_of(record.dtype, shape);
  if (!column_bytes) return;
  std::vector<TypedArrayView> columns;
  const std::size_t most = pool.workers() * std::max(kColumnsPerWorker, lanes);
  for (std::uint64_t c = packed->column; window->holds(c) && c < record.slots.size() && expected.size() < most; ++c) {
    const std::optional<ContentHash>& slot = record.slots[c];
    if (!slot || verified_.contains(*slot)) continue;
    auto at = index_.find(*slot);
    const auto* where = at == index_.end() ? nullptr : std::get_if<PackedLocation>(&at->second);
    if (where == nullptr || where->column != c || where->dataset != packed->dataset) continue;
    const std::span<const std::uint8_t> bytes = window->column(c);
    if (bytes.size() != *column_bytes) return;
    expected.push_back(&*slot);
    columns.push_back({record.dtype, shape, bytes});
  }
  auto computed = codec::hash_typed_arrays(columns);
  if (!computed) return;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    if ((*computed)[k] == *expected[k]) verified_.insert(*expected[k]);
  }
}

Result<TypedArray> Hdf5Backend::get_slice(const ContentHash& hash, Dtype expected,
                                          std::uint64_t start, std::uint64_t end) {
  return get_slice_wide(hash, expected, start, end);
}

Result<TypedArray> Hdf5Backend::get_slice_wide(const ContentHash& hash, Dtype expected,
                                               std::uint64_t start, unsigned __int128 end) {
  KB_SPAN(span, log::Level::Info, kHdf5LogTarget, "get_slice", {"dtype", dtype_debug(expected)},
          {"range", log::Debug{fmt::format("{}..{}", start, end)}}, {"start", start},
          {"end", log::Debug{fmt::format("{}", end)}});
  std::lock_guard guard(mutex_);
  return read_locked(hash, expected, Range{start, end});
}

Result<TypedArray> Hdf5Backend::read_locked(const ContentHash& hash, Dtype expected,
                                            std::optional<Range> range) {
  KB_SPAN(span, log::Level::Info, kHdf5LogTarget, "read_locked", {"dtype", dtype_debug(expected)});
  auto found = index_.find(hash);
  if (found == index_.end()) return fail(CoreError::not_found());

  if (const auto* packed = std::get_if<PackedLocation>(&found->second)) {
    const PackedDataset* record =
        KB_TRY(check_packed_dtype_locked(hash, *packed->dataset, expected));
    const auto [start, wide_end] = range.value_or(Range{0, record->rows});
    if (wide_end > record->rows || wide_end < start) {
      return fail(slice_out_of_bounds(start, wide_end, record->rows));
    }
    const auto end = static_cast<std::uint64_t>(wide_end);
    std::vector<std::uint64_t> shape{end - start};
    shape.insert(shape.end(), record->element_shape.begin(), record->element_shape.end());
    // A short range reads only its own chunks; decoding a window of the
    // whole dataset pays for itself only when most rows are asked for.
    const bool most_rows = end - start >= record->rows - (end - start);
    if (const DecodedColumns* cached =
            KB_TRY(decoded_column_locked(*packed->dataset, *record, packed->column, most_rows))) {
      const std::uint64_t cell = cached->cell_bytes();
      const auto rows = cached->column(packed->column).subspan(start * cell, (end - start) * cell);
      return make_array(record->dtype, std::move(shape), ArrayBytes::copy_of(rows));
    }
    const hid_t dataset = KB_TRY(open_dataset_cached_locked(*packed->dataset));
    auto bytes = KB_TRY(read_region(
        dataset, record->dtype, column_selection(start, end, packed->column, record->element_shape)));
    shape.resize(1);
    shape.insert(shape.end(), record->element_shape.begin(), record->element_shape.end());
    return make_array(record->dtype, std::move(shape), std::move(bytes));
  }

  if (const auto* standalone = std::get_if<StandaloneLocation>(&found->second)) {
    const hid_t dataset = KB_TRY(open_dataset_cached_locked(standalone->dataset));
    KB_TRY_VOID(check_stored_dtype(dataset, hash, expected));
    auto extents = dataset_extents(dataset);
    if (!range) {
      KB_TRY_VOID(check_fits_in_memory(standalone->dataset, expected, extents));
      auto bytes = KB_TRY(read_dataset_bytes(dataset, expected));
      return make_array(expected, std::move(extents), std::move(bytes));
    }
    const std::uint64_t length = extents.empty() ? 0 : extents.front();
    const auto [start, wide_end] = *range;
    if (wide_end < start || wide_end > length) {
      return fail(slice_out_of_bounds(start, wide_end, length));
    }
    const auto end = static_cast<std::uint64_t>(wide_end);
    std::span<const std::uint64_t> further;
    if (!extents.empty()) further = std::span<const std::uint64_t>(extents).subspan(1);
    auto bytes = KB_TRY(read_region(dataset, expected, row_selection(start, end, further)));
    std::vector<std::uint64_t> shape{end - start};
    shape.insert(shape.end(), further.begin(), further.end());
    return make_array(expected, std::move(shape), std::move(bytes));
  }

  const auto& pending = std::get<PendingLocation>(found->second);
  const TypedArray* array = KB_TRY(pending_array_locked(hash, pending.group, pending.position));
  KB_TRY_VOID(check_dtype(hash, array->dtype(), expected));
  if (!range) return *array;
  const auto& shape = array->shape();
  const std::uint64_t length = shape.empty() ? 0 : shape.front();
  const auto [start, wide_end] = *range;
  if (wide_end < start || wide_end > length) {
    return fail(slice_out_of_bounds(start, wide_end, length));
  }
  const auto end = static_cast<std::uint64_t>(wide_end);
  std::span<const std::uint64_t> further;
  if (!shape.empty()) further = std::span<const std::uint64_t>(shape).subspan(1);
  const std::uint64_t row = array_byte_len(array->dtype(), further);
  const auto* data = array->bytes().data();
  std::vector<std::uint8_t> bytes(data + start * row, data + end * row);
  std::vector<std::uint64_t> out_shape{end - start};
  out_shape.insert(out_shape.end(), further.begin(), further.end());
  return make_array(array->dtype(), std::move(out_shape), std::move(bytes));
}

Result<std::vector<TypedArray>> Hdf5Backend::read_arrays(std::span<const ContentHash> hashes,
                                                         std::span<const Dtype> dtypes) {
  std::string dtype_list = "[";
  for (std::size_t i = 0; i < dtypes.size(); ++i) {
    if (i) dtype_list += ", ";
    dtype_list += dtypes[i].debug_name();
  }
  dtype_list += "]";
  KB_SPAN(span, log::Level::Info, kHdf5LogTarget, "read_arrays",
          {"dtypes", log::Debug{dtype_list}}, {"n", static_cast<std::uint64_t>(hashes.size())});
  std::lock_guard guard(mutex_);
  if (hashes.empty()) return std::vector<TypedArray>{};
  if (dtypes.size() != hashes.size()) {
    return fail(CoreError::invalid(
        fmt::format("read_arrays: {} dtypes for {} hashes", dtypes.size(), hashes.size())));
  }

  struct PlanEntry {
    const PackedLocation* packed;  // null for a direct read
    std::size_t request;
  };
  std::vector<PlanEntry> plan;
  plan.reserve(hashes.size());
  // The asked columns of each dataset, with the number of times each is asked.
  std::map<std::string, std::map<std::uint64_t, std::size_t>> groups;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    auto found = index_.find(hashes[i]);
    if (found == index_.end()) return fail(CoreError::not_found());
    if (const auto* packed = std::get_if<PackedLocation>(&found->second)) {
      KB_TRY(check_packed_dtype_locked(hashes[i], *packed->dataset, dtypes[i]));
      ++groups[*packed->dataset][packed->column];
      plan.push_back({packed, i});
    } else {
      plan.push_back({nullptr, i});
    }
  }

  // The bytes of each requested column, by dataset, and the uses left.
  struct Column {
    ArrayBytes bytes;
    std::size_t uses = 0;
  };
  std::map<std::string, std::map<std::uint64_t, Column>> columns;
  // The asked columns of each dataset, in order, and whether the cache
  // held them all before any was read.
  struct Asked {
    const std::string* name = nullptr;
    const PackedDataset* record = nullptr;
    std::vector<std::uint64_t> list;
    bool held = true;
  };
  std::vector<Asked> asked;
  asked.reserve(groups.size());
  for (const auto& [name, wanted] : groups) {
    auto record_it = packed_.find(name);
    if (record_it == packed_.end()) {
      return fail(CoreError::integrity(fmt::format("dataset {} missing", name)));
    }
    Asked& a = asked.emplace_back(Asked{&name, &record_it->second, {}, true});
    a.list.reserve(wanted.size());
    for (const auto& [c, uses] : wanted) {
      a.list.push_back(c);
      a.held = a.held && decoded_.find(name, c) != nullptr;
    }
  }
  // Datasets whose asked columns are decoded straight into the arrays and
  // leave no window ahead (the narrow datasets of single adds, read whole;
  // the last columns of a wide one) are decoded together, in one pass over
  // the workers, rather than one dataset, and one wait for its few chunks,
  // at a time.
  {
    std::vector<ColumnsOf> together;
    for (const Asked& a : asked) {
      const PackedShape shape = packed_shape(*a.record);
      if (a.held || decoded_.decodes_ahead(shape, a.list)) continue;
      const hid_t dataset = KB_TRY(open_dataset_cached_locked(*a.name));
      together.push_back({dataset, a.name, shape, a.list});
    }
    auto decoded = KB_TRY(decode_columns_of(together));
    for (std::size_t d = 0; d < together.size(); ++d) {
      if (!decoded[d]) continue;
      const auto& wanted = groups.at(*together[d].name);
      auto& out = columns[*together[d].name];
      for (std::size_t k = 0; k < together[d].columns.size(); ++k) {
        const std::uint64_t c = together[d].columns[k];
        out.emplace(c, Column{std::move((*decoded[d])[k]), wanted.at(c)});
      }
    }
  }
  for (const Asked& a : asked) {
    const std::string& name = *a.name;
    if (columns.contains(name)) continue;
    const auto& wanted = groups.at(name);
    const PackedDataset& record = *a.record;
    auto& out = columns[name];
    const PackedShape shape = packed_shape(record);
    const std::uint64_t lo = wanted.begin()->first;
    const std::uint64_t hi = wanted.rbegin()->first;
    // Asked again: a dataset read before this one may have made room.
    bool held = true;
    for (const auto& [c, uses] : wanted) held = held && decoded_.find(name, c) != nullptr;
    const std::vector<std::uint64_t>& list = a.list;
    // Columns the cache does not hold are decoded straight into the arrays
    // (and the columns after them into the cache, for the next read).
    if (!held) {
      const hid_t dataset = KB_TRY(open_dataset_cached_locked(name));
      if (auto direct = KB_TRY(decoded_.decode_columns_ahead(dataset, name, shape, list))) {
        for (std::size_t k = 0; k < list.size(); ++k) {
          out.emplace(list[k], Column{std::move((*direct)[k]), wanted.at(list[k])});
        }
        continue;
      }
    }
    // Columns a window decoded ahead holds first are taken from it as they
    // are; others the cache holds are copied out of its entry, on the workers.
    if (held) {
      if (auto taken = decoded_.take_front(name, list)) {
        for (std::size_t k = 0; k < list.size(); ++k) {
          out.emplace(list[k], Column{std::move((*taken)[k]), wanted.at(list[k])});
        }
        continue;
      }
      DecodedColumns* cached = decoded_.find(name, lo);
      std::vector<ArrayBytes> copies(list.size());
      constexpr std::size_t kColumnsPerTask = 16;
      KB_TRY_VOID(codec::WorkerPool::shared().parallel_for(
          (copies.size() + kColumnsPerTask - 1) / kColumnsPerTask, [&](std::size_t t) -> Result<void> {
            const std::size_t end = std::min(copies.size(), (t + 1) * kColumnsPerTask);
            for (std::size_t k = t * kColumnsPerTask; k < end; ++k) {
              copies[k] = ArrayBytes::copy_of(std::as_const(*cached).column(list[k]));
            }
            return {};
          }));
      for (std::size_t k = 0; k < list.size(); ++k) {
        out.emplace(list[k], Column{std::move(copies[k]), wanted.at(list[k])});
      }
      continue;
    }
    // A dataset the direct path does not serve: columns that one window
    // holds come from the cache, the window decoded once and kept for the
    // reads after; columns spread wider are decoded together in one pass
    // over the dataset, and nothing is kept.
    if (hi - lo < decoded_.window_columns(shape)) {
      for (const auto& [c, uses] : wanted) {
        const DecodedColumns* cached = KB_TRY(decoded_column_locked(name, record, c, true));
        if (cached == nullptr) {
          return fail(CoreError::integrity(fmt::format("column {} of dataset {} was not decoded", c, name)));
        }
        out.emplace(c, Column{ArrayBytes::copy_of(cached->column(c)), uses});
      }
      continue;
    }
    const hid_t dataset = KB_TRY(open_dataset_cached_locked(name));
    auto decoded = KB_TRY(read_columns(dataset, name, shape, list));
    for (std::size_t k = 0; k < list.size(); ++k) {
      out.emplace(list[k], Column{std::move(decoded[k]), wanted.at(list[k])});
    }
  }

  std::vector<TypedArray> results;
  results.reserve(plan.size());
  for (const PlanEntry& entry : plan) {
    if (entry.packed == nullptr) {
      results.push_back(KB_TRY(read_locked(hashes[entry.request], dtypes[entry.request],
                                           std::nullopt)));
      continue;
    }
    const PackedDataset& record = packed_.at(*entry.packed->dataset);
    std::vector<std::uint64_t> shape{record.rows};
    shape.insert(shape.end(), record.element_shape.begin(), record.element_shape.end());
    // A column moves into the array of its last use (its only one, as a rule).
    Column& column = columns.at(*entry.packed->dataset).at(entry.packed->column);
    ArrayBytes bytes = --column.uses == 0 ? std::move(column.bytes) : column.bytes;
    results.push_back(KB_TRY(make_array(record.dtype, std::move(shape), std::move(bytes))));
  }

  // Every array read from the file is checked against its hash once per
  // open; the hashing of a batch runs on the codec's workers.
  std::vector<std::size_t> unchecked;
  std::vector<const TypedArray*> to_hash;
  std::unordered_set<ContentHash> taken;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (needs_hash_check_locked(hashes[i]) && taken.insert(hashes[i]).second) {
      unchecked.push_back(i);
      to_hash.push_back(&results[i]);
    }
  }
  const std::vector<ContentHash> computed = KB_TRY(codec::hash_typed_arrays(to_hash));
  for (std::size_t k = 0; k < unchecked.size(); ++k) {
    KB_TRY_VOID(check_read_hash_locked(hashes[unchecked[k]], computed[k], results[unchecked[k]]));
  }
  return results;
}

Result<DecodedColumns*> Hdf5Backend::decoded_column_locked(const std::string& dataset,
                                                          const PackedDataset& record,
                                                          std::uint64_t column, bool fill) {
  if (DecodedColumns* held = decoded_.find(dataset, column)) return held;
  const PackedShape shape = packed_shape(record);
  if (!fill || !decoded_.can_hold_column(shape)) return nullptr;
  const hid_t handle = KB_TRY(open_dataset_cached_locked(dataset));
  return decoded_.fill_window(handle, dataset, shape, column);
}

Result<std::vector<std::uint64_t>> Hdf5Backend::array_shape(const ContentHash& hash) {
  std::lock_guard guard(mutex_);
  auto found = index_.find(hash);
  if (found == index_.end()) return fail(CoreError::not_found());
  if (const auto* packed = std::get_if<PackedLocation>(&found->second)) {
    auto record = packed_.find(*packed->dataset);
    if (record == packed_.end()) {
      return fail(CoreError::integrity(fmt::format("dataset {} missing", *packed->dataset)));
    }
    std::vector<std::uint64_t> shape{record->second.rows};
    shape.insert(shape.end(), record->second.element_shape.begin(),
                 record->second.element_shape.end());
    return shape;
  }
  if (const auto* standalone = std::get_if<StandaloneLocation>(&found->second)) {
    const hid_t dataset = KB_TRY(open_dataset_cached_locked(standalone->dataset));
    return dataset_extents(dataset);
  }
  const auto& pending = std::get<PendingLocation>(found->second);
  const TypedArray* array = KB_TRY(pending_array_locked(hash, pending.group, pending.position));
  return array->shape();
}

}  // namespace kestrelbay
