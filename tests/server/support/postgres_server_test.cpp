/*
 * Tests the PostgreSQL test server end to end and skips when the tools or the account are absent.
 * One test checks that the server answers SQL, reports errors and removes its directory when
 * destroyed. The other kills a process that owns a server and checks that the watchdog cleans up.
 */
#include "postgres_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace netcheck::testing {
namespace {

TEST(PostgresServerTest, StartsAnswersAndLeavesNothingBehind) {
  std::string why;
  if (!PostgresServer::available(&why)) GTEST_SKIP() << why;
  std::string dir;
  {
    PostgresServer server;
    ASSERT_TRUE(server.running()) << server.error();
    dir = server.directory();
    EXPECT_GT(server.port(), 0);
    EXPECT_EQ(server.url(),
              "postgresql://postgres@127.0.0.1:" + std::to_string(server.port()) + "/netcheck");
    std::string out;
    ASSERT_TRUE(server.sql("SELECT current_database(), inet_server_addr()", &out))
        << server.error();
    // Unaligned, tuples-only output joins columns with | and gives one line per row.
    EXPECT_EQ(out, "netcheck|127.0.0.1\n");
    ASSERT_TRUE(server.sql("SHOW server_version_num", &out));
    EXPECT_EQ(out.substr(0, 2), "15");
    EXPECT_FALSE(server.sql("SELECT * FROM no_such_table"));
    EXPECT_NE(server.error().find("no_such_table"), std::string::npos) << server.error();
  }
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

// A test process killed outright (a ctest timeout) leaves no server running.
TEST(PostgresServerTest, WatchdogStopsTheServerWhenTheTestProcessDies) {
  std::string why;
  if (!PostgresServer::available(&why)) GTEST_SKIP() << why;
  int ends[2];
  // The child sends the server directory, or an empty line when it failed, and then waits to be
  // killed.
  ASSERT_EQ(pipe(ends), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ends[0]);
    PostgresServer server;
    std::string report = server.running() ? server.directory() : "";
    report += "\n";
    if (write(ends[1], report.data(), report.size()) < 0) _exit(1);
    pause();
    _exit(0);
  }
  close(ends[1]);
  std::string dir;
  char byte;
  while (read(ends[0], &byte, 1) == 1 && byte != '\n') dir += byte;
  close(ends[0]);
  // SIGKILL skips the destructor, so only the watchdog started inside the child can remove the
  // directory; the loop below allows it 30 seconds.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_FALSE(dir.empty()) << "the child could not start a server";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::exists(dir) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

}  // namespace
}  // namespace netcheck::testing
