#pragma once
// Opening and configuring catalog connections, and the small probes that run
// once per open: the schema-object count and the table test.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "metadata/sqlite.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// No per-connection mutex, read-write or read-only: a catalog connection is
// confined to the thread that owns its store (or to the call that opened
// it), and a mutex would be taken and released at every column of every
// row a listing reads.
inline constexpr int CATALOG_READ_WRITE_FLAGS =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
inline constexpr int CATALOG_READ_ONLY_FLAGS = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

inline constexpr std::size_t CATALOG_STATEMENT_CACHE_CAPACITY = 64;
// The log length (in frames) at which a commit is followed by a checkpoint:
// SQLite's own default for its automatic one.
inline constexpr int CATALOG_AUTO_CHECKPOINT_FRAMES = 1000;

// A read-only connection on a catalog file, not yet configured. When the plain
// open cannot read the file and no "-wal" file lies beside it, retries through
// an immutable URI; a failure reports the plain attempt's error.
Result<sqlite::Connection> open_read_only_connection(const std::filesystem::path& path);

// The immutable URI of a file whose path SQLite takes as it is: "file:" +
// the path with the characters that a URI path reads specially, and every
// byte outside printable ASCII, percent-encoded + "?immutable=1". For any
// path, Connection::open_path with `immutable` names it so.
std::string immutable_uri(const std::filesystem::path& path);

// Pragmas, statement cache capacity, then the schema: applied on a writable
// database, checked on a read-only one (SQLite decides which). The busy
// timeout is the open's (sqlite::Connection::open).
Result<void> configure_connection(sqlite::Connection& connection);

// Makes SQLite read the header and schema now, so that a file that is not a
// database fails at open rather than at the first later query.
Result<void> count_schema_objects(sqlite::Connection& connection);

// Whether a table of that name exists in the main database.
Result<bool> table_exists(sqlite::Connection& connection, std::string_view table);

// The catalog's generation stamp: absent without a catalog_identity table or
// without a row.
Result<std::optional<std::string>> read_catalog_stamp(sqlite::Connection& connection);

}  // namespace kestrelbay
