// SingleTimeSeries: values on a regular grid from an initial timestamp.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "arrow_convert.hpp"
#include "datetime_convert.hpp"
#include "exceptions.hpp"
#include "filter_convert.hpp"
#include "series_common.hpp"
#include "types/text.hpp"

namespace kestrelbay::py {

namespace {

using C = SingleTimeSeriesClass;
using namespace series;

// ---------------------------------------------------------------------------
// Construction.

constexpr Signature kNew{"SingleTimeSeries",
                         "__new__(initial_timestamp, resolution, data, name, " KB_SERIES_KEYWORDS};

// Sets the fields one by one instead of going through a core factory as from_timestamps does.
// Conversion order is start, name, keywords, resolution, data, which differs from the signature
// and decides which of several bad arguments is reported.
PyResult<Ref> construct(PyTypeObject* cls, const Args& args) {
  const SpelledInstant start = KB_TRY(args.convert(kNew["initial_timestamp"], extract_datetime));
  std::string name = KB_TRY(args.get<std::string>(kNew["name"]));
  SeriesKeywords keywords = KB_TRY(unpack_series_keywords(args));
  const Period resolution = KB_TRY(extract_period(args[kNew["resolution"]]));
  TypedArray data = KB_TRY(extract_typed_array(args[kNew["data"]]));
  // The time reference of the whole series is the spelling of the initial timestamp. The dtype is
  // read here while `data` still owns its array.
  SeriesFields fields = KB_TRY(convert_series_keywords(std::move(keywords), ElementType::scalar(data.dtype()),
                                                       start.reference));
  SingleTimeSeries series;
  series.name = std::move(name);
  series.initial_timestamp = start.instant;
  series.resolution = resolution;
  // The length comes from the array and not from the caller, so the two agree: shape (24, 3) gives
  // 24 steps. It has to be read before the next line moves the array.
  series.length = first_extent(data);
  series.data = std::move(data);
  // Applied last, once the series has its own fields; the fields are consumed by the call.
  std::move(fields).apply_to(series);
  return new_instance_of<C>(cls, std::move(series));
}

constexpr Signature kFromValues{"SingleTimeSeries",
                                "from_values($cls, initial_timestamp, resolution, values, name, " KB_SERIES_KEYWORDS};

// Follows the constructor, except that the array is encoded from Python values and the element
// type comes from that encoding instead of from a dtype.
PyResult<Ref> from_values(PyTypeObject*, const Args& args) {
  const SpelledInstant start = KB_TRY(args.convert(kFromValues["initial_timestamp"], extract_datetime));
  std::string name = KB_TRY(args.get<std::string>(kFromValues["name"]));
  SeriesKeywords keywords = KB_TRY(unpack_series_keywords(args));
  const Period resolution = KB_TRY(extract_period(args[kFromValues["resolution"]]));
  // Needs the requested element type out of `keywords`, so it precedes the move of the keywords
  // further down.
  const DecodedValues values =
      KB_TRY(encode_composite_values(args[kFromValues["values"]], keywords.element_type));
  const std::array<std::uint64_t, 1> leading{decoded_count(values)};
  EncodedValues encoded = KB_TRY(encode_entries(values, leading));
  SeriesFields fields =
      KB_TRY(convert_series_keywords(std::move(keywords), encoded.element_type, start.reference));
  SingleTimeSeries series;
  series.name = std::move(name);
  series.initial_timestamp = start.instant;
  series.resolution = resolution;
  // Reuses the extent given to encode_entries, so the length equals the outer dimension of the
  // encoded array; five values give 5 in both places.
  series.length = leading[0];
  series.data = std::move(encoded.array);
  std::move(fields).apply_to(series);
  return new_single_time_series_object(std::move(series));
}

constexpr Signature kFromTimestamps{"SingleTimeSeries",
                                    "from_timestamps($cls, timestamps, data, name, " KB_SERIES_KEYWORDS};

// Initial timestamp, resolution and length are not set here: they come with the series that the
// core builds from the instants. Only the optional fields are added afterwards.
PyResult<Ref> from_timestamps(PyTypeObject*, const Args& args) {
  const std::vector<SpelledInstant> stamps =
      KB_TRY(args.convert(kFromTimestamps["timestamps"], extract_datetime_sequence));
  std::string name = KB_TRY(args.get<std::string>(kFromTimestamps["name"]));
  SeriesKeywords keywords = KB_TRY(unpack_series_keywords(args));
  // Checked before the data is read, so stamps of mixed spelling are reported ahead of data that
  // cannot be converted.
  std::optional<TimeReference> spelling = KB_TRY(check_uniform_spelling(stamps));
  TypedArray data = KB_TRY(extract_typed_array(args[kFromTimestamps["data"]]));
  std::vector<Timestamp> instants;
  instants.reserve(stamps.size());
  for (const SpelledInstant& s : stamps) instants.push_back(s.instant);
  // The dtype has to be taken before the array is moved into the core call on the next line.
  const ElementType scalar = ElementType::scalar(data.dtype());
  auto built = SingleTimeSeries::from_timestamps(instants, std::move(data), std::move(name));
  if (!built) return fail_py(refused(std::move(built).error()));
  // Comes after the core call, so a timeline that fits no grid is refused before any keyword value
  // that fails to convert here.
  SeriesFields fields = KB_TRY(convert_series_keywords(std::move(keywords), scalar, std::move(spelling)));
  std::move(fields).apply_to(*built);
  return new_single_time_series_object(std::move(*built));
}

// ---------------------------------------------------------------------------
// Getters.

PyResult<Ref> get_initial_timestamp(Self<C> self) {
  // The instant alone does not say how it was written; the time reference restores the spelling of
  // the series.
  return instant_to_py_datetime(self->initial_timestamp, self->time_reference);
}
PyResult<Ref> get_resolution(Self<C> self) { return period_value(self->resolution); }
PyResult<Ref> get_length(Self<C> self) { return to_py_uint(self->length); }

// Every step counted from the initial timestamp, so a month grid that clamps
// the day in a short month returns to the original day afterwards.
PyResult<Ref> get_timestamps(Self<C> self) {
  const SingleTimeSeries& s = self.value();
  std::vector<Timestamp> instants;
  // The reservation is capped at 1,048,576 entries, so a very long grid does not claim all its
  // memory before the first step is known to be computable. With 2,000,000 steps the vector starts
  // at the cap and grows from there.
  instants.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(s.length, 1u << 20)));
  // One step that cannot be computed ends the getter with its error; no partial list is returned.
  for (std::uint64_t i = 0; i < s.length; ++i) instants.push_back(KB_TRY(grid_step_instant(s, i)));
  return timestamps_to_py_list(instants, s.time_reference);
}

PyResult<Py_ssize_t> length(Self<C> self) { return length_value(self->length); }

PyResult<Ref> repr(Self<C> self) {
  const SingleTimeSeries& s = self.value();
  // The initial timestamp is formatted without the time reference, which is why the reference is
  // printed as a field of its own. A name that cannot be quoted makes the whole repr fail.
  return to_py_str(fmt::format(
      "SingleTimeSeries(name={}, initial_timestamp={}, length={}, resolution={}, shape={}, "
      "time_reference={})",
      KB_TRY(quoted_name(s.name)), timestamp_message_text(s.initial_timestamp), s.length,
      s.resolution.to_iso8601(), format_shape(s.data.shape()), time_reference_text(s.time_reference)));
}

}  // namespace

// from_values and from_timestamps are registered as class methods beside the constructor, giving
// three ways to build a series; Arrow import and export are added at the end.
void describe_single_time_series_class(ClassBuilder& b) {
  b.set_layout<C>();
  b.set_doc(kNew, "");
  b.add(new_slot<kNew, construct>());
  add_common_members<C>(b);
  b.add(attribute<C, Access::Shared, get_initial_timestamp>("initial_timestamp",
                                                            "The instant of the first grid step."));
  b.add(attribute<C, Access::Shared, get_resolution>("resolution", "The grid step, as ISO 8601 text."));
  b.add(attribute<C, Access::Shared, get_length>("length", "The number of grid steps."));
  b.add(attribute<C, Access::Shared, get_timestamps>("timestamps",
                                                     "The instant of every grid step, as a new list."));
  b.add(len_slot<C, length>());
  b.add(repr_slot<C, repr>());
  b.add(class_method<kFromValues, from_values>(
      "Build a series from per-timestep composite values (cost curves, linear and quadratic\n"
      "functions, step functions, tuples); the element type is the one they imply."));
  b.add(class_method<kFromTimestamps, from_timestamps>(
      "Build a series from its timeline: the resolution is inferred, and every instant must\n"
      "lie on that grid."));
  b.add(single_time_series_from_arrow_method());
  b.add(single_time_series_to_arrow_method());
}

}  // namespace kestrelbay::py
