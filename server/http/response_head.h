#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace netcheck::server {

// Appends an HTTP/1.1 response's status line and header block, as Beast's
// serializer writes them: "HTTP/1.1 200 OK", the given headers in order,
// "Connection: close" unless the connection stays open, then
// "Content-Length" (none on a 304), then the empty line. The body follows it as it is.
void appendResponseHead(std::string& out, int status,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        bool keepAlive, std::uint64_t contentLength);

}  // namespace netcheck::server
