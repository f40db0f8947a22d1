// One row of many series into a bulk reader's buffer: one read per packed
// dataset (or per dataset and row), and one read per other array.
#include <fmt/format.h>

#include <map>

#include "log/log.hpp"
#include "storage/hdf5/hdf5_backend.hpp"
#include "storage/hdf5/region.hpp"

namespace kestrelbay {

using namespace hdf5;

namespace {

struct RowRead {
  std::vector<std::uint8_t> bytes;  // columns 0 to the largest asked, inclusive
  std::uint64_t width = 0;          // bytes per element
};

// A planned element: from a packed dataset's row, or read directly.
struct Planned {
  const std::string* dataset = nullptr;  // null for a direct read
  std::uint64_t column = 0;
  std::uint64_t row = 0;
};

std::uint64_t element_width(const PackedDataset& record) {
  std::uint64_t width = record.dtype.size();
  for (auto e : record.element_shape) width *= e;
  return width;
}

Result<void> append_element(const RowRead& read, const Planned& entry, ByteBuffer& out) {
  const unsigned __int128 begin = static_cast<unsigned __int128>(entry.column) * read.width;
  if (begin + read.width > read.bytes.size()) {
    return fail(CoreError::integrity(
        fmt::format("column {} out of row bounds for dataset {}", entry.column, *entry.dataset)));
  }
  const auto* first = read.bytes.data() + static_cast<std::size_t>(begin);
  out.insert(out.end(), first, first + read.width);
  return {};
}

}  // namespace

Result<void> Hdf5Backend::read_index_into(std::span<const ContentHash> hashes, Dtype expected,
                                          std::uint64_t index, ByteBuffer& out) {
  KB_SPAN(span, log::Level::Info, kHdf5LogTarget, "read_index_into",
          {"dtype", log::Debug{std::string(expected.debug_name())}},
          {"n", static_cast<std::uint64_t>(hashes.size())});
  std::lock_guard guard(mutex_);
  out.clear();
  if (hashes.empty()) return {};

  std::vector<Planned> plan;
  plan.reserve(hashes.size());
  std::map<std::string_view, std::uint64_t> largest;  // dataset -> largest column asked
  for (const ContentHash& hash : hashes) {
    auto found = index_.find(hash);
    if (found == index_.end()) return fail(CoreError::not_found());
    if (const auto* packed = std::get_if<PackedLocation>(&found->second)) {
      KB_TRY(check_packed_dtype_locked(hash, packed->dataset, expected));
      auto [slot, inserted] = largest.try_emplace(packed->dataset, packed->column);
      if (!inserted) slot->second = std::max(slot->second, packed->column);
      plan.push_back({&packed->dataset, packed->column, index});
    } else {
      plan.push_back({});
    }
  }

  std::map<std::string_view, RowRead> rows;
  for (const auto& [name, column] : largest) {
    auto record_it = packed_.find(std::string(name));
    if (record_it == packed_.end()) {
      return fail(CoreError::integrity(fmt::format("dataset {} missing", name)));
    }
    const PackedDataset& record = record_it->second;
    if (index >= record.rows) {
      return fail(CoreError::invalid(fmt::format(
          "index {} out of bounds for dataset {} length {}", index, name, record.rows)));
    }
    const hid_t dataset = KB_TRY(open_dataset_cached_locked(record_it->first));
    auto bytes = KB_TRY(read_region(
        dataset, record.dtype, block_selection(index, index + 1, 0, column + 1, record.element_shape)));
    rows.emplace(name, RowRead{std::move(bytes), element_width(record)});
  }

  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Planned& entry = plan[i];
    if (entry.dataset != nullptr) {
      KB_TRY_VOID(append_element(rows.at(*entry.dataset), entry, out));
      continue;
    }
    const unsigned __int128 end = static_cast<unsigned __int128>(index) + 1;
    auto slice = KB_TRY(read_locked(hashes[i], expected, Range{index, end}));
    const auto& bytes = slice.bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return {};
}

Result<void> Hdf5Backend::read_indices_into(std::span<const ContentHash> hashes, Dtype expected,
                                            std::span<const std::uint64_t> indices,
                                            ByteBuffer& out) {
  if (indices.size() != hashes.size()) {
    return fail(CoreError::integrity(fmt::format("read_indices_into got {} hashes and {} indices",
                                                 hashes.size(), indices.size())));
  }
  std::lock_guard guard(mutex_);
  out.clear();
  if (hashes.empty()) return {};

  using Bucket = std::pair<std::string_view, std::uint64_t>;  // dataset, row
  std::vector<Planned> plan;
  plan.reserve(hashes.size());
  std::map<Bucket, std::uint64_t> largest;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    auto found = index_.find(hashes[i]);
    if (found == index_.end()) return fail(CoreError::not_found());
    if (const auto* packed = std::get_if<PackedLocation>(&found->second)) {
      KB_TRY(check_packed_dtype_locked(hashes[i], packed->dataset, expected));
      auto [slot, inserted] =
          largest.try_emplace(Bucket{packed->dataset, indices[i]}, packed->column);
      if (!inserted) slot->second = std::max(slot->second, packed->column);
      plan.push_back({&packed->dataset, packed->column, indices[i]});
    } else {
      plan.push_back({nullptr, 0, indices[i]});
    }
  }

  std::map<Bucket, RowRead> rows;
  for (const auto& [bucket, column] : largest) {
    const auto& [name, row] = bucket;
    auto record_it = packed_.find(std::string(name));
    if (record_it == packed_.end()) {
      return fail(CoreError::integrity(fmt::format("dataset {} missing", name)));
    }
    const PackedDataset& record = record_it->second;
    if (row >= record.rows) {
      return fail(CoreError::invalid(fmt::format(
          "index {} out of bounds for dataset {} length {}", row, name, record.rows)));
    }
    const hid_t dataset = KB_TRY(open_dataset_cached_locked(record_it->first));
    auto bytes = KB_TRY(read_region(
        dataset, record.dtype, block_selection(row, row + 1, 0, column + 1, record.element_shape)));
    rows.emplace(bucket, RowRead{std::move(bytes), element_width(record)});
  }

  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Planned& entry = plan[i];
    if (entry.dataset != nullptr) {
      KB_TRY_VOID(append_element(rows.at(Bucket{*entry.dataset, entry.row}), entry, out));
      continue;
    }
    const unsigned __int128 end = static_cast<unsigned __int128>(entry.row) + 1;
    auto slice = KB_TRY(read_locked(hashes[i], expected, Range{entry.row, end}));
    const auto& bytes = slice.bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return {};
}

}  // namespace kestrelbay
