#pragma once

// The few operating system calls the inventory needs; one implementation per
// platform, chosen by the build.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_address.h"

namespace netcheck {

// One interface as the system lists it.
struct SystemInterface {
  std::string name;
  bool isUp = false;        // administrative up flag
  bool isLoopback = false;  // loopback flag
  // The interface's addresses in the system's order; nullopt stands for an
  // address of a kind that is not IP (a link-layer address, for instance).
  std::vector<std::optional<IPAddress>> addresses;
  // The interface's own nameservers where the system keeps them per
  // interface (Windows); nullopt where one resolver file serves them all.
  std::optional<std::vector<std::string>> nameservers = std::nullopt;
};

// The system's interfaces in the order it lists them, each with its addresses
// in the system's order; nullopt when the listing fails.
std::optional<std::vector<SystemInterface>> listSystemInterfaces();

// The local address the system picks for a UDP socket connected to
// `destination` port `port` (connecting sends nothing); nullopt without a route.
std::optional<IPAddress> localAddressToward(const IPAddress& destination, std::uint16_t port);

// The resolver file every interface shares (/etc/resolv.conf), or nullopt
// when it cannot be read or the system keeps none (Windows).
std::optional<std::string> readResolverFile();

// The whole content of the file at `path`, or nullopt when it cannot be read.
std::optional<std::string> readWholeFile(const char* path);

// Whether `path` names a regular file this process may execute.
bool isExecutableFile(const std::string& path);

// Runs `programPath` directly with `arguments` (argv[0] included) and this
// process's environment, stdin from /dev/null, stderr read and dropped, and
// waits for it. Its whole stdout when it exits with status 0; nullopt when it
// cannot start, exits with another status or is ended by a signal.
std::optional<std::string> captureProgramOutput(const std::string& programPath,
                                                const std::vector<std::string>& arguments);

}  // namespace netcheck
