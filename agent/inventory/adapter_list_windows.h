#pragma once

// The inventory's view of the adapter list GetAdaptersAddresses returns.

// winsock2.h must come before the headers that use it.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "inventory/system_access.h"

namespace netcheck {

// One entry per adapter, in the list's order: its friendly name in UTF-8
// ("以太网", "WLAN"), up when its operational status is up, loopback when it
// is the software loopback, its unicast addresses in the list's order and its
// own DNS servers, in order, as its nameservers.
std::vector<SystemInterface> interfacesFromAdapterList(const IP_ADAPTER_ADDRESSES* first);

}  // namespace netcheck
