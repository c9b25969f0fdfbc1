#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// Writes all of `text` to standard output at once (no buffering).
void writeOut(std::string_view text);

// Reads up to and including the first line feed, or to the end of input.
// A read error ends the line; what was read is kept.
std::string readLine(int fd);

}  // namespace netcheck
