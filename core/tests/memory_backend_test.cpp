/*
 * Runs the shared backend cases against MemoryBackend, then pins down the answers particular to it
 * and the storage helpers. Arrays are stored under a hash, and later reads, removals and
 * compactions refer to them by that hash alone. Most tests start from an empty backend of their
 * own; only the compaction test carries state from step to step. Many errors are compared by their
 * full text, and several failing reads must also leave the caller's buffer untouched.
 */
#include "storage/memory/memory_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "backend_cases.hpp"

namespace kestrelbay {
namespace {

using backend_cases::array_of;
using backend_cases::f64_iota;
using backend_cases::hash_of;
using backend_cases::hourly;

// The factory builds a new, empty backend on each call, so nothing stored in one instance can be
// seen in another.
KESTRELBAY_BACKEND_CASES(MemoryBackendCases, [] { return std::make_unique<MemoryBackend>(); });

// The largest 64-bit row number. Adding even 1 to it wraps to 0, which is what the range checks
// below must not be fooled by.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Stores the array under the hash of its own content and returns that hash for later calls. It
// expects put_array to answer true, so use it only for arrays the backend does not hold yet.
ContentHash put(MemoryBackend& b, const TypedArray& a) {
  const ContentHash h = hash_of(a);
  EXPECT_TRUE(b.put_array(h, a, hourly(), ArrayLayout::packed(), WriteMode::Immediate).value());
  return h;
}

// ---- the memory backend's own answers ------------------------------------

TEST(MemoryBackend, ConstantAnswers) {
  // Nothing is stored in this test, so these are the answers of an empty backend.
  MemoryBackend b;
  const std::uint64_t shape[] = {3};
  EXPECT_FALSE(b.has_pending_group(Dtype::F64, shape, 24, hourly()));
  EXPECT_FALSE(b.needs_version_stamp());
  EXPECT_EQ(b.free_slot_count(), (FreeSlotCount{0, 0}));
  EXPECT_EQ(b.compression().kind, CompressionPolicy::kNone);
  EXPECT_EQ(b.read_catalog_generation(), std::nullopt);
  // The write reports success but keeps nothing: the read that follows still finds no generation.
  // Callers cannot take success here as proof that the value can be read back.
  EXPECT_TRUE(b.write_catalog_generation("0123456789abcdef0123456789abcdef").has_value());
  EXPECT_EQ(b.read_catalog_generation(), std::nullopt);
  EXPECT_EQ(b.stored_format_version(), std::nullopt);
  EXPECT_TRUE(b.stamp_data_format_version().has_value());
  EXPECT_TRUE(b.flush_pending_blocks().has_value());
  EXPECT_TRUE(b.list_timestamps().value().empty());
}

// A flush still looks the hash up. A held array reports that it lives in memory, and once removed
// the same call fails with NotFound instead of succeeding idly.
TEST(MemoryBackend, FlushArrayIsInMemoryForHeldArrays) {
  MemoryBackend b;
  const ContentHash h = put(b, f64_iota({2}));
  EXPECT_EQ(b.flush_array(h).value(), ArrayPlacement::in_memory());
  ASSERT_TRUE(b.remove_array(h).has_value());
  EXPECT_EQ(b.flush_array(h).error().kind(), CoreError::Kind::NotFound);
}

// ---- freed hashes and compaction -----------------------------------------

TEST(MemoryBackend, CompactCountsDistinctRemovalsSinceLastCompaction) {
  // The steps run in order on one backend, each starting from what the previous one left, so they
  // cannot be reordered or run alone. The reclaimed count is what the compaction right after the
  // step must report.
  struct Step {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture anything. That is why the third step
    // builds its array again from the same arguments, giving the same content as the one x was
    // computed from.
    void (*run)(MemoryBackend&, const ContentHash& x, const ContentHash& y);
    std::uint64_t reclaimed;
  };
  const Step steps[] = {
      {"two removals", [](MemoryBackend& b, const ContentHash& x, const ContentHash& y) {
         ASSERT_TRUE(b.remove_array(x).has_value());
         ASSERT_TRUE(b.remove_array(y).has_value());
       }, 2},
      {"nothing since", [](MemoryBackend&, const ContentHash&, const ContentHash&) {}, 0},
      {"removed then stored again", [](MemoryBackend& b, const ContentHash& x, const ContentHash&) {
         // Storing a hash again takes it off the list of freed ones. Here x is stored, removed and
         // stored once more, so the compaction finds nothing to reclaim.
         const TypedArray a = f64_iota({3}, 1.0);
         ASSERT_TRUE(b.put_array(x, a, hourly(), ArrayLayout::packed(), WriteMode::Immediate).value());
         ASSERT_TRUE(b.remove_array(x).has_value());
         ASSERT_TRUE(b.put_array(x, a, hourly(), ArrayLayout::packed(), WriteMode::Deferred).value());
       }, 0},
      {"unknown and repeated removals", [](MemoryBackend& b, const ContentHash& x, const ContentHash& y) {
         ASSERT_TRUE(b.remove_array(y).has_value());  // not held since the first step
         // Only the first removal of a held hash counts. Removing y, which is absent, and removing
         // x a second time both succeed but add nothing, so the total is 1.
         ASSERT_TRUE(b.remove_array(x).has_value());
         ASSERT_TRUE(b.remove_array(x).has_value());
       }, 1},
  };
  MemoryBackend b;
  const TypedArray a = f64_iota({3}, 1.0);
  const ContentHash x = put(b, a);
  const ContentHash y = put(b, f64_iota({3}, 2.0));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.run(b, x, y);
    const CompactionReport report = b.compact().value();
    // Only the first figure ever changes; the other four stay 0 after every step.
    EXPECT_EQ(report, (CompactionReport{s.reclaimed, 0, 0, 0, 0}));
  }
  // Stored again in the third step, so it survived the compactions.
  ASSERT_TRUE(b.put_array(x, a, hourly(), ArrayLayout::packed(), WriteMode::Immediate).value());
  EXPECT_EQ(b.get_array(x, Dtype::F64).value(), a);
}

// The second put uses another layout than the first, and the array still reads back with equal
// shape and content. Since the hash is held again when compaction runs, its earlier removal no
// longer counts.
TEST(MemoryBackend, StoringAgainAfterRemovalIsReadableAndNotReclaimed) {
  MemoryBackend b;
  const TypedArray a = f64_iota({4, 2});
  const ContentHash h = put(b, a);
  ASSERT_TRUE(b.remove_array(h).has_value());
  EXPECT_TRUE(b.put_array(h, a, hourly(), ArrayLayout::standalone(), WriteMode::Immediate).value());
  EXPECT_EQ(b.compact().value().slots_reclaimed, 0u);
  EXPECT_EQ(b.get_array(h, Dtype::F64).value(), a);
}

// ---- texts only this backend writes ----------------------------------------

TEST(MemoryBackend, DanglingReferenceNamesTheArrayStore) {
  MemoryBackend b;
  ContentHash h;
  // A made-up hash that was never stored. The check itself still succeeds and returns the problem
  // as a line of text, so a missing array is a finding and not an error.
  h.bytes.fill(0x0f);
  const std::vector<IntegrityCheck> checks{{h, Dtype::F64}};
  EXPECT_EQ(b.verify_integrity(checks).value(),
            (std::vector<std::string>{"dangling reference: the catalog references array " +
                                      hash_hex(h) + " but the array store does not hold it"}));
}

// Ranges whose end does not fit 64 bits are out of bounds, with the sum
// written out in full.
TEST(MemoryBackend, OverflowingRowRangesAreOutOfBounds) {
  MemoryBackend b;
  const ContentHash h = put(b, f64_iota({24}));
  ByteBuffer buf{1, 2, 3};
  // The end is 2^64 - 1 + 2 = 18446744073709551617. In 64-bit arithmetic it would wrap to 1, which
  // is below the length 24 and could pass for a valid range.
  auto window = b.read_window_into(h, Dtype::F64, kMax, 2, buf);
  ASSERT_FALSE(window.has_value());
  EXPECT_EQ(window.error().message(),
            "invalid parameter: slice 18446744073709551615..18446744073709551617 out of bounds "
            "for length 24");
  // The three bytes are unchanged, so the range is refused before anything is written to the
  // caller's buffer.
  EXPECT_EQ(buf, (ByteBuffer{1, 2, 3}));

  // A single row is checked as a range of length one, so the end is 2^64 and would wrap to 0.
  auto index = b.read_index_into(std::span(&h, 1), Dtype::F64, kMax, buf);
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().message(),
            "invalid parameter: slice 18446744073709551615..18446744073709551616 out of bounds "
            "for length 24");
  // The form that takes a list of rows must refuse the same row with the same text as the
  // single-row form.
  const std::uint64_t at[] = {kMax};
  auto indices = b.read_indices_into(std::span(&h, 1), Dtype::F64, at, buf);
  ASSERT_FALSE(indices.has_value());
  EXPECT_EQ(indices.error().message(), index.error().message());
}

// The hash is looked up before the buffer is touched, so a caller can go on using its bytes after
// NotFound.
TEST(MemoryBackend, FailedWindowBlockOfUnknownHashLeavesBuffer) {
  MemoryBackend b;
  ContentHash h;
  h.bytes.fill(7);
  ByteBuffer buf{9, 9};
  EXPECT_EQ(b.read_window_block_into(h, Dtype::F64, 0, 0, 1, buf).error().kind(),
            CoreError::Kind::NotFound);
  EXPECT_EQ(buf, (ByteBuffer{9, 9}));
}

// Pairs run up to the shorter list.
TEST(MemoryBackend, BatchesPairUpToTheShorterList) {
  MemoryBackend b;
  const TypedArray x = f64_iota({2}, 1.0);
  const TypedArray y = f64_iota({2}, 2.0);
  // Two hashes but only one array: the first pair is stored, and the second hash is ignored
  // without an error.
  const std::vector<ContentHash> hashes{hash_of(x), hash_of(y)};
  const std::vector<TypedArray> one{x};
  EXPECT_EQ(b.put_packed_block(hashes, one, hourly(), WriteMode::Immediate).value(),
            (std::vector<bool>{true}));
  EXPECT_FALSE(b.contains_array(hashes[1]).value());
  const std::vector<Dtype> dtypes{Dtype::F64};
  // The single dtype limits the read to the first hash. The second is not held, so this read
  // succeeds only because that hash is left out.
  EXPECT_EQ(b.read_arrays(hashes, dtypes).value(), (std::vector<TypedArray>{x}));
}

// A slice of an array without extents: only 0..0, which yields no rows.
TEST(MemoryBackend, SliceOfArrayWithoutExtents) {
  MemoryBackend b;
  // Holds one value but has an empty shape, so there is no first axis to slice and its length
  // counts as 0.
  const TypedArray scalar = array_of<double>({4.5}, {});
  const ContentHash h = put(b, scalar);
  const TypedArray empty = b.get_slice(h, Dtype::F64, 0, 0).value();
  // The result has one axis of length 0, unlike the source, whose shape stays empty as the last
  // check confirms.
  EXPECT_EQ(empty.shape(), (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(empty.bytes().empty());
  EXPECT_EQ(b.get_slice(h, Dtype::F64, 0, 1).error().message(),
            "invalid parameter: slice 0..1 out of bounds for length 0");
  EXPECT_EQ(b.array_shape(h).value(), std::vector<std::uint64_t>{});
}

// Times are cut down to the earlier millisecond, also before 1970. Second -1 plus 999'999'999 ns
// is one nanosecond before the epoch and comes back as -1 ms; cutting toward zero would give the
// epoch itself. The earliest instant must come back unchanged too.
TEST(MemoryBackend, TimestampsKeepMillisecondsOnly) {
  struct Row {
    const char* name;
    Timestamp in;
    Timestamp out;
  };
  const Row rows[] = {
      {"sub-millisecond part cut", Timestamp::from_unix(1'706'659'200, 1'999'999).value(),
       Timestamp::from_unix(1'706'659'200, 1'000'000).value()},
      {"before 1970 with a sub-millisecond part", Timestamp::from_unix(-1, 999'999'999).value(),
       Timestamp::from_unix(-1, 999'000'000).value()},
      {"before 1970 in whole milliseconds", Timestamp::from_millis(-86'400'001).value(),
       Timestamp::from_millis(-86'400'001).value()},
      {"first representable instant", Timestamp::min(), Timestamp::min()},
  };
  MemoryBackend b;
  std::vector<Timestamp> in;
  std::vector<Timestamp> out;
  // Both lists are filled in table order, so index i in the final loop also finds the name of the
  // failing row.
  for (const Row& r : rows) {
    in.push_back(r.in);
    out.push_back(r.out);
  }
  ContentHash h;
  // An arbitrary key, not a hash of the timestamps; the store accepts it as given.
  h.bytes.fill(4);
  ASSERT_TRUE(b.put_timestamps(h, in).value());
  const auto back = b.get_timestamps(h).value();
  ASSERT_EQ(back.size(), out.size());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(back[i], out[i]) << rows[i].name;
}

// ---- shared types and helpers ----------------------------------------------

TEST(StorageHelpers, TimestampFromMillis) {
  // The nanosecond part counts forward from the second, so -1 ms is second -1 plus 999'000'000 ns.
  EXPECT_EQ(timestamp_from_millis(-1).value(), Timestamp::from_unix(-1, 999'000'000).value());
  EXPECT_EQ(timestamp_from_millis(0).value(), Timestamp());
  // Both ends of the 64-bit range lie outside what a Timestamp can hold and must give an error,
  // not a wrapped or clamped time.
  for (std::int64_t ms : {std::numeric_limits<std::int64_t>::max(),
                          std::numeric_limits<std::int64_t>::min()}) {
    auto t = timestamp_from_millis(ms);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(),
              fmt::format("integrity check failed: stored timestamp {} ms is outside the "
                          "representable range",
                          ms));
  }
}

TEST(StorageHelpers, CheckDtype) {
  const TypedArray a = array_of<float>({1.0f}, {1});
  const ContentHash h = hash_of(a);
  // Only the two dtypes are compared, the stored one first and the catalog's second. The hash
  // serves the message alone, which is why Bool passes here although the array holds floats.
  EXPECT_TRUE(check_dtype(h, Dtype::Bool, Dtype::Bool).has_value());
  auto r = check_dtype(h, Dtype::F32, Dtype::F64);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::IntegrityError);
  EXPECT_EQ(r.error().message(), "integrity check failed: array " + hash_hex(h) +
                                     " is stored as f32 but the catalog says f64");
}

TEST(StorageHelpers, ExtractWindowBlockAppendsAndChecks) {
  // Appends to what the buffer holds.
  const TypedArray a = f64_iota({2, 5, 3});
  ByteBuffer buf{0xaa};
  // Takes positions 1 and 2 of the middle axis and everything on the others, so 2 * 2 * 3 = 12
  // doubles follow the byte already there: 97 bytes in all where a double has 8.
  ASSERT_TRUE(extract_window_block(a, 1, 1, 2, buf).has_value());
  ASSERT_EQ(buf.size(), 1 + 12 * sizeof(double));
  EXPECT_EQ(buf[0], 0xaa);

  // An axis the shape does not have is an IntegrityError, while a bad range on an existing axis is
  // an InvalidParameter. A count of 0 does not excuse a start past the end: 6..6 is refused for
  // length 5. The last row's end, 1 + (2^64 - 1), is again written out without wrapping.
  struct Row {
    std::vector<std::uint64_t> shape;
    std::uint64_t axis, start, count;
    CoreError::Kind kind;
    std::string message;
  };
  const std::vector<Row> rows{
      {{3, 4}, 2, 0, 1, CoreError::Kind::IntegrityError,
       "integrity check failed: count axis 2 out of bounds for shape [3, 4]"},
      {{}, 0, 0, 0, CoreError::Kind::IntegrityError,
       "integrity check failed: count axis 0 out of bounds for shape []"},
      {{5}, 0, 4, 2, CoreError::Kind::InvalidParameter,
       "invalid parameter: window block 4..6 out of bounds for axis length 5"},
      {{5}, 0, 6, 0, CoreError::Kind::InvalidParameter,
       "invalid parameter: window block 6..6 out of bounds for axis length 5"},
      {{5}, 0, 1, kMax, CoreError::Kind::InvalidParameter,
       "invalid parameter: window block 1..18446744073709551616 out of bounds for axis length 5"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    ByteBuffer out;
    auto result = extract_window_block(f64_iota(r.shape), r.axis, r.start, r.count, out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), r.kind);
    EXPECT_EQ(result.error().message(), r.message);
    // A refused block adds nothing to the buffer.
    EXPECT_TRUE(out.empty());
  }

  // Zero elements elsewhere: an empty block, whatever the other extents.
  const TypedArray hollow = f64_iota({0, 4});
  ByteBuffer out;
  // The range 1..4 is valid for an axis of length 4, so this succeeds; the first extent of 0
  // leaves 0 * 3 elements to copy.
  ASSERT_TRUE(extract_window_block(hollow, 1, 1, 3, out).has_value());
  EXPECT_TRUE(out.empty());
}

TEST(StorageHelpers, PackedBlockKey) {
  const Spacing irregular = Spacing::irregular(hash_of(f64_iota({1})));
  const std::vector<TypedArray> block{f64_iota({24, 2}), f64_iota({24, 2}, 2.0)};
  const auto key = packed_block_key(block, irregular).value();
  ASSERT_TRUE(key.has_value());
  // The first extent becomes the length and the remaining ones the shape, so [24, 2] gives {2} and
  // 24. The two arrays differ in values only, which the key ignores.
  EXPECT_EQ(*key, (PackedGroupKey{Dtype::F64, {2}, 24, irregular}));
  // An empty block is not an error; it simply has no key, so callers must check for that before
  // using the result.
  EXPECT_EQ(packed_block_key({}, irregular).value(), std::nullopt);

  // Later arrays are compared with the first. Array 1 has the same length but another trailing
  // extent, so the block is refused and the message names its index and both shapes.
  const std::vector<TypedArray> mixed{f64_iota({24, 2}), f64_iota({24, 3})};
  auto refused = packed_block_key(mixed, irregular);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid parameter: packed block array 1 is f64 of shape [24, 3], but the block holds "
            "f64 arrays of shape [24, 2]");

  // With a single axis nothing remains for the shape, so it is empty and the length is 7. An array
  // without any extents gets length 0.
  const TypedArray one_dim = f64_iota({7});
  EXPECT_EQ(PackedGroupKey::of(one_dim, hourly()),
            (PackedGroupKey{Dtype::F64, {}, 7, hourly()}));
  EXPECT_EQ(PackedGroupKey::of(array_of<std::int8_t>({1}, {}), hourly()),
            (PackedGroupKey{Dtype::I8, {}, 0, hourly()}));
}

TEST(StorageHelpers, DebugForms) {
  EXPECT_EQ(debug_string(ArrayLayout::packed()), "Packed");
  EXPECT_EQ(debug_string(ArrayLayout::standalone()), "Standalone");
  EXPECT_EQ(debug_string(ArrayLayout::standalone_windowed(1)),
            "StandaloneWindowed { count_axis: 1 }");
  EXPECT_EQ(debug_name(WriteMode::Immediate), "Immediate");
  EXPECT_EQ(debug_name(WriteMode::Deferred), "Deferred");
  // Unset options are spelled None, and set ones are wrapped in Some. The time is printed in UTC
  // with its milliseconds, so 1'706'659'200'500 ms ends in 00:00:00.500Z.
  EXPECT_EQ(debug_string(ReadWindow{}),
            "ReadWindow { start: None, zoneless: false, len: None, count: None }");
  EXPECT_EQ(debug_string(ReadWindow{Timestamp::from_millis(1'706'659'200'500).value(), true, 24, 2}),
            "ReadWindow { start: Some(2024-01-31T00:00:00.500Z), zoneless: true, len: Some(24), "
            "count: Some(2) }");
  EXPECT_EQ(CompressionPolicy::default_policy(),
            (CompressionPolicy{CompressionPolicy::kDeflateShuffle, 3}));
}

}  // namespace
}  // namespace kestrelbay
