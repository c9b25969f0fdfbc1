/*
 * Opens the SQLite store in two steps. First, migrate brings the file's schema up to the number of
 * steps that sqliteMigrations lists, inside one transaction. Only after that does openSqliteStore
 * build the composed writer, readers and maintainer over the same path, along with its outbox. A
 * SqliteError from either step becomes a message in `why` and a null result instead of an
 * exception.
 */
#include "store/sqlite_store.h"

#include <span>

#include "migrations/migrations.h"
#include "store/composed_store.h"
#include "store/sqlite_connection.h"
#include "store/sqlite_maintainer.h"
#include "store/sqlite_readers.h"
#include "store/sqlite_writer.h"

namespace netcheck::server {
namespace {

// Creates the schema or brings it up to date, in one transaction.
void migrate(const std::string& path, bool create) {
  SqliteConnection connection(path, create);
  // WAL is a property of the file: set once, every later connection uses it.
  connection.execute("PRAGMA journal_mode = WAL");
  // BEGIN IMMEDIATE takes SQLite's write lock before the version is read, so two processes
  // migrating the same file at once cannot both apply the same step.
  connection.execute("BEGIN IMMEDIATE");
  try {
    connection.execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    SqliteStatement current(connection.handle(),
                            "SELECT coalesce(max(version), 0) FROM schema_version");
    current.start();
    // An empty table gives 0 through coalesce. For example, version 3 with five steps runs
    // steps[3] and steps[4] and records 4 and 5.
    std::int64_t version = current.step() ? current.integer(0) : 0;
    current.finish();
    std::span<const std::string_view> steps = sqliteMigrations();
    // A file already migrated past this program's step list is refused rather than used with a
    // layout it does not know.
    if (version > static_cast<std::int64_t>(steps.size())) {
      throw SqliteError("the database has schema version " + std::to_string(version) +
                        ", newer than this program's " + std::to_string(steps.size()));
    }
    SqliteStatement record(connection.handle(),
                           "INSERT INTO schema_version (version) VALUES (:version)");
    for (std::size_t next = static_cast<std::size_t>(version); next < steps.size(); ++next) {
      connection.execute(steps[next]);
      // The version rows are written in the same transaction as the steps they record, so a
      // failure anywhere leaves the file with neither.
      record.start().bind(":version", static_cast<std::int64_t>(next + 1)).run();
    }
    connection.execute("COMMIT");
  } catch (...) {
    // Rolls back every step of this open, then rethrows so openSqliteStore can turn a SqliteError
    // into its message.
    connection.execute("ROLLBACK");
    throw;
  }
}

}  // namespace

std::unique_ptr<RecordStore> openSqliteStore(const std::string& path, const StoreOptions& options,
                                             std::string& why) {
  if (path.empty()) {
    why = "sqlite: needs a file name (sqlite:PATH)";
    return nullptr;
  }
  try {
    migrate(path, options.createMissing);
    return std::make_unique<ComposedStore<SqliteWriter, SqliteReaders, SqliteMaintainer>>(
        path, options, makeSqliteOutbox(path));
  } catch (const SqliteError& error) {
    why = "sqlite:" + path + ": " + error.what();
    return nullptr;
  }
}

}  // namespace netcheck::server
