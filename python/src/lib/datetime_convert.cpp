/*
 * Converts between Python datetimes and UTC instants paired with the way they were spelled.
 * Inbound, extract_datetime checks the type, works out the spelling from utcoffset and tzinfo,
 * moves the value to UTC and reads its fields into a Timestamp. Outbound, render builds a UTC
 * datetime and then shifts, converts or strips it to match the TimeReference; the single and list
 * forms both go through it. The one shared state is the cached timezone.utc object, whose identity
 * extract_datetime uses to recognise UTC.
 */
#include "datetime_convert.hpp"

#include <fmt/format.h>

#include <cmath>

#include "exceptions.hpp"
#include "types/text.hpp"
#include "types/time_series.hpp"

namespace kestrelbay::py {

namespace {

PyResult<Ref> import_attr(const char* module, const char* name) {
  Ref mod = KB_TRY(checked(PyImport_ImportModule(module)));
  return checked(PyObject_GetAttrString(mod.get(), name));
}

PyResult<Ref> call_method_no_args(PyObject* object, const char* name) {
  Ref method = KB_TRY(checked(PyObject_GetAttrString(object, name)));
  return checked(PyObject_CallNoArgs(method.get()));
}

PyResult<Ref> call_method_with_object(PyObject* object, const char* name, PyObject* argument) {
  Ref method = KB_TRY(checked(PyObject_GetAttrString(object, name)));
  return checked(PyObject_CallFunctionObjArgs(method.get(), argument, nullptr));
}

// `object.replace(tzinfo=tzinfo)`.
PyResult<Ref> replace_tzinfo(PyObject* object, PyObject* tzinfo) {
  Ref method = KB_TRY(checked(PyObject_GetAttrString(object, "replace")));
  Ref args = KB_TRY(checked(PyTuple_New(0)));
  Ref kwargs = KB_TRY(checked(PyDict_New()));
  KB_TRY_VOID(checked_status(PyDict_SetItemString(kwargs.get(), "tzinfo", tzinfo)));
  return checked(PyObject_Call(method.get(), args.get(), kwargs.get()));
}

PyResult<long> int_attr(PyObject* object, const char* name) {
  Ref value = KB_TRY(checked(PyObject_GetAttrString(object, name)));
  const long v = PyLong_AsLong(value.get());
  // -1 is both a legal value and PyLong_AsLong's error return, so only a pending exception tells
  // them apart.
  if (v == -1 && PyErr_Occurred() != nullptr) return fail_py(PyError::fetch());
  return v;
}

// The instant named by the fields of a datetime already in UTC (or a naive one
// read as UTC).
PyResult<Timestamp> instant_from_fields(PyObject* dt) {
  const long year = KB_TRY(int_attr(dt, "year"));
  const long month = KB_TRY(int_attr(dt, "month"));
  const long day = KB_TRY(int_attr(dt, "day"));
  const long hour = KB_TRY(int_attr(dt, "hour"));
  const long minute = KB_TRY(int_attr(dt, "minute"));
  const long second = KB_TRY(int_attr(dt, "second"));
  const long micro = KB_TRY(int_attr(dt, "microsecond"));
  // A negative field would wrap to a huge number in the cast, so it becomes 99, which is out of
  // range for month, day, hour, minute and second alike. A bad microsecond likewise becomes
  // 1,000,000,000 ns, one past the last nanosecond of a second. A good one is scaled: 250,000 us
  // gives 250,000,000 ns.
  auto field = [](long v) { return v < 0 ? 99u : static_cast<std::uint32_t>(v); };
  auto t = Timestamp::from_civil(year, field(month), field(day), field(hour), field(minute), field(second),
                                 micro < 0 || micro > 999'999 ? 1'000'000'000u : field(micro) * 1000u);
  if (!t) raise_fault("the fields of a datetime name a representable instant");
  return *t;
}

// The offset of an aware value as a fixed offset in whole minutes.
PyResult<TimeReference> fixed_offset_of(PyObject* offset) {
  Ref total = KB_TRY(call_method_no_args(offset, "total_seconds"));
  const double seconds = PyFloat_AsDouble(total.get());
  if (seconds == -1.0 && PyErr_Occurred() != nullptr) return fail_py(PyError::fetch());
  // Python allows offsets with seconds and microseconds, but the reference holds whole minutes.
  // 19800.0 passes and gives 330; 19830.0 leaves 30 from fmod and is refused.
  if (!std::isfinite(seconds) || std::trunc(seconds) != seconds || std::fmod(seconds, 60.0) != 0.0) {
    return fail_py(invalid_parameter_error(fmt::format(
        "the timestamp's UTC offset is {} seconds, which is not a whole number of minutes; the store "
        "records an offset in minutes, so this spelling cannot be stored faithfully",
        seconds)));
  }
  const double minutes = seconds / 60.0;
  // The limit is strict: 1439 minutes passes, 1440 does not. It also keeps the cast to int32 below
  // in range.
  if (std::fabs(minutes) >= 1440.0) {
    return fail_py(invalid_parameter_error(fmt::format(
        "the timestamp's UTC offset is {} seconds, which is not a real UTC offset; it must be strictly "
        "within a day of UTC",
        seconds)));
  }
  return TimeReference::fixed_offset(static_cast<std::int32_t>(minutes));
}

// The zone named by a tzinfo's `key`, when it has one that names a zone.
PyResult<std::optional<TimeReference>> zone_of(PyObject* tzinfo) {
  // Having no `key` is normal for a tzinfo such as datetime.timezone, so AttributeError means no
  // zone; another exception from the attribute is passed on.
  Ref key = Ref::steal(PyObject_GetAttrString(tzinfo, "key"));
  if (!key) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail_py(PyError::fetch());
    PyErr_Clear();
    return std::optional<TimeReference>{};
  }
  // A ZoneInfo read from a file without a key has None here.
  if (!PyUnicode_Check(key.get())) return std::optional<TimeReference>{};
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(key.get(), &size);
  if (data == nullptr) {
    // A key that has no UTF-8 form cannot name a zone.
    PyErr_Clear();
    return std::optional<TimeReference>{};
  }
  auto zone = TimeReference::zone(std::string(data, static_cast<std::size_t>(size)));
  // A name that fails validation counts as no name rather than as an error, so the caller can
  // still record the offset in force at that instant.
  if (!zone.validate()) return std::optional<TimeReference>{};
  return std::optional<TimeReference>(std::move(zone));
}

// datetime(year, month, day, hour, minute, second, microsecond, tzinfo).
PyResult<Ref> make_datetime(PyObject* datetime_class, const CivilDateTime& c, PyObject* tzinfo) {
  // Python datetimes hold microseconds, so the division drops the last three digits of the
  // nanoseconds: 123,456,789 becomes 123,456.
  Ref args = KB_TRY(checked(Py_BuildValue("(iIIIIIIO)", static_cast<int>(c.year), c.month, c.day, c.hour,
                                          c.minute, c.second, c.nanos / 1000, tzinfo)));
  return checked(PyObject_Call(datetime_class, args.get(), nullptr));
}

// The conversion of one instant with the classes already at hand.
PyResult<Ref> render(PyObject* datetime_class, PyObject* utc, Timestamp instant,
                     const std::optional<TimeReference>& reference) {
  Ref u = KB_TRY(make_datetime(datetime_class, instant.civil(), utc));
  if (!reference) return u;
  switch (reference->kind()) {
    case TimeReference::Kind::Utc:
      return u;
    case TimeReference::Kind::FixedOffset: {
      const std::int64_t seconds = std::int64_t{reference->offset_minutes()} * 60;
      if (seconds >= 86'400 || seconds <= -86'400) {
        return fail_py(invalid_parameter_error(fmt::format("unrepresentable UTC offset {}", seconds)));
      }
      // The wall clock is found by moving the instant itself and then labelling its fields with
      // the offset. For +330 minutes, 12:00 UTC moves by 19,800,000 ms to 17:30 and is tagged
      // +05:30. The move can leave the representable range, which is reported as an overflow.
      auto shifted = instant.plus_millis(seconds * 1000);
      if (!shifted) return fail_py(overflow_error("date value out of range"));
      Ref timedelta = KB_TRY(import_attr("datetime", "timedelta"));
      Ref delta = KB_TRY(checked(PyObject_CallFunction(timedelta.get(), "(iL)", 0, static_cast<long long>(seconds))));
      Ref timezone = KB_TRY(import_attr("datetime", "timezone"));
      Ref tz = KB_TRY(checked(PyObject_CallFunctionObjArgs(timezone.get(), delta.get(), nullptr)));
      return make_datetime(datetime_class, shifted->civil(), tz.get());
    }
    case TimeReference::Kind::Zone: {
      const std::string& name = reference->zone_name();
      auto zone = zoneinfo_for_name(name);
      // Any failure counts as a missing zone here, a failed import of zoneinfo included.
      if (!zone) {
        // The value is right either way; only its rendering needs the zone.
        { PyError discarded = std::move(zone).error(); }
        KB_TRY_VOID(warn_missing_zone(name));
        return u;
      }
      return call_method_with_object(u.get(), "astimezone", zone->get());
    }
    case TimeReference::Kind::Zoneless:
      // Dropping tzinfo leaves the fields alone, which undoes the naive branch of
      // extract_datetime: 12:00 read as UTC comes back as a naive 12:00.
      return replace_tzinfo(u.get(), Py_None);
  }
  return u;
}

}  // namespace

PyResult<PyObject*> utc_object() {
  // release() hands ownership to the raw pointer in the cell, so the Ref's destructor does not
  // drop it. timezone.utc is a single object, which lets extract_datetime compare tzinfo by
  // address.
  static OnceCell<PyObject*> cell;
  PyObject** utc = KB_TRY(cell.get_or_init([]() -> PyResult<PyObject*> {
    Ref timezone = KB_TRY(import_attr("datetime", "timezone"));
    Ref utc_ref = KB_TRY(checked(PyObject_GetAttrString(timezone.get(), "utc")));
    return utc_ref.release();
  }));
  return *utc;
}

PyResult<SpelledInstant> extract_datetime(PyObject* value) {
  Ref datetime_class = KB_TRY(import_attr("datetime", "datetime"));
  const int is_datetime = PyObject_IsInstance(value, datetime_class.get());
  if (is_datetime < 0) return fail_py(PyError::fetch());
  if (is_datetime == 0) {
    return fail_py(invalid_parameter_error(fmt::format("expected a datetime, got {}", type_name(value))));
  }
  PyObject* utc = KB_TRY(utc_object());

  Ref offset = KB_TRY(call_method_no_args(value, "utcoffset"));
  // The offset decides, not tzinfo: a tzinfo whose utcoffset() returns None also counts as naive,
  // as Python itself defines it.
  if (offset.get() == Py_None) {
    Ref as_utc = KB_TRY(replace_tzinfo(value, utc));
    Timestamp instant = KB_TRY(instant_from_fields(as_utc.get()));
    return SpelledInstant{TimeReference::zoneless(), instant};
  }

  Ref tzinfo = KB_TRY(checked(PyObject_GetAttrString(value, "tzinfo")));
  // The order sets which spelling wins. A zone key comes first, so ZoneInfo("Europe/Paris") is
  // kept as a zone and not as that day's offset; the timezone.utc object comes next; whatever is
  // left is kept as its offset at this instant.
  std::optional<TimeReference> reference = KB_TRY(zone_of(tzinfo.get()));
  if (!reference && tzinfo.get() == utc) reference = TimeReference::utc();
  if (!reference) reference = KB_TRY(fixed_offset_of(offset.get()));

  if (tzinfo.get() == utc) {
    Timestamp instant = KB_TRY(instant_from_fields(value));
    return SpelledInstant{std::move(*reference), instant};
  }
  // This can overflow near the ends of Python's year range, and that OverflowError is passed on.
  // For 17:30+05:30 the fields read next are those of 12:00.
  Ref converted = KB_TRY(call_method_with_object(value, "astimezone", utc));
  Timestamp instant = KB_TRY(instant_from_fields(converted.get()));
  return SpelledInstant{std::move(*reference), instant};
}

PyResult<std::vector<SpelledInstant>> extract_datetime_sequence(PyObject* sequence) {
  // The owned references keep the items alive while extract_datetime runs Python methods that
  // might change the sequence.
  std::vector<Ref> items = KB_TRY(sequence_items(sequence));
  std::vector<SpelledInstant> out;
  out.reserve(items.size());
  for (const Ref& item : items) out.push_back(KB_TRY(extract_datetime(item.get())));
  return out;
}

PyResult<std::optional<TimeReference>> check_uniform_spelling(std::span<const SpelledInstant> items) {
  if (items.empty()) return std::optional<TimeReference>{};
  const TimeReference& first = items.front().reference;
  for (std::size_t k = 0; k < items.size(); ++k) {
    // Comparing with element 0 alone is enough to prove that all agree, and it makes k the first
    // item that differs.
    if (items[k].reference == first) continue;
    return fail_py(invalid_parameter_error(fmt::format(
        "timestamps disagree about how they are spelled: element 0 is {} but element {} is {}; one "
        "series records one spelling",
        first.as_storage_string(), k, items[k].reference.as_storage_string())));
  }
  return std::optional<TimeReference>(first);
}

PyResult<Ref> instant_to_py_datetime(Timestamp instant, const std::optional<TimeReference>& reference) {
  Ref datetime_class = KB_TRY(import_attr("datetime", "datetime"));
  PyObject* utc = KB_TRY(utc_object());
  return render(datetime_class.get(), utc, instant, reference);
}

PyResult<Ref> timestamps_to_py_list(std::span<const Timestamp> instants,
                                    const std::optional<TimeReference>& reference) {
  Ref datetime_class = KB_TRY(import_attr("datetime", "datetime"));
  PyObject* utc = KB_TRY(utc_object());
  // The new list's slots are null until set. If an item fails, the partly filled list is dropped,
  // which CPython's list destructor accepts. The class and utc are fetched once for the loop, but
  // a zone is looked up per item in render.
  Ref list = KB_TRY(checked(PyList_New(static_cast<Py_ssize_t>(instants.size()))));
  for (std::size_t i = 0; i < instants.size(); ++i) {
    Ref item = KB_TRY(render(datetime_class.get(), utc, instants[i], reference));
    // PyList_SetItem steals the reference, also on failure.
    KB_TRY_VOID(checked_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release())));
  }
  return list;
}

PyResult<Ref> zoneinfo_for_name(std::string_view name) {
  Ref zone_info = KB_TRY(import_attr("zoneinfo", "ZoneInfo"));
  Ref key = KB_TRY(to_py_str(name));
  return checked(PyObject_CallFunctionObjArgs(zone_info.get(), key.get(), nullptr));
}

PyResult<void> warn_missing_zone(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return fail_py(invalid_parameter_error("zone name contains an interior NUL"));
  }
  const std::string text = fmt::format(
      "time_reference names the IANA zone {}, which this interpreter's tz database does not have; the "
      "instants are stored either way, but rendering them in that zone needs a database that knows it "
      "(try installing or updating the tzdata package)",
      debug_quote(name));
  return checked_status(PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 2));
}

PyResult<std::vector<Timestamp>> millis_to_instants(std::span<const std::int64_t> millis) {
  std::vector<Timestamp> out;
  out.reserve(millis.size());
  for (std::int64_t v : millis) {
    auto t = Timestamp::from_millis(v);
    if (!t) return fail_py(invalid_parameter_error(fmt::format("timestamp {} ms is not representable", v)));
    out.push_back(*t);
  }
  return out;
}

std::vector<Timestamp> grid_timestamps(const SingleTimeSeries& series, std::uint64_t first,
                                       std::uint64_t end) {
  std::vector<Timestamp> out;
  // Tested before the subtraction, which is unsigned: first 5 and end 3 would otherwise ask for
  // 2^64 - 2 slots. With first 2 and end 5 the steps are 2, 3 and 4.
  if (end <= first) return out;
  out.reserve(static_cast<std::size_t>(end - first));
  for (std::uint64_t i = first; i < end; ++i) {
    auto t = series.timestamp_at(i);
    if (!t) raise_fault("timestamp on the series grid is representable");
    out.push_back(*t);
  }
  return out;
}

std::vector<std::string> timestamps_to_text(std::span<const Timestamp> instants,
                                            const std::optional<TimeReference>& reference) {
  // Having no reference is not the same as zoneless: it takes the UTC form.
  const bool zoneless = reference && reference->kind() == TimeReference::Kind::Zoneless;
  std::vector<std::string> out;
  out.reserve(instants.size());
  for (Timestamp t : instants) out.push_back(zoneless ? wall_clock_text(t) : catalog_timestamp_text(t));
  return out;
}

}  // namespace kestrelbay::py
