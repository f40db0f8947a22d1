/*
 * Exposes a ForecastReader held inside a Python instance: its timeline, its entries and the
 * windows last read into it. The functions here only look at the reader; Store.forecast_read fills
 * the slot buffers that entry_values then hands out as numpy arrays. An entry names a slot by
 * number, so a window lookup goes from entry index to entry to slot. Failures travel back as
 * PyResult values through KB_TRY, and the last function binds the others to the Python class.
 */
#include "forecast_reader_class.hpp"

#include <fmt/format.h>

#include "datetime_convert.hpp"
#include "exceptions.hpp"
#include "pycall.hpp"
#include "static_reader_class.hpp"
#include "store/windows.hpp"
#include "store_class.hpp"

namespace kestrelbay::py {

namespace {

using kestrelbay::ForecastReader;

// The initial timestamp is written without the time reference here, unlike in timeline(), and the
// entries appear as a count only.
PyResult<Ref> reader_repr(Self<ForecastReaderClass> self) {
  const ForecastReader& r = self->reader;
  return to_py_str(fmt::format(
      "ForecastReader(time_series_type={}, initial_timestamp={}, resolution={}, interval={}, count={}, entries={})",
      r.time_series_type.name(), timestamp_message_text(r.timeline.initial_timestamp),
      r.timeline.resolution.to_iso8601(), r.timeline.interval.to_iso8601(), r.timeline.count, r.entries.size()));
}

constexpr Signature kTimeline{"ForecastReader", "timeline($self)"};

PyResult<Ref> reader_timeline(Self<ForecastReaderClass> self) {
  const ForecastReader& r = self->reader;
  Ref dict = KB_TRY(checked(PyDict_New()));
  KB_TRY_VOID(dict_set_text(dict.get(), "initial_timestamp",
                            instant_to_reference_text(r.timeline.initial_timestamp, r.time_reference)));
  KB_TRY_VOID(dict_set_text(dict.get(), "resolution", r.timeline.resolution.to_iso8601()));
  KB_TRY_VOID(dict_set_text(dict.get(), "interval", r.timeline.interval.to_iso8601()));
  Ref count = KB_TRY(to_py_uint(r.timeline.count));
  KB_TRY_VOID(dict_set(dict.get(), "count", count.get()));
  KB_TRY_VOID(dict_set_text(dict.get(), "time_series_type", r.time_series_type.name()));
  // Stays empty when the reader has no time reference; the key is then set to None rather than
  // left out.
  std::optional<std::string> reference;
  if (r.time_reference) reference = r.time_reference->as_storage_string();
  KB_TRY_VOID(dict_set_optional_text(dict.get(), "time_reference", reference));
  return dict;
}

constexpr Signature kEntries{"ForecastReader", "entries($self)"};

PyResult<Ref> reader_entries(Self<ForecastReaderClass> self) {
  // Position i in this list is the index that entry_slot and entry_values take; the id is not.
  return list_of(self->reader.entries, [](const ReaderEntry& e) { return to_py_int(e.id); });
}

constexpr Signature kNumSlots{"ForecastReader", "num_slots($self)"};

// Five entries on slots 0, 0, 1, 1, 1 share two slots, so this gives 2.
PyResult<Ref> reader_num_slots(Self<ForecastReaderClass> self) { return to_py_uint(self->reader.slots.size()); }

// Sig is a reference template argument, so it must name an object with static storage, such as the
// constants here. Each caller passes its own, so that `index` is looked up in the right parameter
// list.
template <const Signature& Sig>
PyResult<const ReaderEntry*> entry_arg(const ForecastReader& r, const Args& args) {
  const std::uint64_t index = KB_TRY(args.get<std::uint64_t>(Sig["index"]));
  // Indexes start at zero: with 3 entries, 2 passes and 3 is refused.
  if (index >= r.entries.size()) {
    return fail_py(invalid_parameter_error(fmt::format("entry index {} out of range", index)));
  }
  // Points into the reader's own vector, so it must not outlive the instance or a change to its
  // entries.
  return &r.entries[static_cast<std::size_t>(index)];
}

constexpr Signature kEntrySlot{"ForecastReader", "entry_slot($self, index)"};

PyResult<Ref> reader_entry_slot(Self<ForecastReaderClass> self, const Args& args) {
  const ReaderEntry* entry = KB_TRY(entry_arg<kEntrySlot>(self->reader, args));
  return to_py_uint(entry->slot);
}

constexpr Signature kTimestamps{"ForecastReader", "timestamps($self)"};

PyResult<Ref> reader_timestamps(Self<ForecastReaderClass> self) {
  const ForecastReader& r = self->reader;
  std::vector<Timestamp> starts;
  starts.reserve(static_cast<std::size_t>(r.timeline.count));
  // Each start is computed from the initial timestamp and k, not from the previous start. With
  // count 3, a first start of 00:00 and a one-hour interval give 00:00, 01:00 and 02:00; count 0
  // gives an empty list.
  for (std::uint64_t k = 0; k < r.timeline.count; ++k) {
    // A built timeline's starts are representable: the count was checked
    // against the stored windows.
    const std::optional<Timestamp> t = add_steps_unsigned(r.timeline.interval, r.timeline.initial_timestamp, k);
    // One start that cannot be represented fails the whole call, so the caller never gets a
    // shortened list.
    if (!t) {
      return fail_py(invalid_parameter_error(
          fmt::format("timestamp at index {} on the {} grid is out of range", k, "forecast window")));
    }
    starts.push_back(*t);
  }
  return timestamps_to_py_list(starts, r.time_reference);
}

constexpr Signature kEntryValues{"ForecastReader", "entry_values($self, index)"};

PyResult<Ref> reader_entry_values(Self<ForecastReaderClass> self, const Args& args) {
  const ReaderEntry* entry = KB_TRY(entry_arg<kEntryValues>(self->reader, args));
  // Relies on the reader keeping each entry's slot below slots.size(); only the entry index is
  // checked on the way here.
  const WindowSlot& slot = self->reader.slots[entry->slot];
  // is_filled goes along with the buffer because nothing here checks whether the slot holds a
  // window yet.
  return buffer_to_numpy(slot.dtype, slot.window_shape, slot.window, slot.is_filled);
}

}  // namespace

// Each method asks for shared access, which fits because none of them changes the reader. Those
// taking an index are added with method, which passes Args; the rest use method_noargs.
void describe_forecast_reader_class(ClassBuilder& builder) {
  builder.set_layout<ForecastReaderClass>();
  builder.set_doc(
      "A prepared per-entry window reader over dense forecasts of one type sharing one window timeline.\n"
      "\n"
      "Build it with Store.build_forecast_reader, drive it with Store.forecast_read(reader,\n"
      "when) at window starts, and read entry i's window with entry_values(i).");
  builder.add(repr_slot<ForecastReaderClass, reader_repr>());
  builder.add(method_noargs<ForecastReaderClass, Access::Shared, kTimeline, reader_timeline>(
      "The window timeline: initial_timestamp, resolution, interval, count,\n"
      "time_series_type and time_reference."));
  builder.add(method_noargs<ForecastReaderClass, Access::Shared, kEntries, reader_entries>(
      "The association ids of the entries, in entry order."));
  builder.add(method_noargs<ForecastReaderClass, Access::Shared, kNumSlots, reader_num_slots>(
      "The number of distinct window slots the entries share."));
  builder.add(method<ForecastReaderClass, Access::Shared, kEntrySlot, reader_entry_slot>(
      "The slot that serves entry `index`; entries of one slot share one window."));
  builder.add(method_noargs<ForecastReaderClass, Access::Shared, kTimestamps, reader_timestamps>(
      "The start of every window as a datetime, in the axis time reference."));
  builder.add(method<ForecastReaderClass, Access::Shared, kEntryValues, reader_entry_values>(
      "Entry `index`'s window at the last read start, as a new numpy array in the stored\n"
      "dtype and the window shape."));
}

}  // namespace kestrelbay::py
