#pragma once

#include <optional>
#include <string_view>

#include "common/ip_address.h"

namespace netcheck::server {

// A network in CIDR form. An IPv4 prefix holds an IPv4 address and the IPv4
// form of an IPv4-mapped IPv6 address.
struct IPPrefix {
  IPAddress network;
  int length = 0;  // 0..32 for IPv4, 0..128 for IPv6

  bool contains(const IPAddress& address) const;
  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
};

// "ADDR/LEN" with the host bits zero; `why` (if given) says what is wrong.
std::optional<IPPrefix> parsePrefix(std::string_view text, std::string* why = nullptr);

}  // namespace netcheck::server
