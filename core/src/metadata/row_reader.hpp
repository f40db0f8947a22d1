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

// The index a row field holds when the row has no value there.
inline constexpr std::uint32_t kNoEntry = 0xffffffffu;

// The texts of one listing, each distinct text held once and named by its
// index in order of first appearance.
class TextPool {
 public:
  // The index of `text`, which is added when new.
  std::uint32_t intern(std::string_view text);
  // The same, trying `hint` (an index, or kNoEntry) first: rows mostly
  // repeat the text of the row before them.
  std::uint32_t intern(std::string_view text, std::uint32_t hint) {
    if (hint < spans_.size() && at(hint) == text) return hint;
    return intern(text);
  }
  // The index of `text`, if held.
  std::optional<std::uint32_t> find(std::string_view text) const;
  std::string_view at(std::uint32_t index) const {
    const auto [offset, size] = spans_[index];
    return std::string_view(bytes_).substr(offset, size);
  }
  std::size_t size() const { return spans_.size(); }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  std::size_t slot_of(std::string_view text) const;
  void grow();

  std::string bytes_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // offset and size in bytes_
  std::vector<std::uint32_t> slots_;                        // open addressing over spans_
};

// One listed row in compact form: fixed-size values in place, and the texts
// and decoded values that rows repeat as indices into the pools of the
// table. A listing of many rows then decodes each distinct period, time
// reference, timestamp, element type, shape and percentile list once, and
// allocates nothing per row.
struct ListedRow {
  std::int64_t id = 0;
  std::int64_t owner_id = 0;
  ContentHash data_hash;
  ContentHash timestamps_hash;       // when has_timestamps_hash
  std::uint64_t length = 0;          // when has_length
  std::uint64_t count = 0;           // when has_count
  std::uint32_t owner_type = 0;      // texts
  std::uint32_t name = 0;            // texts
  std::uint32_t units = kNoEntry;    // texts
  std::uint32_t quantity_kind = kNoEntry;
  std::uint32_t component_field = kNoEntry;
  std::uint32_t application_data = kNoEntry;
  std::uint32_t initial_timestamp = kNoEntry;  // instants
  std::uint32_t resolution = kNoEntry;         // periods
  std::uint32_t horizon = kNoEntry;            // periods
  std::uint32_t interval = kNoEntry;           // periods
  std::uint32_t time_reference = kNoEntry;     // time_references
  std::uint32_t percentiles = kNoEntry;        // percentile_lists
  std::uint32_t element_type = 0;              // element_types
  std::uint32_t element_shape = kNoEntry;      // shapes; none is the empty shape
  std::uint32_t features = 0;                  // feature_sets
  OwnerCategory owner_category = OwnerCategory::Component;
  TimeSeriesType time_series_type = TimeSeriesType::SingleTimeSeries;
  std::optional<UnitSystem> unit_system;
  bool has_length = false;
  bool has_count = false;
  bool has_timestamps_hash = false;
};

// The rows of one listing that survived the features match, in the order the
// row statement yields them, with their pools.
struct ListedRows {
  std::vector<ListedRow> rows;
  TextPool texts;
  std::vector<Timestamp> instants;
  std::vector<Period> periods;
  std::vector<TimeReference> time_references;
  std::vector<ElementType> element_types;
  std::vector<std::vector<std::uint64_t>> shapes;
  std::vector<std::vector<double>> percentile_lists;
  // One per distinct features hash; empty when no feature set has the hash.
  std::vector<FeatureMap> feature_sets;
  // The timestamps hash of every matched row that names one, also the rows
  // the features match dropped, in row order (repeats kept).
  std::vector<ContentHash> row_timestamps;

  // The full record of row `index`, without a timestamp vector.
  TimeSeriesMetadata record(std::size_t index) const;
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
