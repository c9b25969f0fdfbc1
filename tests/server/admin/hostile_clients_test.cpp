// The built server under what an attacker sends the admin side and the
// limiters: a flood of wrong logins while /healthz and /api/ip are timed,
// and a million client addresses through a trusted proxy while the server's
// memory is read from /proc.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_test_client.h"
#include "server_process.h"

namespace netcheck::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "correct horse battery";

class HostileClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("nc-hostile-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    database_ = "sqlite:" + (dir_ / "records.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Serves plain HTTP on loopback behind a "proxy" at 127.0.0.1, as deploy/ does.
  void startServer(std::vector<std::string> extra) {
    std::vector<std::string> arguments = {"--listen",        "127.0.0.1:0", "--plain-http",
                                          "--trusted-proxy", "127.0.0.1/32", "--database",
                                          database_,         "--threads",    "2"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::string why;
    ASSERT_TRUE(server_.start(arguments, &why)) << why;
  }

  std::unique_ptr<TestConnection> connect() {
    std::string why;
    auto connection = TestConnection::plain("127.0.0.1", server_.port(), &why);
    EXPECT_NE(connection, nullptr) << why;
    return connection;
  }

  // One request on a fresh connection; the reply and how long it took.
  std::pair<std::optional<HttpReply>, Clock::duration> timed(const std::string& request) {
    auto start = Clock::now();
    auto connection = connect();
    if (!connection || !connection->send(request)) return {std::nullopt, Clock::now() - start};
    auto reply = connection->readReply(30s);
    return {reply, Clock::now() - start};
  }

  std::filesystem::path dir_;
  std::string database_;
  ServerProcess server_;
};

TEST_F(HostileClientsTest, ALoginFloodNeitherDelaysHealthNorPublicIP) {
  ProcessResult added =
      runServerCommand({"add-admin", "admin", "--database", database_, "--create"},
                       std::string(kPassword) + "\n");
  ASSERT_EQ(added.exitCode, 0) << added.err;
  startServer({"--login-threads", "2"});
  if (HasFatalFailure()) return;

  // One login form gives a token and its cookie; every attempt below uses them.
  auto [form, formTime] = timed(requestText("GET", "/admin/login"));
  ASSERT_TRUE(form.has_value());
  std::smatch match;
  static const std::regex field(R"re(name="csrf" value="([^"]*)")re");
  ASSERT_TRUE(std::regex_search(form->body, match, field)) << form->body;
  std::string token = match[1];
  std::string cookie = form->header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));

  // 80 wrong logins at once, each from an address of its own.
  constexpr int kLogins = 80;
  std::atomic<int> wrong{0};
  std::atomic<int> busy{0};
  std::atomic<int> other{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < kLogins; ++i) {
    flood.emplace_back([&, i] {
      std::string body = "user=admin&password=guess" + std::to_string(i) + "&csrf=" + token;
      auto [reply, took] = timed(requestText(
          "POST", "/admin/login",
          {{"Content-Type", "application/x-www-form-urlencoded"},
           {"Cookie", cookie},
           {"X-Forwarded-For", "203.0.113." + std::to_string(i + 1)}},
          body));
      if (reply && reply->status == 403) {
        ++wrong;
      } else if (reply && reply->status == 503 && reply->header("Retry-After") == "5" &&
                 reply->body.find("登录请求过多") != std::string::npos) {
        ++busy;
      } else {
        ++other;
      }
    });
  }
  // Meanwhile, what a load balancer and the check program ask.
  Clock::duration slowest{};
  for (int i = 0; i < 20; ++i) {
    for (const char* path : {"/healthz", "/api/ip"}) {
      auto [reply, took] = timed(requestText("GET", path));
      ASSERT_TRUE(reply.has_value()) << path;
      EXPECT_EQ(reply->status, 200) << path;
      slowest = std::max(slowest, took);
    }
    std::this_thread::sleep_for(10ms);
  }
  for (auto& thread : flood) thread.join();

  // The old server let /healthz wait behind every hash (seconds at 80);
  // here it is never behind one. Loose: a loaded machine is slow too.
  EXPECT_LT(slowest, 1s) << std::chrono::duration<double>(slowest).count() << " s";
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(wrong + busy, kLogins);
  // Two login threads with a queue of 16: the rest are refused at once.
  EXPECT_GE(busy.load(), kLogins / 2);
  EXPECT_GE(wrong.load(), 2);
}

// Sends `count` requests on one connection, `batch` at a time before
// reading their replies; each from the X-Forwarded-For address
// addressOf(first + i). Returns the number of replies with status `expected`.
int pipeline(int port, int first, int count, int batch, int (*addressOf)(int, char*),
             int expected) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return 0;
  }
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int matched = 0;
  std::string buffer;
  char text[64];
  const std::string statusLine = "HTTP/1.1 " + std::to_string(expected) + " ";
  for (int done = 0; done < count;) {
    int n = std::min(batch, count - done);
    std::string requests;
    for (int i = 0; i < n; ++i) {
      int length = addressOf(first + done + i, text);
      requests += "POST /api/client_submit HTTP/1.1\r\nHost: t\r\n"
                  "Content-Type: application/json\r\nContent-Length: 1\r\nX-Forwarded-For: ";
      requests.append(text, static_cast<std::size_t>(length));
      requests += "\r\n\r\nx";
    }
    for (std::size_t sent = 0; sent < requests.size();) {
      ssize_t w = send(fd, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) {
        close(fd);
        return matched;
      }
      sent += static_cast<std::size_t>(w);
    }
    // Read n replies: headers, then a body of Content-Length bytes.
    for (int replies = 0; replies < n;) {
      std::size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t lengthAt = buffer.find("Content-Length: ");
        std::size_t body = 0;
        if (lengthAt != std::string::npos && lengthAt < end) {
          body = std::stoul(buffer.substr(lengthAt + 16));
        }
        if (buffer.size() >= end + 4 + body) {
          if (buffer.compare(0, statusLine.size(), statusLine) == 0) ++matched;
          buffer.erase(0, end + 4 + body);
          ++replies;
          continue;
        }
      }
      char chunk[65536];
      ssize_t r = recv(fd, chunk, sizeof chunk, 0);
      if (r <= 0) {
        close(fd);
        return matched;
      }
      buffer.append(chunk, static_cast<std::size_t>(r));
    }
    done += n;
  }
  close(fd);
  return matched;
}

// Client i as an IPv4 address from 10.0.0.0/8 or, for odd i, an IPv6
// address in its own /64; the text's length.
int clientAddress(int i, char* text) {
  if (i % 2 == 0) {
    int v = i / 2;
    return std::snprintf(text, 64, "10.%d.%d.%d", (v >> 16) & 255, (v >> 8) & 255, v & 255);
  }
  int v = i / 2;
  return std::snprintf(text, 64, "2001:db8:%x:%x::1", (v >> 16) & 0xffff, v & 0xffff);
}

TEST_F(HostileClientsTest, AMillionClientAddressesKeepTheRateTableAtItsSize) {
  // Under AddressSanitizer freed memory is held in a quarantine that would
  // count as growth; the server may reuse it at once here.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  startServer({"--rate-table-size", "100000", "--submit-rate", "600"});
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  if (HasFatalFailure()) return;
  constexpr int kThreads = 4;
  constexpr int kBatch = 200;
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kMoreClients = 300'000;
#else
  constexpr int kMoreClients = 1'000'000;
#endif

  // Warm up: the table fills to its size, the allocator and threads settle.
  auto sendRange = [&](int first, int count) {
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    int per = count / kThreads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        refused += pipeline(server_.port(), first + t * per, per, kBatch, clientAddress, 400);
      });
    }
    for (auto& thread : threads) thread.join();
    return refused.load();
  };
  ASSERT_EQ(sendRange(0, 120'000), 120'000);
  std::size_t before = server_.residentBytes();
  ASSERT_GT(before, 0u);
  // A million more clients, every one new to the table: each takes a token
  // (its body is then refused with 400, nothing stored). The sanitizer build
  // is several times slower, so there it sends 300,000, still three times
  // the table, evicting at every one.
  ASSERT_EQ(sendRange(120'000, kMoreClients), kMoreClients);
  std::size_t after = server_.residentBytes();
  std::cout << "resident before " << before << " bytes, after " << kMoreClients << " clients "
            << after << " bytes\n";
  // The old table grew by about 130 bytes a client (130 MB here).
  EXPECT_LT(after, before + (8u << 20)) << "before " << before << " after " << after;
  // Every address of an IPv6 /64 is one client: 600 at once, then 429.
  int limited = pipeline(server_.port(), 0, 700, kBatch,
                         [](int i, char* text) {
                           return std::snprintf(text, 64, "2001:db8:ffff:1::%x", i + 1);
                         },
                         429);
  // 100 over the bucket, fewer by the tokens that came back while they were
  // sent (ten a second); keyed by address, none would be refused.
  EXPECT_LE(limited, 100);
  EXPECT_GE(limited, 50);
}

}  // namespace
}  // namespace netcheck::testing
