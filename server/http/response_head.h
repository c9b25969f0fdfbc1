#pragma once

#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace netcheck::server {

// What of the request and the connection decides how a reply is framed.
struct ReplyFraming {
  unsigned version = 11;  // the request's HTTP version: 10 or 11
  bool keepAlive = true;  // the connection stays open for another request
  bool toHead = false;    // a reply to HEAD: the head alone, with the length a GET would get
};

// The framing `request` asks for: its version (HTTP/1.1 for any later
// 1.x), kept open as its Connection and version say, and whether it is
// HEAD. Only what was read of it counts: a request line cut short is
// answered as HTTP/1.1.
ReplyFraming replyFramingFor(const boost::beast::http::request_header<>& request);

// The framing of a request whose header could not be read whole (too
// large, malformed), from the bytes that came: HEAD or not and the version
// as its request line says, as far as it came; never kept open.
ReplyFraming replyFramingForRequestLine(std::string_view received);

// `text` with each CR, LF and NUL as a space: what a header's name or
// value is sent as.
std::string headerText(std::string_view text);

// Appends a response's status line and header block as Beast's serializer
// writes them, as nginx frames them for an HTTP/1.0 client: the status
// line in the request's version, "Date" (when given), the given headers in
// order, then "Connection" ("close" unless the connection stays open; for
// HTTP/1.0, "keep-alive" when it does), then "Content-Length" (none on a
// 304), then the
// empty line. A CR, LF or NUL in a header's name or value is sent as a
// space, so that no header can end the block or add one of its own.
void appendResponseHead(std::string& out, int status,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const ReplyFraming& framing, std::uint64_t contentLength,
                        std::string_view date);

// The head as above, then the body unless the reply is to HEAD.
void appendResponse(std::string& out, int status,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    std::string_view body, const ReplyFraming& framing, std::string_view date);

}  // namespace netcheck::server
