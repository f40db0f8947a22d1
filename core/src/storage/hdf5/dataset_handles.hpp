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
// A handle opened only to look up and read stored chunks (the bulk readers'
// decoded chunks) is opened with no chunk cache: it holds the library's
// object state alone, so up to kMaxChunkHandles of them stay open beside
// the others, and a reader over thousands of narrow datasets does not
// reopen each one at every chunk it decodes. A dataset is never open both
// ways at once: the library shares one object between the handles of a
// dataset, whose chunk cache the first open sized, so a cached open closes
// the uncached handle first.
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
// Handles without a chunk cache kept open at most, beside those: about
// 18 KiB of the library's state each, 18 MiB in all, enough for the
// datasets of some 3,000 series filed one add at a time.
inline constexpr std::size_t kMaxChunkHandles = 1024;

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
  // The handle of `name` with its chunk cache, marked used by `operation`;
  // 0 when none is open (an uncached one is closed).
  hid_t find(const std::string& name, std::uint64_t operation);
  // Any handle of `name`, cached or not, marked used; 0 when none is open.
  hid_t find_any(const std::string& name, std::uint64_t operation);
  // Keeps `handle` for `name` (replacing one kept), marked used by
  // `operation`; `cache_bytes` bounds what its chunk cache may hold, and
  // `uncached` says it was opened without one. Then closes least recently
  // used handles of earlier operations until the bounds hold.
  hid_t insert(const std::string& name, H5Id handle, std::uint64_t cache_bytes, std::uint64_t operation,
               bool uncached = false);
  // Closes the handle of `name`, if one is open.
  void erase(const std::string& name);
  void clear();
  std::size_t size() const { return entries_.size(); }
  std::size_t uncached_size() const { return uncached_; }
  std::uint64_t cache_bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string name;
    H5Id handle;
    std::uint64_t cache_bytes = 0;
    std::uint64_t operation = 0;
    bool uncached = false;
  };
  void evict(std::uint64_t operation);
  void erase_at(std::list<Entry>::iterator at);

  std::list<Entry> order_;  // least recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> entries_;
  std::uint64_t bytes_ = 0;
  std::size_t uncached_ = 0;  // of entries_
};

}  // namespace kestrelbay::hdf5
