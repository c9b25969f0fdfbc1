#pragma once

#include <string>
#include <string_view>

#include "rules/carrier_table.h"
#include "rules/resolver_table.h"

namespace netcheck::server {

// The label of a school's private forwarders and other inside addresses.
inline constexpr std::string_view kPrivateNameserver = "内网";

// What a nameserver address is, as the view labels it.
struct NameserverLabel {
  enum class Kind { kResolver, kPrivate, kCarrier, kUnknown };
  Kind kind = Kind::kUnknown;
  std::string text;  // "阿里 DNS", "内网", "电信", "未知"
};

// Private (10/8, 172.16/12, 192.168/16), shared (100.64.0.0/10), link-local
// (169.254/16, fe80::/10) and unique-local (fc00::/7) addresses: a school's
// own forwarders, never a carrier's resolver.
bool isInsideAddress(const IPAddress& address);

// The label of `addressText`: the resolver table's name for exactly that
// address, "内网" for an inside address, the carrier table's carrier, else
// "未知" (also for a text that is no address).
NameserverLabel nameserverLabel(std::string_view addressText, const CarrierTable& carriers,
                                const ResolverTable& resolvers);

}  // namespace netcheck::server
