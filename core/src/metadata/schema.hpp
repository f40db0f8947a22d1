#pragma once
// The catalog schema text and the two schema steps of configuring a
// connection.
#include <cstdint>
#include <string_view>

#include "metadata/sqlite.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// The revision this build writes and understands.
inline constexpr std::int64_t CATALOG_SCHEMA_REVISION = 2;

// The schema, one batch of idempotent statements (the view is dropped and
// recreated): the embedded document "catalog/schema.sql". A function rather
// than a variable, so that no initialisation order between translation units
// is relied on.
std::string_view DDL();

// The planner's fixed statistics of the owner-led indexes, one batch run
// after DDL: the embedded document "catalog/planner_statistics.sql". Every
// catalog a writable open leaves holds them, so a lookup that names an
// owner searches idx_owner at any size.
std::string_view planner_statistics();

// On a writable connection, outside any transaction: refuses a newer
// revision, migrates an older one, executes DDL and the planner's
// statistics and records revision 2, in one transaction.
// Returns the number of migrations applied.
Result<std::int64_t> apply_schema(sqlite::Connection& connection);

// On a read-only connection: refuses a newer revision, and an older one that
// would need migrating; executes nothing.
Result<void> check_schema_read_only(sqlite::Connection& connection);

}  // namespace kestrelbay
