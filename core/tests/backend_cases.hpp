/*
 * Checks what a storage backend promises for arrays, timestamp vectors, integrity findings and its
 * write budget. The cases are plain functions listed in all(), and the macro at the end turns that
 * list into one parameterised test each. Inside a case a single backend serves all the placements
 * in turn, so a case either scales its values by placement or removes its arrays before the next
 * round; otherwise a later write would meet a hash that is already held and store nothing.
 * Expected bytes come from the source arrays, independently of the backend.
 */
#pragma once
// Behaviour cases written against the StorageBackend interface, run for
// every backend through a factory:
//
//   KESTRELBAY_BACKEND_CASES(MemoryBackendCases,
//                            [] { return std::make_unique<MemoryBackend>(); });
//
// Each case gets a fresh, empty, writable backend. Only what both backends
// promise alike is checked here; what differs (the texts of dangling
// references, compaction, placements, buffers after some failures) is
// tested with each backend.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "hash/content_hash.hpp"
#include "storage/common/backend.hpp"
#include "types/array.hpp"

namespace kestrelbay::backend_cases {

// The name becomes the suffix of the generated test name, so it must be unique in the list and
// made of letters, digits and underscores. The function pointer lets free functions be listed
// without a class for each.
struct Case {
  const char* name;
  void (*run)(StorageBackend& backend);
};

// ---- fixtures -------------------------------------------------------------

// An f64 array of the given shape holding 0, 1, 2, ... scaled by `scale`.
inline TypedArray f64_iota(std::vector<std::uint64_t> shape, double scale = 1.0) {
  // Starting at 1 makes the empty shape a scalar with one value, and any zero extent gives an
  // array without values. Since element 0 stays 0 whatever the scale, arrays of a single element
  // do not become distinct by scaling.
  std::uint64_t n = 1;
  for (auto e : shape) n *= e;
  std::vector<double> values(n);
  for (std::uint64_t i = 0; i < n; ++i) values[i] = static_cast<double>(i) * scale;
  return TypedArray::from_slice<double>(values, std::move(shape)).value();
}

// The initializer list lives until the end of the full expression, and from_slice is done with the
// span before then. A shape that does not fit the values makes value() throw, so a mistake in a
// fixture shows at once.
template <class T>
TypedArray array_of(std::initializer_list<T> values, std::vector<std::uint64_t> shape) {
  return TypedArray::from_slice<T>(std::span<const T>(values.begin(), values.size()),
                                   std::move(shape))
      .value();
}

// The bytes of f64 values, as the reads return them.
inline std::vector<std::uint8_t> f64_bytes(std::initializer_list<double> values) {
  // Copies the doubles in the machine's own byte order, the order in which from_slice lays out the
  // arrays they are compared with.
  std::vector<std::uint8_t> out(values.size() * sizeof(double));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// 3,600,000 ms is one hour. The cases use this one spacing throughout, so what varies between
// arrays is shape, dtype and values.
inline Spacing hourly() { return Spacing::regular(Period::fixed_millis(3'600'000)); }

inline Timestamp ts_ms(std::int64_t millis) { return Timestamp::from_millis(millis).value(); }

// Arrays are filed under the hash of their content; equal dtype, shape and bytes therefore meet
// under one key, which is why the cases take care to vary their values.
inline ContentHash hash_of(const TypedArray& a) { return hash_typed_array(a); }

// A hash no array of these cases has.
inline ContentHash unknown_hash() {
  ContentHash h;
  h.bytes.fill(0xab);
  return h;
}

// One way of storing an array: a layout together with a write mode, and a name for the failure
// trace.
struct Placement {
  const char* name;
  ArrayLayout layout;
  WriteMode mode;
};

// Every way a caller can place an array; reads must not depend on it.
inline const std::vector<Placement>& placements() {
  // Some cases pick entries by position, so the order matters: 0 is packed and written at once, 1
  // packed and deferred, 2 standalone, 3 standalone with windows along axis 0. New entries belong
  // at the end.
  static const std::vector<Placement> all{
      {"packed immediate", ArrayLayout::packed(), WriteMode::Immediate},
      {"packed deferred", ArrayLayout::packed(), WriteMode::Deferred},
      {"standalone", ArrayLayout::standalone(), WriteMode::Immediate},
      {"standalone windowed", ArrayLayout::standalone_windowed(0), WriteMode::Immediate},
  };
  return all;
}

// Stores an array that must not be held yet and returns its hash. A false answer fails the test,
// since the case would then be reading an earlier array. Failures are recorded without stopping
// because the fatal assertions of the test library need a function that returns void; the caller
// goes on with a hash that may not be stored.
inline ContentHash put(StorageBackend& b, const TypedArray& a, const Placement& p) {
  const ContentHash h = hash_of(a);
  auto stored = b.put_array(h, a, hourly(), p.layout, p.mode);
  if (!stored) {
    ADD_FAILURE() << p.name << ": " << stored.error().message();
  } else {
    EXPECT_TRUE(*stored) << p.name;
  }
  return h;
}

// For these two kinds the bare text is taken, without the prefix that message() puts in front,
// such as "integrity check failed: ". Other kinds fall back to the whole message.
inline std::string error_text(const CoreError& e) {
  if (const auto* i = e.get_if<error::InvalidParameter>()) return i->text;
  if (const auto* i = e.get_if<error::IntegrityError>()) return i->text;
  return e.message();
}

// Expects a failure of the given kind with exactly the given text. The reference keeps a temporary
// result alive to the end of the block, and the result expression is evaluated once, so a call
// with side effects can be passed. The text may be evaluated twice. A success returns from the
// enclosing function, which must therefore return void.
#define KB_EXPECT_ERROR(result, kind_, text_)                                      \
  do {                                                                             \
    const auto& kb_r_ = (result);                                                  \
    ASSERT_FALSE(kb_r_.has_value()) << "expected a failure: " << (text_);          \
    EXPECT_EQ(kb_r_.error().kind(), ::kestrelbay::CoreError::Kind::kind_)          \
        << kb_r_.error().message();                                                \
    EXPECT_EQ(::kestrelbay::backend_cases::error_text(kb_r_.error()), (text_));    \
  } while (0)

// The same check without the text, for failures whose wording this suite leaves open. Passing a
// call that succeeds ends the enclosing function here too.
#define KB_EXPECT_KIND(result, kind_)                                              \
  do {                                                                             \
    const auto& kb_r_ = (result);                                                  \
    ASSERT_FALSE(kb_r_.has_value()) << "expected a failure";                       \
    EXPECT_EQ(kb_r_.error().kind(), ::kestrelbay::CoreError::Kind::kind_)          \
        << kb_r_.error().message();                                                \
  } while (0)

// ---- cases ----------------------------------------------------------------

// Whatever the layout and mode, a stored array is found, read whole, read by
// rows and has its shape, before and after a flush.
inline void written_array_reads_back(StorageBackend& b) {
  for (std::size_t i = 0; i < placements().size(); ++i) {
    const Placement& p = placements()[i];
    SCOPED_TRACE(p.name);
    // Scales of 1 to 4 give each placement its own content and hash, so the four arrays can stay
    // in the backend side by side.
    const double s = static_cast<double>(i + 1);
    const TypedArray a = f64_iota({4, 2}, s);
    const ContentHash h = put(b, a, p);
    // The flush at the end of the first round is what makes the second round read the flushed
    // state; the reads themselves are identical. For deferred writes this covers both the array
    // still waiting and the array written out.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "before flush" : "after flush");
      EXPECT_EQ(b.contains_array(h).value(), true);
      EXPECT_EQ(b.get_array(h, Dtype::F64).value(), a);
      EXPECT_EQ(b.array_shape(h).value(), (std::vector<std::uint64_t>{4, 2}));
      const TypedArray rows = b.get_slice(h, Dtype::F64, 1, 3).value();
      EXPECT_EQ(rows.shape(), (std::vector<std::uint64_t>{2, 2}));
      // Rows 1 and 2 of a [4, 2] array hold elements 2 to 5, and the end row 3 is not included.
      EXPECT_TRUE(std::ranges::equal(rows.bytes(), f64_bytes({2 * s, 3 * s, 4 * s, 5 * s})));
      ASSERT_TRUE(b.flush().has_value());
    }
  }
}

// Every dtype is stored and read back byte for byte.
inline void every_dtype_round_trips(StorageBackend& b) {
  // The values sit at the edges of each type, where a conversion through another type would show:
  // the smallest int64, the largest uint64, -0.0. Each array has 3 elements, so the same slice
  // fits them all.
  const std::vector<TypedArray> arrays{
      array_of<double>({1.5, -0.0, 1e300}, {3}),
      array_of<float>({1.5f, -2.0f, 3.25f}, {3}),
      array_of<std::int64_t>({std::numeric_limits<std::int64_t>::min(), 0, 7}, {3}),
      array_of<std::int32_t>({-1, 0, std::numeric_limits<std::int32_t>::max()}, {3}),
      array_of<std::uint64_t>({std::numeric_limits<std::uint64_t>::max(), 0, 1}, {3}),
      array_of<bool>({true, false, true}, {3}),
      array_of<std::int16_t>({-32768, 1, 2}, {3}),
      array_of<std::int8_t>({-128, 0, 127}, {3}),
      array_of<std::uint32_t>({4294967295u, 0, 9}, {3}),
      array_of<std::uint16_t>({65535, 1, 0}, {3}),
      array_of<std::uint8_t>({255, 0, 1}, {3}),
  };
  for (const auto& p : placements()) {
    SCOPED_TRACE(p.name);
    for (const TypedArray& a : arrays) {
      SCOPED_TRACE(std::string(a.dtype().name()));
      const ContentHash h = hash_of(a);
      // The same arrays return for every placement, so put() is not needed here and the removal at
      // the end of the round does the separating.
      ASSERT_TRUE(b.put_array(h, a, hourly(), p.layout, p.mode).has_value());
      EXPECT_EQ(b.get_array(h, a.dtype()).value(), a);
      const TypedArray last = b.get_slice(h, a.dtype(), 2, 3).value();
      EXPECT_EQ(last.dtype(), a.dtype());
      // Row 2 is the last element, so its bytes are the final dtype.size() bytes of the array; a
      // wrong element size would shift the slice.
      EXPECT_EQ(std::vector<std::uint8_t>(last.bytes().begin(), last.bytes().end()),
                std::vector<std::uint8_t>(a.bytes().end() - a.dtype().size(), a.bytes().end()));
      // Without the removal, the next placement's write would answer false, which the assertion
      // above accepts, and its reads would test the array of the first placement again.
      ASSERT_TRUE(b.remove_array(h).has_value());
    }
  }
}

// A held hash answers false and nothing is written: the first array stays,
// even when the array passed differs.
inline void put_of_held_hash_keeps_first_array(StorageBackend& b) {
  for (const auto& p : placements()) {
    SCOPED_TRACE(p.name);
    // The distance from the first placement serves as the index, giving scales 10 to 13 and thus
    // four different arrays.
    const TypedArray first = f64_iota({3}, 10.0 + static_cast<double>(&p - placements().data()));
    const ContentHash h = put(b, first, p);
    // Five elements instead of three, filed under the hash of the first array: if a repeat
    // replaced anything, both the shape and the values would give it away.
    const TypedArray other = f64_iota({5}, 99.0);
    // The repeat is tried with every placement, so a hash held in one layout must also be
    // recognised when it is offered in another.
    for (const auto& again : placements()) {
      auto answer = b.put_array(h, other, hourly(), again.layout, again.mode);
      ASSERT_TRUE(answer.has_value()) << again.name;
      EXPECT_FALSE(*answer) << again.name;
    }
    EXPECT_EQ(b.get_array(h, Dtype::F64).value(), first);
    // Reading again after the flush shows that the refused array was not queued for writing
    // either.
    ASSERT_TRUE(b.flush().has_value());
    EXPECT_EQ(b.get_array(h, Dtype::F64).value(), first);
  }
}

// A stored dtype other than the one asked for is an IntegrityError naming
// the hash and both spellings; the array's own dtype reads fine.
inline void dtype_mismatch_is_integrity_error(StorageBackend& b) {
  for (const auto& p : placements()) {
    SCOPED_TRACE(p.name);
    const TypedArray a = array_of<float>({1.0f, 2.0f}, {2});
    const ContentHash h = put(b, a, p);
    // The message is built once because all five reads must report the mismatch in the same words.
    const std::string text = "array " + hash_hex(h) + " is stored as f32 but the catalog says f64";
    KB_EXPECT_ERROR(b.get_array(h, Dtype::F64), IntegrityError, text);
    KB_EXPECT_ERROR(b.get_slice(h, Dtype::F64, 0, 1), IntegrityError, text);
    ByteBuffer buf;
    KB_EXPECT_ERROR(b.read_window_into(h, Dtype::F64, 0, 1, buf), IntegrityError, text);
    KB_EXPECT_ERROR(b.read_window_block_into(h, Dtype::F64, 0, 0, 1, buf), IntegrityError, text);
    // The list reads take a span of hashes; a single hash is passed as a span of length 1 over the
    // local variable.
    KB_EXPECT_ERROR(b.read_index_into(std::span(&h, 1), Dtype::F64, 0, buf), IntegrityError, text);
    EXPECT_EQ(b.get_array(h, Dtype::F32).value(), a);
    // The content does not vary with the placement, so the array has to go before put() can store
    // it anew.
    ASSERT_TRUE(b.remove_array(h).has_value());
  }
}

// Every read of a hash that is not held is NotFound.
inline void unknown_hash_is_not_found(StorageBackend& b) {
  const ContentHash h = unknown_hash();
  ByteBuffer buf;
  // Asking whether a hash is held is a question and not a read, so an unknown hash gives false and
  // no error.
  EXPECT_EQ(b.contains_array(h).value(), false);
  KB_EXPECT_KIND(b.get_array(h, Dtype::F64), NotFound);
  // Even the empty range 0..0 must fail, so the hash has to be looked up before a backend may take
  // a shortcut for reads of no rows. The two window reads with length 0 below hold it to the same
  // rule.
  KB_EXPECT_KIND(b.get_slice(h, Dtype::F64, 0, 0), NotFound);
  KB_EXPECT_KIND(b.array_shape(h), NotFound);
  KB_EXPECT_KIND(b.read_index_into(std::span(&h, 1), Dtype::F64, 0, buf), NotFound);
  const std::uint64_t zero = 0;
  KB_EXPECT_KIND(b.read_indices_into(std::span(&h, 1), Dtype::F64, std::span(&zero, 1), buf),
                 NotFound);
  KB_EXPECT_KIND(b.read_window_into(h, Dtype::F64, 0, 0, buf), NotFound);
  KB_EXPECT_KIND(b.read_window_block_into(h, Dtype::F64, 0, 0, 0, buf), NotFound);
  KB_EXPECT_KIND(b.get_timestamps(h), NotFound);
  KB_EXPECT_KIND(b.flush_array(h), NotFound);
  // For this error the whole message is fixed, though the kind alone is enough elsewhere in this
  // case.
  EXPECT_EQ(b.get_array(h, Dtype::F64).error().message(), "time series not found");
}

// Row ranges: a range that ends at the first extent is accepted, one row
// more or an end before the start is InvalidParameter with the range and the
// length.
inline void slice_bounds(StorageBackend& b) {
  struct Row {
    std::uint64_t start, end;
    const char* error;  // nullptr: accepted
  };
  // The end may equal the extent and the start may equal the end, so 24..24 is an accepted empty
  // slice. 25..25 is just as empty but starts past the extent, so checking the length of the range
  // alone would let it through.
  const std::vector<Row> rows{
      {0, 24, nullptr},
      {3, 7, nullptr},
      {24, 24, nullptr},
      {0, 0, nullptr},
      {3, 30, "slice 3..30 out of bounds for length 24"},
      {0, 25, "slice 0..25 out of bounds for length 24"},
      {5, 4, "slice 5..4 out of bounds for length 24"},
      {25, 25, "slice 25..25 out of bounds for length 24"},
  };
  for (const auto& p : placements()) {
    SCOPED_TRACE(p.name);
    const TypedArray a = f64_iota({24, 3}, 1.0 + static_cast<double>(&p - placements().data()));
    const ContentHash h = put(b, a, p);
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << r.start << ".." << r.end);
      auto slice = b.get_slice(h, Dtype::F64, r.start, r.end);
      if (r.error != nullptr) {
        // The error macro returns from the whole case if the slice succeeds, so one wrongly
        // accepted range hides the rows and placements after it.
        KB_EXPECT_ERROR(slice, InvalidParameter, std::string(r.error));
        continue;
      }
      ASSERT_TRUE(slice.has_value()) << slice.error().message();
      // An empty slice keeps the element axis: 24..24 gives shape [0, 3].
      EXPECT_EQ(slice->shape(), (std::vector<std::uint64_t>{r.end - r.start, 3}));
      // A row of 3 doubles takes 24 bytes, so the rows 3..7 are compared with the bytes 72 to 168
      // of the source.
      const std::size_t row_bytes = 3 * sizeof(double);
      EXPECT_TRUE(std::ranges::equal(slice->bytes(), std::vector<std::uint8_t>(a.bytes().begin() + r.start * row_bytes,
                                                                               a.bytes().begin() + r.end * row_bytes)));
    }
  }
}

// read_window_into replaces the buffer with rows start..start+len; a failure
// leaves what the buffer held, a start+len past 64 bits included.
inline void window_rows_into_buffer(StorageBackend& b) {
  for (const auto& p : placements()) {
    SCOPED_TRACE(p.name);
    const TypedArray a = f64_iota({6, 2}, 1.0 + static_cast<double>(&p - placements().data()));
    const ContentHash h = put(b, a, p);
    // The buffer starts longer than the result and filled with another value, so a read that
    // appends, or overwrites only the front, is caught.
    ByteBuffer buf(100, 0xee);
    ASSERT_TRUE(b.read_window_into(h, Dtype::F64, 2, 3, buf).has_value());
    // A row of 2 doubles takes 16 bytes; rows 2 to 4 are therefore the bytes 32 to 80.
    EXPECT_EQ(buf, std::vector<std::uint8_t>(a.bytes().begin() + 2 * 16, a.bytes().begin() + 5 * 16));

    // Keeps the result of the good read, so that the two failing calls can be shown to leave a
    // buffer with real content alone.
    const ByteBuffer before = buf;
    KB_EXPECT_ERROR(b.read_window_into(h, Dtype::F64, 4, 3, buf), InvalidParameter,
                    std::string("slice 4..7 out of bounds for length 6"));
    EXPECT_EQ(buf, before);
    // The largest 64-bit start plus 2 wraps to 1, which would pass as an end below 6. The kind is
    // checked but not the text.
    auto overflow =
        b.read_window_into(h, Dtype::F64, std::numeric_limits<std::uint64_t>::max(), 2, buf);
    KB_EXPECT_KIND(overflow, InvalidParameter);
    EXPECT_EQ(buf, before);

    // Start 6 equals the extent and is accepted with length 0. Success replaces the content even
    // when there is nothing to read, so the buffer ends up empty.
    ASSERT_TRUE(b.read_window_into(h, Dtype::F64, 6, 0, buf).has_value());
    EXPECT_TRUE(buf.empty());
  }
}

// Blocks of windows along a count axis, and the two refusals with their
// texts; after a refusal the buffer holds nothing.
inline void window_blocks_into_buffer(StorageBackend& b) {
  // Shape [2, 5, 3]: element (i, j, k) holds 15i + 3j + k.
  const TypedArray a = f64_iota({2, 5, 3});
  // A block takes `count` indices from `start` along one axis and all indices of the others, and
  // the result keeps the row-major order of the array.
  struct Row {
    std::uint64_t axis, start, count;
    std::vector<double> expected;
  };
  // On axis 2 with start 2 and count 1, only k = 2 remains, so each inner row gives one value: 2,
  // 5, 8 and so on up to 29. That is the scattered case, while axis 0 gives one contiguous run.
  const std::vector<Row> rows{
      // rows 1 and 2 of the first outer index, then of the second
      {1, 1, 2, {3, 4, 5, 6, 7, 8, 18, 19, 20, 21, 22, 23}},
      {0, 1, 1, {15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29}},
      {2, 2, 1, {2, 5, 8, 11, 14, 17, 20, 23, 26, 29}},
      {1, 4, 1, {12, 13, 14, 27, 28, 29}},
      {1, 5, 0, {}},
  };
  for (const auto& p : placements()) {
    SCOPED_TRACE(p.name);
    const ContentHash h = hash_of(a);
    ASSERT_TRUE(b.put_array(h, a, hourly(), p.layout, p.mode).has_value());
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << "axis " << r.axis << " " << r.start << "+" << r.count);
      // Seven bytes are not a multiple of 8, so a leftover of the old content would change the
      // size as well as the bytes.
      ByteBuffer buf(7, 0xee);
      ASSERT_TRUE(b.read_window_block_into(h, Dtype::F64, r.axis, r.start, r.count, buf)
                      .has_value());
      std::vector<std::uint8_t> want(r.expected.size() * sizeof(double));
      // An empty vector may return a null pointer, which memcpy does not allow even for a size of
      // 0, so the copy is skipped for the empty block.
      if (!want.empty()) std::memcpy(want.data(), r.expected.data(), want.size());
      EXPECT_EQ(buf, want);
    }
    ByteBuffer buf(7, 0xee);
    // An axis the array does not have counts as an integrity error and not as a bad parameter,
    // unlike a block that runs past the end of an existing axis.
    KB_EXPECT_ERROR(b.read_window_block_into(h, Dtype::F64, 3, 0, 1, buf), IntegrityError,
                    std::string("count axis 3 out of bounds for shape [2, 5, 3]"));
    EXPECT_TRUE(buf.empty());
    // The refusal before left the buffer empty, so it is filled again; otherwise the next check
    // for emptiness would prove nothing.
    buf.assign(7, 0xee);
    KB_EXPECT_ERROR(b.read_window_block_into(h, Dtype::F64, 1, 4, 2, buf), InvalidParameter,
                    std::string("window block 4..6 out of bounds for axis length 5"));
    EXPECT_TRUE(buf.empty());
    buf.assign(7, 0xee);
    // Start 1 plus the largest 64-bit count wraps to 0, below the axis length of 5, so the sum
    // must be checked for overflow.
    KB_EXPECT_KIND(b.read_window_block_into(h, Dtype::F64, 1, 1,
                                            std::numeric_limits<std::uint64_t>::max(), buf),
                   InvalidParameter);
    EXPECT_TRUE(buf.empty());
    // Every placement stores this same array, so it is removed to let the next round write its
    // own.
    ASSERT_TRUE(b.remove_array(h).has_value());
  }
}

// One row of many arrays: request order, repeats, an empty request, rows
// outside an array.
inline void rows_of_many_arrays(StorageBackend& b) {
  for (const auto& p : placements()) {
    SCOPED_TRACE(p.name);
    // The bases run 100, 200, 300, 400, and y adds 1 to each, so the eight arrays of this case
    // differ and none has to be removed.
    const double base = 100.0 * static_cast<double>(&p - placements().data() + 1);
    const TypedArray x = f64_iota({3, 2}, base);
    const TypedArray y = f64_iota({3, 2}, base + 1);
    const ContentHash hx = put(b, x, p);
    const ContentHash hy = put(b, y, p);
    // Cuts one row of 2 doubles, 16 bytes, out of the source array as the expected piece.
    auto row = [](const TypedArray& a, std::uint64_t r) {
      return std::vector<std::uint8_t>(a.bytes().begin() + r * 16, a.bytes().begin() + (r + 1) * 16);
    };
    auto cat = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
      std::vector<std::uint8_t> out;
      for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
      return out;
    };

    // The order differs from that of the writes and hy comes twice, so a backend that groups or
    // sorts its reads still has to put each row in its requested place, and fill both places of a
    // repeat.
    const std::vector<ContentHash> hashes{hy, hx, hy};
    ByteBuffer buf(5, 0xee);
    ASSERT_TRUE(b.read_index_into(hashes, Dtype::F64, 2, buf).has_value());
    EXPECT_EQ(buf, cat({row(y, 2), row(x, 2), row(y, 2)}));

    // Index i belongs to hash i, so the two occurrences of hy ask for different rows. Merging
    // requests by hash alone would return one of them twice.
    const std::vector<std::uint64_t> at{0, 2, 1};
    ASSERT_TRUE(b.read_indices_into(hashes, Dtype::F64, at, buf).has_value());
    EXPECT_EQ(buf, cat({row(y, 0), row(x, 2), row(y, 1)}));

    // A request for nothing succeeds and still clears the buffer, which held three rows from the
    // read before.
    ASSERT_TRUE(b.read_index_into({}, Dtype::F64, 0, buf).has_value());
    EXPECT_TRUE(buf.empty());
    buf.assign(3, 0xee);
    ASSERT_TRUE(b.read_indices_into({}, Dtype::F64, {}, buf).has_value());
    EXPECT_TRUE(buf.empty());

    // Index 3 equals the number of rows and is the first one refused. What the buffer holds after
    // these failures is left open here.
    KB_EXPECT_KIND(b.read_index_into(hashes, Dtype::F64, 3, buf), InvalidParameter);
    KB_EXPECT_KIND(
        b.read_index_into(hashes, Dtype::F64, std::numeric_limits<std::uint64_t>::max(), buf),
        InvalidParameter);
    // The first and last entries are valid; one bad index between them must fail the whole call.
    const std::vector<std::uint64_t> past{0, 3, 0};
    KB_EXPECT_KIND(b.read_indices_into(hashes, Dtype::F64, past, buf), InvalidParameter);
  }
}

// Unequal lists are refused before anything is read, the buffer untouched.
inline void indices_of_unequal_count(StorageBackend& b) {
  const TypedArray a = f64_iota({3});
  const ContentHash h = put(b, a, placements().front());
  const std::vector<ContentHash> three{h, h, h};
  const std::vector<std::uint64_t> two{0, 1};
  ByteBuffer buf(4, 0xee);
  // The counts are compared before any array is looked at, so the caller's buffer keeps its 4
  // bytes.
  KB_EXPECT_ERROR(b.read_indices_into(three, Dtype::F64, two, buf), IntegrityError,
                  std::string("read_indices_into got 3 hashes and 2 indices"));
  EXPECT_EQ(buf, ByteBuffer(4, 0xee));
  const std::vector<std::uint64_t> one{0};
  // An empty hash list must not count as an empty request while an index is left over, so the
  // comparison has to come before the shortcut for empty lists.
  KB_EXPECT_ERROR(b.read_indices_into({}, Dtype::F64, one, buf), IntegrityError,
                  std::string("read_indices_into got 0 hashes and 1 indices"));
  EXPECT_EQ(buf, ByteBuffer(4, 0xee));
}

// Many arrays at once, in request order, a repeat included; one unknown
// hash fails the call.
inline void many_arrays_at_once(StorageBackend& b) {
  const TypedArray x = f64_iota({4}, 1.0);
  const TypedArray y = f64_iota({4}, 2.0);
  const TypedArray z = array_of<std::int32_t>({1, 2}, {2});
  // The three arrays go to different placements, so one call has to gather from a packed dataset,
  // a standalone one and a deferred write.
  const ContentHash hx = put(b, x, placements()[0]);
  const ContentHash hy = put(b, y, placements()[2]);
  const ContentHash hz = put(b, z, placements()[1]);
  // hx is asked for twice and the i32 array comes first, with its dtype at the same position in
  // the second list; the results must follow this order and not the storage order.
  const std::vector<ContentHash> hashes{hz, hx, hy, hx};
  const std::vector<Dtype> dtypes{Dtype::I32, Dtype::F64, Dtype::F64, Dtype::F64};
  EXPECT_EQ(b.read_arrays(hashes, dtypes).value(), (std::vector<TypedArray>{z, x, y, x}));
  EXPECT_TRUE(b.read_arrays({}, {}).value().empty());

  // The unknown hash stands between two held ones, so the call must fail even though its first
  // array could be read.
  const std::vector<ContentHash> with_unknown{hx, unknown_hash(), hy};
  const std::vector<Dtype> f64s(3, Dtype::F64);
  KB_EXPECT_KIND(b.read_arrays(with_unknown, f64s), NotFound);
  // The dtype is wrong for hz alone; the other three are stored as f64.
  const std::vector<Dtype> wrong{Dtype::F64, Dtype::F64, Dtype::F64, Dtype::F64};
  KB_EXPECT_KIND(b.read_arrays(hashes, wrong), IntegrityError);
}

// Removal makes a hash unknown; an unknown hash is no error; storing the
// array again makes it readable again.
inline void remove_then_store_again(StorageBackend& b) {
  for (const auto& p : placements()) {
    SCOPED_TRACE(p.name);
    // Scales 3 to 6 for the array and 50 to 53 for its neighbour keep all the placements apart,
    // since each round leaves both arrays stored.
    const TypedArray a = f64_iota({5, 2}, 3.0 + static_cast<double>(&p - placements().data()));
    const ContentHash h = put(b, a, p);
    // A second array of the same shape and placement may end up beside the first, so the removal
    // is also tested for what it must leave alone.
    const TypedArray neighbour = f64_iota({5, 2}, 50.0 + static_cast<double>(&p - placements().data()));
    const ContentHash hn = put(b, neighbour, p);

    ASSERT_TRUE(b.remove_array(h).has_value());
    EXPECT_EQ(b.contains_array(h).value(), false);
    KB_EXPECT_KIND(b.get_array(h, Dtype::F64), NotFound);
    KB_EXPECT_KIND(b.array_shape(h), NotFound);
    EXPECT_EQ(b.get_array(hn, Dtype::F64).value(), neighbour);
    // Removing the hash again, or one that was not stored at all, succeeds without effect; callers
    // need not ask first.
    ASSERT_TRUE(b.remove_array(h).has_value());
    ASSERT_TRUE(b.remove_array(unknown_hash()).has_value());

    // The answer must be true: a removal that left the hash marked as held would give false and
    // write nothing.
    EXPECT_EQ(b.put_array(h, a, hourly(), p.layout, p.mode).value(), true);
    EXPECT_EQ(b.get_array(h, Dtype::F64).value(), a);
    ASSERT_TRUE(b.flush().has_value());
    EXPECT_EQ(b.get_array(h, Dtype::F64).value(), a);
    EXPECT_EQ(b.get_array(hn, Dtype::F64).value(), neighbour);
  }
}

// Many arrays removed in one call, from everywhere an array can lie: a
// packed dataset that keeps some of its arrays, standalone datasets, and the
// datasets and pending blocks of deferred writes that spilled past a small
// write budget, removed whole. Exactly the others stay readable and sound,
// and everything removed can be stored again.
inline void remove_many_at_once(StorageBackend& b) {
  // Three groups with different shapes, so they cannot share a packed dataset: [4, 2] with scales
  // 1 to 6, [3, 3] with 20 to 22, and [6] with 40 to 48.
  std::vector<TypedArray> packed, standalone, deferred;
  for (int i = 0; i < 6; ++i) packed.push_back(f64_iota({4, 2}, 1.0 + i));
  for (int i = 0; i < 3; ++i) standalone.push_back(f64_iota({3, 3}, 20.0 + i));
  for (int i = 0; i < 9; ++i) deferred.push_back(f64_iota({6}, 40.0 + i));
  std::vector<ContentHash> hp, hs, hd;
  for (const auto& a : packed) hp.push_back(put(b, a, placements()[0]));
  for (const auto& a : standalone) hs.push_back(put(b, a, placements()[2]));
  // Puts the first two groups through a flush before the budget shrinks, so the small budget below
  // applies to the deferred group alone.
  ASSERT_TRUE(b.flush().has_value());
  // Room for two arrays: blocks spill into datasets as they fill, the last
  // one stays pending.
  ASSERT_TRUE(b.set_write_buffer_bytes(2 * 6 * sizeof(double)).has_value());
  for (const auto& a : deferred) hd.push_back(put(b, a, placements()[1]));

  // All nine deferred arrays, four of the six packed and two of the three standalone ones, in
  // mixed order. hp[0] comes twice and one hash is unknown, and neither may disturb the call.
  const std::vector<ContentHash> gone{hd[3], hp[0], hs[1], hd[0], hp[3], unknown_hash(), hd[8],
                                      hp[1], hd[1], hd[2], hp[5], hd[4], hd[5], hs[0], hd[6],
                                      hp[0], hd[7]};
  ASSERT_TRUE(b.remove_arrays(gone).has_value());
  ASSERT_TRUE(b.remove_arrays({}).has_value());
  // The pointer refers into the vectors above, which do not grow any more once this list is made.
  struct Kept {
    ContentHash hash;
    const TypedArray* array;
  };
  const std::vector<Kept> kept{{hp[2], &packed[2]}, {hp[4], &packed[4]}, {hs[2], &standalone[2]}};
  // Runs once right after the removal and once after a flush, so an array that was pending when
  // removed must not come back when the rest is written out.
  auto expect_only_kept = [&] {
    for (const ContentHash& h : gone) EXPECT_EQ(b.contains_array(h).value(), false);
    std::vector<IntegrityCheck> checks;
    for (const Kept& k : kept) {
      EXPECT_EQ(b.get_array(k.hash, Dtype::F64).value(), *k.array);
      checks.push_back({k.hash, Dtype::F64});
    }
    // Reading an array back by its hash does not recompute that hash; the integrity check does,
    // and no text means that each kept array still matches.
    EXPECT_TRUE(b.verify_integrity(checks).value().empty());
  };
  expect_only_kept();
  ASSERT_TRUE(b.flush().has_value());
  expect_only_kept();

  // Stored again: into the freed slots, new datasets and blocks.
  for (int i : {0, 1, 3, 5}) EXPECT_EQ(put(b, packed[i], placements()[0]), hp[i]);
  // put() insists on a true answer, so this also shows that the removed hashes were really
  // forgotten.
  for (int i : {0, 1}) EXPECT_EQ(put(b, standalone[i], placements()[2]), hs[i]);
  for (const auto& a : deferred) put(b, a, placements()[1]);
  ASSERT_TRUE(b.flush().has_value());
  // All 18 arrays, 6 packed, 3 standalone and 9 deferred, whether kept all along or stored again.
  // A freed slot written at the wrong place would damage a neighbour and show up as a mismatch.
  std::vector<IntegrityCheck> all;
  for (const auto* group : {&hp, &hs, &hd}) {
    for (const ContentHash& h : *group) all.push_back({h, Dtype::F64});
  }
  EXPECT_TRUE(b.verify_integrity(all).value().empty());
  for (std::size_t i = 0; i < deferred.size(); ++i) {
    EXPECT_EQ(b.get_array(hd[i], Dtype::F64).value(), deferred[i]);
  }
  for (std::size_t i = 0; i < packed.size(); ++i) {
    EXPECT_EQ(b.get_array(hp[i], Dtype::F64).value(), packed[i]);
  }
}

// A block of one key: one answer per array, a repeat answering false;
// arrays of another shape or dtype are refused and nothing is stored.
inline void packed_blocks(StorageBackend& b) {
  for (WriteMode mode : {WriteMode::Immediate, WriteMode::Deferred}) {
    SCOPED_TRACE(std::string(debug_name(mode)));
    // The modes run against the same backend, so their bases lie far apart; with equal values the
    // second mode would answer false throughout.
    const double base = mode == WriteMode::Immediate ? 1.0 : 1000.0;
    // The third array equals the first, so the block repeats a hash within itself. It must be
    // noticed although the first one is stored by this very call, giving true, true, false.
    const std::vector<TypedArray> arrays{f64_iota({3, 2}, base), f64_iota({3, 2}, base + 1),
                                         f64_iota({3, 2}, base)};
    std::vector<ContentHash> hashes;
    for (const auto& a : arrays) hashes.push_back(hash_of(a));
    EXPECT_EQ(b.put_packed_block(hashes, arrays, hourly(), mode).value(),
              (std::vector<bool>{true, true, false}));
    for (std::size_t i = 0; i < arrays.size(); ++i) {
      EXPECT_EQ(b.get_array(hashes[i], Dtype::F64).value(), arrays[i]);
    }
    EXPECT_TRUE(b.put_packed_block({}, {}, hourly(), mode).value().empty());

    struct Bad {
      const char* name;
      TypedArray array;
    };
    // The [6] array and the int64 array have the same 48 bytes as the good one, so comparing byte
    // counts would not find them; shape and dtype have to be compared themselves.
    const std::vector<Bad> bad{
        {"longer", f64_iota({4, 2}, base + 7)},
        {"shorter", f64_iota({2, 2}, base + 7)},
        {"other element shape", f64_iota({3, 3}, base + 7)},
        {"fewer axes", f64_iota({6}, base + 7)},
        {"other dtype", array_of<std::int64_t>({1, 2, 3, 4, 5, 6}, {3, 2})},
    };
    for (const Bad& wrong : bad) {
      SCOPED_TRACE(wrong.name);
      // The good array stands first, so a backend that stores while it checks would already have
      // written it when it meets the bad one. The base offsets 5 and 7 keep both hashes unused so
      // far.
      const std::vector<TypedArray> block{f64_iota({3, 2}, base + 5), wrong.array};
      const std::vector<ContentHash> block_hashes{hash_of(block[0]), hash_of(block[1])};
      KB_EXPECT_KIND(b.put_packed_block(block_hashes, block, hourly(), mode), InvalidParameter);
      // After a refusal neither array may be held: the block is taken whole or not at all.
      EXPECT_EQ(b.contains_array(block_hashes[0]).value(), false);
      EXPECT_EQ(b.contains_array(block_hashes[1]).value(), false);
    }
    // The deferred arrays were read before this flush and are read again after it, following the
    // refused blocks, which must not have disturbed them.
    ASSERT_TRUE(b.flush().has_value());
    for (std::size_t i = 0; i < arrays.size(); ++i) {
      EXPECT_EQ(b.get_array(hashes[i], Dtype::F64).value(), arrays[i]);
    }
  }
}

// Timestamp vectors: stored once, read back to the millisecond, listed,
// removed.
inline void timestamp_vectors(StorageBackend& b) {
  EXPECT_TRUE(b.list_timestamps().value().empty());
  const std::vector<Timestamp> first{ts_ms(1'706'659'200'000), ts_ms(1'706'662'800'000)};
  // Negative instants lie before 1970, and the vector is deliberately out of order: the store must
  // return the sequence as given and not sort it.
  const std::vector<Timestamp> before_1970{ts_ms(-1), ts_ms(-86'400'000), ts_ms(0)};
  const std::vector<Timestamp> empty{};
  // The hashes are filled by hand and unrelated to the vectors, so this works only while the
  // backend takes the key as given.
  ContentHash h1;
  h1.bytes.fill(1);
  ContentHash h2;
  h2.bytes.fill(2);
  ContentHash h3;
  h3.bytes.fill(3);
  EXPECT_EQ(b.put_timestamps(h1, first).value(), true);
  EXPECT_EQ(b.put_timestamps(h2, before_1970).value(), true);
  EXPECT_EQ(b.put_timestamps(h3, empty).value(), true);
  // h1 is held already, so the answer is false, and the read below must still return the first
  // vector.
  EXPECT_EQ(b.put_timestamps(h1, before_1970).value(), false);

  EXPECT_EQ(b.get_timestamps(h1).value(), first);
  EXPECT_EQ(b.get_timestamps(h2).value(), before_1970);
  EXPECT_TRUE(b.get_timestamps(h3).value().empty());

  // The order of the listing is left open, so it is sorted before comparing; the fill values 1, 2
  // and 3 make the sorted order h1, h2, h3.
  auto listed = b.list_timestamps().value();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<ContentHash>{h1, h2, h3}));

  ASSERT_TRUE(b.remove_timestamps(h2).has_value());
  // The second removal finds nothing and is still no error.
  ASSERT_TRUE(b.remove_timestamps(h2).has_value());
  KB_EXPECT_KIND(b.get_timestamps(h2), NotFound);
  listed = b.list_timestamps().value();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<ContentHash>{h1, h3}));
  ASSERT_TRUE(b.flush().has_value());
  EXPECT_EQ(b.get_timestamps(h1).value(), first);
}

// Integrity: a sound array gives no text, an array filed under a wrong hash
// a mismatch, a dtype other than the stored one a read error; the texts
// come in the order of the pairs.
inline void integrity_findings(StorageBackend& b) {
  const TypedArray good = f64_iota({4}, 1.0);
  const ContentHash hg = put(b, good, placements()[0]);
  const TypedArray misfiled = f64_iota({4}, 2.0);
  // A made-up hash stands for an array whose content does not match its key. put() cannot be used
  // for it, since it computes the right hash.
  ContentHash wrong;
  wrong.bytes.fill(0x5c);
  ASSERT_TRUE(b.put_array(wrong, misfiled, hourly(), ArrayLayout::standalone(),
                          WriteMode::Immediate)
                  .has_value());

  EXPECT_TRUE(b.verify_integrity({}).value().empty());
  // A sound pair adds no entry at all, not an empty text, so the result may be shorter than the
  // request.
  const std::vector<IntegrityCheck> sound{{hg, Dtype::F64}};
  EXPECT_TRUE(b.verify_integrity(sound).value().empty());

  // Four pairs give three findings: the last is sound. hg appears twice, once with a wrong dtype,
  // so findings belong to a pair and not to a hash.
  const std::vector<IntegrityCheck> checks{
      {wrong, Dtype::F64}, {unknown_hash(), Dtype::F64}, {hg, Dtype::I32}, {hg, Dtype::F64}};
  const auto found = b.verify_integrity(checks).value();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], "hash mismatch: stored=" + hash_hex(wrong) +
                          " computed=" + hash_hex(hash_of(misfiled)));
  const std::string dangling =
      "dangling reference: the catalog references array " + hash_hex(unknown_hash()) +
      " but the array ";
  // The words between this start and the ending checked next may differ between backends, so the
  // text is compared at both ends only.
  EXPECT_EQ(found[1].substr(0, dangling.size()), dangling);
  EXPECT_TRUE(found[1].ends_with(" does not hold it")) << found[1];
  EXPECT_EQ(found[2], "read error for array " + hash_hex(hg) +
                          ": integrity check failed: array " + hash_hex(hg) +
                          " is stored as f64 but the catalog says i32");
}

// Integrity of many arrays, in every placement and across several packed
// datasets, checked in an order that is neither that of the writes nor of
// the columns: the texts still come in the order of the pairs, before and
// after the deferred arrays reach the file.
inline void integrity_findings_of_many_arrays(StorageBackend& b) {
  std::vector<IntegrityCheck> checks;
  std::vector<std::string> expected_at;  // the finding of each check, "" for none
  // Three lengths times two widths give six shapes, so the packed arrays spread over several
  // datasets. The scales 30 to 38, 40 to 48 and 60 to 68 keep the 27 arrays distinct.
  for (std::uint64_t length : {3, 4, 6}) {
    for (int i = 0; i < 9; ++i) {
      const Placement& p = placements()[static_cast<std::size_t>(i) % placements().size()];
      const TypedArray a = f64_iota({length, 1 + static_cast<std::uint64_t>(i % 2)}, 10.0 * static_cast<double>(length) + i);
      if (i == 4) {
        // Filed under a hash that is not its own, among sound columns.
        ContentHash wrong;
        // The lengths 3, 4 and 6 double as fill values, giving each of the three misfiled arrays a
        // hash of its own.
        wrong.bytes.fill(static_cast<std::uint8_t>(length));
        ASSERT_TRUE(b.put_array(wrong, a, hourly(), ArrayLayout::packed(), WriteMode::Immediate).has_value());
        checks.push_back({wrong, Dtype::F64});
        expected_at.push_back("hash mismatch: stored=" + hash_hex(wrong) + " computed=" + hash_hex(hash_of(a)));
        continue;
      }
      const ContentHash h = put(b, a, p);
      checks.push_back({h, Dtype::F64});
      expected_at.push_back("");
      // The same hash is checked again as i64, so one array yields a sound pair and a read error
      // that the shuffle then places apart.
      if (i == 7) {
        checks.push_back({h, Dtype::I64});
        expected_at.push_back("read error for array " + hash_hex(h) + ": integrity check failed: array " +
                              hash_hex(h) + " is stored as f64 but the catalog says i64");
      }
    }
  }
  checks.push_back({unknown_hash(), Dtype::F64});
  // A marker, not the full message: the ending of that text depends on the backend, and the
  // comparison below switches to a prefix test when it meets this word.
  expected_at.push_back("dangling");
  // A fixed permutation that scatters neighbours.
  std::vector<std::size_t> order(checks.size());
  // There are 27 arrays, 3 repeated checks and 1 unknown hash, 31 in all. The steps of 7 from 3
  // give 3, 10, 17, 24, 0 and so on, reaching each position once.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = (i * 7 + 3) % order.size();
  // The step visits every index only if it shares no factor with the count; with 35 checks, for
  // example, some would be repeated and others left out. A change to the loops above that breaks
  // this stops the test here.
  ASSERT_EQ(std::gcd(std::size_t{7}, order.size()), 1u);
  std::vector<IntegrityCheck> shuffled;
  std::vector<std::string> expected;
  for (std::size_t i : order) {
    shuffled.push_back(checks[i]);
    // Sound checks leave no finding, so they are skipped here and the remaining texts keep the
    // shuffled order. Seven are expected: three mismatches, three read errors and the dangling
    // one.
    if (expected_at[i].empty()) continue;
    expected.push_back(expected_at[i]);
  }
  auto expect_findings = [&] {
    const auto found = b.verify_integrity(shuffled).value();
    // Stops on a different count, since the loop below walks both lists by the same index.
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t k = 0; k < found.size(); ++k) {
      if (expected[k] == "dangling") {
        EXPECT_TRUE(found[k].starts_with("dangling reference: the catalog references array " +
                                         hash_hex(unknown_hash())))
            << found[k];
      } else {
        EXPECT_EQ(found[k], expected[k]);
      }
    }
  };
  expect_findings();
  ASSERT_TRUE(b.flush().has_value());
  expect_findings();
}

// The write budget starts at 128 MiB and reads back what was set.
inline void write_budget(StorageBackend& b) {
  // 128 * 1024 * 1024 = 134,217,728 bytes. The default holds for a fresh backend, so it must be
  // read before anything is set; 0 is accepted as a budget too.
  EXPECT_EQ(b.write_buffer_bytes(), 134'217'728u);
  ASSERT_TRUE(b.set_write_buffer_bytes(4096).has_value());
  EXPECT_EQ(b.write_buffer_bytes(), 4096u);
  ASSERT_TRUE(b.set_write_buffer_bytes(0).has_value());
  EXPECT_EQ(b.write_buffer_bytes(), 0u);
}

// Maintenance queries never change what a read returns.
inline void maintenance_keeps_reads(StorageBackend& b) {
  // This array is deferred and may still be waiting when the maintenance calls begin, while the
  // second one is packed, written at once and then removed, so that there is space for a
  // compaction to deal with.
  const TypedArray a = f64_iota({3, 2}, 4.0);
  const ContentHash h = put(b, a, placements()[1]);
  const TypedArray gone = f64_iota({3, 2}, 5.0);
  const ContentHash hg = put(b, gone, placements()[0]);
  ASSERT_TRUE(b.remove_array(hg).has_value());

  EXPECT_TRUE(b.flush_array(h).has_value());
  (void)b.free_slot_count();
  (void)b.stored_format_version();
  // Compaction may move data, so the reads after it are the point: the kept array must be found
  // through its hash and the removed one must stay unknown. What it reports is not examined here.
  EXPECT_TRUE(b.compact().has_value());
  EXPECT_EQ(b.get_array(h, Dtype::F64).value(), a);
  EXPECT_EQ(b.contains_array(hg).value(), false);
  // A read through a buffer is added because it need not take the same route as get_array.
  ByteBuffer buf;
  ASSERT_TRUE(b.read_window_into(h, Dtype::F64, 0, 3, buf).has_value());
  EXPECT_TRUE(std::ranges::equal(buf, a.bytes()));
}

// A case runs only if it is listed here. The list is a static inside the function, so it is built
// on first use; the macro reads it while tests are being registered, when a global in another
// source file might not be initialised yet.
inline const std::vector<Case>& all() {
  static const std::vector<Case> cases{
      {"written_array_reads_back", written_array_reads_back},
      {"every_dtype_round_trips", every_dtype_round_trips},
      {"put_of_held_hash_keeps_first_array", put_of_held_hash_keeps_first_array},
      {"dtype_mismatch_is_integrity_error", dtype_mismatch_is_integrity_error},
      {"unknown_hash_is_not_found", unknown_hash_is_not_found},
      {"slice_bounds", slice_bounds},
      {"window_rows_into_buffer", window_rows_into_buffer},
      {"window_blocks_into_buffer", window_blocks_into_buffer},
      {"rows_of_many_arrays", rows_of_many_arrays},
      {"indices_of_unequal_count", indices_of_unequal_count},
      {"many_arrays_at_once", many_arrays_at_once},
      {"remove_then_store_again", remove_then_store_again},
      {"remove_many_at_once", remove_many_at_once},
      {"packed_blocks", packed_blocks},
      {"timestamp_vectors", timestamp_vectors},
      {"integrity_findings", integrity_findings},
      {"integrity_findings_of_many_arrays", integrity_findings_of_many_arrays},
      {"write_budget", write_budget},
      {"maintenance_keeps_reads", maintenance_keeps_reads},
  };
  return cases;
}

}  // namespace kestrelbay::backend_cases

// Runs every case against a fresh backend from `make_backend` (a callable
// returning std::unique_ptr<StorageBackend> or of a derived type).
#define KESTRELBAY_BACKEND_CASES(Suite, make_backend)                                    \
  class Suite : public ::testing::TestWithParam<::kestrelbay::backend_cases::Case> {};  \
  TEST_P(Suite, Behaves) {                                                               \
    auto backend = (make_backend)();                                                     \
    ASSERT_NE(backend, nullptr);                                                         \
    GetParam().run(*backend);                                                            \
  }                                                                                      \
  INSTANTIATE_TEST_SUITE_P(                                                              \
      All, Suite, ::testing::ValuesIn(::kestrelbay::backend_cases::all()),               \
      [](const ::testing::TestParamInfo<::kestrelbay::backend_cases::Case>& info) {      \
        return std::string(info.param.name);                                             \
      })
