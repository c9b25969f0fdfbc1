#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace netcheck::testing {

// A long-running program of the test (a server) started without waiting for
// it: standard input from /dev/null, standard output and error into a log
// file. Killed on destruction if still running.
class BackgroundProcess {
 public:
  // `argv[0]` is an absolute path; no shell.
  BackgroundProcess(const std::vector<std::string>& argv, std::string logFile);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Whether it has not exited yet.
  bool running();
  // Sends `signal`, waits up to `limit` for the exit (then kill -9) and
  // returns the exit status, or -1 when a signal ended it.
  int stop(int signal, std::chrono::milliseconds limit);
  // What it wrote so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string logFile_;
};

}  // namespace netcheck::testing
