#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace netcheck {

// An IPv4 address (4 bytes) or an IPv6 address (16 bytes).
struct IPAddress {
  bool isV6 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address uses the first 4

  static IPAddress v4(const std::array<std::uint8_t, 4>& b);
  static IPAddress v6(const std::array<std::uint8_t, 16>& b);
  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// Dotted decimal without leading zeros, or any standard IPv6 text form
// (a dotted IPv4 tail allowed, no zone suffix); nothing else.
std::optional<IPAddress> parseIP(std::string_view text);

// The 4 bytes of an IPv4 address or of an IPv4-mapped IPv6 address.
std::optional<std::array<std::uint8_t, 4>> ipv4Form(const IPAddress& address);

// Dotted decimal when the address has an IPv4 form, otherwise RFC 5952
// (never with a dotted tail).
std::string ipText(const IPAddress& address);

// 127.0.0.0/8 (also IPv4-mapped) and ::1.
bool isLoopback(const IPAddress& address);

// The address inside an AF_INET or AF_INET6 socket address; empty for others.
std::optional<IPAddress> ipFromSockaddr(const sockaddr* address);

// Fills `out` with the AF_INET or AF_INET6 socket address of `address` and
// `port`; returns its length.
unsigned socketAddressFor(const IPAddress& address, std::uint16_t port, sockaddr_storage& out);

}  // namespace netcheck
