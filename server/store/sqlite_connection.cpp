/*
 * Wraps SQLite's C handles in two owning classes. SqliteConnection opens the file with extended
 * result codes and a busy timeout. SqliteStatement holds one persistent prepared statement on such
 * a connection. A run goes start(), then bind() calls by parameter name, then step() until it
 * returns false or finish(); run() does the stepping and finishing for statements that give no
 * rows. Every failing call throws SqliteError with SQLite's message.
 */
#include "store/sqlite_connection.h"

namespace netcheck::server {
namespace {

// How long a call waits for another connection's lock before it fails busy.
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
  // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept and reused many times.
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
  if (rc != SQLITE_OK) {
    throw SqliteError(std::string("prepare: ") + sqlite3_errmsg(db));
  }
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

SqliteStatement& SqliteStatement::start() {
  // Clearing the bindings matters: a parameter not bound in this run is NULL rather than the
  // previous run's value.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  return *this;
}

int SqliteStatement::index(const char* name) const {
  // 0 when the statement has no parameter of that name; the bind methods then skip it.
  return sqlite3_bind_parameter_index(statement_, name);
}

SqliteStatement& SqliteStatement::bind(const char* name, std::string_view text) {
  int at = index(name);
  if (at > 0) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so `text` may change or go away right after
    // this call.
    sqlite3_bind_text64(statement_, at, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  return *this;
}

SqliteStatement& SqliteStatement::bindBorrowed(const char* name, std::string_view text) {
  int at = index(name);
  if (at > 0) {
    // SQLITE_STATIC: SQLite reads `text` in place, without a copy.
    sqlite3_bind_text64(statement_, at, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  return *this;
}

SqliteStatement& SqliteStatement::bind(const char* name, std::int64_t value) {
  int at = index(name);
  if (at > 0) sqlite3_bind_int64(statement_, at, value);
  return *this;
}

SqliteStatement& SqliteStatement::bind(const char* name, const std::optional<std::string>& text) {
  if (text) return bind(name, std::string_view(*text));
  int at = index(name);
  if (at > 0) sqlite3_bind_null(statement_, at);
  return *this;
}

bool SqliteStatement::step() {
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken before the reset, so that what is thrown is the step's own error. The
  // reset ends the failed run, so the statement holds no lock.
  std::string message = sqlite3_errmsg(db_);
  sqlite3_reset(statement_);
  throw SqliteError(message);
}

void SqliteStatement::run() {
  while (step()) {
  }
  // If step() throws, it has already reset the statement.
  finish();
}

void SqliteStatement::finish() { sqlite3_reset(statement_); }

std::string SqliteStatement::text(int column) const {
  // The text is read before its byte count, as SQLite requires. A NULL column gives a null pointer
  // and so an empty string.
  const unsigned char* data = sqlite3_column_text(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  if (data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::int64_t SqliteStatement::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

SqliteConnection::SqliteConnection(const std::string& path, bool create) {
  // NOMUTEX leaves out SQLite's own locking of the connection, so only one thread may use it at a
  // time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // On failure SQLite may still hand back a handle. That handle carries the message, and it must
    // be closed.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(message);
  }
  // Extended codes keep the detail of an error, e.g. SQLITE_IOERR_FSYNC rather than plain
  // SQLITE_IOERR. Callers take the low byte for the primary code.
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

SqliteConnection::~SqliteConnection() { sqlite3_close_v2(db_); }

void SqliteConnection::execute(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  // sqlite3_exec runs every statement in the text. The error message it allocates is freed with
  // sqlite3_free.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string what = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw SqliteError(what);
  }
}

}  // namespace netcheck::server
