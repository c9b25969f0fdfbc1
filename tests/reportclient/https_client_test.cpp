/*
 * Runs HttpsClient against a local TLS test server built from shared test certificates, through
 * getPublicIP and submitReport. The tests check the exact request headers, reuse of one
 * connection, which trust roots verify the server, IPv6 literal hosts, and separate limits for the
 * TCP connect and the TLS handshake. SlowFrontDoor delays the connect by keeping a listener's
 * accept queue full, then relays to the real server once a delay has passed.
 */
#include "reportclient/https_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "common/record/client_data.h"
#include "report_test_support.h"
#include "reportclient/reportclient.h"
#include "tls_server/silent_tcp_server.h"
#include "tls_server/tls_test_server.h"

namespace netcheck {
namespace {

using namespace std::chrono_literals;
using tlstest::RecordedRequest;
using tlstest::Reply;
using tlstest::TlsTestServer;

// Header order is not part of the contract, so both sides are sorted before comparing.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

class HttpsClientTest : public testing::Test {
 protected:
  void SetUp() override {
    server_.setReply("/api/ip", Reply::json(200, R"({"ip":"203.0.113.9"})"));
    server_.setReply("/api/client_submit", Reply::text(200, ""));
    // Port 0 lets the kernel pick a free port. Replies are set before start so the first request
    // already finds them.
    server_.start("127.0.0.1", 0);
  }

  TlsTestServer server_{sharedCertificates().server()};
  // The client trusts the CA file that also issued the server's certificate.
  HttpsClient client_{sharedCertificates().caFile()};
};

TEST_F(HttpsClientTest, SendsOnlyTheNamedHeaders) {
  EXPECT_EQ(getPublicIP(client_, server_.baseURL()), "203.0.113.9");
  EXPECT_EQ(submitReport(client_, server_.baseURL(), sampleRecord()), "上报成功！感谢您的配合。\n");
  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Header names are compared lowercase, as the recorded lines give them.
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
  // Same connection and same client port, with one handshake and one accept, means the submission
  // reused the socket of the IP query.
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(requests[0].remotePort, requests[1].remotePort);
  EXPECT_EQ(server_.handshakes(), 1);
  EXPECT_EQ(server_.connectionsAccepted(), 1);
}

TEST_F(HttpsClientTest, ClosedConnectionIsReplacedForTheSubmission) {
  Reply closing = Reply::json(200, R"({"ip":"203.0.113.9"})");
  // The server closes the connection after this reply, so the submission must open and handshake a
  // new one.
  closing.closeConnection = true;
  server_.setReply("/api/ip", closing);
  EXPECT_EQ(getPublicIP(client_, server_.baseURL()), "203.0.113.9");
  EXPECT_EQ(submitReport(client_, server_.baseURL(), sampleRecord()), "上报成功！感谢您的配合。\n");
  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
  EXPECT_EQ(server_.handshakes(), 2);
}

// The Mac's route to its trust store: the roots the system's trust settings add (here the test
// CA, as an MDM profile adds a school's) join libcurl's own CA file (Debian's bundle here) in one
// blob that the server is verified with. Without such roots the system's store alone serves, which
// lacks the test CA.
std::string testCADer() {
  // Converted to DER once per process by the openssl command. An empty string on failure is caught
  // by the ASSERT in the test.
  static const std::string der = [] {
    std::string out = sharedCertificates().directory() + "/ca.der";
    std::string command =
        "openssl x509 -in '" + sharedCertificates().caFile() + "' -outform DER -out '" + out + "'";
    if (std::system(command.c_str()) != 0) return std::string();
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return der;
}

std::optional<std::vector<std::string>> testCAAsSystemRoot() {
  // The first entry is not a certificate. The query still succeeds, so the bad entry does not stop
  // the test CA after it from being used.
  return std::vector<std::string>{"not a certificate", testCADer()};
}
// An empty list and an unreadable result (nullopt) both leave the test CA out, so verification
// must fail.
std::optional<std::vector<std::string>> noSystemRoots() { return std::vector<std::string>{}; }
std::optional<std::vector<std::string>> unreadableSystemRoots() { return std::nullopt; }

struct SystemRootsCase {
  const char* name;
  HttpsClient::SystemRootsReader reader;
  const char* publicIP;  // what the query gets: the reply, or nothing when verification fails
};

void PrintTo(const SystemRootsCase& c, std::ostream* out) { *out << c.name; }

class SystemRootsTest : public testing::TestWithParam<SystemRootsCase> {};

TEST_P(SystemRootsTest, JoinTheSystemsCAFile) {
  ASSERT_FALSE(testCADer().empty());
  TlsTestServer server(sharedCertificates().server());
  server.setReply("/api/ip", Reply::json(200, R"({"ip":"203.0.113.9"})"));
  server.start("127.0.0.1", 0);
  // The client gets an empty CA file argument, so it can trust the test CA only through the
  // reader.
  HttpsClient client({}, GetParam().reader);
  EXPECT_EQ(getPublicIP(client, server.baseURL()), GetParam().publicIP);
  // When verification fails, no request reaches the server.
  EXPECT_EQ(server.requests().size(), std::string(GetParam().publicIP).empty() ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Readers, SystemRootsTest,
                         testing::Values(SystemRootsCase{"TestCAAddedBesideAnEntryOfNoCertificate",
                                                         &testCAAsSystemRoot, "203.0.113.9"},
                                         SystemRootsCase{"NoneAdded", &noSystemRoots, ""},
                                         SystemRootsCase{"SettingsUnreadable",
                                                         &unreadableSystemRoots, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpsClientAddressTest, ReachesAServerOnIPv6Loopback) {
  TlsTestServer server(sharedCertificates().server());
  server.setReply("/api/ip", Reply::json(200, R"({"ip":"2001:db8::9"})"));
  server.start("::1", 0);
  // The IPv6 literal appears in brackets both in the base URL and, below, in the Host header.
  ASSERT_EQ(server.baseURL(), "https://[::1]:" + std::to_string(server.port()) + "/");
  HttpsClient client(sharedCertificates().caFile());
  EXPECT_EQ(getPublicIP(client, server.baseURL()), "2001:db8::9");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Host"), "[::1]:" + std::to_string(server.port()));
}

TEST(HttpsClientHandshakeTest, PeerThatNeverSpeaksTLSIsGivenUpAfterTenSeconds) {
  // Accepts TCP connections but never answers, so the handshake can only end at its limit.
  tlstest::SilentTcpServer silent;
  silent.start("127.0.0.1", 0);
  HttpsClient client(sharedCertificates().caFile());
  auto start = std::chrono::steady_clock::now();
  std::string line = submitReport(client, silent.baseURL(), sampleRecord());
  double elapsed = secondsSince(start);
  EXPECT_EQ(line, "上报失败: 连接服务器错误 (Post \"" +
                      exchangeURL(silent.baseURL(), "/api/client_submit") +
                      "\": TLS handshake timeout)\n");
  // The limit is ten seconds, with slack on both sides for scheduling.
  EXPECT_GE(elapsed, 9.0);
  EXPECT_LE(elapsed, 15.0);
  EXPECT_EQ(silent.connectionsAccepted(), 1);
}

// A loopback listener whose accept queue is kept full, so the kernel drops
// connection attempts and the client's TCP connect waits for a SYN
// retransmission (1 s, then 3 s after the first try). After `openAfter` the
// queue is freed; the next connection is then relayed to port `upstream`,
// its first bytes (the TLS client hello) held back for `holdHandshake`.
// With `openAfter` empty the queue stays full: a connect that never completes.
class SlowFrontDoor {
 public:
  SlowFrontDoor(int upstream, std::optional<std::chrono::milliseconds> openAfter,
                std::chrono::milliseconds holdHandshake)
      : upstream_(upstream) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Backlog 0, together with the filler connection below, fills the accept queue, so later SYNs
    // are dropped and the client has to retransmit.
    EXPECT_EQ(listen(listener_, 0), 0);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // With no openAfter, no thread runs and the queue stays full for the whole test.
    if (openAfter) thread_ = std::thread([=, this] { serve(*openAfter, holdHandshake); });
  }
  ~SlowFrontDoor() {
    // The flag ends every wait loop within one 50 ms poll or one 10 ms sleep. The thread is joined
    // before the descriptors it uses are closed.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    close(filler_);
    close(listener_);
  }

  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // Waits up to `limit` for `fd` to be readable; false when stopping.
  bool waitReadable(int fd, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void pause(std::chrono::milliseconds duration) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }

  void serve(std::chrono::milliseconds openAfter, std::chrono::milliseconds holdHandshake) {
    pause(openAfter);
    // Accepting the filler and closing it frees the queue slot, so the client's next SYN
    // retransmission completes.
    close(accept(listener_, nullptr, nullptr));  // the filler: the queue has room again
    if (!waitReadable(listener_, 20s)) return;
    int client = accept(listener_, nullptr, nullptr);
    // The client's first bytes wait unread in the accepted socket until the upstream connection is
    // made and relaying starts.
    pause(holdHandshake);
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(upstream_);
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      relay(client, server);
    }
    close(server);
    close(client);
  }

  // Copies bytes both ways until either side closes or fails, a write comes up short, the door is
  // stopping, or 30 s pass.
  void relay(int a, int b) {
    char buffer[16384];
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      // The 50 ms timeout lets the loop see stopping_ and the deadline.
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t got = read(p[i].fd, buffer, sizeof buffer);
        if (got <= 0) return;
        if (write(p[1 - i].fd, buffer, static_cast<std::size_t>(got)) != got) return;
      }
    }
  }

  int upstream_;
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(HttpsClientConnectTest, ConnectAndHandshakeHaveLimitsOfTheirOwn) {
  TlsTestServer server(sharedCertificates().server());
  server.setReply("/api/client_submit", Reply::text(200, ""));
  server.start("127.0.0.1", 0);
  // About 3 s of TCP connect, then about 2 s of TLS handshake: each inside
  // its own limit, together past the connect limit.
  SlowFrontDoor door(server.port(), 1500ms, 2000ms);
  HttpsClient client(sharedCertificates().caFile());
  // The first argument is the connect limit, as the message in the next test shows for 2 s.
  client.setConnectLimits(4s, 3s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(submitReport(client, door.baseURL(), sampleRecord()), "上报成功！感谢您的配合。\n");
  EXPECT_GE(secondsSince(start), 4.0);
  EXPECT_EQ(server.handshakes(), 1);
}

TEST(HttpsClientConnectTest, ConnectThatNeverCompletesIsGivenUpAtItsLimit) {
  // The upstream port is never dialed, because the queue is never freed.
  SlowFrontDoor door(unusedLoopbackPort(), std::nullopt, 0ms);
  HttpsClient client(sharedCertificates().caFile());
  client.setConnectLimits(2s, 10s);
  auto start = std::chrono::steady_clock::now();
  std::string line = submitReport(client, door.baseURL(), sampleRecord());
  double elapsed = secondsSince(start);
  EXPECT_EQ(line, "上报失败: 连接服务器错误 (Post \"" +
                      exchangeURL(door.baseURL(), "/api/client_submit") +
                      "\": no connection to the server within 2 seconds)\n");
  // Elapsed time must be near the 2 s connect limit and well below the 10 s handshake limit.
  EXPECT_GE(elapsed, 1.5);
  EXPECT_LE(elapsed, 6.0);
}

}  // namespace
}  // namespace netcheck
