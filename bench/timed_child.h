#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace netcheck::bench {

// The mount and network view a child runs in: the namespace's file and the
// /etc entries bound over the host's, as `ip netns exec` arranges them.
struct NamespaceView {
  std::string netnsPath;                                   // /var/run/netns/NAME
  std::vector<std::pair<std::string, std::string>> binds;  // source, target
};

// What one finished child cost, measured from just before fork to wait4.
struct TimedRun {
  double wallMs = 0;
  double cpuMs = 0;   // user + system, from wait4's rusage
  long maxRssKB = 0;  // ru_maxrss
  int exitCode = -1;  // -1 when it did not exit normally
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (absolute path) directly, entered into `view`, with `input` as
// standard input and `environment` as its whole environment. No shell and no
// `ip` in between, so the rusage is the program's own (plus the few setns and
// mount calls made before exec). Killed when `limit` passes.
TimedRun runTimed(const NamespaceView& view, const std::vector<std::string>& argv,
                  const std::string& input, const std::vector<std::string>& environment,
                  std::chrono::milliseconds limit);

// The /etc entries of `ip netns exec NAME`: every entry of /etc/netns/NAME.
NamespaceView viewOf(const std::string& namespaceName);

}  // namespace netcheck::bench
