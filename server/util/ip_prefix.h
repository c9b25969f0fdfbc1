#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/ip_address.h"

namespace netcheck::server {

// A network in CIDR form. An address with an IPv4 form (an IPv4-mapped IPv6
// address) counts as that IPv4 address, and an IPv6 prefix inside
// ::ffff:0:0/96 as the IPv4 prefix it maps; so an IPv4 prefix holds both
// forms of its addresses, and ::/0 holds no IPv4 address.
struct IPPrefix {
  IPAddress network;
  int length = 0;  // 0..32 for IPv4, 0..128 for IPv6

  bool contains(const IPAddress& address) const;
  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
};

// "ADDR/LEN" with the host bits zero; `why` (if given) says what is wrong.
std::optional<IPPrefix> parsePrefix(std::string_view text, std::string* why = nullptr);

// "ADDR/LEN", the address as ipText writes it except that an IPv6 network
// inside ::ffff:0:0/96 keeps its "::ffff:" (its length counts 128 bits).
std::string prefixText(const IPPrefix& prefix);

}  // namespace netcheck::server
