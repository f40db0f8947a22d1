#pragma once
// One dispatch for byte-moving loops specialised on their unit size.
//
// Hot loops over cells or elements are instantiated for the common sizes, so
// that the compiler turns each memcpy into a single move; `Pick<N>::f` is
// the instance for N bytes and `Pick<0>::f` the one that takes the size at
// run time, used for every other size.
#include <cstdint>

namespace kestrelbay {

template <template <std::size_t> class Pick>
constexpr auto for_fixed_size(std::uint64_t size) -> decltype(Pick<0>::f) {
  switch (size) {
    case 1: return Pick<1>::f;
    case 2: return Pick<2>::f;
    case 4: return Pick<4>::f;
    case 8: return Pick<8>::f;
    case 16: return Pick<16>::f;
    default: return Pick<0>::f;
  }
}

}  // namespace kestrelbay
