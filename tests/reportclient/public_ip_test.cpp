/*
 * Runs getPublicIP against a local TLS test server and checks how replies map to the returned
 * text. A 200 reply whose body decodes to an ip member gives that text, and anything else gives
 * "". Each query() builds a fresh HttpsClient that trusts the shared test CA. Cases cover gzip,
 * chunked and connection-close transfers, other status codes and a 64 KiB body limit. Further
 * tests cover a five-second deadline that spans the whole redirect chain and a limit of ten
 * requests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "report_test_support.h"
#include "reportclient/https_client.h"
#include "reportclient/reportclient.h"
#include "tls_server/tls_test_server.h"

namespace netcheck {
namespace {

using std::chrono::milliseconds;
using tlstest::Reply;
using tlstest::TlsTestServer;

class PublicIPServerTest : public testing::Test {
 protected:
  void SetUp() override { server_.start("127.0.0.1", 0); }

  // A new client on each call means no connection or state carries over between queries.
  std::string query() {
    HttpsClient client(sharedCertificates().caFile());
    return getPublicIP(client, server_.baseURL());
  }

  // Built from the shared server certificate when the fixture is constructed, before SetUp starts
  // it.
  TlsTestServer server_{sharedCertificates().server()};
};

struct ReplyCase {
  const char* name;
  Reply reply;
  std::string expected;
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

// Each helper takes a Reply by value and returns the changed copy, so it can wrap a
// Reply::json(...) call directly inside a table row.
Reply gzipped(Reply reply) {
  reply.gzip = true;
  return reply;
}

Reply trickled(Reply reply) {
  reply.chunkSize = 4;
  reply.chunkInterval = milliseconds(30);
  return reply;
}

Reply closing(Reply reply) {
  reply.closeConnection = true;
  return reply;
}

// A JSON object of exactly `size` bytes whose ip member is "203.0.113.9".
std::string objectOfSize(std::size_t size) {
  std::string head = R"({"ip":"203.0.113.9","pad":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class PublicIPReplyTest : public PublicIPServerTest,
                          public testing::WithParamInterface<ReplyCase> {};

// Besides the returned text, each case checks that exactly one GET went to /api/ip, so no case is
// retried.
TEST_P(PublicIPReplyTest, GivesTheServersIPOrEmpty) {
  server_.setReply("/api/ip", GetParam().reply);
  EXPECT_EQ(query(), GetParam().expected);
  ASSERT_EQ(server_.requestsFor("/api/ip").size(), 1u);
  EXPECT_EQ(server_.requestsFor("/api/ip")[0].method, "GET");
}

// Only status 200 counts: 201, 404 and 500 give "" even with a valid body. "AtBodyCap" is exactly
// 65536 bytes and decodes, while one byte more gives "". A value that ends within the first 64 KiB
// still decodes when more bytes follow, whether raw spaces or, after gzip decoding, a megabyte of
// 'x'.
INSTANTIATE_TEST_SUITE_P(
    Replies, PublicIPReplyTest,
    testing::Values(
        ReplyCase{"IPMember", Reply::json(200, R"({"ip":"203.0.113.9"})"), "203.0.113.9"},
        ReplyCase{"MissingMember", Reply::json(200, R"({"addr":"203.0.113.9"})"), ""},
        ReplyCase{"NumberMember", Reply::json(200, R"({"ip":203})"), ""},
        ReplyCase{"NullMember", Reply::json(200, R"({"ip":null})"), ""},
        ReplyCase{"BodyNull", Reply::json(200, "null"), ""},
        ReplyCase{"UpperCaseKey", Reply::json(200, R"({"IP":"198.51.100.7"})"), "198.51.100.7"},
        ReplyCase{"MixedCaseKey", Reply::json(200, R"({"Ip":"198.51.100.7"})"), "198.51.100.7"},
        ReplyCase{"LaterMemberWins", Reply::json(200, R"({"ip":"192.0.2.1","IP":"192.0.2.2"})"),
                  "192.0.2.2"},
        ReplyCase{"TextNotAnAddress", Reply::json(200, R"({"ip":"somewhere"})"), "somewhere"},
        ReplyCase{"TrailingBytes", Reply::text(200, "{\"ip\":\"192.0.2.3\"}\nthanks\n"),
                  "192.0.2.3"},
        ReplyCase{"GzipEncoded", gzipped(Reply::json(200, R"({"ip":"192.0.2.4"})")), "192.0.2.4"},
        ReplyCase{"ChunkedTrickle", trickled(Reply::json(200, R"({"ip":"192.0.2.5"})")),
                  "192.0.2.5"},
        ReplyCase{"ConnectionClose", closing(Reply::json(200, R"({"ip":"192.0.2.6"})")),
                  "192.0.2.6"},
        ReplyCase{"NotJSON", Reply::text(200, "<html>192.0.2.7</html>"), ""},
        ReplyCase{"NotFound", Reply::json(404, R"({"ip":"192.0.2.8"})"), ""},
        ReplyCase{"Created", Reply::json(201, R"({"ip":"192.0.2.8"})"), ""},
        ReplyCase{"ServerError", Reply::json(500, R"({"ip":"192.0.2.8"})"), ""},
        ReplyCase{"AtBodyCap", Reply::json(200, objectOfSize(64 * 1024)), "203.0.113.9"},
        ReplyCase{"OverBodyCap", Reply::json(200, objectOfSize(64 * 1024 + 1)), ""},
        ReplyCase{"FirstValueInsideLongerBody",
                  Reply::json(200, objectOfSize(100) + std::string(200 * 1024, ' ') + "tail"),
                  "203.0.113.9"},
        ReplyCase{"GzipFirstValueInsideLongerBody",
                  gzipped(Reply::json(200, objectOfSize(64 * 1024 - 1) + "\n" +
                                               std::string(1024 * 1024, 'x'))),
                  "203.0.113.9"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// The server takes the request but never replies. The query must give up with "" between 4 and 8
// seconds later and must not retry.
TEST_F(PublicIPServerTest, ServerThatNeverAnswersGivesEmptyAfterFiveSeconds) {
  Reply held;
  held.neverAnswer = true;
  server_.setReply("/api/ip", held);
  // A steady clock is used so that wall-clock changes cannot skew the measured time.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(query(), "");
  double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 4.0);
  EXPECT_LE(elapsed, 8.0);
  EXPECT_EQ(server_.requestsFor("/api/ip").size(), 1u);
}

// The chain mixes a relative Location, an absolute one from server_.url and one with a query
// string, across 302, 301, 307, 308 and 303. Because the first request is a GET, all six requests
// stay GET and each target arrives exactly as written in its Location.
TEST_F(PublicIPServerTest, FollowsARedirectChainInsideTheLimit) {
  server_.setReply("/api/ip", Reply::redirect(302, "/hop/1"));
  server_.setReply("/hop/1", Reply::redirect(301, server_.url("/hop/2")));
  server_.setReply("/hop/2", Reply::redirect(307, "/hop/3?x=1"));
  server_.setReply("/hop/3", Reply::redirect(308, "/hop/4"));
  server_.setReply("/hop/4", Reply::redirect(303, "/final"));
  server_.setReply("/final", Reply::json(200, R"({"ip":"192.0.2.77"})"));
  EXPECT_EQ(query(), "192.0.2.77");
  std::vector<std::string> targets;
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.method, "GET");
    targets.push_back(request.target);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/ip", "/hop/1", "/hop/2", "/hop/3?x=1",
                                               "/hop/4", "/final"}));
}

// The three 2-second delays add up to 6 s, which is past the 5 s deadline, so the deadline must
// cover the whole chain rather than restart for each hop.
TEST_F(PublicIPServerTest, FiveSecondLimitCoversAllHopsTogether) {
  // Each hop alone is well inside 5 s; together they are not.
  Reply slow = Reply::redirect(302, "/slow/2");
  slow.delay = milliseconds(2000);
  server_.setReply("/api/ip", Reply::redirect(302, "/slow/1"));
  server_.setReply("/slow/1", slow);
  // Replacing headers changes only the Location, so the /slow/2 reply keeps the 2000 ms delay but
  // points to /slow/3.
  slow.headers = {{"Location", "/slow/3"}};
  server_.setReply("/slow/2", slow);
  Reply last = Reply::json(200, R"({"ip":"192.0.2.78"})");
  last.delay = milliseconds(2000);
  server_.setReply("/slow/3", last);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(query(), "");
  double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 4.0);
  EXPECT_LE(elapsed, 8.0);
}

// /api/ip redirects to itself. The client stops after ten requests and returns "".
TEST_F(PublicIPServerTest, TenthRedirectGivesEmpty) {
  server_.setReply("/api/ip", Reply::redirect(302, "/api/ip"));
  EXPECT_EQ(query(), "");
  EXPECT_EQ(server_.requests().size(), 10u);
}

}  // namespace
}  // namespace netcheck
