// Integrity verification: every array and timestamp vector the catalog names
// is re-read and re-hashed; every disagreement is one finding. Nothing is
// repaired, and only a check that cannot run fails the call.
#include <fmt/format.h>

#include "store/store.hpp"
#include "types/text.hpp"

namespace kestrelbay {

Result<std::vector<std::string>> Store::verify_integrity() {
  KB_TRY_VOID(check_usable());
  std::vector<std::string> findings;

  // 1. The catalog's arrays, each (hash, element type) pair once.
  std::vector<IntegrityCheck> checks;
  {
    sqlite::Statement stmt = KB_TRY(catalog.connection().prepare(
        "SELECT DISTINCT data_hash, element_type FROM time_series_associations"));
    while (KB_TRY(stmt.step())) {
      const std::string element_text = KB_TRY(stmt.get_text(1));
      switch (stmt.column_class(0)) {
        case sqlite::StorageClass::Blob: {
          const std::span<const std::uint8_t> blob = stmt.column_blob(0);
          if (blob.size() != 32) {
            findings.push_back(fmt::format(
                "malformed catalog row: data_hash is {} bytes, expected 32", blob.size()));
            break;
          }
          ContentHash hash;
          std::copy(blob.begin(), blob.end(), hash.bytes.begin());
          const std::optional<ElementType> element_type = ElementType::try_parse(element_text);
          if (!element_type) {
            findings.push_back(
                fmt::format("malformed catalog row: array {} has an invalid element_type {}",
                            hash_hex(hash), debug_quote(element_text)));
            break;
          }
          checks.emplace_back(hash, element_type->storage_dtype());
          break;
        }
        case sqlite::StorageClass::Null:
          findings.emplace_back("malformed catalog row: data_hash is NULL, expected a 32-byte blob");
          break;
        case sqlite::StorageClass::Integer:
          findings.emplace_back(
              "malformed catalog row: data_hash is an integer, expected a 32-byte blob");
          break;
        case sqlite::StorageClass::Real:
          findings.emplace_back("malformed catalog row: data_hash is a real, expected a 32-byte blob");
          break;
        case sqlite::StorageClass::Text:
          findings.emplace_back("malformed catalog row: data_hash is text, expected a 32-byte blob");
          break;
      }
    }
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
