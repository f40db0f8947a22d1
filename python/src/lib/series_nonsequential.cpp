// NonSequentialTimeSeries (values at explicit timestamps) and
// PersistentTimeSeries (a step function of breakpoints): one construction
// procedure for both, and the lookups of the step function.
#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow_convert.hpp"
#include "datetime_convert.hpp"
#include "exceptions.hpp"
#include "series_common.hpp"
#include "types/text.hpp"

namespace kestrelbay::py {

namespace {

using namespace series;

// Keeps the order of the input, so entry i of the result still belongs to row i of the data. The
// spelling of each stamp is dropped here; it survives only as the one time reference that
// check_uniform_spelling derives from the same list.
std::vector<Timestamp> instants_of(const std::vector<SpelledInstant>& stamps) {
  std::vector<Timestamp> out;
  out.reserve(stamps.size());
  for (const SpelledInstant& s : stamps) out.push_back(s.instant);
  return out;
}

// The core constructor of each class (PersistentTimeSeries takes over the
// checks of NonSequentialTimeSeries).
template <class C>
auto create_value(std::vector<Timestamp> instants, TypedArray data, std::string name) {
  // All three arguments are moved on, so a caller has to read whatever it still needs from the
  // array, such as its dtype, before calling. The result can be a refusal, which both callers test
  // before they touch the value.
  return C::Value::create(std::move(instants), std::move(data), std::move(name));
}

// The literal stops after `name, `, so the keyword macro has to bring the rest of the parameter
// list. One instance exists per class, which puts the right class name into the signature.
template <class C>
inline constexpr Signature kNew{kClassName<C>, "__new__(timestamps, data, name, " KB_SERIES_KEYWORDS};

// Arguments are converted in the order timestamps, name, keywords, data, and the first failure
// ends the call. With a bad name and bad data, the caller therefore hears about the name.
template <class C>
PyResult<Ref> construct(PyTypeObject* cls, const Args& args) {
  const std::vector<SpelledInstant> stamps =
      KB_TRY(args.convert(kNew<C>["timestamps"], extract_datetime_sequence));
  std::string name = KB_TRY(args.get<std::string>(kNew<C>["name"]));
  SeriesKeywords keywords = KB_TRY(unpack_series_keywords(args));
  TypedArray data = KB_TRY(extract_typed_array(args[kNew<C>["data"]]));
  std::optional<TimeReference> spelling = KB_TRY(check_uniform_spelling(stamps));
  // Read before the next statement moves the array away; the element type is needed again when the
  // keywords are converted.
  const ElementType scalar = ElementType::scalar(data.dtype());
  auto built = create_value<C>(instants_of(stamps), std::move(data), std::move(name));
  if (!built) return fail_py(refused(std::move(built).error()));
  // Runs after the core has accepted timestamps and data, so a refusal of those is reported ahead
  // of a keyword that fails to convert here.
  SeriesFields fields = KB_TRY(convert_series_keywords(std::move(keywords), scalar, std::move(spelling)));
  std::move(fields).apply_to(*built);
  // Passing `cls` on lets a call through a subclass determine the type of the new object.
  // from_values has no such argument in its call and leaves its class parameter unused.
  return new_instance_of<C>(cls, std::move(*built));
}

template <class C>
inline constexpr Signature kFromValues{kClassName<C>,
                                       "from_values($cls, timestamps, values, name, " KB_SERIES_KEYWORDS};

// Unlike the constructor, the spelling is checked before the values are read.
template <class C>
PyResult<Ref> from_values(PyTypeObject*, const Args& args) {
  const std::vector<SpelledInstant> stamps =
      KB_TRY(args.convert(kFromValues<C>["timestamps"], extract_datetime_sequence));
  std::string name = KB_TRY(args.get<std::string>(kFromValues<C>["name"]));
  SeriesKeywords keywords = KB_TRY(unpack_series_keywords(args));
  std::optional<TimeReference> spelling = KB_TRY(check_uniform_spelling(stamps));
  // Reads `keywords.element_type`, so it has to come before the keywords are moved into
  // convert_series_keywords.
  const DecodedValues values =
      KB_TRY(encode_composite_values(args[kFromValues<C>["values"]], keywords.element_type));
  // The leading extent is the number of decoded values: three values give {3}, which
  // encode_entries takes as the outer dimension of the array.
  const std::array<std::uint64_t, 1> leading{decoded_count(values)};
  EncodedValues encoded = KB_TRY(encode_entries(values, leading));
  // Moves only the array out of `encoded`; its element type is a separate member and is still
  // valid for the keyword conversion below.
  auto built = create_value<C>(instants_of(stamps), std::move(encoded.array), std::move(name));
  if (!built) return fail_py(refused(std::move(built).error()));
  SeriesFields fields =
      KB_TRY(convert_series_keywords(std::move(keywords), encoded.element_type, std::move(spelling)));
  std::move(fields).apply_to(*built);
  return new_instance<C>(std::move(*built));
}

template <class C>
PyResult<Ref> get_length(Self<C> self) {
  return to_py_uint(self->length);
}
template <class C>
PyResult<Ref> get_timestamps(Self<C> self) {
  // The stored instants carry no spelling, so the time reference of the series goes along to
  // decide how the datetimes are written.
  return timestamps_to_py_list(self->timestamps, self->time_reference);
}
template <class C>
PyResult<Py_ssize_t> length(Self<C> self) {
  // len() works with a signed Py_ssize_t, hence the separate conversion; the `length` attribute
  // turns the unsigned count straight into a Python int.
  return length_value(self->length);
}

template <class C>
PyResult<Ref> repr(Self<C> self) {
  const auto& s = self.value();
  return to_py_str(fmt::format("{}(name={}, length={}, shape={}, time_reference={})", kClassName<C>,
                               KB_TRY(quoted_name(s.name)), s.length, format_shape(s.data.shape()),
                               time_reference_text(s.time_reference)));
}

template <class C>
void add_explicit_members(ClassBuilder& b, std::string_view doc) {
  b.set_layout<C>();
  b.set_doc(kNew<C>, doc);
  b.add(new_slot<kNew<C>, construct<C>>());
  add_common_members<C>(b);
  b.add(attribute<C, Access::Shared, get_length<C>>("length", "The number of timestamps."));
  b.add(attribute<C, Access::Shared, get_timestamps<C>>("timestamps", "The timestamps, as a new list."));
  b.add(len_slot<C, length<C>>());
  b.add(repr_slot<C, repr<C>>());
  b.add(class_method<kFromValues<C>, from_values<C>>(
      "Build a series from per-timestamp composite values (cost curves, linear and quadratic\n"
      "functions, step functions, tuples); the element type is the one they imply."));
}

// ---------------------------------------------------------------------------
// Step-function lookups.

using P = PersistentTimeSeriesClass;

// The index of the breakpoint in force at `at`, after the spelling of `at`
// has been checked against the series' time reference.
template <const Signature& Sig>
PyResult<std::uint64_t> governing_index(Self<P> self, const Args& args) {
  // `Sig` is the signature of the calling method, so the parameter `at` is looked up where that
  // method declares it.
  const SpelledInstant at = KB_TRY(args.convert(Sig["at"], extract_datetime));
  // A zoneless datetime counts as a naive bound and every other kind as an aware one.
  const QueryBounds bounds =
      at.reference.kind() == TimeReference::Kind::Zoneless ? QueryBounds::Naive : QueryBounds::Aware;
  // index_at sees only the bare instant, so a mismatch between the spelling of `at` and that of
  // the series has to be caught before the lookup.
  KB_TRY_CORE_VOID(TimeReference::check_query_bounds(bounds, self->time_reference, "this series"));
  auto index = self->index_at(at.instant);
  if (!index) return fail_py(refused(std::move(index).error()));
  return *index;
}

constexpr Signature kIndexAt{"PersistentTimeSeries", "index_at($self, at)"};
constexpr Signature kValueAt{"PersistentTimeSeries", "value_at($self, at)"};
constexpr Signature kBreakpointAt{"PersistentTimeSeries", "breakpoint_at($self, at)"};

PyResult<Ref> index_at(Self<P> self, const Args& args) {
  return to_py_uint(KB_TRY(governing_index<kIndexAt>(self, args)));
}

PyResult<Ref> value_at(Self<P> self, const Args& args) {
  const std::uint64_t i = KB_TRY(governing_index<kValueAt>(self, args));
  auto row = self->data.row(i);
  if (!row) return fail_py(refused(std::move(row).error()));
  // Taken before the row is moved into the numpy conversion. With data of shape (4,) a row has no
  // dimensions and the result is a numpy scalar; with shape (4, 2) it is an array of shape (2,).
  const bool scalar = row->ndim() == 0;
  Ref array = KB_TRY(typed_array_to_numpy(std::move(*row)));
  if (!scalar) return array;
  // A scalar element: indexing with () gives the numpy scalar of the dtype.
  Ref empty = KB_TRY(checked(PyTuple_New(0)));
  return checked(PyObject_GetItem(array.get(), empty.get()));
}

PyResult<Ref> breakpoint_at(Self<P> self, const Args& args) {
  const std::uint64_t i = KB_TRY(governing_index<kBreakpointAt>(self, args));
  // The index is used without a range check of its own and relies on index_at answering with the
  // position of an existing breakpoint.
  return instant_to_py_datetime(self->timestamps[static_cast<std::size_t>(i)], self->time_reference);
}

}  // namespace

void describe_non_sequential_time_series_class(ClassBuilder& b) {
  add_explicit_members<NonSequentialTimeSeriesClass>(b, "");
  b.add(non_sequential_time_series_from_arrow_method());
  b.add(non_sequential_time_series_to_arrow_method());
}

void describe_persistent_time_series_class(ClassBuilder& b) {
  add_explicit_members<P>(
      b, "A sparse step function: breakpoints plus one value each, holding the last value until the next "
         "breakpoint.");
  b.add(persistent_time_series_from_arrow_method());
  b.add(persistent_time_series_to_arrow_method());
  b.add(method<P, Access::Shared, kIndexAt, index_at>(
      "The index of the breakpoint whose value is in force at `at`."));
  b.add(method<P, Access::Shared, kValueAt, value_at>(
      "The value in force at `at`, as indexing `data` with its breakpoint's index gives it\n"
      "(a copy)."));
  b.add(method<P, Access::Shared, kBreakpointAt, breakpoint_at>(
      "The breakpoint from which the value in force at `at` holds."));
}

}  // namespace kestrelbay::py
