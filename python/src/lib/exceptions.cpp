/*
 * Turns core errors into Python exceptions in two steps: a table indexed by the error's kind picks
 * the class and builds the message, then module_error packs both into a pending error. That error
 * carries a getter for the class, not the class object itself. Class objects are created on first
 * request and cached, with TimeSeriesError made before any class derived from it. The names,
 * getters and cache cells are all indexed by the ExceptionClass value.
 */
#include "exceptions.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <variant>

namespace kestrelbay::py {

namespace {

constexpr std::array<std::string_view, kExceptionClassCount> kNames = {
#define KB_PY_EXCEPTION_NAME(name) #name,
    KB_PY_EXCEPTION_CLASSES(KB_PY_EXCEPTION_NAME)
#undef KB_PY_EXCEPTION_NAME
};

// A getter takes no arguments, so the class has to be part of the function itself; one
// instantiation per class gives module_error a plain function pointer to store.
template <std::size_t I>
PyObject* class_getter() {
  return exception_class(static_cast<ExceptionClass>(I));
}

template <std::size_t... I>
constexpr std::array<ClassGetter, sizeof...(I)> make_getters(std::index_sequence<I...>) {
  return {&class_getter<I>...};
}

constexpr auto kGetters = make_getters(std::make_index_sequence<kExceptionClassCount>{});

// The text that follows a known prefix of a core message, or the whole text.
std::string without_prefix(std::string text, std::string_view prefix) {
  if (std::string_view(text).starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// The texts a mapping gives besides fixed ones: the core message, or the
// text field of the variant.
std::string core_message(const CoreError& e) { return e.message(); }
// Dereferences the variant without a check, so a table row may use it only with the V that belongs
// to the row's kind. The static_assert below checks the order of kinds, not this pairing.
template <class V>
std::string text_field(const CoreError& e) {
  return e.get_if<V>()->text;
}

// Each core error kind onto its class and message, one row per kind in the
// kind's declaration order.
struct CoreErrorMapping {
  CoreError::Kind kind;
  ExceptionClass cls;
  std::string (*text)(const CoreError&);
};

using K = CoreError::Kind;
using E = ExceptionClass;

// map_core_error indexes this table by kind without searching. Several kinds may share a class:
// Sqlite and Serde both become StorageError and differ by their message prefix, and StoreInUse
// uses the base class.
constexpr std::array<CoreErrorMapping, kCoreErrorKindCount> kCoreErrorMappings{{
    {K::NotFound, E::NotFoundError, [](const CoreError&) -> std::string { return "time series not found"; }},
    {K::OwnerMismatch, E::OwnerMismatchError, &core_message},
    {K::DuplicateTimeSeries, E::DuplicateTimeSeriesError,
     [](const CoreError&) -> std::string { return "a time series with that key already exists"; }},
    {K::DuplicateAssociation, E::DuplicateAssociationError, &text_field<error::DuplicateAssociation>},
    {K::DuplicateAssociationId, E::DuplicateAssociationIdError, &core_message},
    {K::InvalidParameter, E::InvalidParameterError, &text_field<error::InvalidParameter>},
    {K::IntegrityError, E::IntegrityError, &text_field<error::IntegrityError>},
    {K::IncompatibleFormat, E::IncompatibleFormatError, &core_message},
    {K::CatalogMigrationRequired, E::CatalogMigrationRequiredError, &core_message},
    {K::CatalogTooNew, E::CatalogTooNewError, &core_message},
    {K::MismatchedArtifact, E::MismatchedArtifactError, &core_message},
    {K::StoreExists, E::StoreExistsError, &core_message},
    {K::StoreInUse, E::TimeSeriesError, &core_message},
    {K::ReadOnlyStore, E::ReadOnlyStoreError,
     [](const CoreError&) -> std::string { return "store is read-only"; }},
    {K::ConnectionError, E::ConnectionError, &text_field<error::ConnectionError>},
    {K::IncompatibleForecast, E::IncompatibleForecastError,
     [](const CoreError&) -> std::string {
       return "forecast parameters are incompatible with existing forecasts";
     }},
    {K::Io, E::IoError, [](const CoreError& e) { return e.get_if<error::Io>()->failure.description; }},
    {K::Sqlite, E::StorageError,
     [](const CoreError& e) {
       return fmt::format("sqlite: {}", e.get_if<error::Sqlite>()->failure.description);
     }},
    // The JSON error's own text is the core message after its prefix (it
    // may carry a line and column).
    {K::Serde, E::StorageError,
     [](const CoreError& e) {
       // For example, "serialization error: unexpected end" becomes "serde: unexpected end".
       return fmt::format("serde: {}", without_prefix(e.message(), "serialization error: "));
     }},
}};

// Also catches a missing row: the array would be filled up with a zero kind at its end, which does
// not equal that position.
constexpr bool rows_follow_kinds() {
  for (std::size_t i = 0; i < kCoreErrorMappings.size(); ++i) {
    if (static_cast<std::size_t>(kCoreErrorMappings[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_follow_kinds(), "one mapping row per core error kind, in the kinds' order");

}  // namespace

std::string_view exception_name(ExceptionClass cls) { return kNames[static_cast<std::size_t>(cls)]; }

// For a derived class the initializer calls this function again for TimeSeriesError. That call
// uses another cell and takes PyExc_Exception as its base, so the recursion ends after one step
// and no cell is entered twice.
PyObject* exception_class(ExceptionClass cls) {
  static auto* cells = new OnceCell<Ref>[kExceptionClassCount];
  const auto index = static_cast<std::size_t>(cls);
  auto made = cells[index].get_or_init([&]() -> PyResult<Ref> {
    PyObject* base = cls == ExceptionClass::TimeSeriesError
                         ? PyExc_Exception
                         : exception_class(ExceptionClass::TimeSeriesError);
    // Python splits this name at the last dot into module and class name, so the "kestrelbay."
    // part is required.
    const std::string qualified = fmt::format("kestrelbay.{}", kNames[index]);
    PyObject* created = PyErr_NewExceptionWithDoc(qualified.c_str(), nullptr, base, nullptr);
    if (created == nullptr) {
      PyErr_Clear();
      raise_fault("Failed to initialize new exception type.");
    }
    return Ref::steal(created);
  });
  if (!made) raise_fault("Failed to initialize new exception type.");
  return (*made)->get();
}

PyError module_error(ExceptionClass cls, std::string message) {
  return PyError::lazy(kGetters[static_cast<std::size_t>(cls)], std::move(message));
}

PyError invalid_parameter_error(std::string message) {
  return module_error(ExceptionClass::InvalidParameterError, std::move(message));
}

PyError store_closed_error() { return module_error(ExceptionClass::TimeSeriesError, "store is closed"); }

MappedError map_core_error(CoreError error) {
  // Relies on the static_assert above: the kind's number is the row's position.
  const CoreErrorMapping& mapping = kCoreErrorMappings[static_cast<std::size_t>(error.kind())];
  return {mapping.cls, mapping.text(error)};
}

PyError to_py_err(CoreError error) {
  MappedError mapped = map_core_error(std::move(error));
  return module_error(mapped.cls, std::move(mapped.message));
}

}  // namespace kestrelbay::py
