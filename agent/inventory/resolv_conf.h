#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// The nameserver texts of a resolver configuration, in file order and as
// written; a line counts only when it is "nameserver " followed by an address
// that parseIP accepts (white space around both trimmed).
std::vector<std::string> parseResolvConf(std::string_view content);

}  // namespace netcheck
