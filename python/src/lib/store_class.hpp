#pragma once
// The Python class Store: its instance contents and class traits.
#include <cstdint>
#include <optional>
#include <string>

#include "binding.hpp"

namespace kestrelbay::py {

struct StoreState {
  std::string display;  // the text repr() shows
};

struct StoreClass {
  using Value = StoreState;
  static constexpr ClassId id = ClassId::Store;
  static constexpr const char* binding_name = "kestrelbay_py::PyStore";
};

}  // namespace kestrelbay::py
