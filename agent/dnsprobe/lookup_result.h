#pragma once

// Internal to the DNS probe: statuses are c-ares'.

#include <ares.h>

#include <string>
#include <vector>

#include "common/ip_address.h"

namespace netcheck {

// How the lookup of one address family (the A or the AAAA query) ended.
struct FamilyLookup {
  bool finished = false;
  int status = ARES_SUCCESS;
  std::vector<IPAddress> ips;  // in the resolver's order; only when `status` is success
};

// The probe text for the two lookups. When either succeeded: its addresses,
// the IPv4 lookup's before the IPv6 lookup's, formatted. When both failed:
// "解析失败: " and c-ares' description of the IPv4 lookup's failure, or of
// the IPv6 lookup's when the IPv4 one only found no A record.
std::string probeResultOf(const FamilyLookup& ipv4, const FamilyLookup& ipv6);

}  // namespace netcheck
