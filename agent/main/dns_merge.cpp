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

namespace {

// The interface's name in an outbound label "NAME (ADDRESS)". Windows'
// adapter names hold spaces ("以太网 2", "本地连接 2"), so the name is all
// before the last " ("; a label of another form ends at its first space.
std::string_view outboundName(std::string_view outIF) {
  std::size_t open = outIF.rfind(" (");
  if (open != std::string_view::npos && outIF.ends_with(')')) return outIF.substr(0, open);
  return outIF.substr(0, outIF.find(' '));
}

}  // namespace

std::string outboundDNS(const std::vector<InterfaceDetails>& details, std::string_view outIF) {
  std::string_view name = outboundName(outIF);
  for (const InterfaceDetails& entry : details) {
    if (entry.Name == name && !entry.DNS.empty()) return entry.DNS.front();
  }
  return {};
}

}  // namespace netcheck
