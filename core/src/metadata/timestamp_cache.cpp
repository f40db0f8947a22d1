/*
 * Keeps a short vector of hash and timestamp pairs in which position alone records recency: a hit
 * and a new entry both end at the back, and eviction takes the front.
 */
#include "metadata/timestamp_cache.hpp"

#include <algorithm>

namespace kestrelbay {

std::optional<std::vector<Timestamp>> TimestampCache::lookup(const ContentHash& hash) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& e) { return e.first == hash; });
  if (it == entries_.end()) return std::nullopt;
  // Moves the hit to the back without disturbing the others: A B C D with a hit on B becomes A C D
  // B.
  std::rotate(it, it + 1, entries_.end());
  return entries_.back().second;
}

void TimestampCache::insert(const ContentHash& hash, const std::vector<Timestamp>& vector) {
  const bool present = std::any_of(entries_.begin(), entries_.end(),
                                   [&](const auto& e) { return e.first == hash; });
  if (present) return;
  if (entries_.size() >= CAPACITY) entries_.erase(entries_.begin());
  entries_.emplace_back(hash, vector);
}

std::vector<ContentHash> TimestampCache::hashes() const {
  std::vector<ContentHash> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

}  // namespace kestrelbay
