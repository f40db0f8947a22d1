#pragma once
// ForecastReader: the window of many forecasts at one window start.
// Store::build_forecast_reader checks that the matched forecasts share one
// WindowTimeline, orders them by owner, and gives every distinct way of
// reading a stored array one WindowSlot, shared by all entries that read it
// so; Store::forecast_read fills each slot once per read.
//
// Invariants after a build: the timeline, entries, slots, plans, window
// shapes and buffer capacities never change; only the cached blocks, window
// buffers, fill flags and last_read do. Every slot is filled with the window
// at `last_read`, or the reader is not read (after the build and after any
// failed read). As for StaticReader, a read marks the reader not read before
// anything can refuse it and marks it read only once every slot is filled.
// A cached block is only served after the backend confirms its array is
// still held. Like StaticReader, the reader holds no store.
//
// The blocks of all slots together hold at most kReaderBlockBytes: a reader
// over thousands of forecasts reads fewer windows per block instead of
// keeping a decoded copy of every forecast. The blocks are reserved at the
// build, and a dropped reader gives its memory back.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "hash/content_hash.hpp"
#include "process/free_memory.hpp"
#include "reader/timeline.hpp"
#include "storage/common/backend.hpp"
#include "types/element_type.hpp"
#include "types/time_reference.hpp"

namespace kestrelbay {

// How a slot's window is cut out of its stored array.
struct ReadPlan {
  enum class Kind : std::uint8_t {
    // `horizon_steps` rows of a SingleTimeSeries array from window d times
    // `interval_steps` (DeterministicSingleTimeSeries).
    Direct,
    // Window d along `count_axis`, read in blocks of consecutive windows.
    Blocked,
  };
  Kind kind = Kind::Blocked;
  std::uint64_t interval_steps = 0;
  std::uint64_t horizon_steps = 0;
  std::uint64_t count_axis = 0;

  static ReadPlan direct(std::uint64_t interval_steps, std::uint64_t horizon_steps) {
    return {Kind::Direct, interval_steps, horizon_steps, 0};
  }
  static ReadPlan blocked(std::uint64_t count_axis) { return {Kind::Blocked, 0, 0, count_axis}; }

  friend bool operator==(const ReadPlan&, const ReadPlan&) = default;
};

// One stored array read one way.
struct WindowSlot {
  ReadPlan plan;
  ContentHash data_hash;
  ElementType element_type;
  Dtype dtype;  // the element type's storage dtype
  std::vector<std::uint64_t> window_shape;
  std::uint64_t count = 0;  // windows of the timeline
  std::uint64_t windows_per_block = 1;
  // [first, end) of the windows `block` holds, when it holds any.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> cached_block;
  ByteBuffer block;
  ByteBuffer window;
  bool is_filled = false;
};

struct ReaderEntry {
  std::int64_t id = 0;
  std::size_t slot = 0;
};

struct ForecastReader {
  ReturnsMemoryOnDrop returns_memory;  // first, so that it goes last
  TimeSeriesType time_series_type;
  WindowTimeline timeline;
  std::optional<TimeReference> time_reference;
  std::vector<ReaderEntry> entries;
  std::vector<WindowSlot> slots;
  std::optional<Timestamp> last_read;

  // The state after the build: no slot filled, no instant.
  void mark_not_read();
  // Every slot holds its window starting at `when`.
  void mark_read(Timestamp when);
};

// What the cached blocks of one reader's slots hold together at most: as
// much as a store's decoded values (hdf5::kDefaultDecodedCacheBytes).
inline constexpr std::uint64_t kReaderBlockBytes = 256ull << 20;

// Windows per backend read of a Blocked slot: as many whole windows as fit
// in 1 MiB, at least 1 and at most the stored extent of the count axis.
std::uint64_t windows_per_block(const std::vector<std::uint64_t>& stored_shape, std::uint64_t count_axis,
                                Dtype dtype);

// Lowers the Blocked slots' windows per block, each to its equal share of
// `budget` bytes (at least one window), when their full blocks together
// would pass it.
void fit_blocks_to_budget(std::vector<WindowSlot>& slots, std::uint64_t budget);

}  // namespace kestrelbay
