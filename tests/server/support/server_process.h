#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace netcheck::testing {

// The built netcheck-server binary.
std::string serverBinary();

// Runs `netcheck-server ARGUMENTS...` to its end (commands, bad command lines).
ProcessResult runServerCommand(const std::vector<std::string>& arguments,
                               const std::optional<std::string>& input = std::nullopt,
                               std::chrono::milliseconds limit = std::chrono::seconds(60));

// A `netcheck-server serve` process of the test's own. Its standard error
// (the request log) goes to a temporary file that stays readable while it
// runs. It is killed, if still running, and the file removed on destruction.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts `netcheck-server serve ARGUMENTS...`, inside network namespace
  // `netns` when it is not empty, and waits until it has logged a listening
  // address for each --listen (one when none is given). On failure (it
  // exits, or `patience` passes) returns false with `why` holding its
  // standard error.
  bool start(const std::vector<std::string>& arguments, std::string* why,
             const std::string& netns = "",
             std::chrono::milliseconds patience = std::chrono::seconds(60));

  // The addresses it listens on, as logged ("127.0.0.1:43210", "[::1]:8443").
  const std::vector<std::string>& listening() const { return listening_; }
  // The port of the first of them.
  int port() const;
  pid_t pid() const { return pid_; }
  bool running();
  // Its resident memory (VmRSS) in bytes, from /proc; 0 when unreadable.
  std::size_t residentBytes() const;

  // Sends `signal` (SIGHUP, ...).
  void signal(int signal);
  // SIGTERM, then waits up to `limit`; the exit status, or -1 when it had
  // to be killed (or ended by a signal).
  int terminate(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // kill -9, and waits for it.
  void kill9();

  // Everything it wrote on standard error so far.
  std::string errorOutput() const;
  // Waits until its standard error holds `text`; false when `limit` passed.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  // Waits up to `limit` for the process to end; its wait status.
  std::optional<int> reap(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  std::string errorFile_;
  std::vector<std::string> listening_;
};

}  // namespace netcheck::testing
