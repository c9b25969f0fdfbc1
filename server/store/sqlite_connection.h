#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace netcheck::server {

// Any SQLite call that failed; what() is SQLite's message, which never holds
// bound values.
struct SqliteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The file is opened by this process: a connection is never lost under it.
inline bool connectionLost(const SqliteError&) { return false; }

// One prepared statement, prepared once and reused. Parameters are named
// (":school") and bound by name; a name the statement lacks is skipped.
class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Starts a new run: resets the statement and clears its bindings.
  SqliteStatement& start();
  SqliteStatement& bind(const char* name, std::string_view text);
  SqliteStatement& bind(const char* name, const std::string& text) {
    return bind(name, std::string_view(text));
  }
  // The same without a copy: `text` must stay as it is until the run ends
  // (the next start() or finish()).
  SqliteStatement& bindBorrowed(const char* name, std::string_view text);
  SqliteStatement& bind(const char* name, std::int64_t value);
  // Binds NULL when `text` is absent.
  SqliteStatement& bind(const char* name, const std::optional<std::string>& text);
  // Steps once: true while there is a row.
  bool step();
  // Runs a statement that gives no rows.
  void run();
  // Ends the run so the statement holds no lock.
  void finish();

  std::string text(int column) const;
  std::int64_t integer(int column) const;

 private:
  int index(const char* name) const;

  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// One connection to the database file, used by one thread at a time.
class SqliteConnection {
 public:
  // Opens (creating when `create`) the file, with a busy timeout.
  SqliteConnection(const std::string& path, bool create);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Runs SQL text of this program's own (pragmas, schema steps).
  void execute(std::string_view sql);
  std::int64_t lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace netcheck::server
