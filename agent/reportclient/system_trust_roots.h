#pragma once

#include <optional>
#include <string>
#include <vector>

namespace netcheck {

// The certificates (DER) that the system's trust settings make trust anchors for the user running
// the program, beyond the CA file libcurl reads by itself (on macOS the Keychain's roots). Nullopt
// where the platform keeps no such settings, or when they cannot be read: the file alone serves.
std::optional<std::vector<std::string>> systemTrustedRoots();

}  // namespace netcheck
