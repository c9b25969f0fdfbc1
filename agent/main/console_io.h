#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// Writes all of `text` to standard output at once (no buffering).
void writeOut(std::string_view text);

// Reads standard input up to and including the first line feed, or to the
// end of input. A read error ends the line; what was read is kept.
std::string readLine();

#if defined(_WIN32)
// When the program is alone in its console (a double click opened it, and it
// closes with the program), asks for Enter before the report disappears.
void waitForEnterInOwnWindow();
#endif

}  // namespace netcheck
