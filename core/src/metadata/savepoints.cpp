#include "metadata/savepoints.hpp"

#include <fmt/format.h>

namespace kestrelbay {

Result<void> begin_savepoint(sqlite::Connection& connection, std::string_view name) {
  return connection.execute_batch(fmt::format("SAVEPOINT {};", name));
}

Result<void> release_savepoint(sqlite::Connection& connection, std::string_view name) {
  return connection.execute_batch(fmt::format("RELEASE {};", name));
}

Result<void> roll_back_savepoint(sqlite::Connection& connection, std::string_view name) {
  return connection.execute_batch(fmt::format("ROLLBACK TO {0}; RELEASE {0};", name));
}

}  // namespace kestrelbay
