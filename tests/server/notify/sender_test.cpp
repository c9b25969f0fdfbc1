// The background sender against an outbox in memory and the three targets
// played by a receiver on loopback over real TLS: delivery, the robots'
// checks, retries with backoff, a target that hangs, giving up.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "notify/notification_sender.h"
#include "store/state_change.h"
#include "robot_receiver.h"

namespace netcheck::server {
namespace {

using namespace std::chrono_literals;
using testing::RobotReceiver;

// Rows as the stores keep them, with the same claiming rules.
class MemoryOutbox : public NotificationOutbox {
 public:
  // Stubbed: this outbox holds only the rows added with add(), and none of them held.
  std::vector<HeldChange> heldChanges(std::int64_t, std::int64_t, int,
                                      const server::RegionScope&) override {
    return {};
  }

 public:
  // state goes from "waiting" to "sent", or to "failed" once a failure brings no retry time;
  // results gets one entry per attempt.
  struct Row {
    OutboxEntry entry;
    std::string state = "waiting";
    std::int64_t dueAt = 0;
    std::int64_t heldUntil = 0;
    std::vector<std::string> results;
  };

  // Ids are positions plus one, so the first row added is id 1 and row(id) reads rows_[id - 1].
  void add(const std::string& targetId, const std::string& payload) {
    std::lock_guard lock(mutex_);
    Row row;
    row.entry = OutboxEntry{static_cast<std::int64_t>(rows_.size() + 1), targetId, payload, 0};
    rows_.push_back(row);
  }

  // Takes this target's rows in insertion order that are waiting, due and not leased, up to limit,
  // and leases each until now + leaseSeconds; a row claimed at 100 with a 30 s lease is skipped
  // until 130.
  std::vector<OutboxEntry> claimNotifications(const std::string& targetId, int limit,
                                              std::int64_t now, int leaseSeconds) override {
    std::lock_guard lock(mutex_);
    std::vector<OutboxEntry> taken;
    for (Row& row : rows_) {
      if (static_cast<int>(taken.size()) >= limit) break;
      if (row.entry.targetId != targetId || row.state != "waiting" || row.dueAt > now ||
          row.heldUntil > now) {
        continue;
      }
      row.heldUntil = now + leaseSeconds;
      taken.push_back(row.entry);
    }
    return taken;
  }

  // The lease stays set, but the "sent" state already keeps the row out of later claims.
  void notificationSent(std::int64_t id, const std::string& result, std::int64_t) override {
    std::lock_guard lock(mutex_);
    Row& row = rows_.at(static_cast<std::size_t>(id - 1));
    row.state = "sent";
    row.results.push_back(result);
    ++row.entry.attempts;
  }

  // Clearing the lease makes a retried row claimable again once dueAt passes; with no retryAt the
  // row ends as "failed" and is never claimed again.
  void notificationFailed(std::int64_t id, const std::string& result,
                          std::optional<std::int64_t> retryAt, std::int64_t) override {
    std::lock_guard lock(mutex_);
    Row& row = rows_.at(static_cast<std::size_t>(id - 1));
    row.results.push_back(result);
    ++row.entry.attempts;
    row.heldUntil = 0;
    if (retryAt) {
      row.dueAt = *retryAt;
    } else {
      row.state = "failed";
    }
  }

  int queueStateChanges(const NotifyPlan&, std::int64_t) override { return 0; }
  std::optional<NotificationCounts> notificationCounts() override { return NotificationCounts{}; }
  std::optional<std::map<std::string, std::int64_t>> schoolsByVerdict() override { return {}; }
  std::vector<NotificationEntry> recentNotifications(int, const server::RegionScope&) override {
    return {};
  }

  // A copy taken under the lock, so the test reads one consistent row while the sender may be
  // updating it.
  Row row(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return rows_.at(static_cast<std::size_t>(id - 1));
  }

  bool waitForState(std::int64_t id, const std::string& state, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (row(id).state != state) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<Row> rows_;
};

// Given to the receiver and to every DingTalk target below, so their signatures match.
const char* kSecret = "SECtest0123456789";

std::string payload(const std::string& school) {
  StateChange change;
  change.schoolId = 3;
  change.school = school;
  change.schoolKey = school;
  change.oldVerdict = "match";
  change.newVerdict = "cross_carrier";
  change.changedAt = "2026-12-17T04:00:00Z";
  change.recentVerdicts = {{"cross_carrier", 2}, {"match", 5}};
  change.publicCarrier = "电信";
  change.dnsCarriers = {"联通"};
  change.probeNameserver = "10.1.0.1";
  return encodeStateChange(change);
}

class SenderTest : public ::testing::Test {
 protected:
  // Only DingTalk targets get the secret; why carries makeNotifyTarget's reason when it fails.
  NotifyTarget target(TargetKind kind, const std::string& path) {
    std::string why;
    auto made = makeNotifyTarget(kind, receiver_.url(path),
                                 kind == TargetKind::kDingTalk ? kSecret : "", why);
    EXPECT_TRUE(made) << why;
    return *made;
  }

  // A 2 s timeout, a 1 s first retry, three attempts and a 200 ms poll keep each test within
  // seconds; caFile trusts the receiver's test CA.
  SenderSettings settings() {
    SenderSettings s;
    s.publicUrl = "https://report.example/";
    s.post.caFile = receiver_.caFile();
    s.post.timeout = 2s;
    s.firstRetry = 1s;
    s.maxAttempts = 3;
    s.poll = 200ms;
    // countAttempt tallies attempts by outcome; the lock pairs with attempts(), which the test
    // thread reads.
    s.countAttempt = [this](bool ok) {
      std::lock_guard lock(countMutex_);
      ++attempts_[ok];
    };
    return s;
  }

  int attempts(bool ok) {
    std::lock_guard lock(countMutex_);
    return attempts_[ok];
  }

  // Senders are locals in each test, so they are destroyed before these members they refer to.
  RobotReceiver receiver_{kSecret};
  MemoryOutbox outbox_;
  std::mutex countMutex_;
  std::map<bool, int> attempts_;
};

TEST_F(SenderTest, EachTargetGetsItsMessageOnce) {
  std::vector<NotifyTarget> targets = {target(TargetKind::kWebhook, "/webhook"),
                                       target(TargetKind::kDingTalk, "/dingtalk"),
                                       target(TargetKind::kWeCom, "/wecom")};
  // Rows get ids 1 to 3 in the order of targets, so row 2 belongs to the DingTalk target.
  for (const NotifyTarget& t : targets) outbox_.add(t.id, payload("实验小学"));
  NotificationSender sender(outbox_, targets, settings());
  sender.start();
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(outbox_.waitForState(id, "sent", 10s)) << id;
  EXPECT_EQ(receiver_.accepted("/webhook").size(), 1u);
  EXPECT_EQ(receiver_.accepted("/dingtalk").size(), 1u);
  EXPECT_EQ(receiver_.accepted("/wecom").size(), 1u);
  // The message after << is built only when the check fails, so front() is read only from a
  // nonempty list.
  EXPECT_TRUE(receiver_.refusals().empty()) << receiver_.refusals().front();
  EXPECT_EQ(receiver_.accepted("/webhook")[0].body["school"], "实验小学");
  EXPECT_EQ(outbox_.row(2).results, std::vector<std::string>{"200"});
  // Nothing more is sent while the sender keeps polling.
  std::this_thread::sleep_for(600ms);
  // 600 ms covers three 200 ms polls, and still only one request per target arrived.
  EXPECT_EQ(receiver_.requests("/webhook") + receiver_.requests("/dingtalk") +
                receiver_.requests("/wecom"),
            3u);
  EXPECT_EQ(attempts(true), 3);
}

TEST_F(SenderTest, RefusedThenAcceptedIsRetriedAndDeliveredOnce) {
  NotifyTarget hook = target(TargetKind::kWebhook, "/webhook");
  // The first request is answered 503, and the retry is then accepted.
  receiver_.queueReplies("/webhook", {tlstest::Reply::text(503, "busy")});
  outbox_.add(hook.id, payload("实验小学"));
  SenderSettings s = settings();
  s.firstRetry = 2s;
  NotificationSender sender(outbox_, {hook}, s);
  auto started = std::chrono::steady_clock::now();
  sender.start();
  ASSERT_TRUE(outbox_.waitForState(1, "sent", 15s));
  // The retry waits its backoff (2 s, counted in whole seconds) instead of
  // hammering the target.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(receiver_.requests("/webhook"), 2u);
  EXPECT_EQ(receiver_.accepted("/webhook").size(), 1u);
  EXPECT_EQ(outbox_.row(1).results, (std::vector<std::string>{"503", "200"}));
  EXPECT_EQ(attempts(false), 1);
  EXPECT_EQ(attempts(true), 1);
}

TEST_F(SenderTest, RobotRefusalIn200IsAFailure) {
  // A wrong secret: DingTalk answers 200 with errcode 310000.
  std::string why;
  // "wrong" differs from the receiver's secret, so the sign fails the check.
  auto wrong = makeNotifyTarget(TargetKind::kDingTalk, receiver_.url("/dingtalk"), "wrong", why);
  ASSERT_TRUE(wrong) << why;
  outbox_.add(wrong->id, payload("实验小学"));
  SenderSettings s = settings();
  // With one attempt the first failure is final, and the row turns "failed" without a retry.
  s.maxAttempts = 1;
  NotificationSender sender(outbox_, {*wrong}, s);
  sender.start();
  ASSERT_TRUE(outbox_.waitForState(1, "failed", 10s));
  // The result records both the HTTP status and the robot's errcode.
  EXPECT_EQ(outbox_.row(1).results, std::vector<std::string>{"200 errcode 310000"});
  ASSERT_EQ(receiver_.refusals().size(), 1u);
  EXPECT_EQ(receiver_.refusals()[0], "/dingtalk: bad signature");
}

TEST_F(SenderTest, HangingTargetTimesOutAndOthersStillGetTheirs) {
  NotifyTarget hook = target(TargetKind::kWebhook, "/webhook");
  NotifyTarget wecom = target(TargetKind::kWeCom, "/wecom");
  tlstest::Reply hang;
  hang.neverAnswer = true;
  // One hang per attempt: each of the three attempts meets a target that never replies and ends at
  // the 2 s timeout.
  receiver_.queueReplies("/webhook", {hang, hang, hang});
  outbox_.add(hook.id, payload("实验小学"));
  outbox_.add(wecom.id, payload("实验小学"));
  NotificationSender sender(outbox_, {hook, wecom}, settings());
  auto started = std::chrono::steady_clock::now();
  sender.start();
  ASSERT_TRUE(outbox_.waitForState(2, "sent", 10s));
  // The WeCom message waited for one timeout (2 s) at most.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  // Three attempts, each timed out, then given up.
  ASSERT_TRUE(outbox_.waitForState(1, "failed", 30s));
  std::vector<std::string> results = outbox_.row(1).results;
  ASSERT_EQ(results.size(), 3u);
  // "imed out" matches both "timed out" and "Timed out".
  EXPECT_NE(results[0].find("imed out"), std::string::npos) << results[0];
  EXPECT_TRUE(receiver_.accepted("/webhook").empty());
}

TEST_F(SenderTest, UnreachableTargetIsRetriedThenGivenUp) {
  std::string why;
  // A loopback port nothing listens on: connection refused at once.
  auto nowhere = makeNotifyTarget(TargetKind::kWebhook, "https://127.0.0.1:1/hook", "", why);
  ASSERT_TRUE(nowhere) << why;
  outbox_.add(nowhere->id, payload("实验小学"));
  NotificationSender sender(outbox_, {*nowhere}, settings());
  sender.start();
  ASSERT_TRUE(outbox_.waitForState(1, "failed", 20s));
  // Three results and three failed counts, one per attempt up to maxAttempts.
  EXPECT_EQ(outbox_.row(1).results.size(), 3u);
  EXPECT_EQ(attempts(false), 3);
}

TEST_F(SenderTest, StopEndsPromptlyWithWorkLeft) {
  NotifyTarget hook = target(TargetKind::kWebhook, "/webhook");
  // The first attempt gets 500, so the row goes back to waiting with a retry time.
  receiver_.queueReplies("/webhook", {tlstest::Reply::text(500, "no")});
  outbox_.add(hook.id, payload("实验小学"));
  auto sender = std::make_unique<NotificationSender>(outbox_, std::vector<NotifyTarget>{hook},
                                                     settings());
  sender->start();
  // The lambda runs only when no request has been seen yet; it waits up to 10 s and passes only on
  // exactly one request.
  ASSERT_TRUE(receiver_.requests("/webhook") >= 1 ||
              [&] {
                auto deadline = std::chrono::steady_clock::now() + 10s;
                while (receiver_.requests("/webhook") == 0 &&
                       std::chrono::steady_clock::now() < deadline) {
                  std::this_thread::sleep_for(20ms);
                }
                return receiver_.requests("/webhook") == 1;
              }());
  auto stopping = std::chrono::steady_clock::now();
  // Destroying the sender must end its work within 2 s even though a retry is pending.
  sender.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
  // The failure with a retry time left the state "waiting", and stopping does not change it.
  EXPECT_EQ(outbox_.row(1).state, "waiting");
}

}  // namespace
}  // namespace netcheck::server
