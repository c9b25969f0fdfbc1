#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "store/notification_outbox.h"

namespace netcheck::server {

class PostgresConnection;

// The notification outbox in PostgreSQL: one connection of its own, behind
// a mutex, opened again after it was lost. Rows and schools are taken with
// FOR UPDATE SKIP LOCKED, so that senders of several instances never take
// the same one.
class PostgresOutbox final : public NotificationOutbox {
 public:
  explicit PostgresOutbox(std::string url);
  ~PostgresOutbox() override;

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
  // Runs `work` with the connection, opening it first when needed; a
  // failure is logged, drops a lost connection and gives `failed`.
  template <typename Result, typename Work>
  Result withConnection(Result failed, Work work);

  const std::string url_;
  std::mutex mutex_;
  std::unique_ptr<PostgresConnection> connection_;
};

}  // namespace netcheck::server
