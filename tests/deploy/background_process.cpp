/*
 * Starts a program without a shell via posix_spawn, with its output and errors sent to one log
 * file. running polls waitpid without blocking and, once the child is reaped, remembers that, so
 * later calls never wait on the same pid again. stop builds on running: it signals, polls every 20
 * ms until the deadline, then forces SIGKILL and a blocking wait. The destructor calls stop with
 * SIGKILL, so a started child does not outlive the object.
 */
#include "background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace netcheck::testing {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, std::string logFile)
    : logFile_(std::move(logFile)) {
  std::vector<char*> args;
  // posix_spawn takes non-const pointers; the strings belong to argv, which outlives the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order, so stderr is duplicated from the already opened log descriptor.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // On failure pid_ stays -1, so started() is false and every other method returns early.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

BackgroundProcess::~BackgroundProcess() {
  if (started()) stop(SIGKILL, std::chrono::seconds(10));
}

bool BackgroundProcess::running() {
  if (!started() || exited_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

int BackgroundProcess::stop(int signal, std::chrono::milliseconds limit) {
  if (!started()) return -1;
  if (running()) kill(pid_, signal);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (running()) {
    kill(pid_, SIGKILL);
    // Blocks until the killed child is reaped, filling status_ for the result below.
    waitpid(pid_, &status_, 0);
    exited_ = true;
  }
  // A child ended by a signal is not WIFEXITED, so it reports -1.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string BackgroundProcess::log() const {
  std::ifstream in(logFile_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace netcheck::testing
