#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// The items joined by `separator`.
std::string joinTexts(const std::vector<std::string>& items, std::string_view separator);

}  // namespace netcheck
