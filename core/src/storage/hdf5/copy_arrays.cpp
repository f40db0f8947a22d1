#include "storage/hdf5/copy_arrays.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "storage/common/placement.hpp"
#include "storage/hdf5/layout.hpp"

namespace kestrelbay {

namespace {

struct PlanEntry {
  ContentHash hash;
  ArrayLayout layout;
  PackedGroupKey key;
};

}  // namespace

Result<void> copy_arrays_to(CopyCatalog& catalog, StorageBackend& source, Hdf5Backend& target) {
  // The plan holds one entry per distinct array and one name per distinct
  // timestamp vector; the rows themselves pass by in batches.
  std::vector<PlanEntry> plan;
  std::unordered_map<ContentHash, std::size_t> planned;
  std::vector<ContentHash> vectors;
  // The first row naming each vector, for the message when it is missing.
  std::unordered_map<ContentHash, std::string> vector_rows;
  KB_TRY_VOID(catalog.visit_rows([&](std::span<const CopyRow> rows) -> Result<void> {
    for (const CopyRow& row : rows) {
      const ArrayLayout layout = layout_for_kind(row.kind);
      Spacing spacing = Spacing::regular(row.resolution.value_or(Period()));
      if (row.timestamps_hash) {
        spacing = Spacing::irregular(*row.timestamps_hash);
        if (vector_rows.try_emplace(*row.timestamps_hash,
                                    fmt::format("association '{}' (owner {})", row.name, row.owner_id))
                .second) {
          vectors.push_back(*row.timestamps_hash);
        }
      }
      if (auto found = planned.find(row.data_hash); found != planned.end()) {
        PlanEntry& entry = plan[found->second];
        if (entry.layout.kind == ArrayLayout::Kind::Packed) entry.layout = layout;
        continue;
      }
      PlanEntry entry{row.data_hash, layout, {}};
      entry.key.dtype = row.element_type.storage_dtype();
      entry.key.element_shape = row.element_shape;
      entry.key.length = row.length.value_or(0);
      entry.key.spacing = spacing;
      planned.emplace(row.data_hash, plan.size());
      plan.push_back(std::move(entry));
    }
    return {};
  }));

  // The vectors first, one at a time. A vector the source lacks is the
  // error a listing with the vectors loaded reports.
  for (const ContentHash& hash : vectors) {
    Result<std::vector<Timestamp>> timestamps = source.get_timestamps(hash);
    if (!timestamps) {
      if (timestamps.error().kind() != CoreError::Kind::NotFound) return fail(std::move(timestamps).error());
      return fail(CoreError::integrity(fmt::format("{} references timestamp vector {}, which the store does not hold",
                                                   vector_rows.at(hash), hash_hex(hash))));
    }
    KB_TRY(target.put_timestamps(hash, *timestamps));
  }
  vector_rows.clear();

  // Packed arrays by family, in order of first appearance. Each family is
  // written in blocks, each block one dataset sized to it: written column by
  // column, every write would rewrite the compressed chunks it touches, which
  // span the dataset's whole width.
  std::unordered_map<std::string, std::vector<const PlanEntry*>> families;
  std::vector<std::string> family_order;
  for (const PlanEntry& entry : plan) {
    if (entry.layout.kind != ArrayLayout::Kind::Packed) continue;
    const std::string family = hdf5::packed_dataset_name(entry.key);
    auto [members, inserted] = families.try_emplace(family);
    if (inserted) family_order.push_back(family);
    members->second.push_back(&entry);
  }

  auto read = [&](const PlanEntry& entry) -> Result<TypedArray> {
    const ElementType element_type = KB_TRY(catalog.element_type_of(entry.hash));
    return source.get_array(entry.hash, element_type.storage_dtype());
  };

  for (const PlanEntry& entry : plan) {
    if (entry.layout.kind == ArrayLayout::Kind::Packed) continue;
    const TypedArray array = KB_TRY(read(entry));
    KB_TRY(target.put_array(entry.hash, array, entry.key.spacing, entry.layout, WriteMode::Immediate));
  }

  const std::uint64_t budget = std::max<std::uint64_t>(target.write_buffer_bytes(), 1);
  for (const std::string& family : family_order) {
    const std::vector<const PlanEntry*>& members = families.at(family);
    const PlanEntry& first = *members.front();
    const ArrayLayout layout =
        settle_packed_layout(first.layout, first.key.spacing, members.size(),
                             /*family_exists=*/false);  // each family is written once, here
    if (layout.kind != ArrayLayout::Kind::Packed) {
      const TypedArray array = KB_TRY(read(first));
      KB_TRY(target.put_array(first.hash, array, first.key.spacing, layout, WriteMode::Immediate));
      continue;
    }
    std::vector<ContentHash> hashes;
    std::vector<TypedArray> arrays;
    std::uint64_t bytes = 0;
    auto write_block = [&]() -> Result<void> {
      if (arrays.empty()) return {};
      KB_TRY(target.put_packed_block(hashes, arrays, first.key.spacing, WriteMode::Immediate));
      hashes.clear();
      arrays.clear();
      bytes = 0;
      return {};
    };
    for (const PlanEntry* member : members) {
      TypedArray array = KB_TRY(read(*member));
      bytes += array.bytes().size();
      hashes.push_back(member->hash);
      arrays.push_back(std::move(array));
      if (bytes >= budget) KB_TRY_VOID(write_block());
    }
    KB_TRY_VOID(write_block());
  }
  return {};
}

}  // namespace kestrelbay
