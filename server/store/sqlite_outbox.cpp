/*
 * Keeps the notification outbox in the SQLite file on one private connection, with every statement
 * prepared once in SqliteOutboxStatements. Writing methods run through inTransaction, which wraps
 * them in BEGIN IMMEDIATE and COMMIT and turns a SqliteError into a logged fallback result.
 * Read-only methods step their statement directly and finish it on both paths. queueStateChanges
 * turns due schools into one queued row per target in scope and marks each school told;
 * claimNotifications leases waiting rows for a target; notificationSent and notificationFailed
 * settle each claimed row. A mutex keeps the shared connection to one method at a time.
 */
#include <memory>
#include <mutex>

#include "store/notification_outbox.h"
#include "store/sqlite_connection.h"
#include "store/state_change.h"
#include "store/store_errors.h"
#include "store/stored_fields.h"

namespace netcheck::server {

namespace {

// Backend label passed to logStoreError with every outbox error.
constexpr std::string_view kBackend = "sqlite";

// Returns the SQL with the first {lock} placeholder dropped; 6 is the length of {lock}, so only
// the placeholder goes and the text around it stays.
std::string withoutLock(std::string_view sql) {
  std::string text(sql);
  text.replace(text.find("{lock}"), 6, "");
  return text;
}

}  // namespace

// Owns the outbox connection and every statement prepared on it. Members are built in declaration
// order, so connection must stay declared before the statements that take its handle; it is then
// destroyed after them.
struct SqliteOutboxStatements {
  explicit SqliteOutboxStatements(const std::string& path)
      : connection(path, false),
        begin(connection.handle(), "BEGIN IMMEDIATE"),
        commit(connection.handle(), "COMMIT"),
        rollback(connection.handle(), "ROLLBACK"),
        schoolsToTell(connection.handle(), kSchoolsToTell),
        recentVerdicts(connection.handle(), kRecentVerdicts),
        latestFacts(connection.handle(), kLatestFacts),
        queue(connection.handle(), kQueueNotification),
        markTold(connection.handle(), kMarkTold),
        claim(connection.handle(), withoutLock(kClaimNotifications)),
        sent(connection.handle(), kNotificationSent),
        retry(connection.handle(), kNotificationRetry),
        givenUp(connection.handle(), kNotificationGivenUp),
        counts(connection.handle(), kNotificationCounts),
        schoolsByVerdict(connection.handle(), kSchoolsByVerdict),
        recent(connection.handle(), kRecentNotifications),
        held(connection.handle(), kHeldChanges),
        inTargetScope(connection.handle(), kSchoolInTargetScope) {}

  SqliteConnection connection;
  SqliteStatement begin, commit, rollback;
  SqliteStatement schoolsToTell, recentVerdicts, latestFacts, queue, markTold;
  SqliteStatement claim, sent, retry, givenUp, counts, schoolsByVerdict, recent, held;
  SqliteStatement inTargetScope;
};

namespace {

// Runs `work` inside BEGIN IMMEDIATE and COMMIT; on a failure rolls back,
// logs and returns `failed`.
template <typename Result, typename Work>
Result inTransaction(SqliteOutboxStatements& s, Result failed, Work work) {
  try {
    // BEGIN IMMEDIATE takes the write lock before any read, so no other writer can change the rows
    // that work reads until the commit.
    s.begin.start().run();
  } catch (const SqliteError& error) {
    logStoreError(kBackend, std::string("outbox: ") + error.what());
    // Nothing was opened, so no rollback is needed.
    return failed;
  }
  try {
    Result result = work();
    s.commit.start().run();
    return result;
  } catch (const SqliteError& error) {
    logStoreError(kBackend, std::string("outbox: ") + error.what());
    try {
      s.rollback.start().run();
    } catch (const SqliteError&) {
      // The failure ended the transaction already.
    }
    return failed;
  }
}

// The notification outbox in the SQLite file: one connection of its own,
// behind a mutex (the sender, the admin page and the metrics are its users).
class SqliteOutbox final : public NotificationOutbox {
 public:
  // Opens the connection and prepares every statement here, so each later call reuses them.
  explicit SqliteOutbox(const std::string& path)
      : s_(std::make_unique<SqliteOutboxStatements>(path)) {}

  // Returns how many schools were handled, or 0 when the transaction failed. Each due school gets
  // one payload built from its recent verdict counts and latest facts. It then gets one queued row
  // per target whose region holds it. markTold runs for the school even when no target took a row.
  int queueStateChanges(const NotifyPlan& plan, std::int64_t now) override {
    std::lock_guard lock(mutex_);
    SqliteOutboxStatements& s = *s_;
    return inTransaction(s, 0, [&] {
      std::vector<SchoolToTell> schools;
      // A school is due once it has been quiet since the cutoff; with now 10000 and quietSeconds
      // 600, the cutoff is 9400.
      s.schoolsToTell.start().bind(":cutoff", now - plan.quietSeconds);
      while (s.schoolsToTell.step()) {
        schools.push_back(SchoolToTell{s.schoolsToTell.integer(0), s.schoolsToTell.text(1),
                                       s.schoolsToTell.text(2), s.schoolsToTell.text(3),
                                       s.schoolsToTell.text(4), s.schoolsToTell.text(5)});
      }
      // The school list is read in full and its statement finished before the loop, so no select
      // is still open while queue and markTold write.
      s.schoolsToTell.finish();
      for (const SchoolToTell& school : schools) {
        std::map<std::string, std::int64_t> recent;
        s.recentVerdicts.start()
            .bind(":key", school.schoolKey)
            .bind(":since", now - std::int64_t{plan.recentDays} * 86400);
        while (s.recentVerdicts.step()) {
          // Column 0 keys the map and column 1 is its count; a repeated key keeps the last row's
          // count.
          recent[s.recentVerdicts.text(0)] = s.recentVerdicts.integer(1);
        }
        s.recentVerdicts.finish();
        LatestFacts latest;
        s.latestFacts.start().bind(":key", school.schoolKey).bind(":verdict", school.verdict);
        // With no row, latest stays default-built.
        if (s.latestFacts.step()) {
          latest = LatestFacts{s.latestFacts.text(0), s.latestFacts.text(1), s.latestFacts.text(2),
                               s.latestFacts.text(3)};
        }
        s.latestFacts.finish();
        // Encoded once per school and reused for every target.
        std::string payload = encodeStateChange(
            makeStateChange(school, std::move(recent), latest, now, plan.recentDays));
        for (const NotifyPlan::Target& target : plan.targets) {
          // A target kept to a region hears only of the schools inside it.
          if (!target.scope.wholeProvince()) {
            s.inTargetScope.start().bind(":id", school.id).bind(":scope_city", target.scope.city);
            s.inTargetScope.bind(":scope_district", target.scope.district);
            // No row and a zero count both count as outside.
            bool inside = s.inTargetScope.step() && s.inTargetScope.integer(0) > 0;
            s.inTargetScope.finish();
            if (!inside) continue;
          }
          s.queue.start()
              .bind(":now", now)
              .bind(":school_id", school.id)
              .bind(":school", school.school)
              .bind(":old", school.toldVerdict)
              .bind(":new", school.verdict)
              .bind(":target_id", target.id)
              .bind(":target", target.label)
              .bind(":payload", payload)
              .run();
        }
        // Runs once per school after its targets, inside the same transaction, so a failed queue
        // insert also undoes the mark.
        s.markTold.start()
            .bind(":health", school.health)
            .bind(":verdict", school.verdict)
            .bind(":now", now)
            .bind(":id", school.id)
            .run();
      }
      return static_cast<int>(schools.size());
    });
  }

  // Leases up to limit rows for targetId; with now 1000 and leaseSeconds 60, :held is 1060. The
  // claim statement runs under the write lock taken by BEGIN IMMEDIATE, so no other connection
  // changes its rows before the commit. A failure returns an empty list, the same as nothing due.
  std::vector<OutboxEntry> claimNotifications(const std::string& targetId, int limit,
                                              std::int64_t now, int leaseSeconds) override {
    std::lock_guard lock(mutex_);
    SqliteOutboxStatements& s = *s_;
    return inTransaction(s, std::vector<OutboxEntry>{}, [&] {
      std::vector<OutboxEntry> taken;
      s.claim.start()
          .bind(":held", now + leaseSeconds)
          .bind(":target_id", targetId)
          .bind(":now", now)
          .bind(":limit", std::int64_t{limit});
      while (s.claim.step()) {
        // The fourth column is narrowed to int.
        taken.push_back(OutboxEntry{s.claim.integer(0), s.claim.text(1), s.claim.text(2),
                                    static_cast<int>(s.claim.integer(3))});
      }
      s.claim.finish();
      return taken;
    });
  }

  // Records a delivered row. The transaction's result is dropped, so a failure is only logged.
  void notificationSent(std::int64_t id, const std::string& result,
                        std::int64_t now) override {
    std::lock_guard lock(mutex_);
    SqliteOutboxStatements& s = *s_;
    inTransaction(s, false, [&] {
      s.sent.start().bind(":result", result).bind(":now", now).bind(":id", id).run();
      return true;
    });
  }

  // With retryAt the row is rescheduled for that time; without it the row is given up at now.
  // Failures are only logged.
  void notificationFailed(std::int64_t id, const std::string& result,
                          std::optional<std::int64_t> retryAt, std::int64_t now) override {
    std::lock_guard lock(mutex_);
    SqliteOutboxStatements& s = *s_;
    inTransaction(s, false, [&] {
      if (retryAt) {
        s.retry.start().bind(":result", result).bind(":retry_at", *retryAt).bind(":id", id).run();
      } else {
        s.givenUp.start().bind(":result", result).bind(":now", now).bind(":id", id).run();
      }
      return true;
    });
  }

  // Reads counts outside a transaction. Only the states waiting, sent and failed are copied; any
  // other state is ignored, and a missing one keeps its default in NotificationCounts. nullopt
  // tells a read error apart from zero counts.
  std::optional<NotificationCounts> notificationCounts() override {
    std::lock_guard lock(mutex_);
    SqliteStatement& statement = s_->counts;
    NotificationCounts counts;
    try {
      statement.start();
      while (statement.step()) {
        std::string state = statement.text(0);
        std::int64_t n = statement.integer(1);
        if (state == "waiting") counts.waiting = n;
        if (state == "sent") counts.sent = n;
        if (state == "failed") counts.failed = n;
      }
      statement.finish();
    } catch (const SqliteError& error) {
      // Finishing in the catch resets the statement so the next call can start it again.
      statement.finish();
      logStoreError(kBackend, std::string("outbox: ") + error.what());
      return std::nullopt;
    }
    return counts;
  }

  // Maps column 0 to its count from column 1; returns nullopt on a read error.
  std::optional<std::map<std::string, std::int64_t>> schoolsByVerdict() override {
    std::lock_guard lock(mutex_);
    SqliteStatement& statement = s_->schoolsByVerdict;
    std::map<std::string, std::int64_t> found;
    try {
      statement.start();
      while (statement.step()) found[statement.text(0)] = statement.integer(1);
      statement.finish();
    } catch (const SqliteError& error) {
      statement.finish();
      logStoreError(kBackend, std::string("outbox: ") + error.what());
      return std::nullopt;
    }
    return found;
  }

  // Lists recent rows within the account's region scope. On an error, the rows already read are
  // still returned after logging, so an empty list can mean no rows or a failure at the first
  // step.
  std::vector<NotificationEntry> recentNotifications(int limit,
                                                     const RegionScope& scope) override {
    std::lock_guard lock(mutex_);
    SqliteOutboxStatements& s = *s_;
    std::vector<NotificationEntry> found;
    try {
      s.recent.start().bind(":limit", std::int64_t{limit}).bind(":scope_city", scope.city);
      s.recent.bind(":scope_district", scope.district);
      while (s.recent.step()) {
        const SqliteStatement& r = s.recent;
        // A finished time of 0 or less renders as an empty string; positive values go through
        // formatUtc like column 1.
        std::int64_t finished = r.integer(10);
        found.push_back(NotificationEntry{r.integer(0), formatUtc(r.integer(1)), r.text(2),
                                          r.integer(3), r.text(4), r.text(5), r.text(6), r.text(7),
                                          static_cast<int>(r.integer(8)), r.text(9),
                                          finished > 0 ? formatUtc(finished) : ""});
      }
      s.recent.finish();
    } catch (const SqliteError& error) {
      s.recent.finish();
      logStoreError(kBackend, std::string("outbox: ") + error.what());
    }
    return found;
  }

  // Lists changes still held by the quiet period, within the scope and before the cutoff now -
  // quietSeconds. Like recentNotifications, it returns whatever was read before an error.
  std::vector<HeldChange> heldChanges(std::int64_t quietSeconds, std::int64_t now, int limit,
                                      const RegionScope& scope) override {
    std::lock_guard lock(mutex_);
    SqliteStatement& held = s_->held;
    std::vector<HeldChange> found;
    try {
      held.start().bind(":cutoff", now - quietSeconds).bind(":limit", std::int64_t{limit});
      held.bind(":scope_city", scope.city).bind(":scope_district", scope.district);
      while (held.step()) {
        found.push_back(HeldChange{held.integer(0), held.text(1), held.text(2), held.text(3),
                                   held.integer(4) + quietSeconds});
      }
      held.finish();
    } catch (const SqliteError& error) {
      held.finish();
      logStoreError(kBackend, std::string("outbox: ") + error.what());
    }
    return found;
  }

 private:
  // Serialises every method, since they all share one connection and its prepared statements.
  std::mutex mutex_;
  std::unique_ptr<SqliteOutboxStatements> s_;
};

}  // namespace

// Each outbox gets its own connection to path.
std::unique_ptr<NotificationOutbox> makeSqliteOutbox(const std::string& path) {
  return std::make_unique<SqliteOutbox>(path);
}

}  // namespace netcheck::server
