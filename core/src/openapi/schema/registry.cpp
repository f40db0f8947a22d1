/*
 * Parses the embedded JSON Schema documents once, compiles validators from them and turns a row's
 * violations into one error. The parsed map serves both sides of a compilation: compile_schema
 * takes its root document there, and retrieve_vendored supplies the documents that `$ref` reaches.
 * Both validator accessors keep their compiled result, or its error, in a function-local static,
 * so the pointers they return last until static destruction. validate_wire_row applies such a
 * validator to one row.
 */
#include "openapi/schema/registry.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "embedded/embedded.hpp"

namespace kestrelbay::openapi::schema {

namespace {

// These strings are the keys of the parsed map. A document that is compiled or reached by `$ref`
// must be listed here, or its lookup fails.
constexpr std::array<std::string_view, 10> kDocumentPaths = {
    "TimeSeries/TimeSeriesAssociation.json",
    "TimeSeries/SingleTimeSeries.json",
    "TimeSeries/NonSequentialTimeSeries.json",
    "TimeSeries/Deterministic.json",
    "TimeSeries/DeterministicSingleTimeSeries.json",
    "TimeSeries/Probabilistic.json",
    "TimeSeries/Scenarios.json",
    "TimeSeries/common.json",
    "Core/common.json",
    "Core/Associations/SupplementalAttributeAssociation.json",
};

// Each path must also stand in kDocumentPaths. One bad entry fails the lookup of all six kinds,
// since they are compiled as one table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kKindDocuments = {{
    {"SingleTimeSeries", "TimeSeries/SingleTimeSeries.json"},
    {"NonSequentialTimeSeries", "TimeSeries/NonSequentialTimeSeries.json"},
    {"Deterministic", "TimeSeries/Deterministic.json"},
    {"DeterministicSingleTimeSeries", "TimeSeries/DeterministicSingleTimeSeries.json"},
    {"Probabilistic", "TimeSeries/Probabilistic.json"},
    {"Scenarios", "TimeSeries/Scenarios.json"},
}};

constexpr std::string_view kSupplementalDocument = "Core/Associations/SupplementalAttributeAssociation.json";

using Documents = std::unordered_map<std::string, Json>;

// Built once; a failure is kept and reported to every caller.
const Result<Documents>& schema_documents() {
  static const Result<Documents> documents = []() -> Result<Documents> {
    Documents out;
    for (std::string_view path : kDocumentPaths) {
      const auto text = embedded::embedded_document(path);
      if (!text) return fail(CoreError::integrity(fmt::format("{} is not one of the vendored schemas", path)));
      auto value = read_json(*text);
      if (!value) {
        return fail(CoreError::integrity(
            fmt::format("vendored schema {} is not valid JSON: {}", path, value.error().message())));
      }
      out.emplace(std::string(path), std::move(*value));
    }
    return out;
  }();
  return documents;
}

// Pairs the flag with the slot it guards. The slot is optional because a result exists only once
// std::call_once has run; it is not written again after that, so later reads take no lock.
template <class T>
struct Once {
  std::once_flag flag;
  std::optional<Result<T>> value;
};

}  // namespace

std::span<const std::string_view> schema_document_paths() { return kDocumentPaths; }

std::string vendored_uri(std::string_view path) { return fmt::format("vendored:///{}", path); }

std::expected<Json, std::string> retrieve_vendored(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || uri.substr(0, colon) != "vendored") {
    return std::unexpected(fmt::format("expected a vendored: URI, got {}", uri));
  }
  std::string_view rest = uri.substr(colon + 1);
  rest = rest.substr(0, std::min({rest.find('#'), rest.find('?'), rest.size()}));
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    // Drops the authority. Without a slash after it nothing is left, and the lookup fails.
    rest = rest.substr(std::min(rest.find('/'), rest.size()));
  }
  while (rest.starts_with('/')) rest.remove_prefix(1);
  const auto& documents = schema_documents();
  if (!documents) return std::unexpected(documents.error().message());
  const auto it = documents->find(std::string(rest));
  if (it == documents->end()) return std::unexpected(fmt::format("no vendored schema at {}", rest));
  return it->second;
}

Result<Validator> compile_schema(std::string_view path) {
  // The lambda hands on the map's address, so KB_TRY passes a pointer and not a copy of the
  // documents.
  const auto& documents = KB_TRY(
      [&]() -> Result<const Documents*> {
        const auto& d = schema_documents();
        if (!d) return fail(d.error());
        return &*d;
      }());
  const auto it = documents->find(std::string(path));
  if (it == documents->end()) {
    return fail(CoreError::integrity(fmt::format("{} is not one of the vendored schemas", path)));
  }
  // The base URI has the form retrieve_vendored reads, so a relative `../Core/common.json` in a
  // TimeSeries document finds its key.
  auto validator = Validator::compile(it->second, vendored_uri(path), retrieve_vendored);
  if (!validator) {
    return fail(CoreError::integrity(fmt::format("vendored schema {} does not compile: {}", path, validator.error())));
  }
  return std::move(*validator);
}

Result<const Validator*> time_series_validator(std::string_view kind_name) {
  using Table = std::vector<std::pair<std::string_view, Validator>>;
  static Once<Table> once;
  std::call_once(once.flag, [] {
    // KB_TRY returns from this inner lambda, so a failed compilation is stored as the value and is
    // not tried again.
    once.value = [&]() -> Result<Table> {
      Table table;
      for (const auto& [kind, path] : kKindDocuments) table.emplace_back(kind, KB_TRY(compile_schema(path)));
      return table;
    }();
  });
  const Result<Table>& table = *once.value;
  if (!table) return fail(table.error());
  for (const auto& [kind, validator] : *table) {
    if (kind == kind_name) return &validator;
  }
  // An unknown kind is a success holding null, so callers must test the pointer as well as the
  // result.
  return static_cast<const Validator*>(nullptr);
}

Result<const Validator*> supplemental_attribute_validator() {
  static Once<Validator> once;
  std::call_once(once.flag, [] { once.value = compile_schema(kSupplementalDocument); });
  const Result<Validator>& v = *once.value;
  if (!v) return fail(v.error());
  return &*v;
}

Result<void> validate_wire_row(const Validator& validator, const Json& row, std::size_t index,
                               std::string_view table) {
  // The fast pass builds no pointer or message; only a failing row pays for
  // the collecting one.
  if (validator.is_valid(row)) return {};
  const std::vector<ValidationError> errors = validator.validate(row);
  if (errors.empty()) return {};
  std::string joined;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) joined += "; ";
    // The path is empty for a violation at the row itself, whose entry then starts with ": ".
    joined += errors[i].instance_path;
    joined += ": ";
    joined += errors[i].message;
  }
  return fail(CoreError::invalid(
      fmt::format("{} row {} does not match the TovrinSchemas wire contract: {}", table, index, joined)));
}

}  // namespace kestrelbay::openapi::schema
