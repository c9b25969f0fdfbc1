#pragma once

// Internal to the DNS probe: carries c-ares types.

#include <ares.h>
#include <sys/socket.h>

#include <optional>
#include <string_view>

#include "common/ip_address.h"

namespace netcheck {

// The one name server every query goes to: its address, port 53, over UDP.
struct NameServerTarget {
  IPAddress ip;
  sockaddr_storage address{};
  socklen_t length = 0;
};

// `dnsServer` (an IPv4 or IPv6 address text) at port 53; empty when it is not an address.
std::optional<NameServerTarget> nameServerTarget(std::string_view dnsServer);

// Makes `channel` open only UDP sockets and connect each of them to `target`,
// whatever address c-ares asks for. `target` must outlive the channel.
// Returns c-ares' status.
int pinSocketsToTarget(ares_channel channel, const NameServerTarget& target);

}  // namespace netcheck
