// Import of time-series association rows: parse, check the kind, validate,
// read, convert (every row before any backend read), read the time axes, then
// check the records against the array backend and write them in one write
// savepoint. The first problem ends the import and nothing stays.
#include <array>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hash/content_hash.hpp"
#include "log/log.hpp"
#include "metadata/row_writer.hpp"
#include "openapi/exchange.hpp"
#include "openapi/json_text.hpp"
#include "openapi/wire_shape.hpp"
#include "openapi/rows.hpp"
#include "openapi/schema/registry.hpp"
#include "store/add.hpp"
#include "store/validate.hpp"
#include "store/write_unit.hpp"
#include "types/features.hpp"
#include "types/text.hpp"

namespace kestrelbay::openapi {

namespace {

// More than a label for messages: high_water_mark also binds it to find the table's entry in
// sqlite_sequence, so it must equal the catalog's table name.
constexpr std::string_view kTable = "time_series_associations";
constexpr std::string_view kWireKinds =
    "SingleTimeSeries, NonSequentialTimeSeries, Deterministic, DeterministicSingleTimeSeries, Probabilistic, "
    "Scenarios";

// A converted row on its way into the catalog.
struct ImportRecord {
  TimeSeriesMetadata row;
  // The row named no array_shape: its length and element shape are taken
  // from the stored array once the row's own extents are checked against it.
  bool shape_from_store = false;
  // Set only for a NonSequentialTimeSeries. It carries the axis hash from the conversion pass to
  // the later pass that loads the timestamps into the row.
  std::optional<ContentHash> timestamps_hash;
};

// Reads an initial timestamp and refuses what the store could not record
// exactly, with the messages an add uses.
Result<Timestamp> convert_initial_timestamp(const std::string& text, TimeSeriesType kind) {
  const std::string subject = fmt::format("{} initial_timestamp", kind.name());
  auto parsed = parse_rfc3339(text);
  if (!parsed) {
    // A leap second reads as second 60, which no instant can hold.
    const auto blank = text.find_first_of("Tt ");
    // Counted from the separator, the seconds are at offsets 7 and 8: in "T12:34:60" the T is at 0
    // and the 60 at 7. The size test makes sure both digits exist before they are compared.
    if (blank != std::string::npos && text.size() >= blank + 9 && text.compare(blank + 7, 2, "60") == 0) {
      std::string before = text;
      before.replace(blank + 7, 2, "59");
      // Parsing again with second 59 shows whether the 60 was the only problem. If the text still
      // fails, it is reported below as an ordinary parse error.
      if (auto t = parse_rfc3339(before)) {
        std::string shown = timestamp_message_text(*t);
        // The message text has a space between date and time, so the same offset of seven finds
        // the seconds, where the 60 is put back for the reader.
        shown.replace(shown.find(' ') + 7, 2, "60");
        return fail(leap_second_error(subject, shown));
      }
    }
    return fail(CoreError::invalid(fmt::format("initial_timestamp {}: {}", quote_text(text), parsed.error())));
  }
  KB_TRY_VOID(check_whole_millis(subject, *parsed));
  return *parsed;
}

// An absent period is a success that holds an empty optional; only text that is present and does
// not parse is an error.
Result<std::optional<Period>> convert_period(std::string_view key, const std::optional<std::string>& text) {
  if (!text) return std::optional<Period>();
  auto p = Period::parse_iso8601(*text);
  if (!p) {
    return fail(CoreError::invalid(
        fmt::format("{} {} is not an ISO-8601 duration: {}", key, quote_text(*text), p.error().message())));
  }
  return std::optional<Period>(*p);
}

// Strings are moved out of the raw map, so its values must not be read again after this call.
Result<FeatureMap> convert_features(std::map<std::string, Json>& raw) {
  FeatureMap out;
  for (auto& [key, value] : raw) {
    FeatureValue typed;
    if (value.is_boolean()) {
      typed = value.get<bool>();
    } else if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        typed = static_cast<std::int64_t>(u);
      } else {
        // An integer beyond the signed range becomes a float and may lose digits:
        // 9223372036854775809 turns into 9223372036854775808.0.
        typed = static_cast<double>(u);
      }
    } else if (value.is_number_integer()) {
      typed = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
      typed = value.get<double>();
    } else if (value.is_string()) {
      typed = std::move(value.get_ref<std::string&>());
    } else {
      // The schema refuses these; kept as a clear refusal all the same.
      return fail(CoreError::invalid(fmt::format("feature {} has a value that is not a number, boolean or string",
                                                 quote_text(key))));
    }
    out.emplace(key, std::move(typed));
  }
  // A feature set the store could not keep faithfully (negative zero) is
  // refused as an add would refuse it.
  KB_TRY_VOID(validate_features(out));
  return out;
}

// Step 6: one row's texts into a record.
Result<ImportRecord> convert_row(RawTsRow raw) {
  ImportRecord rec;
  TimeSeriesMetadata& m = rec.row;
  // Refers to the string inside raw, which is why raw.name is moved out only near the end, after
  // the last message that uses it.
  const std::string& name = raw.name;
  // A data_hash decides alone: uri is then neither parsed nor compared, and a malformed data_hash
  // is refused without falling back to uri.
  if (raw.data_hash) {
    auto h = parse_hash_hex(*raw.data_hash);
    if (!h) {
      return fail(CoreError::invalid(
          fmt::format("row '{}': data_hash {} is not a 64-character hex hash", name, quote_text(*raw.data_hash))));
    }
    m.data_hash = *h;
  } else {
    auto h = parse_hash_hex(raw.uri);
    if (!h) {
      return fail(CoreError::invalid(fmt::format(
          "row '{}': neither data_hash nor uri names a stored array; uri {} is not a hash, and this import "
          "resolves arrays by content hash",
          name, quote_text(raw.uri))));
    }
    m.data_hash = *h;
  }
  // The kind is resolved before the timestamps and the axis, since the messages of the first and
  // the need for the second depend on it.
  const auto kind = TimeSeriesType::from_name(raw.time_series_type);
  const auto category = OwnerCategory::from_name(raw.owner_category);
  if (!kind) return fail(CoreError::invalid(fmt::format("unknown time_series_type {}", quote_text(raw.time_series_type))));
  if (!category) return fail(CoreError::invalid(fmt::format("unknown owner_category {}", quote_text(raw.owner_category))));
  m.time_series_type = *kind;
  m.owner_category = *category;
  const auto element_type = ElementType::try_parse(raw.element_type);
  if (!element_type) return fail(CoreError::invalid(fmt::format("unknown element_type {}", quote_text(raw.element_type))));
  m.element_type = *element_type;
  if (raw.initial_timestamp) m.initial_timestamp = KB_TRY(convert_initial_timestamp(*raw.initial_timestamp, *kind));
  if (raw.unit_system) {
    if (*raw.unit_system == "NATURAL_UNITS") {
      m.unit_system = UnitSystem::NaturalUnits;
    } else if (*raw.unit_system == "COMPONENT_BASE") {
      m.unit_system = UnitSystem::ComponentBase;
    } else {
      return fail(CoreError::invalid(fmt::format("unknown unit_system {}", quote_text(*raw.unit_system))));
    }
  }
  m.resolution = KB_TRY(convert_period("resolution", raw.resolution));
  m.horizon = KB_TRY(convert_period("horizon", raw.horizon));
  m.interval = KB_TRY(convert_period("interval", raw.interval));
  if (raw.time_reference) {
    auto r = TimeReference::parse(*raw.time_reference);
    if (!r) return fail(CoreError::invalid(fmt::format("row '{}': time_reference: {}", name, r.error().message())));
    m.time_reference = std::move(*r);
  }
  // Only this kind has its timestamps_uri read. For the other kinds the hash stays empty, and the
  // pass that loads axes skips the row.
  if (*kind == TimeSeriesType::NonSequentialTimeSeries) {
    if (!raw.timestamps_uri) {
      return fail(CoreError::invalid(fmt::format(
          "row '{}': a NonSequentialTimeSeries carries its time axis as timestamps_uri, and this row has none "
          "\u2014 without it the document does not say which of the store's axes the row sits on",
          name)));
    }
    auto h = parse_hash_hex(*raw.timestamps_uri);
    if (!h) {
      return fail(CoreError::invalid(fmt::format(
          "row '{}': timestamps_uri {} is not a 64-character hex hash, and this import resolves time axes by "
          "content hash",
          name, quote_text(*raw.timestamps_uri))));
    }
    rec.timestamps_hash = *h;
  }
  // The first extent is the length and the rest is the stored element shape, forecast axes
  // included: [8,24,3] gives length 8 and element shape {24, 3}. The row's own length and
  // element_shape are not consulted in this case.
  if (raw.array_shape) {
    m.length = raw.array_shape->front();
    m.element_shape.assign(raw.array_shape->begin() + 1, raw.array_shape->end());
  } else {
    // Here element_shape is still the wire's form, without the forecast axes, and a Scenarios row
    // gives its length as scenario_count. A row with neither length nor scenario_count keeps an
    // empty length until check_against_backend fills it from the stored array.
    m.element_shape = std::move(raw.element_shape);
    m.length = raw.length ? raw.length : raw.scenario_count;
    rec.shape_from_store = true;
  }
  m.features = KB_TRY(convert_features(raw.features));
  m.id = raw.association_id;
  m.owner_id = raw.owner_id;
  m.owner_type = std::move(raw.owner_type);
  m.name = std::move(raw.name);
  m.count = raw.count;
  m.percentiles = std::move(raw.percentiles);
  m.units = std::move(raw.units);
  m.quantity_kind = std::move(raw.quantity_kind);
  m.component_field = std::move(raw.component_field);
  m.application_data = std::move(raw.application_data);
  return rec;
}

// The declared shape lists only the extents the row gave, so it may lack the length or the
// forecast axes that the stored shape shows.
CoreError shape_mismatch(const TimeSeriesMetadata& m, std::span<const std::uint64_t> declared,
                         std::span<const std::uint64_t> stored) {
  return CoreError::invalid(fmt::format("cannot import '{}' (owner {}): it declares shape {} for array {}, which "
                                        "this store holds with shape {}",
                                        m.name, m.owner_id, format_shape(declared), hash_hex(m.data_hash),
                                        format_shape(stored)));
}

// Step 2 of writing: every record against the array backend.
Result<void> check_against_backend(Store& store, std::vector<ImportRecord>& records) {
  // Filled on first need and then reused, so the backend lists its axes at most once an import,
  // and not at all when no row has a time axis.
  std::optional<std::unordered_set<ContentHash>> held_axes;
  for (ImportRecord& rec : records) {
    TimeSeriesMetadata& m = rec.row;
    if (m.time_series_type == TimeSeriesType::NonSequentialTimeSeries && m.timestamps) {
      if (m.length && *m.length != m.timestamps->size()) {
        return fail(CoreError::invalid(fmt::format(
            "cannot import {} '{}' (owner {}): it declares length {} but names a time axis of {} timestamps",
            m.time_series_type.name(), m.name, m.owner_id, *m.length, m.timestamps->size())));
      }
      // The hash is computed from the loaded timestamps rather than copied from the row's
      // timestamps_uri, so the test below is on the content that will be recorded.
      const ContentHash axis = timestamps_content_hash(*m.timestamps);
      if (!held_axes) {
        std::vector<ContentHash> listed = KB_TRY(store.backend->list_timestamps());
        held_axes.emplace(listed.begin(), listed.end());
      }
      if (!held_axes->contains(axis)) {
        return fail(CoreError::invalid(fmt::format(
            "cannot import {} '{}' (owner {}): it names time axis {}, which this store does not hold \u2014 the "
            "axis arrives with the artifact, like the arrays",
            m.time_series_type.name(), m.name, m.owner_id, hash_hex(axis))));
      }
    }
    // Asked before array_shape, so that a missing array is reported by the row that names it.
    if (!KB_TRY(store.backend->contains_array(m.data_hash))) {
      return fail(CoreError::invalid(fmt::format(
          "cannot import '{}' (owner {}): it names array {}, which this store does not hold. An import writes rows "
          "only \u2014 the arrays arrive with the artifact \u2014 so the row would be a dangling reference",
          m.name, m.owner_id, hash_hex(m.data_hash))));
    }
    if (!m.length && !rec.shape_from_store) continue;
    const std::vector<std::uint64_t> stored = KB_TRY(store.backend->array_shape(m.data_hash));
    std::vector<std::uint64_t> declared;
    declared.reserve(m.element_shape.size() + 1);
    if (m.length) declared.push_back(*m.length);
    for (std::uint64_t extent : m.element_shape) declared.push_back(extent);
    // A row that gave array_shape must match the stored shape exactly, in the number of extents as
    // well as in their values.
    if (!rec.shape_from_store) {
      if (declared != stored) return fail(shape_mismatch(m, declared, stored));
      continue;
    }
    // No array_shape: the row's length (when given) is the stored first
    // extent and its element shape the stored trailing extents after the
    // kind's forecast axes; the record then files the stored shape.
    const std::size_t axes = forecast_axes_in_element_shape(m.time_series_type);
    // The order of the tests matters: the size test comes first so that stored[0] and the step
    // back from the end stay in bounds. For a kind with one forecast axis, stored {8, 24, 3} fits
    // element shape {3}, because 3 equals 1 + 1 + 1 and the last extent agrees.
    const bool fits = !stored.empty() && stored.size() == 1 + axes + m.element_shape.size() &&
                      (!m.length || *m.length == stored[0]) &&
                      std::equal(m.element_shape.begin(), m.element_shape.end(), stored.end() - m.element_shape.size());
    if (!fits) return fail(shape_mismatch(m, declared, stored));
    // Changes the caller's record, so the row inserted later carries the full stored shape, in the
    // same form as one that came with array_shape.
    m.length = stored[0];
    m.element_shape.assign(stored.begin() + 1, stored.end());
  }
  return {};
}

// SQLite keeps in sqlite_sequence the largest id an AUTOINCREMENT table has held, even after that
// row is deleted. No entry means that nothing has been inserted yet, and the mark is then 0.
Result<std::int64_t> high_water_mark(Catalog& catalog) {
  sqlite::Statement stmt =
      KB_TRY(catalog.connection().prepare_cached("SELECT seq FROM sqlite_sequence WHERE name = ?1"));
  KB_TRY_VOID(stmt.bind_text(1, kTable));
  if (!KB_TRY(stmt.step())) return std::int64_t{0};
  return stmt.get_int(0);
}

// Writing imported rows (all or nothing).
Result<std::uint64_t> import_time_series_rows(Store& store, std::vector<ImportRecord> records) {
  // Opened before the backend checks, so checks and inserts fall within the same unit. Every early
  // return below leaves before commit.
  WriteUnit unit = KB_TRY(WriteUnit::begin(store));
  KB_TRY_VOID(check_against_backend(store, records));

  // Holds pointers into records, which must not grow or be reordered from here on.
  std::vector<const TimeSeriesMetadata*> ordered;
  ordered.reserve(records.size());
  for (const ImportRecord& r : records) {
    if (r.row.time_series_type != TimeSeriesType::DeterministicSingleTimeSeries) ordered.push_back(&r.row);
  }
  // Views go after all other rows, and document order is kept within each group. A document of
  // view, single, probabilistic is written as single, probabilistic, view with views_from 2, so a
  // view may come before its source in the document.
  const std::size_t views_from = ordered.size();
  for (const ImportRecord& r : records) {
    if (r.row.time_series_type == TimeSeriesType::DeterministicSingleTimeSeries) ordered.push_back(&r.row);
  }

  // An empty document skips the id checks, commits a unit without rows and returns 0.
  if (!ordered.empty()) {
    for (const TimeSeriesMetadata* m : ordered) {
      if (!m->id) return fail(CoreError::invalid(fmt::format("row '{}' carries no association_id", m->name)));
      if (*m->id <= 0) {
        return fail(CoreError::invalid(
            fmt::format("association id {} is not a valid explicit id; ids are positive integers", *m->id)));
      }
    }
    // Read once, before the first insert, because inserting an explicit id raises the mark. With
    // mark 10 and ids 12 and 11, a fresh reading after the first insert would refuse 11.
    const std::int64_t mark = KB_TRY(high_water_mark(store.catalog));
    for (const TimeSeriesMetadata* m : ordered) {
      // An id at or below the mark is refused even if no row holds it now, so the id of a deleted
      // row is not used again.
      if (*m->id <= mark) return fail(CoreError(error::DuplicateAssociationId{*m->id}));
    }
  }
  FeatureSetMemo memo;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const TimeSeriesMetadata& m = *ordered[i];
    if (i >= views_from) {
      // Asking the catalog covers both places a source can come from, because the document's own
      // SingleTimeSeries rows have been inserted by now. The source must agree with the view in
      // owner, name, resolution and features.
      const bool source = KB_TRY(store.catalog.exists_by_key(m.owner_id, m.owner_category, m.name, m.resolution,
                                                             hash_features(m.features),
                                                             TimeSeriesType::SingleTimeSeries));
      if (!source) {
        return fail(CoreError::invalid(fmt::format(
            "cannot import DeterministicSingleTimeSeries '{}' (owner {}): it is a view of a SingleTimeSeries that "
            "is neither in this document nor already stored",
            m.name, m.owner_id)));
      }
    }
    // Checked right before each insert rather than for all rows up front, so that it also sees the
    // rows this import has already written.
    KB_TRY_VOID(check_deterministic_kind_conflict(store.catalog, m, "add"));
    KB_TRY(store.catalog.insert_association(m, memo));
  }
  KB_TRY_VOID(unit.commit());
  return static_cast<std::uint64_t>(records.size());
}

}  // namespace

Result<std::uint64_t> import_time_series_associations_openapi(Store& store, std::string_view json) {
  KB_TRY_VOID(store.check_usable());
  KB_SPAN(span, log::Level::Debug, kExchangeLogTarget, "import_time_series_associations_openapi",
          {"bytes", static_cast<std::uint64_t>(json.size())});
  Json document = KB_TRY(read_json(json));
  if (!document.is_array()) {
    return fail(CoreError::serde(SerdeFailure{"invalid type: not a JSON array, expected a sequence", std::nullopt,
                                              std::nullopt}));
  }
  // A mutable reference, since each element is consumed as its row is read.
  auto& elements = document.get_ref<Json::array_t&>();
  std::vector<ImportRecord> records;
  records.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    Json& element = elements[i];
    // Stays null when the element is not an object or its time_series_type is absent or not a
    // string. Such a row is refused below as declaring nothing.
    const Json* kind = nullptr;
    if (element.is_object()) {
      const auto it = element.find("time_series_type");
      if (it != element.end() && it->is_string()) kind = &*it;
    }
    const schema::Validator* validator = nullptr;
    if (kind != nullptr) validator = KB_TRY(schema::time_series_validator(kind->get_ref<const std::string&>()));
    // A null validator means that the kind has no wire schema, which includes
    // PersistentTimeSeries. A failure to obtain a validator has already returned through KB_TRY.
    if (validator == nullptr) {
      return fail(CoreError::invalid(fmt::format(
          "time_series_associations row {} declares time_series_type {}, which is not one of the six the wire "
          "contract defines ({})",
          i, kind != nullptr ? quote_text(kind->get_ref<const std::string&>()) : std::string("nothing"), kWireKinds)));
    }
    // Must run before the element is moved into from_json. The index in this and the other row
    // messages counts from zero.
    KB_TRY_VOID(schema::validate_wire_row(*validator, element, i, kTable));
    auto raw = RawTsRow::from_json(std::move(element));
    // Freed while it is still in cache rather than with the whole document.
    element = nullptr;
    if (!raw) return fail(CoreError::invalid(fmt::format("row {}: {}", i, raw.error())));
    records.push_back(KB_TRY(convert_row(std::move(*raw))));
  }
  // Time axes are read only once every row has converted.
  for (ImportRecord& rec : records) {
    if (!rec.timestamps_hash) continue;
    auto axis = store.backend->get_timestamps(*rec.timestamps_hash);
    if (!axis) {
      // Only a missing axis gets the message that names the row; any other backend error is passed
      // on as it came.
      if (axis.error().kind() != CoreError::Kind::NotFound) return fail(std::move(axis).error());
      return fail(CoreError::invalid(fmt::format(
          "row '{}': timestamps_uri names time axis {}, which this store does not hold \u2014 the axis arrives "
          "with the artifact, like the arrays",
          rec.row.name, hash_hex(*rec.timestamps_hash))));
    }
    // The row's length is not compared with the axis here; check_against_backend does that for
    // each row.
    rec.row.timestamps = std::move(*axis);
  }
  return import_time_series_rows(store, std::move(records));
}

}  // namespace kestrelbay::openapi
