#pragma once
// The Python class ForecastReader: its instance contents and class traits.
#include <cstdint>
#include <optional>
#include <string>

#include "classes.hpp"
#include "reader/forecast_reader.hpp"

namespace kestrelbay::py {

struct ForecastReaderState {
  kestrelbay::ForecastReader reader;
};

struct ForecastReaderClass {
  using Value = ForecastReaderState;
  static constexpr ClassId id = ClassId::ForecastReader;
  static constexpr const char* binding_name = "kestrelbay_py::PyForecastReader";
};

}  // namespace kestrelbay::py
