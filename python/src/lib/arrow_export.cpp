// Series to pyarrow tables: `to_arrow()` of the three static classes and
// `Deterministic.to_arrow_windows()`, one table per window.
//
// Each column is made from one numpy array that pyarrow takes over without
// a further copy: the values are copied once out of the series, and the
// millisecond counts are written straight into the array that becomes the
// "timestamp" column.
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrow_convert.hpp"
#include "datetime_convert.hpp"
#include "exceptions.hpp"
#include "numpy_convert.hpp"
#include "pycall.hpp"
#include "series_classes.hpp"
#include "series_common.hpp"

namespace kestrelbay::py {

namespace {

using namespace series;

// Metadata entries in ascending order of the keys' bytes, the order the
// table records them in.
using ArrowMetadata = std::map<std::string, std::string>;

PyObject* import_error_class() { return PyExc_ImportError; }

// "[]", "[3]", "[2,3]".
std::string element_shape_text(std::span<const std::uint64_t> extents) {
  std::string out = "[";
  for (std::size_t i = 0; i < extents.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(extents[i]);
  }
  return out + "]";
}

// The extents of `data` after its first `leading` axes: the element shape.
std::span<const std::uint64_t> element_extents(const TypedArray& data, std::size_t leading) {
  const auto& shape = data.shape();
  return leading < shape.size() ? std::span<const std::uint64_t>(shape).subspan(leading)
                                : std::span<const std::uint64_t>();
}

// The entries every table carries: the kind, the descriptive fields present
// and the time reference.
ArrowMetadata descriptive_metadata(const SeriesDescriptors& s, std::string_view kind,
                                   std::span<const std::uint64_t> element_shape) {
  ArrowMetadata m;
  m["time_series_type"] = kind;
  m["name"] = s.name;
  m["element_type"] = s.element_type.to_string();
  m["element_shape"] = element_shape_text(element_shape);
  if (s.units) m["units"] = *s.units;
  if (s.quantity_kind) m["quantity_kind"] = *s.quantity_kind;
  if (s.unit_system) m["unit_system"] = unit_system_text(*s.unit_system);
  if (s.component_field) m["component_field"] = *s.component_field;
  if (s.application_data) m["application_data"] = *s.application_data;
  m["time_reference"] = time_reference_text(s.time_reference);
  return m;
}

// The instant as its millisecond count. A finer instant (a Python datetime
// carries microseconds) is refused rather than truncated: truncation would
// lose data, could make two rows equal, and would not read back.
PyResult<std::int64_t> whole_millis(Timestamp t, std::string_view subject, std::string_view where) {
  if (t.subsec_nanos() % 1'000'000u == 0) return t.to_millis();
  return fail_py(invalid_parameter_error(fmt::format("{} {}{} is not a whole millisecond; {}", subject,
                                                     timestamp_message_text(t), where, kWillNotRound)));
}

// A new int64 numpy array of n counts, written by `fill(span)`.
template <class F>
PyResult<Ref> millis_array(PyObject* numpy, std::size_t n, F&& fill) {
  Ref length = KB_TRY(to_py_uint(n));
  Ref code = KB_TRY(to_py_str("<i8"));
  Ref empty = KB_TRY(getattr_by_name(numpy, "empty"));
  Ref out = KB_TRY(checked(PyObject_CallFunctionObjArgs(empty.get(), length.get(), code.get(), nullptr)));
  BufferView view;
  KB_TRY_VOID(view.acquire(out.get(), PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE));
  KB_PY_ASSERT(view.size() == n * sizeof(std::int64_t));
  // numpy aligns its allocations for the dtype.
  KB_TRY_VOID(fill(std::span<std::int64_t>(reinterpret_cast<std::int64_t*>(view.writable_data()), n)));
  return out;
}

// The Arrow type of the "timestamp" column: zoneless has no zone, an absent
// reference and UTC are "UTC", an offset its storage spelling, and a zone its
// name when this interpreter can load it, else "UTC" after the warning.
PyResult<Ref> timestamp_type(PyObject* pyarrow, const std::optional<TimeReference>& reference) {
  Ref timestamp = KB_TRY(getattr_by_name(pyarrow, "timestamp"));
  if (reference && reference->kind() == TimeReference::Kind::Zoneless) {
    return checked(PyObject_CallFunction(timestamp.get(), "s", "ms"));
  }
  std::string zone = "UTC";
  if (reference && reference->kind() == TimeReference::Kind::FixedOffset) {
    zone = reference->as_storage_string();
  } else if (reference && reference->kind() == TimeReference::Kind::Zone) {
    if (zoneinfo_for_name(reference->zone_name())) {
      zone = reference->zone_name();
    } else {
      KB_TRY_VOID(warn_missing_zone(reference->zone_name()));
    }
  }
  Ref unit = KB_TRY(to_py_str("ms"));
  Ref zone_text = KB_TRY(to_py_str(zone));
  return checked(PyObject_CallFunctionObjArgs(timestamp.get(), unit.get(), zone_text.get(), nullptr));
}

// The value column from a numpy array whose first axis is the row: its
// elements flattened in row-major order (no copy for a contiguous array in
// the machine's byte order), wrapped in one fixed-size list per element axis.
PyResult<Ref> arrow_value_array(PyObject* pyarrow, PyObject* values, std::span<const std::uint64_t> extents) {
  Ref dtype = KB_TRY(getattr_by_name(values, "dtype"));
  Ref native = KB_TRY(py_call_method_with_text(dtype.get(), "newbyteorder", "="));
  Ref astype = KB_TRY(getattr_by_name(values, "astype"));
  Ref args = KB_TRY(checked(PyTuple_Pack(1, native.get())));
  Ref kwargs = KB_TRY(checked(PyDict_New()));
  KB_TRY_VOID(dict_set(kwargs.get(), "copy", Py_False));
  Ref converted = KB_TRY(checked(PyObject_Call(astype.get(), args.get(), kwargs.get())));
  Ref flat_shape = KB_TRY(checked(Py_BuildValue("(n)", static_cast<Py_ssize_t>(-1))));
  Ref flat = KB_TRY(py_call_method_with_borrowed(converted.get(), "reshape", flat_shape.get()));
  Ref current = KB_TRY(py_call_method_with_borrowed(pyarrow, "array", flat.get()));
  if (extents.empty()) return current;
  Ref list_class = KB_TRY(getattr_by_name(pyarrow, "FixedSizeListArray"));
  for (std::size_t i = extents.size(); i-- > 0;) {
    Ref size = KB_TRY(to_py_uint(extents[i]));
    Ref from_arrays = KB_TRY(getattr_by_name(list_class.get(), "from_arrays"));
    current = KB_TRY(checked(PyObject_CallFunctionObjArgs(from_arrays.get(), current.get(), size.get(), nullptr)));
  }
  return current;
}

// The table of two columns from the millisecond counts of the rows, the value
// array and the metadata.
PyResult<Ref> arrow_table_from_columns(PyObject* pyarrow, PyObject* millis,
                                       const std::optional<TimeReference>& reference, PyObject* values,
                                       const ArrowMetadata& metadata) {
  Ref type = KB_TRY(timestamp_type(pyarrow, reference));
  // An int64 array viewed as timestamps: pyarrow takes the counts over as
  // they are, where converting datetime64 values would copy them once more.
  Ref counts = KB_TRY(py_call_method_with_borrowed(pyarrow, "array", millis));
  Ref timestamps = KB_TRY(py_call_method_with_borrowed(counts.get(), "view", type.get()));
  Ref columns = KB_TRY(checked(PyDict_New()));
  KB_TRY_VOID(dict_set(columns.get(), "timestamp", timestamps.get()));
  KB_TRY_VOID(dict_set(columns.get(), "value", values));
  Ref entries = KB_TRY(checked(PyDict_New()));
  for (const auto& [key, value] : metadata) KB_TRY_VOID(dict_set_text(entries.get(), key.c_str(), value));
  Ref kwargs = KB_TRY(checked(PyDict_New()));
  KB_TRY_VOID(dict_set(kwargs.get(), "metadata", entries.get()));
  return py_call_method_one_arg(pyarrow, "table", columns.get(), kwargs.get());
}

// The table of a static series whose rows' milliseconds `fill_millis` writes.
template <class FillMillis>
PyResult<Ref> build_arrow_table(PyObject* pyarrow, const TypedArray& data, std::size_t rows, FillMillis&& fill_millis,
                                const std::optional<TimeReference>& reference, const ArrowMetadata& metadata) {
  // Such a series is refused by the store as well; pyarrow's own complaint
  // (columns of different lengths) would not say why.
  if (data.ndim() == 0) {
    return fail_py(invalid_parameter_error("the series' data has shape [] and no step axis to make rows of"));
  }
  Ref numpy = KB_TRY(checked(PyImport_ImportModule("numpy")));
  Ref millis = KB_TRY(millis_array(numpy.get(), rows, fill_millis));
  Ref values = KB_TRY(typed_array_to_numpy(data));
  Ref value_array = KB_TRY(arrow_value_array(pyarrow, values.get(), element_extents(data, 1)));
  return arrow_table_from_columns(pyarrow, millis.get(), reference, value_array.get(), metadata);
}

// ---------------------------------------------------------------------------
// The four methods.

constexpr Signature kSingleToArrow{"SingleTimeSeries", "to_arrow($self)"};
constexpr Signature kNonSequentialToArrow{"NonSequentialTimeSeries", "to_arrow($self)"};
constexpr Signature kPersistentToArrow{"PersistentTimeSeries", "to_arrow($self)"};
constexpr Signature kToArrowWindows{"Deterministic", "to_arrow_windows($self)"};

PyResult<Ref> single_to_arrow(Self<SingleTimeSeriesClass> self) {
  Ref pyarrow = KB_TRY(import_pyarrow());
  const SingleTimeSeries& s = self.value();
  ArrowMetadata metadata = descriptive_metadata(s, "SingleTimeSeries", element_extents(s.data, 1));
  metadata["resolution"] = s.resolution.to_iso8601();
  // Steps of a fixed period are whole milliseconds and month steps keep the
  // time of day, so the anchor decides for every row.
  std::optional<MillisGrid> grid;
  if (s.length > 0) grid = MillisGrid::of(s.resolution, KB_TRY(whole_millis(s.initial_timestamp, "initial_timestamp", "")));
  auto fill_millis = [&](std::span<std::int64_t> out) -> PyResult<void> {
    if (grid && grid->covers(out.size())) {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = grid->unchecked(i);
      return {};
    }
    // Month steps, and the refusal of a step past the range of instants.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = KB_TRY(grid_step_instant(s, i)).to_millis();
    return {};
  };
  return build_arrow_table(pyarrow.get(), s.data, static_cast<std::size_t>(s.length), fill_millis, s.time_reference,
                           metadata);
}

// NonSequentialTimeSeries and PersistentTimeSeries: one row per stored
// timestamp (per breakpoint), nothing filled in between.
template <class C>
PyResult<Ref> explicit_to_arrow(Self<C> self) {
  Ref pyarrow = KB_TRY(import_pyarrow());
  const auto& s = self.value();
  const ArrowMetadata metadata = descriptive_metadata(s, kClassName<C>, element_extents(s.data, 1));
  auto fill_millis = [&](std::span<std::int64_t> out) -> PyResult<void> {
    for (std::size_t i = 0; i < out.size(); ++i) {
      const Timestamp t = s.timestamps[i];
      if (t.subsec_nanos() % 1'000'000u != 0) {
        KB_TRY(whole_millis(t, "timestamp", fmt::format(" (row {})", i)));
      }
      out[i] = t.to_millis();
    }
    return {};
  };
  return build_arrow_table(pyarrow.get(), s.data, s.timestamps.size(), fill_millis, s.time_reference, metadata);
}

// The issue time as the table records it: the wall clock for a zoneless
// forecast, else the UTC instant with "+00:00"; milliseconds only when set.
std::string issue_time_text(Timestamp t, const std::optional<TimeReference>& reference) {
  const bool zoneless = reference && reference->kind() == TimeReference::Kind::Zoneless;
  return format_timestamp(t, 'T', FractionDigits::Millis, zoneless ? "" : "+00:00");
}

PyResult<Ref> deterministic_to_arrow_windows(Self<DeterministicClass> self) {
  Ref pyarrow = KB_TRY(import_pyarrow());
  Ref numpy = KB_TRY(checked(PyImport_ImportModule("numpy")));
  const Deterministic& f = self.value();
  const auto extents = element_extents(f.data, 2);

  // Windows innermost in the stored layout (H, count, E...); one transposing
  // copy puts each window's rows together.
  Ref stored = KB_TRY(typed_array_to_numpy(f.data));
  Ref swapped = KB_TRY(checked(PyObject_CallMethod(stored.get(), "swapaxes", "ii", 0, 1)));
  stored = Ref();
  Ref windows = KB_TRY(py_call_method_with_borrowed(numpy.get(), "ascontiguousarray", swapped.get()));
  swapped = Ref();

  ArrowMetadata shared = descriptive_metadata(f, "Deterministic", extents);
  shared["resolution"] = f.resolution.to_iso8601();
  shared["horizon"] = f.horizon.to_iso8601();
  shared["interval"] = f.interval.to_iso8601();
  shared["count"] = std::to_string(f.count);

  Ref result = KB_TRY(checked(PyDict_New()));
  for (std::uint64_t k = 0; k < f.count; ++k) {
    const std::vector<Timestamp> rows = KB_TRY_CORE(forecast_window_timestamps(f, k));
    const Timestamp issue = KB_TRY_CORE(forecast_window_start(f, k));
    KB_TRY(whole_millis(issue, "issue_time", fmt::format(" (window {})", k)));
    ArrowMetadata metadata = shared;
    metadata["issue_time"] = issue_time_text(issue, f.time_reference);

    // Rows step from the issue time by whole milliseconds or months.
    Ref millis = KB_TRY(millis_array(numpy.get(), rows.size(), [&](std::span<std::int64_t> out) -> PyResult<void> {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = rows[i].to_millis();
      return {};
    }));
    Ref index = KB_TRY(to_py_uint(k));
    Ref window = KB_TRY(checked(PyObject_GetItem(windows.get(), index.get())));
    Ref value_array = KB_TRY(arrow_value_array(pyarrow.get(), window.get(), extents));
    Ref table = KB_TRY(arrow_table_from_columns(pyarrow.get(), millis.get(), f.time_reference, value_array.get(),
                                                metadata));
    Ref key = KB_TRY(instant_to_py_datetime(issue, f.time_reference));
    KB_TRY_VOID(checked_status(PyDict_SetItem(result.get(), key.get(), table.get())));
  }
  return result;
}

constexpr const char* kToArrowDoc =
    "The series as a pyarrow table: a \"timestamp\" column (milliseconds, zoned by the\n"
    "time reference), a \"value\" column (the stored array, one fixed-size list per element\n"
    "axis) and the descriptive fields as schema metadata. Needs pyarrow.";

}  // namespace

PyResult<Ref> import_pyarrow() {
  PyObject* module = PyImport_ImportModule("pyarrow");
  if (module != nullptr) return Ref::steal(module);
  // An interrupt or exit request during the import is not a missing package.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return fail_py(PyError::fetch());
  PyErr_Clear();
  return fail_py(PyError::lazy(
      &import_error_class,
      "to_arrow() requires pyarrow, which kestrelbay does not install by default. Install it with "
      "`pip install 'kestrelbay[arrow]'` (or `pip install pyarrow`)."));
}

MethodRecord single_time_series_to_arrow_method() {
  return method_noargs<SingleTimeSeriesClass, Access::Shared, kSingleToArrow, single_to_arrow>(kToArrowDoc);
}

MethodRecord non_sequential_time_series_to_arrow_method() {
  return method_noargs<NonSequentialTimeSeriesClass, Access::Shared, kNonSequentialToArrow,
                       explicit_to_arrow<NonSequentialTimeSeriesClass>>(kToArrowDoc);
}

MethodRecord persistent_time_series_to_arrow_method() {
  return method_noargs<PersistentTimeSeriesClass, Access::Shared, kPersistentToArrow,
                       explicit_to_arrow<PersistentTimeSeriesClass>>(
      "The series as a pyarrow table with one row per breakpoint (nothing is filled in\n"
      "between): a \"timestamp\" column, a \"value\" column and the descriptive fields as\n"
      "schema metadata. Needs pyarrow.");
}

MethodRecord deterministic_to_arrow_windows_method() {
  return method_noargs<DeterministicClass, Access::Shared, kToArrowWindows, deterministic_to_arrow_windows>(
      "One pyarrow table per window, in a dict keyed by issue time in window order; each\n"
      "table is laid out as to_arrow() of a static series and also records the forecast\n"
      "parameters and its issue_time. Needs pyarrow.");
}

}  // namespace kestrelbay::py
