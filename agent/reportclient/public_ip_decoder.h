#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

// The text of the member "ip" (letter case ignored, the last one wins) of the
// first JSON value in `body`; white space before the value and anything after
// it are ignored. In that text, bytes that are not well-formed UTF-8 and
// unpaired surrogate escapes become U+FFFD. Other members are checked for
// syntax only, so a number of any size, any bytes or any escape there is
// fine. A top-level null, a null member or no member gives ""; a value that
// is not JSON, an "ip" member that is neither a string nor null, or a top
// level that is neither an object nor null gives nullopt.
std::optional<std::string> decodePublicIP(std::string_view body);

}  // namespace netcheck
