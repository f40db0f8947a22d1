#pragma once
// Content hashes of many arrays at once, on the codec's worker pool.
//
// The one place a batch of arrays is hashed in parallel: with the pool's
// default single worker everything runs on the caller's thread and no thread
// is started, as everywhere else in the module. Each worker hashes a run of
// the batch together (several arrays side by side in SIMD lanes where the
// CPU has them), so a batch gains from lanes at one worker as at many. An
// array whose bytes equal an earlier one's in the batch takes its hash
// instead of being hashed again.
#include <span>
#include <vector>

#include "hash/content_hash.hpp"
#include "types/error.hpp"
#include "types/array.hpp"

namespace kestrelbay::codec {

// hash_typed_array of each array, in order, duplicates included.
Result<std::vector<ContentHash>> hash_typed_arrays(std::span<const TypedArrayView> arrays);
Result<std::vector<ContentHash>> hash_typed_arrays(std::span<const TypedArray* const> arrays);

}  // namespace kestrelbay::codec
