#pragma once
// The open dataset handles a backend keeps between operations, bounded.
//
// An open handle keeps the library's chunk cache of its dataset: decoded
// chunks, up to the cache size it was opened with (the file's 64 MiB, or
// up to 256 MiB for a packed dataset). Kept open without bound, a sweep over
// every dataset of a store (a copy, a verification, a reader over
// thousands of standalone forecasts) would hold a decoded copy of the whole
// store. So the handles are kept least recently used first, and opening
// one closes the least recently used ones while what the open handles may
// hold passes kHandleCacheBytes or their number passes kMaxOpenHandles.
//
// A handle used during the current operation is never closed for room: its
// caller may still hold its id. The backend starts an operation each time
// it takes its mutex (OperationMutex), so an id is only held within the
// operation that looked it up.
#include <hdf5.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "storage/hdf5/h5_handle.hpp"

namespace kestrelbay::hdf5 {

// The chunk cache a dataset opened without its own access properties gets
// (the file's default).
inline constexpr std::uint64_t kFileChunkCacheBytes = 64ull << 20;
// What the chunk caches of the kept handles may hold together.
inline constexpr std::uint64_t kHandleCacheBytes = 64ull << 20;
// Handles kept open at most (each also holds the library's object state).
inline constexpr std::size_t kMaxOpenHandles = 64;

// The backend's mutex: each lock starts a new operation.
class OperationMutex {
 public:
  void lock() {
    mutex_.lock();
    ++operation_;
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    ++operation_;
    return true;
  }
  void unlock() { mutex_.unlock(); }
  // The operation under way (read while the mutex is held).
  std::uint64_t operation() const { return operation_; }

 private:
  std::mutex mutex_;
  std::uint64_t operation_ = 0;
};

class DatasetHandles {
 public:
  // The handle of `name`, marked used by `operation`; 0 when none is open.
  hid_t find(const std::string& name, std::uint64_t operation);
  // Keeps `handle` for `name` (replacing one kept), marked used by
  // `operation`; `cache_bytes` bounds what its chunk cache may hold. Then
  // closes least recently used handles of earlier operations until the
  // bounds hold.
  hid_t insert(const std::string& name, H5Id handle, std::uint64_t cache_bytes, std::uint64_t operation);
  // Closes the handle of `name`, if one is open.
  void erase(const std::string& name);
  void clear();
  std::size_t size() const { return entries_.size(); }
  std::uint64_t cache_bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string name;
    H5Id handle;
    std::uint64_t cache_bytes = 0;
    std::uint64_t operation = 0;
  };
  void evict(std::uint64_t operation);

  std::list<Entry> order_;  // least recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> entries_;
  std::uint64_t bytes_ = 0;
};

}  // namespace kestrelbay::hdf5
