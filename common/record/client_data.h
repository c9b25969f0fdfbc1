#pragma once

#include <string>

namespace netcheck {

// Everything one run learnt; its JSON form is the submission body.
struct ClientData {
  std::string School;
  std::string LocalIP;
  std::string PublicIP;
  std::string ConfiguredDNS;
  std::string InterfacesInfo;
  std::string Routes;
  std::string OutboundIF;
  std::string C4Result;
};

// The compact JSON object the report server expects, keys in field order.
std::string toJSON(const ClientData& data);

}  // namespace netcheck
