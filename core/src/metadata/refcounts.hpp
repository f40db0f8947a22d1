#pragma once
// Records of the catalog's reference counts and key probes.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hash/content_hash.hpp"
#include "types/element_type.hpp"
#include "types/period.hpp"

namespace kestrelbay {

// The key of a series plus its array, as the dependants check of removal
// probes it.
struct SeriesKey {
  std::string name;
  std::optional<Period> resolution;
  ContentHash data_hash;
  std::int64_t owner_id = 0;
  ContentHash features_hash;
  OwnerCategory owner_category = OwnerCategory::Component;

  friend bool operator==(const SeriesKey&, const SeriesKey&) = default;
};

// Every well-formed timestamps hash the rows name, and a text for each value
// that is not a 32-byte blob, in row order.
struct TimestampsHashScan {
  std::set<ContentHash> hashes;
  std::vector<std::string> problems;
};

// Every distinct well-formed (data hash, element type) pair the rows name, in
// row order, and a text for each malformed one.
struct ArrayScan {
  std::vector<std::pair<ContentHash, ElementType>> arrays;
  std::vector<std::string> problems;
};

}  // namespace kestrelbay
