/*
 * Performs the PostgreSQL store's maintenance writes over one connection that is opened lazily and
 * used by one caller at a time under maintainerMutex_. withMaintainer supplies that connection and
 * hands failures to callLogged with a fallback value, while inTransaction wraps multi-statement
 * work and retries it when lostToConcurrency says so. Retention first retires whole expired month
 * partitions (detach, lower school summaries chunk by chunk, drop), then deletes the remaining old
 * records chunk by chunk. Month partitions ahead are made at construction and again at most once
 * per UTC day, and the recent window is moved only when its start has changed.
 */
#include "store/postgres_maintainer.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include "store/guarded_calls.h"
#include "store/postgres_partitions.h"
#include "store/postgres_statements.h"
#include "store/retention.h"
#include "store/school_queries.h"
#include "store/state_change.h"
#include "store/store_errors.h"
#include "store/stored_fields.h"

namespace netcheck::server {
namespace {

constexpr std::string_view kBackend = kPostgresBackend;

// Runs `work` in a transaction, again when it lost a deadlock with another
// instance (PostgreSQL rolled it back; nothing of it was kept).
template <typename Work>
auto inTransaction(PostgresConnection& c, Work work) {
  for (int attempt = 1;; ++attempt) {
    try {
      c.execute("BEGIN");
      auto result = work();
      c.execute("COMMIT");
      return result;
    } catch (const PostgresError& error) {
      // ROLLBACK is sent only while the connection reports itself usable; the bare throw then
      // passes the original error on, not a later one.
      if (c.usable()) c.execute("ROLLBACK");
      bool retry = lostToConcurrency(error);
      // With kDeadlockRetries of, say, 3, the first two lost attempts start a fresh BEGIN and the
      // third is rethrown; any other error is rethrown at once.
      if (!retry || attempt >= kDeadlockRetries) throw;
    }
  }
}

// Takes what a school's gone records counted off its summary, and the
// school itself when none is left.
void lowerSchool(PostgresConnection& c, std::int64_t schoolId, const RetentionTally& tally) {
  // schoolId must be one of the tally's schools; at() throws std::out_of_range otherwise.
  const RetentionTally::Gone& gone = tally.perSchool().at(schoolId);
  std::vector<PostgresParam> params = {numberParam(schoolId), numberParam(gone.records)};
  // Parameters go as the id, the record count, then each of gone.counts in order, so the prepared
  // statement's parameters must follow that order.
  for (std::int64_t count : gone.counts) params.push_back(numberParam(count));
  c.run("lower_school", params);
  c.run("drop_empty_school", {numberParam(schoolId)});
}

// Deletes up to one chunk of old records and lowers the summaries by what
// they counted; the number deleted.
std::int64_t deleteChunk(PostgresConnection& c, std::int64_t cutoff) {
  // Column 1 is the school id and column 5 its key; columns 0 and 2 to 4 go to the tally as given.
  PostgresResult rows = c.run("old_records", {numberParam(cutoff), numberParam(kRetentionChunk)});
  // An empty result returns 0 before anything is deleted or lowered.
  if (rows.rows() == 0) return 0;
  RetentionTally tally;
  std::map<std::int64_t, std::string> keys;  // school id -> key
  for (int row = 0; row < rows.rows(); ++row) {
    tally.add(rows.integer(row, 0), rows.integer(row, 1), rows.text(row, 2), rows.text(row, 3),
              rows.text(row, 4));
    // try_emplace keeps the first key seen for a school; its later rows change nothing.
    keys.try_emplace(rows.integer(row, 1), rows.text(row, 5));
  }
  // Builds a PostgreSQL array literal as one text parameter: ids 7, 9 and 12 give "{7,9,12}",
  // since a comma is added only once something follows the opening brace.
  std::string ids = "{";
  for (std::int64_t id : tally.ids()) {
    if (ids.size() > 1) ids += ",";
    ids += numberParam(id);
  }
  ids += "}";
  c.run("delete_records", {ids});
  // The schools in the writer's order, by key, not by id.
  std::vector<std::pair<std::string_view, std::int64_t>> byKey;
  // byKey holds views into the strings in keys, so keys must outlive it; sorting pairs orders by
  // key, then by id.
  for (const auto& [schoolId, gone] : tally.perSchool())
    byKey.emplace_back(keys[schoolId], schoolId);
  std::sort(byKey.begin(), byKey.end());
  for (const auto& [key, schoolId] : byKey) lowerSchool(c, schoolId, tally);
  // The rows old_records gave, at most kRetentionChunk.
  return rows.rows();
}

}  // namespace

// If making the months fails here, withMaintainer takes the failure and monthsMadeOn_ stays -1, so
// the next call tries again.
PostgresMaintainer::PostgresMaintainer(std::string url, const StoreOptions& options)
    : url_(std::move(url)), recentDays_(options.recentDays), clock_(options.clock) {
  // The months ahead are made at once, so that the first records have
  // their partition.
  makeMonthsAheadIfNeeded();
}

// Opens the connection when there is none; one the server dropped is
// replaced, and the work tried once more on the new one.
template <typename Result, typename Work>
Result PostgresMaintainer::withMaintainer(Result failed, Work work) {
  // The lock is held for the whole of `work`, so transactions of different methods never
  // interleave on the one connection.
  std::lock_guard lock(maintainerMutex_);
  return callLogged<PostgresError>(kBackend, "write", failed, [&] {
    if (!maintainer_)
      maintainer_ = std::make_unique<PostgresConnection>(url_, postgresStatements());
    try {
      return work(*maintainer_);
    } catch (const PostgresError& error) {
      // Only a lost connection is dropped; any other error keeps it for the next call.
      if (error.lost) maintainer_.reset();
      throw;
    }
  });
}

bool PostgresMaintainer::moveRecentWindowIfNeeded() {
  makeMonthsAheadIfNeeded();
  std::int64_t windowStart = recentWindowStart(now(), recentDays_);
  // countedFrom_ starts at -1, so the first call always reaches the database; afterwards an
  // unchanged window start returns true with no query.
  if (countedFrom_.load() == windowStart) return true;
  bool done = withMaintainer(false, [&](PostgresConnection& c) {
    return inTransaction(c, [&] {
      c.run("lock_recent_window", {});
      c.run("drop_days_from_recent", {numberParam(windowStart)});
      c.run("drop_old_days", {numberParam(windowStart)});
      return true;
    });
  });
  // Stored only on success, so a failed move is tried again by the next call.
  if (done) countedFrom_.store(windowStart);
  return done;
}

// An empty clock_ falls back to wall time.
std::int64_t PostgresMaintainer::now() const { return clock_ ? clock_() : std::time(nullptr); }

std::optional<std::int64_t> PostgresMaintainer::recountTotals() {
  return withMaintainer(std::optional<std::int64_t>{}, [&](PostgresConnection& c) {
    return inTransaction(c, [&] {
      // This mode conflicts with row writes and with itself, so no school changes while the totals
      // are rebuilt; the delete and refill commit together, so other sessions see either the old
      // or the new totals.
      c.execute("LOCK TABLE schools IN SHARE ROW EXCLUSIVE MODE");
      c.execute("DELETE FROM school_totals");
      c.execute(recountTotalsSql());
      return std::optional<std::int64_t>(c.run("count_schools", {}).integer(0, 0));
    });
  });
}

std::int64_t PostgresMaintainer::deleteRecordsBefore(std::int64_t cutoffUnixSeconds) {
  makeMonthsAheadIfNeeded();
  std::int64_t retired = 0;
  // Also false when the connection failed; the notification drop and the chunk deletion are then
  // skipped, and only the records already retired are reported.
  if (!retireExpiredMonths(cutoffUnixSeconds, retired)) return retired;
  // The outcome is not checked: a failure is logged by withMaintainer and chunk deletion still
  // follows.
  withMaintainer(false, [&](PostgresConnection& c) {
    c.run("drop_old_notifications", {numberParam(cutoffUnixSeconds)});
    return true;
  });
  // Each chunk takes the mutex and a transaction of its own, so other maintenance calls can run
  // between chunks.
  return retired + deleteInChunks([&] {
           return withMaintainer(std::optional<std::int64_t>{}, [&](PostgresConnection& c) {
             return inTransaction(c, [&] { return deleteChunk(c, cutoffUnixSeconds); });
           });
         });
}

bool PostgresMaintainer::retireExpiredMonths(std::int64_t cutoff, std::int64_t& retired) {
  return withMaintainer(false, [&](PostgresConnection& c) {
    bool complete = true;
    // The list also holds months left retiring by an earlier round.
    for (const std::string& month : detachExpiredMonths(c, cutoff, complete)) {
      for (;;) {
        // One transaction per chunk of schools; the loop ends at the first chunk with no schools.
        auto [schools, records] = inTransaction(c, [&] {
          RetiringChunk chunk = nextRetiringChunk(c, month);
          for (const auto& [key, schoolId] : chunk.byKey) lowerSchool(c, schoolId, chunk.tally);
          // done_through moves to the chunk's highest school id in the same transaction as the
          // lowering, so a round stopped between chunks resumes after the last committed one.
          if (!chunk.byKey.empty()) noteRetired(c, month, chunk.last);
          return std::pair(chunk.byKey.size(), chunk.records);
        });
        retired += records;
        if (schools == 0) break;
      }
      // The table is dropped only after its chunks are exhausted.
      dropRetired(c, month);
    }
    if (!complete) {
      logStoreError(kBackend,
                    "retention: a month to drop was busy; it is tried again at the next round");
    }
    return complete;
  });
}

void PostgresMaintainer::makeMonthsAheadIfNeeded() {
  std::int64_t today = utcDay(now());
  // monthsMadeOn_ starts at -1, so the first call always makes the partitions.
  if (monthsMadeOn_.load() == today) return;
  bool made = withMaintainer(false, [&](PostgresConnection& c) {
    makeMonthPartitions(c, now());
    return true;
  });
  if (made) monthsMadeOn_.store(today);
}

bool PostgresMaintainer::setAdminPassword(const std::string& name,
                                          const std::string& passwordHash,
                                          const std::optional<RegionScope>& scope) {
  return withMaintainer(false, [&](PostgresConnection& c) {
    PostgresParam stored;
    // A missing scope and a whole-province scope both leave `stored` as the default parameter.
    if (scope && !scope->wholeProvince()) stored = scopeText(*scope);
    // The last parameter is the text "true" only when no scope was given.
    c.run("set_admin", {name, passwordHash, stored, scope ? "false" : "true"});
    return true;
  });
}

std::optional<std::int64_t> PostgresMaintainer::removeAdmin(const std::string& name) {
  // One statement, so one transaction: the sessions go with the name.
  return withMaintainer(std::optional<std::int64_t>{}, [&](PostgresConnection& c) {
    PostgresResult rows = c.run("remove_admin", {name});
    // Column 0 tells whether a row was removed; column 1 is returned then, -1 when no
    // administrator had the name, and an empty optional when the call failed.
    bool existed = rows.integer(0, 0) > 0;
    return std::optional<std::int64_t>(existed ? rows.integer(0, 1) : -1);
  });
}

bool PostgresMaintainer::addApiToken(const std::string& tokenId, const ApiToken& token) {
  return withMaintainer(false, [&](PostgresConnection& c) {
    PostgresParam scope;
    if (!token.scope.wholeProvince()) scope = scopeText(token.scope);
    // The creation time comes from std::time, not from clock_.
    c.run("add_token", {tokenId, token.name, token.hash, numberParam(std::time(nullptr)), scope});
    return true;
  });
}

std::optional<bool> PostgresMaintainer::revokeApiToken(const std::string& tokenId) {
  return withMaintainer(std::optional<bool>{}, [&](PostgresConnection& c) {
    // True when drop_token returned a row, false when none matched, empty on failure.
    return std::optional<bool>(c.run("drop_token", {tokenId}).rows() > 0);
  });
}

void PostgresMaintainer::noteApiTokenUse(const std::string& tokenId, std::int64_t unixSeconds) {
  // The outcome is dropped; a failure is only logged.
  withMaintainer(false, [&](PostgresConnection& c) {
    c.run("note_token_use", {tokenId, numberParam(unixSeconds)});
    return true;
  });
}

bool PostgresMaintainer::createSession(const std::string& idHash, const AdminSession& session) {
  return withMaintainer(false, [&](PostgresConnection& c) {
    // Expired sessions are purged by wall time each time one is created.
    c.run("drop_expired_sessions", {numberParam(std::time(nullptr))});
    c.run("add_session", {idHash, session.user, session.csrfToken, numberParam(session.expiresAt)});
    return true;
  });
}

bool PostgresMaintainer::deleteSession(const std::string& idHash) {
  return withMaintainer(false, [&](PostgresConnection& c) {
    c.run("drop_session", {idHash});
    return true;
  });
}

}  // namespace netcheck::server
