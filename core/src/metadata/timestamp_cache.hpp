#pragma once
// The catalog handle's cache of the most recently used timestamp vectors,
// keyed by their content hash. An entry never needs invalidating: the key is
// the hash of the vector it holds.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "hash/content_hash.hpp"
#include "timestamps/timestamp.hpp"

namespace kestrelbay {

class TimestampCache {
 public:
  static constexpr std::size_t CAPACITY = 4;

  // A copy of the cached vector, which becomes the most recently used entry;
  // none on a miss (the cache is unchanged).
  std::optional<std::vector<Timestamp>> lookup(const ContentHash& hash);
  // Files a copy under the hash as the most recently used entry, dropping the
  // least recently used one when full. A hash already cached changes nothing,
  // not even the order.
  void insert(const ContentHash& hash, const std::vector<Timestamp>& vector);

  // The cached hashes, least recently used first.
  std::vector<ContentHash> hashes() const;
  std::size_t size() const { return entries_.size(); }

 private:
  // Front: least recently used.
  std::vector<std::pair<ContentHash, std::vector<Timestamp>>> entries_;
};

}  // namespace kestrelbay
