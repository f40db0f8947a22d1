#include "codec/parallel_hash.hpp"

#include "codec/worker_pool.hpp"

namespace kestrelbay::codec {

Result<std::vector<ContentHash>> hash_typed_arrays(std::span<const TypedArray* const> arrays) {
  std::vector<ContentHash> out(arrays.size());
  KB_TRY_VOID(WorkerPool::shared().parallel_for(arrays.size(), [&](std::size_t i) -> Result<void> {
    out[i] = hash_typed_array(*arrays[i]);
    return {};
  }));
  return out;
}

}  // namespace kestrelbay::codec
