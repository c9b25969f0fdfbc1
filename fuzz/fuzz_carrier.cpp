// The carrier classifier: any text gets one of the five labels, and an
// answer inside 198.18.0.0/15 is always China Mobile's.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/ip_address.h"
#include "dnsprobe/dnsprobe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string label = netcheck::getIPISP(text);
  if (label != "移动" && label != "电信" && label != "联通" && label != "教育网" &&
      label != "未知") {
    std::abort();
  }
  auto parsed = netcheck::parseIP(text);
  auto v4 = parsed ? netcheck::ipv4Form(*parsed) : std::nullopt;
  if (v4 && (*v4)[0] == 198 && ((*v4)[1] & 0xFE) == 18 && label != "移动") std::abort();
  return 0;
}
