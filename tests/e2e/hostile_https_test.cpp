#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "tls_server/gzip.h"
#include "tls_server/silent_tcp_server.h"

namespace netcheck::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tlstest::Reply;

constexpr const char* kSubmitURL = "https://report.netcheck.example/api/client_submit";
constexpr const char* kPlainSubmitURL = "http://report.netcheck.example/api/client_submit";
constexpr std::size_t kMiB = 1024 * 1024;
// Peak memory of a run, loosely: far below the 100 MB a whole hostile body would take.
#ifdef NETCHECK_SANITIZED
constexpr long kMemoryBoundKB = 100 * 1024;
#else
constexpr long kMemoryBoundKB = 32 * 1024;
#endif

enum class Certificate { kValid, kOtherHost, kExpired };

struct HostileCase {
  const char* label;
  Certificate certificate = Certificate::kValid;
  std::optional<Reply> ipReply = std::nullopt;      // replaces the server's ordinary /api/ip reply
  std::optional<Reply> submitReply = std::nullopt;  // replaces the server's acceptance
  std::string publicIP;                             // on the NAT line and in the record
  std::string outcome;                              // the last console line(s)
  int handshakes;                                   // TLS handshakes the server completed
  int connections;                                  // TCP connections the server accepted
  // The paths the server was asked for, in order.
  std::vector<std::string> requested = {"/api/ip", "/api/client_submit"};
  milliseconds shortest{0};  // the whole run's time, loosely
  milliseconds longest{seconds(4)};
  friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }
};

std::string refusedLine(int status, const std::string& body) {
  return "上报失败, 服务端返回异常状态码: " + std::to_string(status) + ", 信息: " + body + "\n";
}

std::string failedLine(const std::string& cause) {
  return std::string("上报失败: 连接服务器错误 (Post \"") + kSubmitURL + "\": " + cause + ")\n";
}

// The cause is in libcurl's own words, which its releases reword: 7.x (the
// system's) says "host name" where 8.x (the bundled build's) says "hostname".
std::string hostNameWord() {
  return curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000 ? "hostname" : "host name";
}

const std::string kAccepted = "上报成功！感谢您的配合。\n";
const std::string kPublicIPJSON = std::string(R"({"ip":")") + kPublicIP + R"("})";

// The first `size` bytes of the test server's generated body.
std::string generatedBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    body[i] = static_cast<char>('a' + i % 16384 % 26);
  }
  return body;
}

// `reply` announced as gzip while its bytes are `encoded`.
Reply claimedGzip(Reply reply, std::string encoded) {
  reply.body = std::move(encoded);
  reply.headers.emplace_back("Content-Encoding", "gzip");
  return reply;
}

// A gzip header followed by a deflate block of the reserved type 3.
const std::string kBrokenDeflate =
    std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + "\x07 not deflate data";

// A whole gzip member of `text` whose CRC in the trailer is wrong.
std::string wrongChecksumGzip(const std::string& text) {
  std::string gzip = tlstest::gzipCompress(text);
  gzip[gzip.size() - 8] = static_cast<char>(gzip[gzip.size() - 8] ^ 0xFF);
  return gzip;
}

Reply hugeRefusal() {
  Reply reply = Reply::text(500, "");
  reply.generatedBodySize = 100 * kMiB;
  return reply;
}

Reply trickledPublicIP() {
  Reply reply = Reply::json(200, kPublicIPJSON);
  reply.chunkSize = 1;
  reply.chunkInterval = seconds(1);
  return reply;
}

Reply publicIPThenClose() {
  Reply reply = Reply::json(200, kPublicIPJSON);
  reply.closeConnection = true;
  return reply;
}

// One qualifying link and an answering nameserver; the report server's
// certificate and replies vary, and a plain TCP listener on port 80 of the
// report server's address notes any clear-text connection.
class HostileHttpsTest : public CheckRunTest, public ::testing::WithParamInterface<HostileCase> {
 protected:
  void SetUp() override {
    CheckRunTest::SetUp();
    if (IsSkipped()) return;
    addOutboundLink();
    writeSystemFiles("nameserver 198.51.100.53\n");
  }

  void TearDown() override {
    plainListener_.stop();
    CheckRunTest::TearDown();
  }

  void startPeersWith(const HostileCase& c) {
    server_ = std::make_unique<tlstest::TlsTestServer>(certificateFor(c.certificate));
    server_->setReply("/api/ip", c.ipReply.value_or(Reply::json(200, kPublicIPJSON)));
    server_->setReply("/api/client_submit", c.submitReply.value_or(Reply::text(200, "ok")));
    ns_->runInside([&] {
      server_->start(kReportAddress, 443);
      plainListener_.start(kReportAddress, 80);
      dns_.push_back(std::make_unique<fakedns::FakeDNSServer>(kDNSAddress, 53));
      dns_.back()->start();
    });
    dns_[0]->answerA("probe.netcheck.example", {"166.111.0.61"});
  }

  tlstest::CertificatePair certificateFor(Certificate certificate) {
    switch (certificate) {
      case Certificate::kOtherHost:
        return certificates_->otherHost();
      case Certificate::kExpired:
        return certificates_->expired();
      case Certificate::kValid:
        break;
    }
    return certificates_->server();
  }

  tlstest::SilentTcpServer plainListener_;
};

// What follows "正在上报至服务器...\n": the outcome message alone.
std::string outcomeOf(const std::string& out) {
  const std::string marker = "正在上报至服务器...\n";
  std::size_t at = out.find(marker);
  if (at == std::string::npos) return "<no submission line>";
  return out.substr(at + marker.size());
}

TEST_P(HostileHttpsTest, EndsWithTheRightOutcome) {
  const HostileCase& c = GetParam();
  startPeersWith(c);

  ProcessResult run = runNetcheck("一中\n");

  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  std::string natLine = "\nNAT出口 IP:       " + c.publicIP + "\nDNS拨测多线域名";
  EXPECT_NE(run.out.find(natLine), std::string::npos) << run.out.substr(0, 600);
  std::string outcome = outcomeOf(run.out);
  if (outcome.size() > 4096) {
    // Too long to print when it differs: compare its size and prefix first.
    EXPECT_EQ(outcome.size(), c.outcome.size());
    EXPECT_EQ(outcome.substr(0, 200), c.outcome.substr(0, 200));
  }
  EXPECT_TRUE(outcome == c.outcome) << outcome.substr(0, 2000);
  EXPECT_EQ(server_->handshakes(), c.handshakes);
  EXPECT_EQ(server_->connectionsAccepted(), c.connections);
  std::vector<std::string> requested;
  for (const tlstest::RecordedRequest& request : server_->requests()) {
    requested.push_back(request.path());
  }
  EXPECT_EQ(requested, c.requested);
  EXPECT_EQ(plainListener_.connectionsAccepted(), 0) << "nothing travels in clear text";
  if (c.outcome == kAccepted) {
    EXPECT_EQ(nlohmann::json::parse(receivedRecord())["public_ip"], c.publicIP);
  }
  EXPECT_GE(run.elapsed, c.shortest);
  EXPECT_LE(run.elapsed, c.longest);
  EXPECT_LT(run.maxResidentKB, kMemoryBoundKB);
  std::cout << "[ measured ] " << c.label << ": " << run.elapsed.count() << " ms, "
            << run.maxResidentKB << " KB peak\n";
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HostileHttpsTest,
    ::testing::Values(
        HostileCase{.label = "ordinary server",
                    .publicIP = kPublicIP,
                    .outcome = kAccepted,
                    .handshakes = 1,
                    .connections = 1},
        HostileCase{.label = "refusal body of 100 MB",
                    .submitReply = hugeRefusal(),
                    .publicIP = kPublicIP,
                    .outcome = refusedLine(500, generatedBody(kMiB)),
                    .handshakes = 1,
                    .connections = 1},
        HostileCase{.label = "public address trickled a byte a second",
                    .ipReply = trickledPublicIP(),
                    .publicIP = "",
                    .outcome = kAccepted,
                    .handshakes = 2,
                    .connections = 2,
                    .shortest = milliseconds(4500),
                    .longest = seconds(9)},
        HostileCase{.label = "public address as corrupt gzip",
                    .ipReply = claimedGzip(Reply::json(200, ""), kBrokenDeflate),
                    .publicIP = "",
                    .outcome = kAccepted,
                    .handshakes = 2,
                    .connections = 2},
        HostileCase{.label = "public address gzip with a wrong checksum",
                    .ipReply = claimedGzip(Reply::json(200, ""), wrongChecksumGzip(kPublicIPJSON)),
                    .publicIP = kPublicIP,
                    .outcome = kAccepted,
                    .handshakes = 2,
                    .connections = 2},
        HostileCase{.label = "refusal as corrupt gzip",
                    .submitReply = claimedGzip(Reply::text(500, ""), kBrokenDeflate),
                    .publicIP = kPublicIP,
                    .outcome = refusedLine(500, ""),
                    .handshakes = 1,
                    .connections = 1},
        HostileCase{.label = "refusal gzip with a wrong checksum",
                    .submitReply = claimedGzip(Reply::text(500, ""), wrongChecksumGzip("busy")),
                    .publicIP = kPublicIP,
                    .outcome = refusedLine(500, "busy"),
                    .handshakes = 1,
                    .connections = 1},
        HostileCase{
            .label = "certificate for another host name",
            .certificate = Certificate::kOtherHost,
            .publicIP = "",
            .outcome = failedLine("SSL: no alternative certificate subject name matches target " +
                                  hostNameWord() + " 'report.netcheck.example'"),
            // The name is checked once the handshake is through, so the
            // server counts it; nothing is sent over such a connection.
            .handshakes = 2,
            .connections = 2,
            .requested = {}},
        HostileCase{.label = "expired certificate",
                    .certificate = Certificate::kExpired,
                    .publicIP = "",
                    .outcome = failedLine("SSL certificate problem: certificate has expired"),
                    .handshakes = 0,
                    .connections = 2,
                    .requested = {}},
        HostileCase{.label = "submission redirected to http",
                    .submitReply = Reply::redirect(307, kPlainSubmitURL),
                    .publicIP = kPublicIP,
                    .outcome = failedLine(
                        std::string("refused to follow a redirect to a URL that is not https: \"") +
                        kPlainSubmitURL + "\""),
                    .handshakes = 1,
                    .connections = 1},
        HostileCase{.label = "connection closed after the public address",
                    .ipReply = publicIPThenClose(),
                    .publicIP = kPublicIP,
                    .outcome = kAccepted,
                    .handshakes = 2,
                    .connections = 2}));

}  // namespace
}  // namespace netcheck::testing
