// The address rules: the text of a parsed address is stable and parses back
// to the same address (a mapped address comes back as its IPv4 form).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/ip_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = netcheck::parseIP(input);
  if (!parsed) return 0;
  std::string text = netcheck::ipText(*parsed);
  auto again = netcheck::parseIP(text);
  if (!again) std::abort();
  if (netcheck::ipText(*again) != text) std::abort();
  auto v4 = netcheck::ipv4Form(*parsed);
  if (v4 ? netcheck::ipv4Form(*again) != v4 : !(*again == *parsed)) std::abort();
  return 0;
}
