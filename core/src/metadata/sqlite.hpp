#pragma once
// A thin owner of the SQLite C API for the catalog: connections with a
// least-recently-used cache of prepared statements, statements that bind
// owned values, and column reads that refuse any storage class other than
// the one a column declares. Every SQLite failure becomes a CoreError of the
// Sqlite variant carrying the primary and the extended result code.
//
// A statement that fails is where the connection learns what the failure did
// beyond itself, and it keeps that for its owner: the first I/O failure
// (is_io_failure) of any of its statements stays on the connection
// (Connection::io_failure), and a failure after which SQLite no longer has
// the transaction that was open when the statement began (SQLite rolls the
// whole transaction back on its own after an I/O error, a full disk, an
// interrupt or running out of memory) says so in its text: "...; the
// transaction was rolled back", when that transaction was one the caller
// opened (a user transaction); the store's own savepoints, such as those of
// a create's set-up or of a single write, are not the caller's to hear of.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <sqlite3.h>
#include <sys/types.h>

#include "metadata/sqlite_file_name.hpp"
#include "text/path_text.hpp"
#include "text/utf8.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// How long a statement waits on a database that another connection holds
// locked before it fails with SQLITE_BUSY. Every connection has it from its
// open on, before its first statement: a lock met without it fails at once,
// which several processes opening one catalog together do now and then.
inline constexpr int CATALOG_BUSY_TIMEOUT_MS = 5000;

}  // namespace kestrelbay

namespace kestrelbay::sqlite {

// The column reads a listing makes for every column of every row, folded
// into their caller.
#if defined(__GNUC__)
#define KB_SQLITE_INLINE [[gnu::always_inline]] inline
#else
#define KB_SQLITE_INLINE inline
#endif

// SQL NULL as a bound value.
struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};

using Blob = std::vector<std::uint8_t>;

// One owned bindable value.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

// Positional parameters, bound to ?1, ?2, ... in order.
using Params = std::vector<Value>;

// The storage class of a column value as SQLite reports it.
enum class StorageClass : std::uint8_t { Null, Integer, Real, Text, Blob };

// "Null", "Integer", "Real", "Text", "Blob".
std::string_view storage_class_name(StorageClass c);

// The Sqlite error of a failed call on `db` with result code `rc`. The text is
// the connection's message when it belongs to this failure, else SQLite's
// description of the code. A failure of the file itself (an I/O error, a
// full disk, a file that cannot be opened or is not a database) also names
// the database's file, what failed and the system's error where known:
// "disk I/O error (catalog /d/s.h5.sqlite: sync failed: Input/output error)".
CoreError error_from(sqlite3* db, int rc);
// The same with the text given and the file named explicitly (empty: none),
// for failures whose connection has no file of its own to name.
CoreError failure_naming_file(sqlite3* db, int rc, std::string text, std::string_view file);
// An Sqlite error from a result code alone (no connection message).
CoreError error_from_code(int rc);

// Whether a result code is a failure of the database's files themselves: the
// I/O error family and a full disk (the unix VFS reports ENOSPC at a write as
// SQLITE_FULL; no page-count limit is set on the catalog, so SQLITE_FULL has
// no other source here). After one, SQLite's pager has dropped its cache and
// what a log or database file holds may differ from what SQLite last
// reported. Constraint, busy, schema, misuse and interrupt failures leave the
// files as they were.
bool is_io_failure(int rc);

// Whether the error is SQLite's busy failure: a lock that another
// connection still held when the busy timeout ran out.
bool is_busy(const CoreError& error);

// The words a failed statement's text gets when SQLite ended the transaction
// itself.
inline constexpr std::string_view kTransactionRolledBack = "; the transaction was rolled back";

// "Invalid column type {} at index: {}, name: {}".
CoreError invalid_column_type(StorageClass found, int index, std::string_view name);
// "Conversion error from type {} at index: {}, {}".
CoreError conversion_error(StorageClass declared, int index, std::string_view reason);

// Whether the bytes are valid UTF-8; on failure `reason` says where.
bool check_utf8(std::string_view text, std::string* reason = nullptr);

class StatementCache;

// What the failures of one connection's statements left behind, shared by
// the connection and its statements.
struct FailureRecord {
  std::optional<CoreError> io_failure;  // the first one met
  // The database's file as messages name it; empty: as SQLite names it.
  std::string file;
  // The levels of the caller's own transaction open on the connection
  // (savepoints.hpp): only a transaction the caller opened is said to have
  // been rolled back when SQLite ends it.
  std::uint32_t caller_levels = 0;
};

// The size of a connection's write-ahead log as its last commit left it,
// kept by a commit hook (Connection::take_over_checkpoints).
struct LogFrames {
  int frames = 0;
};

// A prepared statement. One taken from a connection's cache goes back to the
// cache (reset, bindings cleared) when destroyed; any other is finalized.
// A statement must not outlive its connection.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binding; indexes are 1-based as in SQL text.
  Result<void> bind(int index, const Value& value);
  Result<void> bind_null(int index);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_blob(int index, std::span<const std::uint8_t> value);
  // Binds every value to ?1, ?2, ... in order.
  Result<void> bind_all(std::span<const Value> values);

  // Advances: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps once and requires a row ("query returned no rows" otherwise).
  Result<void> step_row();
  // Steps until done, ignoring any rows.
  Result<void> run();
  void reset();

  int column_count() const;
  std::string_view column_name(int index) const;
  StorageClass column_class(int index) const;
  // Raw reads; the caller has checked the class.
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string_view column_text(int index) const;
  std::span<const std::uint8_t> column_blob(int index) const;

  // Checked reads: the value must be of the declared class (the optional
  // forms also accept NULL); text must be valid UTF-8.
  KB_SQLITE_INLINE Result<std::int64_t> get_int(int index) const {
    sqlite3_value* v = column_value(index);
    if (sqlite3_value_type(v) != SQLITE_INTEGER) [[unlikely]] return fail(class_error(index, v));
    return sqlite3_value_int64(v);
  }
  KB_SQLITE_INLINE Result<std::optional<std::int64_t>> get_opt_int(int index) const {
    sqlite3_value* v = column_value(index);
    const int type = sqlite3_value_type(v);
    if (type == SQLITE_NULL) return std::optional<std::int64_t>();
    if (type != SQLITE_INTEGER) [[unlikely]] return fail(class_error(index, v));
    return std::optional<std::int64_t>(sqlite3_value_int64(v));
  }
  Result<std::string> get_text(int index) const;
  Result<std::optional<std::string>> get_opt_text(int index) const;
  Result<Blob> get_blob(int index) const;
  Result<std::optional<Blob>> get_opt_blob(int index) const;
  // The same checks without a copy: the view lives until the next step,
  // reset or read of the same column in another class. Inline, with their
  // failures made out of line: a listing makes one per column of every row.
  KB_SQLITE_INLINE Result<std::string_view> get_text_view(int index) const { return checked_text(index, column_value(index)); }
  KB_SQLITE_INLINE Result<std::optional<std::string_view>> get_opt_text_view(int index) const {
    sqlite3_value* v = column_value(index);
    if (sqlite3_value_type(v) == SQLITE_NULL) return std::optional<std::string_view>();
    return std::optional<std::string_view>(KB_TRY(checked_text(index, v)));
  }
  KB_SQLITE_INLINE Result<std::span<const std::uint8_t>> get_blob_view(int index) const {
    return checked_blob(index, column_value(index));
  }
  KB_SQLITE_INLINE Result<std::optional<std::span<const std::uint8_t>>> get_opt_blob_view(int index) const {
    sqlite3_value* v = column_value(index);
    if (sqlite3_value_type(v) == SQLITE_NULL) return std::optional<std::span<const std::uint8_t>>();
    return std::optional<std::span<const std::uint8_t>>(KB_TRY(checked_blob(index, v)));
  }
  // A REAL, or an INTEGER converted to a double.
  Result<double> get_real(int index) const;

  sqlite3_stmt* raw() const { return stmt_; }
  std::string_view sql() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* home, std::string key,
            FailureRecord* record)
      : db_(db), stmt_(stmt), home_(home), key_(std::move(key)), record_(record) {}
  void release();
  // The checked reads take the column's value once and read its class and
  // contents from it: each column call of a connection with a mutex takes
  // and releases it, a value call does not. A statement is only ever
  // stepped by the thread that owns its connection, so the unprotected
  // value is not shared.
  KB_SQLITE_INLINE sqlite3_value* column_value(int index) const { return sqlite3_column_value(stmt_, index); }
  KB_SQLITE_INLINE Result<std::string_view> checked_text(int index, sqlite3_value* v) const {
    if (sqlite3_value_type(v) != SQLITE_TEXT) [[unlikely]] return fail(class_error(index, v));
    const auto* p = sqlite3_value_text(v);
    const int n = sqlite3_value_bytes(v);
    const std::string_view text =
        p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    if (text::is_ascii(text)) return text;
    return checked_utf8(index, text);
  }
  KB_SQLITE_INLINE Result<std::span<const std::uint8_t>> checked_blob(int index, sqlite3_value* v) const {
    if (sqlite3_value_type(v) != SQLITE_BLOB) [[unlikely]] return fail(class_error(index, v));
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
    const int n = sqlite3_value_bytes(v);
    if (p == nullptr) return std::span<const std::uint8_t>();
    return std::span<const std::uint8_t>(p, static_cast<std::size_t>(n));
  }
  // "Invalid column type ..." for the value `v` of column `index`.
  CoreError class_error(int index, sqlite3_value* v) const;
  // `text` when it is UTF-8, else the conversion error naming where it is stored.
  Result<std::string_view> checked_utf8(int index, std::string_view text) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* home_ = nullptr;  // set for cached statements
  std::string key_;
  FailureRecord* record_ = nullptr;  // the connection's
};

// Prepared statements keyed by SQL text, least recently used first out.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // Removes and returns the statement for `sql`, or nullptr.
  sqlite3_stmt* take(std::string_view sql);
  // Files a statement as the most recently used one, finalizing the least
  // recently used ones beyond the capacity.
  void put(std::string sql, sqlite3_stmt* stmt);
  void set_capacity(std::size_t capacity);
  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view sql) const;
  void clear();

 private:
  void trim();

  std::size_t capacity_;
  // Front: most recently used.
  std::list<std::pair<std::string, sqlite3_stmt*>> entries_;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator>
      index_;
};

// Holds a connection's mutex for a run of library calls. The mutex is
// recursive, so the library's own entries then take it again without an
// atomic operation each (a listing makes one per column of every row); a
// connection without a mutex (the no-mutex mode) holds nothing.
class HeldMutex {
 public:
  explicit HeldMutex(sqlite3* db) : mutex_(db == nullptr ? nullptr : sqlite3_db_mutex(db)) {
    if (mutex_ != nullptr) sqlite3_mutex_enter(mutex_);
  }
  ~HeldMutex() {
    if (mutex_ != nullptr) sqlite3_mutex_leave(mutex_);
  }
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// One SQLite connection, owned. Closing finalizes the cached statements first.
//
// A connection belongs to the process that opened it. In a child made by
// fork it prepares and runs nothing (Io error) and its close only forgets
// it: SQLite's close would roll back, checkpoint or delete the parent's log
// and index, and the catalog's VFS has let go of its files before the
// child's first open of its own (metadata/catalog_vfs.hpp).
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `filename` (UTF-8; a URI when it starts with "file:" and the flags
  // carry SQLITE_OPEN_URI) with the given flags, extended result codes on
  // and the busy timeout CATALOG_BUSY_TIMEOUT_MS set.
  static Result<Connection> open(const std::string& filename, int flags);
  // Opens a file-system path, named as file_name_for names it (any bytes;
  // through its folder when too long for SQLite's own limit); the flags
  // must carry SQLITE_OPEN_URI. A path that holds a NUL character is
  // refused as an invalid path without calling SQLite. Failures name the
  // file by the path.
  static Result<Connection> open_path(const std::filesystem::path& path, int flags,
                                      bool immutable = false);

  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }
  void close();

  // Runs a batch of statements separated by semicolons.
  Result<void> execute_batch(const std::string& sql);
  // Prepares (uncached), binds, steps to the end; returns the number of rows
  // changed.
  Result<std::int64_t> execute(std::string_view sql, std::span<const Value> params = {});

  Result<Statement> prepare(std::string_view sql);
  Result<Statement> prepare_cached(std::string_view sql);
  // Runs a statement whose writes all go to `file`, a database other than
  // the connection's own (VACUUM INTO): its failure names that file, and an
  // I/O failure there is not the connection's (io_failure stays as it was).
  Result<void> execute_into(std::string_view sql, std::span<const Value> params,
                            std::string_view file);

  void set_statement_cache_capacity(std::size_t capacity);
  const StatementCache& statement_cache() const { return *cache_; }

  // Whether SQLite reports the main database read-only.
  bool is_read_only() const;
  // Whether no transaction or savepoint is open.
  bool is_autocommit() const;
  // The first I/O failure (is_io_failure) that a statement of this
  // connection met, whatever has run since; none until one did.
  const std::optional<CoreError>& io_failure() const;
  // A level of the caller's own transaction was begun (true) or ended
  // (false) on this connection (savepoints.hpp).
  void note_caller_level(bool begun);
  // Checkpoints become the owner's: SQLite's automatic checkpoint, which
  // runs inside a commit and drops its own errors, is turned off, and after
  // each commit the number of frames in the write-ahead log is kept for
  // take_log_frames().
  void take_over_checkpoints();
  // The frames the log held after the last commit since the previous call;
  // 0 when nothing was committed since, or without a log.
  int take_log_frames();
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;

 private:
  explicit Connection(sqlite3* db);
  static Result<Connection> open_named(FileName name, int flags);

  // Whether the connection is open and was opened in another process.
  bool forked_away() const;
  CoreError forked_away_error() const;

  sqlite3* db_ = nullptr;
  pid_t opener_ = 0;  // the process that opened it
  // The folder SQLite reaches the file through, if any: closed only after
  // the database is.
  HeldFolder folder_;
  std::unique_ptr<StatementCache> cache_;
  // On the heap, so that statements keep it through a move of the
  // connection.
  std::unique_ptr<FailureRecord> record_;
  // On the heap for the same reason: the commit hook holds it.
  std::unique_ptr<LogFrames> log_frames_;
};

using text::path_bytes;
using text::path_text_lossy;

}  // namespace kestrelbay::sqlite
