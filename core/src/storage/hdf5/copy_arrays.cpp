#include "storage/hdf5/copy_arrays.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "storage/hdf5/layout.hpp"

namespace kestrelbay {

namespace {

struct PlanEntry {
  ContentHash hash;
  ArrayLayout layout;
  PackedGroupKey key;
};

ArrayLayout layout_of(TimeSeriesType kind) {
  switch (kind) {
    case TimeSeriesType::Deterministic: return ArrayLayout::standalone_windowed(1);
    case TimeSeriesType::Probabilistic:
    case TimeSeriesType::Scenarios: return ArrayLayout::standalone_windowed(2);
    default: return ArrayLayout::packed();
  }
}

}  // namespace

Result<void> copy_arrays_to(CopyCatalog& catalog, StorageBackend& source, Hdf5Backend& target) {
  const auto rows = KB_TRY(catalog.list_rows(source));

  std::vector<PlanEntry> plan;
  std::unordered_map<ContentHash, std::size_t> planned;
  std::vector<ContentHash> vectors;
  std::unordered_set<ContentHash> vector_set;
  for (const CopyRow& row : rows) {
    const ArrayLayout layout = layout_of(row.kind);
    Spacing spacing = Spacing::regular(row.resolution.value_or(Period()));
    if (row.timestamps) {
      std::vector<std::int64_t> millis;
      millis.reserve(row.timestamps->size());
      for (const Timestamp& t : *row.timestamps) millis.push_back(t.to_millis());
      const ContentHash vector_hash = hash_timestamps(millis);
      spacing = Spacing::irregular(vector_hash);
      if (vector_set.insert(vector_hash).second) vectors.push_back(vector_hash);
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

  struct Group {
    const PackedGroupKey* key;
    std::uint64_t count;
  };
  std::unordered_map<std::string, Group> groups;  // by family name
  std::vector<std::string> group_order;
  for (const PlanEntry& entry : plan) {
    if (entry.layout.kind != ArrayLayout::Kind::Packed) continue;
    const std::string family = hdf5::packed_dataset_name(entry.key);
    auto [group, inserted] = groups.try_emplace(family, Group{&entry.key, 0});
    if (inserted) group_order.push_back(family);
    ++group->second.count;
  }
  for (const std::string& family : group_order) {
    const Group& group = groups.at(family);
    if (group.count <= 1 && group.key->spacing.is_irregular()) continue;
    KB_TRY_VOID(target.reserve_packed_datasets(*group.key, group.count));
  }

  for (const ContentHash& hash : vectors) {
    const auto timestamps = KB_TRY(source.get_timestamps(hash));
    KB_TRY(target.put_timestamps(hash, timestamps));
  }

  for (const PlanEntry& entry : plan) {
    ArrayLayout layout = entry.layout;
    if (entry.key.spacing.is_irregular() && layout.kind == ArrayLayout::Kind::Packed) {
      auto group = groups.find(hdf5::packed_dataset_name(entry.key));
      if (group == groups.end() || group->second.count < 2) layout = ArrayLayout::standalone();
    }
    const ElementType element_type = KB_TRY(catalog.element_type_of(entry.hash));
    const auto array = KB_TRY(source.get_array(entry.hash, element_type.storage_dtype()));
    KB_TRY(target.put_array(entry.hash, array, entry.key.spacing, layout, WriteMode::Immediate));
  }
  return {};
}

}  // namespace kestrelbay
