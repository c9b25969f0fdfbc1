#include "util/client_key.h"

namespace netcheck::server {

ClientKey clientKeyOf(const IPAddress& address) {
  ClientKey key;
  if (auto v4 = ipv4Form(address)) {
    // ::ffff:0:0/96 holds every IPv4 address; its /64 is all zero, which
    // an IPv6 key can only be together with low == 0.
    key.high = 0;
    key.low = (std::uint64_t{1} << 32) | (std::uint64_t{(*v4)[0]} << 24) |
              (std::uint64_t{(*v4)[1]} << 16) | (std::uint64_t{(*v4)[2]} << 8) | (*v4)[3];
    return key;
  }
  for (int i = 0; i < 8; ++i) key.high = (key.high << 8) | address.bytes[i];
  return key;
}

}  // namespace netcheck::server
