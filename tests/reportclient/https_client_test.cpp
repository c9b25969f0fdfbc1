#include "reportclient/https_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "build_config.h"
#include "record/client_data.h"
#include "report_test_support.h"
#include "reportclient/reportclient.h"
#include "tls_server/silent_tcp_server.h"
#include "tls_server/tls_test_server.h"

namespace netcheck {
namespace {

using tlstest::RecordedRequest;
using tlstest::Reply;
using tlstest::TlsTestServer;

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

class HttpsClientTest : public testing::Test {
 protected:
  void SetUp() override {
    server_.setReply("/api/ip", Reply::json(200, R"({"ip":"203.0.113.9"})"));
    server_.setReply("/api/client_submit", Reply::text(200, ""));
    server_.start("127.0.0.1", 0);
  }

  TlsTestServer server_{sharedCertificates().server()};
  HttpsClient client_{sharedCertificates().caFile()};
};

TEST_F(HttpsClientTest, SendsOnlyTheNamedHeaders) {
  EXPECT_EQ(getPublicIP(client_, server_.baseURL()), "203.0.113.9");
  EXPECT_EQ(submitReport(client_, server_.baseURL(), sampleRecord()), "上报成功！感谢您的配合。\n");
  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string host = "host: 127.0.0.1:" + std::to_string(server_.port());
  std::string agent = "user-agent: netcheck/" + std::string(kVersion);

  const RecordedRequest& query = requests[0];
  EXPECT_EQ(query.method + " " + query.target + " " + query.version, "GET /api/ip HTTP/1.1");
  EXPECT_EQ(sorted(query.headerLines()), sorted({host, agent, "accept-encoding: gzip"}));
  EXPECT_EQ(query.body, "");

  const RecordedRequest& upload = requests[1];
  std::string payload = toJSON(sampleRecord());
  EXPECT_EQ(upload.method + " " + upload.target + " " + upload.version,
            "POST /api/client_submit HTTP/1.1");
  EXPECT_EQ(sorted(upload.headerLines()),
            sorted({host, agent, "accept-encoding: gzip", "content-type: application/json",
                    "content-length: " + std::to_string(payload.size())}));
  EXPECT_EQ(upload.body, payload);

  // HTTP/2 is offered; this server takes HTTP/1.1.
  EXPECT_EQ(query.alpnOffered, "h2,http/1.1");
}

TEST_F(HttpsClientTest, BothExchangesShareOneConnection) {
  EXPECT_EQ(getPublicIP(client_, server_.baseURL()), "203.0.113.9");
  EXPECT_EQ(submitReport(client_, server_.baseURL(), sampleRecord()), "上报成功！感谢您的配合。\n");
  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(requests[0].remotePort, requests[1].remotePort);
  EXPECT_EQ(server_.handshakes(), 1);
  EXPECT_EQ(server_.connectionsAccepted(), 1);
}

TEST_F(HttpsClientTest, ClosedConnectionIsReplacedForTheSubmission) {
  Reply closing = Reply::json(200, R"({"ip":"203.0.113.9"})");
  closing.closeConnection = true;
  server_.setReply("/api/ip", closing);
  EXPECT_EQ(getPublicIP(client_, server_.baseURL()), "203.0.113.9");
  EXPECT_EQ(submitReport(client_, server_.baseURL(), sampleRecord()), "上报成功！感谢您的配合。\n");
  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
  EXPECT_EQ(server_.handshakes(), 2);
}

TEST(HttpsClientAddressTest, ReachesAServerOnIPv6Loopback) {
  TlsTestServer server(sharedCertificates().server());
  server.setReply("/api/ip", Reply::json(200, R"({"ip":"2001:db8::9"})"));
  server.start("::1", 0);
  ASSERT_EQ(server.baseURL(), "https://[::1]:" + std::to_string(server.port()) + "/");
  HttpsClient client(sharedCertificates().caFile());
  EXPECT_EQ(getPublicIP(client, server.baseURL()), "2001:db8::9");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Host"), "[::1]:" + std::to_string(server.port()));
}

TEST(HttpsClientHandshakeTest, PeerThatNeverSpeaksTLSIsGivenUpAfterTenSeconds) {
  tlstest::SilentTcpServer silent;
  silent.start("127.0.0.1", 0);
  HttpsClient client(sharedCertificates().caFile());
  auto start = std::chrono::steady_clock::now();
  std::string line = submitReport(client, silent.baseURL(), sampleRecord());
  double elapsed = secondsSince(start);
  EXPECT_EQ(line, "上报失败: 连接服务器错误 (Post \"" +
                      exchangeURL(silent.baseURL(), "/api/client_submit") +
                      "\": TLS handshake timeout)\n");
  EXPECT_GE(elapsed, 9.0);
  EXPECT_LE(elapsed, 15.0);
  EXPECT_EQ(silent.connectionsAccepted(), 1);
}

}  // namespace
}  // namespace netcheck
