#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// Appends `text` as a quoted JSON string: HTML-safe escapes for < > &,
// U+2028 and U+2029 escaped, one \ufffd for each byte that is not part of
// well-formed UTF-8; everything else as it is.
void appendJSONString(std::string& out, std::string_view text);

}  // namespace netcheck
