#pragma once
// Keeping a backend's content in order: removal, compaction, the integrity
// check against the catalog, and making the file durable.
#include <cstdint>
#include <optional>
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

// A failed write or sync of a backend's file (a full disk, a file-size
// limit, an I/O error): the file takes no more writes until the store is
// closed and reopened, which rolls it back to its last commit.
struct WriteFailure {
  CoreError cause;
  // Why reads fail too, when they do; otherwise they answer from the file's
  // last commit, as the reopen will find it.
  std::optional<CoreError> unreadable;
};

// The maintenance role of a backend.
class StorageMaintenance {
 public:
  // An unknown hash is no error.
  virtual Result<void> remove_array(const ContentHash& hash) = 0;

  // remove_array of every hash (repeats and unknown hashes are no error),
  // at the cost of one pass over each dataset the arrays lie in, however
  // many of them it held: what a rollback or a commit freeing many arrays
  // calls. The first failure is returned.
  virtual Result<void> remove_arrays(std::span<const ContentHash> hashes) = 0;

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

  // None while the file takes writes (always, for a backend without a file).
  // The first call after a failure turns the backend into a read-only one
  // over the file's last commit.
  virtual std::optional<WriteFailure> write_failure() { return std::nullopt; }

  // Lets go of the backend's file now, as its destructor would (its last
  // commit point, then everything held open in it), and reports what
  // failed. Nothing works on the backend afterwards.
  virtual Result<void> close() { return {}; }

 protected:
  ~StorageMaintenance() = default;
};

}  // namespace kestrelbay
