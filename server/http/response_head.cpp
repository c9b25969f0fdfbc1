// A whole reply is written from one buffer made here, rather than through
// Beast's serializer, whose buffer sequences cost more to walk than the
// reply of /api/ip costs to make.

#include "http/response_head.h"

#include <ostream>  // wanted by Beast's status header
#include <boost/beast/http/status.hpp>
#include <charconv>

namespace netcheck::server {

void appendResponseHead(std::string& out, int status,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        bool keepAlive, std::uint64_t contentLength) {
  namespace http = boost::beast::http;
  char number[24];
  out += "HTTP/1.1 ";
  out.append(number, std::to_chars(number, number + sizeof number, status).ptr);
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(status));
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!keepAlive) out += "Connection: close\r\n";
  // A 304 has no body, and a Content-Length there would have to be the
  // length of the body it stands for.
  if (status != 304) {
    out += "Content-Length: ";
    out.append(number, std::to_chars(number, number + sizeof number, contentLength).ptr);
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace netcheck::server
