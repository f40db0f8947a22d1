// SHA-256 over eight messages at once in the 32-bit elements of AVX2 vectors.
#include "hash/sha256_kernels.hpp"

#if defined(KESTRELBAY_SHA256_LANE_KERNELS)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// Everything below is compiled for AVX2; it runs only where the CPU has it.
#pragma GCC push_options
#pragma GCC target("avx2")

#include "hash/sha256_rounds.hpp"

namespace kestrelbay::sha256::detail {
namespace {

// Supplies the eight-lane vector operations with which the shared round template is instantiated,
// element l of each vector belonging to lane l. compress_x8_avx2 passes its arguments to
// sha256_compress_lanes, which loads the chaining words, calls load_block for each 64-byte block,
// runs the rounds on the transposed words and stores the state back. Nothing outlives a call
// except what is written to the caller's state array.
struct Avx2Ops {
  using Vector = __m256i;
  // Also the stride of the state array: word w of all lanes starts at state + w * 8, so this must
  // match the vector's element count and lanes(Kernel::Avx2x8).
  static constexpr std::size_t kLanes = 8;

  static Vector load(const std::uint32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static void store(std::uint32_t* p, Vector v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
  static Vector broadcast(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static Vector add(Vector a, Vector b) { return _mm256_add_epi32(a, b); }
  static Vector xor3(Vector a, Vector b, Vector c) {
    return _mm256_xor_si256(_mm256_xor_si256(a, b), c);
  }
  static Vector ch(Vector e, Vector f, Vector g) {
    // Picks f where e has a 1 bit and g elsewhere: with e=1100, f=1010, g=0110, f^g is 1100,
    // masking by e leaves 1100, and xor with g gives 1010.
    return _mm256_xor_si256(_mm256_and_si256(_mm256_xor_si256(f, g), e), g);
  }
  static Vector maj(Vector a, Vector b, Vector c) {
    return _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
  }
  template <int N>
  static Vector rotr(Vector x) {
    // AVX2 has no 32-bit rotate, so the bits shifted out on the right are put back on the left:
    // rotr<2> of 1 is 0 | 1 << 30.
    return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
  }
  template <int N>
  static Vector shr(Vector x) {
    return _mm256_srli_epi32(x, N);
  }

  // Eight lanes' rows of eight words, byte-swapped and transposed so that
  // out[j] holds word j of every lane.
  static void transpose8(const Vector* rows, Vector* out) {
    // Unpacks work within each 128-bit half, so t0 holds words 0 and 1 of lanes 0 and 1, then
    // their words 4 and 5.
    const Vector t0 = _mm256_unpacklo_epi32(rows[0], rows[1]);
    const Vector t1 = _mm256_unpackhi_epi32(rows[0], rows[1]);
    const Vector t2 = _mm256_unpacklo_epi32(rows[2], rows[3]);
    const Vector t3 = _mm256_unpackhi_epi32(rows[2], rows[3]);
    const Vector t4 = _mm256_unpacklo_epi32(rows[4], rows[5]);
    const Vector t5 = _mm256_unpackhi_epi32(rows[4], rows[5]);
    const Vector t6 = _mm256_unpacklo_epi32(rows[6], rows[7]);
    const Vector t7 = _mm256_unpackhi_epi32(rows[6], rows[7]);
    // Within each 128-bit half: words 0/4, 1/5, 2/6, 3/7 of four lanes.
    const Vector u0 = _mm256_unpacklo_epi64(t0, t2);
    const Vector u1 = _mm256_unpackhi_epi64(t0, t2);
    const Vector u2 = _mm256_unpacklo_epi64(t1, t3);
    const Vector u3 = _mm256_unpackhi_epi64(t1, t3);
    const Vector u4 = _mm256_unpacklo_epi64(t4, t6);
    const Vector u5 = _mm256_unpackhi_epi64(t4, t6);
    const Vector u6 = _mm256_unpacklo_epi64(t5, t7);
    const Vector u7 = _mm256_unpackhi_epi64(t5, t7);
    // 0x20 joins the low halves, giving word 0 of lanes 0-3 and then 4-7; 0x31 below joins the
    // high halves, which hold words 4 to 7.
    out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
  }

  static void load_block(const std::uint8_t* const* data, std::size_t offset, Vector* w) {
    // The shuffle indexes within each 128-bit half, hence the repeated pattern. Message bytes 61
    // 62 63 80 become the word 0x61626380.
    const Vector swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3,
                                         2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    Vector low[8], high[8];
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const auto* p = reinterpret_cast<const __m256i*>(data[lane] + offset);
      low[lane] = _mm256_shuffle_epi8(_mm256_loadu_si256(p), swap);
      // p + 1 is 32 bytes on, the block's words 8 to 15. Every lane is read, so idle lanes need a
      // readable pointer too.
      high[lane] = _mm256_shuffle_epi8(_mm256_loadu_si256(p + 1), swap);
    }
    transpose8(low, w);
    transpose8(high, w + 8);
  }
};

}  // namespace

void compress_x8_avx2(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks) {
  sha256_compress_lanes<Avx2Ops>(state, data, blocks);
}

}  // namespace kestrelbay::sha256::detail

#pragma GCC pop_options
#endif
