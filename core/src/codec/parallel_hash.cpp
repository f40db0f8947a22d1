#include "codec/parallel_hash.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "codec/worker_pool.hpp"
#include "hash/sha256_lanes.hpp"

namespace kestrelbay::codec {

namespace {

// Arrays whose bytes repeat an earlier one's (a model files one profile for
// many components) are hashed once. An array is compared byte for byte with
// earlier arrays of its fingerprint and takes the hash of the first it
// equals: equal bytes give equal hashes, so no digest changes. The
// fingerprint reads the bytes at a few spread points only, so it costs next
// to nothing beside the comparison; arrays alike at those points (one-hot
// vectors, say) are told apart by comparing, against at most kCompared
// earlier arrays of a fingerprint, so that each costs a few comparisons at
// most, never one per earlier array.
constexpr std::size_t kCompared = 2;
constexpr std::size_t kSamples = 16;

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h = (h ^ word) * 0x9e3779b97f4a7c15ULL;
  return h ^ (h >> 31);
}

std::uint64_t fingerprint(const TypedArrayView& array) {
  std::uint64_t h = mix(0, static_cast<std::uint64_t>(array.dtype.code()));
  for (std::uint64_t extent : array.shape) h = mix(h, extent);
  const std::span<const std::uint8_t> bytes = array.bytes;
  h = mix(h, bytes.size());
  if (bytes.size() < 8) {
    std::uint64_t word = 0;
    if (!bytes.empty()) std::memcpy(&word, bytes.data(), bytes.size());
    return mix(h, word);
  }
  const std::size_t last = bytes.size() - 8;
  for (std::size_t k = 0; k < kSamples; ++k) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + last * k / (kSamples - 1), 8);
    h = mix(h, word);
  }
  return h;
}

bool same_content(const TypedArrayView& a, const TypedArrayView& b) {
  if (a.dtype != b.dtype || !std::ranges::equal(a.shape, b.shape) || a.bytes.size() != b.bytes.size()) return false;
  return a.bytes.data() == b.bytes.data() || a.bytes.empty() ||
         std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) == 0;
}

// For each array, the index of the first array of equal content (itself
// for the first of its content, or one it was not compared with).
std::vector<std::size_t> first_of_each_content(std::span<const TypedArrayView> arrays) {
  std::vector<std::size_t> first(arrays.size());
  std::unordered_map<std::uint64_t, std::array<std::size_t, kCompared>> seen;
  seen.reserve(arrays.size());
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    first[i] = i;
    auto [found, inserted] = seen.try_emplace(fingerprint(arrays[i]));
    std::array<std::size_t, kCompared>& earlier = found->second;
    if (inserted) {
      earlier.fill(SIZE_MAX);
      earlier[0] = i;
      continue;
    }
    std::size_t k = 0;
    for (; k < kCompared && earlier[k] != SIZE_MAX; ++k) {
      if (same_content(arrays[earlier[k]], arrays[i])) {
        first[i] = earlier[k];
        break;
      }
    }
    if (first[i] == i && k < kCompared) earlier[k] = i;
  }
  return first;
}

// hash_typed_arrays_into over the pool's workers, duplicates included.
Result<void> hash_each(std::span<const TypedArrayView> arrays, std::span<ContentHash> out) {
  WorkerPool& pool = WorkerPool::shared();
  // Each task hashes a run of a full set of lanes or more, one run per
  // worker; without lanes, one array per task, which balances best.
  const std::size_t lanes = sha256::lanes(sha256::preferred());
  const std::size_t runs = lanes <= 1 ? arrays.size()
                                      : std::clamp<std::size_t>(arrays.size() / lanes, 1, pool.workers());
  if (pool.workers() <= 1 || runs <= 1) {
    hash_typed_arrays_into(arrays, out);
    return {};
  }
  return pool.parallel_for(runs, [&](std::size_t r) -> Result<void> {
    const std::size_t begin = arrays.size() * r / runs, end = arrays.size() * (r + 1) / runs;
    hash_typed_arrays_into(arrays.subspan(begin, end - begin), out.subspan(begin, end - begin));
    return {};
  });
}

}  // namespace

Result<std::vector<ContentHash>> hash_typed_arrays(std::span<const TypedArrayView> arrays) {
  std::vector<ContentHash> out(arrays.size());
  const std::vector<std::size_t> first = first_of_each_content(arrays);
  std::vector<TypedArrayView> distinct;
  std::vector<std::size_t> at;  // the index of each distinct one in `arrays`
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    if (first[i] != i) continue;
    distinct.push_back(arrays[i]);
    at.push_back(i);
  }
  if (distinct.size() == arrays.size()) {
    KB_TRY_VOID(hash_each(arrays, out));
    return out;
  }
  std::vector<ContentHash> hashes(distinct.size());
  KB_TRY_VOID(hash_each(distinct, hashes));
  for (std::size_t k = 0; k < at.size(); ++k) out[at[k]] = hashes[k];
  for (std::size_t i = 0; i < arrays.size(); ++i) out[i] = out[first[i]];
  return out;
}

Result<std::vector<ContentHash>> hash_typed_arrays(std::span<const TypedArray* const> arrays) {
  std::vector<TypedArrayView> views;
  views.reserve(arrays.size());
  for (const TypedArray* array : arrays) views.push_back(TypedArrayView::of(*array));
  return hash_typed_arrays(views);
}

}  // namespace kestrelbay::codec
