#pragma once
// StaticReader: the value of many static series at one instant, one backend
// call per column group. Store::build_static_reader_over settles the
// reader's one timeline, checks every series against it, sorts the columns
// by element type, shape and owner, cuts them into groups of one element
// type and shape, and sizes every buffer; Store::static_read then only
// locates the instant and refills those buffers in place.
//
// Invariants after a build: the timeline, groups, ids, hashes, positions and
// buffer capacities never change. A reader is either read at `last_read`
// (every group's is_read set, its values holding the columns' elements at
// that instant) or not read (after the build and after any failed read).
// A read marks the reader not read before anything can refuse it and marks
// it read only once every group is filled, so no refusal, wherever it
// arises, can leave an earlier read's values flagged.
// The reader holds no reference to a store: its arrays are named by content
// hash and read through whatever store a read is given.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "hash/content_hash.hpp"
#include "process/free_memory.hpp"
#include "reader/timeline.hpp"
#include "storage/common/backend.hpp"
#include "types/element_type.hpp"
#include "types/metadata.hpp"
#include "types/saturating.hpp"
#include "types/time_reference.hpp"

namespace kestrelbay {

// All columns of one element type and element shape.
struct ColumnGroup {
  ElementType element_type;
  // The element type's storage dtype (f64 for the function types).
  Dtype dtype;
  std::vector<std::uint64_t> element_shape;
  std::vector<std::int64_t> ids;
  std::vector<ContentHash> data_hashes;
  // Per column, its breakpoint vector (breakpoint readers only).
  std::vector<std::uint64_t> vector_indices;
  // Per column, its row offset (windowed readers only; empty when all are 0).
  std::vector<std::uint64_t> offsets;
  // Scratch rows, one per column, for per-column reads.
  std::vector<std::uint64_t> rows;
  // Column after column, each column's element at the row read.
  ByteBuffer values;
  bool is_read = false;
};

struct StaticReader {
  ReturnsMemoryOnDrop returns_memory;  // first, so that it goes last: a dropped reader gives its memory back
  ReaderTimeline timeline;
  std::optional<TimeReference> time_reference;
  std::vector<ColumnGroup> groups;
  // Scratch: the row in force of each breakpoint vector.
  std::vector<std::uint64_t> vector_rows;
  std::optional<Timestamp> last_read;

  TimeSeriesType time_series_type() const { return timeline.kind(); }
  std::uint64_t column_count() const;

  // The state after the build: no group read, no instant.
  void mark_not_read();
  // Every group holds its columns' elements at `when`.
  void mark_read(Timestamp when);
};

// The reader's axis time reference: the columns' common reference (unset
// when none has one), UTC when they differ. InvalidParameter "{reader}
// requires one spelling for its timestamp axis, ..." when zoneless series
// meet series that record instants. `reader` is "StaticReader" or
// "ForecastReader".
Result<std::optional<TimeReference>> settle_time_reference(std::span<const TimeSeriesMetadata* const> records,
                                                           std::string_view reader);

// Owner id, owner category by name, name, then features: the order of a
// reader's columns (after element type and shape) and of its entries.
int compare_owner_keys(const TimeSeriesMetadata& a, const TimeSeriesMetadata& b);

}  // namespace kestrelbay
