#include "codec/parallel_hash.hpp"

#include <algorithm>

#include "codec/worker_pool.hpp"
#include "hash/sha256_lanes.hpp"

namespace kestrelbay::codec {

Result<std::vector<ContentHash>> hash_typed_arrays(std::span<const TypedArrayView> arrays) {
  std::vector<ContentHash> out(arrays.size());
  WorkerPool& pool = WorkerPool::shared();
  // Each task hashes a run of a full set of lanes or more, one run per
  // worker; without lanes, one array per task, which balances best.
  const std::size_t lanes = sha256::lanes(sha256::preferred());
  const std::size_t runs = lanes <= 1 ? arrays.size()
                                      : std::clamp<std::size_t>(arrays.size() / lanes, 1, pool.workers());
  if (pool.workers() <= 1 || runs <= 1) {
    hash_typed_arrays_into(arrays, out);
    return out;
  }
  KB_TRY_VOID(pool.parallel_for(runs, [&](std::size_t r) -> Result<void> {
    const std::size_t begin = arrays.size() * r / runs, end = arrays.size() * (r + 1) / runs;
    hash_typed_arrays_into(arrays.subspan(begin, end - begin),
                           std::span(out).subspan(begin, end - begin));
    return {};
  }));
  return out;
}

Result<std::vector<ContentHash>> hash_typed_arrays(std::span<const TypedArray* const> arrays) {
  std::vector<TypedArrayView> views;
  views.reserve(arrays.size());
  for (const TypedArray* array : arrays) views.push_back(TypedArrayView::of(*array));
  return hash_typed_arrays(views);
}

}  // namespace kestrelbay::codec
