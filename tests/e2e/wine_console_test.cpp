// netcheck.exe in a real console: Wine in a pseudo-terminal under tmux,
// Chinese typed at the prompt and printed through WriteConsoleW, and the
// double-click wait: seen when the program is alone in its console, not when
// cmd.exe started it there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e_fixture.h"
#include "wine_run.h"

namespace netcheck::testing {
namespace {

constexpr const char* kTmux = "/usr/bin/tmux";
constexpr auto kScreenWait = std::chrono::seconds(60);

class WineConsoleTest : public WineRunTest {
 protected:
  void TearDown() override {
    if (!socket_.empty()) {
      runProcess({kTmux, "-L", socket_, "kill-server"}, std::nullopt, std::chrono::seconds(10));
      std::filesystem::remove(statusFile());
    }
    WineRunTest::TearDown();
  }

  // Where the shell in the window writes the program's exit status.
  std::filesystem::path statusFile() const {
    return std::filesystem::temp_directory_path() / (socket_ + ".status");
  }

  // Starts `command` (run inside the namespace) in a tmux window of its
  // own, 200 columns wide, kept on the screen after the program ends. A
  // shell in the window writes the program's exit status to a file: tmux
  // does not always reap a window's process, so its pane_dead_status can
  // stay empty after the program has ended.
  void startInConsole(const std::vector<std::string>& command) {
    socket_ = "nc-" + ns_->name();
    std::filesystem::remove(statusFile());
    std::string status = statusFile().string();
    std::string script =
        "\"$@\"; echo $? > " + status + ".part && mv " + status + ".part " + status;
    std::vector<std::string> argv = {kTmux,          "-L",
                                     socket_,        "-f",
                                     "/dev/null",    "new-session",
                                     "-d",           "-x",
                                     "200",          "-y",
                                     "60",           "-s",
                                     "run",          "/usr/bin/ip",
                                     "netns",        "exec",
                                     ns_->name(),    "/usr/bin/env",
                                     "-i",           "PATH=/usr/bin:/bin",
                                     "LANG=C.UTF-8", "TERM=xterm",
                                     "/bin/sh",      "-c",
                                     script,         "sh"};
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(), {";", "set-option", "-t", "run", "remain-on-exit", "on"});
    ProcessResult started = runProcess(argv, std::nullopt, std::chrono::seconds(30));
    ASSERT_EQ(started.exitCode, 0) << started.err;
  }

  std::string screen() {
    return runProcess({kTmux, "-L", socket_, "capture-pane", "-p", "-t", "run", "-S", "-200"},
                      std::nullopt, std::chrono::seconds(10))
        .out;
  }

  std::string paneState() {
    return runProcess({kTmux, "-L", socket_, "display-message", "-p", "-t", "run",
                       "#{pane_dead} #{pane_dead_status}"},
                      std::nullopt, std::chrono::seconds(10))
        .out;
  }

  // Waits until the screen shows `text`; the screen, or empty at the deadline.
  bool waitForScreen(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + kScreenWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Waits until the program has ended; its exit status, or -1 at the deadline.
  int waitForEnd() {
    auto deadline = std::chrono::steady_clock::now() + kScreenWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream file(statusFile());
      int status = -1;
      if (file >> status) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

  void type(const std::string& keys, bool enter) {
    std::vector<std::string> argv = {kTmux, "-L", socket_, "send-keys", "-t", "run", "-l", keys};
    ASSERT_EQ(runProcess(argv, std::nullopt, std::chrono::seconds(10)).exitCode, 0);
    if (enter) {
      ASSERT_EQ(runProcess({kTmux, "-L", socket_, "send-keys", "-t", "run", "Enter"}, std::nullopt,
                           std::chrono::seconds(10))
                    .exitCode,
                0);
    }
  }

  void startPeersWithProbe() {
    addOutboundLink();
    writeSystemFiles("nameserver 198.51.100.53\n");
    startPeers();
    dns_[0]->answerA("probe.netcheck.example", {"112.0.0.139"});
  }

  std::string socket_;
};

TEST_F(WineConsoleTest, ChineseTypedAndShownAndTheWindowWaitsForEnter) {
  startPeersWithProbe();
  startInConsole(netcheckCommand());

  ASSERT_TRUE(waitForScreen("请输入您的学校名称 (按回车确认):")) << screen();
  type("北京市第一中学", true);
  ASSERT_TRUE(waitForScreen("按回车键退出")) << screen();
  std::string shown = screen();
  EXPECT_NE(shown.find("学校名称:      北京市第一中学"), std::string::npos) << shown;
  EXPECT_NE(shown.find("上报成功！感谢您的配合。"), std::string::npos) << shown;
  EXPECT_NE(shown.find("112.0.0.139 (移动)"), std::string::npos) << shown;
  EXPECT_TRUE(paneState().starts_with("0")) << "still waiting for Enter";

  type("", true);
  EXPECT_EQ(waitForEnd(), 0);
  auto record = nlohmann::json::parse(receivedRecord());
  EXPECT_EQ(record["school"], "北京市第一中学");
}

TEST_F(WineConsoleTest, StartedFromCmdItEndsWithoutWaiting) {
  startPeersWithProbe();
  std::vector<std::string> command = netcheckCommand();
  // cmd.exe shares the console: the program is not alone in it.
  std::string exe = command.back();
  std::string windowsPath = "Z:" + exe;
  std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
  command.back() = "cmd.exe";
  command.insert(command.end(), {"/c", windowsPath});
  startInConsole(command);

  ASSERT_TRUE(waitForScreen("请输入您的学校名称 (按回车确认):")) << screen();
  type("一中", true);
  EXPECT_EQ(waitForEnd(), 0) << screen();
  std::string shown = screen();
  EXPECT_NE(shown.find("上报成功！感谢您的配合。"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("按回车键退出"), std::string::npos) << shown;
  EXPECT_EQ(nlohmann::json::parse(receivedRecord())["school"], "一中");
}

}  // namespace
}  // namespace netcheck::testing
