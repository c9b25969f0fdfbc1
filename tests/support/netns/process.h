#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace netcheck::testing {

// What a finished child process left behind.
struct ProcessResult {
  int exitCode = -1;      // -1 when it did not exit normally
  int signal = 0;         // the signal that ended it, if any
  bool timedOut = false;  // killed at the deadline
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
  // Peak resident memory. From runProcess it includes what the test process
  // held when it spawned the child; NetworkNamespace::exec measures the
  // program alone (0 when GNU time is missing).
  long maxResidentKB = 0;
};

// Runs argv[0] (an absolute path, no shell) with `input` on its standard
// input (closed after it; nullopt closes standard input at once), collects
// both output streams, and kills it when `limit` passes.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::optional<std::string>& input, std::chrono::milliseconds limit,
                         const std::vector<std::string>& environment = {});

// Runs a command and fails the current test when it does not exit with 0.
void runOrFail(const std::vector<std::string>& argv);

}  // namespace netcheck::testing
