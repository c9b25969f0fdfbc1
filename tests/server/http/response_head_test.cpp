#include "http/response_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>

#include "http/header_checks.h"
#include "http/http_date.h"

namespace netcheck::testing {
namespace {

namespace http = boost::beast::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kDate = "Fri, 18 Dec 2026 00:45:06 GMT";

struct HeadCase {
  const char* name;
  std::string request;  // the request's head, without its empty line
  int status;
  Headers headers;
  std::string body;
  bool closes = false;       // the server ends the connection after this reply
  int refusedAtHeader = 0;   // the status the request's header alone is refused with
};

void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.name; }

http::request_header<> parsedRequest(const std::string& text) {
  http::request_parser<http::empty_body> parser;
  parser.eager(false);
  boost::beast::error_code ec;
  std::string whole = text + "\r\n";
  parser.put(boost::asio::buffer(whole), ec);
  EXPECT_FALSE(ec) << ec.message();
  return parser.get().base();
}

// The reply's bytes as Beast's serializer writes the same response to the
// same request; for an HTTP/1.0 connection that closes, with the
// "Connection: close" nginx adds where Beast leaves the field out.
std::string beastBytes(const HeadCase& c, const http::request_header<>& request) {
  unsigned version = request.version() >= 11 ? 11 : 10;
  bool keepAlive = !c.closes && !c.refusedAtHeader &&
                   http::request<http::empty_body>(request).keep_alive();
  http::response<http::empty_body> response(static_cast<http::status>(c.status), version);
  response.set(http::field::date, kDate);
  for (const auto& [name, value] : c.headers) response.insert(name, value);
  response.keep_alive(keepAlive);
  if (!keepAlive && version < 11) response.set(http::field::connection, "close");
  response.content_length(c.body.size());
  std::ostringstream out;
  out << response;
  // Never a body on HEAD: its length is the one a GET would get.
  if (request.method() != http::verb::head) out << c.body;
  return out.str();
}

class ResponseHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ResponseHeadTest, SameBytesAsBeastsSerializer) {
  const HeadCase& c = GetParam();
  http::request_header<> request = parsedRequest(c.request);
  EXPECT_EQ(server::headerRefusal(request), c.refusedAtHeader);
  server::ReplyFraming framing = server::replyFramingFor(request);
  if (c.closes || c.refusedAtHeader) framing.keepAlive = false;
  std::string ours = "kept";
  server::appendResponse(ours, c.status, c.headers, c.body, framing, kDate);
  EXPECT_EQ(ours, "kept" + beastBytes(c, request));
}

const Headers kText = {{"Content-Type", "text/plain; charset=utf-8"}};
const std::string kGet = "GET /api/ip HTTP/1.1\r\nHost: x\r\n";

// HEAD on each status the server answers with.
std::vector<HeadCase> headOnEveryStatus() {
  std::vector<HeadCase> cases;
  static const char* const kNames[] = {"Head200", "Head303", "Head400", "Head401", "Head403",
                                       "Head404", "Head405", "Head408", "Head413", "Head415",
                                       "Head429", "Head431", "Head500", "Head501", "Head503"};
  const int statuses[] = {200, 303, 400, 401, 403, 404, 405, 408,
                          413, 415, 429, 431, 500, 501, 503};
  for (std::size_t i = 0; i < std::size(statuses); ++i) {
    cases.push_back({kNames[i], "HEAD /api/ip HTTP/1.1\r\nHost: x\r\n", statuses[i], kText,
                     "one line of text"});
  }
  return cases;
}

std::vector<HeadCase> allCases() {
  std::vector<HeadCase> cases = {
      {"JsonKeptOpen", kGet, 200,
       {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
       R"({"ip":"127.0.0.1"})"},
      {"RefusalThatCloses", "POST /api/client_submit HTTP/1.1\r\nHost: x\r\n", 413, kText,
       "too large", true},
      {"NoHeadersNoBody", kGet, 404, {}, ""},
      {"BusyWithRetryAfter", kGet, 503, {{"Retry-After", "5"}}, "busy", true},
      {"RepeatedHeaderNames", kGet, 302,
       {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Location", "/admin/"}}, ""},
      {"UnknownStatus", kGet, 599, {}, "x"},
      {"ClientAsksToClose", "GET /api/ip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n", 200, {},
       "x"},
      {"Http10Closes", "GET /api/ip HTTP/1.0\r\n", 200, {}, R"({"ip":"127.0.0.1"})"},
      {"Http10KeepAlive", "GET /api/ip HTTP/1.0\r\nConnection: keep-alive\r\n", 200, {},
       R"({"ip":"127.0.0.1"})"},
      {"Http10KeepAliveRefused", "POST /api/client_submit HTTP/1.0\r\nConnection: Keep-Alive\r\n",
       413, kText, "too large", true},
      {"Http10HeadKeptOpen", "HEAD /api/ip HTTP/1.0\r\nConnection: keep-alive\r\n", 200, {},
       R"({"ip":"127.0.0.1"})"},
      {"Http11WithoutHost", "GET /api/ip HTTP/1.1\r\n", 400, kText, "bad request", false, 400},
      {"Http11WithTwoHosts", "GET /api/ip HTTP/1.1\r\nHost: a\r\nHost: b\r\n", 400, kText,
       "bad request", false, 400},
      {"Http10WithoutHost", "GET /api/ip HTTP/1.0\r\nConnection: keep-alive\r\n", 200, {}, "x"},
      {"HeadWithoutHost", "HEAD /api/ip HTTP/1.1\r\n", 400, kText, "bad request", false, 400},
  };
  for (HeadCase& c : headOnEveryStatus()) cases.push_back(std::move(c));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, ResponseHeadTest, ::testing::ValuesIn(allCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A value that would end its line is sent as one line: nothing in it is
// read as another header or as the body.
TEST(ResponseHeadText, LineBreaksInANameOrValueBecomeSpaces) {
  server::ReplyFraming framing;
  std::string ours;
  server::appendResponseHead(ours, 302,
                             {{"Location", "/admin/\r\nSet-Cookie: s=1\r\n\r\n<html>"},
                              {"X-Odd\nName", std::string("a\0b", 3)}},
                             framing, 0, kDate);
  EXPECT_EQ(ours,
            "HTTP/1.1 302 Found\r\nDate: Fri, 18 Dec 2026 00:45:06 GMT\r\n"
            "Location: /admin/  Set-Cookie: s=1    <html>\r\nX-Odd Name: a b\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(server::headerText("a\r\nb"), "a  b");
}

// A header too large or malformed to parse is answered as its request
// line says, so that a HEAD refused that way carries no body either.
TEST(ResponseHeadText, AnUnreadHeaderIsFramedByItsRequestLine) {
  struct Case {
    std::string received;
    unsigned version;
    bool toHead;
  } cases[] = {
      {"HEAD /api/ip HTTP/1.0\r\nX-Big: xxxx", 10, true},
      {"HEAD /api/ip HTTP/1.1\r\n", 11, true},
      {"GET /api/ip HTTP/1.0\r\n", 10, false},
      {"HEAD /api/ip HTT", 11, true},
      {"HEA", 11, false},
      {"", 11, false},
  };
  for (const Case& c : cases) {
    server::ReplyFraming framing = server::replyFramingForRequestLine(c.received);
    EXPECT_EQ(framing.version, c.version) << c.received;
    EXPECT_EQ(framing.toHead, c.toHead) << c.received;
    EXPECT_FALSE(framing.keepAlive) << c.received;
  }
}

TEST(HttpDate, FormatsAsTheImfFixdate) {
  auto time = std::chrono::system_clock::from_time_t(784111777);
  EXPECT_EQ(server::httpDate(time), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(server::httpDate(std::chrono::system_clock::from_time_t(1797554706)), kDate);
  EXPECT_EQ(server::currentHttpDate().size(), std::string_view(kDate).size());
}

// A 304 stands for a body it does not carry: no Content-Length of 0.
TEST(ResponseHeadText, NotModifiedHasNoContentLength) {
  std::string head;
  server::appendResponseHead(head, 304, {{"ETag", "\"abc\""}}, server::ReplyFraming{}, 0, kDate);
  EXPECT_EQ(head,
            "HTTP/1.1 304 Not Modified\r\nDate: Fri, 18 Dec 2026 00:45:06 GMT\r\n"
            "ETag: \"abc\"\r\n\r\n");
}

}  // namespace
}  // namespace netcheck::testing
