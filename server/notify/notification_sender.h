#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "notify/json_post.h"
#include "notify/notify_target.h"
#include "rules/nameserver_label.h"
#include "store/notification_outbox.h"

namespace netcheck::server {

struct SenderSettings {
  std::string publicUrl;  // root of the links to the school pages; empty: no link
  std::int64_t quietSeconds = 3600;  // at most one notification per school in this time
  int recentDays = 30;               // the window of the counts in each message
  // The label of the probe's nameserver, for the sentence of what to check.
  std::function<NameserverLabel(const std::string& address)> labelNameserver;
  // The time of a change (RFC 3339 UTC) as the admin pages show it; empty:
  // the messages give no time.
  std::function<std::string(const std::string& rfc3339)> showTime;
  PostSettings post;
  std::chrono::seconds firstRetry{30};  // doubled after each failure
  std::chrono::seconds longestRetry{3600};
  int maxAttempts = 10;  // then the notification is given up
  std::chrono::milliseconds poll{2000};  // for changes, rows of other instances, retries
  // Called after each attempt, with whether the target took it.
  std::function<void(bool delivered)> countAttempt;
};

// The one background sender: queues the notifications of schools whose
// state changed, takes due rows from the outbox, posts each to its target,
// marks it sent on 2xx or schedules a retry with backoff. It
// runs on a thread of its own, so a target that errors or hangs delays only
// other notifications, never a submission.
class NotificationSender {
 public:
  NotificationSender(NotificationOutbox& outbox, std::vector<NotifyTarget> targets,
                     SenderSettings settings);
  ~NotificationSender();
  NotificationSender(const NotificationSender&) = delete;
  NotificationSender& operator=(const NotificationSender&) = delete;

  void start();
  // Looks at the outbox now (a state change was just committed).
  void wake();
  // Ends after the attempt in progress, if any.
  void stop();

  // When the attempt after `attempts` failed ones is made, in seconds from now.
  static std::chrono::seconds retryDelay(const SenderSettings& settings, int attempts);

 private:
  void run();
  // Posts one row; true when the target took it.
  void deliver(const NotifyTarget& target, const OutboxEntry& entry);

  NotificationOutbox& outbox_;
  const std::vector<NotifyTarget> targets_;
  const SenderSettings settings_;
  std::mutex mutex_;
  std::condition_variable wakeUp_;
  bool woken_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace netcheck::server
