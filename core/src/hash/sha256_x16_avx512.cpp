// SHA-256 over sixteen messages at once in the 32-bit elements of AVX-512
// vectors: native rotates and three-input logic make each round shorter than
// with AVX2, besides the doubled width.
#include "hash/sha256_kernels.hpp"

#if defined(KESTRELBAY_SHA256_LANE_KERNELS)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// Everything below is compiled for AVX-512 F and BW; it runs only where the
// CPU has both.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")
// GCC 12's AVX-512 intrinsics start their results from a deliberately
// undefined vector, which its flow analysis reports as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "hash/sha256_rounds.hpp"

namespace kestrelbay::sha256::detail {
namespace {

struct Avx512Ops {
  using Vector = __m512i;
  static constexpr std::size_t kLanes = 16;

  static Vector load(const std::uint32_t* p) { return _mm512_loadu_si512(p); }
  static void store(std::uint32_t* p, Vector v) { _mm512_storeu_si512(p, v); }
  static Vector broadcast(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static Vector add(Vector a, Vector b) { return _mm512_add_epi32(a, b); }
  // Truth tables over (first, second, third) operands.
  static Vector xor3(Vector a, Vector b, Vector c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }
  static Vector ch(Vector e, Vector f, Vector g) { return _mm512_ternarylogic_epi32(e, f, g, 0xca); }
  static Vector maj(Vector a, Vector b, Vector c) { return _mm512_ternarylogic_epi32(a, b, c, 0xe8); }
  template <int N>
  static Vector rotr(Vector x) {
    return _mm512_ror_epi32(x, N);
  }
  template <int N>
  static Vector shr(Vector x) {
    return _mm512_srli_epi32(x, N);
  }

  // Sixteen lanes' blocks, byte-swapped and transposed so that w[j] holds
  // word j of every lane.
  static void load_block(const std::uint8_t* const* data, std::size_t offset, Vector* w) {
    const Vector swap = _mm512_set_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203,
                                         0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203,
                                         0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203,
                                         0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
    Vector r[16];
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      r[lane] = _mm512_shuffle_epi8(_mm512_loadu_si512(data[lane] + offset), swap);
    }
    // Pairs of lanes interleaved, then fours: within 128-bit part q of v[g][m]
    // sit words 4q+m of lanes 4g..4g+3.
    Vector t[16], v[4][4];
    for (int k = 0; k < 8; ++k) {
      t[2 * k] = _mm512_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
      t[2 * k + 1] = _mm512_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
    }
    for (int g = 0; g < 4; ++g) {
      v[g][0] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
      v[g][1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
      v[g][2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
      v[g][3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
    }
    // Then the 128-bit parts transposed across the four groups.
    for (int m = 0; m < 4; ++m) {
      const Vector x0 = _mm512_shuffle_i32x4(v[0][m], v[1][m], 0x44);
      const Vector x1 = _mm512_shuffle_i32x4(v[0][m], v[1][m], 0xee);
      const Vector x2 = _mm512_shuffle_i32x4(v[2][m], v[3][m], 0x44);
      const Vector x3 = _mm512_shuffle_i32x4(v[2][m], v[3][m], 0xee);
      w[m] = _mm512_shuffle_i32x4(x0, x2, 0x88);
      w[4 + m] = _mm512_shuffle_i32x4(x0, x2, 0xdd);
      w[8 + m] = _mm512_shuffle_i32x4(x1, x3, 0x88);
      w[12 + m] = _mm512_shuffle_i32x4(x1, x3, 0xdd);
    }
  }
};

}  // namespace

void compress_x16_avx512(std::uint32_t* state, const std::uint8_t* const* data,
                         std::size_t blocks) {
  sha256_compress_lanes<Avx512Ops>(state, data, blocks);
}

}  // namespace kestrelbay::sha256::detail

#pragma GCC pop_options
#endif
