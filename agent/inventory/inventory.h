#pragma once

#include <string>
#include <vector>

namespace netcheck {

// One qualifying interface: up, not loopback, holding IPv4 addresses.
struct InterfaceDetails {
  std::string Name;
  std::vector<std::string> IPs;  // IPv4 address texts, in system order; never empty
  std::vector<std::string> DNS;  // the resolver configuration's nameservers
};

// What getInterfacesInfo learns, in the order the driver uses it.
struct InterfacesInfo {
  std::vector<InterfaceDetails> details;
  std::string infoText;       // "name|ip,ip|dns,dns;..."
  std::string outboundLabel;  // "en0 (192.168.1.5)", "未知 (...)" or empty
};

// The local address the system picks for outbound IPv4 traffic, or empty.
std::string getOutboundIP();

// Interfaces, nameservers and the outbound label.
InterfacesInfo getInterfacesInfo();

// The IPv4 routing table as the system lists it (netstat -rn -f inet; on
// Windows route.exe print -4, in UTF-8), or "无法获取路由表".
std::string getRoutes();

}  // namespace netcheck
