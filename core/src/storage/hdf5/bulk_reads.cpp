// One row of many series into a bulk reader's buffer: one read per packed
// dataset (or per dataset and row), and one read per other array.
#include <fmt/format.h>

#include <unordered_map>

#include "log/log.hpp"
#include "storage/hdf5/hdf5_backend.hpp"
#include "storage/hdf5/region.hpp"

namespace kestrelbay {

using namespace hdf5;

namespace {

constexpr std::size_t kDirect = static_cast<std::size_t>(-1);

// The packed reads of one call: one per dataset (and row), each of the row
// from column 0 to the largest column asked.
struct RowGroup {
  const std::string* dataset;
  std::uint64_t row;
  std::uint64_t largest;
  std::vector<std::uint8_t> bytes;
  std::uint64_t width = 0;  // bytes per element
};

// A planned element: from a group's row, or read directly.
struct Planned {
  std::size_t group = kDirect;
  std::uint64_t column = 0;
  std::uint64_t row = 0;
};

struct GroupKeyHash {
  std::size_t operator()(const std::pair<std::string_view, std::uint64_t>& k) const noexcept {
    return std::hash<std::string_view>{}(k.first) ^ (k.second * 0x9e3779b97f4a7c15ull);
  }
};

// Groups packed entries by (dataset, row). Consecutive columns of one group
// are the common case, so the last group is tried first.
class Grouping {
 public:
  std::size_t add(const std::string& dataset, std::uint64_t row, std::uint64_t column) {
    std::size_t g;
    if (last_ != kDirect && groups[last_].row == row && *groups[last_].dataset == dataset) {
      g = last_;
    } else {
      auto [found, inserted] = by_key_.try_emplace({dataset, row}, groups.size());
      if (inserted) groups.push_back({&dataset, row, column, {}, 0});
      g = found->second;
    }
    groups[g].largest = std::max(groups[g].largest, column);
    last_ = g;
    return g;
  }

  std::vector<RowGroup> groups;

 private:
  std::unordered_map<std::pair<std::string_view, std::uint64_t>, std::size_t, GroupKeyHash> by_key_;
  std::size_t last_ = kDirect;
};

std::uint64_t element_width(const PackedDataset& record) {
  std::uint64_t width = record.dtype.size();
  for (auto e : record.element_shape) width *= e;
  return width;
}

Result<void> append_element(const RowGroup& group, std::uint64_t column, ByteBuffer& out) {
  const unsigned __int128 begin = static_cast<unsigned __int128>(column) * group.width;
  if (begin + group.width > group.bytes.size()) {
    return fail(CoreError::integrity(
        fmt::format("column {} out of row bounds for dataset {}", column, *group.dataset)));
  }
  const auto* first = group.bytes.data() + static_cast<std::size_t>(begin);
  out.insert(out.end(), first, first + group.width);
  return {};
}

}  // namespace

// Reads the planned rows of every group, then fills `out` in request order.
Result<void> Hdf5Backend::read_rows_into_locked(std::span<const ContentHash> hashes,
                                                Dtype expected,
                                                std::span<const std::uint64_t> rows,
                                                ByteBuffer& out) {
  std::vector<Planned> plan;
  plan.reserve(hashes.size());
  Grouping grouping;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const std::uint64_t row = rows.size() == 1 ? rows[0] : rows[i];
    auto found = index_.find(hashes[i]);
    if (found == index_.end()) return fail(CoreError::not_found());
    if (const auto* packed = std::get_if<PackedLocation>(&found->second)) {
      KB_TRY(check_packed_dtype_locked(hashes[i], packed->dataset, expected));
      plan.push_back({grouping.add(packed->dataset, row, packed->column), packed->column, row});
    } else {
      plan.push_back({kDirect, 0, row});
    }
  }

  for (RowGroup& group : grouping.groups) {
    auto record_it = packed_.find(*group.dataset);
    if (record_it == packed_.end()) {
      return fail(CoreError::integrity(fmt::format("dataset {} missing", *group.dataset)));
    }
    const PackedDataset& record = record_it->second;
    if (group.row >= record.rows) {
      return fail(CoreError::invalid(fmt::format("index {} out of bounds for dataset {} length {}",
                                                 group.row, *group.dataset, record.rows)));
    }
    const hid_t dataset = KB_TRY(open_dataset_cached_locked(record_it->first));
    group.bytes = KB_TRY(read_region(
        dataset, record.dtype,
        block_selection(group.row, group.row + 1, 0, group.largest + 1, record.element_shape)));
    group.width = element_width(record);
  }

  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Planned& entry = plan[i];
    if (entry.group != kDirect) {
      KB_TRY_VOID(append_element(grouping.groups[entry.group], entry.column, out));
      continue;
    }
    const unsigned __int128 end = static_cast<unsigned __int128>(entry.row) + 1;
    auto slice = KB_TRY(read_locked(hashes[i], expected, Range{entry.row, end}));
    const auto& bytes = slice.bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return {};
}

Result<void> Hdf5Backend::read_index_into(std::span<const ContentHash> hashes, Dtype expected,
                                          std::uint64_t index, ByteBuffer& out) {
  KB_SPAN(span, log::Level::Info, kHdf5LogTarget, "read_index_into",
          {"dtype", log::Debug{std::string(expected.debug_name())}},
          {"n", static_cast<std::uint64_t>(hashes.size())});
  std::lock_guard guard(mutex_);
  out.clear();
  if (hashes.empty()) return {};
  const std::uint64_t rows[] = {index};
  return read_rows_into_locked(hashes, expected, rows, out);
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
  return read_rows_into_locked(hashes, expected, indices, out);
}

}  // namespace kestrelbay
