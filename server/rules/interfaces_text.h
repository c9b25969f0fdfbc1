#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck::server {

// One item of a record's interfaces_info ("en0|10.0.0.5,10.0.0.6|10.0.0.1").
struct InterfaceEntry {
  std::string name;
  std::vector<std::string> addresses;
  std::vector<std::string> nameservers;
};

// The items of interfaces_info, in order. The check program joins items with
// ";", fields with "|" and list members with ","; it escapes nothing, so an
// item with fewer than three fields keeps what it has.
std::vector<InterfaceEntry> parseInterfacesInfo(std::string_view text);

// The interface name of outbound_if ("en0 (10.0.0.5)" gives "en0"), empty
// when there is none.
std::string_view outboundInterfaceName(std::string_view outboundIF);

}  // namespace netcheck::server
