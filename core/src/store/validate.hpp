#pragma once
// The checks an added series passes before the store writes anything for it,
// and the records of one add: the item as the caller hands it and the
// validated add (catalog row, placement, packing timeline, content hash).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hash/content_hash.hpp"
#include "storage/common/backend.hpp"
#include "store/store.hpp"
#include "timestamps/timestamp.hpp"
#include "types/array.hpp"
#include "types/error.hpp"
#include "types/feature_value.hpp"
#include "types/metadata.hpp"
#include "types/period.hpp"
#include "types/time_series.hpp"

namespace kestrelbay {

// One series to add, with its owner and features.
struct AddItem {
  std::int64_t owner_id = 0;
  std::string owner_type;
  OwnerCategory owner_category = OwnerCategory::Component;
  TimeSeriesValue time_series;
  FeatureMap features;
};

// One validated add. The array is moved out of the item so that a batch
// holds each array once.
struct PreparedAdd {
  // The row to insert: no id, the explicit timestamp vector for the kinds
  // that have one.
  TimeSeriesMetadata row;
  // May be switched from Packed to Standalone before anything is written.
  ArrayLayout layout;
  // The packing timeline: the resolution, or the timestamp vector's hash.
  Spacing timeline = Spacing::regular(Period());
  ContentHash data_hash;
  // The hash of row.timestamps, when the row carries a vector.
  std::optional<ContentHash> timestamps_hash;
  TypedArray data;
};

// The leading axes of a kind's array that carry its geometry (1, 2 or 3).
std::size_t layout_axes_of(TimeSeriesType kind);

// Checks the item against every rule the store relies on and builds its add.
// The first broken rule is reported; nothing is read or written.
// `data_hash`, when given, is hash_typed_array of the item's array, computed
// by the caller (the bulk path hashes a batch's arrays in parallel).
Result<PreparedAdd> validate_series_for_add(AddItem item,
                                            std::optional<ContentHash> data_hash = std::nullopt);

// InvalidParameter when the instant is not a whole millisecond (or lies in a
// leap second). `subject` names it in the message.
Result<void> check_whole_millis(std::string_view subject, Timestamp instant);

// The refusal of an instant in a leap second, the instant given as text
// (a Timestamp cannot hold one).
CoreError leap_second_error(std::string_view subject, std::string_view instant_text);

// IntegrityError when the shape does not begin with `expected`.
Result<void> check_shape_prefix(std::string_view label, std::span<const std::uint64_t> shape,
                                std::span<const std::uint64_t> expected);

}  // namespace kestrelbay
