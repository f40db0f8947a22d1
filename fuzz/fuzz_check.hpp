#pragma once
// A property a parser must keep; a broken one is reported as a crash so that
// the fuzzer keeps the input.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define KB_FUZZ_CHECK(cond, input)                                                          \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      std::fprintf(stderr, "property broken: %s\ninput: '%.*s'\n", #cond,                   \
                   static_cast<int>(std::string_view(input).size()), std::string_view(input).data()); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)
