#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_address.h"
#include "inventory/inventory.h"

namespace netcheck {

// One interface as the system lists it.
struct SystemInterface {
  std::string name;
  bool isUp = false;        // administrative up flag
  bool isLoopback = false;  // loopback flag
  // The interface's addresses in the system's order; nullopt stands for an
  // address of a kind that is not IP (a link-layer address, for instance).
  std::vector<std::optional<IPAddress>> addresses;
};

// The interfaces that are up and not loopback with their IPv4 address texts
// (loopback addresses left out), each carrying `nameservers`; the interfaces
// text; and the label of the interface holding `outboundIP` ("未知" when none
// does, empty when `outboundIP` is empty).
InterfacesInfo buildInterfacesInfo(const std::vector<SystemInterface>& interfaces,
                                   const std::vector<std::string>& nameservers,
                                   std::string_view outboundIP);

}  // namespace netcheck
