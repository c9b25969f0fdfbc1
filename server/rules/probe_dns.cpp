/*
 * Finds the probe's nameserver: the first nameserver of the first interfaces_info entry named as
 * in outbound_if that lists any.
 */
#include "rules/probe_dns.h"

#include "rules/interfaces_text.h"

namespace netcheck::server {

std::string probeDNS(std::string_view interfacesInfo, std::string_view outboundIF) {
  std::string_view name = outboundInterfaceName(outboundIF);
  if (name.empty()) return {};
  for (const InterfaceEntry& entry : parseInterfacesInfo(interfacesInfo)) {
    if (entry.name == name && !entry.nameservers.empty()) return entry.nameservers.front();
  }
  return {};
}

}  // namespace netcheck::server
