#pragma once
// A map from content hash to value in one open-addressing table (linear
// probing, one block of slots): the backend's index of where each array
// lies. Opening a store of many arrays then makes no allocation per array,
// and closing it frees one block. The digests are uniformly distributed, so
// their first bytes choose the slot.
//
// Entry pointers stay valid until the next insertion or removal.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "hash/content_hash.hpp"

namespace kestrelbay::hdf5 {

template <class Value>
class HashIndex {
 public:
  using Entry = std::pair<ContentHash, Value>;

  // The entry of `hash`, or null (end()).
  Entry* find(const ContentHash& hash) {
    if (slots_.empty()) return nullptr;
    std::optional<Entry>& slot = slots_[slot_of(hash)];
    return slot ? &*slot : nullptr;
  }
  const Entry* find(const ContentHash& hash) const { return const_cast<HashIndex*>(this)->find(hash); }
  static constexpr Entry* end() { return nullptr; }
  bool contains(const ContentHash& hash) const { return find(hash) != nullptr; }
  std::size_t size() const { return size_; }

  void insert_or_assign(const ContentHash& hash, Value value) {
    if (4 * (size_ + 1) > 3 * slots_.size()) rehash(std::max<std::size_t>(2 * slots_.size(), kMinSlots));
    std::optional<Entry>& slot = slots_[slot_of(hash)];
    if (slot) {
      slot->second = std::move(value);
      return;
    }
    slot.emplace(hash, std::move(value));
    ++size_;
  }

  // Makes room for `count` entries in all without a further rehash.
  void reserve(std::size_t count) {
    const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(count + count / 3 + 1, kMinSlots));
    if (wanted > slots_.size()) rehash(wanted);
  }

  // Removes the entry of `hash` and gives its value, if it had one.
  std::optional<Value> take(const ContentHash& hash) {
    if (slots_.empty()) return std::nullopt;
    std::size_t hole = slot_of(hash);
    if (!slots_[hole]) return std::nullopt;
    std::optional<Value> out(std::move(slots_[hole]->second));
    slots_[hole].reset();
    --size_;
    // Moves back each later entry of the run that the hole would hide from
    // its own slot.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t next = (hole + 1) & mask; slots_[next]; next = (next + 1) & mask) {
      const std::size_t home = home_of(slots_[next]->first);
      const bool hidden = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
      if (!hidden) continue;
      slots_[hole] = std::move(slots_[next]);
      slots_[next].reset();
      hole = next;
    }
    return out;
  }

 private:
  static constexpr std::size_t kMinSlots = 16;

  std::size_t home_of(const ContentHash& hash) const {
    return std::hash<ContentHash>{}(hash) & (slots_.size() - 1);
  }
  // The slot that holds `hash`, or the empty one where it would go.
  std::size_t slot_of(const ContentHash& hash) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = home_of(hash);
    while (slots_[slot] && slots_[slot]->first != hash) slot = (slot + 1) & mask;
    return slot;
  }
  void rehash(std::size_t count) {
    std::vector<std::optional<Entry>> old = std::exchange(slots_, std::vector<std::optional<Entry>>(count));
    for (std::optional<Entry>& entry : old) {
      if (entry) slots_[slot_of(entry->first)] = std::move(entry);
    }
  }

  std::vector<std::optional<Entry>> slots_;  // a power of two in size, or none
  std::size_t size_ = 0;
};

}  // namespace kestrelbay::hdf5
