/*
 * Runs the background notification loop. Each round asks the outbox to queue notifications for
 * changed schools, then claims up to 20 due rows per target under a lease. It posts each row and
 * records it as sent, scheduled for retry or given up, in both the outbox and the log. Between
 * rounds the thread sleeps for the poll interval unless woken or stopped. The mutex guards only
 * the `stopping_` and `woken_` flags, which start, wake and stop use to talk to run. Retries back
 * off by doubling from firstRetry up to longestRetry.
 */
#include "notify/notification_sender.h"

#include <algorithm>
#include <ctime>

#include "log/logger.h"
#include "notify/messages.h"
#include "notify/what_to_check.h"

namespace netcheck::server {
namespace {

// Rows taken per target and round; the rest wait for the next round.
constexpr int kClaimBatch = 20;

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What an attempt came to, for the outbox and the log: the status, with the
// robot's errcode when it refused in a 200, or libcurl's reason.
std::string resultText(const PostOutcome& outcome) {
  // Status 0 means no reply arrived, so libcurl's reason is the whole result.
  if (outcome.status == 0) return outcome.failure;
  std::string text = std::to_string(outcome.status);
  // An errcode of 0 or -1 adds nothing, since neither marks a refusal.
  if (outcome.errcode > 0) text += " errcode " + std::to_string(outcome.errcode);
  return text;
}

// 2xx, and for the robots no error code in the reply: they answer a bad
// signature or a message they refuse with 200 and an errcode.
bool delivered(const TargetKind kind, const PostOutcome& outcome) {
  // A webhook needs only a 2xx status; a robot also needs an errcode of 0 or none at all (-1).
  if (outcome.status < 200 || outcome.status > 299) return false;
  if (kind == TargetKind::kWebhook) return true;
  return outcome.errcode <= 0;
}

}  // namespace

NotificationSender::NotificationSender(NotificationOutbox& outbox,
                                       std::vector<NotifyTarget> targets, SenderSettings settings)
    : outbox_(outbox), targets_(std::move(targets)), settings_(std::move(settings)) {}

NotificationSender::~NotificationSender() { stop(); }

void NotificationSender::start() {
  // Without targets no thread is started, and a second start does nothing while the thread is
  // running.
  if (targets_.empty() || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void NotificationSender::wake() {
  std::lock_guard lock(mutex_);
  // Setting woken_ under the lock means a wake that arrives while run is still delivering is seen
  // by the next wait's predicate instead of being lost.
  woken_ = true;
  wakeUp_.notify_one();
}

void NotificationSender::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wakeUp_.notify_one();
  }
  // The join happens outside the lock, because run needs the mutex to see stopping_; a later call
  // finds the thread no longer joinable and returns.
  if (thread_.joinable()) thread_.join();
}

std::chrono::seconds NotificationSender::retryDelay(const SenderSettings& settings, int attempts) {
  std::chrono::seconds delay = settings.firstRetry;
  // Doubling stops once the cap is reached, so a large attempt count cannot overflow. With 30 s
  // and 3600 s, attempt 7 waits 1920 s and attempt 8 would be 3840 s, so it waits 3600 s.
  for (int i = 1; i < attempts && delay < settings.longestRetry; ++i) delay *= 2;
  return std::min(delay, settings.longestRetry);
}

void NotificationSender::run() {
  // A row is held for longer than one attempt can take, so that no other
  // sender posts it while this one does.
  int lease = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(settings_.post.timeout).count() + 60);
  NotifyPlan plan;
  for (const NotifyTarget& target : targets_) {
    plan.targets.push_back({target.id, targetLabel(target), target.scope});
  }
  plan.quietSeconds = settings_.quietSeconds;
  plan.recentDays = settings_.recentDays;
  for (;;) {
    int queued = outbox_.queueStateChanges(plan, nowSeconds());
    if (queued > 0) {
      logEvent("notifications_queued", {{"schools", std::to_string(queued)}});
    }
    bool busy = false;
    for (const NotifyTarget& target : targets_) {
      std::vector<OutboxEntry> due =
          outbox_.claimNotifications(target.id, kClaimBatch, nowSeconds(), lease);
      // A full batch hints that more rows are due, so the next round starts without waiting.
      busy = busy || static_cast<int>(due.size()) == kClaimBatch;
      for (const OutboxEntry& entry : due) {
        {
          std::lock_guard lock(mutex_);
          // Stopping is checked between posts, so stop waits for at most the post in progress;
          // rows claimed but not posted return once their lease ends.
          if (stopping_) return;  // the rest are taken again once their lease ends
        }
        deliver(target, entry);
      }
    }
    std::unique_lock lock(mutex_);
    if (!busy) wakeUp_.wait_for(lock, settings_.poll, [this] { return stopping_ || woken_; });
    if (stopping_) return;
    // Clearing woken_ only after the wait means a wake during a busy round still causes one more
    // immediate round.
    woken_ = false;
  }
}

void NotificationSender::deliver(const NotifyTarget& target, const OutboxEntry& entry) {
  std::string id = std::to_string(entry.id);
  std::string where = std::string(kindName(target.kind)) + " " + target.host;
  std::optional<StateChange> change = decodeStateChange(entry.payload);
  // A payload that cannot be decoded is given up at once, with no retry time.
  if (!change) {
    outbox_.notificationFailed(entry.id, "unreadable payload", std::nullopt, nowSeconds());
    logEvent("notification_given_up",
                              {{"id", id}, {"target", where}, {"result", "unreadable payload"}});
    return;
  }
  NameserverLabel label;
  // Without a labelNameserver, what to check is built from a default NameserverLabel.
  if (settings_.labelNameserver) label = settings_.labelNameserver(change->probeNameserver);
  std::string when = settings_.showTime ? settings_.showTime(change->changedAt) : "";
  OutgoingMessage message = formatMessage(target, *change, whatToCheck(*change, label),
                                          settings_.publicUrl, nowMillis(), when);
  PostOutcome outcome = postJson(message.url, message.body, settings_.post);
  bool ok = delivered(target.kind, outcome);
  std::string result = resultText(outcome);
  if (settings_.countAttempt) settings_.countAttempt(ok);
  // The row's stored count does not include this attempt, so the first failure gives attempts = 1.
  int attempts = entry.attempts + 1;
  if (ok) {
    outbox_.notificationSent(entry.id, result, nowSeconds());
    logEvent("notification_sent", {{"id", id}, {"target", where},
                                                    {"result", result},
                                                    {"attempts", std::to_string(attempts)}});
    return;
  }
  // With maxAttempts 10, the tenth failure gives the row up instead of scheduling another retry.
  if (attempts >= settings_.maxAttempts) {
    outbox_.notificationFailed(entry.id, result, std::nullopt, nowSeconds());
    logEvent("notification_given_up", {{"id", id}, {"target", where},
                                                        {"result", result},
                                                        {"attempts", std::to_string(attempts)}});
    return;
  }
  // After the first failure the retry is due firstRetry later, 30 s by default.
  std::int64_t retryAt = nowSeconds() + retryDelay(settings_, attempts).count();
  outbox_.notificationFailed(entry.id, result, retryAt, nowSeconds());
  logEvent("notification_failed", {{"id", id}, {"target", where},
                                                    {"result", result},
                                                    {"attempts", std::to_string(attempts)},
                                                    {"retry_in", std::to_string(retryAt - nowSeconds())}});
}

}  // namespace netcheck::server
