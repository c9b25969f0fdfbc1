/*
 * Carries out the SQLite store's rare writes over one extra connection: retention, the recent
 * window's move, the totals' recount, administrators, API tokens and sessions.
 * SqliteMaintainerConnection prepares every statement once. Each public method hands
 * withMaintainer a value that stands for failure and a piece of work. withMaintainer runs that
 * work under one mutex through callLogged. Multi-statement work is wrapped in BEGIN IMMEDIATE ...
 * COMMIT, with ROLLBACK and a rethrow on any exception. Record retention deletes in chunks, one
 * transaction each, and lowers the schools' summary counts by what the chunk held.
 */
#include "store/sqlite_maintainer.h"

#include <ctime>

#include "store/guarded_calls.h"
#include "store/retention.h"
#include "store/school_queries.h"
#include "store/sqlite_connection.h"
#include "store/state_change.h"
#include "store/store_errors.h"
#include "store/stored_fields.h"

namespace netcheck::server {

// Writes outside the record stream: retention, administrators, tokens,
// sessions. Rare, so one connection behind a mutex.
struct SqliteMaintainerConnection {
  // A failed prepare throws out of this constructor. The file is opened without create, so it must
  // already exist.
  explicit SqliteMaintainerConnection(const std::string& path)
      : connection(path, false),
        begin(connection.handle(), "BEGIN IMMEDIATE"),
        commit(connection.handle(), "COMMIT"),
        rollback(connection.handle(), "ROLLBACK"),
        oldRecords(connection.handle(),
                   "SELECT id, school_id, verdict, public_carrier, dns_carriers FROM records"
                   " WHERE received_at < :cutoff ORDER BY received_at, id LIMIT :limit"),
        deleteRecord(connection.handle(), "DELETE FROM records WHERE id = :id"),
        lowerSchool(connection.handle(), "UPDATE schools SET records = records - :n, " +
                                             countColumnList("{c} = {c} - :{c}") +
                                             " WHERE id = :id"),
        dropEmptySchool(connection.handle(), "DELETE FROM schools WHERE id = :id AND records <= 0 AND listed IS NULL"),
        setAdmin(connection.handle(),
                 "INSERT INTO admins (name, password_hash, scope) VALUES (:name, :hash, :scope)"
                 " ON CONFLICT (name) DO UPDATE SET password_hash = excluded.password_hash,"
                 " scope = CASE WHEN :keep = 1 THEN admins.scope ELSE excluded.scope END"),
        addToken(connection.handle(),
                 "INSERT INTO api_tokens (token_id, name, hash, created_at, scope)"
                 " VALUES (:id, :name, :hash, :now, :scope)"),
        dropExpiredSessions(connection.handle(), "DELETE FROM sessions WHERE expires_at <= :now"),
        addSession(connection.handle(),
                   "INSERT OR REPLACE INTO sessions (id_hash, user_name, csrf_token, expires_at)"
                   " VALUES (:id, :user, :csrf, :expires)"),
        dropSession(connection.handle(), "DELETE FROM sessions WHERE id_hash = :id"),
        dropDaysFromRecent(connection.handle(), dropDaysFromRecentSql(":window_start")),
        dropOldDays(connection.handle(), "DELETE FROM school_days WHERE day < :window_start"),
        dropAdmin(connection.handle(), "DELETE FROM admins WHERE name = :name"),
        dropAdminSessions(connection.handle(), "DELETE FROM sessions WHERE user_name = :name"),
        dropToken(connection.handle(), "DELETE FROM api_tokens WHERE token_id = :id"),
        noteTokenUse(connection.handle(),
                     "UPDATE api_tokens SET last_used = :now WHERE token_id = :id"
                     " AND (last_used IS NULL OR last_used <= :now - 60)"),
        // Notifications go with the records of their time, but never one
        // still to be sent.
        dropOldNotifications(connection.handle(),
                             "DELETE FROM notifications WHERE created_at < :cutoff"
                             " AND state <> 'waiting'") {}

  // Declared first, so it is built before the statements and destroyed after them: each statement
  // is finalized before the connection closes.
  SqliteConnection connection;
  SqliteStatement begin, commit, rollback;
  SqliteStatement oldRecords, deleteRecord, lowerSchool, dropEmptySchool;
  SqliteStatement setAdmin, addToken, dropExpiredSessions, addSession, dropSession;
  SqliteStatement dropDaysFromRecent, dropOldDays;
  SqliteStatement dropAdmin, dropAdminSessions, dropToken, noteTokenUse;
  SqliteStatement dropOldNotifications;
};

namespace {

// The backend name given to callLogged with each call.
constexpr std::string_view kBackend = "sqlite";

// Deletes up to one chunk of old records and lowers the summaries by what
// they counted, in one transaction; the number deleted.
std::int64_t deleteChunk(SqliteMaintainerConnection& m, std::int64_t cutoff) {
  // BEGIN IMMEDIATE takes the write lock at once, so the rows read and the rows deleted are the
  // same ones. It waits up to the busy timeout for the writer.
  m.begin.start().run();
  try {
    RetentionTally tally;
    // Oldest first, at most kRetentionChunk rows, in a stable order by id within one second.
    m.oldRecords.start().bind(":cutoff", cutoff).bind(":limit", std::int64_t{kRetentionChunk});
    while (m.oldRecords.step()) {
      tally.add(m.oldRecords.integer(0), m.oldRecords.integer(1), m.oldRecords.text(2),
                m.oldRecords.text(3), m.oldRecords.text(4));
    }
    // Ends the read before the deletes.
    m.oldRecords.finish();
    for (std::int64_t id : tally.ids()) m.deleteRecord.start().bind(":id", id).run();
    // Per school, the record count and each count column are lowered by the deleted records'
    // tally. A school is then removed only when its count has reached zero and `listed` is NULL.
    for (const auto& [schoolId, gone] : tally.perSchool()) {
      m.lowerSchool.start().bind(":id", schoolId).bind(":n", gone.records);
      for (std::size_t i = 0; i < kCountColumnCount; ++i) {
        m.lowerSchool.bind((":" + std::string(kCountColumns[i].column)).c_str(), gone.counts[i]);
      }
      m.lowerSchool.run();
      m.dropEmptySchool.start().bind(":id", schoolId).run();
    }
    m.commit.start().run();
    return static_cast<std::int64_t>(tally.ids().size());
  } catch (...) {
    // The read may have thrown mid-loop, so it is ended before the rollback. The rethrow lets
    // withMaintainer return its failure value.
    m.oldRecords.finish();
    m.rollback.start().run();
    throw;
  }
}

}  // namespace

SqliteMaintainer::SqliteMaintainer(const std::string& path, const StoreOptions& options)
    : recentDays_(options.recentDays),
      clock_(options.clock),
      maintainer_(std::make_unique<SqliteMaintainerConnection>(path)) {}

SqliteMaintainer::~SqliteMaintainer() = default;

template <typename Result, typename Work>
Result SqliteMaintainer::withMaintainer(Result failed, Work work) {
  // The lock is held for the whole piece of work, so no two transactions ever interleave on the
  // one connection.
  std::lock_guard lock(maintainerMutex_);
  return callLogged<SqliteError>(kBackend, "write", failed, [&] { return work(*maintainer_); });
}

bool SqliteMaintainer::moveRecentWindowIfNeeded() {
  std::int64_t windowStart = recentWindowStart(now(), recentDays_);
  // The atomic is read without the mutex as a fast path. It starts at -1, so the first call always
  // moves the window.
  if (countedFrom_.load() == windowStart) return true;
  bool done = withMaintainer(false, [&](SqliteMaintainerConnection& m) {
    m.begin.start().run();
    try {
      m.dropDaysFromRecent.start().bind(":window_start", windowStart).run();
      m.dropOldDays.start().bind(":window_start", windowStart).run();
      m.commit.start().run();
    } catch (...) {
      m.rollback.start().run();
      throw;
    }
    return true;
  });
  // Stored only after the commit, so a failed move is tried again on the next call.
  if (done) countedFrom_.store(windowStart);
  return done;
}

// The injected clock when given, otherwise wall time in seconds.
std::int64_t SqliteMaintainer::now() const { return clock_ ? clock_() : std::time(nullptr); }

std::optional<std::int64_t> SqliteMaintainer::recountTotals() {
  return withMaintainer(std::optional<std::int64_t>{}, [&](SqliteMaintainerConnection& m) {
    // BEGIN IMMEDIATE: the writer waits until the totals are rebuilt.
    m.begin.start().run();
    try {
      // The totals are emptied and rebuilt inside the one transaction, so no reader sees them half
      // built.
      m.connection.execute("DELETE FROM school_totals");
      m.connection.execute(recountTotalsSql());
      // Prepared for this call alone and finished before COMMIT, so it holds nothing open.
      SqliteStatement count(m.connection.handle(), "SELECT count(*) FROM schools");
      count.start();
      std::int64_t schools = count.step() ? count.integer(0) : 0;
      count.finish();
      m.commit.start().run();
      return std::optional(schools);
    } catch (...) {
      m.rollback.start().run();
      throw;
    }
  });
}

std::int64_t SqliteMaintainer::deleteRecordsBefore(std::int64_t cutoffUnixSeconds) {
  withMaintainer(false, [&](SqliteMaintainerConnection& m) {
    // Runs outside the chunk transactions; its result is ignored and does not stop the record
    // deletion.
    m.dropOldNotifications.start().bind(":cutoff", cutoffUnixSeconds).run();
    return true;
  });
  // Each chunk is its own withMaintainer call, so the mutex is released between chunks and other
  // maintainer writes can get in.
  return deleteInChunks([&] {
    return withMaintainer(std::optional<std::int64_t>{}, [&](SqliteMaintainerConnection& m) {
      return deleteChunk(m, cutoffUnixSeconds);
    });
  });
}

bool SqliteMaintainer::setAdminPassword(const std::string& name, const std::string& passwordHash,
                                        const std::optional<RegionScope>& scope) {
  return withMaintainer(false, [&](SqliteMaintainerConnection& m) {
    // NULL is the whole province; without a scope an existing name keeps its own.
    std::optional<std::string> stored;
    // With no scope, :keep = 1 keeps an existing admin's scope, and a new admin gets NULL, the
    // whole province. With a whole-province scope, NULL is stored.
    if (scope && !scope->wholeProvince()) stored = scopeText(*scope);
    m.setAdmin.start().bind(":name", name).bind(":hash", passwordHash);
    m.setAdmin.bind(":keep", std::int64_t{scope ? 0 : 1}).bind(":scope", stored).run();
    return true;
  });
}

std::optional<std::int64_t> SqliteMaintainer::removeAdmin(const std::string& name) {
  return withMaintainer(std::optional<std::int64_t>{}, [&](SqliteMaintainerConnection& m) {
    m.begin.start().run();
    try {
      m.dropAdminSessions.start().bind(":name", name).run();
      // sqlite3_changes is read right after each statement, since the next one replaces it.
      // Example: an admin with 2 sessions gives 2; an unknown name gives -1, its sessions still
      // deleted.
      std::int64_t sessions = sqlite3_changes(m.connection.handle());
      m.dropAdmin.start().bind(":name", name).run();
      bool existed = sqlite3_changes(m.connection.handle()) > 0;
      m.commit.start().run();
      return std::optional<std::int64_t>(existed ? sessions : -1);
    } catch (...) {
      m.rollback.start().run();
      throw;
    }
  });
}

bool SqliteMaintainer::addApiToken(const std::string& tokenId, const ApiToken& token) {
  return withMaintainer(false, [&](SqliteMaintainerConnection& m) {
    m.addToken.start().bind(":id", tokenId).bind(":name", token.name).bind(":hash", token.hash);
    std::optional<std::string> scope;
    if (!token.scope.wholeProvince()) scope = scopeText(token.scope);
    m.addToken.bind(":now", static_cast<std::int64_t>(std::time(nullptr))).bind(":scope", scope);
    m.addToken.run();
    return true;
  });
}

std::optional<bool> SqliteMaintainer::revokeApiToken(const std::string& tokenId) {
  return withMaintainer(std::optional<bool>{}, [&](SqliteMaintainerConnection& m) {
    m.dropToken.start().bind(":id", tokenId).run();
    // False when no token had that id; empty only when the call failed.
    return std::optional<bool>(sqlite3_changes(m.connection.handle()) > 0);
  });
}

void SqliteMaintainer::noteApiTokenUse(const std::string& tokenId, std::int64_t unixSeconds) {
  withMaintainer(false, [&](SqliteMaintainerConnection& m) {
    // Written only when the last use is at least 60 seconds old. With last_used 1000, a use at
    // 1059 is not stored and a use at 1060 is.
    m.noteTokenUse.start().bind(":id", tokenId).bind(":now", unixSeconds).run();
    return true;
  });
}

bool SqliteMaintainer::createSession(const std::string& idHash, const AdminSession& session) {
  return withMaintainer(false, [&](SqliteMaintainerConnection& m) {
    // Expired sessions are purged on every creation, in its own autocommit before the insert.
    // INSERT OR REPLACE overwrites a session with the same id hash.
    m.dropExpiredSessions.start().bind(":now", static_cast<std::int64_t>(std::time(nullptr)));
    m.dropExpiredSessions.run();
    m.addSession.start()
        .bind(":id", idHash)
        .bind(":user", session.user)
        .bind(":csrf", session.csrfToken)
        .bind(":expires", session.expiresAt)
        .run();
    return true;
  });
}

bool SqliteMaintainer::deleteSession(const std::string& idHash) {
  return withMaintainer(false, [&](SqliteMaintainerConnection& m) {
    m.dropSession.start().bind(":id", idHash).run();
    return true;
  });
}

}  // namespace netcheck::server
