#include "forecast_reader_class.hpp"

namespace kestrelbay::py {

void describe_forecast_reader_class(ClassBuilder& builder) {
  builder.set_layout<ForecastReaderClass>();
  builder.set_doc(
      "A prepared per-entry window reader over dense forecasts of one type sharing one window "
      "timeline.");
}

}  // namespace kestrelbay::py
