#pragma once

// The few operating system calls the inventory needs; one implementation per
// platform, chosen by the build.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_address.h"
#include "inventory/interface_selection.h"

namespace netcheck {

// The system's interfaces in the order it lists them, each with its addresses
// in the system's order; nullopt when the listing fails.
std::optional<std::vector<SystemInterface>> listSystemInterfaces();

// The local address the system picks for a UDP socket connected to
// `destination` port `port` (connecting sends nothing); nullopt without a route.
std::optional<IPAddress> localAddressToward(const IPAddress& destination, std::uint16_t port);

// The whole content of the file at `path`, or nullopt when it cannot be read.
std::optional<std::string> readWholeFile(const char* path);

// The first "dir/name" that is an executable regular file, for the absolute
// directories of the colon-separated `searchPath`; relative entries ("", ".",
// "bin") are never used.
std::optional<std::string> findProgram(std::string_view name, std::string_view searchPath);

// Runs `programPath` directly with `arguments` (argv[0] included) and this
// process's environment, stdin from /dev/null, stderr read and dropped, and
// waits for it. Its whole stdout when it exits with status 0; nullopt when it
// cannot start, exits with another status or is ended by a signal.
std::optional<std::string> captureProgramOutput(const std::string& programPath,
                                                const std::vector<std::string>& arguments);

}  // namespace netcheck
