// Notifications from the built netcheck-server: records of schools going
// bad, good and back and forth are submitted over HTTP on loopback; a
// receiver plays the webhook, DingTalk and WeCom targets over TLS. Also a
// target that refuses, one that hangs, a restart with a notification
// waiting, and two instances on one PostgreSQL.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/record/client_data.h"
#include "http_test_client.h"
#include "postgres_server.h"
#include "robot_receiver.h"
#include "server_process.h"

namespace netcheck::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built server as a child process through ServerProcess and submits records over plain
// HTTP on loopback. RobotReceiver stands in for the three notification targets over TLS, recording
// each request, accepted delivery and refusal by path. SetUp writes a carrier table and a secret
// file into a per-test temporary directory. arguments() points the webhook, DingTalk and WeCom
// targets at the receiver, with its CA file and a one-second retry. recordOf picks each record's
// DNS answer so that every Kind yields its verdict, and tests wait for deliveries, then call
// settle() before counting. The same secret constant is written to the file and given to the
// receiver.
constexpr const char* kSecret = "SECnotify0123456789";

// The verdicts a record of the test gets from the carrier table below.
enum class Kind { kGood, kCross, kProbeFailed, kUnknown };

ClientData recordOf(const std::string& school, Kind kind) {
  // The good answer's carrier matches the public address's carrier in carriers.csv, kCross's
  // answer lies in the other carrier's range, an empty answer makes the probe fail, and an address
  // outside the table gives an undecided verdict.
  std::string c4 = "218.0.0.189 (电信)";
  if (kind == Kind::kCross) c4 = "221.0.0.130 (联通)";
  if (kind == Kind::kProbeFailed) c4 = "";
  if (kind == Kind::kUnknown) c4 = "192.0.2.1 (未知)";
  return ClientData{school,
                    "10.1.2.3",
                    "203.0.113.9",
                    "10.1.0.1",
                    "eth0|10.1.2.3|10.1.0.1",
                    "Kernel IP routing table\n0.0.0.0 10.1.0.254 UG eth0\n",
                    "eth0",
                    c4};
}

class NotifyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and tests apart; the directory is
    // removed first in case one was left behind.
    dir_ = fs::temp_directory_path() /
           ("nc-notify-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "carriers.csv")
        << "203.0.113.0/24,电信\n218.0.0.0/16,电信\n221.0.0.0/16,联通\n";
    std::ofstream(dir_ / "dingtalk.secret") << kSecret << "\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The server's arguments: plain HTTP on loopback, the three targets.
  std::vector<std::string> arguments(const std::string& database,
                                     const std::vector<std::string>& extra = {}) {
    // Port 0 lets the system choose and port() reports it; the public URL's trailing slash still
    // gives single-slash links, as the first test checks.
    std::vector<std::string> args = {"--plain-http",
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--database",
                                     database,
                                     "--carriers",
                                     (dir_ / "carriers.csv").string(),
                                     "--notify",
                                     receiver_.url("/webhook"),
                                     "--notify-dingtalk",
                                     receiver_.url("/dingtalk"),
                                     "--notify-dingtalk-secret",
                                     (dir_ / "dingtalk.secret").string(),
                                     "--notify-wecom",
                                     receiver_.url("/wecom"),
                                     "--notify-ca",
                                     receiver_.caFile(),
                                     "--public-url",
                                     "https://report.example/",
                                     "--notify-retry-seconds",
                                     "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The database file lives in the test directory, so a second server started in the same test
  // finds the first one's records.
  std::string sqlite() const { return "sqlite:" + (dir_ / "records.db").string(); }

  // Submits one record; the status, and how long the answer took.
  int submit(const ServerProcess& server, const std::string& school, Kind kind,
             std::chrono::milliseconds* took = nullptr) {
    auto started = std::chrono::steady_clock::now();
    std::string why;
    auto connection = TestConnection::plain("127.0.0.1", server.port(), &why);
    // Returns 0 when there is no connection or no reply, so the callers' check for 200 fails with
    // a clear value.
    if (!connection) return 0;
    connection->send(requestText("POST", "/api/client_submit",
                                 {{"Content-Type", "application/json"}},
                                 toJSON(recordOf(school, kind))));
    auto reply = connection->readReply(30s);
    if (took) {
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
    }
    return reply ? reply->status : 0;
  }

  // Waits until the sender has had time to act on what is queued (two
  // polls), so that "nothing more" is a finding and not a race.
  static void settle() { std::this_thread::sleep_for(5s); }

  fs::path dir_;
  // Constructed with the same secret that SetUp writes to dingtalk.secret.
  RobotReceiver receiver_{kSecret};
};

TEST_F(NotifyProcessTest, GoingBadThenGoodIsToldOnceToEachTarget) {
  ServerProcess server;
  std::string why;
  // A quiet time of 0 lets the change back to good be told right after the change to bad.
  ASSERT_TRUE(server.start(arguments(sqlite(), {"--notify-quiet-minutes", "0"}), &why)) << why;

  // First seen good: nothing to tell.
  ASSERT_EQ(submit(server, "实验小学", Kind::kGood), 200);
  ASSERT_EQ(submit(server, "实验小学", Kind::kGood), 200);
  // Across carriers: one notification per target.
  ASSERT_EQ(submit(server, "实验小学", Kind::kCross), 200);
  for (const char* path : {"/webhook", "/dingtalk", "/wecom"}) {
    ASSERT_TRUE(receiver_.waitForAccepted(path, 1, 20s)) << path << server.errorOutput();
  }
  auto hook = receiver_.accepted("/webhook")[0].body;
  EXPECT_EQ(hook["school"], "实验小学");
  EXPECT_EQ(hook["old_state"]["code"], "match");
  EXPECT_EQ(hook["new_state"]["code"], "cross_carrier");
  EXPECT_EQ(hook["new_state"]["label"], "跨运营商");
  // Two good records and one cross record give counts of match 2 and cross_carrier 1.
  EXPECT_EQ(hook["recent_counts"], (nlohmann::json{{"cross_carrier", 1}, {"match", 2}}));
  EXPECT_EQ(hook["public_carrier"], "电信");
  EXPECT_EQ(hook["dns_carriers"], nlohmann::json::array({"联通"}));
  EXPECT_EQ(hook["probe_dns"], "10.1.0.1");
  EXPECT_EQ(hook["link"], "https://report.example/admin/schools/1");
  std::string wecom = receiver_.accepted("/wecom")[0].body["markdown"]["content"];
  EXPECT_NE(wecom.find("实验小学：一致 → 跨运营商"), std::string::npos) << wecom;
  std::string ding = receiver_.accepted("/dingtalk")[0].body["markdown"]["text"];
  // The school page's advice, the record's time in the pages' zone.
  EXPECT_NE(ding.find("- 处理建议：近期 3 条记录中有 1 条跨运营商。最新一条：学校自己的 DNS 服务器 "
                      "10.1.0.1（内网）把查询转发到了联通，而出口在电信。"),
            std::string::npos)
      << ding;
  EXPECT_NE(ding.find("- 出口运营商：电信；DNS 应答来自：联通"), std::string::npos) << ding;
  EXPECT_NE(ding.find(" +08:00（北京时间）\n"), std::string::npos) << ding;

  // 无法判断 tells nothing; good again tells the way back.
  ASSERT_EQ(submit(server, "实验小学", Kind::kUnknown), 200);
  ASSERT_EQ(submit(server, "实验小学", Kind::kGood), 200);
  for (const char* path : {"/webhook", "/dingtalk", "/wecom"}) {
    ASSERT_TRUE(receiver_.waitForAccepted(path, 2, 20s)) << path << server.errorOutput();
  }
  hook = receiver_.accepted("/webhook")[1].body;
  EXPECT_EQ(hook["old_state"]["code"], "cross_carrier");
  EXPECT_EQ(hook["new_state"]["code"], "match");
  ding = receiver_.accepted("/dingtalk")[1].body["markdown"]["text"];
  EXPECT_NE(ding.find("- 已恢复正常：DNS 应答来自电信，与出口运营商一致。"), std::string::npos) << ding;
  EXPECT_EQ(ding.find("处理建议"), std::string::npos) << ding;
  settle();
  // Exactly two requests to the webhook means no retries, and no notice for the undecided record.
  EXPECT_EQ(receiver_.requests("/webhook"), 2u);
  EXPECT_TRUE(receiver_.refusals().empty()) << receiver_.refusals().front();
  // The log names targets by kind and host only, never the secret.
  EXPECT_EQ(server.errorOutput().find(kSecret), std::string::npos);
  EXPECT_EQ(server.terminate(), 0);
}

TEST_F(NotifyProcessTest, FirstSeenBadIsToldAndFlappingInsideTheQuietTimeIsNot) {
  ServerProcess server;
  std::string why;
  // Without --notify-quiet-minutes, the server's default quiet time applies, and it holds back the
  // flapping below.
  ASSERT_TRUE(server.start(arguments(sqlite()), &why)) << why;
  ASSERT_EQ(submit(server, "二中", Kind::kProbeFailed), 200);
  ASSERT_TRUE(receiver_.waitForAccepted("/webhook", 1, 20s)) << server.errorOutput();
  auto hook = receiver_.accepted("/webhook")[0].body;
  // A school seen bad on its first record has a null old_state.
  EXPECT_TRUE(hook["old_state"].is_null());
  EXPECT_EQ(hook["new_state"]["code"], "probe_failed");
  // Good, bad, good within the hour: nothing more.
  for (Kind kind : {Kind::kGood, Kind::kCross, Kind::kGood, Kind::kUnknown}) {
    ASSERT_EQ(submit(server, "二中", kind), 200);
    // Spacing out the records leaves the sender time to act on each one before the next arrives.
    std::this_thread::sleep_for(300ms);
  }
  // Another school is not held by the first one's quiet time.
  ASSERT_EQ(submit(server, "三中", Kind::kCross), 200);
  ASSERT_TRUE(receiver_.waitForAccepted("/webhook", 2, 20s)) << server.errorOutput();
  EXPECT_EQ(receiver_.accepted("/webhook")[1].body["school"], "三中");
  settle();
  // Only the two first notices were sent; the flapping of the first school produced no request at
  // all.
  EXPECT_EQ(receiver_.requests("/webhook"), 2u);
  EXPECT_EQ(server.terminate(), 0);
}

TEST_F(NotifyProcessTest, RefusingTargetIsRetriedAndGetsItOnce) {
  // The first two webhook requests are refused; the third gets the receiver's normal acceptance.
  receiver_.queueReplies("/webhook", {tlstest::Reply::text(503, "busy"),
                                      tlstest::Reply::text(500, "broken")});
  ServerProcess server;
  std::string why;
  ASSERT_TRUE(server.start(arguments(sqlite()), &why)) << why;
  ASSERT_EQ(submit(server, "实验小学", Kind::kCross), 200);
  ASSERT_TRUE(receiver_.waitForAccepted("/webhook", 1, 30s)) << server.errorOutput();
  // The other targets did not wait for the webhook's retries.
  EXPECT_EQ(receiver_.accepted("/wecom").size(), 1u);
  settle();
  // Three requests: the two refusals and the accepted retry, with no duplicate after success.
  EXPECT_EQ(receiver_.requests("/webhook"), 3u);
  EXPECT_EQ(receiver_.accepted("/webhook").size(), 1u);
  std::string log = server.errorOutput();
  EXPECT_NE(log.find("\"event\":\"notification_failed\""), std::string::npos);
  // Failures are logged with the status code as the result, and the reply body never appears.
  EXPECT_NE(log.find("\"result\":\"503\""), std::string::npos);
  // The reply bodies are not logged.
  EXPECT_EQ(log.find("busy"), std::string::npos);
  EXPECT_EQ(server.terminate(), 0);
}

TEST_F(NotifyProcessTest, HangingTargetLeavesSubmissionsUnaffected) {
  tlstest::Reply hang;
  hang.neverAnswer = true;
  // Every webhook request hangs without an answer, which ties up the sender.
  receiver_.queueReplies("/webhook", std::vector<tlstest::Reply>(20, hang));
  ServerProcess server;
  std::string why;
  ASSERT_TRUE(server.start(arguments(sqlite(), {"--notify-quiet-minutes", "0"}), &why)) << why;
  ASSERT_EQ(submit(server, "学校0", Kind::kCross), 200);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waits until the sender is inside that first hanging request.
  while (receiver_.requests("/webhook") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(receiver_.requests("/webhook"), 1u) << server.errorOutput();
  // The sender is stuck in that request; records still go in at once,
  // state changes included.
  std::chrono::milliseconds slowest{0};
  for (int i = 1; i <= 20; ++i) {
    std::chrono::milliseconds took{0};
    // Five schools, each getting alternating good and cross records, so many submissions are state
    // changes that queue notifications.
    ASSERT_EQ(submit(server, "学校" + std::to_string(i % 5), i % 2 ? Kind::kGood : Kind::kCross,
                     &took),
              200);
    slowest = std::max(slowest, took);
  }
  // Even with the sender stuck, no submission takes 2 s or more.
  EXPECT_LT(slowest, 2000ms);
  EXPECT_EQ(server.terminate(), 0);
}

TEST_F(NotifyProcessTest, RestartSendsWhatWasLeftWaiting) {
  // Fifty refusals keep the webhook from ever accepting during the first run.
  receiver_.queueReplies("/webhook", std::vector<tlstest::Reply>(50, tlstest::Reply::text(503, "")));
  {
    ServerProcess server;
    std::string why;
    ASSERT_TRUE(server.start(arguments(sqlite()), &why)) << why;
    ASSERT_EQ(submit(server, "实验小学", Kind::kCross), 200);
    ASSERT_TRUE(server.waitForOutput("\"event\":\"notification_failed\"", 20s))
        << server.errorOutput();
    // The other targets are delivered in the first run; only the webhook's notification is left
    // waiting when the server stops.
    ASSERT_TRUE(receiver_.waitForAccepted("/wecom", 1, 20s));
    EXPECT_EQ(server.terminate(), 0);
  }
  EXPECT_TRUE(receiver_.accepted("/webhook").empty());
  // With the refusals cleared, the restarted server's next webhook request is accepted.
  receiver_.clearQueued("/webhook");
  ServerProcess again;
  std::string why;
  // Same database file, so the waiting notification survives the restart.
  ASSERT_TRUE(again.start(arguments(sqlite()), &why)) << why;
  ASSERT_TRUE(receiver_.waitForAccepted("/webhook", 1, 20s)) << again.errorOutput();
  EXPECT_EQ(receiver_.accepted("/webhook")[0].body["school"], "实验小学");
  settle();
  // The others were delivered before the restart and are not sent again.
  EXPECT_EQ(receiver_.accepted("/webhook").size(), 1u);
  EXPECT_EQ(receiver_.requests("/wecom"), 1u);
  EXPECT_EQ(receiver_.requests("/dingtalk"), 1u);
  EXPECT_EQ(again.terminate(), 0);
}

TEST_F(NotifyProcessTest, TwoInstancesOnOnePostgresTellEachChangeOnce) {
  std::string why;
  // Skipped where no PostgreSQL server can be started.
  if (!PostgresServer::available(&why)) GTEST_SKIP() << why;
  PostgresServer postgres;
  ASSERT_TRUE(postgres.running()) << postgres.error();
  ServerProcess first;
  ServerProcess second;
  ASSERT_TRUE(first.start(arguments(postgres.url(), {"--notify-quiet-minutes", "0"}), &why))
      << why;
  ASSERT_TRUE(second.start(arguments(postgres.url(), {"--notify-quiet-minutes", "0"}), &why))
      << why;
  // Twelve schools go bad, their records spread over both instances; once
  // that is told, six of them come back good.
  constexpr int kSchools = 12;
  auto school = [](int i) { return "联校" + std::to_string(i); };
  for (int i = 0; i < kSchools; ++i) {
    // For odd i the first instance is "one"; each school gets good on one instance, cross on the
    // other, then cross again on the first, so only the middle record is a change.
    ServerProcess& one = i % 2 ? first : second;
    ServerProcess& other = i % 2 ? second : first;
    ASSERT_EQ(submit(one, school(i), Kind::kGood), 200);
    ASSERT_EQ(submit(other, school(i), Kind::kCross), 200);
    ASSERT_EQ(submit(one, school(i), Kind::kCross), 200);
  }
  ASSERT_TRUE(receiver_.waitForAccepted("/webhook", kSchools, 60s))
      << receiver_.accepted("/webhook").size() << first.errorOutput() << second.errorOutput();
  for (int i = 0; i < kSchools; i += 2) {
    // The even schools 0 through 10 turn good again, spread over both instances by i % 4.
    ASSERT_EQ(submit(i % 4 ? first : second, school(i), Kind::kGood), 200);
  }
  // 12 changes to cross_carrier plus 6 back to match makes 18.
  constexpr std::size_t kChanges = kSchools + kSchools / 2;
  for (const char* path : {"/webhook", "/dingtalk", "/wecom"}) {
    ASSERT_TRUE(receiver_.waitForAccepted(path, kChanges, 60s))
        << path << " " << receiver_.accepted(path).size() << first.errorOutput()
        << second.errorOutput();
  }
  settle();
  // A multiset keeps duplicates, so a change told by both instances would show up with a count of
  // 2.
  std::multiset<std::string> told;
  for (const auto& delivery : receiver_.accepted("/webhook")) {
    told.insert(delivery.body["school"].get<std::string>() + " " +
                delivery.body["new_state"]["code"].get<std::string>());
  }
  EXPECT_EQ(told.size(), kChanges);
  for (int i = 0; i < kSchools; ++i) {
    EXPECT_EQ(told.count(school(i) + " cross_carrier"), 1u) << school(i);
    EXPECT_EQ(told.count(school(i) + " match"), i % 2 == 0 ? 1u : 0u) << school(i);
  }
  // Exactly 18 requests to each robot target means neither instance sent a change the other one
  // had already told, and nothing was retried.
  EXPECT_EQ(receiver_.requests("/dingtalk"), kChanges);
  EXPECT_EQ(receiver_.requests("/wecom"), kChanges);
  EXPECT_EQ(first.terminate(), 0);
  EXPECT_EQ(second.terminate(), 0);
}

}  // namespace
}  // namespace netcheck::testing
