/*
 * Labels a nameserver address by checking, in order, the resolver table, the inside ranges and the
 * carrier table.
 */
#include "rules/nameserver_label.h"

#include "util/ip_prefix.h"

namespace netcheck::server {

bool isInsideAddress(const IPAddress& address) {
  static const IPPrefix kInside[] = {
      {IPAddress::v4({10, 0, 0, 0}), 8},     {IPAddress::v4({172, 16, 0, 0}), 12},
      {IPAddress::v4({192, 168, 0, 0}), 16}, {IPAddress::v4({100, 64, 0, 0}), 10},
      {IPAddress::v4({169, 254, 0, 0}), 16}, {IPAddress::v6({0xfe, 0x80}), 10},
      {IPAddress::v6({0xfc}), 7},
  };
  for (const IPPrefix& prefix : kInside) {
    if (prefix.contains(address)) return true;
  }
  return false;
}

NameserverLabel nameserverLabel(std::string_view addressText, const CarrierTable& carriers,
                                const ResolverTable& resolvers) {
  using Kind = NameserverLabel::Kind;
  auto address = parseIP(addressText);
  if (!address) return {Kind::kUnknown, std::string(kUnknownCarrier)};
  // The resolver table goes first, so a listed resolver keeps its name even where the carrier
  // table also covers it. An inside address is never looked up as a carrier.
  if (auto name = resolvers.lookup(*address)) return {Kind::kResolver, std::string(*name)};
  if (isInsideAddress(*address)) return {Kind::kPrivate, std::string(kPrivateNameserver)};
  std::string_view carrier = carriers.lookup(*address);
  // A carrier table miss gives kUnknown, not kCarrier with "未知".
  if (carrier == kUnknownCarrier) return {Kind::kUnknown, std::string(kUnknownCarrier)};
  return {Kind::kCarrier, std::string(carrier)};
}

}  // namespace netcheck::server
