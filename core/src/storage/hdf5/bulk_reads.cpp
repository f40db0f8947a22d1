// One row of many series into a bulk reader's buffer: one read per packed
// dataset (or per dataset and row), and one read per other array.
#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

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
  const PackedDataset* record;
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
  std::size_t operator()(const std::pair<const PackedDataset*, std::uint64_t>& k) const noexcept {
    return std::hash<const void*>{}(k.first) ^ (k.second * 0x9e3779b97f4a7c15ull);
  }
};

// Groups packed entries by (dataset, row). Consecutive columns of one group
// are the common case, so the last group is tried first.
class Grouping {
 public:
  std::size_t add(const PackedDataset* record, const std::string* dataset, std::uint64_t column,
                  std::uint64_t row) {
    std::size_t g;
    if (last_ != kDirect && groups[last_].row == row && groups[last_].record == record) {
      g = last_;
    } else {
      auto [found, inserted] = by_key_.try_emplace({record, row}, groups.size());
      if (inserted) groups.push_back({record, dataset, row, column, {}, 0});
      g = found->second;
    }
    groups[g].largest = std::max(groups[g].largest, column);
    last_ = g;
    return g;
  }

  std::vector<RowGroup> groups;

 private:
  std::unordered_map<std::pair<const PackedDataset*, std::uint64_t>, std::size_t, GroupKeyHash> by_key_;
  std::size_t last_ = kDirect;
};

std::uint64_t element_width(const PackedDataset& record) {
  std::uint64_t width = record.dtype.size();
  for (auto e : record.element_shape) width *= e;
  return width;
}

// Appends `count` elements of a group's row from `column` on.
Result<void> append_elements(const RowGroup& group, std::uint64_t column, std::uint64_t count, ByteBuffer& out) {
  const unsigned __int128 begin = static_cast<unsigned __int128>(column) * group.width;
  const unsigned __int128 length = static_cast<unsigned __int128>(count) * group.width;
  if (begin + length > group.bytes.size()) {
    return fail(CoreError::integrity(
        fmt::format("column {} out of row bounds for dataset {}", column + count - 1, *group.dataset)));
  }
  const auto* first = group.bytes.data() + static_cast<std::size_t>(begin);
  out.insert(out.end(), first, first + static_cast<std::size_t>(length));
  return {};
}

}  // namespace

Result<const std::vector<Hdf5Backend::ResolvedColumn>*> Hdf5Backend::resolve_bulk_locked(
    std::span<const ContentHash> hashes, Dtype expected) {
  BulkPlan& plan = bulk_plan_;
  if (plan.valid && plan.epoch == index_epoch_ && plan.dtype == expected && plan.hashes.size() == hashes.size() &&
      std::equal(hashes.begin(), hashes.end(), plan.hashes.begin())) {
    return &plan.columns;
  }
  plan.valid = false;
  plan.columns.clear();
  plan.columns.reserve(hashes.size());
  const PackedDataset* last_record = nullptr;
  const std::string* last_name = nullptr;
  for (const ContentHash& hash : hashes) {
    auto found = index_.find(hash);
    if (found == index_.end()) return fail(CoreError::not_found());
    const auto* packed = std::get_if<PackedLocation>(&found->second);
    if (packed == nullptr) {
      plan.columns.push_back({});
      continue;
    }
    if (last_name == nullptr || *last_name != *packed->dataset) {
      auto record_it = packed_.find(*packed->dataset);
      if (record_it == packed_.end()) {
        return fail(CoreError::integrity(fmt::format("dataset {} missing", *packed->dataset)));
      }
      last_record = &record_it->second;
      last_name = &record_it->first;
    }
    KB_TRY_VOID(check_dtype(hash, last_record->dtype, expected));
    plan.columns.push_back({last_record, last_name, packed->column});
  }
  plan.runs.clear();
  std::unordered_set<const PackedDataset*> seen;
  plan.one_run_per_dataset = true;
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    const ResolvedColumn& at = plan.columns[i];
    if (at.record != nullptr && !plan.runs.empty()) {
      ColumnRun& last = plan.runs.back();
      if (last.record == at.record && last.column + last.count == at.column) {
        ++last.count;
        continue;
      }
    }
    if (at.record != nullptr && !seen.insert(at.record).second) plan.one_run_per_dataset = false;
    plan.runs.push_back({at.record, at.dataset, at.column, 1, i});
  }
  plan.hashes.assign(hashes.begin(), hashes.end());
  plan.dtype = expected;
  plan.epoch = index_epoch_;
  plan.valid = true;
  return &plan.columns;
}

// Reads the planned rows of every group, then fills `out` in request order.
Result<void> Hdf5Backend::read_rows_into_locked(std::span<const ContentHash> hashes,
                                                Dtype expected,
                                                std::span<const std::uint64_t> rows,
                                                ByteBuffer& out) {
  const std::vector<ResolvedColumn>& columns = *KB_TRY(resolve_bulk_locked(hashes, expected));
  if (rows.size() == 1 && bulk_plan_.one_run_per_dataset) return read_runs_into_locked(hashes, expected, rows[0], out);
  std::vector<Planned> plan;
  plan.reserve(hashes.size());
  Grouping grouping;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const std::uint64_t row = rows.size() == 1 ? rows[0] : rows[i];
    const ResolvedColumn& at = columns[i];
    if (at.record != nullptr) {
      plan.push_back({grouping.add(at.record, at.dataset, at.column, row), at.column, row});
    } else {
      plan.push_back({kDirect, 0, row});
    }
  }

  for (RowGroup& group : grouping.groups) {
    const PackedDataset& record = *group.record;
    if (group.row >= record.rows) {
      return fail(CoreError::invalid(fmt::format("index {} out of bounds for dataset {} length {}",
                                                 group.row, *group.dataset, record.rows)));
    }
    const hid_t dataset = KB_TRY(open_dataset_cached_locked(*group.dataset));
    group.bytes = KB_TRY(read_region(
        dataset, record.dtype,
        block_selection(group.row, group.row + 1, 0, group.largest + 1, record.element_shape)));
    group.width = element_width(record);
  }

  // Runs of consecutive columns of one group are copied at once.
  for (std::size_t i = 0; i < plan.size();) {
    const Planned& entry = plan[i];
    if (entry.group != kDirect) {
      std::size_t run = 1;
      while (i + run < plan.size() && plan[i + run].group == entry.group &&
             plan[i + run].column == entry.column + run) {
        ++run;
      }
      KB_TRY_VOID(append_elements(grouping.groups[entry.group], entry.column, run, out));
      i += run;
      continue;
    }
    const unsigned __int128 end = static_cast<unsigned __int128>(entry.row) + 1;
    auto slice = KB_TRY(read_locked(hashes[i], expected, Range{entry.row, end}));
    const auto& bytes = slice.bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
    ++i;
  }
  return {};
}

// One row, every dataset's columns read once, straight into `out`.
Result<void> Hdf5Backend::read_runs_into_locked(std::span<const ContentHash> hashes, Dtype expected,
                                                std::uint64_t row, ByteBuffer& out) {
  for (const ColumnRun& run : bulk_plan_.runs) {
    if (run.record == nullptr) {
      const unsigned __int128 end = static_cast<unsigned __int128>(row) + 1;
      auto slice = KB_TRY(read_locked(hashes[run.index], expected, Range{row, end}));
      const auto& bytes = slice.bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
      continue;
    }
    const PackedDataset& record = *run.record;
    if (row >= record.rows) {
      return fail(CoreError::invalid(fmt::format("index {} out of bounds for dataset {} length {}", row,
                                                 *run.dataset, record.rows)));
    }
    if (const DecodedColumns* cached = decoded_.find(*run.dataset, run.column, run.count)) {
      const std::uint64_t cell = cached->cell_bytes();
      for (std::uint64_t k = 0; k < run.count; ++k) {
        const auto* at = cached->column(run.column + k).data() + row * cell;
        out.insert(out.end(), at, at + cell);
      }
      continue;
    }
    const hid_t dataset = KB_TRY(open_dataset_cached_locked(*run.dataset));
    KB_TRY_VOID(read_region_into(
        dataset, record.dtype,
        block_selection(row, row + 1, run.column, run.column + run.count, record.element_shape), out));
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
  KB_TRY_VOID(check_index_count(hashes.size(), indices.size()));
  std::lock_guard guard(mutex_);
  out.clear();
  if (hashes.empty()) return {};
  return read_rows_into_locked(hashes, expected, indices, out);
}

}  // namespace kestrelbay
