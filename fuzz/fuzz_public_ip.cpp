// The public-address reply decoder: any bytes, no crash; a decoded value is
// a member's string, so it is never longer than the body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "reportclient/public_ip_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto ip = netcheck::decodePublicIP(body);
  if (ip && ip->size() > body.size()) std::abort();
  return 0;
}
