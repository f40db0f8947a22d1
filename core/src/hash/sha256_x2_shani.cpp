// SHA-256 over two messages at once with the SHA instructions. A single
// stream waits on each round's result (the rounds instruction's latency is
// several times its throughput); two independent streams, their rounds
// interleaved instruction by instruction, keep the unit busy.
#include "hash/sha256_kernels.hpp"

#if defined(KESTRELBAY_SHA256_LANE_KERNELS)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// Everything below is compiled for the SHA extensions (and the SSE4.1
// blend); it runs only where the CPU has them.
#pragma GCC push_options
#pragma GCC target("sha,sse4.1,ssse3")

namespace kestrelbay::sha256::detail {
namespace {

constexpr std::size_t kStreams = 2;

// Four rounds of every stream with message words `w` (plus their constants)
// and, for rounds 16 to 63, the schedule's next four words.
template <std::size_t N>
inline __attribute__((always_inline)) void rounds4(__m128i (&abef)[N], __m128i (&cdgh)[N], const __m128i (&w)[N],
                                                   __m128i k) {
  __m128i m[N];
  for (std::size_t s = 0; s < N; ++s) m[s] = _mm_add_epi32(w[s], k);
  for (std::size_t s = 0; s < N; ++s) cdgh[s] = _mm_sha256rnds2_epu32(cdgh[s], abef[s], m[s]);
  for (std::size_t s = 0; s < N; ++s) m[s] = _mm_shuffle_epi32(m[s], 0x0E);
  for (std::size_t s = 0; s < N; ++s) abef[s] = _mm_sha256rnds2_epu32(abef[s], cdgh[s], m[s]);
}

template <std::size_t N>
void compress_streams(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i abef[N], cdgh[N];
  for (std::size_t s = 0; s < N; ++s) {
    alignas(16) std::uint32_t words[8];
    for (std::size_t w = 0; w < 8; ++w) words[w] = state[w * N + s];
    // From (a, b, c, d), (e, f, g, h) to the instructions' (a, b, e, f) and
    // (c, d, g, h), each with its first word in the highest element.
    const __m128i dcba = _mm_shuffle_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(words)), 0xB1);
    const __m128i hgfe = _mm_shuffle_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(words + 4)), 0x1B);
    abef[s] = _mm_alignr_epi8(dcba, hgfe, 8);
    cdgh[s] = _mm_blend_epi16(hgfe, dcba, 0xF0);
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    __m128i saved_abef[N], saved_cdgh[N];
    __m128i x[4][N];  // the schedule's last sixteen words, four at a time
    for (std::size_t s = 0; s < N; ++s) {
      saved_abef[s] = abef[s];
      saved_cdgh[s] = cdgh[s];
      const auto* p = reinterpret_cast<const __m128i*>(data[s] + b * 64);
      for (std::size_t q = 0; q < 4; ++q) x[q][s] = _mm_shuffle_epi8(_mm_loadu_si128(p + q), swap);
    }
#pragma GCC unroll 16
    for (std::size_t g = 0; g < 16; ++g) {
      __m128i(&w)[N] = x[g % 4];
      if (g >= 4) {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at once.
        const __m128i(&back1)[N] = x[(g + 3) % 4];
        const __m128i(&back2)[N] = x[(g + 2) % 4];
        const __m128i(&back3)[N] = x[(g + 1) % 4];
        for (std::size_t s = 0; s < N; ++s) {
          const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w[s], back3[s]), _mm_alignr_epi8(back1[s], back2[s], 4));
          w[s] = _mm_sha256msg2_epu32(t, back1[s]);
        }
      }
      rounds4<N>(abef, cdgh, w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
    }
    for (std::size_t s = 0; s < N; ++s) {
      abef[s] = _mm_add_epi32(abef[s], saved_abef[s]);
      cdgh[s] = _mm_add_epi32(cdgh[s], saved_cdgh[s]);
    }
  }
  for (std::size_t s = 0; s < N; ++s) {
    const __m128i feba = _mm_shuffle_epi32(abef[s], 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh[s], 0xB1);
    alignas(16) std::uint32_t words[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(words), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_store_si128(reinterpret_cast<__m128i*>(words + 4), _mm_alignr_epi8(dchg, feba, 8));
    for (std::size_t w = 0; w < 8; ++w) state[w * N + s] = words[w];
  }
}

}  // namespace

void compress_x2_shani(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks) {
  compress_streams<kStreams>(state, data, blocks);
}

}  // namespace kestrelbay::sha256::detail

#pragma GCC pop_options
#endif
