/*
 * Parses IPv4 and IPv6 text into IPAddress, prints it back in canonical form, and converts between
 * IPAddress and socket addresses. parseIP picks the IPv4 or IPv6 parser by whether the text holds
 * a colon, and parseV6 reuses the IPv4 parser for a dotted tail. ipv4Form is the shared test for
 * IPv4-like addresses, so ipText and isLoopback both treat IPv4-mapped IPv6 addresses as IPv4.
 */
#include "common/ip_address.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <charconv>
#include <cstring>

namespace netcheck {
namespace {

// -1 for any non-hex character, which ends the group being read.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each part takes at most three digits, so "1234.0.0.0" stops after "123" and fails on the missing
// dot; "01" is rejected as a leading zero and "256" as out of range; trailing text such as
// "1.2.3.4." fails the final end check.
std::optional<std::array<std::uint8_t, 4>> parseDotted(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    int value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    std::size_t digits = pos - start;
    if (digits == 0 || value > 255) return std::nullopt;
    if (digits > 1 && text[start] == '0') return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parseV6(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  int groups = 0;       // 16-bit groups written so far
  int ellipsisAt = -1;  // group index where "::" stands
  std::size_t pos = 0;

  // A leading "::" records the ellipsis at group 0, and "::" alone is the all-zero address; a lone
  // leading colon is rejected.
  if (text.substr(0, 2) == "::") {
    ellipsisAt = 0;
    pos = 2;
    if (pos == text.size()) return out;
  } else if (!text.empty() && text[0] == ':') {
    return std::nullopt;
  }

  while (pos < text.size()) {
    if (groups == 8) return std::nullopt;
    std::size_t start = pos;
    int value = 0;
    // Reads up to five digits so that a five-digit group is seen and rejected below instead of
    // being split in two.
    while (pos < text.size() && hexValue(text[pos]) >= 0 && pos - start < 5) {
      value = value * 16 + hexValue(text[pos]);
      ++pos;
    }
    std::size_t digits = pos - start;
    // On a dot the digits just read are reparsed from `start` as an IPv4 address, which must run
    // to the end of the text; more than 6 groups leaves no room for the two it fills.
    if (pos < text.size() && text[pos] == '.') {
      // A dotted IPv4 tail fills the last two groups.
      if (groups > 6) return std::nullopt;
      auto tail = parseDotted(text.substr(start));
      if (!tail) return std::nullopt;
      std::memcpy(&out[groups * 2], tail->data(), 4);
      groups += 2;
      pos = text.size();
      break;
    }
    if (digits == 0 || digits > 4) return std::nullopt;
    out[groups * 2] = static_cast<std::uint8_t>(value >> 8);
    out[groups * 2 + 1] = static_cast<std::uint8_t>(value & 0xff);
    ++groups;
    if (pos == text.size()) break;
    if (text[pos] != ':') return std::nullopt;
    ++pos;
    // A second colon right after the separator is the ellipsis; it is recorded as the count of
    // groups before it, and a second "::" is rejected.
    if (pos < text.size() && text[pos] == ':') {
      if (ellipsisAt >= 0) return std::nullopt;
      ellipsisAt = groups;
      ++pos;
      if (pos == text.size()) break;
    } else if (pos == text.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }

  // Without "::" exactly eight groups are required.
  if (ellipsisAt < 0) {
    if (groups != 8) return std::nullopt;
    return out;
  }
  if (groups >= 8) return std::nullopt;  // "::" stands for at least one group
  // Moves the groups after the ellipsis to the end, last first so overlapping moves read before
  // they overwrite, then zeroes the gap. For example, "1::2" stores groups 1 and 2 at 0 and 1 with
  // ellipsisAt 1 and shift 6; group 1 moves to 7 and groups 1 to 6 are zeroed, giving
  // 1:0:0:0:0:0:0:2.
  int shift = 8 - groups;
  for (int g = groups - 1; g >= ellipsisAt; --g) {
    out[(g + shift) * 2] = out[g * 2];
    out[(g + shift) * 2 + 1] = out[g * 2 + 1];
  }
  for (int g = ellipsisAt; g < ellipsisAt + shift; ++g) {
    out[g * 2] = 0;
    out[g * 2 + 1] = 0;
  }
  return out;
}

}  // namespace

IPAddress IPAddress::v4(const std::array<std::uint8_t, 4>& b) {
  IPAddress a;
  std::memcpy(a.bytes.data(), b.data(), 4);
  return a;
}

IPAddress IPAddress::v6(const std::array<std::uint8_t, 16>& b) {
  IPAddress a;
  a.isV6 = true;
  a.bytes = b;
  return a;
}

std::optional<IPAddress> parseIP(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parseDotted(text);
    if (!v4) return std::nullopt;
    return IPAddress::v4(*v4);
  }
  auto v6 = parseV6(text);
  if (!v6) return std::nullopt;
  return IPAddress::v6(*v6);
}

std::optional<std::array<std::uint8_t, 4>> ipv4Form(const IPAddress& address) {
  std::array<std::uint8_t, 4> out{};
  if (!address.isV6) {
    std::memcpy(out.data(), address.bytes.data(), 4);
    return out;
  }
  // Only the IPv4-mapped form qualifies: ten zero bytes, then two 0xff bytes, then the four
  // address bytes.
  for (int i = 0; i < 10; ++i) {
    if (address.bytes[i] != 0) return std::nullopt;
  }
  if (address.bytes[10] != 0xff || address.bytes[11] != 0xff) return std::nullopt;
  std::memcpy(out.data(), address.bytes.data() + 12, 4);
  return out;
}

std::string ipText(const IPAddress& address) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (auto v4 = ipv4Form(address)) {
    // Holds the 15 characters of the longest dotted form; no terminator is needed because the
    // string is built from the pointer range.
    char dotted[16];  // "255.255.255.255"
    char* end = dotted;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *end++ = '.';
      end = std::to_chars(end, dotted + sizeof dotted, static_cast<unsigned>((*v4)[i])).ptr;
    }
    return std::string(dotted, end);
  }
  std::string text;

  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (address.bytes[g * 2] << 8) | address.bytes[g * 2 + 1];

  // The longest run of two or more zero groups, the first when tied.
  int bestStart = -1;
  // Starting at 1 with a strict comparison means a single zero group is never compressed and the
  // first of equal runs wins; e.g. 1:0:0:2:0:0:0:3 compresses groups 4 to 6 and prints 1:0:0:2::3.
  int bestLength = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > bestLength) {
      bestStart = start;
      bestLength = g - start;
    }
  }

  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      text += "::";
      // Skips the rest of the run; text now ends with ':', so the next group adds no separator.
      g += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    bool started = false;
    // Leading zero digits are dropped but the last digit is always written, so a zero group prints
    // "0" and 0x00a0 prints "a0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (groups[g] >> shift) & 0xf;
      if (digit == 0 && !started && shift > 0) continue;
      started = true;
      text += kHex[digit];
    }
  }
  return text;
}

bool isLoopback(const IPAddress& address) {
  // Any 127.x.x.x counts, mapped ones included; otherwise only ::1 matches.
  if (auto v4 = ipv4Form(address)) return (*v4)[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes == kLoopback6;
}

std::optional<IPAddress> ipFromSockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copies a full struct of the family's type, so `address` must point to at least that many
    // bytes; the address bytes are in network order and so match text order.
    std::memcpy(&in, address, sizeof in);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return IPAddress::v4(b);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return IPAddress::v6(b);
  }
  return std::nullopt;
}

unsigned socketAddressFor(const IPAddress& address, std::uint16_t port, sockaddr_storage& out) {
  // Zeroes the whole storage first, so unset fields such as the IPv6 scope id are 0; a v4-mapped
  // address stays AF_INET6.
  out = sockaddr_storage{};
  if (address.isV6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, address.bytes.data(), 16);
    std::memcpy(&out, &in6, sizeof in6);
    return sizeof in6;
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  std::memcpy(&in.sin_addr, address.bytes.data(), 4);
  std::memcpy(&out, &in, sizeof in);
  return sizeof in;
}

}  // namespace netcheck
