#pragma once

// What the runs of netcheck.exe under Wine share.

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "e2e_fixture.h"

namespace netcheck::testing {

// netcheck.exe and the route.exe stand-in, from the environment
// (NETCHECK_WINDOWS_EXE, NETCHECK_WINDOWS_ROUTE_EXE), or nullopt.
struct WindowsBuild {
  std::string exe;
  std::string routeExe;
};
inline std::optional<WindowsBuild> windowsBuild() {
  const char* exe = std::getenv("NETCHECK_WINDOWS_EXE");
  const char* route = std::getenv("NETCHECK_WINDOWS_ROUTE_EXE");
  if (exe == nullptr || route == nullptr || *exe == '\0' || *route == '\0') return std::nullopt;
  return WindowsBuild{exe, route};
}

// The end-to-end fixture with netcheck.exe under Wine as the program run.
class WineRunTest : public CheckRunTest {
 protected:
  static void SetUpTestSuite() {
    if (!windowsBuild()) return;
    CheckRunTest::SetUpTestSuite();
    ProcessResult prefix =
        runProcess({NETCHECK_WINE_PREFIX_SCRIPT}, std::nullopt, std::chrono::minutes(3));
    ASSERT_EQ(prefix.exitCode, 0) << prefix.err;
  }

  void SetUp() override {
    if (!windowsBuild()) {
      GTEST_SKIP() << "NETCHECK_WINDOWS_EXE and NETCHECK_WINDOWS_ROUTE_EXE name no Windows build";
    }
    CheckRunTest::SetUp();
  }

  std::vector<std::string> netcheckCommand() const override {
    WindowsBuild build = *windowsBuild();
    return {NETCHECK_WINE_RUNNER, build.routeExe, build.exe};
  }

  ProcessResult runWindows(const std::optional<std::string>& input,
                           std::vector<std::string> environment = {"PATH=/usr/bin:/bin"}) {
    allowHostName();
    return ns_->exec(netcheckCommand(), input, std::chrono::seconds(120), environment);
  }

  // Wine's services look up this machine's name when they start: the hosts
  // file answers, so the namespace's nameserver sees only the program's own
  // queries and no run waits for an unanswered lookup.
  void allowHostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return;
    ns_->writeEtcFile("hosts", std::string("127.0.0.1 localhost ") + name + "\n" + kReportAddress +
                                   " report.netcheck.example\n");
  }
};

}  // namespace netcheck::testing
