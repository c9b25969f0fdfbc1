#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/ip_address.h"
#include "util/ip_prefix.h"

namespace netcheck::server {

// True when `address` is inside one of `trustedProxies`.
bool isTrustedProxy(const IPAddress& address, const std::vector<IPPrefix>& trustedProxies);

// The client address of a request from `peer`. Only when `peer` is inside
// one of `trustedProxies` is `forwardedFor` (the X-Forwarded-For value, every
// such header joined by ",") believed: the client is then its rightmost
// address that is not itself trusted, or its leftmost when all are. Walking
// from the right, an element that is not an address stops the walk: the last
// address walked (the peer when none) is then the client.
IPAddress clientAddress(const IPAddress& peer, std::optional<std::string_view> forwardedFor,
                        const std::vector<IPPrefix>& trustedProxies);

}  // namespace netcheck::server
