#pragma once
// The Python class StaticReader: its instance contents and class traits.
#include <cstdint>
#include <optional>
#include <string>

#include "binding.hpp"

namespace kestrelbay::py {

struct StaticReaderState {

};

struct StaticReaderClass {
  using Value = StaticReaderState;
  static constexpr ClassId id = ClassId::StaticReader;
  static constexpr const char* binding_name = "kestrelbay_py::PyStaticReader";
};

}  // namespace kestrelbay::py
