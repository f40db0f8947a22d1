#pragma once
// The catalog's savepoint statements. Every savepoint the store opens on its
// catalog (the write savepoint of each write and the levels of a user
// transaction alike) is begun, released and rolled back through these three,
// so the store itself holds no SQL. Savepoints of one name nest; RELEASE and
// ROLLBACK TO act on the innermost of that name.
//
// A savepoint is the caller's (a level of a transaction the user opened) or
// the store's own; the connection counts the caller's levels open, so that
// a failure after which SQLite ended the transaction says "the transaction
// was rolled back" only when the caller had one (sqlite.hpp).
#include <string_view>

#include "metadata/sqlite.hpp"
#include "types/error.hpp"

namespace kestrelbay {

enum class SavepointOwner : bool { Store, Caller };

// "SAVEPOINT {name};"
Result<void> begin_savepoint(sqlite::Connection& connection, std::string_view name,
                             SavepointOwner owner = SavepointOwner::Store);

// "RELEASE {name};": outside any other savepoint this is the commit.
Result<void> release_savepoint(sqlite::Connection& connection, std::string_view name,
                               SavepointOwner owner = SavepointOwner::Store);

// "ROLLBACK TO {name}; RELEASE {name};": undoes everything done since the
// savepoint began and ends it.
Result<void> roll_back_savepoint(sqlite::Connection& connection, std::string_view name,
                                 SavepointOwner owner = SavepointOwner::Store);

}  // namespace kestrelbay
