// Export of time-series association rows. Rows are written straight into the
// text, their keys in ascending byte order (the order a key-sorted JSON map
// gives), so that no intermediate JSON value is built per row.
#include <algorithm>
#include <cmath>
#include <compare>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hash/content_hash.hpp"
#include "log/log.hpp"
#include "openapi/exchange.hpp"
#include "openapi/json_text.hpp"
#include "openapi/wire_shape.hpp"
#include "types/features.hpp"

namespace kestrelbay::openapi {

namespace {

// The catalog's uniqueness tuple of one row, in comparison order.
struct ExportRowKey {
  std::int64_t owner_id = 0;
  std::int64_t category = 0;
  std::int64_t kind = 0;
  // Views the name inside the listed record, so a key is valid only while the query result lives
  // unchanged.
  std::string_view name;
  // Periods are compared as ISO-8601 text, not by duration, so "PT10M" sorts before "PT5M".
  std::optional<std::string> resolution;
  std::optional<std::string> interval;
  // Points into the record. It stays null only in the placeholder keys of rows left out, which are
  // never compared.
  const FeatureMap* features = nullptr;
};

// The first differing field decides. The last step dereferences both feature maps, so the two keys
// must come from rows that are really exported.
std::strong_ordering compare_export_rows(const ExportRowKey& a, const ExportRowKey& b) {
  if (auto c = a.owner_id <=> b.owner_id; c != 0) return c;
  if (auto c = a.category <=> b.category; c != 0) return c;
  if (auto c = a.kind <=> b.kind; c != 0) return c;
  if (auto c = a.name <=> b.name; c != 0) return c;
  // An absent period sorts before any present one.
  if (auto c = a.resolution <=> b.resolution; c != 0) return c;
  if (auto c = a.interval <=> b.interval; c != 0) return c;
  return *a.features <=> *b.features;
}

// DeterministicSingleTimeSeries counts as a forecast even though its rows are views of a
// SingleTimeSeries, so it needs horizon, interval and count like the other three.
bool is_forecast(TimeSeriesType kind) {
  return kind == TimeSeriesType::Deterministic || kind == TimeSeriesType::DeterministicSingleTimeSeries ||
         kind == TimeSeriesType::Probabilistic || kind == TimeSeriesType::Scenarios;
}

// Why a record cannot become a wire row that passes its own schema and reads
// back through the import, or none. The writer would put null for a float
// JSON cannot carry, and leave out an absent field its kind's schema needs.
std::optional<std::string> unwritable(const RowEntry& entry) {
  const TimeSeriesMetadata& m = entry.metadata;
  // The import refuses what an add refuses, so the export does too.
  if (auto ok = validate_features(m.features); !ok) return ok.error().get_if<error::InvalidParameter>()->text;
  const TimeSeriesType kind = m.time_series_type;
  const auto missing = [](std::string_view field) -> std::optional<std::string> {
    return fmt::format("it has no {}, which its schema requires", field);
  };
  // These checks follow the conditions under which export_time_series_row writes each key. A field
  // that becomes required for a kind has to be handled in both places.
  if (kind == TimeSeriesType::SingleTimeSeries || is_forecast(kind)) {
    if (!m.initial_timestamp) return missing("initial_timestamp");
    if (!m.resolution) return missing("resolution");
  }
  // A forecast other than Scenarios may lack a length. Its row then goes out without array_shape,
  // and the import takes the shape from the stored array.
  if ((kind == TimeSeriesType::SingleTimeSeries || kind == TimeSeriesType::NonSequentialTimeSeries) && !m.length) {
    return missing("length");
  }
  if (kind == TimeSeriesType::NonSequentialTimeSeries && !entry.timestamps_hash) {
    return std::string("it names no time axis, so it would have no timestamps_uri, which the import needs");
  }
  if (is_forecast(kind)) {
    if (!m.horizon) return missing("horizon");
    if (!m.interval) return missing("interval");
    if (!m.count) return missing("count");
  }
  if (kind == TimeSeriesType::Probabilistic) {
    // An empty list counts as missing, and the first value that is infinite or NaN is reported by
    // its zero-based position.
    if (!m.percentiles || m.percentiles->empty()) return missing("percentiles");
    for (std::size_t i = 0; i < m.percentiles->size(); ++i) {
      const double p = (*m.percentiles)[i];
      if (!std::isfinite(p)) return fmt::format("percentile {} is {}, which JSON cannot carry", i, p);
    }
  }
  // The wire calls the length of a Scenarios row scenario_count, so the message uses that name.
  if (kind == TimeSeriesType::Scenarios && !m.length) return missing("scenario_count");
  return std::nullopt;
}

// Appends one JSON object to a string owned by the caller, which must outlive the writer. It
// neither sorts keys nor notices repeats: the caller passes them in ascending byte order and ends
// with one call of finish.
class RowWriter {
 public:
  explicit RowWriter(std::string& out) : out_(out) {}

  // The first key opens the object and later ones are preceded by a comma. The key is copied
  // without escaping, so it must be a plain literal; text that comes from data goes through
  // write_json_string instead.
  void key(std::string_view k) {
    out_ += first_ ? "{\"" : ",\"";
    first_ = false;
    out_ += k;
    out_ += "\":";
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    write_json_string(out_, v);
  }
  // An absent value leaves the key out altogether; null is not written.
  void opt_text(std::string_view k, const std::optional<std::string>& v) {
    if (v) text(k, *v);
  }
  template <class Int>
  void integer(std::string_view k, Int v) {
    key(k);
    fmt::format_to(std::back_inserter(out_), "{}", v);
  }
  // Joins two spans into one array without a temporary vector: leading {8} and rest {24, 3} give
  // [8,24,3], and an empty leading span gives just the rest.
  void shape(std::string_view k, std::span<const std::uint64_t> leading, std::span<const std::uint64_t> rest) {
    key(k);
    out_ += '[';
    bool first = true;
    for (auto part : {leading, rest}) {
      for (std::uint64_t v : part) {
        if (!first) out_ += ',';
        first = false;
        fmt::format_to(std::back_inserter(out_), "{}", v);
      }
    }
    out_ += ']';
  }
  void features(const FeatureMap& map) {
    key("features");
    out_ += '{';
    bool first = true;
    for (const auto& [name, value] : map) {
      if (!first) out_ += ',';
      first = false;
      write_json_string(out_, name);
      out_ += ':';
      switch (value.kind()) {
        case FeatureValue::Kind::Integer:
          fmt::format_to(std::back_inserter(out_), "{}", *value.get_if<std::int64_t>());
          break;
        case FeatureValue::Kind::Float: write_json_double(out_, *value.get_if<double>()); break;
        case FeatureValue::Kind::Boolean: out_ += *value.get_if<bool>() ? "true" : "false"; break;
        case FeatureValue::Kind::String: write_json_string(out_, *value.get_if<std::string>()); break;
      }
    }
    out_ += '}';
  }
  // Relies on unwritable having refused values that are not finite, since JSON has no number for
  // them.
  void percentiles(const std::vector<double>& values) {
    key("percentiles");
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += ',';
      write_json_double(out_, values[i]);
    }
    out_ += ']';
  }
  // With no key written the opening brace is still missing, so both braces are added here.
  void finish() { out_ += first_ ? "{}" : "}"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// One row object, keys in ascending byte order.
void export_time_series_row(std::string& out, const RowEntry& entry, const std::string& data_hex) {
  // Expects a record that unwritable has passed. The tests on the kind below decide which keys
  // belong to the row, so a value held in a column its kind does not use stays out of the text.
  const TimeSeriesMetadata& m = entry.metadata;
  const TimeSeriesType kind = m.time_series_type;
  const bool forecast = is_forecast(kind);
  const bool single = kind == TimeSeriesType::SingleTimeSeries;
  const bool non_sequential = kind == TimeSeriesType::NonSequentialTimeSeries;
  // The leading forecast axes are stored in the element shape but are not part of the wire's
  // element_shape. The minimum keeps subspan within bounds when the stored shape has fewer extents
  // than the kind has axes.
  const std::size_t drop = std::min(forecast_axes_in_element_shape(kind), m.element_shape.size());
  const std::span<const std::uint64_t> element_shape = std::span(m.element_shape).subspan(drop);

  RowWriter w(out);
  w.opt_text("application_data", m.application_data);
  // The full stored shape, forecast axes included. For a kind with one such axis, length 8 and
  // element shape {24, 3} give array_shape [8,24,3] here but element_shape [3] below.
  if (m.length) w.shape("array_shape", std::span(&*m.length, 1), m.element_shape);
  if (m.id) w.integer("association_id", *m.id);
  w.opt_text("component_field", m.component_field);
  if (forecast && m.count) w.integer("count", *m.count);
  w.text("data_hash", data_hex);
  w.shape("element_shape", {}, element_shape);
  w.text("element_type", m.element_type.to_string());
  w.features(m.features);
  if (forecast && m.horizon) w.text("horizon", m.horizon->to_iso8601());
  if (m.initial_timestamp) w.text("initial_timestamp", exchange_timestamp_text(*m.initial_timestamp));
  if (forecast && m.interval) w.text("interval", m.interval->to_iso8601());
  if ((single || non_sequential) && m.length) w.integer("length", *m.length);
  w.text("name", m.name);
  w.text("owner_category", m.owner_category.name());
  w.integer("owner_id", m.owner_id);
  w.text("owner_type", m.owner_type);
  if (kind == TimeSeriesType::Probabilistic && m.percentiles) w.percentiles(*m.percentiles);
  w.opt_text("quantity_kind", m.quantity_kind);
  // A NonSequentialTimeSeries row gets no resolution even when the record holds one; its
  // timestamps_uri places it in time.
  if ((single || forecast) && m.resolution) w.text("resolution", m.resolution->to_iso8601());
  if (kind == TimeSeriesType::Scenarios && m.length) w.integer("scenario_count", *m.length);
  if (m.time_reference) w.text("time_reference", m.time_reference->as_storage_string());
  w.text("time_series_type", kind.name());
  if (non_sequential && entry.timestamps_hash) w.text("timestamps_uri", hash_hex(*entry.timestamps_hash));
  if (m.unit_system) {
    w.text("unit_system", *m.unit_system == UnitSystem::NaturalUnits ? "NATURAL_UNITS" : "COMPONENT_BASE");
  }
  w.opt_text("units", m.units);
  // The same hash as data_hash. The import reads uri only when data_hash is absent.
  w.text("uri", data_hex);
  w.finish();
}

}  // namespace

Result<std::string> export_time_series_associations_openapi(Store& store, const ListFilter& filter) {
  KB_TRY_VOID(store.check_usable());
  if (filter.time_series_type && *filter.time_series_type == TimeSeriesType::PersistentTimeSeries) {
    return fail(CoreError::invalid(
        "cannot export PersistentTimeSeries as OpenAPI rows: the wire contract is a oneOf over the six "
        "canonical types and has no schema for this one, which is a kestrelbay-local extension. An "
        "unfiltered export omits these rows and emits the rest"));
  }
  KB_SPAN(span, log::Level::Debug, kExchangeLogTarget, "export_time_series_associations_openapi");
  // The catalog's stored timestamp hash is the row's timestamps_uri, so no
  // time axis needs to be read.
  QueryResult listed = KB_TRY(store.catalog.query_rows(filter.for_catalog()));

  // The keys run parallel to the listed entries, while order holds the indices of the rows to
  // write. Sorting moves only these indices, so the entries that the keys view into stay where
  // they are.
  std::vector<ExportRowKey> keys;
  keys.reserve(listed.entries.size());
  std::vector<std::size_t> order;
  order.reserve(listed.entries.size());
  std::uint64_t left_out = 0;
  for (std::size_t i = 0; i < listed.entries.size(); ++i) {
    const TimeSeriesMetadata& m = listed.entries[i].metadata;
    if (m.time_series_type == TimeSeriesType::PersistentTimeSeries) {
      ++left_out;
      // An empty placeholder keeps later keys at the index of their entry. Its index is not put in
      // order, so it is neither compared nor written.
      keys.emplace_back();
      continue;
    }
    keys.push_back(ExportRowKey{
        m.owner_id, m.owner_category.code(), m.time_series_type.code(), m.name,
        m.resolution ? std::optional(m.resolution->to_iso8601()) : std::nullopt,
        m.interval ? std::optional(m.interval->to_iso8601()) : std::nullopt, &m.features});
    order.push_back(i);
  }
  if (left_out > 0) {
    KB_WARN(kExchangeLogTarget, "export leaves out PersistentTimeSeries rows, which have no wire schema",
            {"count", left_out});
  }
  // The sort is stable, so rows with equal keys keep the order in which the catalog returned them.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return compare_export_rows(keys[a], keys[b]) < 0; });

  std::string out;
  // An estimate of 512 bytes a row to limit reallocation; longer text simply grows the string.
  out.reserve(128 + order.size() * 512);
  out += '[';
  for (std::size_t n = 0; n < order.size(); ++n) {
    if (n > 0) out += ',';
    const RowEntry& entry = listed.entries[order[n]];
    // One unwritable row fails the whole export and the text built so far is dropped. Rows are
    // checked in output order, so the error names the first bad row of the sorted list.
    if (const std::optional<std::string> why = unwritable(entry)) {
      const TimeSeriesMetadata& m = entry.metadata;
      return fail(CoreError::invalid(fmt::format(
          "cannot export {} '{}' (owner {}, association {}) as an OpenAPI row that passes its own schema: {}",
          m.time_series_type.name(), m.name, m.owner_id, entry.id, *why)));
    }
    export_time_series_row(out, entry, hash_hex(entry.metadata.data_hash));
  }
  out += ']';
  return out;
}

}  // namespace kestrelbay::openapi
