#pragma once

#include <string_view>

namespace netcheck {

// Removes leading and trailing Unicode White_Space characters. A byte that is
// not part of valid UTF-8 is not white space and stops the trim.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace netcheck
