#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "rules/carrier_table.h"

namespace netcheck::server {

// An authoritative server of the probe domain: its full name and one address.
struct BindNameServer {
  std::string host;     // full name, without the final dot, lower case
  std::string address;  // IPv4 or IPv6 address text
};

// What the views and zones are made of, besides the carrier table.
struct BindViewOptions {
  std::string domain;  // the probe domain, without the final dot, lower case
  std::vector<BindNameServer> nameServers;
  std::string zoneDirectory;              // absolute; named reads the zone files from there
  std::string otherAnswer = "192.0.2.1";  // IPv4 answer for clients outside every prefix
  std::uint32_t ttl = 300;
  std::uint32_t serial = 0;
};

// One file to write into the output directory.
struct BindFile {
  std::string name;  // file name inside the directory
  std::string content;
};

// The file the operator includes from named.conf.
inline constexpr const char* kBindConfigFile = "named.conf.netcheck";

// Checks the options; on a fault returns what is wrong, else the options
// with the names made canonical (lower case, no final dot).
std::variant<BindViewOptions, std::string> checkBindViewOptions(BindViewOptions options);

// The zone files, one per view, and last the configuration that holds an
// ACL and a view per carrier of `table` and a view for every other client.
// The same table and options always give the same bytes. `options` must have
// passed checkBindViewOptions.
std::vector<BindFile> makeBindFiles(const CarrierTable& table, const BindViewOptions& options);

}  // namespace netcheck::server
