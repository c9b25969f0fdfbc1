/*
 * Picks the interfaces worth reporting from the system listing and renders them as text.
 * buildInterfacesInfo keeps up, non-loopback interfaces that have IPv4 texts from ipv4Texts, names
 * the one holding the outbound address, and joins the describeEntry texts with ";".
 */
#include "inventory/interface_selection.h"

#include "common/text_join.h"

namespace netcheck {
namespace {

constexpr std::string_view kUnknownInterface = "未知";

// The IPv4 address texts of one interface, in the system's order.
std::vector<std::string> ipv4Texts(const SystemInterface& interface) {
  std::vector<std::string> texts;
  for (const std::optional<IPAddress>& address : interface.addresses) {
    if (!address) continue;
    if (isLoopback(*address)) continue;
    if (!ipv4Form(*address)) continue;
    texts.push_back(ipText(*address));
  }
  return texts;
}

// "name|ip,ip|dns,dns"
std::string describeEntry(const InterfaceDetails& entry) {
  return entry.Name + "|" + joinTexts(entry.IPs, ",") + "|" + joinTexts(entry.DNS, ",");
}

}  // namespace

InterfacesInfo buildInterfacesInfo(const std::vector<SystemInterface>& interfaces,
                                   const std::vector<std::string>& nameservers,
                                   std::string_view outboundIP) {
  InterfacesInfo info;
  std::string outboundName(kUnknownInterface);
  for (const SystemInterface& interface : interfaces) {
    if (!interface.isUp || interface.isLoopback) continue;
    std::vector<std::string> ips = ipv4Texts(interface);
    for (const std::string& ip : ips) {
      // Checked after the up and loopback test, so an address held only by a down or loopback
      // interface leaves the label "未知"; when several interfaces hold it, the last one wins.
      if (ip == outboundIP) outboundName = interface.name;
    }
    if (ips.empty()) continue;
    // value_or keeps an engaged but empty per-interface list as it is; the shared nameservers fill
    // in only when the system keeps none per interface.
    info.details.push_back(InterfaceDetails{interface.name, std::move(ips),
                                            interface.nameservers.value_or(nameservers)});
  }

  std::vector<std::string> descriptions;
  for (const InterfaceDetails& entry : info.details) descriptions.push_back(describeEntry(entry));
  info.infoText = joinTexts(descriptions, ";");

  if (!outboundIP.empty()) {
    info.outboundLabel = outboundName + " (" + std::string(outboundIP) + ")";
  }
  return info;
}

}  // namespace netcheck
