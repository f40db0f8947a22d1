#pragma once
// The 64 rounds of SHA-256 (FIPS 180-4 section 6.2.2) written once over a
// vector type whose every element is one message's word. Each lane kernel
// includes this after selecting its instruction set, with an Ops type that
// supplies the element-wise operations (add, rotate, shift, choose, majority,
// three-way xor) and the loading of one block per lane as big-endian words,
// so the rounds are compiled for that instruction set alone.
#include <cstddef>
#include <cstdint>

#include "hash/sha256_kernels.hpp"

namespace kestrelbay::sha256::detail {
namespace {

#define KB_SHA256_INLINE inline __attribute__((always_inline))

template <class Ops, class V>
KB_SHA256_INLINE void sha256_round(V a, V b, V c, V& d, V e, V f, V g, V& h, V k_plus_w) {
  const V big_sigma1 = Ops::xor3(Ops::template rotr<6>(e), Ops::template rotr<11>(e),
                                 Ops::template rotr<25>(e));
  const V big_sigma0 = Ops::xor3(Ops::template rotr<2>(a), Ops::template rotr<13>(a),
                                 Ops::template rotr<22>(a));
  const V t1 = Ops::add(Ops::add(h, big_sigma1), Ops::add(Ops::ch(e, f, g), k_plus_w));
  const V t2 = Ops::add(big_sigma0, Ops::maj(a, b, c));
  d = Ops::add(d, t1);
  h = Ops::add(t1, t2);
}

// W[t] from the previous sixteen words, kept in a ring of sixteen.
template <class Ops, class V>
KB_SHA256_INLINE void sha256_schedule(V* w, int t) {
  const V w15 = w[(t - 15) & 15];
  const V w2 = w[(t - 2) & 15];
  const V sigma0 = Ops::xor3(Ops::template rotr<7>(w15), Ops::template rotr<18>(w15),
                             Ops::template shr<3>(w15));
  const V sigma1 = Ops::xor3(Ops::template rotr<17>(w2), Ops::template rotr<19>(w2),
                             Ops::template shr<10>(w2));
  w[t & 15] = Ops::add(Ops::add(w[t & 15], sigma0), Ops::add(w[(t - 7) & 15], sigma1));
}

template <class Ops>
KB_SHA256_INLINE void sha256_compress_lanes(std::uint32_t* state, const std::uint8_t* const* data,
                                            std::size_t blocks) {
  using V = typename Ops::Vector;
  V h0 = Ops::load(state + 0 * Ops::kLanes), h1 = Ops::load(state + 1 * Ops::kLanes);
  V h2 = Ops::load(state + 2 * Ops::kLanes), h3 = Ops::load(state + 3 * Ops::kLanes);
  V h4 = Ops::load(state + 4 * Ops::kLanes), h5 = Ops::load(state + 5 * Ops::kLanes);
  V h6 = Ops::load(state + 6 * Ops::kLanes), h7 = Ops::load(state + 7 * Ops::kLanes);
  for (std::size_t block = 0; block < blocks; ++block) {
    V w[16];
    Ops::load_block(data, block * 64, w);
    V a = h0, b = h1, c = h2, d = h3, e = h4, f = h5, g = h6, h = h7;
    // Unrolled, the sixteen words stay in registers where the ISA has enough.
#pragma GCC unroll 8
    for (int t = 0; t < 64; t += 8) {
      if (t >= 16) {
        for (int j = 0; j < 8; ++j) sha256_schedule<Ops>(w, t + j);
      }
      const auto kw = [&](int i) { return Ops::add(Ops::broadcast(kRound[i]), w[i & 15]); };
      sha256_round<Ops>(a, b, c, d, e, f, g, h, kw(t + 0));
      sha256_round<Ops>(h, a, b, c, d, e, f, g, kw(t + 1));
      sha256_round<Ops>(g, h, a, b, c, d, e, f, kw(t + 2));
      sha256_round<Ops>(f, g, h, a, b, c, d, e, kw(t + 3));
      sha256_round<Ops>(e, f, g, h, a, b, c, d, kw(t + 4));
      sha256_round<Ops>(d, e, f, g, h, a, b, c, kw(t + 5));
      sha256_round<Ops>(c, d, e, f, g, h, a, b, kw(t + 6));
      sha256_round<Ops>(b, c, d, e, f, g, h, a, kw(t + 7));
    }
    h0 = Ops::add(h0, a), h1 = Ops::add(h1, b), h2 = Ops::add(h2, c), h3 = Ops::add(h3, d);
    h4 = Ops::add(h4, e), h5 = Ops::add(h5, f), h6 = Ops::add(h6, g), h7 = Ops::add(h7, h);
  }
  Ops::store(state + 0 * Ops::kLanes, h0), Ops::store(state + 1 * Ops::kLanes, h1);
  Ops::store(state + 2 * Ops::kLanes, h2), Ops::store(state + 3 * Ops::kLanes, h3);
  Ops::store(state + 4 * Ops::kLanes, h4), Ops::store(state + 5 * Ops::kLanes, h5);
  Ops::store(state + 6 * Ops::kLanes, h6), Ops::store(state + 7 * Ops::kLanes, h7);
}

#undef KB_SHA256_INLINE

}  // namespace
}  // namespace kestrelbay::sha256::detail
