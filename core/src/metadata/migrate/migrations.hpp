#pragma once
// Schema revisions: where a catalog records its revision, and the migrations
// that bring an older catalog up to this build's revision.
#include <array>
#include <cstdint>
#include <string_view>

#include "metadata/sqlite.hpp"
#include "types/error.hpp"

namespace kestrelbay {

struct Migration {
  std::string_view description;
  Result<void> (*apply)(sqlite::Connection& connection);
  std::int64_t revision;  // the catalog's revision after it
};

// Revision 1 -> 2: rebuilds time_series_associations with the widened
// time_series_type CHECK, keeping every id and the AUTOINCREMENT mark.
Result<void> widen_time_series_type_check(sqlite::Connection& connection);

// In ascending revision.
inline constexpr std::array<Migration, 1> MIGRATIONS{{
    {"widen the time_series_associations time_series_type CHECK from BETWEEN 0 AND 5 to >= 0",
     &widen_time_series_type_check, 2},
}};

// The stored revision; 1 when schema_version is missing or empty.
Result<std::int64_t> read_schema_version(sqlite::Connection& connection);

// Records CATALOG_SCHEMA_REVISION, each statement in its own autocommit.
Result<void> write_schema_version(sqlite::Connection& connection);

// Runs, each in its own transaction, every migration above `found`; counts the
// committed ones in `applied`. Foreign keys must be off (the caller's job).
Result<void> run_migrations(sqlite::Connection& connection, std::int64_t found,
                            std::uint64_t& applied);

}  // namespace kestrelbay
