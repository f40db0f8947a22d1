// Forecast derivation and parameters: re-describing stored SingleTimeSeries
// as DeterministicSingleTimeSeries views of their arrays, and the window
// layout of one stored forecast.
#include "enums.hpp"
#include "filter_convert.hpp"
#include "pycall.hpp"
#include "store_class.hpp"

namespace kestrelbay::py {

namespace {

// Horizon and interval are required and may be given by position. The star makes the two narrowing
// arguments keyword-only, so a third positional value is not mistaken for an owner category.
constexpr Signature kTransform{
    "Store", "transform_single_time_series($self, horizon, interval, *, owner_category=None, resolution=None)"};

// All four arguments are converted before the engine is opened, so a bad value never leads to a
// partly done derivation. When several are wrong, the owner category is reported first, then
// horizon, interval and resolution.
PyResult<Ref> transform_single_time_series(Self<StoreClass> self, const Args& args) {
  const std::optional<OwnerCategory> owner_category =
      KB_TRY(optional_owner_category_arg(args, kTransform["owner_category"]));
  const Period horizon = KB_TRY(extract_period(args[kTransform["horizon"]]));
  const Period interval = KB_TRY(extract_period(args[kTransform["interval"]]));
  // Left empty when the argument is absent, which the engine takes as every resolution and not as
  // a failed conversion.
  std::optional<Period> resolution;
  if (args.present(kTransform["resolution"])) {
    resolution = KB_TRY(extract_period(args[kTransform["resolution"]]));
  }
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  // The number counts newly filed forecasts, not matching series: if five series match and two
  // already have this horizon and interval, the result is 3.
  return to_py_uint(
      KB_TRY_CORE(store.transform_single_time_series(horizon, interval, owner_category, resolution)));
}

constexpr Signature kForecastParameters{"Store",
                                        "get_forecast_parameters($self, *, resolution=None, interval=None)"};

// Both arguments only narrow the choice of forecast, so each stays an empty optional unless it was
// given.
PyResult<Ref> get_forecast_parameters(Self<StoreClass> self, const Args& args) {
  std::optional<Period> resolution;
  if (args.present(kForecastParameters["resolution"])) {
    resolution = KB_TRY(extract_period(args[kForecastParameters["resolution"]]));
  }
  std::optional<Period> interval;
  if (args.present(kForecastParameters["interval"])) {
    interval = KB_TRY(extract_period(args[kForecastParameters["interval"]]));
  }
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  const ForecastParameters p = KB_TRY_CORE(store.get_forecast_parameters(resolution, interval));
  // All five keys are set even when no forecast matches; their values are None then, so callers
  // test a value and not the presence of a key.
  Ref dict = KB_TRY(checked(PyDict_New()));
  KB_TRY_VOID(dict_set_optional_period(dict.get(), "horizon", p.horizon));
  KB_TRY_VOID(dict_set_optional_period(dict.get(), "interval", p.interval));
  KB_TRY_VOID(dict_set_optional_u64(dict.get(), "count", p.count));
  KB_TRY_VOID(dict_set_optional_period(dict.get(), "resolution", p.resolution));
  KB_TRY_VOID(dict_set_optional_instant(dict.get(), "initial_timestamp", p.initial_timestamp));
  return dict;
}

}  // namespace

// Deriving files new rows and so needs the exclusive borrow; reading the parameters changes
// nothing and takes the shared one.
void add_store_forecast_members(ClassBuilder& b) {
  b.add(method<StoreClass, Access::Exclusive, kTransform, transform_single_time_series>(
      "Derive a DeterministicSingleTimeSeries with the given horizon and interval from\n"
      "every stored SingleTimeSeries (of one owner category, at one resolution), sharing\n"
      "their arrays; all or nothing. Returns the number of forecasts filed; series\n"
      "already derived with the same horizon and interval are skipped."));
  b.add(method<StoreClass, Access::Shared, kForecastParameters, get_forecast_parameters>(
      "The horizon, interval, window count, resolution and initial timestamp of one\n"
      "stored forecast (of the given resolution and interval); every value None when no\n"
      "forecast matches."));
}

}  // namespace kestrelbay::py
