// The carrier prefix table parser: any text gives a table or one error line
// naming the source and a line; a table's lookup agrees with a scan of its
// prefixes for every network it holds and its neighbours.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rules/carrier_table.h"

namespace {

std::string_view scanLongest(const netcheck::server::CarrierTable& table,
                             const netcheck::IPAddress& address) {
  int best = -1;
  std::string_view carrier = netcheck::server::kUnknownCarrier;
  for (const auto& entry : table.prefixes()) {
    // An IPv4 network written as mapped IPv6 counts 96 bits more.
    int length = entry.prefix.length;
    if (entry.prefix.network.isV6 && netcheck::ipv4Form(entry.prefix.network)) length -= 96;
    if (entry.prefix.contains(address) && length > best) {
      best = length;
      carrier = entry.carrier;
    }
  }
  return carrier;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto result = netcheck::server::CarrierTable::parse(input, "fuzz.csv");
  if (auto* error = std::get_if<std::string>(&result)) {
    if (!error->starts_with("fuzz.csv:") || error->find('\n') != std::string::npos) std::abort();
    return 0;
  }
  const auto& table = std::get<netcheck::server::CarrierTable>(result);
  for (const auto& entry : table.prefixes()) {
    netcheck::IPAddress probes[3] = {entry.prefix.network, entry.prefix.network,
                                     entry.prefix.network};
    probes[1].bytes[entry.prefix.network.isV6 ? 15 : 3] ^= 1;
    probes[2].bytes[0] ^= 0x80;
    if (table.lookup(entry.prefix.network) == netcheck::server::kUnknownCarrier) std::abort();
    for (const auto& probe : probes) {
      if (table.lookup(probe) != scanLongest(table, probe)) std::abort();
    }
  }
  return 0;
}
