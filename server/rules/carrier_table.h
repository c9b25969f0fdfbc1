#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/ip_address.h"
#include "rules/vocabulary.h"
#include "util/ip_prefix.h"

namespace netcheck::server {

// One line of the carrier prefix table.
struct CarrierPrefix {
  IPPrefix prefix;
  std::string carrier;  // "移动", "电信", "联通" or "教育网"
  int line = 0;         // 1-based line in the file it came from
};

// The carrier prefix table: PREFIX,CARRIER lines, longest match wins, an
// IPv4-mapped IPv6 address looked up as IPv4.
class CarrierTable {
 public:
  CarrierTable();  // the empty table: every address is "未知"
  ~CarrierTable();
  CarrierTable(CarrierTable&&) noexcept;
  CarrierTable& operator=(CarrierTable&&) noexcept;

  // Parses the table text; on an error returns "NAME:LINE: what is wrong",
  // `sourceName` being the file name as the operator gave it.
  static std::variant<CarrierTable, std::string> parse(std::string_view text,
                                                       std::string_view sourceName);
  // Reads and parses a file; an unreadable file is an error too ("PATH: why").
  static std::variant<CarrierTable, std::string> load(const std::string& path);

  // The carrier of the longest prefix holding `address`, else "未知".
  std::string_view lookup(const IPAddress& address) const;
  // The same for an address text; "未知" when it is not an address.
  std::string_view lookup(std::string_view addressText) const;

  // Every prefix in file order (for the BIND views).
  const std::vector<CarrierPrefix>& prefixes() const;

 private:
  struct Index;
  std::vector<CarrierPrefix> prefixes_;
  std::unique_ptr<Index> index_;
};

}  // namespace netcheck::server
