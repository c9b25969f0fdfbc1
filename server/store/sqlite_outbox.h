#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "store/notification_outbox.h"

namespace netcheck::server {

struct SqliteOutboxStatements;

// The notification outbox in the SQLite file: one connection of its own,
// behind a mutex (the sender and the admin page are its only users).
class SqliteOutbox final : public NotificationOutbox {
 public:
  explicit SqliteOutbox(const std::string& path);
  ~SqliteOutbox() override;

  int queueStateChanges(const NotifyPlan& plan, std::int64_t now) override;
  std::vector<OutboxEntry> claimNotifications(const std::string& targetId, int limit,
                                              std::int64_t now, int leaseSeconds) override;
  void notificationSent(std::int64_t id, const std::string& result, std::int64_t now) override;
  void notificationFailed(std::int64_t id, const std::string& result,
                          std::optional<std::int64_t> retryAt, std::int64_t now) override;
  std::optional<NotificationCounts> notificationCounts() override;
  std::optional<std::map<std::string, std::int64_t>> schoolsByVerdict() override;
  std::vector<NotificationEntry> recentNotifications(int limit) override;

 private:
  std::mutex mutex_;
  std::unique_ptr<SqliteOutboxStatements> s_;
};

}  // namespace netcheck::server
