/*
 * Opens the shared PostgreSQL store in two steps, in that order: a separate migration connection
 * brings the schema up to date inside one transaction under an advisory lock, and only then are
 * the writer, readers and maintainer composed with the outbox into one RecordStore. A
 * PostgresError from either step becomes a null store with a one-line reason.
 */
#include "store/postgres_store.h"

#include <span>

#include "migrations/migrations.h"
#include "store/composed_store.h"
#include "store/postgres_connection.h"
#include "store/postgres_maintainer.h"
#include "store/postgres_readers.h"
#include "store/postgres_writer.h"

namespace netcheck::server {
namespace {

// Any fixed number: every instance takes this lock to migrate.
constexpr std::string_view kMigrationLock = "SELECT pg_advisory_xact_lock(7406153620519)";

// Creates the schema or brings it up to date. Instances that start together
// queue on one advisory lock; the first applies the steps, the others find
// them applied.
void migrate(const std::string& url) {
  PostgresConnection connection(url, {}, PostgresRole::kMigration);
  connection.execute("BEGIN");
  try {
    connection.execute(kMigrationLock);
    connection.execute("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
    connection.execute(
        "PREPARE netcheck_version AS SELECT coalesce(max(version), 0) FROM"
        " schema_version");
    PostgresResult found = connection.run("netcheck_version", {});
    // coalesce makes an empty table read as version 0. With five steps and version 3, the loop
    // below runs steps[3] and steps[4] and records versions 4 and 5.
    std::int64_t version = found.integer(0, 0);
    std::span<const std::string_view> steps = postgresMigrations();
    // A version above the step count belongs to a newer program, so nothing is applied and opening
    // fails.
    if (version > static_cast<std::int64_t>(steps.size())) {
      throw PostgresError("the database has schema version " + std::to_string(version) +
                              ", newer than this program's " + std::to_string(steps.size()),
                          "", false);
    }
    connection.execute(
        "PREPARE netcheck_record_version (integer) AS"
        " INSERT INTO schema_version (version) VALUES ($1)");
    for (std::size_t next = static_cast<std::size_t>(version); next < steps.size(); ++next) {
      connection.execute(steps[next]);
      // Each step and its version row are in the same transaction, so a failing step rolls back
      // every step of this run.
      connection.run("netcheck_record_version", {std::to_string(next + 1)});
    }
    connection.execute("COMMIT");
  } catch (const PostgresError&) {
    // ROLLBACK is sent only when the connection can still take it. The original error is rethrown
    // either way.
    if (connection.usable()) connection.execute("ROLLBACK");
    throw;
  }
}

}  // namespace

std::unique_ptr<RecordStore> openPostgresStore(const std::string& url, const StoreOptions& options,
                                               std::string& why) {
  try {
    migrate(url);
    return std::make_unique<ComposedStore<PostgresWriter, PostgresReaders, PostgresMaintainer>>(
        url, options, makePostgresOutbox(url));
  } catch (const PostgresError& error) {
    // The prefix names the backend in the one line the caller reports.
    why = std::string("postgresql: ") + error.what();
    return nullptr;
  }
}

}  // namespace netcheck::server
