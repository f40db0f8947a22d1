// The chunk codec against the byte layout of the library's shuffle filter and
// the zlib stream format, and the worker pool that runs it.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "codec/chunk_codec.hpp"
#include "codec/parallel_hash.hpp"
#include "codec/worker_pool.hpp"

namespace kestrelbay::codec {
namespace {

// The standard fixes the output of mt19937, so a seed gives the same bytes on every run and
// platform. Each 32-bit draw supplies one byte, its lowest.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// Slowly varying doubles: the kind of data shuffle + deflate shrink well.
std::vector<std::uint8_t> smooth_doubles(std::size_t n) {
  // n counts doubles, not bytes: 4096 gives 32768 bytes. The values climb from 20.0 to 31.5 in
  // steps of 0.5 and start over every 24 elements.
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = 20.0 + static_cast<double>(i % 24) * 0.5;
  std::vector<std::uint8_t> out(n * 8);
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// The shuffle as the library defines it, one byte at a time.
std::vector<std::uint8_t> reference_shuffle(const std::vector<std::uint8_t>& in, std::size_t size) {
  std::vector<std::uint8_t> out = in;
  // Only whole elements count, and size 0 is kept away from the division.
  const std::size_t n = size == 0 ? 0 : in.size() / size;
  if (size <= 1 || n <= 1) return out;
  for (std::size_t j = 0; j < size; ++j) {
    // Byte j of element i goes to plane j, place i. With size 2 and input a0 a1 b0 b1 t, n is 2
    // and the result is a0 b0 a1 b1 t.
    for (std::size_t i = 0; i < n; ++i) out[j * n + i] = in[i * size + j];
  }
  return out;  // the bytes after the last whole element stay where they were
}

// bytes is the total length and need not be a multiple of the element size: {4, 4 * 1001 + 3} is
// 1001 elements and 3 bytes left over.
struct ShuffleCase {
  std::size_t element_size;
  std::size_t bytes;
};

class ShuffleTest : public ::testing::TestWithParam<ShuffleCase> {};

// The shuffled bytes are compared with the reference as well as inverted: a wrong layout that
// undoes itself would survive a round trip, yet the library could not read it.
TEST_P(ShuffleTest, MatchesTheFilterLayoutAndInverts) {
  const auto [size, count] = GetParam();
  // The seed comes from the case's own sizes, so a failing case sees the same bytes when it is run
  // again.
  const auto in = random_bytes(count, static_cast<std::uint32_t>(size * 7919 + count));
  std::vector<std::uint8_t> shuffled(count), back(count);
  shuffle_bytes(in, size, shuffled);
  EXPECT_EQ(shuffled, reference_shuffle(in, size));
  unshuffle_bytes(shuffled, size, back);
  EXPECT_EQ(back, in);
  // Any run of whole elements unshuffles alone to its own bytes.
  const std::size_t n = size == 0 ? 0 : count / size;
  // Ranges are (first, length) in elements: the whole, a middle piece, a single element, a start
  // at 9 that lies on no multiple of 8 or 16, and the last element.
  for (auto [first, length] : {std::pair<std::size_t, std::size_t>{0, n}, {n / 3, n / 2}, {n / 2, 1},
                               {n > 9 ? 9 : 0, n > 9 ? n - 9 : 0}, {n > 0 ? n - 1 : 0, n > 0 ? 1 : 0}}) {
    // Only the single middle element can fall outside, and only when there are no elements: for n
    // = 0 it asks for 0 + 1 > 0.
    if (first + length > n) continue;
    // The filler makes a byte that unshuffle_range forgot to write show up as a difference.
    std::vector<std::uint8_t> part(length * size, 0xee);
    unshuffle_range(shuffled, size, first, length, part);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), in.begin() + static_cast<std::ptrdiff_t>(first * size)))
        << "elements " << first << ".." << first + length;
  }
}

// {8, 7} holds no whole element and {8, 8} just one, so both must stay as they were. 2 * 53 + 1 is
// three blocks of 16, then 5 elements and one odd byte, which takes a path through all the tails.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ShuffleTest,
    ::testing::Values(ShuffleCase{1, 100}, ShuffleCase{2, 2}, ShuffleCase{2, 17},
                      ShuffleCase{2, 64}, ShuffleCase{4, 4 * 8}, ShuffleCase{4, 4 * 1001 + 3},
                      ShuffleCase{8, 7}, ShuffleCase{8, 8}, ShuffleCase{8, 8 * 9},
                      ShuffleCase{8, 8 * 5000 + 5}, ShuffleCase{3, 3 * 37 + 2},
                      ShuffleCase{5, 41}, ShuffleCase{7, 7 * 64}, ShuffleCase{12, 12 * 64 + 11},
                      ShuffleCase{16, 16 * 9 + 15}, ShuffleCase{24, 24 * 17},
                      ShuffleCase{8, 0},
                      // Blocks of 16 elements with every kind of tail.
                      ShuffleCase{2, 2 * 16}, ShuffleCase{2, 2 * 53 + 1}, ShuffleCase{4, 4 * 16},
                      ShuffleCase{4, 4 * 41}, ShuffleCase{8, 8 * 16}, ShuffleCase{8, 8 * 31},
                      ShuffleCase{8, 8 * 40 + 3}),
    [](const auto& info) {
      // GoogleTest wants unique names of letters, digits and underscores, so no case may be listed
      // twice. {4, 4 * 8} becomes e4_n32.
      return "e" + std::to_string(info.param.element_size) + "_n" +
             std::to_string(info.param.bytes);
    });

// Steps stand in encoding order, and decoding undoes them from the back. The number is the element
// size for the shuffle and the level for deflate.
const ChunkPipeline kShuffleDeflate{{ChunkStep::kShuffle, 8}, {ChunkStep::kDeflate, 3}};

// name ends up in the test's name, so it may hold only letters, digits and underscores. A set bit
// in expected_mask means the encoder left that step out.
struct RoundTripCase {
  const char* name;
  ChunkPipeline pipeline;
  bool compressible;
  std::uint32_t expected_mask;
};

class ChunkRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ChunkRoundTripTest, DecodesToTheRawChunk) {
  const auto& c = GetParam();
  // Both kinds of input are 32768 bytes long, so only their content decides whether deflate pays
  // off.
  const auto raw = c.compressible ? smooth_doubles(4096) : random_bytes(4096 * 8, 11);
  auto encoded = encode_chunk(c.pipeline, raw);
  ASSERT_TRUE(encoded) << encoded.error().message();
  EXPECT_EQ(encoded->filter_mask, c.expected_mask);
  // The bound applies only where deflate really ran: an empty pipeline, or one with a skipped
  // step, stores the chunk at full length. Here the chunk must stay below 32768 / 4 = 8192 bytes.
  if (c.compressible && c.expected_mask == 0 && !c.pipeline.empty()) {
    EXPECT_LT(encoded->bytes.size(), raw.size() / 4);
  }
  std::vector<std::uint8_t> back(raw.size());
  // The mask has to travel with the bytes, since the stored chunk itself does not say which steps
  // were skipped. The output buffer must have exactly the raw size.
  auto decoded = decode_chunk(c.pipeline, encoded->bytes, encoded->filter_mask, back);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(back, raw);
}

TEST_P(ChunkRoundTripTest, IntoAReusedBufferGivesTheSameChunk) {
  const auto& c = GetParam();
  const auto raw = c.compressible ? smooth_doubles(4096) : random_bytes(4096 * 8, 11);
  const auto fresh = encode_chunk(c.pipeline, raw);
  ASSERT_TRUE(fresh) << fresh.error().message();
  // A buffer that held a larger chunk before ends up holding exactly this one.
  std::vector<std::uint8_t> out(raw.size() * 2, 0xab);
  // The first round has to shrink a buffer twice the raw size, the second writes over its own
  // earlier result. Comparing whole vectors also catches leftover bytes at the end.
  for (int round = 0; round < 2; ++round) {
    auto mask = encode_chunk_into(c.pipeline, raw, out);
    ASSERT_TRUE(mask) << mask.error().message();
    EXPECT_EQ(*mask, fresh->filter_mask);
    EXPECT_EQ(out, fresh->bytes);
  }
}

// Mask bits count from the first step of the pipeline, so a skipped deflate is 0b1 when it stands
// alone and 0b10 when it follows the shuffle.
INSTANTIATE_TEST_SUITE_P(
    Pipelines, ChunkRoundTripTest,
    ::testing::Values(
        RoundTripCase{"none", {}, true, 0},
        RoundTripCase{"deflate", {{ChunkStep::kDeflate, 6}}, true, 0},
        RoundTripCase{"shuffle_deflate", kShuffleDeflate, true, 0},
        RoundTripCase{"shuffle_deflate_level9",
                      {{ChunkStep::kShuffle, 8}, {ChunkStep::kDeflate, 9}}, true, 0},
        // Random bytes do not shrink: the deflate step is skipped.
        RoundTripCase{"incompressible_deflate", {{ChunkStep::kDeflate, 3}}, false, 0b1},
        RoundTripCase{"incompressible_shuffle_deflate", kShuffleDeflate, false, 0b10},
        // Level 0 stores blocks as they are, always larger than the input.
        RoundTripCase{"level0", {{ChunkStep::kShuffle, 8}, {ChunkStep::kDeflate, 0}}, true,
                      0b10}),
    [](const auto& info) { return std::string(info.param.name); });

// Chunks of almost nothing but zeros (a packed dataset's first columns) take
// the encoder's own run coding: runs of every length around the copy
// lengths' boundaries, at the start, the end and between other bytes, and
// nonzero bytes up to the share that still counts as mostly zero.
TEST(ChunkEncode, MostlyZeroChunksRoundTripAndShrink) {
  // Describes a chunk of size zeros in which only the listed offsets are overwritten.
  struct Sparse {
    const char* name;
    std::size_t size;
    std::vector<std::pair<std::size_t, std::uint8_t>> set;  // (offset, byte)
  };
  // The two entries without bytes at positions 4 and 5 are filled in by index below, so new cases
  // belong after them.
  std::vector<Sparse> cases{
      {"all_zero", 40000, {}},
      {"one_byte_first", 40000, {{0, 7}}},
      {"one_byte_last", 40000, {{39999, 0xff}}},
      {"tiny", 70, {{3, 1}}},
      {"one_column_of_a_chunk", 40000, {}},
      {"at_the_share", 6400, {}},
  };
  // Runs of 1..4, 257..261 and 515..517 zeros between nonzero bytes.
  Sparse runs{"run_lengths", 20000, {}};
  // Moving on by run + 1 leaves exactly run zeros since the previous nonzero byte: 2, then 5 for a
  // run of 2, with zeros at 3 and 4. Deflate's copies are 3 to 258 bytes long, hence the lengths
  // around those limits.
  std::size_t at = 0;
  for (std::size_t run : {1, 2, 3, 4, 5, 257, 258, 259, 260, 261, 515, 516, 517, 1000, 259 * 3}) {
    at += run + 1;
    // The run length, cut to one byte, is the marker: 257 gives 1, 1000 gives 232. A multiple of
    // 256 must not join the list, as its marker would be zero and merge two runs.
    runs.set.push_back({at, static_cast<std::uint8_t>(run)});
  }
  cases.push_back(runs);
  // A shuffled [5, 1000] chunk of f64 holding column 0: one byte per row in
  // each of the eight planes.
  for (std::size_t plane = 0; plane < 8; ++plane) {
    // Element row * 1000 is column 0 of its row, and a plane holds 5000 bytes. Plane 2, row 3 is
    // therefore offset 13000 with the byte 0x45.
    for (std::size_t row = 0; row < 5; ++row) cases[4].set.push_back({plane * 5000 + row * 1000, static_cast<std::uint8_t>(0x40 + plane + row)});
  }
  // One nonzero byte in each 64: 100 of them, at offsets 1, 65 and so on up to 6337, with the
  // values 1 to 100.
  for (std::size_t k = 0; k < 6400 / 64; ++k) cases[5].set.push_back({k * 64 + 1, static_cast<std::uint8_t>(k + 1)});

  for (const Sparse& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> raw(c.size, 0);
    // at() throws on an offset beyond the chunk, so a mistyped case cannot write outside the
    // buffer.
    for (auto [offset, byte] : c.set) raw.at(offset) = byte;
    for (const ChunkPipeline& pipeline : {ChunkPipeline{{ChunkStep::kDeflate, 3}}, ChunkPipeline{{ChunkStep::kDeflate, 9}}}) {
      auto encoded = encode_chunk(pipeline, raw);
      ASSERT_TRUE(encoded) << encoded.error().message();
      // Deflate must have been kept; a skipped step would still round-trip but store the zeros in
      // full.
      EXPECT_EQ(encoded->filter_mask, 0u);
      // A few bits per 258 zeros, and a few bytes per other byte and the run after it.
      EXPECT_LT(encoded->bytes.size(), 16 + raw.size() / 100 + 5 * c.set.size());
      // Not filled with zeros, because zeros the decoder failed to write would then go unnoticed.
      std::vector<std::uint8_t> back(raw.size(), 0xee);
      auto decoded = decode_chunk(pipeline, encoded->bytes, encoded->filter_mask, back);
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(back, raw);
    }
  }
}

// With 0b11 the stored bytes are taken as they are. With 0b10 only deflate was skipped, so the
// decoder must still unshuffle.
TEST(ChunkDecode, HonoursEveryMaskBit) {
  const auto raw = smooth_doubles(512);
  std::vector<std::uint8_t> shuffled(raw.size());
  shuffle_bytes(raw, 8, shuffled);
  struct Case {
    std::uint32_t mask;
    std::vector<std::uint8_t> stored;
  } cases[] = {{0b11, raw}, {0b10, shuffled}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> back(raw.size());
    ASSERT_TRUE(decode_chunk(kShuffleDeflate, c.stored, c.mask, back)) << c.mask;
    EXPECT_EQ(back, raw) << c.mask;
  }
}

// Decoding short of the shuffle leaves exactly the shuffled chunk, whatever
// the mask says was applied; without an active shuffle it is the raw chunk.
TEST(ChunkDecode, PlanarDecodeStopsAtTheShuffle) {
  const auto raw = smooth_doubles(512);
  std::vector<std::uint8_t> shuffled(raw.size());
  shuffle_bytes(raw, 8, shuffled);
  const auto deflated = encode_chunk({{ChunkStep::kDeflate, 3}}, shuffled).value();
  // Deflated without a shuffle before it: this is what a chunk with mask 0b01 looks like on disk.
  const auto raw_deflated = encode_chunk({{ChunkStep::kDeflate, 3}}, raw).value();
  // The first case below passes these bytes with mask 0, which is right only if deflate was really
  // applied.
  ASSERT_EQ(deflated.filter_mask, 0u);
  struct Case {
    const char* name;
    ChunkPipeline pipeline;
    std::uint32_t mask;
    std::vector<std::uint8_t> stored;
    // Zero means the bytes are already in element order and the caller has nothing left to undo.
    std::size_t shuffle;  // expected element size left to unshuffle
    const std::vector<std::uint8_t>* bytes;
  } cases[] = {{"shuffle_deflate", kShuffleDeflate, 0, deflated.bytes, 8, &shuffled},
               {"deflate_skipped", kShuffleDeflate, 0b10, shuffled, 8, &shuffled},
               {"shuffle_skipped", kShuffleDeflate, 0b01, raw_deflated.bytes, 0, &raw},
               {"both_skipped", kShuffleDeflate, 0b11, raw, 0, &raw},
               {"deflate_only", {{ChunkStep::kDeflate, 3}}, 0, raw_deflated.bytes, 0, &raw},
               {"no_filters", {}, 0, raw, 0, &raw}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> scratch(raw.size());
    auto planar = decode_chunk_planar(c.pipeline, c.stored, c.mask, scratch);
    ASSERT_TRUE(planar) << c.name << ": " << planar.error().message();
    EXPECT_EQ(planar->shuffle, c.shuffle) << c.name;
    // The form of equal with both ends given compares the lengths too, so a result that is too
    // short does not pass.
    EXPECT_TRUE(std::equal(planar->bytes.begin(), planar->bytes.end(), c.bytes->begin(), c.bytes->end())) << c.name;
  }
  // With deflate skipped the stored bytes are the chunk itself, so their 4096 bytes must match the
  // buffer exactly; 4104 is refused.
  std::vector<std::uint8_t> scratch(raw.size() + 8);
  auto wrong = decode_chunk_planar(kShuffleDeflate, shuffled, 0b10, scratch);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), CoreError::Kind::IntegrityError);
}

TEST(ChunkDecode, DamagedChunksAreIntegrityErrors) {
  const auto raw = smooth_doubles(512);
  auto encoded = encode_chunk(kShuffleDeflate, raw).value();
  auto truncated = encoded.bytes;
  truncated.resize(truncated.size() / 2);
  auto corrupted = encoded.bytes;
  // XOR with a nonzero value is certain to change the byte, whatever the encoder wrote there.
  corrupted[corrupted.size() / 2] ^= 0x5a;
  // A stream that still inflates to the full length after the change in its middle then fails on
  // its checksum.
  corrupted.back() ^= 0xff;  // the adler32 trailer
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stored;
    std::uint32_t mask;
    // Size of the output buffer, which is what the decoder takes as the chunk's expected length.
    // The chunk really has 4096 bytes, so the last three cases ask for 4104, 4088 and 4095.
    std::size_t raw_size;
  } cases[] = {{"truncated", truncated, 0, raw.size()},
               {"corrupted", corrupted, 0, raw.size()},
               {"garbage", random_bytes(100, 3), 0, raw.size()},
               {"inflates_short", encoded.bytes, 0, raw.size() + 8},
               {"inflates_long", encoded.bytes, 0, raw.size() - 8},
               {"raw_of_wrong_size", raw, 0b11, raw.size() - 1}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> back(c.raw_size);
    auto decoded = decode_chunk(kShuffleDeflate, c.stored, c.mask, back);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().kind(), CoreError::Kind::IntegrityError) << c.name;
    // The shared phrase is part of what is tested: changing the wording of these errors means
    // changing it here as well.
    EXPECT_NE(decoded.error().message().find("damaged chunk"), std::string::npos) << c.name;
  }
}

TEST(WorkerSetting, ParsesTheEnvironmentValue) {
  // "0" and "auto" follow the machine, so their expected value is worked out here, under the same
  // upper limit as a written number.
  const std::size_t cores = std::min(usable_cores(), kMaxWorkers);
  struct Case {
    std::optional<std::string_view> setting;
    // Only plain digits or the exact word "auto" count; a sign, a space, a suffix or capitals fall
    // back to 1. 100000 is cut to the limit, whereas a number too long for 64 bits does not parse
    // and gives 1.
    std::size_t workers;
  } cases[] = {{std::nullopt, 1}, {"1", 1},    {"3", 3},   {"0", cores}, {"auto", cores},
               {"", 1},           {"-2", 1},   {"2x", 1},  {" 2", 1},    {"AUTO", 1},
               {"100000", kMaxWorkers},        {"99999999999999999999999", 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(workers_from_setting(c.setting), c.workers)
        << (c.setting ? std::string(*c.setting) : "unset");
  }
}

// Pins the calling thread to some of the cores it may run on, and gives it
// all of them back when it goes.
class PinnedThread {
 public:
  // Process id 0 stands for the calling thread. When the call fails, ok_ stays false, allowed()
  // gives 0 and the destructor leaves the affinity alone.
  PinnedThread() { ok_ = ::sched_getaffinity(0, sizeof allowed_, &allowed_) == 0; }
  // Also runs when an ASSERT leaves the test early; otherwise later tests on this thread would
  // keep the narrowed set.
  ~PinnedThread() {
    if (ok_) ::sched_setaffinity(0, sizeof allowed_, &allowed_);
  }
  // A copy would give the cores back at its own end while the original still counts on the pin.
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

  std::size_t allowed() const { return ok_ ? static_cast<std::size_t>(CPU_COUNT(&allowed_)) : 0; }
  // The first `cores` of the allowed ones.
  bool pin(std::size_t cores) const {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Walks the CPU numbers, since the allowed ones need not start at 0 or be adjacent: from 2, 3
    // and 6, pin(2) takes 2 and 3.
    for (int cpu = 0; cpu < CPU_SETSIZE && cores > 0; ++cpu) {
      if (CPU_ISSET(cpu, &allowed_)) {
        CPU_SET(cpu, &set);
        --cores;
      }
    }
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
  }

 private:
  cpu_set_t allowed_;
  bool ok_ = false;
};

TEST(WorkerSetting, AutoIsOnePerCoreTheThreadMayRunOn) {
  const PinnedThread thread;
  if (thread.allowed() == 0) GTEST_SKIP() << "the system does not tell the thread's CPU affinity";
  EXPECT_EQ(usable_cores(), thread.allowed());
  for (std::size_t cores : {std::size_t{1}, std::size_t{2}, thread.allowed()}) {
    // On a single core the step with two is left out, as pin would then set one core and the
    // expectation of two would fail.
    if (cores > thread.allowed()) continue;
    SCOPED_TRACE(cores);
    ASSERT_TRUE(thread.pin(cores));
    // The count must follow the affinity at the moment of the call; a value remembered from the
    // check before the loop would fail here.
    EXPECT_EQ(usable_cores(), cores);
    EXPECT_EQ(workers_from_setting("auto"), std::min(cores, kMaxWorkers));
    EXPECT_EQ(workers_from_setting("0"), std::min(cores, kMaxWorkers));
    EXPECT_EQ(workers_from_setting("5"), 5u);  // a number is taken as it is
  }
}

// The parameter is the number of workers with the caller counted as one of them.
class WorkerPoolTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WorkerPoolTest, RunsEveryIndexOnceAndJoins) {
  WorkerPool pool(GetParam());
  // The counters start at zero. They are atomic so that an index run twice by two threads still
  // shows as 2.
  std::vector<std::atomic<int>> hits(5000);
  std::atomic<bool> off_caller{false};
  const auto caller = std::this_thread::get_id();
  auto done = pool.parallel_for(hits.size(), [&](std::size_t i) -> Result<void> {
    hits[i].fetch_add(1);
    if (std::this_thread::get_id() != caller) off_caller = true;
    return {};
  });
  ASSERT_TRUE(done);
  // ASSERT stops at the first wrong counter instead of printing up to 5000 failures.
  for (const auto& h : hits) ASSERT_EQ(h.load(), 1);
  // One worker is the caller itself: no thread is ever started.
  if (GetParam() == 1) {
    EXPECT_FALSE(off_caller.load());
  }
}

TEST_P(WorkerPoolTest, FailuresAndExceptionsComeBackAsValues) {
  WorkerPool pool(GetParam());
  // Repeated on one pool to show that a failed or throwing job leaves it ready for the next.
  for (int round = 0; round < 3; ++round) {
    auto failed = pool.parallel_for(1000, [](std::size_t i) -> Result<void> {
      if (i == 17) return fail(CoreError::integrity("seventeen"));
      if (i == 900) return fail(CoreError::integrity("nine hundred"));
      return {};
    });
    ASSERT_FALSE(failed);
    // Index 900 may never start once 17 has failed; if it does, 17 still wins.
    EXPECT_EQ(failed.error().message(), "integrity check failed: seventeen");
    // An exception leaving a thread's function would end the process, so the pool has to catch it
    // and hand its text back in an integrity error.
    auto thrown = pool.parallel_for(64, [](std::size_t i) -> Result<void> {
      if (i == 5) throw std::runtime_error("boom");
      return {};
    });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().kind(), CoreError::Kind::IntegrityError);
    EXPECT_NE(thrown.error().message().find("boom"), std::string::npos);
  }
}

// Eight outer tasks with eight inner ones make 64. If an inner call waited for threads that are
// all busy with outer tasks, this test would hang rather than fail.
TEST_P(WorkerPoolTest, NestedCallsRunInline) {
  WorkerPool pool(GetParam());
  std::atomic<int> total{0};
  auto done = pool.parallel_for(8, [&](std::size_t) -> Result<void> {
    return pool.parallel_for(8, [&](std::size_t) -> Result<void> {
      total.fetch_add(1);
      return {};
    });
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(total.load(), 64);
}

TEST_P(WorkerPoolTest, BesideRunsOnceOnTheCallerBesideTheTasks) {
  WorkerPool pool(GetParam());
  const auto caller = std::this_thread::get_id();
  for (std::size_t n : {0, 1, 7, 300}) {
    for (bool failing : {false, true}) {
      std::vector<std::atomic<int>> hits(n);
      std::atomic<int> started{0};
      // Plain integers suffice: they are written by beside on the calling thread and read after
      // the call has returned.
      int beside_runs = 0;
      int started_before_beside = -1;
      auto done = pool.parallel_for_beside(
          n,
          [&](std::size_t i) -> Result<void> {
            started.fetch_add(1);
            hits[i].fetch_add(1);
            if (failing && i == 0) return fail(CoreError::integrity("first"));
            return {};
          },
          [&] {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            started_before_beside = started.load();
            ++beside_runs;
          });
      // Holds for failing jobs and for n = 0 too: beside does not depend on how the tasks went.
      EXPECT_EQ(beside_runs, 1) << n;
      // With n = 0 there is no index 0 to fail, so the job succeeds even when failing is set.
      EXPECT_EQ(done.has_value(), !(failing && n > 0)) << n;
      // After a failure the remaining indices may never start, so their counters say nothing.
      if (!failing) {
        for (const auto& h : hits) EXPECT_EQ(h.load(), 1) << n;
      }
      // With no other thread the tasks run first, inline, and beside after.
      if (GetParam() == 1 && !failing) {
        EXPECT_EQ(started_before_beside, static_cast<int>(n));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WorkerPoolTest, ::testing::Values(1, 2, 5));

// Covers growing from 1 to 4, shrinking to the caller alone, and growing again, with a full job
// after each change.
TEST(WorkerPool, ResizesBetweenJobs) {
  WorkerPool pool(1);
  for (std::size_t size : {4, 1, 3}) {
    pool.resize(size);
    EXPECT_EQ(pool.workers(), size);
    std::atomic<int> count{0};
    ASSERT_TRUE(pool.parallel_for(100, [&](std::size_t) -> Result<void> {
      count.fetch_add(1);
      return {};
    }));
    EXPECT_EQ(count.load(), 100);
  }
}

// A batch hashed on the shared pool gives each array its own hash, in order,
// duplicates included, whatever the number of workers.
TEST(ParallelHash, BatchHashesMatchOneByOne) {
  WorkerPool& pool = WorkerPool::shared();
  // The shared pool serves the whole process, so its size is noted here and put back at the end.
  const std::size_t before = pool.workers();
  for (const std::size_t workers : {1u, 4u}) {
    pool.resize(workers);
    for (const std::uint64_t n : {0ull, 3ull, 40'000ull}) {
      std::vector<TypedArray> arrays;
      for (std::uint64_t k = 0; k < 12; ++k) {
        // k % 5 makes repeats among the twelve arrays: 0, 5 and 10 are equal. With n = 0 all
        // twelve are.
        std::vector<double> values(n, static_cast<double>(k % 5));
        arrays.push_back(TypedArray::from_slice<double>(values, {n}).value());
      }
      std::vector<const TypedArray*> pointers;
      // Addresses are taken only once arrays is complete, since a growing vector moves its
      // elements and would leave earlier pointers dangling.
      for (const auto& a : arrays) pointers.push_back(&a);
      const auto batch = hash_typed_arrays(pointers);
      ASSERT_TRUE(batch.has_value());
      ASSERT_EQ(batch->size(), arrays.size());
      for (std::size_t k = 0; k < arrays.size(); ++k) {
        EXPECT_EQ((*batch)[k], hash_typed_array(arrays[k]))
            << workers << " workers, " << n << " values, array " << k;
      }
    }
  }
  pool.resize(before);
}

// Batches where arrays repeat one another, or look alike without being
// equal: each array still gets the hash of its own content.
TEST(ParallelHash, RepeatsAndLookalikesGetTheHashOfTheirOwnContent) {
  constexpr std::uint64_t n = 9'000;
  const auto f64 = [](std::vector<double> values, std::vector<std::uint64_t> shape) {
    return TypedArray::from_slice<double>(values, std::move(shape)).value();
  };
  // One element set apart, somewhere no spread sample need fall.
  const auto one_off = [&](std::uint64_t at) {
    std::vector<double> values(n, 1.0);
    values[at] = 2.0;
    return f64(std::move(values), {n});
  };
  std::vector<double> ramp(n);
  for (std::uint64_t i = 0; i < n; ++i) ramp[i] = static_cast<double>(i) * 0.5;
  std::vector<double> other_nan = ramp;
  // A quiet NaN that differs from the one in nan only in its payload bits, at the same index. How
  // the two hash is left to hash_typed_array; the batch merely has to agree with it.
  other_nan[17] = std::bit_cast<double>(0x7ff8000000000123ULL);
  std::vector<double> nan = ramp;
  nan[17] = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::int64_t> ramp_bits(n);
  // Copies the bit patterns, not the numbers, so the integer array has exactly the bytes of ramp.
  std::memcpy(ramp_bits.data(), ramp.data(), n * 8);

  struct Case {
    std::string name;
    std::vector<TypedArray> arrays;
  };
  std::vector<Case> cases;
  {
    Case c{"repeats of a few", {}};
    // Three contents among 30 arrays, ten of each: ramp for k = 0, 3, 6 and so on, one_off(1) and
    // one_off(2) in between.
    for (std::uint64_t k = 0; k < 30; ++k) c.arrays.push_back(k % 3 == 0 ? f64(ramp, {n}) : one_off(k % 3));
    cases.push_back(std::move(c));
  }
  {
    Case c{"alike but for one element, many of them", {}};
    for (std::uint64_t k = 0; k < 12; ++k) c.arrays.push_back(one_off(4'000 + k));
    // The same twelve again, so array k equals array k + 12 and differs from the others in just
    // two elements. Equality judged from a few samples would mix them up.
    for (std::uint64_t k = 0; k < 12; ++k) c.arrays.push_back(one_off(4'000 + k));
    cases.push_back(std::move(c));
  }
  {
    Case c{"the same bytes under other shapes and dtypes", {}};
    c.arrays.push_back(f64(ramp, {n}));
    // All four arrays hold the same bytes, but only the first and last also agree in shape and
    // dtype. Comparing bytes alone would hand this one the result of its neighbour.
    c.arrays.push_back(f64(ramp, {n / 2, 2}));
    c.arrays.push_back(TypedArray::from_slice<std::int64_t>(ramp_bits, {n}).value());
    c.arrays.push_back(f64(ramp, {n}));
    cases.push_back(std::move(c));
  }
  {
    Case c{"NaNs of other payloads, copies sharing their bytes, short and empty arrays", {}};
    c.arrays.push_back(f64(nan, {n}));
    c.arrays.push_back(f64(other_nan, {n}));
    // The argument refers into the vector being extended; push_back copies it correctly even when
    // it has to reallocate.
    c.arrays.push_back(c.arrays.front());
    c.arrays.push_back(f64({1.0}, {1}));
    c.arrays.push_back(f64({2.0}, {1}));
    c.arrays.push_back(f64({}, {0}));
    // Empty like the array before it, but with two dimensions, so the shapes alone tell them
    // apart.
    c.arrays.push_back(f64({}, {0, 4}));
    c.arrays.push_back(f64({1.0}, {1}));
    cases.push_back(std::move(c));
  }
  WorkerPool& pool = WorkerPool::shared();
  const std::size_t before = pool.workers();
  for (const std::size_t workers : {1u, 3u}) {
    pool.resize(workers);
    for (const Case& c : cases) {
      std::vector<const TypedArray*> pointers;
      for (const auto& a : c.arrays) pointers.push_back(&a);
      const auto batch = hash_typed_arrays(pointers);
      ASSERT_TRUE(batch.has_value()) << c.name;
      ASSERT_EQ(batch->size(), c.arrays.size()) << c.name;
      for (std::size_t k = 0; k < c.arrays.size(); ++k) {
        // The one-at-a-time hash is the reference, so a result handed to the wrong position fails
        // as surely as a wrong hash.
        EXPECT_EQ((*batch)[k], hash_typed_array(c.arrays[k])) << c.name << ", array " << k << ", " << workers;
      }
    }
  }
  pool.resize(before);
}

}  // namespace
}  // namespace kestrelbay::codec
