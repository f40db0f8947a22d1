// Integrity verification: every catalog row is decoded, and every array and
// timestamp vector the catalog names is re-read and re-hashed; every row that
// cannot be read and every disagreement is one finding. Nothing is
// repaired, and only a check that cannot run fails the call.
#include <fmt/format.h>

#include "process/free_memory.hpp"
#include "store/store.hpp"
#include "types/text.hpp"

namespace kestrelbay {

Result<std::vector<std::string>> Store::verify_integrity() {
  KB_TRY_VOID(check_usable());
  // Every array passes through memory: what the check used goes back when it ends.
  const ReturnsMemoryOnDrop returns_memory;
  // 0. Catalog rows a listing cannot decode, each named.
  std::vector<std::string> findings = KB_TRY(catalog.unreadable_rows());

  // 1. The catalog's arrays, each (hash, element type) pair once.
  std::vector<IntegrityCheck> checks;
  {
    ArrayScan scan = KB_TRY(catalog.distinct_arrays());
    for (std::string& problem : scan.problems) findings.push_back(std::move(problem));
    checks.reserve(scan.arrays.size());
    for (const auto& [hash, element_type] : scan.arrays) checks.emplace_back(hash, element_type.storage_dtype());
  }

  // 2. The arrays themselves.
  std::vector<std::string> array_findings = KB_TRY(backend->verify_integrity(checks));
  for (std::string& finding : array_findings) findings.push_back(std::move(finding));

  // 3. The catalog's timestamp vectors.
  TimestampsHashScan scan = KB_TRY(catalog.distinct_timestamps_hashes());
  for (std::string& problem : scan.problems) findings.push_back(std::move(problem));

  // 4. Each vector, in ascending hash order (the set's order).
  for (const ContentHash& hash : scan.hashes) {
    Result<std::vector<Timestamp>> vector = backend->get_timestamps(hash);
    if (vector) {
      std::vector<std::int64_t> millis;
      millis.reserve(vector->size());
      for (const Timestamp& t : *vector) millis.push_back(t.to_millis());
      const ContentHash computed = hash_timestamps(millis);
      if (computed != hash) {
        findings.push_back(fmt::format("timestamp vector hash mismatch: stored={} computed={}",
                                       hash_hex(hash), hash_hex(computed)));
      }
    } else if (vector.error().kind() == CoreError::Kind::NotFound) {
      findings.push_back(fmt::format(
          "dangling reference: the catalog references timestamp vector {} but the array file "
          "does not hold it",
          hash_hex(hash)));
    } else {
      findings.push_back(fmt::format("read error for timestamp vector {}: {}", hash_hex(hash),
                                     vector.error().message()));
    }
  }
  return findings;
}

}  // namespace kestrelbay
