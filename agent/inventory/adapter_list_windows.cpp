/*
 * Turns the linked adapter list from GetAdaptersAddresses into SystemInterface entries, one per
 * adapter in list order, for the inventory to filter. Each entry takes its name from adapterName,
 * its up and loopback flags from the operational status and interface type, and its addresses and
 * DNS servers from the adapter's own linked lists.
 */
#include "inventory/adapter_list_windows.h"

#include <cwchar>
#include <optional>
#include <string>

#include "common/ip_address.h"
#include "windows/text_conversion.h"

namespace netcheck {
namespace {

// The friendly name, or the adapter's GUID name should the friendly one not
// convert (it never holds an unpaired surrogate on a sound system).
std::string adapterName(const IP_ADAPTER_ADDRESSES& adapter) {
  // A null, empty or unconvertible friendly name falls back to AdapterName; when both are null the
  // name is empty.
  if (adapter.FriendlyName != nullptr) {
    std::optional<std::string> name = utf8FromWide(adapter.FriendlyName);
    if (name && !name->empty()) return *name;
  }
  return adapter.AdapterName != nullptr ? std::string(adapter.AdapterName) : std::string();
}

}  // namespace

std::vector<SystemInterface> interfacesFromAdapterList(const IP_ADAPTER_ADDRESSES* first) {
  std::vector<SystemInterface> interfaces;
  for (const IP_ADAPTER_ADDRESSES* adapter = first; adapter != nullptr; adapter = adapter->Next) {
    SystemInterface adapterEntry;
    adapterEntry.name = adapterName(*adapter);
    adapterEntry.isUp = adapter->OperStatus == IfOperStatusUp;
    adapterEntry.isLoopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
         unicast != nullptr; unicast = unicast->Next) {
      // A unicast entry without a sockaddr still takes a slot, as nullopt, so positions match the
      // adapter's list.
      adapterEntry.addresses.push_back(unicast->Address.lpSockaddr != nullptr
                                           ? ipFromSockaddr(unicast->Address.lpSockaddr)
                                           : std::nullopt);
    }
    std::vector<std::string> dns;
    for (const IP_ADAPTER_DNS_SERVER_ADDRESS* server = adapter->FirstDnsServerAddress;
         server != nullptr; server = server->Next) {
      // DNS servers without a sockaddr, or that ipFromSockaddr cannot read, are dropped rather
      // than kept as nullopt.
      if (server->Address.lpSockaddr == nullptr) continue;
      if (std::optional<IPAddress> ip = ipFromSockaddr(server->Address.lpSockaddr)) {
        dns.push_back(ipText(*ip));
      }
    }
    // Set even when empty, so buildInterfacesInfo uses this adapter's own list and never the
    // shared nameservers.
    adapterEntry.nameservers = std::move(dns);
    interfaces.push_back(std::move(adapterEntry));
  }
  return interfaces;
}

}  // namespace netcheck
