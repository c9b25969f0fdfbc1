#include "http/response_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>

namespace netcheck::testing {
namespace {

namespace http = boost::beast::http;

struct HeadCase {
  const char* name;
  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  bool keepAlive;
  std::string body;
};

// The reply's bytes as Beast's serializer writes the same response.
std::string beastBytes(const HeadCase& c) {
  http::response<http::string_body> response(static_cast<http::status>(c.status), 11);
  for (const auto& [name, value] : c.headers) response.insert(name, value);
  response.keep_alive(c.keepAlive);
  response.content_length(c.body.size());
  response.body() = c.body;
  std::ostringstream out;
  out << response;
  return out.str();
}

class ResponseHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ResponseHeadTest, SameBytesAsBeastsSerializer) {
  const HeadCase& c = GetParam();
  std::string ours = "kept";
  server::appendResponseHead(ours, c.status, c.headers, c.keepAlive, c.body.size());
  ours += c.body;
  EXPECT_EQ(ours, "kept" + beastBytes(c));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseHeadTest,
    ::testing::Values(
        HeadCase{"JsonKeptOpen", 200,
                 {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                 true, R"({"ip":"127.0.0.1"})"},
        HeadCase{"RefusalThatCloses", 413, {{"Content-Type", "text/plain; charset=utf-8"}}, false,
                 "too large"},
        HeadCase{"NoHeadersNoBody", 404, {}, true, ""},
        HeadCase{"BusyWithRetryAfter", 503, {{"Retry-After", "5"}}, false, "busy"},
        HeadCase{"RepeatedHeaderNames", 302,
                 {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Location", "/admin/"}}, true,
                 ""},
        HeadCase{"UnknownStatus", 599, {}, true, "x"}),
    [](const auto& info) { return std::string(info.param.name); });

// A 304 stands for a body it does not carry: no Content-Length of 0.
TEST(ResponseHeadTest, NotModifiedHasNoContentLength) {
  std::string head;
  server::appendResponseHead(head, 304, {{"ETag", "\"abc\""}}, true, 0);
  EXPECT_EQ(head, "HTTP/1.1 304 Not Modified\r\nETag: \"abc\"\r\n\r\n");
}

}  // namespace
}  // namespace netcheck::testing
