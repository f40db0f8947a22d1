#pragma once
// The six Python series classes: each instance holds one core series value of
// its class, never changed after construction, so shared borrows for reading
// and copying always succeed.
#include "classes.hpp"
#include "types/time_series.hpp"

namespace kestrelbay::py {

#define KB_SERIES_CLASS(Name)                              \
  struct Name##Class {                                     \
    using Value = ::kestrelbay::Name;                      \
    static constexpr ClassId id = ClassId::Name;           \
    static constexpr const char* binding_name = nullptr;   \
  };
KB_SERIES_CLASS(SingleTimeSeries)
KB_SERIES_CLASS(NonSequentialTimeSeries)
KB_SERIES_CLASS(PersistentTimeSeries)
KB_SERIES_CLASS(Deterministic)
KB_SERIES_CLASS(Probabilistic)
KB_SERIES_CLASS(Scenarios)
#undef KB_SERIES_CLASS

// Object constructors: a new instance of the class of that name holding the
// value (moved in, with a fresh borrow flag). Nothing is checked or copied.
inline PyResult<Ref> new_single_time_series_object(SingleTimeSeries value) {
  return new_instance<SingleTimeSeriesClass>(std::move(value));
}
inline PyResult<Ref> new_non_sequential_time_series_object(NonSequentialTimeSeries value) {
  return new_instance<NonSequentialTimeSeriesClass>(std::move(value));
}
inline PyResult<Ref> new_persistent_time_series_object(PersistentTimeSeries value) {
  return new_instance<PersistentTimeSeriesClass>(std::move(value));
}
inline PyResult<Ref> new_deterministic_object(Deterministic value) {
  return new_instance<DeterministicClass>(std::move(value));
}
inline PyResult<Ref> new_probabilistic_object(Probabilistic value) {
  return new_instance<ProbabilisticClass>(std::move(value));
}
inline PyResult<Ref> new_scenarios_object(Scenarios value) {
  return new_instance<ScenariosClass>(std::move(value));
}

}  // namespace kestrelbay::py
