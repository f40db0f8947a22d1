// The three forecast classes: Deterministic, Probabilistic and Scenarios,
// windows of H = horizon / resolution steps issued every interval. Unlike the
// static series they are validated when built.
#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "arrow_convert.hpp"
#include "datetime_convert.hpp"
#include "exceptions.hpp"
#include "filter_convert.hpp"
#include "pycall.hpp"
#include "series_common.hpp"
#include "types/text.hpp"

namespace kestrelbay::py {

namespace {

using namespace series;
using D = DeterministicClass;
using Pr = ProbabilisticClass;
using S = ScenariosClass;

// ---------------------------------------------------------------------------
// Argument steps shared by the constructors and from_values, in the order
// they run: the initial timestamp and the window count first, then (after
// the class's own argument) the name, the options as text and the periods.

struct WindowHead {
  // Holds the instant together with the reference it was spelled in: create receives the instant,
  // and finish passes the reference on with the options.
  SpelledInstant start;
  std::uint64_t count = 0;
};

// The signature is a template argument so that arguments are looked up by name; the same code then
// works for parameter lists that place them differently. A bad timestamp is reported before a bad
// count.
template <const Signature& Sig>
PyResult<WindowHead> read_head(const Args& args) {
  SpelledInstant start = KB_TRY(args.convert(Sig["initial_timestamp"], extract_datetime));
  const std::uint64_t count = KB_TRY(args.get<std::uint64_t>(Sig["count"]));
  return WindowHead{std::move(start), count};
}

struct Tail {
  std::string name;
  // Still as unpacked from the call. read_values looks at the element type in here, and finish
  // later takes the whole set by move, so the values must be read first.
  SeriesKeywords keywords;
  Period resolution;
  Period horizon;
  Period interval;
};

// Runs after the class's own argument, if it has one. The first step that fails ends the call, so
// the order of these lines decides which error a caller with several bad arguments sees.
template <const Signature& Sig>
PyResult<Tail> read_tail(const Args& args) {
  Tail t;
  t.name = KB_TRY(args.get<std::string>(Sig["name"]));
  t.keywords = KB_TRY(unpack_series_keywords(args));
  t.resolution = KB_TRY(extract_period(args[Sig["resolution"]]));
  t.horizon = KB_TRY(extract_period(args[Sig["horizon"]]));
  t.interval = KB_TRY(extract_period(args[Sig["interval"]]));
  return t;
}

// Steps per window, computed before any other forecast check in from_values.
PyResult<std::uint64_t> steps_per_window(const Tail& t) {
  // A horizon of 24 hours at a resolution of one hour gives 24. from_values needs this number to
  // lay out its entries before there is an array for create to check, so a horizon and resolution
  // that give no step count are refused here.
  auto h = steps_in_span(t.horizon, t.resolution);
  if (!h) return fail_py(refused(std::move(h).error()));
  return *h;
}

// Passes the caller's element type along with the values, for the conversion to use. The tail is
// only read, which leaves its name and options for finish.
template <const Signature& Sig>
PyResult<DecodedValues> read_values(const Args& args, const Tail& t) {
  return encode_composite_values(args[Sig["values"]], t.keywords.element_type);
}

// The built record, a refusal of its validation as InvalidParameterError, and
// the options applied on top.
template <class V>
PyResult<V> finish(std::expected<V, std::string> built, SeriesKeywords keywords, const ElementType& default_type,
                   const SpelledInstant& start) {
  // A refused record returns before the options are converted, so a wrong shape or period is
  // reported ahead of a bad option.
  if (!built) return fail_py(refused(std::move(built).error()));
  // The default type is the array's scalar type in the constructors and the type implied by the
  // entries in from_values.
  SeriesFields fields = KB_TRY(convert_series_keywords(std::move(keywords), default_type, start.reference));
  std::move(fields).apply_to(*built);
  return std::move(*built);
}

// ---------------------------------------------------------------------------
// Deterministic.

constexpr Signature kDeterministicNew{
    "Deterministic",
    "__new__(initial_timestamp, resolution, horizon, interval, count, data, name, " KB_SERIES_KEYWORDS};

// Builds from a finished array: read the arguments, let create validate them, then let finish
// apply the options. The data is read after the whole tail, so a bad name, option or period is
// reported without converting the array.
PyResult<Ref> deterministic_new(PyTypeObject* cls, const Args& args) {
  const WindowHead h = KB_TRY(read_head<kDeterministicNew>(args));
  Tail t = KB_TRY(read_tail<kDeterministicNew>(args));
  TypedArray data = KB_TRY(extract_typed_array(args[kDeterministicNew["data"]]));
  // Taken before the array is moved into create, because the element type is needed again as the
  // default for the options.
  const ElementType scalar = ElementType::scalar(data.dtype());
  // The name and the options are moved out of different members of the tail, so it does not matter
  // in which order the compiler evaluates these arguments.
  Deterministic f = KB_TRY(finish(Deterministic::create(h.start.instant, t.resolution, t.horizon, t.interval,
                                                        h.count, std::move(data), std::move(t.name)),
                                  std::move(t.keywords), scalar, h.start));
  // Uses the class Python passed in, so calling the constructor of a subclass gives an instance of
  // that subclass.
  return new_instance_of<D>(cls, std::move(f));
}

constexpr Signature kDeterministicFromValues{
    "Deterministic",
    "from_values($cls, initial_timestamp, resolution, horizon, interval, count, values, name, " KB_SERIES_KEYWORDS};

// Builds from a flat run of entries, which has no shape of its own: the step count is derived
// first, the entries are encoded over the leading axes, and the resulting array goes through the
// same create and finish as in the constructor.
PyResult<Ref> deterministic_from_values(PyTypeObject*, const Args& args) {
  const WindowHead h = KB_TRY(read_head<kDeterministicFromValues>(args));
  Tail t = KB_TRY(read_tail<kDeterministicFromValues>(args));
  const DecodedValues values = KB_TRY(read_values<kDeterministicFromValues>(args, t));
  const std::uint64_t steps = KB_TRY(steps_per_window(t));
  // Steps come before windows, so the window index runs fastest. With 24 steps and 7 windows there
  // are 168 entries, and entry 10, counted from zero, is step 1 of window 3. The number of axes
  // must agree with kLeadingDims for this class, or decoded_values would split the array
  // differently.
  const std::array<std::uint64_t, 2> leading{steps, h.count};
  EncodedValues encoded = KB_TRY(encode_entries(values, leading));
  // The element type comes from the encoding, not from the array's dtype, since a composite entry
  // means more than the numbers that store it.
  Deterministic f =
      KB_TRY(finish(Deterministic::create(h.start.instant, t.resolution, t.horizon, t.interval, h.count,
                                          std::move(encoded.array), std::move(t.name)),
                    std::move(t.keywords), encoded.element_type, h.start));
  // Makes a plain Deterministic, as this helper takes no class to instantiate.
  return new_deterministic_object(std::move(f));
}

// ---------------------------------------------------------------------------
// Probabilistic.

constexpr Signature kProbabilisticNew{
    "Probabilistic",
    "__new__(initial_timestamp, resolution, horizon, interval, count, percentiles, data, name, " KB_SERIES_KEYWORDS};

// Follows deterministic_new with one more argument. The percentiles are read between head and
// tail, so a bad list is reported before a bad name or period, and are then moved into create,
// which receives them together with the data.
PyResult<Ref> probabilistic_new(PyTypeObject* cls, const Args& args) {
  const WindowHead h = KB_TRY(read_head<kProbabilisticNew>(args));
  std::vector<double> percentiles = KB_TRY(args.get<std::vector<double>>(kProbabilisticNew["percentiles"]));
  Tail t = KB_TRY(read_tail<kProbabilisticNew>(args));
  TypedArray data = KB_TRY(extract_typed_array(args[kProbabilisticNew["data"]]));
  const ElementType scalar = ElementType::scalar(data.dtype());
  Probabilistic f =
      KB_TRY(finish(Probabilistic::create(h.start.instant, t.resolution, t.horizon, t.interval, h.count,
                                          std::move(percentiles), std::move(data), std::move(t.name)),
                    std::move(t.keywords), scalar, h.start));
  return new_instance_of<Pr>(cls, std::move(f));
}

constexpr Signature kProbabilisticFromValues{
    "Probabilistic",
    "from_values($cls, initial_timestamp, resolution, horizon, interval, count, percentiles, values, "
    "name, " KB_SERIES_KEYWORDS};

// The length of the percentile list sets the first axis, so no separate count is asked for.
PyResult<Ref> probabilistic_from_values(PyTypeObject*, const Args& args) {
  const WindowHead h = KB_TRY(read_head<kProbabilisticFromValues>(args));
  std::vector<double> percentiles =
      KB_TRY(args.get<std::vector<double>>(kProbabilisticFromValues["percentiles"]));
  Tail t = KB_TRY(read_tail<kProbabilisticFromValues>(args));
  const DecodedValues values = KB_TRY(read_values<kProbabilisticFromValues>(args, t));
  const std::uint64_t steps = KB_TRY(steps_per_window(t));
  // The size is read here, before the vector is moved into create. Three percentiles, 24 steps and
  // 7 windows call for 504 entries: the first 168 belong to the first percentile, the next 168 to
  // the second.
  const std::array<std::uint64_t, 3> leading{percentiles.size(), steps, h.count};
  EncodedValues encoded = KB_TRY(encode_entries(values, leading));
  Probabilistic f =
      KB_TRY(finish(Probabilistic::create(h.start.instant, t.resolution, t.horizon, t.interval, h.count,
                                          std::move(percentiles), std::move(encoded.array), std::move(t.name)),
                    std::move(t.keywords), encoded.element_type, h.start));
  return new_probabilistic_object(std::move(f));
}

// ---------------------------------------------------------------------------
// Scenarios.

constexpr Signature kScenariosNew{
    "Scenarios",
    "__new__(initial_timestamp, resolution, horizon, interval, count, data, name, " KB_SERIES_KEYWORDS};

// Takes no scenario count from the caller, unlike from_values, because the array already shows it.
PyResult<Ref> scenarios_new(PyTypeObject* cls, const Args& args) {
  const WindowHead h = KB_TRY(read_head<kScenariosNew>(args));
  Tail t = KB_TRY(read_tail<kScenariosNew>(args));
  TypedArray data = KB_TRY(extract_typed_array(args[kScenariosNew["data"]]));
  // The scenario count is the array's own first extent.
  if (data.ndim() == 0) return fail_py(refused("Scenarios: data must have at least one axis"));
  // Valid only after the axis check above, and read before the array is moved away. An extent of
  // zero gets past that check and is handed to create as it is.
  const std::uint64_t scenario_count = data.shape()[0];
  const ElementType scalar = ElementType::scalar(data.dtype());
  Scenarios f = KB_TRY(finish(Scenarios::create(h.start.instant, t.resolution, t.horizon, t.interval, h.count,
                                                scenario_count, std::move(data), std::move(t.name)),
                              std::move(t.keywords), scalar, h.start));
  return new_instance_of<S>(cls, std::move(f));
}

constexpr Signature kScenariosFromValues{
    "Scenarios",
    "from_values($cls, initial_timestamp, resolution, horizon, interval, count, scenario_count, values, "
    "name, " KB_SERIES_KEYWORDS};

// The scenario count has to be an argument here: a flat run of entries does not show where one
// scenario ends and the next begins.
PyResult<Ref> scenarios_from_values(PyTypeObject*, const Args& args) {
  const WindowHead h = KB_TRY(read_head<kScenariosFromValues>(args));
  const std::uint64_t scenario_count =
      KB_TRY(args.get<std::uint64_t>(kScenariosFromValues["scenario_count"]));
  Tail t = KB_TRY(read_tail<kScenariosFromValues>(args));
  const DecodedValues values = KB_TRY(read_values<kScenariosFromValues>(args, t));
  const std::uint64_t steps = KB_TRY(steps_per_window(t));
  // Scenarios vary slowest and windows fastest. Five scenarios of 24 steps and 7 windows need 840
  // entries, and scenario 1 starts at entry 168.
  const std::array<std::uint64_t, 3> leading{scenario_count, steps, h.count};
  EncodedValues encoded = KB_TRY(encode_entries(values, leading));
  Scenarios f =
      KB_TRY(finish(Scenarios::create(h.start.instant, t.resolution, t.horizon, t.interval, h.count,
                                      scenario_count, std::move(encoded.array), std::move(t.name)),
                    std::move(t.keywords), encoded.element_type, h.start));
  return new_scenarios_object(std::move(f));
}

// ---------------------------------------------------------------------------
// Getters, len() and repr().

template <class C>
PyResult<Ref> get_initial_timestamp(Self<C> self) {
  // The stored reference goes along with the instant, so the datetime can be given in the spelling
  // the series was built with.
  return instant_to_py_datetime(self->initial_timestamp, self->time_reference);
}
// This getter and the two after it return text made from the stored period, not the object that
// was passed to the constructor.
template <class C>
PyResult<Ref> get_resolution(Self<C> self) {
  return period_value(self->resolution);
}
template <class C>
PyResult<Ref> get_horizon(Self<C> self) {
  return period_value(self->horizon);
}
template <class C>
PyResult<Ref> get_interval(Self<C> self) {
  return period_value(self->interval);
}
// Gives the stored number as a Python integer without the length limit that len() has.
template <class C>
PyResult<Ref> get_count(Self<C> self) {
  return to_py_uint(self->count);
}
// The same number as the count attribute, but a value past the index range raises OverflowError
// here.
template <class C>
PyResult<Py_ssize_t> length(Self<C> self) {
  return length_value(self->count);
}

PyResult<Ref> get_percentiles(Self<Pr> self) { return float_list(self->percentiles); }
PyResult<Ref> get_scenario_count(Self<S> self) { return to_py_uint(self->scenario_count); }

// "name=..., initial_timestamp=..., count=..., horizon=..., interval=...,
// resolution=..." — the opening fields every forecast repr shares.
PyResult<std::string> repr_head(const ForecastFields& f) {
  // Ends without a separator; each caller adds its own comma. Only the instant is passed for the
  // timestamp, so the reference is printed separately, by repr_shape_tail. Quoting the name can
  // fail, which is why this returns a result and the tail does not.
  return fmt::format("name={}, initial_timestamp={}, count={}, horizon={}, interval={}, resolution={}",
                     KB_TRY(quoted_name(f.name)), timestamp_message_text(f.initial_timestamp), f.count,
                     f.horizon.to_iso8601(), f.interval.to_iso8601(), f.resolution.to_iso8601());
}

// Prints the shape and not the values, which keeps the repr of a large forecast short.
std::string repr_shape_tail(const ForecastFields& f) {
  return fmt::format("shape={}, time_reference={}", format_shape(f.data.shape()),
                     time_reference_text(f.time_reference));
}

PyResult<Ref> deterministic_repr(Self<D> self) {
  return to_py_str(fmt::format("Deterministic({}, {})", KB_TRY(repr_head(self.value())),
                               repr_shape_tail(self.value())));
}

// The class's own field goes between the shared head and tail, as in percentiles=[0.1, 0.5, 0.9].
// The list is printed in full.
PyResult<Ref> probabilistic_repr(Self<Pr> self) {
  return to_py_str(fmt::format("Probabilistic({}, percentiles={}, {})", KB_TRY(repr_head(self.value())),
                               float_list_text(self->percentiles), repr_shape_tail(self.value())));
}

PyResult<Ref> scenarios_repr(Self<S> self) {
  return to_py_str(fmt::format("Scenarios({}, scenario_count={}, {})", KB_TRY(repr_head(self.value())),
                               self->scenario_count, repr_shape_tail(self.value())));
}

// Registers what the three forecasts share beyond the members of every series class. The repr is
// left to the describe functions because its text differs by class.
template <class C>
void add_forecast_members(ClassBuilder& b) {
  add_common_members<C>(b);
  b.add(attribute<C, Access::Shared, get_initial_timestamp<C>>("initial_timestamp",
                                                               "The issue time of the first window."));
  b.add(attribute<C, Access::Shared, get_resolution<C>>(
      "resolution", "The step between the rows of a window, as ISO 8601 text."));
  b.add(attribute<C, Access::Shared, get_horizon<C>>("horizon",
                                                     "The span one window covers, as ISO 8601 text."));
  b.add(attribute<C, Access::Shared, get_interval<C>>(
      "interval", "The distance between the issue times of consecutive windows, as ISO 8601 text."));
  b.add(attribute<C, Access::Shared, get_count<C>>("count", "The number of windows."));
  // Makes len() count windows, not the steps in a window or the elements of the array.
  b.add(len_slot<C, length<C>>());
}

// One text for the three from_values methods, so it speaks of leading axes without naming them;
// they differ by class.
constexpr const char* kFromValuesDoc =
    "Build a forecast from per-step composite values (cost curves, linear and quadratic\n"
    "functions, step functions, tuples), taken in row-major order over the leading axes;\n"
    "the element type is the one they imply.";

}  // namespace

// Layout and doc are set before the first member is added. The same signature constant feeds both
// the doc and the constructor slot, so the parameters shown to the user and those looked up in the
// call cannot drift apart.
void describe_deterministic_class(ClassBuilder& b) {
  b.set_layout<D>();
  b.set_doc(kDeterministicNew, "");
  b.add(new_slot<kDeterministicNew, deterministic_new>());
  add_forecast_members<D>(b);
  b.add(repr_slot<D, deterministic_repr>());
  b.add(class_method<kDeterministicFromValues, deterministic_from_values>(kFromValuesDoc));
  // Among the forecast classes described here, this one alone gets the Arrow windows method, which
  // is defined with the Arrow conversions.
  b.add(deterministic_to_arrow_windows_method());
}

// Adds the percentiles getter to the shared set. It is not a template like the other getters,
// since its field exists on this record and not on every forecast.
void describe_probabilistic_class(ClassBuilder& b) {
  b.set_layout<Pr>();
  b.set_doc(kProbabilisticNew, "");
  b.add(new_slot<kProbabilisticNew, probabilistic_new>());
  add_forecast_members<Pr>(b);
  b.add(attribute<Pr, Access::Shared, get_percentiles>("percentiles", "The percentiles, as a new list."));
  b.add(repr_slot<Pr, probabilistic_repr>());
  b.add(class_method<kProbabilisticFromValues, probabilistic_from_values>(kFromValuesDoc));
}

// The constructor and from_values have separate signatures because only the latter takes
// scenario_count.
void describe_scenarios_class(ClassBuilder& b) {
  b.set_layout<S>();
  b.set_doc(kScenariosNew, "");
  b.add(new_slot<kScenariosNew, scenarios_new>());
  add_forecast_members<S>(b);
  // Reads the count stored in the record, so it is available whichever of the two ways the series
  // was built.
  b.add(attribute<S, Access::Shared, get_scenario_count>("scenario_count", "The number of scenarios."));
  b.add(repr_slot<S, scenarios_repr>());
  b.add(class_method<kScenariosFromValues, scenarios_from_values>(kFromValuesDoc));
}

}  // namespace kestrelbay::py
