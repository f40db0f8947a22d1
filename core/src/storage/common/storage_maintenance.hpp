#pragma once
// Keeping a backend's content in order: removal, compaction, the integrity
// check against the catalog, and making the file durable.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hash/content_hash.hpp"
#include "types/element_type.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// Counters of a compaction, in this order (also the keys of the Python
// dictionary). A backend's compact fills only slots_reclaimed.
struct CompactionReport {
  std::uint64_t slots_reclaimed = 0;
  std::uint64_t datasets_dropped = 0;
  std::uint64_t feature_sets_reclaimed = 0;
  std::uint64_t timestamp_sets_reclaimed = 0;
  std::uint64_t bytes_reclaimed = 0;

  friend bool operator==(const CompactionReport& a, const CompactionReport& b) = default;
};

// The answer of free_slot_count.
struct FreeSlotCount {
  std::uint64_t free_slots = 0;
  std::uint64_t datasets = 0;

  friend bool operator==(const FreeSlotCount& a, const FreeSlotCount& b) = default;
};

// One (hash, dtype) pair to check in verify_integrity; the dtype is the one
// the catalog records.
using IntegrityCheck = std::pair<ContentHash, Dtype>;

// The maintenance role of a backend.
class StorageMaintenance {
 public:
  // An unknown hash is no error.
  virtual Result<void> remove_array(const ContentHash& hash) = 0;

  // An unknown hash is no error.
  virtual Result<void> remove_timestamps(const ContentHash& hash) = 0;

  // Fills only slots_reclaimed.
  virtual Result<CompactionReport> compact() = 0;

  // Free packed slots and dataset count.
  virtual FreeSlotCount free_slot_count() = 0;

  // Problem texts in the order of the pairs; empty when all is well.
  virtual Result<std::vector<std::string>> verify_integrity(
      std::span<const IntegrityCheck> checks) = 0;

  // Writes pending blocks and makes the file durable.
  virtual Result<void> flush() = 0;

 protected:
  ~StorageMaintenance() = default;
};

}  // namespace kestrelbay
