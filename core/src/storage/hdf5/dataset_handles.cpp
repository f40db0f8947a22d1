#include "storage/hdf5/dataset_handles.hpp"

#include <utility>

namespace kestrelbay::hdf5 {

hid_t DatasetHandles::find(const std::string& name, std::uint64_t operation) {
  const auto found = entries_.find(name);
  if (found == entries_.end()) return 0;
  const auto it = found->second;
  it->operation = operation;
  order_.splice(order_.end(), order_, it);
  return it->handle.get();
}

hid_t DatasetHandles::insert(const std::string& name, H5Id handle, std::uint64_t cache_bytes,
                             std::uint64_t operation) {
  erase(name);
  const hid_t id = handle.get();
  order_.push_back(Entry{name, std::move(handle), cache_bytes, operation});
  entries_.emplace(name, std::prev(order_.end()));
  bytes_ += cache_bytes;
  evict(operation);
  return id;
}

void DatasetHandles::erase(const std::string& name) {
  const auto found = entries_.find(name);
  if (found == entries_.end()) return;
  bytes_ -= found->second->cache_bytes;
  order_.erase(found->second);  // closes the handle
  entries_.erase(found);
}

void DatasetHandles::clear() {
  entries_.clear();
  order_.clear();
  bytes_ = 0;
}

void DatasetHandles::evict(std::uint64_t operation) {
  // Uses move a handle to the back, and operations only count up, so the
  // handles of this operation are the ones after the last of earlier ones:
  // the first of them ends the search (an operation that opens thousands
  // of datasets does not walk its own on every open).
  auto it = order_.begin();
  while ((bytes_ > kHandleCacheBytes || entries_.size() > kMaxOpenHandles) && it != order_.end() &&
         it->operation != operation) {
    bytes_ -= it->cache_bytes;
    entries_.erase(it->name);
    it = order_.erase(it);
  }
}

}  // namespace kestrelbay::hdf5
