// Platforms whose trust store is the CA file or directory libcurl reads itself (Linux): nothing
// to add to it.
#include "reportclient/system_trust_roots.h"

namespace netcheck {

std::optional<std::vector<std::string>> systemTrustedRoots() { return std::nullopt; }

}  // namespace netcheck
