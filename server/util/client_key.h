#pragma once

#include <cstdint>

#include "common/ip_address.h"

namespace netcheck::server {

// What the limiters count a client by: an IPv4 address (also IPv4-mapped)
// whole, an IPv6 address by its /64, since one site is given a /64 and can
// pick any address inside it.
struct ClientKey {
  std::uint64_t high = 0;  // the /64 of IPv6; for IPv4, a marker no /64 uses alone
  std::uint64_t low = 0;   // the IPv4 address; 0 for IPv6
  friend bool operator==(const ClientKey&, const ClientKey&) = default;
};

ClientKey clientKeyOf(const IPAddress& address);

}  // namespace netcheck::server
