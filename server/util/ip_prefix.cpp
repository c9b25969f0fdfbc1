/*
 * Parses, tests and prints CIDR prefixes. parsePrefix accepts only an address, a length in range
 * without leading zeros, and zero host bits; on rejection it writes a reason into the optional
 * `why`. contains compares leading bits and routes IPv4-mapped addresses through their IPv4 form.
 * prefixText writes a prefix back in a form parsePrefix accepts.
 */
#include "util/ip_prefix.h"

#include <array>
#include <cstdint>
#include <string>

namespace netcheck::server {
namespace {

// Whether the first `length` bits of `a` and `b` agree.
bool leadingBitsEqual(const std::uint8_t* a, const std::uint8_t* b, int length) {
  // For length 20, two whole bytes are compared, then the top 4 bits of byte 2 under mask 0xf0.
  int whole = length / 8;
  for (int i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  int rest = length % 8;
  if (rest == 0) return true;
  // The shift happens in int (0xff << 4 is 0xff0), and the cast keeps the low byte, 0xf0.
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool hostBitsZero(const IPAddress& network, int length) {
  int size = network.isV6 ? 16 : 4;
  // Bits are numbered from the most significant bit of byte 0, so bit 9 is 0x40 of byte 1.
  for (int bit = length; bit < size * 8; ++bit) {
    if (network.bytes[bit / 8] & (0x80 >> (bit % 8))) return false;
  }
  return true;
}

void setWhy(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

}  // namespace

bool IPPrefix::contains(const IPAddress& address) const {
  auto v4 = ipv4Form(address);
  // An IPv4 prefix matches plain and mapped IPv4 addresses alike, comparing the four IPv4 bytes.
  if (!network.isV6) return v4 && leadingBitsEqual(v4->data(), network.bytes.data(), length);
  if (!v4) return leadingBitsEqual(address.bytes.data(), network.bytes.data(), length);
  // An IPv4 address meets only IPv6 prefixes inside ::ffff:0:0/96.
  auto mapped = ipv4Form(network);
  return mapped && length >= 96 && leadingBitsEqual(v4->data(), mapped->data(), length - 96);
}

std::optional<IPPrefix> parsePrefix(std::string_view text, std::string* why) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    setWhy(why, "no /LENGTH");
    return std::nullopt;
  }
  auto address = parseIP(text.substr(0, slash));
  if (!address) {
    setWhy(why, "not an IPv4 or IPv6 address before the /");
    return std::nullopt;
  }
  std::string_view digits = text.substr(slash + 1);
  int maxLength = address->isV6 ? 128 : 32;
  // The length has one to three digits with no leading zero unless it is just "0": "08" fails, "0"
  // passes. Three digits cannot overflow the sum below.
  bool wellFormed =
      !digits.empty() && digits.size() <= 3 && (digits.size() == 1 || digits[0] != '0');
  int length = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') wellFormed = false;
    length = length * 10 + (c - '0');
  }
  if (!wellFormed || length > maxLength) {
    setWhy(why, "the length after the / must be 0 to " + std::to_string(maxLength));
    return std::nullopt;
  }
  if (!hostBitsZero(*address, length)) {
    IPPrefix zeroed{*address, length};
    int size = address->isV6 ? 16 : 4;
    for (int bit = length; bit < size * 8; ++bit) {
      zeroed.network.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
    }
    setWhy(why, "host bits set (the network is " + prefixText(zeroed) + ")");
    return std::nullopt;
  }
  return IPPrefix{*address, length};
}

std::string prefixText(const IPPrefix& prefix) {
  std::string address = ipText(prefix.network);
  if (prefix.network.isV6 && ipv4Form(prefix.network)) address = "::ffff:" + address;
  return address + "/" + std::to_string(prefix.length);
}

}  // namespace netcheck::server
