#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace netcheck::testing {

// A long-running program (a DNS server) started inside a network namespace
// with both output streams in a log file; stopped with SIGTERM, then SIGKILL,
// on destruction.
class DaemonProcess {
 public:
  DaemonProcess(const std::string& netns, const std::vector<std::string>& argv,
                const std::string& logFile);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it has not exited yet.
  bool running();
  // What it has written so far.
  std::string log() const;
  // Waits until the log holds `text`, at most `limit`; false when it does
  // not come or the program exits first.
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string logFile_;
};

}  // namespace netcheck::testing
