#pragma once
// The catalog's savepoint statements. Every savepoint the store opens on its
// catalog (the write savepoint of each write and the levels of a user
// transaction alike) is begun, released and rolled back through these three,
// so the store itself holds no SQL. Savepoints of one name nest; RELEASE and
// ROLLBACK TO act on the innermost of that name.
#include <string_view>

#include "metadata/sqlite.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// "SAVEPOINT {name};"
Result<void> begin_savepoint(sqlite::Connection& connection, std::string_view name);

// "RELEASE {name};": outside any other savepoint this is the commit.
Result<void> release_savepoint(sqlite::Connection& connection, std::string_view name);

// "ROLLBACK TO {name}; RELEASE {name};": undoes everything done since the
// savepoint began and ends it.
Result<void> roll_back_savepoint(sqlite::Connection& connection, std::string_view name);

}  // namespace kestrelbay
