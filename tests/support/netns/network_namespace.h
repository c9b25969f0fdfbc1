#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace netcheck::testing {

// A network namespace of the test's own, with a second one for the far ends
// of veth links. Both, and their /etc/netns files, are removed on destruction.
class NetworkNamespace {
 public:
  explicit NetworkNamespace(const std::string& tag);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  // Whether this machine lets the test create namespaces; `why` says why not.
  static bool available(std::string* why);

  const std::string& name() const { return name_; }
  const std::string& peerName() const { return peer_; }

  // `ip -n NAME <words>`; fails the test when the command fails.
  void ip(const std::string& words);
  // `ip -n PEER <words>`.
  void peerIp(const std::string& words);
  // A veth link `name` here whose other end lives in the peer namespace.
  void addVeth(const std::string& name);
  // A point-to-point tun link, like a VPN's.
  void addTun(const std::string& name);

  // Writes /etc/netns/NAME/<path>, which `ip netns exec` shows as /etc/<path>.
  void writeEtcFile(const std::string& path, const std::string& content);

  // Runs `fn` on a thread that has entered the namespace: sockets it opens
  // live inside. Waits for `fn` to return.
  void runInside(const std::function<void()>& fn);

  // Runs a program inside with a minimal environment, as a user would.
  ProcessResult exec(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                     std::chrono::milliseconds limit,
                     const std::vector<std::string>& environment = {"PATH=/usr/bin:/bin"});

 private:
  std::string name_;
  std::string peer_;
  int peerLinks_ = 0;
};

}  // namespace netcheck::testing
