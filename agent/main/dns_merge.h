#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "inventory/inventory.h"

namespace netcheck {

// Every entry's nameservers in entry order, empties and repeats dropped.
std::vector<std::string> uniqueDNS(const std::vector<InterfaceDetails>& details);

// The first nameserver of the first entry named like the outbound label's
// interface (the label before its " (ADDRESS)", or up to its first space when
// it has no such end) that has nameservers; or empty.
std::string outboundDNS(const std::vector<InterfaceDetails>& details, std::string_view outIF);

}  // namespace netcheck
