/*
 * Runs netcheck-server either as a one-shot command through runProcess or as a long-running
 * `serve` child owned by ServerProcess. start spawns the binary, optionally under `ip netns exec`,
 * with stdin and stdout on /dev/null and stderr in a temporary file. It then polls that file every
 * 20 ms and parses each line as JSON until enough `listening` events appear. The child's pid is
 * the shared state: running, reap, terminate and kill9 set it to -1 once the child is collected,
 * so later calls and the destructor do nothing to it. errorOutput rereads the whole file on each
 * call, and that is what start and waitForOutput poll.
 */
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

// Passed to posix_spawn so the server inherits the test's environment.
extern char** environ;

namespace netcheck::testing {
namespace {

// The sleep between checks in every polling loop below.
constexpr auto kPoll = std::chrono::milliseconds(20);

// Returns the `address` field of each stderr line that is a JSON object with event "listening", in
// log order; an event without an address adds an empty string.
std::vector<std::string> listeningAddresses(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    // With exceptions off, a line that is not JSON (a plain message, or a last line still half
    // written) yields a discarded value that fails is_object and is skipped instead of throwing.
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object() || json.value("event", "") != "listening") continue;
    out.push_back(json.value("address", ""));
  }
  return out;
}

}  // namespace

// NETCHECK_SERVER_BINARY is a macro that must be defined when this file is compiled.
std::string serverBinary() { return NETCHECK_SERVER_BINARY; }

ProcessResult runServerCommand(const std::vector<std::string>& arguments,
                               const std::optional<std::string>& input,
                               std::chrono::milliseconds limit) {
  // The server binary becomes argv[0], followed by the caller's arguments unchanged.
  std::vector<std::string> argv{serverBinary()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProcess(argv, input, limit);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) kill9();
  if (!errorFile_.empty()) unlink(errorFile_.c_str());
}

bool ServerProcess::start(const std::vector<std::string>& arguments, std::string* why,
                          const std::string& netns, std::chrono::milliseconds patience) {
  // mkstemp replaces the XXXXXX in this array in place, so `path` holds the real file name
  // afterwards.
  char path[] = "/tmp/nc-server-log-XXXXXX";
  int errorFd = mkstemp(path);
  if (errorFd < 0) {
    *why = "cannot make a log file";
    return false;
  }
  errorFile_ = path;
  std::vector<std::string> argv;
  // With a namespace, argv[0] is the ip tool and posix_spawn runs it by that absolute path, with
  // no PATH search.
  if (!netns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", netns};
  argv.push_back(serverBinary());
  argv.push_back("serve");
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  // The char pointers point into `argv`'s strings, which stay alive until posix_spawn has copied
  // them.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Only stderr goes to the log file; the child gets its own copy of errorFd, so the parent closes
  // its copy just after.
  posix_spawn_file_actions_adddup2(&actions, errorFd, 2);
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(errorFd);
  if (rc != 0) {
    pid_ = -1;
    *why = "cannot start " + argv[0];
    return false;
  }

  // Counts only arguments that are exactly "--listen": two of them make `expected` 2, and none
  // make it 1.
  std::size_t expected = std::max<std::size_t>(
      1, std::count(arguments.begin(), arguments.end(), std::string("--listen")));
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    // The log is read before the running check, so a server that logged its addresses and then
    // exited still counts as started.
    listening_ = listeningAddresses(errorOutput());
    if (listening_.size() >= expected) return true;
    if (!running()) {
      *why = "netcheck-server exited before listening:\n" + errorOutput();
      return false;
    }
    std::this_thread::sleep_for(kPoll);
  }
  *why = "netcheck-server did not listen in time:\n" + errorOutput();
  kill9();
  return false;
}

int ServerProcess::port() const {
  if (listening_.empty()) return 0;
  const std::string& address = listening_.front();
  return std::stoi(address.substr(address.rfind(':') + 1));
}

bool ServerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG returns 0 while the child lives. The wait status is dropped here, so once this has
  // collected the child, terminate can no longer report its exit code.
  pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ServerProcess::signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

std::optional<int> ServerProcess::reap(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Polls instead of blocking so that `limit` is kept; a failing waitpid also clears pid_ and
    // yields a status of 0.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || done < 0) {
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

int ServerProcess::terminate(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  auto status = reap(limit);
  if (!status) {
    kill9();
    return -1;
  }
  if (WIFSIGNALED(*status)) {
    std::fprintf(stderr, "netcheck-server ended by signal %d\n", WTERMSIG(*status));
  }
  // Only a normal exit gives its code; death by a signal is printed and reported as -1.
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

void ServerProcess::kill9() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so the wait is bounded only as a safeguard.
  reap(std::chrono::seconds(30));
}

std::size_t ServerProcess::residentBytes() const {
  // With pid_ at -1 the path "/proc/-1/status" does not open and the loop reads nothing, giving 0.
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line "VmRSS:    1234 kB" gives 1234 * 1024 = 1263616: stoull skips the spaces and stops at
    // " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::string ServerProcess::errorOutput() const {
  // Reopened on every call so output appended since the last read is included.
  std::ifstream in(errorFile_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ServerProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (errorOutput().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(kPoll);
  }
  // One last check after the deadline, so text written during the final sleep still counts and a
  // zero limit still looks once.
  return errorOutput().find(text) != std::string::npos;
}

}  // namespace netcheck::testing
