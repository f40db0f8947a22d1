#pragma once
// The writer of association rows: the column forms of a TimeSeriesMetadata
// and the memo of feature sets already filed by one call chain.
#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "hash/content_hash.hpp"
#include "timestamps/timestamp.hpp"

namespace kestrelbay {

// Feature-set hashes this call chain has already filed; owned by the caller,
// fresh for each batch.
using FeatureSetMemo = std::unordered_set<ContentHash>;

// "[0.1,0.5,0.9]": each finite value in its shortest round-trip form, each
// non-finite one as null.
std::string percentiles_json(std::span<const double> percentiles);

// "[]" or "[24,5]".
std::string element_shape_json(std::span<const std::uint64_t> shape);

// hash_timestamps of a vector of instants, in their stored millisecond form.
ContentHash timestamps_content_hash(std::span<const Timestamp> timestamps);

}  // namespace kestrelbay
