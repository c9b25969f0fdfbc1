// The alert rules of deploy/prometheus as an operator runs them: a real
// Prometheus scraping a real netcheck-server (on PostgreSQL), a real
// Alertmanager, and a webhook receiver of the test's own, all on loopback.
// A school goes bad and its notification is refused and given up: the
// given-up alert reaches the receiver. Then the database is stopped; the
// server refuses records; the refusal alert reaches the receiver. Both with
// their Chinese summaries.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "background_process.h"
#include "common/record/client_data.h"
#include "free_port.h"
#include "http_test_client.h"
#include "postgres_server.h"
#include "server_process.h"
#include "tls_server/test_certificates.h"
#include "tls_server/tls_test_server.h"

namespace netcheck::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kAlertmanager = "/usr/bin/prometheus-alertmanager";

// One plain HTTP request to 127.0.0.1:PORT; nullopt when nothing answers.
std::optional<HttpReply> request(int port, const std::string& text,
                                 std::chrono::milliseconds limit = 10s) {
  std::string why;
  auto connection = TestConnection::plain("127.0.0.1", port, &why);
  if (!connection || !connection->send(text)) return std::nullopt;
  return connection->readReply(limit);
}

// Polls `ready` every 200 ms until it holds or `limit` passes.
template <typename Check>
bool waitUntil(Check ready, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return ready();
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The first delivery Alertmanager made of `alertname` (grouped by alert
// name, so each holds one kind); null when none came.
nlohmann::json deliveryOf(const tlstest::TlsTestServer& receiver, const std::string& alertname) {
  for (const tlstest::RecordedRequest& request : receiver.requestsFor("/alerts")) {
    auto message = nlohmann::json::parse(request.body, nullptr, false);
    if (!message.is_object() || !message["alerts"].is_array() || message["alerts"].empty()) {
      continue;
    }
    if (message["alerts"][0]["labels"]["alertname"] == alertname) return message;
  }
  return nullptr;
}

TEST(AlertingTest, GivenUpNotificationAndStoreRefusalReachTheWebhookThroughAlertmanager) {
  if (geteuid() != 0) GTEST_SKIP() << "PostgreSQL needs root here to run as its own user";
  for (const char* program : {kPrometheus, kAlertmanager}) {
    if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
  }
  std::string why;
  if (!PostgresServer::available(&why)) GTEST_SKIP() << why;

  fs::path dir = fs::temp_directory_path() / ("nc-alerting-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "prometheus-data");
  fs::create_directories(dir / "alertmanager-data");

  PostgresServer postgres;
  ASSERT_TRUE(postgres.running()) << postgres.error();
  // The receiver: HTTPS with the test CA, as an operator's receiver would
  // be. It also plays a notification target that refuses everything.
  tlstest::TestCertificates certificates;
  tlstest::TlsTestServer receiver(certificates.server());
  receiver.setReply("/alerts", tlstest::Reply::text(200, "ok"));
  receiver.setReply("/notify", tlstest::Reply::text(503, "down"));
  receiver.start("127.0.0.1");

  ServerProcess server;
  ASSERT_TRUE(server.start({"--plain-http", "--listen", "127.0.0.1:0", "--database",
                            postgres.url(), "--notify", receiver.url("/notify"), "--notify-ca",
                            certificates.caFile(), "--notify-attempts", "1"},
                           &why))
      << why;

  int alertmanagerPort = pickFreePort();
  int prometheusPort = pickFreePort();
  writeFile(dir / "alertmanager.yml",
            "route:\n"
            "  receiver: test\n"
            "  group_by: [alertname]\n"
            "  group_wait: 1s\n"
            "  group_interval: 1s\n"
            "  repeat_interval: 1h\n"
            "receivers:\n"
            "  - name: test\n"
            "    webhook_configs:\n"
            "      - url: " + receiver.url("/alerts") + "\n"
            "        http_config:\n"
            "          tls_config:\n"
            "            ca_file: " + certificates.caFile() + "\n");
  // The shipped rules, unchanged; only the intervals are a test's.
  writeFile(dir / "prometheus.yml",
            "global:\n"
            "  scrape_interval: 1s\n"
            "  evaluation_interval: 1s\n"
            "rule_files:\n"
            "  - " NETCHECK_PROMETHEUS_RULES "\n"
            "alerting:\n"
            "  alertmanagers:\n"
            "    - static_configs:\n"
            "        - targets: [\"127.0.0.1:" + std::to_string(alertmanagerPort) + "\"]\n"
            "scrape_configs:\n"
            "  - job_name: netcheck\n"
            "    static_configs:\n"
            "      - targets: [\"127.0.0.1:" + std::to_string(server.port()) + "\"]\n");

  // No cluster listener: it would bind every interface.
  BackgroundProcess alertmanager(
      {kAlertmanager, "--config.file=" + (dir / "alertmanager.yml").string(),
       "--storage.path=" + (dir / "alertmanager-data").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(alertmanagerPort),
       "--cluster.listen-address="},
      (dir / "alertmanager.log").string());
  BackgroundProcess prometheus(
      {kPrometheus, "--config.file=" + (dir / "prometheus.yml").string(),
       "--storage.tsdb.path=" + (dir / "prometheus-data").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
      (dir / "prometheus.log").string());

  auto ready = [](int port) {
    return [port] {
      auto reply = request(port, requestText("GET", "/-/ready"), 2s);
      return reply && reply->status == 200;
    };
  };
  ASSERT_TRUE(waitUntil(ready(alertmanagerPort), 60s)) << alertmanager.log();
  ASSERT_TRUE(waitUntil(ready(prometheusPort), 60s)) << prometheus.log();

  // Prometheus sees the server up, with a refusal count and a given-up
  // count of 0 to rise from.
  auto scraped = [&](const std::string& query) {
    return [&, query] {
      auto reply = request(prometheusPort, requestText("GET", "/api/v1/query?query=" + query));
      if (!reply || reply->status != 200) return false;
      auto result = nlohmann::json::parse(reply->body, nullptr, false)["data"]["result"];
      return result.is_array() && result.size() == 1;
    };
  };
  ASSERT_TRUE(waitUntil(scraped("netcheck_store_refusals_total"), 60s)) << prometheus.log();
  ASSERT_TRUE(waitUntil(scraped("netcheck_notifications%7Bstate%3D%22failed%22%7D%3D%3D0"), 60s))
      << prometheus.log();

  const std::vector<std::pair<std::string, std::string>> json = {
      {"Content-Type", "application/json"}};
  // A failed probe: the school is first seen bad, and its one attempt is
  // refused, so the notification is given up.
  ClientData record{"实验小学", "10.1.2.3", "203.0.113.9", "10.1.0.53",
                    "eth0|10.1.2.3|10.1.0.53", "", "eth0 (10.1.2.3)", ""};
  std::string submit = requestText("POST", "/api/client_submit", json, toJSON(record));
  auto stored = request(server.port(), submit);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  ASSERT_TRUE(server.waitForOutput("\"event\":\"notification_given_up\"", 30s))
      << server.errorOutput();

  auto alerted = [&](const std::string& alertname) {
    return [&, alertname] { return !deliveryOf(receiver, alertname).is_null(); };
  };
  // Gauge refresh, scrape, rule evaluation, Alertmanager's group wait: seconds.
  ASSERT_TRUE(waitUntil(alerted("NetcheckNotificationsGivenUp"), 90s))
      << prometheus.log() << alertmanager.log();
  auto givenUp = deliveryOf(receiver, "NetcheckNotificationsGivenUp");
  EXPECT_EQ(givenUp["status"], "firing");
  ASSERT_EQ(givenUp["alerts"].size(), 1u) << givenUp.dump();
  EXPECT_EQ(givenUp["alerts"][0]["labels"]["severity"], "warning");
  EXPECT_EQ(givenUp["alerts"][0]["annotations"]["summary"],
            "有通知在多次重试后放弃发送：在管理页面查看发送失败的通知");
  EXPECT_TRUE(deliveryOf(receiver, "NetcheckStoreRefusingRecords").is_null());

  postgres.stop();
  auto refused = request(server.port(), submit, 30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);

  ASSERT_TRUE(waitUntil(alerted("NetcheckStoreRefusingRecords"), 90s))
      << prometheus.log() << alertmanager.log();
  tlstest::RecordedRequest delivery = receiver.requestsFor("/alerts").front();
  EXPECT_EQ(delivery.method, "POST");
  auto message = deliveryOf(receiver, "NetcheckStoreRefusingRecords");
  EXPECT_EQ(message["status"], "firing");
  ASSERT_EQ(message["alerts"].size(), 1u) << message.dump();
  const auto& alert = message["alerts"][0];
  EXPECT_EQ(alert["labels"]["severity"], "critical");
  EXPECT_EQ(alert["labels"]["instance"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(alert["annotations"]["summary"],
            "netcheck-server 127.0.0.1:" + std::to_string(server.port()) +
                " 的数据库在拒收记录：检查数据库是否在运行、磁盘是否已满");

  prometheus.stop(SIGTERM, 30s);
  alertmanager.stop(SIGTERM, 30s);
  receiver.stop();
  server.terminate();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace netcheck::testing
