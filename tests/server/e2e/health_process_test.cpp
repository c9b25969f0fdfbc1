// /healthz of the built netcheck-server on PostgreSQL: answered at once
// while admin work holds every thread of the blocking pool, and 503 as soon
// as the store fails.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_test_client.h"
#include "postgres_lock.h"
#include "postgres_server.h"
#include "server_process.h"

namespace netcheck::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One GET on a new connection: the status (0 when none came within
// `limit`) and how long it took.
std::pair<int, Clock::duration> timedGet(int port, const std::string& target,
                                         std::chrono::milliseconds limit = 20s) {
  auto start = Clock::now();
  std::string why;
  auto connection = TestConnection::plain("127.0.0.1", port, &why);
  if (!connection) return {0, Clock::now() - start};
  connection->send(requestText("GET", target));
  std::optional<HttpReply> reply = connection->readReply(limit);
  return {reply ? reply->status : 0, Clock::now() - start};
}

// Polls /healthz until it answers `status`; false after `limit`.
bool healthBecomes(int port, int status, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (timedGet(port, "/healthz", 5s).first == status) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(HealthProcessTest, HealthzNeverWaitsBehindTheBlockingPoolAndFollowsTheStore) {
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
  ASSERT_EQ(timedGet(server.port(), "/healthz").first, 200);

  {
    // Admin reads stuck behind a lock hold every thread of the pool (until
    // the statement timeout, longer than this block lasts).
    PostgresLock lock(postgres.url(), "LOCK TABLE records IN ACCESS EXCLUSIVE MODE");
    std::vector<std::unique_ptr<TestConnection>> stuck;
    for (int i = 0; i < 6; ++i) {
      auto connection = TestConnection::plain("127.0.0.1", server.port(), &why);
      ASSERT_TRUE(connection) << why;
      connection->send(
          requestText("GET", "/admin/api/records", {{"Authorization", "Bearer " + bearer}}));
      stuck.push_back(std::move(connection));
    }
    // The admin reads are indeed held: both threads of the pool wait for
    // the lock.
    ASSERT_TRUE(lock.waitForBlocked(2, 20s));
    EXPECT_FALSE(stuck[0]->readReply(500ms).has_value());
    for (const char* target : {"/healthz", "/api/ip"}) {
      for (int i = 0; i < 5; ++i) {
        auto [status, took] = timedGet(server.port(), target);
        EXPECT_EQ(status, 200) << target;
        EXPECT_LT(took, 2s) << target;
      }
    }
  }

  // The store fails: /healthz says so within the writer's check interval.
  postgres.stop();
  EXPECT_TRUE(healthBecomes(server.port(), 503, 10s));
  auto [status, took] = timedGet(server.port(), "/healthz");
  EXPECT_EQ(status, 503);
  EXPECT_LT(took, 2s);
  ASSERT_TRUE(postgres.restart()) << postgres.error();
  EXPECT_TRUE(healthBecomes(server.port(), 200, 20s));
  EXPECT_EQ(server.terminate(), 0) << server.errorOutput();
}

}  // namespace
}  // namespace netcheck::testing
