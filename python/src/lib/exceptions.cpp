#include "exceptions.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <variant>

namespace kestrelbay::py {

namespace {

constexpr std::array<std::string_view, kExceptionClassCount> kNames = {
    "TimeSeriesError",
    "NotFoundError",
    "OwnerMismatchError",
    "DuplicateTimeSeriesError",
    "DuplicateAssociationError",
    "DuplicateAssociationIdError",
    "InvalidParameterError",
    "IntegrityError",
    "ReadOnlyStoreError",
    "IoError",
    "ConnectionError",
    "IncompatibleFormatError",
    "IncompatibleForecastError",
    "StorageError",
    "StoreExistsError",
    "MismatchedArtifactError",
    "CatalogMigrationRequiredError",
    "CatalogTooNewError",
};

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

}  // namespace

std::string_view exception_name(ExceptionClass cls) { return kNames[static_cast<std::size_t>(cls)]; }

PyObject* exception_class(ExceptionClass cls) {
  static auto* cells = new OnceCell<Ref>[kExceptionClassCount];
  const auto index = static_cast<std::size_t>(cls);
  auto made = cells[index].get_or_init([&]() -> PyResult<Ref> {
    PyObject* base = cls == ExceptionClass::TimeSeriesError
                         ? PyExc_Exception
                         : exception_class(ExceptionClass::TimeSeriesError);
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
  using K = CoreError::Kind;
  using E = ExceptionClass;
  const K kind = error.kind();
  switch (kind) {
    case K::NotFound:
      return {E::NotFoundError, "time series not found"};
    case K::OwnerMismatch:
      return {E::OwnerMismatchError, error.message()};
    case K::DuplicateTimeSeries:
      return {E::DuplicateTimeSeriesError, "a time series with that key already exists"};
    case K::DuplicateAssociation:
      return {E::DuplicateAssociationError, error.get_if<error::DuplicateAssociation>()->text};
    case K::DuplicateAssociationId:
      return {E::DuplicateAssociationIdError, error.message()};
    case K::InvalidParameter:
      return {E::InvalidParameterError, error.get_if<error::InvalidParameter>()->text};
    case K::IntegrityError:
      return {E::IntegrityError, error.get_if<error::IntegrityError>()->text};
    case K::IncompatibleFormat:
      return {E::IncompatibleFormatError, error.message()};
    case K::CatalogMigrationRequired:
      return {E::CatalogMigrationRequiredError, error.message()};
    case K::CatalogTooNew:
      return {E::CatalogTooNewError, error.message()};
    case K::MismatchedArtifact:
      return {E::MismatchedArtifactError, error.message()};
    case K::StoreExists:
      return {E::StoreExistsError, error.message()};
    case K::StoreInUse:
      return {E::TimeSeriesError, error.message()};
    case K::ReadOnlyStore:
      return {E::ReadOnlyStoreError, "store is read-only"};
    case K::ConnectionError:
      return {E::ConnectionError, error.get_if<error::ConnectionError>()->text};
    case K::IncompatibleForecast:
      return {E::IncompatibleForecastError, "forecast parameters are incompatible with existing forecasts"};
    case K::Io:
      return {E::IoError, error.get_if<error::Io>()->failure.description};
    case K::Sqlite:
      return {E::StorageError, fmt::format("sqlite: {}", error.get_if<error::Sqlite>()->failure.description)};
    case K::Serde:
      // The JSON error's own text is the core message after its prefix (it
      // may carry a line and column).
      return {E::StorageError,
              fmt::format("serde: {}", without_prefix(error.message(), "serialization error: "))};
  }
  raise_fault(fmt::format("unmapped core error {}", error.debug()));
}

PyError to_py_err(CoreError error) {
  MappedError mapped = map_core_error(std::move(error));
  return module_error(mapped.cls, std::move(mapped.message));
}

}  // namespace kestrelbay::py
