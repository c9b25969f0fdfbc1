// The public-address reply decoder: any bytes, no crash; a decoded value is
// well-formed UTF-8 and at most three bytes (one U+FFFD) per input byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reportclient/public_ip_decoder.h"

namespace {

// Judges UTF-8 apart from the decoder. The lead byte gives a length, every trailing byte must be
// 10xxxxxx, and for four leads the first trailing byte is narrowed further.
bool wellFormedUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto lead = static_cast<std::uint8_t>(s[i]);
    // Refuses 0x80 to 0xC1, which are continuation bytes or overlong two-byte starts, and 0xF5 up,
    // which start values above U+10FFFF or are no lead at all.
    std::size_t length = lead < 0x80   ? 1
                         : lead < 0xC2 ? 0
                         : lead < 0xE0 ? 2
                         : lead < 0xF0 ? 3
                         : lead < 0xF5 ? 4
                                       : 0;
    if (length == 0 || i + length > s.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<std::uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    // E0 with a second byte below A0 is overlong, and ED above 9F encodes a surrogate. Likewise,
    // F0 below 90 is overlong and F4 above 8F exceeds U+10FFFF.
    if (length == 3) {
      unsigned second = static_cast<std::uint8_t>(s[i + 1]);
      if (lead == 0xE0 && second < 0xA0) return false;
      if (lead == 0xED && second > 0x9F) return false;
    }
    if (length == 4) {
      unsigned second = static_cast<std::uint8_t>(s[i + 1]);
      if (lead == 0xF0 && second < 0x90) return false;
      if (lead == 0xF4 && second > 0x8F) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto ip = netcheck::decodePublicIP(body);
  if (!ip) return 0;
  // Each input byte may become at most one three-byte U+FFFD, so 10 bytes decode to at most 30.
  if (ip->size() > 3 * body.size()) std::abort();
  if (!wellFormedUTF8(*ip)) std::abort();
  return 0;
}
