#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "network_namespace.h"

namespace netcheck::testing {

// The probe domain the default build of netcheck asks for.
inline constexpr const char* kProbeDomain = "probe.netcheck.example";

// A private named in a namespace, serving the views of
// DIR/named.conf.netcheck, with rndc on its IPv4 address. Its files live in
// `workDir`, which must exist.
class NamedInstance {
 public:
  NamedInstance(NetworkNamespace& ns, const std::string& workDir, const std::string& address,
                const std::string& address6, const std::string& viewsDir);

  // Whether it came up; `log()` says why not.
  bool started() const { return started_; }
  std::string log() const { return process_->log(); }
  pid_t pid() const { return process_->pid(); }
  bool running() { return process_->running(); }
  // `rndc reload`; returns rndc's output, or an empty text after a failure
  // (a failed test assertion).
  std::string reload();

 private:
  NetworkNamespace& ns_;
  std::string workDir_;
  std::string address_;
  std::unique_ptr<DaemonProcess> process_;
  bool started_ = false;
};

// A recursive unbound listening on `address`, its queries leaving from the
// same address; the probe domain is stubbed to `stubAddress`, or, when
// `localAnswer` is given, answered by unbound itself with that A record.
class UnboundInstance {
 public:
  UnboundInstance(const std::string& netns, const std::string& workDir, const std::string& address,
                  const std::string& stubAddress, const std::string& localAnswer = "");

  bool started() const { return started_; }
  std::string log() const { return process_->log(); }

 private:
  std::unique_ptr<DaemonProcess> process_;
  bool started_ = false;
};

// The A answers (one per line, as `dig +short` gives them) that `server`
// returns for the probe domain to a query sent from `source`, both inside
// `ns`.
std::string digA(NetworkNamespace& ns, const std::string& source, const std::string& server);

}  // namespace netcheck::testing
