/*
 * Maps one answer's address text to a carrier label. It checks, in order, whether the address lies
 * in the benchmark range (directly or through its IPv4 form), whether the text contains one of two
 * IPv6 hex groups, and whether it exactly matches one of a few fixed addresses; anything else is
 * 未知. The range is parsed once and matched bit by bit over its prefix.
 */
#include <array>
#include <cstdint>
#include <optional>

#include "common/ip_address.h"
#include "dnsprobe/dnsprobe.h"

namespace netcheck {
namespace {

// The range some carriers' resolvers answer from (RFC 2544 benchmark space).
constexpr std::string_view kFakeNet = "198.18.0.0/15";

struct IPv4Network {
  std::array<std::uint8_t, 4> base{};
  int prefixLength = 0;
};

// "a.b.c.d/n" with n from 0 to 32.
std::optional<IPv4Network> parseIPv4Network(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parseIP(text.substr(0, slash));
  if (!address || address->isV6) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  // Only one or two digits are accepted, so the value cannot overflow; "/032" and "/-1" are
  // rejected.
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  int prefixLength = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefixLength = prefixLength * 10 + (c - '0');
  }
  if (prefixLength > 32) return std::nullopt;
  return IPv4Network{*ipv4Form(*address), prefixLength};
}

// An IPv4 network holds an address only through the address's IPv4 form.
bool networkContains(const IPv4Network& network, const IPAddress& address) {
  auto v4 = ipv4Form(address);
  if (!v4) return false;
  for (int bit = 0; bit < network.prefixLength; ++bit) {
    int byte = bit / 8;
    int mask = 0x80 >> (bit % 8);
    if (((*v4)[byte] & mask) != (network.base[byte] & mask)) return false;
  }
  return true;
}

bool insideFakeNet(std::string_view ipStr) {
  auto parsed = parseIP(ipStr);
  if (!parsed) return false;
  // Parsed on the first call only; if parsing failed, the range check never matches.
  static const std::optional<IPv4Network> fakeNet = parseIPv4Network(kFakeNet);
  return fakeNet && networkContains(*fakeNet, *parsed);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string getIPISP(std::string_view ipStr) {
  if (insideFakeNet(ipStr)) return "移动";
  // 198.18 and 198.19 written as one hexadecimal group of an IPv6 text.
  if (contains(ipStr, "c612") || contains(ipStr, "c613")) return "移动";
  if (ipStr == "112.0.0.139") return "移动";
  if (ipStr == "218.0.0.189") return "电信";
  if (ipStr == "221.0.0.130") return "联通";
  if (ipStr == "166.111.0.61") return "教育网";
  return "未知";
}

}  // namespace netcheck
