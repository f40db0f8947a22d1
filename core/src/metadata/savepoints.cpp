/*
 * Turns each savepoint step into SQL with the name spliced in unquoted, and changes the
 * caller-level count only after that SQL succeeds.
 */
#include "metadata/savepoints.hpp"

#include <fmt/format.h>

namespace kestrelbay {

Result<void> begin_savepoint(sqlite::Connection& connection, std::string_view name,
                             SavepointOwner owner) {
  KB_TRY_VOID(connection.execute_batch(fmt::format("SAVEPOINT {};", name)));
  if (owner == SavepointOwner::Caller) connection.note_caller_level(true);
  return {};
}

Result<void> release_savepoint(sqlite::Connection& connection, std::string_view name,
                               SavepointOwner owner) {
  KB_TRY_VOID(connection.execute_batch(fmt::format("RELEASE {};", name)));
  // A failed RELEASE has already returned, so a level still open stays counted.
  if (owner == SavepointOwner::Caller) connection.note_caller_level(false);
  return {};
}

Result<void> roll_back_savepoint(sqlite::Connection& connection, std::string_view name,
                                 SavepointOwner owner) {
  // ROLLBACK TO leaves the savepoint open, hence the RELEASE; if the first fails, the batch stops
  // before RELEASE can keep the changes.
  KB_TRY_VOID(connection.execute_batch(fmt::format("ROLLBACK TO {0}; RELEASE {0};", name)));
  if (owner == SavepointOwner::Caller) connection.note_caller_level(false);
  return {};
}

}  // namespace kestrelbay
