#pragma once

// What the carrier table and the resolver table share: reading the file and
// walking its lines.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck::server {

// Reads the file at `path` into `text`, refusing one of more than `maxBytes`;
// the failure as "PATH: why", or nothing.
std::optional<std::string> readTableFile(const std::string& path, std::size_t maxBytes,
                                         std::string& text);

// `s` without blanks and tabs at either end.
std::string_view trimBlanks(std::string_view s);

// Calls `onLine` with each line that holds data, trimmed, and its number:
// a leading byte order mark, CR before LF, empty lines and '#' comments are
// skipped. Stops at the first line that is not UTF-8 or that `onLine` finds
// fault with, and gives that as "SOURCE:LINE: what".
std::optional<std::string> forEachTableLine(
    std::string_view text, std::string_view sourceName,
    const std::function<std::optional<std::string>(std::string_view line, int lineNumber)>& onLine);

}  // namespace netcheck::server
