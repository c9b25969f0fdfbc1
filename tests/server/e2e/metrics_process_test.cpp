// /metrics of the built netcheck-server, read over real TLS after a known
// set of records: records by verdict and public carrier, schools by their
// latest verdict, notifications sent, waiting and given up (a receiver of
// the test plays the targets), the writer's and the login pool's queues,
// the build's version; and /admin/'s list of the last notifications. On
// SQLite and on a real PostgreSQL. Also: a scrape is answered at once while
// admin reads hold the blocking pool and the writer is stuck behind a lock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <strings.h>
#include <cstring>
#include <sstream>
#include <thread>

#include "common/record/client_data.h"
#include "http_test_client.h"
#include "postgres_lock.h"
#include "postgres_server.h"
#include "robot_receiver.h"
#include "server_process.h"
#include "tls_server/test_certificates.h"

namespace netcheck::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "metrics test password";

// Public addresses by carrier, as the carrier table below has them, and
// one in no carrier's prefix.
constexpr const char* kCarriers =
    "218.0.0.0/16,电信\n61.0.0.0/16,联通\n112.0.0.0/16,移动\n202.112.0.0/16,教育网\n";
constexpr const char* kTelecomIP = "218.0.1.5";
constexpr const char* kUnicomIP = "61.0.1.5";
constexpr const char* kMobileIP = "112.0.1.5";
constexpr const char* kEducationIP = "202.112.1.5";
constexpr const char* kNoCarrierIP = "192.0.2.7";

constexpr const char* kTelecomAnswer = "218.0.0.189 (电信)";
constexpr const char* kUnicomAnswer = "61.0.0.130 (联通)";
constexpr const char* kMobileAnswer = "112.0.0.9 (移动)";
constexpr const char* kEducationAnswer = "202.112.0.9 (教育网)";
constexpr const char* kFailedProbe = "解析失败: 超时";
constexpr const char* kFakeAnswer = "198.18.0.5 (电信)";

struct Submission {
  const char* school;
  const char* publicIP;
  const char* c4Result;
};

// Every verdict and every carrier label at least once; four schools end
// bad (二中, 三中, 四中 first seen bad, 六中 good then bad), two on 无法判断.
const Submission kSubmissions[] = {
    {"一中", kTelecomIP, kTelecomAnswer},     // match, 电信
    {"一中", kTelecomIP, kTelecomAnswer},     // match, 电信
    {"二中", kUnicomIP, kTelecomAnswer},      // cross_carrier, 联通
    {"三中", kMobileIP, kFailedProbe},        // probe_failed, 移动
    {"四中", kEducationIP, kFakeAnswer},      // fake_ip, 教育网
    {"五中", kNoCarrierIP, kTelecomAnswer},   // unknown, 未知
    {"六中", kEducationIP, kEducationAnswer}, // match, 教育网
    {"六中", kUnicomIP, kFailedProbe},        // probe_failed, 联通
    {"七中", kMobileIP, kMobileAnswer},       // match, 移动
    {"七中", kNoCarrierIP, kUnicomAnswer},    // unknown, 未知
};
constexpr int kBadSchools = 4;

// netcheck_verdicts_total after kSubmissions; every other pair of the five
// verdicts and five carrier labels is 0.
const std::map<std::string, double> kVerdictCounts = {
    {"{verdict=\"match\",public_carrier=\"电信\"}", 2},
    {"{verdict=\"match\",public_carrier=\"教育网\"}", 1},
    {"{verdict=\"match\",public_carrier=\"移动\"}", 1},
    {"{verdict=\"cross_carrier\",public_carrier=\"联通\"}", 1},
    {"{verdict=\"probe_failed\",public_carrier=\"移动\"}", 1},
    {"{verdict=\"probe_failed\",public_carrier=\"联通\"}", 1},
    {"{verdict=\"fake_ip\",public_carrier=\"教育网\"}", 1},
    {"{verdict=\"unknown\",public_carrier=\"未知\"}", 2},
};
constexpr const char* kVerdicts[] = {"probe_failed", "fake_ip", "unknown", "match",
                                     "cross_carrier"};
constexpr const char* kCarrierLabels[] = {"移动", "电信", "联通", "教育网", "未知"};

ClientData recordOf(const Submission& submission) {
  return ClientData{submission.school,
                    "192.168.1.23",
                    submission.publicIP,
                    "192.168.1.1",
                    "en0|192.168.1.23|192.168.1.1",
                    "default 192.168.1.1 UGScg en0\n",
                    "en0 (192.168.1.23)",
                    submission.c4Result};
}

// The samples of a Prometheus text exposition: "name{labels}" to value.
// Also checks that every sample's family was announced by # TYPE first.
std::map<std::string, double> samplesOf(const std::string& text, std::string* wrong) {
  std::map<std::string, double> samples;
  std::set<std::string> typed;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      typed.insert(line.substr(7, line.find(' ', 7) - 7));
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    auto space = line.rfind(' ');
    std::string series = line.substr(0, space);
    std::string family = series.substr(0, series.find('{'));
    bool known = typed.count(family) > 0;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      std::string_view name(family);
      if (name.ends_with(suffix)) {
        known = known || typed.count(std::string(name.substr(0, name.size() - strlen(suffix))));
      }
    }
    if (!known && wrong) *wrong += "untyped: " + line + "\n";
    if (samples.count(series) && wrong) *wrong += "twice: " + series + "\n";
    samples[series] = std::stod(line.substr(space + 1));
  }
  return samples;
}

class MetricsProcessTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { certificates_ = new tlstest::TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("nc-metrics-" + std::to_string(getpid()) + "-" + GetParam());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "carriers.csv") << kCarriers;
    if (GetParam() == "sqlite") {
      database_ = "sqlite:" + (dir_ / "records.db").string();
    } else {
      std::string why;
      if (!PostgresServer::available(&why)) GTEST_SKIP() << "needs PostgreSQL 15: " << why;
      postgres_ = std::make_unique<PostgresServer>();
      ASSERT_TRUE(postgres_->running()) << postgres_->error();
      database_ = postgres_->url();
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> arguments(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--tls-cert", certificates_->server().certFile,
                                     "--tls-key",  certificates_->server().keyFile,
                                     "--listen",   "127.0.0.1:0",
                                     "--database", database_,
                                     "--carriers", (dir_ / "carriers.csv").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::unique_ptr<TestConnection> connect() {
    TlsOptions options;
    options.caFile = certificates_->caFile();
    std::string why;
    auto connection = TestConnection::tls("127.0.0.1", server_.port(), options, &why);
    EXPECT_TRUE(connection) << why;
    return connection;
  }

  std::optional<HttpReply> exchange(const std::string& request,
                                    std::chrono::milliseconds limit = 20s) {
    auto connection = connect();
    if (!connection || !connection->send(request)) return std::nullopt;
    return connection->readReply(limit);
  }

  int submit(const Submission& submission) {
    auto reply = exchange(requestText("POST", "/api/client_submit",
                                      {{"Content-Type", "application/json"}},
                                      toJSON(recordOf(submission))));
    return reply ? reply->status : 0;
  }

  // One scrape's samples; empty when it failed (the test is marked failed).
  std::map<std::string, double> scrape() {
    auto reply = exchange(requestText("GET", "/metrics"));
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    if (!reply || reply->status != 200) return {};
    std::string wrong;
    auto samples = samplesOf(reply->body, &wrong);
    EXPECT_TRUE(wrong.empty()) << wrong;
    return samples;
  }

  // Scrapes until every series of `wanted` has its value (the store's
  // counts are read every few seconds); the last scrape either way.
  std::map<std::string, double> scrapeUntil(const std::map<std::string, double>& wanted,
                                            std::chrono::seconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    std::map<std::string, double> samples;
    for (;;) {
      samples = scrape();
      bool all = !samples.empty();
      for (const auto& [series, value] : wanted) {
        auto found = samples.find(series);
        all = all && found != samples.end() && found->second == value;
      }
      if (all || Clock::now() >= deadline) return samples;
      std::this_thread::sleep_for(250ms);
    }
  }

  static void expectValues(const std::map<std::string, double>& samples,
                           const std::map<std::string, double>& wanted) {
    for (const auto& [series, value] : wanted) {
      auto found = samples.find(series);
      ASSERT_NE(found, samples.end()) << series;
      EXPECT_EQ(found->second, value) << series;
    }
  }

  // Signs in as the operator; the session cookie ("name=value").
  std::string signIn() {
    auto form = exchange(requestText("GET", "/admin/login"));
    if (!form || form->status != 200) return "";
    std::string setCookie = form->header("Set-Cookie");
    std::string loginCookie = setCookie.substr(0, setCookie.find(';'));
    auto at = form->body.find("name=\"csrf\" value=\"");
    if (at == std::string::npos) return "";
    at += 19;
    std::string csrf = form->body.substr(at, form->body.find('"', at) - at);
    auto reply = exchange(requestText("POST", "/admin/login",
                                      {{"Content-Type", "application/x-www-form-urlencoded"},
                                       {"Cookie", loginCookie}},
                                      "user=ops&password=metrics+test+password&csrf=" + csrf));
    if (!reply || reply->status != 303) return "";
    for (const auto& [name, value] : reply->headers) {
      if (strcasecmp(name.c_str(), "Set-Cookie") == 0 &&
          value.rfind("netcheck_session=", 0) == 0) {
        return value.substr(0, value.find(';'));
      }
    }
    return "";
  }

  // The rows of /admin/'s list of notifications, one text per row: the
  // school, the change, the state label.
  std::vector<std::string> notificationRows(const std::string& session) {
    auto page = exchange(requestText("GET", "/admin/", {{"Cookie", session}}));
    EXPECT_TRUE(page && page->status == 200);
    if (!page) return {};
    std::vector<std::string> rows;
    auto section = page->body.find("<section class=\"notifications\"");
    if (section == std::string::npos) return rows;
    std::string html = page->body.substr(section, page->body.find("</section>", section) - section);
    for (auto at = html.find("<tr><td"); at != std::string::npos; at = html.find("<tr><td", at)) {
      std::string row = html.substr(at, html.find("</tr>", at) - at);
      at += row.size();
      // Cells as text, tags dropped, joined by "|".
      std::string text;
      bool inTag = false;
      for (char c : row) {
        if (c == '<') {
          inTag = true;
          if (!text.empty() && text.back() != '|') text += '|';
        } else if (c == '>') {
          inTag = false;
        } else if (!inTag) {
          text += c;
        }
      }
      rows.push_back(text);
    }
    return rows;
  }

  static tlstest::TestCertificates* certificates_;
  fs::path dir_;
  std::string database_;
  std::unique_ptr<PostgresServer> postgres_;
  RobotReceiver receiver_{"SECmetrics"};
  ServerProcess server_;
};

tlstest::TestCertificates* MetricsProcessTest::certificates_ = nullptr;

std::size_t countWith(const std::vector<std::string>& rows, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& row : rows) n += row.find(text) != std::string::npos;
  return n;
}

TEST_P(MetricsProcessTest, EachSeriesCountsWhatWasSubmittedAndTold) {
  ProcessResult admin = runServerCommand({"add-admin", "ops", "--database", database_, "--create"},
                                         std::string(kPassword) + "\n");
  ASSERT_EQ(admin.exitCode, 0) << admin.err;
  ProcessResult version = runServerCommand({"--version"});
  ASSERT_EQ(version.exitCode, 0);
  std::string versionText = version.out.substr(version.out.rfind(' ') + 1);
  versionText = versionText.substr(0, versionText.find('\n'));

  // The webhook takes every notification; the WeCom robot refuses each, so
  // its rows wait for the retry, and are given up after the second attempt.
  receiver_.queueReplies("/wecom", std::vector<tlstest::Reply>(40, tlstest::Reply::text(503, "")));
  std::string why;
  ASSERT_TRUE(server_.start(arguments({"--notify", receiver_.url("/webhook"), "--notify-wecom",
                                       receiver_.url("/wecom"), "--notify-ca",
                                       receiver_.caFile(), "--notify-quiet-minutes", "0",
                                       "--notify-retry-seconds", "20", "--notify-attempts", "2",
                                       "--login-threads", "1"}),
                            &why))
      << why;

  // Before any record: every verdict and carrier pair at 0, as is every
  // school and notification count once the store was read.
  std::map<std::string, double> zero;
  for (const char* verdict : kVerdicts) {
    for (const char* carrier : kCarrierLabels) {
      zero[std::string("netcheck_verdicts_total{verdict=\"") + verdict + "\",public_carrier=\"" +
           carrier + "\"}"] = 0;
    }
    zero[std::string("netcheck_schools{verdict=\"") + verdict + "\"}"] = 0;
  }
  for (const char* state : {"waiting", "sent", "failed"}) {
    zero[std::string("netcheck_notifications{state=\"") + state + "\"}"] = 0;
  }
  std::map<std::string, double> idle = {
      {"netcheck_build_info{version=\"" + versionText + "\"}", 1},
      {"netcheck_store_queue_depth", 0},
      {"netcheck_store_queue_capacity", 10000},
      {"netcheck_login_queue_depth", 0},
      {"netcheck_login_queue_capacity", 8},  // 8 per login thread
      {"netcheck_notification_attempts_total{result=\"delivered\"}", 0},
      {"netcheck_notification_attempts_total{result=\"failed\"}", 0},
  };
  std::map<std::string, double> before = zero;
  before.insert(idle.begin(), idle.end());
  auto samples = scrapeUntil(before);
  expectValues(samples, before);
  std::size_t verdictSeries = 0;
  for (const auto& [series, value] : samples) {
    verdictSeries += series.rfind("netcheck_verdicts_total{", 0) == 0;
  }
  EXPECT_EQ(verdictSeries, 25u);  // bounded: five verdicts times five carrier labels

  for (const Submission& submission : kSubmissions) {
    ASSERT_EQ(submit(submission), 200) << submission.school << server_.errorOutput();
  }
  ASSERT_TRUE(receiver_.waitForAccepted("/webhook", kBadSchools, 30s)) << server_.errorOutput();
  auto deadline = Clock::now() + 30s;
  while (receiver_.requests("/wecom") < kBadSchools && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(receiver_.requests("/wecom"), std::size_t{kBadSchools}) << server_.errorOutput();

  std::map<std::string, double> after = zero;
  for (const auto& [labels, count] : kVerdictCounts) after["netcheck_verdicts_total" + labels] = count;
  after["netcheck_schools{verdict=\"match\"}"] = 1;          // 一中
  after["netcheck_schools{verdict=\"cross_carrier\"}"] = 1;  // 二中
  after["netcheck_schools{verdict=\"probe_failed\"}"] = 2;   // 三中, 六中
  after["netcheck_schools{verdict=\"fake_ip\"}"] = 1;        // 四中
  after["netcheck_schools{verdict=\"unknown\"}"] = 2;        // 五中, 七中
  after["netcheck_notifications{state=\"sent\"}"] = kBadSchools;
  after["netcheck_notifications{state=\"waiting\"}"] = kBadSchools;
  after["netcheck_notification_attempts_total{result=\"delivered\"}"] = kBadSchools;
  after["netcheck_notification_attempts_total{result=\"failed\"}"] = kBadSchools;
  after["netcheck_records_stored_total"] = std::size(kSubmissions);
  after["netcheck_store_queue_depth"] = 0;
  expectValues(scrapeUntil(after, 15s), after);

  // The overview lists them: four sent to the webhook, four waiting for
  // their retry at the robot.
  std::string session = signIn();
  ASSERT_FALSE(session.empty());
  auto rows = notificationRows(session);
  ASSERT_EQ(rows.size(), 2u * kBadSchools) << ::testing::PrintToString(rows);
  EXPECT_EQ(countWith(rows, "|已发送|"), std::size_t{kBadSchools});
  EXPECT_EQ(countWith(rows, "|等待重试|"), std::size_t{kBadSchools});
  EXPECT_EQ(countWith(rows, "六中|一致| → |探测失败|"), 2u) << ::testing::PrintToString(rows);
  EXPECT_EQ(countWith(rows, "二中|首次记录| → |跨运营商|"), 2u);
  // The target in Chinese, told apart from another webhook by its path.
  EXPECT_EQ(countWith(rows, "|Webhook（127.0.0.1 webhook）|"), std::size_t{kBadSchools});
  EXPECT_EQ(countWith(rows, "|企业微信（127.0.0.1）|"), std::size_t{kBadSchools});

  // The second attempt fails too: given up.
  deadline = Clock::now() + 60s;
  while (receiver_.requests("/wecom") < 2 * kBadSchools && Clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(receiver_.requests("/wecom"), 2u * kBadSchools) << server_.errorOutput();
  after["netcheck_notifications{state=\"waiting\"}"] = 0;
  after["netcheck_notifications{state=\"failed\"}"] = kBadSchools;
  after["netcheck_notification_attempts_total{result=\"failed\"}"] = 2 * kBadSchools;
  expectValues(scrapeUntil(after, 15s), after);
  rows = notificationRows(session);
  EXPECT_EQ(countWith(rows, "|已发送|"), std::size_t{kBadSchools});
  EXPECT_EQ(countWith(rows, "|已放弃|2|503|"), std::size_t{kBadSchools})
      << ::testing::PrintToString(rows);
  EXPECT_EQ(server_.terminate(), 0) << server_.errorOutput();
}

TEST_P(MetricsProcessTest, LoginPoolQueueDepthShowsChecksWaiting) {
  ProcessResult admin = runServerCommand({"add-admin", "ops", "--database", database_, "--create"},
                                         std::string(kPassword) + "\n");
  ASSERT_EQ(admin.exitCode, 0) << admin.err;
  std::string why;
  ASSERT_TRUE(server_.start(arguments({"--login-threads", "1"}), &why)) << why;
  auto form = exchange(requestText("GET", "/admin/login"));
  ASSERT_TRUE(form && form->status == 200);
  std::string setCookie = form->header("Set-Cookie");
  std::string loginCookie = setCookie.substr(0, setCookie.find(';'));
  auto at = form->body.find("name=\"csrf\" value=\"") + 19;
  std::string csrf = form->body.substr(at, form->body.find('"', at) - at);
  // Four logins at once (one fewer than locks the client out): one is
  // checked, each check tens of milliseconds, the others wait their turn.
  std::vector<std::unique_ptr<TestConnection>> logins;
  for (int i = 0; i < 4; ++i) {
    logins.push_back(connect());
    ASSERT_TRUE(logins.back());
    logins.back()->send(requestText("POST", "/admin/login",
                                    {{"Content-Type", "application/x-www-form-urlencoded"},
                                     {"Cookie", loginCookie}},
                                    "user=ops&password=metrics+test+password&csrf=" + csrf));
  }
  double deepest = 0;
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    auto samples = scrape();
    deepest = std::max(deepest, samples["netcheck_login_queue_depth"]);
    if (deepest >= 1) break;
  }
  EXPECT_GE(deepest, 1);
  EXPECT_LE(deepest, 3);
  for (auto& login : logins) {
    auto reply = login->readReply(30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 303);
  }
  EXPECT_EQ(scrape()["netcheck_login_queue_depth"], 0);
  EXPECT_EQ(server_.terminate(), 0) << server_.errorOutput();
}

INSTANTIATE_TEST_SUITE_P(Stores, MetricsProcessTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// The lock that stops both the writer and the admin reads: the scrape is
// still answered at once, and shows the records waiting for the writer.
TEST(MetricsStarvationTest, ScrapeIsAnsweredWhileTheStoreAndTheBlockingPoolAreStuck) {
  std::string why;
  if (!PostgresServer::available(&why)) GTEST_SKIP() << "needs PostgreSQL 15: " << why;
  PostgresServer postgres;
  ASSERT_TRUE(postgres.running()) << postgres.error();
  ServerProcess server;
  // One I/O thread, so the blocking pool has its smallest size (2).
  ASSERT_TRUE(server.start(
      {"--plain-http", "--listen", "127.0.0.1:0", "--threads", "1", "--database", postgres.url()},
      &why))
      << why;
  ProcessResult token = runServerCommand({"add-token", "monitor", "--database", postgres.url()});
  ASSERT_EQ(token.exitCode, 0) << token.err;
  std::string bearer = token.out.substr(0, token.out.find('\n'));
  auto get = [&](const std::string& target, std::chrono::milliseconds limit) {
    auto connection = TestConnection::plain("127.0.0.1", server.port(), &why);
    std::optional<HttpReply> reply;
    if (connection && connection->send(requestText("GET", target))) {
      reply = connection->readReply(limit);
    }
    return reply;
  };
  auto depth = [](const HttpReply& reply) {
    return samplesOf(reply.body, nullptr)["netcheck_store_queue_depth"];
  };

  std::vector<std::unique_ptr<TestConnection>> stuck;
  {
    PostgresLock lock(postgres.url(), "LOCK TABLE records IN ACCESS EXCLUSIVE MODE");
    for (int i = 0; i < 6; ++i) {
      auto connection = TestConnection::plain("127.0.0.1", server.port(), &why);
      ASSERT_TRUE(connection) << why;
      connection->send(
          requestText("GET", "/admin/api/records", {{"Authorization", "Bearer " + bearer}}));
      stuck.push_back(std::move(connection));
    }
    ClientData record{"实验小学", "10.1.2.3", "203.0.113.9", "10.1.0.53",
                      "eth0|10.1.2.3|10.1.0.53", "", "eth0 (10.1.2.3)", "218.0.0.189 (电信)"};
    // The first record is taken into the writer's commit, which waits for
    // the lock (as do both threads of the pool); the four after it wait in
    // the queue.
    for (int i = 0; i < 5; ++i) {
      auto connection = TestConnection::plain("127.0.0.1", server.port(), &why);
      ASSERT_TRUE(connection) << why;
      connection->send(requestText("POST", "/api/client_submit",
                                   {{"Content-Type", "application/json"}}, toJSON(record)));
      stuck.push_back(std::move(connection));
      if (i == 0) {
        ASSERT_TRUE(lock.waitForBlocked(3, 20s));
      }
    }
    for (auto until = Clock::now() + 5s; Clock::now() < until;) {
      auto reply = get("/metrics", 5s);
      if (reply && depth(*reply) >= 4) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(stuck[0]->readReply(300ms).has_value());  // the admin reads are held
    for (int i = 0; i < 5; ++i) {
      auto started = Clock::now();
      auto reply = get("/metrics", 20s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
      EXPECT_LT(Clock::now() - started, 2s);
      EXPECT_GE(depth(*reply), 1) << reply->body;
      EXPECT_LE(depth(*reply), 4);
    }
  }
  // The lock gone, the records are committed and the queue empties.
  auto deadline = Clock::now() + 20s;
  double left = -1;
  while (Clock::now() < deadline) {
    auto reply = get("/metrics", 5s);
    left = reply ? depth(*reply) : -1;
    if (left == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, 0);
  for (std::size_t i = 6; i < stuck.size(); ++i) {
    auto reply = stuck[i]->readReply(20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_EQ(server.terminate(), 0) << server.errorOutput();
}

}  // namespace
}  // namespace netcheck::testing
