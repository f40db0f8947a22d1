/*
 * Presents a prepared columnar reader to Python: its timeline, its column groups and the values
 * last read into them. Every method looks at the reader held in the instance and converts a part
 * of it into text, dicts, lists or a numpy array; none of them advances it. Values depend on an
 * earlier read having filled a group's buffer and set its flag, while timeline and groups can be
 * asked for without one. Two helpers, for axis text and for buffers, have external linkage so that
 * other readers can share them.
 */
#include "static_reader_class.hpp"

#include <fmt/format.h>

#include "datetime_convert.hpp"
#include "exceptions.hpp"
#include "numpy_convert.hpp"
#include "pycall.hpp"
#include "store_class.hpp"

namespace kestrelbay::py {

std::string instant_to_reference_text(Timestamp instant, const std::optional<TimeReference>& reference) {
  // Only a known zoneless reference selects the wall clock; an absent reference falls through to
  // the UTC form.
  if (reference && reference->kind() == TimeReference::Kind::Zoneless) return wall_clock_text(instant);
  return catalog_timestamp_text(instant);
}

PyResult<Ref> buffer_to_numpy(Dtype dtype, std::vector<std::uint64_t> shape, const ByteBuffer& bytes, bool filled) {
  // The empty buffer is what turns a missing read into an error: three float64 columns need 24
  // bytes and get 0. The shape is passed unchanged in both cases.
  return stored_bytes_to_numpy(dtype, std::move(shape), filled ? bytes : ByteBuffer{});
}

namespace {

using kestrelbay::StaticReader;

// A timeline without a first instant yields a default Timestamp, so repr and grid still answer
// instead of failing.
Timestamp first_instant(const StaticReader& reader) { return reader.timeline.first_instant().value_or(Timestamp()); }

std::optional<std::string> resolution_text(const StaticReader& reader) {
  // Explicit timestamp vectors have no grid and give a null pointer here; the missing text becomes
  // "None" in the repr and None in the dict.
  if (const auto* g = reader.timeline.grid()) return g->resolution.to_iso8601();
  return std::nullopt;
}

PyResult<Ref> reader_repr(Self<StaticReaderClass> self) {
  const StaticReader& r = self->reader;
  return to_py_str(fmt::format("StaticReader({}, initial_timestamp={}, resolution={}, length={}, groups={}, columns={})",
                               r.time_series_type().name(), timestamp_message_text(first_instant(r)),
                               resolution_text(r).value_or("None"), r.timeline.length(), r.groups.size(),
                               r.column_count()));
}

constexpr Signature kGrid{"StaticReader", "grid($self)"};

PyResult<Ref> reader_grid(Self<StaticReaderClass> self) {
  const StaticReader& r = self->reader;
  Ref dict = KB_TRY(checked(PyDict_New()));
  KB_TRY_VOID(dict_set_text(dict.get(), "time_series_type", r.time_series_type().name()));
  KB_TRY_VOID(dict_set_text(dict.get(), "initial_timestamp", instant_to_reference_text(first_instant(r), r.time_reference)));
  KB_TRY_VOID(dict_set_optional_text(dict.get(), "resolution", resolution_text(r)));
  Ref length = KB_TRY(to_py_uint(r.timeline.length()));
  KB_TRY_VOID(dict_set(dict.get(), "length", length.get()));
  std::optional<std::string> reference;
  // A reader without a time reference leaves this empty, and the optional setter is still called
  // for the key.
  if (r.time_reference) reference = r.time_reference->as_storage_string();
  KB_TRY_VOID(dict_set_optional_text(dict.get(), "time_reference", reference));
  return dict;
}

constexpr Signature kGroups{"StaticReader", "groups($self)"};

PyResult<Ref> reader_groups(Self<StaticReaderClass> self) {
  return list_of(self->reader.groups, [](const ColumnGroup& g) -> PyResult<Ref> {
    Ref dict = KB_TRY(checked(PyDict_New()));
    KB_TRY_VOID(dict_set_text(dict.get(), "dtype", g.dtype.name()));
    KB_TRY_VOID(dict_set_text(dict.get(), "element_type", g.element_type.to_string()));
    KB_TRY_VOID(dict_set_element_shape(dict.get(), g.element_shape));
    // The ids keep the order of the group, since group_values lays out its rows in that same
    // order.
    Ref ids = KB_TRY(list_of(g.ids, [](std::int64_t id) { return to_py_int(id); }));
    KB_TRY_VOID(dict_set(dict.get(), "ids", ids.get()));
    return dict;
  });
}

constexpr Signature kTimestamps{"StaticReader", "timestamps($self)"};

PyResult<Ref> reader_timestamps(Self<StaticReaderClass> self) {
  const StaticReader& r = self->reader;
  std::vector<Timestamp> steps;
  steps.reserve(static_cast<std::size_t>(r.timeline.length()));
  // Asks the timeline for each step by index, so grids and explicit vectors take the same path; a
  // step that fails ends the call.
  for (std::uint64_t i = 0; i < r.timeline.length(); ++i) steps.push_back(KB_TRY_CORE(r.timeline.timestamp_at(i)));
  return timestamps_to_py_list(steps, r.time_reference);
}

constexpr Signature kGroupValues{"StaticReader", "group_values($self, index)"};

PyResult<Ref> reader_group_values(Self<StaticReaderClass> self, const Args& args) {
  const std::uint64_t index = KB_TRY(args.get<std::uint64_t>(kGroupValues["index"]));
  const StaticReader& r = self->reader;
  // The index is unsigned, so one comparison covers the range: with two groups, 0 and 1 pass and 2
  // is refused.
  if (index >= r.groups.size()) {
    return fail_py(invalid_parameter_error(fmt::format("group index {} out of range", index)));
  }
  const ColumnGroup& g = r.groups[static_cast<std::size_t>(index)];
  // The braces make a vector of one element holding the column count; parentheses would make that
  // many zeros. Five ids and element shape {3} end up as {5, 3}, scalar elements as {5}.
  std::vector<std::uint64_t> shape{g.ids.size()};
  shape.insert(shape.end(), g.element_shape.begin(), g.element_shape.end());
  return buffer_to_numpy(g.dtype, std::move(shape), g.values, g.is_read);
}

}  // namespace

// No constructor slot is added, so the class offers Python no way here to build a reader directly.
void describe_static_reader_class(ClassBuilder& builder) {
  builder.set_layout<StaticReaderClass>();
  builder.set_doc(
      "A prepared columnar reader over the static series sharing one timeline: the grid of one\n"
      "resolution for SingleTimeSeries, the one explicit timestamp vector for\n"
      "NonSequentialTimeSeries, the union of breakpoints for PersistentTimeSeries.\n"
      "\n"
      "Build it with Store.build_static_reader, drive it with Store.static_read(reader, when),\n"
      "and read each group's values at that instant with group_values(i).");
  builder.add(repr_slot<StaticReaderClass, reader_repr>());
  builder.add(method_noargs<StaticReaderClass, Access::Shared, kGrid, reader_grid>(
      "The timeline: time_series_type, initial_timestamp, resolution (None for the vector\n"
      "kinds), length and time_reference."));
  builder.add(method_noargs<StaticReaderClass, Access::Shared, kGroups, reader_groups>(
      "One dict per column group: dtype, element_type, element_shape and ids (row c of\n"
      "group_values is column ids[c])."));
  builder.add(method_noargs<StaticReaderClass, Access::Shared, kTimestamps, reader_timestamps>(
      "Every step of the timeline as a datetime, in the axis time reference."));
  builder.add(method<StaticReaderClass, Access::Shared, kGroupValues, reader_group_values>(
      "The values of group `index` at the last read instant, as a new numpy array of shape\n"
      "(columns, *element_shape) in the stored dtype."));
}

}  // namespace kestrelbay::py
