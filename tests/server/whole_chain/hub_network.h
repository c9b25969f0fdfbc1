#pragma once

#include <memory>
#include <string>
#include <vector>

#include "network_namespace.h"

namespace netcheck::testing {

// A router namespace with one veth link to each spoke namespace. Each spoke
// holds its addresses on its end of the link and routes everything to the
// hub; the hub knows a route to every spoke address and nothing else, so no
// packet can leave the namespaces.
class HubNetwork {
 public:
  explicit HubNetwork(const std::string& tag);

  // A new namespace joined to the hub, holding `addresses` (IPv4, /32).
  NetworkNamespace& addSpoke(const std::string& tag, const std::vector<std::string>& addresses);

 private:
  std::string tag_;
  std::unique_ptr<NetworkNamespace> hub_;
  std::vector<std::unique_ptr<NetworkNamespace>> spokes_;
};

}  // namespace netcheck::testing
