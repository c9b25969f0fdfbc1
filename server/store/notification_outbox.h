#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/region_scope.h"

namespace netcheck::server {

// One notification to one target, as the outbox keeps it until delivered.
struct OutboxEntry {
  std::int64_t id = 0;
  std::string targetId;  // NotifyTarget::id
  std::string payload;   // the state change, as encodeStateChange wrote it
  int attempts = 0;      // made before this one
};

// A notification as the admin page lists it.
struct NotificationEntry {
  std::int64_t id = 0;
  std::string createdAt;  // RFC 3339 UTC
  std::string school;
  std::int64_t schoolId = 0;
  std::string oldVerdict;
  std::string newVerdict;
  std::string target;  // kind and host, "dingtalk oapi.dingtalk.com"
  std::string state;   // "waiting", "sent" or "failed"
  int attempts = 0;
  std::string lastResult;  // "200", "503", "timed out", ...
  std::string finishedAt;  // when sent or given up; empty while waiting
};

// A school's change the quiet time holds back: it is queued at `sendAt`
// if the state is still not what was last told.
struct HeldChange {
  std::int64_t schoolId = 0;
  std::string school;
  std::string oldVerdict;  // as last told
  std::string newVerdict;
  std::int64_t sendAt = 0;  // Unix seconds
};

// What turns a school's changed state into outbox rows: one row per
// target, once the school's quiet time since its last notification is over.
struct NotifyPlan {
  struct Target {
    std::string id;     // NotifyTarget::id
    std::string label;  // kind and host
    RegionScope scope;  // told only of the schools inside it
  };
  std::vector<Target> targets;
  std::int64_t quietSeconds = 3600;
  int recentDays = 30;
};

struct NotificationCounts {
  std::int64_t waiting = 0;
  std::int64_t sent = 0;
  std::int64_t failed = 0;
};

// The outbox: rows written with the state change that made them, taken by
// the one sender of each instance. Every method may be called from any
// thread; a failing store logs and answers empty.
class NotificationOutbox {
 public:
  virtual ~NotificationOutbox() = default;

  // Queues a notification for every school whose state went from good to
  // bad or back (or that was first seen bad) and whose quiet time is over:
  // one row per target, and the school marked as told, in one transaction.
  // The change itself was stored with the record that made it, so a change
  // is never lost; several senders on one database never queue one twice.
  // The number of changes queued.
  virtual int queueStateChanges(const NotifyPlan& plan, std::int64_t now) = 0;

  // Takes up to `limit` waiting rows of `targetId` that are due at `now`
  // (Unix seconds) and that no sender holds, and holds them for
  // `leaseSeconds`: no other sender, of this instance or another on the
  // same database, takes them meanwhile.
  virtual std::vector<OutboxEntry> claimNotifications(const std::string& targetId, int limit,
                                                      std::int64_t now, int leaseSeconds) = 0;
  // The target answered 2xx: the row is done.
  virtual void notificationSent(std::int64_t id, const std::string& result, std::int64_t now) = 0;
  // The attempt failed: try again at `retryAt`, or never (nullopt).
  virtual void notificationFailed(std::int64_t id, const std::string& result,
                                  std::optional<std::int64_t> retryAt, std::int64_t now) = 0;

  // The rows by state; nullopt when the store failed (logged).
  virtual std::optional<NotificationCounts> notificationCounts() = 0;
  // Schools by their latest record's verdict; nullopt when the store failed.
  virtual std::optional<std::map<std::string, std::int64_t>> schoolsByVerdict() = 0;
  // The latest `limit` rows of the schools inside `scope`, waiting, sent or
  // given up, newest first.
  virtual std::vector<NotificationEntry> recentNotifications(int limit,
                                                             const RegionScope& scope = {}) = 0;
  // Up to `limit` changes of schools inside `scope` held back at `now` by a
  // quiet time of `quietSeconds`, the soonest sent first; none when the read
  // fails (logged).
  virtual std::vector<HeldChange> heldChanges(std::int64_t quietSeconds, std::int64_t now,
                                              int limit, const RegionScope& scope = {}) = 0;
};

// The outbox in each backend's database, with a connection of its own.
std::unique_ptr<NotificationOutbox> makeSqliteOutbox(const std::string& path);
std::unique_ptr<NotificationOutbox> makePostgresOutbox(std::string url);

}  // namespace netcheck::server
