#pragma once
// The module's exception classes and the one mapping of core errors onto them.
//
//   return fail_py(to_py_err(std::move(core_error)));        // a CoreError
//   auto x = KB_TRY_CORE(core_call(...));                     // a Result<T>
//   return fail_py(invalid_parameter_error("..."));           // own refusal
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "binding.hpp"
#include "types/error.hpp"

namespace kestrelbay::py {

// The module's exception classes in registration order, each its Python
// name; the first is the base of all the others. The enumeration, the names
// and the count come from this one list.
#define KB_PY_EXCEPTION_CLASSES(X) \
  X(TimeSeriesError)               \
  X(NotFoundError)                 \
  X(OwnerMismatchError)            \
  X(DuplicateTimeSeriesError)      \
  X(DuplicateAssociationError)     \
  X(DuplicateAssociationIdError)   \
  X(InvalidParameterError)         \
  X(IntegrityError)                \
  X(ReadOnlyStoreError)            \
  X(IoError)                       \
  X(ConnectionError)               \
  X(IncompatibleFormatError)       \
  X(IncompatibleForecastError)     \
  X(StorageError)                  \
  X(StoreExistsError)              \
  X(MismatchedArtifactError)       \
  X(CatalogMigrationRequiredError) \
  X(CatalogTooNewError)

enum class ExceptionClass : std::uint8_t {
#define KB_PY_EXCEPTION_ENUMERATOR(name) name,
  KB_PY_EXCEPTION_CLASSES(KB_PY_EXCEPTION_ENUMERATOR)
#undef KB_PY_EXCEPTION_ENUMERATOR
};
#define KB_PY_EXCEPTION_ONE(name) +1
inline constexpr std::size_t kExceptionClassCount = 0 KB_PY_EXCEPTION_CLASSES(KB_PY_EXCEPTION_ONE);
#undef KB_PY_EXCEPTION_ONE

// "TimeSeriesError", ...
std::string_view exception_name(ExceptionClass cls);

// The class object, made once per process on first use (borrowed, never
// freed). A class the interpreter refuses to make is a Fault with "Failed to
// initialize new exception type.".
PyObject* exception_class(ExceptionClass cls);

// A pending error of one of the module's classes with `message` as its single
// argument.
PyError module_error(ExceptionClass cls, std::string message);

// InvalidParameterError with the Python layer's own refusal text.
PyError invalid_parameter_error(std::string message);

// TimeSeriesError "store is closed".
PyError store_closed_error();

// The mapping of every CoreError variant onto its class and message; the
// core error is consumed. Declared in binding/object.hpp as well, for
// KB_TRY_CORE.
PyError to_py_err(CoreError error);

// The class and message that to_py_err chooses, without making an error.
struct MappedError {
  ExceptionClass cls;
  std::string message;
};
MappedError map_core_error(CoreError error);

}  // namespace kestrelbay::py
