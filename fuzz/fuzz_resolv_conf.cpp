// The resolver configuration reader: every nameserver it keeps is a parsable
// address written in the input, and no line yields more than one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/ip_address.h"
#include "inventory/resolv_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto servers = netcheck::parseResolvConf(input);
  std::size_t lines = 1;
  for (char c : input) lines += c == '\n';
  if (servers.size() > lines) std::abort();
  for (const std::string& server : servers) {
    if (!netcheck::parseIP(server)) std::abort();
    if (input.find(server) == std::string_view::npos) std::abort();
  }
  return 0;
}
