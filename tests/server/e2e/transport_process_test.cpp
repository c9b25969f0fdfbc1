// The built netcheck-server behind a plain-HTTP listener, as it runs
// behind nginx: SIGTERM during half-sent headers, its memory under many
// large bodies (read from /proc), and the warnings a risky command line
// logs at start.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/record/client_data.h"
#include "http_test_client.h"
#include "network_namespace.h"
#include "sample_client_data.h"
#include "server_process.h"

namespace netcheck::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::pair<std::string, std::string>> kJson = {
    {"Content-Type", "application/json"}};

class TransportProcessTest : public ::testing::Test {
 protected:
  TransportProcessTest()
      : dir_(std::filesystem::temp_directory_path() /
             ("nc-transport-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~TransportProcessTest() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> plainArguments(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments{"--plain-http", "--trusted-proxy", "127.0.0.1/32",
                                       "--database", "sqlite:" + (dir_ / "records.db").string(),
                                       "--listen", "127.0.0.1:0", "--submit-rate", "0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  static std::unique_ptr<TestConnection> connect(int port) {
    std::string why;
    auto connection = TestConnection::plain("127.0.0.1", port, &why);
    EXPECT_TRUE(connection) << why;
    return connection;
  }

  std::filesystem::path dir_;
};

// Behind nginx each request comes on a new connection and a POST is not
// retried: a SIGTERM that cuts one whose headers are half read is a lost
// record. Such a connection is answered; one with nothing read is closed.
TEST_F(TransportProcessTest, SigtermAnswersAConnectionWithHalfSentHeaders) {
  ServerProcess server;
  std::string why;
  ASSERT_TRUE(server.start(plainArguments(), &why)) << why;
  auto fresh = connect(server.port());
  auto half = connect(server.port());
  ASSERT_TRUE(fresh && half);
  std::string request =
      requestText("POST", "/api/client_submit", kJson, toJSON(sampleClientData("夜校")));
  std::size_t cut = request.find("Content-Length") + 5;  // inside the headers
  half->send(request.substr(0, cut));
  std::this_thread::sleep_for(300ms);
  server.signal(SIGTERM);
  EXPECT_TRUE(fresh->waitForClose(10s));
  std::this_thread::sleep_for(300ms);
  half->send(request.substr(cut));
  auto reply = half->readReply(20s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->body, R"({"id":1})");
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_EQ(server.terminate(30s), 0) << server.errorOutput();
}

// Bytes that have reached this machine's IPv4 sockets of local port `port`
// and that their owner has not read yet (rx_queue of /proc/net/tcp; for the
// listening socket, the connections not yet accepted).
std::size_t unreadBytesOnPort(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::size_t unread = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    std::size_t portAt = local.find(':');
    std::size_t rxAt = queues.find(':');
    if (portAt == std::string::npos || rxAt == std::string::npos) continue;
    if (std::stoi(local.substr(portAt + 1), nullptr, 16) != port) continue;
    unread += std::stoul(queues.substr(rxAt + 1), nullptr, 16);
  }
  return unread;
}

// 200 connections each send all but the last byte of a body of 1 MiB - 1:
// what the server holds stays within the body budget (32 MiB here) plus a
// bounded cost per connection; the bodies beyond it are refused with 503
// at once, the others are stored when their last byte comes.
TEST_F(TransportProcessTest, ManyLargeBodiesStayWithinTheBodyMemoryBudget) {
  constexpr std::size_t kBudget = 32u << 20;
  constexpr int kConnections = 200;
  ServerProcess server;
  std::string why;
  ASSERT_TRUE(server.start(plainArguments({"--max-body-memory", std::to_string(kBudget),
                                           "--threads", "2"}),
                           &why))
      << why;
  auto warm = connect(server.port());
  ASSERT_TRUE(warm);
  warm->send(requestText("GET", "/api/ip"));
  ASSERT_TRUE(warm->readReply(10s));
  std::size_t before = server.residentBytes();
  ASSERT_GT(before, 0u);

  // A valid record padded with blanks to 1 MiB - 1 bytes.
  std::string body = toJSON(sampleClientData("大文件学校"));
  body.insert(body.size() - 1, std::string(1'048'575 - body.size(), ' '));
  const int fit = static_cast<int>(kBudget / body.size());  // 32
  std::string head = "POST /api/client_submit HTTP/1.1\r\nHost: x\r\n"
                     "Content-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  std::vector<std::unique_ptr<TestConnection>> connections;
  for (int i = 0; i < kConnections; ++i) {
    auto connection = connect(server.port());
    ASSERT_TRUE(connection);
    connection->send(head);
    connection->send(std::string_view(body).substr(0, body.size() - 1));
    connections.push_back(std::move(connection));
  }
  // The kernel takes the bytes long before a loaded server reads them. The
  // server has judged every request once all but `fit` are refused (no
  // more fit the budget; should more be taken, the wait ends at its limit
  // and the counts below fail), and holds what it took once it has read
  // every byte sent. Only then is its memory at its peak.
  std::vector<std::optional<HttpReply>> early(connections.size());
  int answered = 0;
  for (auto until = Clock::now() + 60s; answered < kConnections - fit && Clock::now() < until;) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (early[i]) continue;
      early[i] = connections[i]->readReply(20ms);
      if (early[i]) ++answered;
    }
  }
  EXPECT_GE(answered, kConnections - fit);
  for (auto until = Clock::now() + 60s;
       unreadBytesOnPort(server.port()) > 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(unreadBytesOnPort(server.port()), 0u);
  std::size_t during = server.residentBytes();
  std::size_t grown = during > before ? during - before : 0;
  // Today's cost of a plain connection is a few tens of KiB; allow 200 KiB.
  EXPECT_LT(grown, kBudget + kConnections * (200u << 10))
      << "grew by " << grown / 1024 << " KiB";

  int refused = 0;
  int stored = 0;
  for (auto& connection : connections) {
    connection->send(std::string_view(body).substr(body.size() - 1));
  }
  for (std::size_t i = 0; i < connections.size(); ++i) {
    std::optional<HttpReply> reply = early[i] ? early[i] : connections[i]->readReply(30s);
    ASSERT_TRUE(reply);
    if (reply->status == 503) {
      ++refused;
      EXPECT_FALSE(reply->header("Retry-After").empty());
      continue;
    }
    EXPECT_EQ(reply->status, 200) << reply->body;
    ++stored;
  }
  EXPECT_GT(refused, kConnections / 2);
  EXPECT_GE(stored, 20);
  EXPECT_LE(stored, fit);
  std::printf("resident memory grew by %zu KiB with %d bodies in flight\n", grown / 1024,
              kConnections);
  // Closed by the client, the refused connections end their lingering close
  // at once rather than after its read timeout.
  connections.clear();
  EXPECT_EQ(server.terminate(30s), 0) << server.errorOutput();
}

// A command line that puts the clients' addresses or secrets at risk says
// so at start, once.
TEST_F(TransportProcessTest, PlainHttpWithoutProxyOrOnAPublicAddressIsWarnedAbout) {
  std::string why;
  if (!NetworkNamespace::available(&why)) GTEST_SKIP() << why;
  NetworkNamespace ns("plainwarn");
  ns.ip("link set lo up");
  ns.ip("addr add 198.51.100.7/32 dev lo");
  struct Case {
    std::vector<std::string> arguments;
    bool notLoopback;
    bool noProxy;
  } cases[] = {
      {{"--plain-http", "--listen", "127.0.0.1:0", "--trusted-proxy", "127.0.0.1/32"}, false,
       false},
      {{"--plain-http", "--listen", "127.0.0.1:0"}, false, true},
      {{"--plain-http", "--listen", "198.51.100.7:0", "--trusted-proxy", "127.0.0.1/32"}, true,
       false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("--database");
    arguments.push_back("sqlite:" + (dir_ / "records.db").string());
    ServerProcess server;
    ASSERT_TRUE(server.start(arguments, &why, ns.name())) << why;
    EXPECT_EQ(server.terminate(30s), 0) << server.errorOutput();
    std::string log = server.errorOutput();
    EXPECT_EQ(log.find("\"event\":\"plain_http_not_loopback\"") != std::string::npos,
              c.notLoopback)
        << log;
    EXPECT_EQ(log.find("\"event\":\"plain_http_without_trusted_proxy\"") != std::string::npos,
              c.noProxy)
        << log;
  }
}

// A peer outside --trusted-proxy that sends X-Forwarded-For is warned about
// once, however often it does.
TEST_F(TransportProcessTest, ForwardedForFromAnUntrustedPeerIsWarnedAboutOnce) {
  ServerProcess server;
  std::string why;
  ASSERT_TRUE(server.start({"--plain-http", "--listen", "127.0.0.1:0", "--trusted-proxy",
                            "10.0.0.0/8", "--database",
                            "sqlite:" + (dir_ / "records.db").string()},
                           &why))
      << why;
  for (int i = 0; i < 3; ++i) {
    auto connection = connect(server.port());
    ASSERT_TRUE(connection);
    connection->send(requestText("GET", "/api/ip", {{"X-Forwarded-For", "203.0.113.5"}}));
    auto reply = connection->readReply(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"ip":"127.0.0.1"})");
  }
  EXPECT_EQ(server.terminate(30s), 0) << server.errorOutput();
  std::string log = server.errorOutput();
  const std::string warning = "\"event\":\"untrusted_forwarded_for\",\"peer\":\"127.0.0.1\"";
  std::size_t first = log.find(warning);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("untrusted_forwarded_for", first + warning.size()), std::string::npos) << log;
}

}  // namespace
}  // namespace netcheck::testing
