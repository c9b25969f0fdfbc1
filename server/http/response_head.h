#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace netcheck::server {

// Appends an HTTP/1.1 response's status line and header block, as Beast's
// serializer writes them for an HTTP/1.1 request (an HTTP/1.0 request gets the
// same HTTP/1.1 head, not the one Beast would write for it):
// "HTTP/1.1 200 OK", the given headers in order,
// "Connection: close" unless the connection stays open, then
// "Content-Length", then the empty line. The body follows it as it is.
void appendResponseHead(std::string& out, int status,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        bool keepAlive, std::uint64_t contentLength);

}  // namespace netcheck::server
