#include "codec/chunk_codec.hpp"
#include "types/fixed_size.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrelbay::codec {

namespace {

// Transposes the 8x8 byte matrix whose row r is word r (byte c of a word is
// its c-th byte in memory): swap the off-diagonal 4x4 blocks, then the 2x2
// blocks inside each, then single bytes. The transpose is its own inverse.
inline void transpose8(std::uint64_t (&w)[8]) {
  for (int r = 0; r < 4; ++r) {
    const std::uint64_t a = w[r], b = w[r + 4];
    w[r] = (a & 0x00000000FFFFFFFFull) | (b << 32);
    w[r + 4] = (a >> 32) | (b & 0xFFFFFFFF00000000ull);
  }
  for (int r : {0, 1, 4, 5}) {
    const std::uint64_t a = w[r], b = w[r + 2];
    w[r] = (a & 0x0000FFFF0000FFFFull) | ((b & 0x0000FFFF0000FFFFull) << 16);
    w[r + 2] = ((a >> 16) & 0x0000FFFF0000FFFFull) | (b & 0xFFFF0000FFFF0000ull);
  }
  for (int r = 0; r < 8; r += 2) {
    const std::uint64_t a = w[r], b = w[r + 1];
    w[r] = (a & 0x00FF00FF00FF00FFull) | ((b & 0x00FF00FF00FF00FFull) << 8);
    w[r + 1] = ((a >> 8) & 0x00FF00FF00FF00FFull) | (b & 0xFF00FF00FF00FF00ull);
  }
}

constexpr bool kWordTranspose = std::endian::native == std::endian::little;

#if defined(__SSE2__)
// 16 elements of E bytes (E of 2, 4 or 8) in E registers, moved between
// element order (register k holds elements 16/E*k on) and byte planes
// (register j holds byte j of all 16). One round interleaves the bytes of
// registers k and k + E/2; the rounds form a cycle, so that R rounds unshuffle
// and kShuffleRounds shuffle.
constexpr bool kVectorTranspose = true;
template <std::size_t E> constexpr int kUnshuffleRounds = E == 2 ? 1 : E == 4 ? 2 : 3;
constexpr int kShuffleRounds = 4;

template <std::size_t E, int Rounds>
inline void interleave_rounds(__m128i (&x)[E]) {
  // Unrolled, so that the registers never leave the register file.
#pragma GCC unroll 4
  for (int t = 0; t < Rounds; ++t) {
    __m128i y[E];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < E / 2; ++k) {
      y[2 * k] = _mm_unpacklo_epi8(x[k], x[k + E / 2]);
      y[2 * k + 1] = _mm_unpackhi_epi8(x[k], x[k + E / 2]);
    }
#pragma GCC unroll 8
    for (std::size_t k = 0; k < E; ++k) x[k] = y[k];
  }
}

// Elements i..i+16 of `in` (element order) into the planes of `out`, each
// plane n bytes long.
template <std::size_t E>
inline void shuffle16(const std::uint8_t* in, std::size_t n, std::size_t i, std::uint8_t* out) {
  __m128i x[E];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < E; ++k) x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * E + 16 * k));
  interleave_rounds<E, kShuffleRounds>(x);
#pragma GCC unroll 8
  for (std::size_t j = 0; j < E; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j * n + i), x[j]);
}

// Elements at+0..at+16 of planes `in` (each n bytes long) into `out`, in
// element order.
template <std::size_t E>
inline void unshuffle16(const std::uint8_t* in, std::size_t n, std::size_t at, std::uint8_t* out) {
  __m128i x[E];
#pragma GCC unroll 8
  for (std::size_t j = 0; j < E; ++j) x[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j * n + at));
  interleave_rounds<E, kUnshuffleRounds<E>>(x);
#pragma GCC unroll 8
  for (std::size_t k = 0; k < E; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), x[k]);
}
#else
constexpr bool kVectorTranspose = false;
#endif

template <std::size_t E>
constexpr bool kVectorSize = kVectorTranspose && (E == 2 || E == 4 || E == 8);

// n whole elements of E bytes (E == 0: `size` bytes, known at run time), in
// blocks of 16 elements in vector registers where the size allows, else in
// tiles of 8 elements by 8 byte planes.
template <std::size_t E>
void shuffle_elements(const std::uint8_t* in, std::size_t n, std::size_t size, std::uint8_t* out) {
  const std::size_t e = E != 0 ? E : size;
  std::size_t i = 0;
#if defined(__SSE2__)
  if constexpr (kVectorSize<E>) {
    for (; i + 16 <= n; i += 16) shuffle16<E>(in, n, i, out);
  }
#endif
  if constexpr (kWordTranspose) {
    for (; i + 8 <= n; i += 8) {
      const std::uint8_t* src = in + i * e;
      for (std::size_t c0 = 0; c0 < e; c0 += 8) {
        const std::size_t width = std::min<std::size_t>(8, e - c0);
        std::uint64_t w[8];
        for (std::size_t r = 0; r < 8; ++r) {
          w[r] = 0;
          std::memcpy(&w[r], src + r * e + c0, width);
        }
        transpose8(w);
        for (std::size_t c = 0; c < width; ++c) std::memcpy(out + (c0 + c) * n + i, &w[c], 8);
      }
    }
  }
  for (; i < n; ++i) {
    for (std::size_t j = 0; j < e; ++j) out[j * n + i] = in[i * e + j];
  }
}

// Elements i0..i0+count of a shuffled run of `n` elements (byte plane j of
// element i at in[j * n + i]) into `out`, row-major.
template <std::size_t E>
void unshuffle_range(const std::uint8_t* in, std::size_t n, std::size_t size, std::size_t i0,
                     std::size_t count, std::uint8_t* out) {
  const std::size_t e = E != 0 ? E : size;
  std::size_t i = 0;
#if defined(__SSE2__)
  if constexpr (kVectorSize<E>) {
    for (; i + 16 <= count; i += 16) unshuffle16<E>(in, n, i0 + i, out + i * e);
  }
#endif
  if constexpr (kWordTranspose) {
    for (; i + 8 <= count; i += 8) {
      std::uint8_t* dst = out + i * e;
      for (std::size_t c0 = 0; c0 < e; c0 += 8) {
        const std::size_t width = std::min<std::size_t>(8, e - c0);
        std::uint64_t w[8] = {};
        for (std::size_t c = 0; c < width; ++c) std::memcpy(&w[c], in + (c0 + c) * n + i0 + i, 8);
        transpose8(w);
        for (std::size_t r = 0; r < 8; ++r) std::memcpy(dst + r * e + c0, &w[r], width);
      }
    }
  }
  for (; i < count; ++i) {
    for (std::size_t j = 0; j < e; ++j) out[i * e + j] = in[j * n + i0 + i];
  }
}

template <std::size_t E>
void unshuffle_elements(const std::uint8_t* in, std::size_t n, std::size_t size, std::uint8_t* out) {
  unshuffle_range<E>(in, n, size, 0, n, out);
}

using Kernel = void (*)(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*);

template <std::size_t E> struct ShufflePick { static constexpr Kernel f = shuffle_elements<E>; };
template <std::size_t E> struct UnshufflePick { static constexpr Kernel f = unshuffle_elements<E>; };

using RangeKernel = void (*)(const std::uint8_t*, std::size_t, std::size_t, std::size_t, std::size_t,
                            std::uint8_t*);

template <std::size_t E> struct RangePick { static constexpr RangeKernel f = unshuffle_range<E>; };

template <template <std::size_t> class Pick>
void transpose_planes(std::span<const std::uint8_t> in, std::size_t element_size,
                      std::span<std::uint8_t> out) {
  const std::size_t n = element_size == 0 ? 0 : in.size() / element_size;
  // One element (or one-byte elements) shuffles to itself.
  if (element_size <= 1 || n <= 1) {
    if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
    return;
  }
  for_fixed_size<Pick>(element_size)(in.data(), n, element_size, out.data());
  const std::size_t whole = n * element_size;
  if (in.size() > whole) std::memcpy(out.data() + whole, in.data() + whole, in.size() - whole);
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

constexpr unsigned kMaxLevel = 12;
constexpr std::size_t kKeptScratchBytes = 16u << 20;

// Compressor state is large (hundreds of KiB) and costly to set up, so each
// thread keeps one per level it has used.
libdeflate_compressor* compressor(unsigned level) {
  thread_local std::array<std::unique_ptr<libdeflate_compressor, CompressorFree>, kMaxLevel + 1>
      compressors;
  auto& slot = compressors[level];
  if (!slot) slot.reset(libdeflate_alloc_compressor(static_cast<int>(level)));
  return slot.get();
}

libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(
      libdeflate_alloc_decompressor());
  return d.get();
}

// Chunks that are almost all zero bytes (the chunks of a packed dataset
// holding its first few columns) are deflated here: libdeflate's
// matchfinders spend about as long on a run of one byte as on data, while
// a run costs this encoder a few bits per 258 bytes. At most this share of
// such a chunk's bytes are not zero.
constexpr std::size_t kSparseShare = 64;

// Whether at most in.size() / kSparseShare bytes of `in` are not zero.
bool mostly_zero(std::span<const std::uint8_t> in) {
  std::size_t budget = in.size() / kSparseShare;
  std::size_t i = 0;
  for (; i + 8 <= in.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, in.data() + i, 8);
    if (word == 0) continue;
    for (int b = 0; b < 8; ++b) {
      if ((word >> (8 * b) & 0xff) != 0 && budget-- == 0) return false;
    }
  }
  for (; i < in.size(); ++i) {
    if (in[i] != 0 && budget-- == 0) return false;
  }
  return true;
}

// Writes bits to a byte buffer least significant first, as deflate packs
// them; remembers running out of room rather than failing at once.
class BitSink {
 public:
  BitSink(std::uint8_t* out, std::size_t room) : out_(out), room_(room) {}
  void put(std::uint32_t value, unsigned count) {
    bits_ |= std::uint64_t{value} << filled_;
    filled_ += count;
    while (filled_ >= 8) {
      byte(static_cast<std::uint8_t>(bits_));
      bits_ >>= 8;
      filled_ -= 8;
    }
  }
  void byte(std::uint8_t b) {
    if (at_ < room_) {
      out_[at_] = b;
    } else {
      full_ = true;
    }
    ++at_;
  }
  void align() {
    if (filled_ > 0) put(0, 8 - filled_);
  }
  // The bytes written; 0 when they did not fit.
  std::size_t size() const { return full_ ? 0 : at_; }

 private:
  std::uint8_t* out_;
  std::size_t room_;
  std::size_t at_ = 0;
  std::uint64_t bits_ = 0;
  unsigned filled_ = 0;
  bool full_ = false;
};

// The fixed Huffman code of a literal/length symbol, bit-reversed for the
// sink, and its length (RFC 1951, 3.2.6).
struct FixedCode {
  std::uint32_t bits;
  unsigned length;
};

constexpr FixedCode fixed_code(unsigned symbol) {
  std::uint32_t code = 0;
  unsigned length = 0;
  if (symbol < 144) {
    code = 0x30 + symbol, length = 8;
  } else if (symbol < 256) {
    code = 0x190 + (symbol - 144), length = 9;
  } else if (symbol < 280) {
    code = symbol - 256, length = 7;
  } else {
    code = 0xc0 + (symbol - 280), length = 8;
  }
  std::uint32_t reversed = 0;
  for (unsigned b = 0; b < length; ++b) reversed |= (code >> b & 1u) << (length - 1 - b);
  return {reversed, length};
}

// The length symbols 257..285: their first lengths and extra bits.
constexpr std::array<std::uint16_t, 29> kLengthBase{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// A zlib stream of `in` in one fixed-Huffman block: every byte but zero a
// literal, every run of zeros a literal zero and copies of distance 1. The
// stream's size, 0 when it does not fit `room` bytes.
std::size_t deflate_runs(std::span<const std::uint8_t> in, std::uint8_t* out, std::size_t room) {
  static constexpr auto kCodes = [] {
    std::array<FixedCode, 286> codes{};
    for (unsigned s = 0; s < codes.size(); ++s) codes[s] = fixed_code(s);
    return codes;
  }();
  BitSink sink(out, room);
  // The zlib header: deflate with a 32 KiB window, no dictionary.
  sink.byte(0x78);
  sink.byte(0x01);
  sink.put(0b011, 3);  // the last block, fixed codes
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n;) {
    if (in[i] != 0) {
      sink.put(kCodes[in[i]].bits, kCodes[in[i]].length);
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, in.data() + end, 8);
      if (word != 0) break;
      end += 8;
    }
    while (end < n && in[end] == 0) ++end;
    sink.put(kCodes[0].bits, kCodes[0].length);
    std::size_t left = end - i - 1;
    while (left >= 3) {
      const std::size_t length = std::min<std::size_t>(left, 258);
      std::size_t s = kLengthBase.size() - 1;
      while (kLengthBase[s] > length) --s;
      sink.put(kCodes[257 + s].bits, kCodes[257 + s].length);
      sink.put(static_cast<std::uint32_t>(length - kLengthBase[s]), kLengthExtra[s]);
      sink.put(0, 5);  // distance code 0: distance 1
      left -= length;
    }
    for (; left > 0; --left) sink.put(kCodes[0].bits, kCodes[0].length);
    i = end;
  }
  sink.put(kCodes[256].bits, kCodes[256].length);
  sink.align();
  const std::uint32_t adler = libdeflate_adler32(1, in.data(), in.size());
  for (int shift = 24; shift >= 0; shift -= 8) sink.byte(static_cast<std::uint8_t>(adler >> shift));
  return sink.size();
}

CoreError damaged(std::string_view what) {
  return CoreError::integrity(fmt::format("damaged chunk: {}", what));
}

// Inflates a zlib stream into `out`, which it must fill exactly.
Result<void> inflate_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  libdeflate_decompressor* d = decompressor();
  if (d == nullptr) return fail(CoreError::integrity("out of memory for a deflate decompressor"));
  std::size_t actual = 0;
  const auto status =
      libdeflate_zlib_decompress(d, in.data(), in.size(), out.data(), out.size(), &actual);
  if (status == LIBDEFLATE_INSUFFICIENT_SPACE) {
    return fail(damaged(fmt::format("it inflates to more than its {} bytes", out.size())));
  }
  if (status != LIBDEFLATE_SUCCESS) return fail(damaged("its deflate stream is invalid"));
  if (actual != out.size()) {
    return fail(damaged(fmt::format("it inflates to {} bytes instead of {}", actual, out.size())));
  }
  return {};
}

}  // namespace

void shuffle_bytes(std::span<const std::uint8_t> in, std::size_t element_size,
                   std::span<std::uint8_t> out) {
  transpose_planes<ShufflePick>(in, element_size, out);
}

void unshuffle_bytes(std::span<const std::uint8_t> in, std::size_t element_size,
                     std::span<std::uint8_t> out) {
  transpose_planes<UnshufflePick>(in, element_size, out);
}

void unshuffle_range(std::span<const std::uint8_t> planes, std::size_t element_size, std::size_t first,
                     std::size_t count, std::span<std::uint8_t> out) {
  const std::size_t n = element_size == 0 ? 0 : planes.size() / element_size;
  // One element (or one-byte elements) shuffles to itself.
  if (element_size <= 1 || n <= 1) {
    if (count != 0) std::memcpy(out.data(), planes.data() + first * element_size, count * element_size);
    return;
  }
  for_fixed_size<RangePick>(element_size)(planes.data(), n, element_size, first, count, out.data());
}

Result<std::uint32_t> encode_chunk_into(const ChunkPipeline& pipeline,
                                        std::span<const std::uint8_t> raw,
                                        std::vector<std::uint8_t>& out) {
  if (pipeline.size() > 32) return fail(CoreError::integrity("a chunk pipeline of more than 32 steps"));
  // Steps work in the thread's scratch buffers, reused from chunk to chunk,
  // and only the final bytes are copied out: a stored chunk holds just its
  // own size, whatever room the steps needed on the way.
  // A chunk larger than kKeptScratchBytes (a standalone array is one chunk)
  // gets buffers of its own instead, so that no thread keeps that much.
  thread_local std::array<std::vector<std::uint8_t>, 2> kept;
  std::array<std::vector<std::uint8_t>, 2> own;
  auto& scratch = raw.size() <= kKeptScratchBytes ? kept : own;
  std::uint32_t mask = 0;
  // The input stays where it is until a step produces bytes of its own.
  std::span<const std::uint8_t> current = raw;
  std::size_t turn = 0;
  for (std::size_t k = 0; k < pipeline.size(); ++k) {
    const ChunkStep& step = pipeline[k];
    std::vector<std::uint8_t>& next = scratch[turn];
    if (step.kind == ChunkStep::kShuffle) {
      if (next.size() < current.size()) next.resize(current.size());
      shuffle_bytes(current, step.parameter, std::span<std::uint8_t>(next).first(current.size()));
      current = std::span<const std::uint8_t>(next).first(current.size());
      turn ^= 1;
      continue;
    }
    if (step.parameter > kMaxLevel) {
      return fail(CoreError::integrity(fmt::format("deflate level {} out of range", step.parameter)));
    }
    libdeflate_compressor* c = compressor(step.parameter);
    if (c == nullptr) return fail(CoreError::integrity("out of memory for a deflate compressor"));
    // Room for one byte less than the input: a stream that does not shrink
    // the chunk is not worth storing, and the step is skipped instead.
    const std::size_t room = current.empty() ? 0 : current.size() - 1;
    if (next.size() < room) next.resize(room);
    std::size_t written = 0;
    if (room != 0 && step.parameter > 0 && mostly_zero(current)) {
      written = deflate_runs(current, next.data(), room);
    }
    if (written == 0 && room != 0) {
      written = libdeflate_zlib_compress(c, current.data(), current.size(), next.data(), room);
    }
    if (written == 0) {
      mask |= std::uint32_t{1} << k;
      continue;
    }
    current = std::span<const std::uint8_t>(next).first(written);
    turn ^= 1;
  }
  out.assign(current.begin(), current.end());
  return mask;
}

Result<EncodedChunk> encode_chunk(const ChunkPipeline& pipeline,
                                  std::span<const std::uint8_t> raw) {
  EncodedChunk chunk;
  chunk.filter_mask = KB_TRY(encode_chunk_into(pipeline, raw, chunk.bytes));
  return chunk;
}

Result<void> decode_chunk(const ChunkPipeline& pipeline, std::span<const std::uint8_t> stored,
                          std::uint32_t filter_mask, std::span<std::uint8_t> raw) {
  if (pipeline.size() > 32) return fail(CoreError::integrity("a chunk pipeline of more than 32 steps"));
  auto active = [&](std::size_t k) { return (filter_mask >> k & 1u) == 0; };
  std::size_t remaining = 0;
  for (std::size_t k = 0; k < pipeline.size(); ++k) remaining += active(k) ? 1 : 0;
  if (remaining == 0) {
    if (stored.size() != raw.size()) {
      return fail(damaged(fmt::format("{} stored bytes for {} raw bytes", stored.size(), raw.size())));
    }
    std::memcpy(raw.data(), stored.data(), raw.size());
    return {};
  }
  // Every step but the last one undone writes to scratch, the last to `raw`.
  // The scratch is the thread's own and only grows, so that a chunk decoded
  // by every read of a sweep does not allocate and zero it each time; a
  // chunk larger than kKeptScratchBytes gets buffers of its own, as in the
  // encoder.
  thread_local std::array<std::vector<std::uint8_t>, 2> kept;
  std::array<std::vector<std::uint8_t>, 2> own;
  auto& scratch = raw.size() <= kKeptScratchBytes ? kept : own;
  std::span<const std::uint8_t> current = stored;
  for (std::size_t k = pipeline.size(); k-- > 0;) {
    if (!active(k)) continue;
    --remaining;
    std::span<std::uint8_t> target = raw;
    if (remaining > 0) {
      auto& buffer = scratch[remaining % 2];
      if (buffer.size() < raw.size()) buffer.resize(raw.size());
      target = std::span<std::uint8_t>(buffer).first(raw.size());
    }
    const ChunkStep& step = pipeline[k];
    if (step.kind == ChunkStep::kDeflate) {
      KB_TRY_VOID(inflate_into(current, target));
    } else {
      if (current.size() != target.size()) {
        return fail(damaged(fmt::format("{} shuffled bytes for {} raw bytes", current.size(),
                                        target.size())));
      }
      unshuffle_bytes(current, step.parameter, target);
    }
    current = target;
  }
  return {};
}

Result<PlanarChunk> decode_chunk_planar(const ChunkPipeline& pipeline, std::span<const std::uint8_t> stored,
                                        std::uint32_t filter_mask, std::span<std::uint8_t> scratch) {
  if (pipeline.size() > 32) return fail(CoreError::integrity("a chunk pipeline of more than 32 steps"));
  std::size_t first_active = pipeline.size();
  for (std::size_t k = 0; k < pipeline.size(); ++k) {
    if ((filter_mask >> k & 1u) == 0) {
      first_active = k;
      break;
    }
  }
  if (first_active == pipeline.size() || pipeline[first_active].kind != ChunkStep::kShuffle) {
    KB_TRY_VOID(decode_chunk(pipeline, stored, filter_mask, scratch));
    return PlanarChunk{scratch, 0};
  }
  // Undo every step after the shuffle; with none left the stored bytes are
  // the planes themselves.
  const ChunkPipeline rest(pipeline.begin() + static_cast<std::ptrdiff_t>(first_active) + 1, pipeline.end());
  const std::uint32_t rest_mask = first_active + 1 >= 32 ? 0 : filter_mask >> (first_active + 1);
  bool any = false;
  for (std::size_t k = 0; k < rest.size(); ++k) any = any || (rest_mask >> k & 1u) == 0;
  const std::size_t element_size = pipeline[first_active].parameter;
  if (!any) {
    if (stored.size() != scratch.size()) {
      return fail(damaged(fmt::format("{} stored bytes for {} raw bytes", stored.size(), scratch.size())));
    }
    return PlanarChunk{stored, element_size};
  }
  KB_TRY_VOID(decode_chunk(rest, stored, rest_mask, scratch));
  return PlanarChunk{scratch, element_size};
}

}  // namespace kestrelbay::codec
