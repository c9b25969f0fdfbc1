// A whole reply is written from one buffer made here, rather than through
// Beast's serializer, whose buffer sequences cost more to walk than the
// reply of /api/ip costs to make.

#include "http/response_head.h"

#include <ostream>  // wanted by Beast's status header
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>

namespace netcheck::server {
namespace {

void appendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

}  // namespace

ReplyFraming replyFramingFor(const boost::beast::http::request_header<>& request) {
  ReplyFraming framing;
  framing.version = request.version() >= 11 ? 11 : 10;
  // As Beast's message::keep_alive, which a bare header lacks.
  auto connection = request.find(boost::beast::http::field::connection);
  if (connection == request.end()) {
    framing.keepAlive = framing.version >= 11;
  } else {
    boost::beast::http::token_list tokens{connection->value()};
    framing.keepAlive =
        framing.version >= 11 ? !tokens.exists("close") : tokens.exists("keep-alive");
  }
  framing.toHead = request.method() == boost::beast::http::verb::head;
  return framing;
}

ReplyFraming replyFramingForRequestLine(std::string_view received) {
  ReplyFraming framing;
  framing.keepAlive = false;
  std::string_view line = received.substr(0, received.find("\r\n"));
  framing.toHead = line.substr(0, 5) == "HEAD ";
  constexpr std::string_view kHttp10 = " HTTP/1.0";
  if (line.size() >= kHttp10.size() && line.substr(line.size() - kHttp10.size()) == kHttp10) {
    framing.version = 10;
  }
  return framing;
}

std::string headerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendFieldValue(out, text);
  return out;
}

void appendResponseHead(std::string& out, int status,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const ReplyFraming& framing, std::uint64_t contentLength,
                        std::string_view date) {
  namespace http = boost::beast::http;
  char number[24];
  const bool http10 = framing.version < 11;
  out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out.append(number, std::to_chars(number, number + sizeof number, status).ptr);
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(status));
  out += "\r\n";
  if (!date.empty()) {
    out += "Date: ";
    out += date;
    out += "\r\n";
  }
  for (const auto& [name, value] : headers) {
    appendFieldValue(out, name);
    out += ": ";
    appendFieldValue(out, value);
    out += "\r\n";
  }
  if (!framing.keepAlive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  // A 304 has no body, and a Content-Length there would have to be the
  // length of the body it stands for.
  if (status != 304) {
    out += "Content-Length: ";
    out.append(number, std::to_chars(number, number + sizeof number, contentLength).ptr);
    out += "\r\n";
  }
  out += "\r\n";
}

void appendResponse(std::string& out, int status,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    std::string_view body, const ReplyFraming& framing, std::string_view date) {
  appendResponseHead(out, status, headers, framing, body.size(), date);
  if (!framing.toHead) out += body;
}

}  // namespace netcheck::server
