#pragma once

// Internal to the DNS probe: carries c-ares types.

#include <ares.h>
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <optional>
#include <string_view>

#include "common/ip_address.h"
#include "dnsprobe/reply_screen.h"

namespace netcheck {

// The one name server every query goes to: its address, port 53, over UDP.
struct NameServerTarget {
  IPAddress ip;
  sockaddr_storage address{};
  socklen_t length = 0;
};

// `dnsServer` (an IPv4 or IPv6 address text) at port 53; empty when it is not an address.
std::optional<NameServerTarget> nameServerTarget(std::string_view dnsServer);

// What the channel's socket hooks work with.
struct PinnedSockets {
  NameServerTarget target;
  ReplyScreen replies;  // every query sent, every datagram received
};

// Makes `channel` open only UDP sockets and connect each of them to
// `sockets.target`, whatever address c-ares asks for, and pass what they
// send and receive through `sockets.replies`. `sockets` must outlive the
// channel. Returns c-ares' status.
int pinSocketsToTarget(ares_channel channel, PinnedSockets& sockets);

}  // namespace netcheck
