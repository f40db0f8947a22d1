// pyarrow tables to static series: the `from_arrow` class methods, which read
// the tables to_arrow() writes and foreign ones (timestamps in s, ms, us or
// ns, with or without a zone; values primitive or nested fixed-size lists).
// What cannot be stored faithfully is refused rather than coerced: nulls, a
// timestamp finer than a millisecond, rows off a declared grid, and the
// decoded forms of composite values (structs, variable-length lists).
//
// Each column is read as a whole through numpy, never row by row through
// Python objects.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrow_convert.hpp"
#include "datetime_convert.hpp"
#include "exceptions.hpp"
#include "filter_convert.hpp"
#include "numpy_convert.hpp"
#include "pycall.hpp"
#include "series_args.hpp"
#include "series_classes.hpp"
#include "series_common.hpp"
#include "types/text.hpp"

namespace kestrelbay::py {

namespace {

using namespace series;

using ArrowMetadata = std::map<std::string, std::string>;

// What a table holds once read: the rows' milliseconds, the zone of the
// "timestamp" type, the values shaped (rows, list sizes...) and the metadata.
struct ArrowRows {
  // The milliseconds: in the column's own int64 buffer (held by `counts`)
  // when its unit is "ms", else in `converted`.
  std::unique_ptr<BufferView> counts;
  std::vector<std::int64_t> converted;
  std::span<const std::int64_t> millis;
  std::optional<std::string> zone;
  Ref values;
  ArrowMetadata metadata;
};

// ---------------------------------------------------------------------------
// Reading the table.

// `table.schema.metadata`: None reads as empty; entries whose key or value is
// neither a str nor UTF-8 bytes are skipped.
PyResult<ArrowMetadata> read_metadata(PyObject* table) {
  Ref schema = KB_TRY(getattr_by_name(table, "schema"));
  Ref metadata = KB_TRY(getattr_by_name(schema.get(), "metadata"));
  ArrowMetadata out;
  if (metadata.get() == Py_None) return out;
  if (!PyDict_Check(metadata.get())) {
    return fail_py(invalid_parameter_error("table.schema.metadata is not a mapping"));
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(metadata.get(), &position, &key, &value)) {
    auto key_text = extract_metadata_text(key);
    auto value_text = extract_metadata_text(value);
    if (key_text && value_text) out.insert_or_assign(std::move(*key_text), std::move(*value_text));
  }
  return out;
}

PyResult<Ref> arrow_column_by_name(PyObject* table, std::string_view wanted) {
  Ref names_object = KB_TRY(getattr_by_name(table, "column_names"));
  const std::vector<std::string> names = KB_TRY(Extract<std::vector<std::string>>::from(names_object.get()));
  for (const std::string& name : names) {
    if (name == wanted) return py_call_method_with_text(table, "column", wanted);
  }
  std::string listed;
  for (const std::string& name : names) {
    if (!listed.empty()) listed += ", ";
    listed += debug_quote(name);
  }
  return fail_py(invalid_parameter_error(fmt::format("the table has no `{}` column (it has [{}])", wanted, listed)));
}

PyResult<bool> type_predicate(PyObject* types, const char* predicate, PyObject* type) {
  Ref answer = KB_TRY(py_call_method_with_borrowed(types, predicate, type));
  const int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) return fail_py(PyError::fetch());
  return truth == 1;
}

PyResult<std::uint64_t> null_count_of(PyObject* array) {
  Ref count = KB_TRY(getattr_by_name(array, "null_count"));
  return Extract<std::uint64_t>::from(count.get());
}

bool is_int64_format(std::string_view format) {
  if (!format.empty() && (format.front() == '@' || format.front() == '=' ||
                          (format.front() == '<' && std::endian::native == std::endian::little))) {
    format.remove_prefix(1);
  }
  return format == "l" || format == "q";
}

// The values of an int64 numpy array: its own buffer, held in `view`, or,
// for an array-like that offers none, a copy through `tolist` in `copied`.
PyResult<std::span<const std::int64_t>> int64_values(PyObject* array, std::unique_ptr<BufferView>& view,
                                                     std::vector<std::int64_t>& copied) {
  view = std::make_unique<BufferView>();
  if (view->try_acquire(array, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) {
    const Py_buffer& b = view->raw();
    if (b.itemsize == sizeof(std::int64_t) && b.format != nullptr && is_int64_format(b.format)) {
      return std::span<const std::int64_t>(reinterpret_cast<const std::int64_t*>(view->data()),
                                           view->size() / sizeof(std::int64_t));
    }
  }
  view.reset();
  Ref list = KB_TRY(py_call_method_no_args(array, "tolist"));
  copied = KB_TRY(Extract<std::vector<std::int64_t>>::from(list.get()));
  return std::span<const std::int64_t>(copied);
}

// Raw counts of the column's unit as milliseconds: the counts themselves for
// "ms", else converted into `out`. The first offending row decides the
// refusal.
PyResult<std::span<const std::int64_t>> arrow_timestamp_to_millis(std::span<const std::int64_t> raw,
                                                                  std::string_view unit,
                                                                  std::vector<std::int64_t>& out) {
  if (unit == "ms") return raw;
  std::int64_t divisor = 0;
  if (unit == "s") divisor = -1;
  else if (unit == "us") divisor = 1000;
  else if (unit == "ns") divisor = 1'000'000;
  else return fail_py(invalid_parameter_error(fmt::format("unsupported timestamp unit {}", debug_quote(unit))));
  std::vector<std::int64_t> millis(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::int64_t v = raw[i];
    if (divisor < 0) {
      if (__builtin_mul_overflow(v, std::int64_t{1000}, &millis[i])) {
        return fail_py(invalid_parameter_error("a timestamp in seconds overflows milliseconds"));
      }
    } else if (v % divisor != 0) {
      return fail_py(invalid_parameter_error(fmt::format(
          "the `timestamp` column is in {} and {} is not a whole millisecond; {}", unit, v, kWillNotRound)));
    } else {
      millis[i] = v / divisor;
    }
  }
  out = std::move(millis);
  return std::span<const std::int64_t>(out);
}

// The "timestamp" column: its milliseconds and zone.
PyResult<void> read_timestamp_column(PyObject* pyarrow, PyObject* table, ArrowRows& rows) {
  Ref column = KB_TRY(arrow_column_by_name(table, "timestamp"));
  Ref type = KB_TRY(getattr_by_name(column.get(), "type"));
  Ref types = KB_TRY(getattr_by_name(pyarrow, "types"));
  if (!KB_TRY(type_predicate(types.get(), "is_timestamp", type.get()))) {
    Ref text = KB_TRY(checked(PyObject_Str(type.get())));
    return fail_py(invalid_parameter_error(fmt::format("the `timestamp` column is {}, not a timestamp",
                                                       KB_TRY(Extract<std::string>::from(text.get())))));
  }
  if (KB_TRY(null_count_of(column.get())) != 0) {
    return fail_py(
        invalid_parameter_error("the `timestamp` column has nulls; the store records an instant for every row"));
  }
  Ref unit_object = KB_TRY(getattr_by_name(type.get(), "unit"));
  const std::string unit = KB_TRY(Extract<std::string>::from(unit_object.get()));
  Ref zone_object = KB_TRY(getattr_by_name(type.get(), "tz"));
  rows.zone = KB_TRY(Extract<std::optional<std::string>>::from(zone_object.get()));

  Ref int64 = KB_TRY(py_call_method_no_args(pyarrow, "int64"));
  Ref counts = KB_TRY(py_call_method_with_borrowed(column.get(), "cast", int64.get()));
  Ref array = KB_TRY(py_call_method_no_args(counts.get(), "to_numpy"));
  // A unit other than "ms" replaces the counts in `converted` only after
  // reading them all.
  const std::span<const std::int64_t> raw = KB_TRY(int64_values(array.get(), rows.counts, rows.converted));
  rows.millis = KB_TRY(arrow_timestamp_to_millis(raw, unit, rows.converted));
  return {};
}

// `num_chunks` of a chunked array; none for an object without one (an array).
PyResult<std::optional<std::uint64_t>> chunk_count(PyObject* column) {
  PyObject* chunks = PyObject_GetAttrString(column, "num_chunks");
  if (chunks == nullptr) {
    PyErr_Clear();
    return std::optional<std::uint64_t>{};
  }
  Ref count = Ref::steal(chunks);
  return std::optional<std::uint64_t>(KB_TRY(Extract<std::uint64_t>::from(count.get())));
}

// The "value" column as one numpy array of shape (rows, list sizes...).
PyResult<Ref> read_value_column(PyObject* pyarrow, PyObject* table, std::uint64_t rows) {
  Ref types = KB_TRY(getattr_by_name(pyarrow, "types"));
  Ref column = KB_TRY(arrow_column_by_name(table, "value"));
  Ref current;
  // A column of one chunk is that chunk: combining it would copy it whole.
  if (KB_TRY(chunk_count(column.get())) == 1) {
    current = KB_TRY(py_call_chunk0(column.get()));
  } else {
    Ref combined = KB_TRY(py_call_method_no_args(column.get(), "combine_chunks"));
    // Older pyarrow hands back a chunked array of at most one chunk, newer
    // ones an array (which has no chunk count).
    const std::optional<std::uint64_t> count = KB_TRY(chunk_count(combined.get()));
    if (!count) {
      current = std::move(combined);
    } else if (*count == 0) {
      Ref type = KB_TRY(getattr_by_name(column.get(), "type"));
      Ref empty = KB_TRY(checked(PyList_New(0)));
      current = KB_TRY(py_call_pyarrow_array(pyarrow, empty.get(), type.get()));
    } else {
      current = KB_TRY(py_call_chunk0(combined.get()));
    }
  }

  const auto refuse_nulls = []() {
    return invalid_parameter_error(
        "the `value` column has nulls; the store holds no nulls, and NaN is a value rather than an "
        "absence, so this is refused rather than coerced");
  };
  const auto refuse_decoded = [](std::string_view what) {
    return invalid_parameter_error(fmt::format(
        "the `value` column is {}; this reads the packed form composite element types are stored in, not a "
        "decoded one",
        what));
  };
  std::vector<std::uint64_t> shape{rows};
  for (;;) {
    Ref type = KB_TRY(getattr_by_name(current.get(), "type"));
    if (KB_TRY(type_predicate(types.get(), "is_fixed_size_list", type.get()))) {
      if (KB_TRY(null_count_of(current.get())) != 0) return fail_py(refuse_nulls());
      Ref size = KB_TRY(getattr_by_name(type.get(), "list_size"));
      shape.push_back(KB_TRY(Extract<std::uint64_t>::from(size.get())));
      current = KB_TRY(py_call_method_no_args(current.get(), "flatten"));
      continue;
    }
    if (KB_TRY(type_predicate(types.get(), "is_struct", type.get()))) return fail_py(refuse_decoded("a struct"));
    if (KB_TRY(type_predicate(types.get(), "is_list", type.get())) ||
        KB_TRY(type_predicate(types.get(), "is_large_list", type.get()))) {
      return fail_py(refuse_decoded("a variable-length list"));
    }
    if (KB_TRY(null_count_of(current.get())) != 0) return fail_py(refuse_nulls());
    Ref kwargs = KB_TRY(checked(PyDict_New()));
    KB_TRY_VOID(dict_set(kwargs.get(), "zero_copy_only", Py_False));
    Ref flat = KB_TRY(py_call_method_with_kwargs(current.get(), "to_numpy", kwargs.get()));
    return py_call_reshape(flat.get(), shape);
  }
}

PyResult<ArrowRows> arrow_table_to_series(PyObject* table) {
  Ref pyarrow = KB_TRY(import_pyarrow());
  ArrowRows rows;
  rows.metadata = KB_TRY(read_metadata(table));
  KB_TRY_VOID(read_timestamp_column(pyarrow.get(), table, rows));
  rows.values = KB_TRY(read_value_column(pyarrow.get(), table, rows.millis.size()));
  return rows;
}

// ---------------------------------------------------------------------------
// From the table's contents to the series' fields.

std::optional<std::string> metadata_entry(const ArrowMetadata& metadata, const std::string& key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

PyResult<std::string> resolve_series_name(std::optional<std::string> keyword, const ArrowMetadata& metadata) {
  if (keyword) return std::move(*keyword);
  if (auto name = metadata_entry(metadata, "name")) return std::move(*name);
  return fail_py(invalid_parameter_error(
      "the table records no series name and none was given; a name is part of a series' identity"));
}

// The metadata's resolution; a refusal in the form extract_period gives a
// keyword string.
PyResult<Period> parse_metadata_period(const std::string& text) {
  auto period = Period::parse_iso8601(text);
  if (!period) return fail_py(invalid_parameter_error(period.error().message()));
  return *period;
}

// Each of the seven texts from its keyword, else from the table. The element
// type is compared as text: a keyword must spell what the table declares.
PyResult<SeriesKeywords> reconcile_arrow_metadata(SeriesKeywords k, const ArrowMetadata& metadata,
                                                  const std::optional<std::string>& zone) {
  if (auto declared = metadata_entry(metadata, "element_type")) {
    if (k.element_type && *k.element_type != *declared) {
      return fail_py(invalid_parameter_error(fmt::format("the table declares element_type {}, but {} was asserted",
                                                         debug_quote(*declared), debug_quote(*k.element_type))));
    }
    k.element_type = std::move(declared);
  }
  if (!k.time_reference) {
    if (auto recorded = metadata_entry(metadata, "time_reference")) {
      if (*recorded != "unspecified") k.time_reference = std::move(recorded);
    } else if (!zone) {
      k.time_reference = "zoneless";
    } else if (zone->size() == 3 && (((*zone)[0] | 0x20) == 'u') && (((*zone)[1] | 0x20) == 't') &&
               (((*zone)[2] | 0x20) == 'c')) {
      k.time_reference = "utc";
    } else {
      k.time_reference = *zone;
    }
  }
  const auto fill = [&](std::optional<std::string>& field, const char* key) {
    if (!field) field = metadata_entry(metadata, key);
  };
  fill(k.application_data, "application_data");
  fill(k.units, "units");
  fill(k.quantity_kind, "quantity_kind");
  fill(k.unit_system, "unit_system");
  fill(k.component_field, "component_field");
  return k;
}

// The table read, named, and its rows as instants and its values as a typed
// array: the steps the three classes share.
struct ImportedTable {
  ArrowRows rows;
  std::string name;
  TypedArray data;

  // The rows as instants (every count is known to be representable).
  PyResult<std::vector<Timestamp>> instants() const { return millis_to_instants(rows.millis); }
};

// The refusal of the first count outside the range of instants, in
// millis_to_instants' words.
PyResult<void> check_representable(std::span<const std::int64_t> millis) {
  // One branch-free pass over the column, then the search for the first one.
  const std::int64_t lowest = Timestamp::min().to_millis();
  const std::int64_t highest = Timestamp::max().to_millis();
  bool outside = false;
  for (const std::int64_t v : millis) outside |= (v < lowest) | (v > highest);
  if (!outside) return {};
  for (const std::int64_t& v : millis) {
    if (!millis_representable(v)) return std::unexpected(millis_to_instants({&v, 1}).error());
  }
  return {};
}

PyResult<ImportedTable> import_table(PyObject* table, std::optional<std::string> name) {
  ImportedTable t;
  t.rows = KB_TRY(arrow_table_to_series(table));
  t.name = KB_TRY(resolve_series_name(std::move(name), t.rows.metadata));
  KB_TRY_VOID(check_representable(t.rows.millis));
  t.data = KB_TRY(extract_typed_array(t.rows.values.get()));
  t.rows.values = Ref();
  return t;
}

// Whether row i lies at step i of the period's grid from row 0, each step
// counted from the anchor rather than accumulated; a step past the range of
// instants cannot equal its row.
bool rows_on_grid(std::span<const std::int64_t> millis, const Period& period) {
  if (auto grid = MillisGrid::of(period, millis.front())) {
    if (grid->covers(millis.size())) {
      // Branch-free within a block, so a long column is compared at memory speed.
      constexpr std::size_t kBlock = 4096;
      for (std::size_t start = 0; start < millis.size(); start += kBlock) {
        const std::size_t end = std::min(millis.size(), start + kBlock);
        bool off = false;
        for (std::size_t i = start; i < end; ++i) off |= grid->unchecked(i) != millis[i];
        if (off) return false;
      }
      return true;
    }
    for (std::size_t i = 0; i < millis.size(); ++i) {
      if (grid->at(i) != millis[i]) return false;
    }
    return true;
  }
  const Timestamp anchor = *Timestamp::from_millis(millis.front());
  for (std::size_t i = 0; i < millis.size(); ++i) {
    if (period.add_steps(anchor, static_cast<std::int64_t>(i)) != Timestamp::from_millis(millis[i])) return false;
  }
  return true;
}

// The descriptive fields from the keywords and the table; the element type
// defaults to the scalar of the values' dtype.
PyResult<SeriesFields> imported_fields(SeriesKeywords keywords, const ArrowRows& rows, Dtype dtype) {
  SeriesKeywords texts = KB_TRY(reconcile_arrow_metadata(std::move(keywords), rows.metadata, rows.zone));
  return convert_series_keywords(std::move(texts), ElementType::scalar(dtype), std::nullopt);
}

// ---------------------------------------------------------------------------
// The three class methods.

#define KB_FROM_ARROW_KEYWORDS                                                              \
  "application_data=None, element_type=None, units=None, quantity_kind=None, unit_system=None, " \
  "component_field=None, time_reference=None)"

constexpr Signature kSingleFromArrow{
    "SingleTimeSeries", "from_arrow($cls, table, *, name=None, resolution=None, " KB_FROM_ARROW_KEYWORDS};

PyResult<Ref> single_from_arrow(PyTypeObject*, const Args& args) {
  std::optional<std::string> name = KB_TRY(args.get<std::optional<std::string>>(kSingleFromArrow["name"]));
  SeriesKeywords keywords = KB_TRY(unpack_series_keywords(args));
  ImportedTable t = KB_TRY(import_table(args[kSingleFromArrow["table"]], std::move(name)));
  const Dtype dtype = t.data.dtype();

  std::optional<Period> declared;
  if (args.present(kSingleFromArrow["resolution"])) {
    declared = KB_TRY(extract_period(args[kSingleFromArrow["resolution"]]));
  } else if (auto text = metadata_entry(t.rows.metadata, "resolution")) {
    declared = KB_TRY(parse_metadata_period(*text));
  }

  SingleTimeSeries series;
  if (declared) {
    const std::span<const std::int64_t> millis = t.rows.millis;
    if (millis.empty()) {
      return fail_py(invalid_parameter_error(
          "a SingleTimeSeries is anchored at its first timestamp, and this table has no rows; give the anchor "
          "another way, or read it as a NonSequentialTimeSeries"));
    }
    series.name = std::move(t.name);
    series.initial_timestamp = *Timestamp::from_millis(millis.front());
    series.resolution = *declared;
    series.length = first_extent(t.data);
    if (!rows_on_grid(millis, *declared)) {
      return fail_py(invalid_parameter_error(fmt::format("the timestamps do not sit on a {} grid anchored at {}",
                                                         declared->to_iso8601(),
                                                         timestamp_message_text(series.initial_timestamp))));
    }
    series.data = std::move(t.data);
  } else {
    const std::vector<Timestamp> instants = KB_TRY(t.instants());
    auto built = SingleTimeSeries::from_timestamps(instants, std::move(t.data), std::move(t.name));
    if (!built) return fail_py(refused(std::move(built).error()));
    series = std::move(*built);
  }
  SeriesFields fields = KB_TRY(imported_fields(std::move(keywords), t.rows, dtype));
  std::move(fields).apply_to(series);
  return new_single_time_series_object(std::move(series));
}

template <class C>
inline constexpr Signature kExplicitFromArrow{kClassName<C>,
                                              "from_arrow($cls, table, *, name=None, " KB_FROM_ARROW_KEYWORDS};

// NonSequentialTimeSeries and PersistentTimeSeries read the same tables; the
// class called decides what the rows mean.
template <class C>
PyResult<Ref> explicit_from_arrow(PyTypeObject*, const Args& args) {
  std::optional<std::string> name =
      KB_TRY(args.get<std::optional<std::string>>(kExplicitFromArrow<C>["name"]));
  SeriesKeywords keywords = KB_TRY(unpack_series_keywords(args));
  ImportedTable t = KB_TRY(import_table(args[kExplicitFromArrow<C>["table"]], std::move(name)));
  const Dtype dtype = t.data.dtype();
  auto built = C::Value::create(KB_TRY(t.instants()), std::move(t.data), std::move(t.name));
  if (!built) return fail_py(refused(std::move(built).error()));
  SeriesFields fields = KB_TRY(imported_fields(std::move(keywords), t.rows, dtype));
  std::move(fields).apply_to(*built);
  return new_instance<C>(std::move(*built));
}

constexpr const char* kFromArrowDoc =
    "Build a series from a pyarrow table with a \"timestamp\" column (unit s, ms, us or ns,\n"
    "every value a whole millisecond) and a \"value\" column (primitive, or nested\n"
    "fixed-size lists). Fields come from the keywords, else from the schema metadata that\n"
    "to_arrow() writes, else from the table itself. Nulls are refused.";

}  // namespace

MethodRecord single_time_series_from_arrow_method() {
  return class_method<kSingleFromArrow, single_from_arrow>(
      "Build a series from a pyarrow table with a \"timestamp\" column (unit s, ms, us or ns,\n"
      "every value a whole millisecond) and a \"value\" column (primitive, or nested\n"
      "fixed-size lists). Fields come from the keywords, else from the schema metadata that\n"
      "to_arrow() writes, else from the table itself; without a resolution the rows' grid is\n"
      "inferred. Nulls are refused.");
}

MethodRecord non_sequential_time_series_from_arrow_method() {
  return class_method<kExplicitFromArrow<NonSequentialTimeSeriesClass>,
                      explicit_from_arrow<NonSequentialTimeSeriesClass>>(kFromArrowDoc);
}

MethodRecord persistent_time_series_from_arrow_method() {
  return class_method<kExplicitFromArrow<PersistentTimeSeriesClass>, explicit_from_arrow<PersistentTimeSeriesClass>>(
      kFromArrowDoc);
}

}  // namespace kestrelbay::py
