#include "metadata/sqlite.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <unistd.h>

#include "metadata/catalog_side_files.hpp"
#include "metadata/catalog_vfs.hpp"
#include "text/path_text.hpp"
#include "text/utf8.hpp"

namespace kestrelbay::sqlite {

namespace {

// Result codes of the column checks made here rather than by the library.
constexpr int kLocalCode = 0;

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::string_view storage_class_name(StorageClass c) {
  switch (c) {
    case StorageClass::Null: return "Null";
    case StorageClass::Integer: return "Integer";
    case StorageClass::Real: return "Real";
    case StorageClass::Text: return "Text";
    case StorageClass::Blob: return "Blob";
  }
  return "Null";
}

namespace {

// Failures of the catalog's files themselves, where the file and the system's
// error are what the reader needs.
bool is_file_failure(int rc) {
  switch (rc & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_READONLY: return true;
    default: return false;
  }
}

// What the file layer was doing when an extended I/O error arose; empty
// when SQLite does not say.
std::string_view failed_step(int rc) {
  switch (rc) {
    case SQLITE_IOERR_READ: return "read";
    case SQLITE_IOERR_SHORT_READ: return "short read";
    case SQLITE_IOERR_WRITE: return "write";
    case SQLITE_IOERR_FSYNC: return "sync";
    case SQLITE_IOERR_DIR_FSYNC: return "directory sync";
    case SQLITE_IOERR_TRUNCATE: return "truncate";
    case SQLITE_IOERR_FSTAT: return "stat";
    case SQLITE_IOERR_DELETE: return "delete";
    case SQLITE_IOERR_CLOSE: return "close";
    case SQLITE_IOERR_LOCK:
    case SQLITE_IOERR_RDLOCK:
    case SQLITE_IOERR_UNLOCK: return "lock";
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMMAP: return "shared-memory file";
    case SQLITE_IOERR_MMAP: return "memory map";
    default: return {};
  }
}

// " (catalog <file>: <step> failed: <system error>)" for a failure of the
// file, as much of it as is known; empty for other failures and for a
// database without a file.
std::string file_context(sqlite3* db, int rc, std::string_view file) {
  if (!is_file_failure(rc) || file.empty()) return {};
  int code = 0;
  if ((rc & 0xff) == SQLITE_FULL) {
    // SQLite's file layer reports ENOSPC as SQLITE_FULL and drops the errno
    // (other write failures, EFBIG among them, are I/O errors that keep it).
    code = ENOSPC;
  } else if (db != nullptr && ((rc & 0xff) == SQLITE_IOERR || (rc & 0xff) == SQLITE_CANTOPEN)) {
    // Kept by SQLite only for these two kinds; for others it may be stale.
    code = sqlite3_system_errno(db);
  }
  std::string out = fmt::format(" (catalog {}", file);
  const std::string_view step = failed_step(rc);
  if (!step.empty()) out += fmt::format(": {} failed", step);
  if (code != 0) out += fmt::format(": {}", std::system_category().message(code));
  out += ')';
  return out;
}

// The database's file as messages name it: as its open named it when the
// record keeps that (SQLite's own name may be the folder's descriptor, or
// not UTF-8), else SQLite's name made UTF-8.
std::string main_file_of(sqlite3* db, const FailureRecord* record = nullptr) {
  if (record != nullptr && !record->file.empty()) return record->file;
  if (db == nullptr) return {};
  const char* name = sqlite3_db_filename(db, "main");
  return name == nullptr ? std::string() : text::path_text_lossy(std::filesystem::path(name));
}

}  // namespace

CoreError failure_naming_file(sqlite3* db, int rc, std::string text, std::string_view file) {
  text += file_context(db, rc, file);
  return CoreError::sqlite(SqliteFailure{rc & 0xff, rc, std::move(text)});
}

namespace {

std::string message_of(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

// The Io error of a failure that SQLite reports as a file it could not open,
// or could open only for reading, when the open for writing before its
// retry failed for the disk's reason (catalog_vfs.hpp); none otherwise. A
// statement that opens a file of its own (VACUUM INTO) reports the failed
// open as a plain error.
std::optional<CoreError> failed_open_error(int rc) {
  const int primary = rc & 0xff;
  if (primary != SQLITE_CANTOPEN && primary != SQLITE_READONLY && primary != SQLITE_ERROR) {
    return std::nullopt;
  }
  const std::optional<FailedOpen>& failed = failed_write_open();
  if (!failed) return std::nullopt;
  const std::string_view path = failed->path;
  const std::string_view role = path.ends_with(kCatalogLogSuffix)       ? "the catalog's log"
                                : path.ends_with(kCatalogJournalSuffix)   ? "the catalog's journal"
                                : path.ends_with(kCatalogLogIndexSuffix) ? "the catalog's index"
                                                                          : "the catalog";
  CoreError error = CoreError::io(IoFailure{
      failed->error, fmt::format("cannot open {} {} to write: {}", role,
                                 text::path_text_lossy(std::filesystem::path(failed->path)),
                                 std::system_category().message(failed->error))});
  forget_failed_write_open();
  return error;
}

// The error of a statement that failed with `rc`, begun inside a transaction
// or not; the one place where a failure's effect beyond the statement is
// seen and kept (see the header).
CoreError statement_failure(sqlite3* db, int rc, std::string text, bool began_in_transaction,
                            FailureRecord* record) {
  if (std::optional<CoreError> failed_open = failed_open_error(rc)) return std::move(*failed_open);
  text += file_context(db, rc, main_file_of(db, record));
  if (began_in_transaction && db != nullptr && sqlite3_get_autocommit(db) != 0) {
    if (record != nullptr && record->caller_levels > 0) text += kTransactionRolledBack;
    if (record != nullptr) record->caller_levels = 0;
  }
  CoreError error = CoreError::sqlite(SqliteFailure{rc & 0xff, rc, std::move(text)});
  if (record != nullptr && !record->io_failure && is_io_failure(rc)) record->io_failure = error;
  return error;
}

bool in_transaction(sqlite3* db) { return db != nullptr && sqlite3_get_autocommit(db) == 0; }

}  // namespace

CoreError error_from(sqlite3* db, int rc) {
  return failure_naming_file(db, rc, message_of(db, rc), main_file_of(db));
}

bool is_io_failure(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_IOERR || primary == SQLITE_FULL;
}

bool is_busy(const CoreError& error) {
  const auto* failure = error.get_if<error::Sqlite>();
  return failure != nullptr && (failure->failure.code & 0xff) == SQLITE_BUSY;
}

CoreError error_from_code(int rc) {
  return CoreError::sqlite(SqliteFailure{rc & 0xff, rc, sqlite3_errstr(rc)});
}

CoreError invalid_column_type(StorageClass found, int index, std::string_view name) {
  return CoreError::sqlite(SqliteFailure{
      kLocalCode, kLocalCode,
      fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(found),
                  index, name)});
}

CoreError conversion_error(StorageClass declared, int index, std::string_view reason) {
  return CoreError::sqlite(SqliteFailure{
      kLocalCode, kLocalCode,
      fmt::format("Conversion error from type {} at index: {}, {}", storage_class_name(declared),
                  index, reason)});
}

bool check_utf8(std::string_view text, std::string* reason) {
  if (text::is_ascii(text)) return true;
  const auto error = text::first_utf8_error(text);
  if (!error) return true;
  if (reason != nullptr) {
    *reason = error->kind == text::Utf8Error::Kind::Truncated
                  ? fmt::format("incomplete utf-8 byte sequence from index {}", error->offset)
                  : fmt::format("invalid utf-8 sequence of 1 bytes from index {}", error->offset);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Statement

Statement::~Statement() { release(); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      home_(std::exchange(other.home_, nullptr)),
      key_(std::move(other.key_)),
      record_(std::exchange(other.record_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::exchange(other.home_, nullptr);
    key_ = std::move(other.key_);
    record_ = std::exchange(other.record_, nullptr);
  }
  return *this;
}

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (home_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    home_->put(std::move(key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  home_ = nullptr;
}

Result<void> Statement::bind(int index, const Value& value) {
  return std::visit(
      overloaded{
          [&](const Null&) { return bind_null(index); },
          [&](std::int64_t v) { return bind_int64(index, v); },
          [&](double v) { return bind_double(index, v); },
          [&](const std::string& v) { return bind_text(index, v); },
          [&](const Blob& v) { return bind_blob(index, v); },
      },
      value);
}

Result<void> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return fail(error_from(db_, rc));
  return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(error_from(db_, rc));
  return {};
}

Result<void> Statement::bind_double(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(error_from(db_, rc));
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(error_from(db_, rc));
  return {};
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob must still bind as a blob, not as NULL.
  static const std::uint8_t empty = 0;
  const void* data = value.empty() ? &empty : value.data();
  const int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fail(error_from(db_, rc));
  return {};
}

Result<void> Statement::bind_all(std::span<const Value> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    KB_TRY_VOID(bind(static_cast<int>(i + 1), values[i]));
  }
  return {};
}

Result<bool> Statement::step() {
  const bool began_in_transaction = in_transaction(db_);
  forget_failed_write_open();
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  CoreError e = statement_failure(db_, rc, message_of(db_, rc), began_in_transaction, record_);
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

Result<void> Statement::step_row() {
  const bool row = KB_TRY(step());
  if (!row) {
    return fail(CoreError::sqlite(SqliteFailure{kLocalCode, kLocalCode, "Query returned no rows"}));
  }
  return {};
}

Result<void> Statement::run() {
  while (KB_TRY(step())) {
  }
  return {};
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

namespace {

StorageClass class_of(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return StorageClass::Integer;
    case SQLITE_FLOAT: return StorageClass::Real;
    case SQLITE_TEXT: return StorageClass::Text;
    case SQLITE_BLOB: return StorageClass::Blob;
    default: return StorageClass::Null;
  }
}

std::string_view text_of(sqlite3_value* v) {
  const auto* p = sqlite3_value_text(v);
  const int n = sqlite3_value_bytes(v);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::span<const std::uint8_t> blob_of(sqlite3_value* v) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
  const int n = sqlite3_value_bytes(v);
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(n)};
}

}  // namespace

StorageClass Statement::column_class(int index) const { return class_of(column_value(index)); }

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string_view Statement::column_text(int index) const { return text_of(column_value(index)); }

std::span<const std::uint8_t> Statement::column_blob(int index) const { return blob_of(column_value(index)); }

CoreError Statement::class_error(int index, sqlite3_value* v) const {
  return invalid_column_type(class_of(v), index, column_name(index));
}

Result<std::string_view> Statement::checked_utf8(int index, std::string_view text) const {
  std::string reason;
  if (!check_utf8(text, &reason)) {
    // Named by where it is stored, so that the damaged row can be found.
#ifdef KESTRELBAY_HAVE_SQLITE_COLUMN_METADATA
    const char* table = sqlite3_column_table_name(stmt_, index);
    const char* column = sqlite3_column_origin_name(stmt_, index);
#else
    const char* table = nullptr;
    const char* column = nullptr;
#endif
    return fail(conversion_error(
        StorageClass::Text, index,
        fmt::format("text in table {} column {} is not valid UTF-8: {}",
                    table != nullptr ? table : "(none)",
                    column != nullptr ? column : std::string(column_name(index)), reason)));
  }
  return text;
}

Result<std::string> Statement::get_text(int index) const {
  return std::string(KB_TRY(get_text_view(index)));
}

Result<std::optional<std::string>> Statement::get_opt_text(int index) const {
  sqlite3_value* v = column_value(index);
  if (class_of(v) == StorageClass::Null) return std::optional<std::string>();
  return std::optional<std::string>(std::string(KB_TRY(checked_text(index, v))));
}

Result<Blob> Statement::get_blob(int index) const {
  auto bytes = KB_TRY(get_blob_view(index));
  return Blob(bytes.begin(), bytes.end());
}

Result<std::optional<Blob>> Statement::get_opt_blob(int index) const {
  if (column_class(index) == StorageClass::Null) return std::optional<Blob>();
  return KB_TRY(get_blob(index));
}

Result<double> Statement::get_real(int index) const {
  sqlite3_value* v = column_value(index);
  const StorageClass c = class_of(v);
  if (c == StorageClass::Real) return sqlite3_value_double(v);
  if (c == StorageClass::Integer) return static_cast<double>(sqlite3_value_int64(v));
  return fail(invalid_column_type(c, index, column_name(index)));
}

std::string_view Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s == nullptr ? std::string_view() : std::string_view(s);
}

// ---------------------------------------------------------------------------
// StatementCache

sqlite3_stmt* StatementCache::take(std::string_view sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return nullptr;
  sqlite3_stmt* stmt = it->second->second;
  auto node = it->second;
  index_.erase(it);
  entries_.erase(node);
  return stmt;
}

void StatementCache::put(std::string sql, sqlite3_stmt* stmt) {
  if (capacity_ == 0 || index_.contains(sql)) {
    // A second copy of one text (both were taken at once): keep the first.
    sqlite3_finalize(stmt);
    return;
  }
  entries_.emplace_front(std::move(sql), stmt);
  index_.emplace(entries_.front().first, entries_.begin());
  trim();
}

void StatementCache::set_capacity(std::size_t capacity) {
  capacity_ = capacity;
  trim();
}

bool StatementCache::contains(std::string_view sql) const { return index_.contains(sql); }

void StatementCache::trim() {
  while (entries_.size() > capacity_) {
    auto& last = entries_.back();
    index_.erase(last.first);
    sqlite3_finalize(last.second);
    entries_.pop_back();
  }
}

void StatementCache::clear() {
  index_.clear();
  for (auto& [sql, stmt] : entries_) sqlite3_finalize(stmt);
  entries_.clear();
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(sqlite3* db)
    : db_(db),
      opener_(::getpid()),
      cache_(std::make_unique<StatementCache>(16)),
      record_(std::make_unique<FailureRecord>()),
      log_frames_(std::make_unique<LogFrames>()) {}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      opener_(other.opener_),
      folder_(std::move(other.folder_)),
      cache_(std::move(other.cache_)),
      record_(std::move(other.record_)),
      log_frames_(std::move(other.log_frames_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    opener_ = other.opener_;
    folder_ = std::move(other.folder_);
    cache_ = std::move(other.cache_);
    record_ = std::move(other.record_);
    log_frames_ = std::move(other.log_frames_);
  }
  return *this;
}

void Connection::close() {
  if (db_ != nullptr && forked_away()) {
    // The parent's: its statements, files and memory are left as they are
    // (see the header). The folder stays held for the same reason.
    if (cache_) (void)cache_.release();
    db_ = nullptr;
    folder_.leak();
    return;
  }
  if (cache_) cache_->clear();
  if (db_ != nullptr) {
    // close_v2 defers the close until any statement still alive is
    // finalized; until then SQLite may still delete its log by a name under
    // the folder's descriptor, which must not name another folder then.
    if (sqlite3_next_stmt(db_, nullptr) != nullptr) folder_.leak();
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  folder_.close();
}

Result<Connection> Connection::open(const std::string& filename, int flags) {
  // The catalog VFS is registered first, and with it the wrap of the file
  // layer's open: a VACUUM INTO from this database (a catalog in memory)
  // opens its new file through the default VFS, and may be the process's
  // first file of a catalog, whose failed open must be seen as any other.
  (void)catalog_vfs_name();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The database has no file yet to name itself by.
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    const std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    CoreError e = failure_naming_file(db, code, text, filename == ":memory:" ? "" : filename);
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  // The open itself reads nothing; the first statement may meet a lock.
  const int busy = sqlite3_busy_timeout(db, CATALOG_BUSY_TIMEOUT_MS);
  if (busy != SQLITE_OK) {
    CoreError e = error_from(db, busy);
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  return Connection(db);
}

Result<Connection> Connection::open_path(const std::filesystem::path& path, int flags,
                                         bool immutable) {
  return open_named(KB_TRY(file_name_for(path, immutable)), flags);
}

Result<Connection> Connection::open_named(FileName name, int flags) {
  // Through the catalog's VFS, unless the name picks its other form.
  sqlite3* db = nullptr;
  forget_failed_write_open();
  const int rc = sqlite3_open_v2(name.uri.c_str(), &db, flags | SQLITE_OPEN_URI, catalog_vfs_name());
  if (rc != SQLITE_OK) {
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    const std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    std::optional<CoreError> failed_open = failed_open_error(code);
    CoreError e = failed_open ? std::move(*failed_open) : failure_naming_file(db, code, text, name.shown);
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  // Asked to write, and opened only for reading because the disk failed
  // the open for writing.
  if ((flags & SQLITE_OPEN_READWRITE) != 0 && sqlite3_db_readonly(db, "main") == 1) {
    if (std::optional<CoreError> failed_open = failed_open_error(SQLITE_READONLY)) {
      sqlite3_close_v2(db);
      return fail(std::move(*failed_open));
    }
  }
  sqlite3_extended_result_codes(db, 1);
  Connection connection(db);
  connection.folder_ = std::move(name.folder);
  connection.record_->file = std::move(name.shown);
  const int busy = sqlite3_busy_timeout(db, CATALOG_BUSY_TIMEOUT_MS);
  if (busy != SQLITE_OK) return fail(error_from(db, busy));
  return connection;
}

bool Connection::forked_away() const { return db_ != nullptr && opener_ != ::getpid(); }

CoreError Connection::forked_away_error() const {
  return CoreError::io(IoFailure{
      0, fmt::format("the catalog connection was opened in process {}; a connection does not cross fork",
                     opener_)});
}

void Connection::note_caller_level(bool begun) {
  if (!record_) return;
  if (begun) {
    ++record_->caller_levels;
  } else if (record_->caller_levels > 0) {
    --record_->caller_levels;
  }
}

Result<void> Connection::execute_batch(const std::string& sql) {
  if (forked_away()) return fail(forked_away_error());
  const bool began_in_transaction = in_transaction(db_);
  forget_failed_write_open();
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    const int ext = sqlite3_extended_errcode(db_);
    return fail(statement_failure(db_, (ext & 0xff) == (rc & 0xff) ? ext : rc, std::move(text),
                                  began_in_transaction, record_.get()));
  }
  return {};
}

Result<std::int64_t> Connection::execute(std::string_view sql, std::span<const Value> params) {
  Statement stmt = KB_TRY(prepare(sql));
  KB_TRY_VOID(stmt.bind_all(params));
  KB_TRY_VOID(stmt.run());
  return changes();
}

Result<void> Connection::execute_into(std::string_view sql, std::span<const Value> params,
                                      std::string_view file) {
  Statement stmt = KB_TRY(prepare(sql));
  stmt.record_ = nullptr;
  KB_TRY_VOID(stmt.bind_all(params));
  const int rc = sqlite3_step(stmt.stmt_);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
  const int ext = sqlite3_extended_errcode(db_);
  const int code = (ext & 0xff) == (rc & 0xff) ? ext : rc;
  std::optional<CoreError> failed_open = failed_open_error(code);
  CoreError error = failed_open ? std::move(*failed_open) : failure_naming_file(db_, code, message_of(db_, code), file);
  sqlite3_reset(stmt.stmt_);
  return fail(std::move(error));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (forked_away()) return fail(forked_away_error());
  sqlite3_stmt* stmt = nullptr;
  forget_failed_write_open();
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    const int ext = sqlite3_extended_errcode(db_);
    return fail(statement_failure(db_, ext, message_of(db_, ext), false, record_.get()));
  }
  return Statement(db_, stmt, nullptr, {}, record_.get());
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (forked_away()) return fail(forked_away_error());
  if (sqlite3_stmt* hit = cache_->take(sql)) {
    return Statement(db_, hit, cache_.get(), std::string(sql), record_.get());
  }
  sqlite3_stmt* stmt = nullptr;
  forget_failed_write_open();
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    const int ext = sqlite3_extended_errcode(db_);
    return fail(statement_failure(db_, ext, message_of(db_, ext), false, record_.get()));
  }
  return Statement(db_, stmt, cache_.get(), std::string(sql), record_.get());
}

void Connection::set_statement_cache_capacity(std::size_t capacity) {
  cache_->set_capacity(capacity);
}

bool Connection::is_read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

const std::optional<CoreError>& Connection::io_failure() const {
  static const std::optional<CoreError> none;
  return record_ ? record_->io_failure : none;
}

namespace {

int keep_log_frames(void* frames, sqlite3*, const char*, int count) {
  static_cast<LogFrames*>(frames)->frames = count;
  return SQLITE_OK;
}

}  // namespace

void Connection::take_over_checkpoints() {
  // Turning the automatic checkpoint off removes its hook; ours comes after.
  sqlite3_wal_autocheckpoint(db_, 0);
  sqlite3_wal_hook(db_, keep_log_frames, log_frames_.get());
}

int Connection::take_log_frames() { return log_frames_ ? std::exchange(log_frames_->frames, 0) : 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

}  // namespace kestrelbay::sqlite
