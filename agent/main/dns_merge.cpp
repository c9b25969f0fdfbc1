#include "main/dns_merge.h"

#include <set>

namespace netcheck {

std::vector<std::string> uniqueDNS(const std::vector<InterfaceDetails>& details) {
  std::vector<std::string> unique;
  std::set<std::string, std::less<>> seen;
  for (const InterfaceDetails& entry : details) {
    for (const std::string& server : entry.DNS) {
      if (server.empty()) continue;
      if (!seen.insert(server).second) continue;
      unique.push_back(server);
    }
  }
  return unique;
}

std::string outboundDNS(const std::vector<InterfaceDetails>& details, std::string_view outIF) {
  std::string_view name = outIF.substr(0, outIF.find(' '));
  for (const InterfaceDetails& entry : details) {
    if (entry.Name == name && !entry.DNS.empty()) return entry.DNS.front();
  }
  return {};
}

}  // namespace netcheck
