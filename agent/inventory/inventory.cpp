/*
 * Gathers the inventory from the system calls: the outbound address from a connected UDP socket,
 * nameservers parsed from the resolver file, and the interface listing, all handed to
 * buildInterfacesInfo.
 */
#include "inventory/inventory.h"

#include <optional>
#include <vector>

#include "common/ip_address.h"
#include "inventory/interface_selection.h"
#include "inventory/resolv_conf.h"
#include "inventory/system_access.h"

namespace netcheck {
namespace {

// The outbound probe target: a UDP socket connected here sends nothing.
constexpr IPAddress kOutboundProbeAddress = {false, {8, 8, 8, 8}};
constexpr std::uint16_t kOutboundProbePort = 53;

}  // namespace

std::string getOutboundIP() {
  // Connecting picks a route and a local address without sending, so no route gives nullopt and an
  // empty text.
  std::optional<IPAddress> local = localAddressToward(kOutboundProbeAddress, kOutboundProbePort);
  if (!local) return {};
  return ipText(*local);
}

InterfacesInfo getInterfacesInfo() {
  std::string outboundIP = getOutboundIP();
  std::vector<std::string> nameservers;
  std::optional<std::string> resolvConf = readResolverFile();
  if (resolvConf) nameservers = parseResolvConf(*resolvConf);
  // A failed listing counts as no interfaces: details and infoText come out empty while the
  // outbound label is still built.
  std::vector<SystemInterface> interfaces =
      listSystemInterfaces().value_or(std::vector<SystemInterface>{});
  return buildInterfacesInfo(interfaces, nameservers, outboundIP);
}

}  // namespace netcheck
