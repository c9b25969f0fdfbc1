/*
 * Starts a program inside a network namespace through `ip netns exec` and `env -i`, reading
 * /dev/null and writing stdout and stderr to one log file, and tracks whether it is still alive.
 * The constructor spawns it, and `running` reaps it without blocking and latches `exited_`. The
 * destructor reads that flag to skip signalling a process already reaped, and `waitForLog` polls
 * the log and `running` together every 50 ms. A failed spawn leaves `pid_` at -1 and `exited_`
 * true, so every later call treats the program as gone.
 */
#include "daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

// posix_spawn hands the test's own environment to `ip`; `env -i` then starts the daemon with only
// the PATH given below.
extern char** environ;

namespace netcheck::testing {

DaemonProcess::DaemonProcess(const std::string& netns, const std::vector<std::string>& argv,
                             const std::string& logFile)
    : logFile_(logFile) {
  // `ip netns exec` and `env` both exec the next program, so the pid is the
  // program's own.
  std::vector<std::string> full{"/usr/sbin/ip",
                                "netns",
                                "exec",
                                netns,
                                "/usr/bin/env",
                                "-i",
                                "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  full.insert(full.end(), argv.begin(), argv.end());
  // These pointers point into the strings of `full`, so `full` must stay alive and unchanged until
  // posix_spawn returns.
  std::vector<char*> args;
  for (std::string& word : full) args.push_back(word.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child in order: fd 0 becomes /dev/null, then fd 1 the truncated log,
  // then fd 2 a copy of fd 1. Both streams therefore share one file offset and interleave in the
  // file.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn reports failure through its return value; args[0] is a full path, so no PATH
  // search is involved.
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  exited_ = pid_ < 0;
}

DaemonProcess::~DaemonProcess() {
  // Once reaped, the pid may belong to another process, so it is not signalled again.
  if (exited_) return;
  kill(pid_, SIGTERM);
  // 100 polls of 50 ms give the program 5 s to stop on SIGTERM; the blocking waitpid after SIGKILL
  // reaps it so no zombie is left.
  for (int i = 0; i < 100; ++i) {  // 5 s
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool DaemonProcess::running() {
  if (exited_) return false;
  // WNOHANG returns 0 while the child lives; once it returns the pid, the child is reaped and
  // cannot be waited for again, hence the latched flag.
  if (waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

std::string DaemonProcess::log() const {
  std::ifstream in(logFile_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool DaemonProcess::waitForLog(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The log is checked before liveness, so text written just before the program exited still
    // counts as found.
    if (log().find(text) != std::string::npos) return true;
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace netcheck::testing
