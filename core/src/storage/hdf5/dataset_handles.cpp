#include "storage/hdf5/dataset_handles.hpp"

#include <utility>

namespace kestrelbay::hdf5 {

hid_t DatasetHandles::find_any(const std::string& name, std::uint64_t operation) {
  const auto found = entries_.find(name);
  if (found == entries_.end()) return 0;
  const auto it = found->second;
  it->operation = operation;
  order_.splice(order_.end(), order_, it);
  return it->handle.get();
}

hid_t DatasetHandles::find(const std::string& name, std::uint64_t operation) {
  const auto found = entries_.find(name);
  if (found == entries_.end()) return 0;
  if (found->second->uncached) {
    // Closed before the cached open, which would otherwise share its object.
    // A handle in use by this operation stays: its id may still be held.
    if (found->second->operation == operation) return found->second->handle.get();
    erase_at(found->second);
    return 0;
  }
  return find_any(name, operation);
}

hid_t DatasetHandles::insert(const std::string& name, H5Id handle, std::uint64_t cache_bytes,
                             std::uint64_t operation, bool uncached) {
  erase(name);
  const hid_t id = handle.get();
  order_.push_back(Entry{name, std::move(handle), cache_bytes, operation, uncached});
  entries_.emplace(name, std::prev(order_.end()));
  bytes_ += cache_bytes;
  if (uncached) ++uncached_;
  evict(operation);
  return id;
}

void DatasetHandles::erase_at(std::list<Entry>::iterator at) {
  bytes_ -= at->cache_bytes;
  if (at->uncached) --uncached_;
  entries_.erase(at->name);
  order_.erase(at);  // closes the handle
}

void DatasetHandles::erase(const std::string& name) {
  const auto found = entries_.find(name);
  if (found != entries_.end()) erase_at(found->second);
}

void DatasetHandles::clear() {
  entries_.clear();
  order_.clear();
  bytes_ = 0;
  uncached_ = 0;
}

void DatasetHandles::evict(std::uint64_t operation) {
  auto over_cached = [&] {
    return bytes_ > kHandleCacheBytes || entries_.size() - uncached_ > kMaxOpenHandles;
  };
  auto over_uncached = [&] { return uncached_ > kMaxChunkHandles; };
  // Uses move a handle to the back, and operations only count up, so the
  // handles of this operation are the ones after the last of earlier ones:
  // the first of them ends the search (an operation that opens thousands
  // of datasets does not walk its own on every open).
  for (auto it = order_.begin();
       it != order_.end() && it->operation != operation && (over_cached() || over_uncached());) {
    if (!(it->uncached ? over_uncached() : over_cached())) {
      ++it;
      continue;
    }
    const auto next = std::next(it);
    erase_at(it);
    it = next;
  }
}

}  // namespace kestrelbay::hdf5
