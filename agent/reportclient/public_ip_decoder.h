#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

// The text of the member "ip" (letter case ignored, the last one wins) of the
// first JSON value in `body`; white space before the value and anything after
// it are ignored. A top-level null, a null member or no member gives "";
// a value that is not JSON, an "ip" member that is neither a string nor null,
// or a top level that is neither an object nor null gives nullopt.
std::optional<std::string> decodePublicIP(std::string_view body);

}  // namespace netcheck
