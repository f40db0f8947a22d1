#pragma once
// The reader of association rows: what a listing yields, and the strict
// decoders of the structured column texts.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hash/content_hash.hpp"
#include "timestamps/timestamp.hpp"
#include "types/feature_value.hpp"
#include "types/list_filter.hpp"
#include "types/metadata.hpp"

namespace kestrelbay {

// One listed row that survived the features match.
struct RowEntry {
  TimeSeriesMetadata metadata;
  std::int64_t id = 0;                           // equal to metadata.id
  std::optional<ContentHash> timestamps_hash;    // the row's timestamp vector, if any
};

struct QueryResult {
  std::vector<RowEntry> entries;  // in the order the row statement yields them
  // Every timestamps hash a surviving entry names, once, in order of first
  // appearance.
  std::vector<ContentHash> distinct_timestamps;
  // The timestamps hash of every matched row that names one, also the rows
  // the features match dropped, in row order (repeats kept): the vectors a
  // listing with timestamp vectors loads.
  std::vector<ContentHash> row_timestamps;
};

// The records of a static reader's build, with the distinct timestamp hashes.
struct ReaderRows {
  std::vector<TimeSeriesMetadata> records;
  std::vector<ContentHash> timestamps_hashes;
};

// The filter whose only set field is `ids` = [id].
ListFilter id_filter(std::int64_t id);

// Whether a row's feature map holds every entry of `wanted` with the same
// kind and value (floats by their bits, every NaN equal to every NaN).
bool features_match(const FeatureMap& wanted, const FeatureMap& row);

// The percentiles_json column: a JSON array of numbers (integers converted;
// null, which the writer gives a non-finite value, reads as NaN).
std::expected<std::vector<double>, std::string> parse_percentiles_json(std::string_view text);

// The element_shape column: a JSON array of non-negative integers.
std::expected<std::vector<std::uint64_t>, std::string> parse_element_shape_json(std::string_view text);

}  // namespace kestrelbay
