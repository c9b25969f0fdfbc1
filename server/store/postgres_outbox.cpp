/*
 * Implements the notification outbox on PostgreSQL over one connection that withConnection opens
 * lazily, replaces when it is closed or lost, and serializes with a mutex. statements() prepares
 * the shared SQL with named parameters turned positional, and adds FOR UPDATE SKIP LOCKED where
 * rows are taken. queueStateChanges picks schools whose change has been quiet long enough, builds
 * one payload per school, queues a row for each target in scope and marks the school told, all in
 * one transaction. Senders then claim rows with a lease and report each as sent, to retry or given
 * up; the other methods read counts and lists. A PostgresError is logged and becomes the method's
 * fallback value.
 */
#include <memory>
#include <mutex>
#include <utility>

#include "store/notification_outbox.h"

#include "store/postgres_connection.h"
#include "store/state_change.h"
#include "store/store_errors.h"
#include "store/stored_fields.h"

namespace netcheck::server {
namespace {

// The backend label for the store's error log.
constexpr std::string_view kBackend = "postgresql";

// The shared SQL with its ":name" parameters as $1, $2, ... in the order of
// `names`, and "{lock}" as `lock`.
std::string positional(std::string_view sql, const std::vector<std::string>& names,
                       std::string_view lock = "") {
  // Only the first "{lock}" is replaced; without one, `lock` is unused.
  std::string text(sql);
  if (auto at = text.find("{lock}"); at != std::string::npos) text.replace(at, 6, lock);
  // Names are numbered in list order, and every use of a name gets its number: with {"key",
  // "since"}, ":key" becomes $1 and ":since" $2.
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string name = ":" + names[i];
    std::string number = "$" + std::to_string(i + 1);
    // The search resumes at the replaced spot; the "$n" text holds no colon, so the loop always
    // moves on.
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), number);
    }
  }
  return text;
}

const std::vector<PostgresStatement>& statements() {
  // Built once, on the first call, and shared by every connection opened later; the names are the
  // ones c.run takes.
  static const std::vector<PostgresStatement> all = {
      {"schools_to_tell", positional(std::string(kSchoolsToTell) + " FOR UPDATE SKIP LOCKED",
                                     {"cutoff"})},
      {"recent_verdicts", positional(kRecentVerdicts, {"key", "since"})},
      {"latest_facts", positional(kLatestFacts, {"key", "verdict"})},
      {"queue_notification", positional(kQueueNotification, {"now", "school_id", "school", "old",
                                                             "new", "target_id", "target",
                                                             "payload"})},
      {"mark_told", positional(kMarkTold, {"health", "verdict", "now", "id"})},
      {"claim_notifications",
       positional(kClaimNotifications, {"held", "target_id", "now", "limit"},
                  " FOR UPDATE SKIP LOCKED")},
      {"notification_sent", positional(kNotificationSent, {"result", "now", "id"})},
      {"notification_retry", positional(kNotificationRetry, {"result", "retry_at", "id"})},
      {"notification_given_up", positional(kNotificationGivenUp, {"result", "now", "id"})},
      {"notification_counts", std::string(kNotificationCounts)},
      {"schools_by_verdict", std::string(kSchoolsByVerdict)},
      {"recent_notifications",
       positional(kRecentNotifications, {"limit", "scope_city", "scope_district"})},
      {"held_changes",
       positional(kHeldChanges, {"cutoff", "limit", "scope_city", "scope_district"})},
      {"school_in_target_scope",
       positional(kSchoolInTargetScope, {"id", "scope_city", "scope_district"})},
  };
  return all;
}

std::string number(std::int64_t value) { return std::to_string(value); }

// Runs `work` between BEGIN and COMMIT, rolling back when it throws.
template <typename Work>
auto inTransaction(PostgresConnection& c, Work work) {
  // BEGIN sits outside the try, so its own failure skips the rollback; unlike the maintainer,
  // there is no retry here.
  c.execute("BEGIN");
  try {
    auto result = work();
    c.execute("COMMIT");
    return result;
  } catch (const PostgresError&) {
    if (c.usable()) {
      try {
        c.execute("ROLLBACK");
      } catch (const PostgresError&) {
        // The connection went with the failure.
      }
    }
    throw;
  }
}

// The notification outbox in PostgreSQL: one connection of its own, behind
// a mutex, opened again after it was lost. Rows and schools are taken with
// FOR UPDATE SKIP LOCKED, so that senders of several instances never take
// the same one.
class PostgresOutbox final : public NotificationOutbox {
 public:
  // No connection is made until the first call.
  explicit PostgresOutbox(std::string url) : url_(std::move(url)) {}

  int queueStateChanges(const NotifyPlan& plan, std::int64_t now) override {
    return withConnection(0, [&](PostgresConnection& c) {
      return inTransaction(c, [&] {
        // Schools quiet since before now minus quietSeconds: now 1000000 and 600 give a cutoff of
        // 999400.
        PostgresResult rows = c.run("schools_to_tell", {number(now - plan.quietSeconds)});
        for (int row = 0; row < rows.rows(); ++row) {
          SchoolToTell school{rows.integer(row, 0), rows.text(row, 1), rows.text(row, 2),
                              rows.text(row, 3),    rows.text(row, 4), rows.text(row, 5)};
          std::map<std::string, std::int64_t> recent;
          // recentDays is widened before the multiplication, so days times 86400 is done in 64
          // bits.
          PostgresResult counts =
              c.run("recent_verdicts",
                    {school.schoolKey, number(now - std::int64_t{plan.recentDays} * 86400)});
          for (int i = 0; i < counts.rows(); ++i) recent[counts.text(i, 0)] = counts.integer(i, 1);
          LatestFacts latest;
          PostgresResult facts = c.run("latest_facts", {school.schoolKey, school.verdict});
          // Only an exact single row fills the facts; otherwise the default LatestFacts is used.
          if (facts.rows() == 1) {
            latest = LatestFacts{facts.text(0, 0), facts.text(0, 1), facts.text(0, 2),
                                 facts.text(0, 3)};
          }
          // One payload per school, the same text for each of its targets.
          std::string payload = encodeStateChange(
              makeStateChange(school, std::move(recent), latest, now, plan.recentDays));
          for (const NotifyPlan::Target& target : plan.targets) {
            // A target kept to a region hears only of the schools inside it.
            if (!target.scope.wholeProvince() &&
                c.run("school_in_target_scope",
                      {number(school.id), target.scope.city, target.scope.district})
                        .integer(0, 0) == 0) {
              continue;
            }
            c.run("queue_notification", {number(now), number(school.id), school.school,
                                         school.toldVerdict, school.verdict, target.id,
                                         target.label, payload});
          }
          // The school is marked told even when every target was out of scope, so it is not picked
          // again at the next call.
          c.run("mark_told", {school.health, school.verdict, number(now), number(school.id)});
        }
        // The number of schools handled, not of rows queued; any failure rolls all of them back
        // and gives 0.
        return rows.rows();
      });
    });
  }

  std::vector<OutboxEntry> claimNotifications(const std::string& targetId,
                                              int limit, std::int64_t now,
                                              int leaseSeconds) override {
    return withConnection(std::vector<OutboxEntry>{}, [&](PostgresConnection& c) {
      // The first parameter is now plus leaseSeconds: now 1000 and a lease of 60 give 1060.
      PostgresResult rows = c.run("claim_notifications", {number(now + leaseSeconds), targetId,
                                                          number(now), number(limit)});
      std::vector<OutboxEntry> taken;
      for (int row = 0; row < rows.rows(); ++row) {
        // Column 3 is narrowed to int.
        taken.push_back(OutboxEntry{rows.integer(row, 0), rows.text(row, 1), rows.text(row, 2),
                                    static_cast<int>(rows.integer(row, 3))});
      }
      return taken;
    });
  }

  void notificationSent(std::int64_t id, const std::string& result,
                        std::int64_t now) override {
    // The outcome is dropped; a failure is only logged.
    withConnection(false, [&](PostgresConnection& c) {
      c.run("notification_sent", {result, number(now), number(id)});
      return true;
    });
  }

  void notificationFailed(std::int64_t id, const std::string& result,
                          std::optional<std::int64_t> retryAt, std::int64_t now) override {
    withConnection(false, [&](PostgresConnection& c) {
      // A retry time keeps the row for another try; without one the row is given up at `now`.
      if (retryAt) {
        c.run("notification_retry", {result, number(*retryAt), number(id)});
      } else {
        c.run("notification_given_up", {result, number(now), number(id)});
      }
      return true;
    });
  }

  std::optional<NotificationCounts> notificationCounts() override {
    using Found = std::optional<NotificationCounts>;
    return withConnection(Found{}, [&](PostgresConnection& c) {
      NotificationCounts counts;
      PostgresResult rows = c.run("notification_counts", {});
      for (int row = 0; row < rows.rows(); ++row) {
        // States other than the three named are ignored, and a state with no row keeps the default
        // of NotificationCounts.
        std::string state = rows.text(row, 0);
        std::int64_t n = rows.integer(row, 1);
        if (state == "waiting") counts.waiting = n;
        if (state == "sent") counts.sent = n;
        if (state == "failed") counts.failed = n;
      }
      return Found{counts};
    });
  }

  std::optional<std::map<std::string, std::int64_t>> schoolsByVerdict() override {
    using Found = std::optional<std::map<std::string, std::int64_t>>;
    return withConnection(Found{}, [&](PostgresConnection& c) {
      std::map<std::string, std::int64_t> found;
      PostgresResult rows = c.run("schools_by_verdict", {});
      for (int row = 0; row < rows.rows(); ++row) found[rows.text(row, 0)] = rows.integer(row, 1);
      return Found{std::move(found)};
    });
  }

  std::vector<NotificationEntry> recentNotifications(int limit,
                                                     const RegionScope& scope) override {
    return withConnection(std::vector<NotificationEntry>{}, [&](PostgresConnection& c) {
      PostgresResult rows =
          c.run("recent_notifications", {number(limit), scope.city, scope.district});
      std::vector<NotificationEntry> found;
      for (int r = 0; r < rows.rows(); ++r) {
        // Column 10 is the finish time; 0 or less gives an empty string.
        std::int64_t finished = rows.integer(r, 10);
        found.push_back(NotificationEntry{
            rows.integer(r, 0), formatUtc(rows.integer(r, 1)), rows.text(r, 2), rows.integer(r, 3),
            rows.text(r, 4), rows.text(r, 5), rows.text(r, 6), rows.text(r, 7),
            static_cast<int>(rows.integer(r, 8)), rows.text(r, 9),
            finished > 0 ? formatUtc(finished) : ""});
      }
      return found;
    });
  }

  std::vector<HeldChange> heldChanges(std::int64_t quietSeconds, std::int64_t now, int limit,
                                      const RegionScope& scope) override {
    return withConnection(std::vector<HeldChange>{}, [&](PostgresConnection& c) {
      PostgresResult rows = c.run("held_changes", {number(now - quietSeconds), number(limit),
                                                   scope.city, scope.district});
      std::vector<HeldChange> found;
      for (int r = 0; r < rows.rows(); ++r) {
        // Column 4 plus quietSeconds: a change at 5000 with 600 quiet seconds gives 5600.
        found.push_back(HeldChange{rows.integer(r, 0), rows.text(r, 1), rows.text(r, 2),
                                   rows.text(r, 3), rows.integer(r, 4) + quietSeconds});
      }
      return found;
    });
  }

 private:
  template <typename Result, typename Work>
  Result withConnection(Result failed, Work work) {
    std::lock_guard lock(mutex_);
    try {
      // A connection that is no longer open is replaced before the work runs, rather than failing
      // it.
      if (connection_ && !connection_->stillOpen()) connection_.reset();
      if (!connection_) connection_ = std::make_unique<PostgresConnection>(url_, statements());
      return work(*connection_);
    } catch (const PostgresError& error) {
      logStoreError(kBackend, std::string("outbox: ") + error.what());
      // The connection is dropped when it was lost or is no longer usable; the work is not tried
      // again here.
      if (error.lost || (connection_ && !connection_->usable())) connection_.reset();
      return failed;
    }
  }

  const std::string url_;
  std::mutex mutex_;
  std::unique_ptr<PostgresConnection> connection_;
};

}  // namespace

// The caller owns the outbox; nothing connects until its first call.
std::unique_ptr<NotificationOutbox> makePostgresOutbox(std::string url) {
  return std::make_unique<PostgresOutbox>(std::move(url));
}

}  // namespace netcheck::server
