#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_address.h"
#include "inventory/inventory.h"
#include "inventory/system_access.h"

namespace netcheck {

// The interfaces that are up and not loopback with their IPv4 address texts
// (loopback addresses left out), each carrying its own nameservers where the
// system lists them per interface and `nameservers` otherwise; the interfaces
// text; and the label of the interface holding `outboundIP` ("未知" when none
// does, empty when `outboundIP` is empty).
InterfacesInfo buildInterfacesInfo(const std::vector<SystemInterface>& interfaces,
                                   const std::vector<std::string>& nameservers,
                                   std::string_view outboundIP);

}  // namespace netcheck
