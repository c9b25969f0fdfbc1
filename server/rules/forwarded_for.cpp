/*
 * Picks a request's client address from X-Forwarded-For when the peer is a trusted proxy, walking
 * the list right to left past trusted addresses.
 */
#include "rules/forwarded_for.h"

#include <algorithm>

namespace netcheck::server {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool isTrustedProxy(const IPAddress& address, const std::vector<IPPrefix>& trustedProxies) {
  return std::any_of(trustedProxies.begin(), trustedProxies.end(),
                     [&](const IPPrefix& prefix) { return prefix.contains(address); });
}

IPAddress clientAddress(const IPAddress& peer, std::optional<std::string_view> forwardedFor,
                        const std::vector<IPPrefix>& trustedProxies) {
  if (!forwardedFor || !isTrustedProxy(peer, trustedProxies)) return peer;
  std::string_view rest = *forwardedFor;
  IPAddress client = peer;
  while (!rest.empty()) {
    // Each step takes the element after the last comma off the right of `rest`, blanks trimmed, so
    // "a, b" yields "b" and then "a".
    std::size_t comma = rest.rfind(',');
    std::string_view element =
        trimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    auto address = parseIP(element);
    // An element that is not an address ends the walk with the address before it, which is still a
    // trusted one or the peer.
    if (!address) return client;
    client = *address;
    if (!isTrustedProxy(client, trustedProxies)) return client;
  }
  return client;
}

}  // namespace netcheck::server
