#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/ip_address.h"

namespace netcheck::server {

// Well-known public resolvers by address: ADDR,NAME lines ("223.5.5.5,阿里 DNS"),
// '#' comments and blank lines ignored, an IPv4-mapped IPv6 address taken as IPv4.
class ResolverTable {
 public:
  // Parses the table text; on an error returns "NAME:LINE: what is wrong".
  static std::variant<ResolverTable, std::string> parse(std::string_view text,
                                                        std::string_view sourceName);
  // Reads and parses a file; an unreadable file is an error too ("PATH: why").
  static std::variant<ResolverTable, std::string> load(const std::string& path);

  // The name given for `address`, if any.
  std::optional<std::string_view> lookup(const IPAddress& address) const;

  std::size_t size() const { return names_.size(); }

 private:
  std::map<std::string, std::string> names_;  // by canonical address text
};

}  // namespace netcheck::server
