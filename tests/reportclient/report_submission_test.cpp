/*
 * Runs submitReport against a local TLS test server and checks both the returned outcome line and
 * what the server recorded. A 200 gives the accepted line whatever the body, and any other final
 * status gives the refusal prefix with the status and the raw body. When no final reply arrives, a
 * failure line names the request URL and a cause. Causes tested here include refused connections,
 * too many redirects, a redirect to a URL that is not https, a stalled reply and an untrusted
 * certificate. Further tests check how redirects treat the method and body, and how HttpsClient's
 * stall limit measures silence.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "common/record/client_data.h"
#include "report_test_support.h"
#include "reportclient/https_client.h"
#include "reportclient/reportclient.h"
#include "tls_server/tls_test_server.h"

namespace netcheck {
namespace {

using std::chrono::milliseconds;
using tlstest::RecordedRequest;
using tlstest::Reply;
using tlstest::TlsTestServer;

const std::string kAccepted = "上报成功！感谢您的配合。\n";
// The expected lines append the status, a fixed separator, the body and a newline to this prefix.
const std::string kRefusedPrefix = "上报失败, 服务端返回异常状态码: ";

// url is the URL of the request that failed, which after redirects is the last hop rather than the
// original, as the tenth-redirect test shows.
std::string failedLine(const std::string& url, const std::string& cause) {
  return "上报失败: 连接服务器错误 (Post \"" + url + "\": " + cause + ")\n";
}

class SubmissionTest : public testing::Test {
 protected:
  void SetUp() override { server_.start("127.0.0.1", 0); }

  // Passes only the base URL; the target checks show that submitReport appends /api/client_submit
  // itself.
  std::string submit() {
    HttpsClient client(sharedCertificates().caFile());
    return submitReport(client, server_.baseURL(), sampleRecord());
  }

  TlsTestServer server_{sharedCertificates().server()};
};

struct OutcomeCase {
  const char* name;
  Reply reply;
  std::string expected;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

Reply gzipped(Reply reply) {
  reply.gzip = true;
  return reply;
}

Reply trickled(Reply reply) {
  // 3-byte chunks sent 20 ms apart, so even the short refusal body arrives in several pieces.
  reply.chunkSize = 3;
  reply.chunkInterval = milliseconds(20);
  return reply;
}

class SubmissionOutcomeTest : public SubmissionTest,
                              public testing::WithParamInterface<OutcomeCase> {};

// Every case must send exactly one POST to /api/client_submit whose body is the JSON of
// sampleRecord; only the outcome line differs between cases.
TEST_P(SubmissionOutcomeTest, PrintsOneOutcomeLine) {
  server_.setReply("/api/client_submit", GetParam().reply);
  EXPECT_EQ(submit(), GetParam().expected);
  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/client_submit");
  EXPECT_EQ(requests[0].body, toJSON(sampleRecord()));
}

// The body is copied without trimming or re-encoding, so "down\n" ends in two newlines and invalid
// UTF-8 bytes pass through unchanged. A gzip body is decoded before it is printed. A 302 without a
// Location is not followed and counts as a refusal.
INSTANTIATE_TEST_SUITE_P(
    Replies, SubmissionOutcomeTest,
    testing::Values(
        OutcomeCase{"Accepted", Reply::text(200, "ok"), kAccepted},
        OutcomeCase{"AcceptedEmptyBody", Reply::text(200, ""), kAccepted},
        OutcomeCase{"AcceptedAnyBody", Reply::json(200, R"({"error":"ignored"})"), kAccepted},
        OutcomeCase{"Busy", Reply::text(500, "busy"), kRefusedPrefix + "500, 信息: busy\n"},
        OutcomeCase{"EmptyRefusal", Reply::text(400, ""), kRefusedPrefix + "400, 信息: \n"},
        OutcomeCase{"BodyEndsInLineFeed", Reply::text(503, "down\n"),
                    kRefusedPrefix + "503, 信息: down\n\n"},
        OutcomeCase{"BodyKeptUntrimmed", Reply::text(422, "  bad school \r\n\t"),
                    kRefusedPrefix + "422, 信息:   bad school \r\n\t\n"},
        OutcomeCase{"NotUTF8Bytes", Reply::text(502, "\xFF\xFE bad \xC3\x28 \x80"),
                    kRefusedPrefix + "502, 信息: \xFF\xFE bad \xC3\x28 \x80\n"},
        OutcomeCase{"ChineseBody", Reply::text(403, "学校名称无效"),
                    kRefusedPrefix + "403, 信息: 学校名称无效\n"},
        OutcomeCase{"GzipBodyDecoded", gzipped(Reply::text(500, "服务器忙, try later")),
                    kRefusedPrefix + "500, 信息: 服务器忙, try later\n"},
        OutcomeCase{"ChunkedTrickle", trickled(Reply::text(500, "slowly told")),
                    kRefusedPrefix + "500, 信息: slowly told\n"},
        OutcomeCase{"RedirectWithoutLocation", Reply::text(302, "no location"),
                    kRefusedPrefix + "302, 信息: no location\n"},
        OutcomeCase{"NotFollowed300",
                    [] {
                      // The redirect reply is given a body so the refusal line shows that a 300
                      // with a Location is still treated as final.
                      Reply reply = Reply::redirect(300, "/elsewhere");
                      reply.body = "choices";
                      return reply;
                    }(),
                    kRefusedPrefix + "300, 信息: choices\n"}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// The server generates a 3 MiB body; the refusal line keeps exactly its first 1 MiB.
TEST_F(SubmissionTest, LongRefusalBodyIsCutAtOneMebibyte) {
  Reply huge = Reply::text(500, "");
  huge.generatedBodySize = 3 * 1024 * 1024;
  server_.setReply("/api/client_submit", huge);
  std::string line = submit();
  std::string prefix = kRefusedPrefix + "500, 信息: ";
  ASSERT_EQ(line.substr(0, prefix.size()), prefix);
  // The prefix, then 1048576 body bytes, then one newline.
  EXPECT_EQ(line.size(), prefix.size() + 1024 * 1024 + 1);
  // The generated body starts with the alphabet, which shows the kept part is the start of the
  // body.
  EXPECT_EQ(line.substr(prefix.size(), 26), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(line.back(), '\n');
}

// unusedLoopbackPort gives a port with nothing listening. The base URL ends in "/", yet the URL
// printed in the line still carries a single /api/client_submit.
TEST_F(SubmissionTest, NothingListeningPrintsTheConnectionFailure) {
  int port = unusedLoopbackPort();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/client_submit";
  HttpsClient client(sharedCertificates().caFile());
  std::string line =
      submitReport(client, "https://127.0.0.1:" + std::to_string(port) + "/", sampleRecord());
  std::string prefix = "上报失败: 连接服务器错误 (Post \"" + url + "\": ";
  ASSERT_EQ(line.substr(0, prefix.size()), prefix);
  // More than two bytes past the prefix means there is some cause text before the closing ")\n".
  EXPECT_GT(line.size(), prefix.size() + 2) << "a cause is given";
  // "onnect" matches both "connect" and "Connect", so the cause must mention the connection
  // whatever its case.
  EXPECT_NE(line.find("onnect"), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 2), ")\n");
}

// keepsPost is true only for the statuses that must resend the same POST.
struct RedirectCase {
  int status;
  bool keepsPost;
};

void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.status; }

class SubmissionRedirectTest : public SubmissionTest,
                               public testing::WithParamInterface<RedirectCase> {};

// Both paths are checked: after a 307 or 308 the second request is again a POST with the same
// body, a Content-Type of application/json and a matching Content-Length. After a 301, 302 or 303
// it is a GET with no body and neither header.
TEST_P(SubmissionRedirectTest, FollowsWithTheRightMethodAndBody) {
  server_.setReply("/api/client_submit", Reply::redirect(GetParam().status, "/moved"));
  server_.setReply("/moved", Reply::text(500, "reached"));
  EXPECT_EQ(submit(), kRefusedPrefix + "500, 信息: reached\n");
  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const RecordedRequest& moved = requests[1];
  EXPECT_EQ(moved.target, "/moved");
  if (GetParam().keepsPost) {
    EXPECT_EQ(moved.method, "POST");
    EXPECT_EQ(moved.body, toJSON(sampleRecord()));
    EXPECT_EQ(moved.header("Content-Type"), "application/json");
    EXPECT_EQ(moved.header("Content-Length"), std::to_string(moved.body.size()));
  } else {
    EXPECT_EQ(moved.method, "GET");
    EXPECT_EQ(moved.body, "");
    EXPECT_FALSE(moved.hasHeader("Content-Type"));
    EXPECT_FALSE(moved.hasHeader("Content-Length"));
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, SubmissionRedirectTest,
                         testing::Values(RedirectCase{301, false}, RedirectCase{302, false},
                                         RedirectCase{303, false}, RedirectCase{307, true},
                                         RedirectCase{308, true}),
                         [](const testing::TestParamInfo<RedirectCase>& info) {
                           return "Status" + std::to_string(info.param.status);
                         });

// Once a 303 has turned the request into a GET, a later 307 keeps it as a GET rather than bringing
// the POST back, which makes three requests in all.
TEST_F(SubmissionTest, SeeOtherThenTemporaryRedirectStaysGet) {
  server_.setReply("/api/client_submit", Reply::redirect(303, "/a"));
  server_.setReply("/a", Reply::redirect(307, "/b"));
  server_.setReply("/b", Reply::text(200, ""));
  EXPECT_EQ(submit(), kAccepted);
  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].body, "");
}

// /api/client_submit redirects to /loop/1, /loop/N to /loop/N+1, up to `hops`.
void installLoop(TlsTestServer& server, int hops) {
  // Uses 307 so the POST would be kept on every hop.
  server.setReply("/api/client_submit", Reply::redirect(307, "/loop/1"));
  // The fallback answers every path that has no reply of its own. stoi reads the number after
  // "/loop/", which assumes only /loop/N paths reach it.
  server.setFallback([hops](const RecordedRequest& request) {
    int number = std::stoi(request.path().substr(std::string("/loop/").size()));
    // With hops = 9, requests go /api/client_submit, /loop/1 … /loop/9, and /loop/9 answers 200:
    // that is nine redirects in ten requests.
    if (number >= hops) {
      return Reply::text(200, "");
    }
    return Reply::redirect(307, "/loop/" + std::to_string(number + 1));
  });
}

TEST_F(SubmissionTest, NineRedirectsAreFollowed) {
  installLoop(server_, 9);
  EXPECT_EQ(submit(), kAccepted);
  EXPECT_EQ(server_.requests().size(), 10u);
}

// With 1000 hops, the tenth request (/loop/9) replies with the tenth redirect. The client stops
// there without requesting /loop/10, and the failure line names /loop/9.
TEST_F(SubmissionTest, TenthRedirectStopsTheRequest) {
  installLoop(server_, 1000);
  EXPECT_EQ(submit(), failedLine(server_.url("/loop/9"), "stopped after 10 redirects"));
  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 10u);
  EXPECT_EQ(requests.back().target, "/loop/9");
}

// The 308 target is plain http, so the client refuses it without contacting it. The failure line
// names the original URL and quotes the target, and only the first request is recorded.
TEST_F(SubmissionTest, RedirectToPlainHttpIsRefused) {
  server_.setReply("/api/client_submit",
                   Reply::redirect(308, "http://127.0.0.1:1/api/client_submit"));
  EXPECT_EQ(submit(), failedLine(server_.url("/api/client_submit"),
                                 "refused to follow a redirect to a URL that is not https: "
                                 "\"http://127.0.0.1:1/api/client_submit\""));
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The server would wait 10 s, but with the stall limit at 2 s the client gives up after about 2 s
// of silence, and the cause states that limit in seconds.
TEST_F(SubmissionTest, ReplyThatStallsPastTheLimitFails) {
  Reply stalled = Reply::text(200, "");
  stalled.delay = milliseconds(10000);
  server_.setReply("/api/client_submit", stalled);
  HttpsClient client(sharedCertificates().caFile());
  client.setReplyStallLimit(milliseconds(2000));
  auto start = std::chrono::steady_clock::now();
  std::string line = submitReport(client, server_.baseURL(), sampleRecord());
  double elapsed = secondsSince(start);
  EXPECT_EQ(line, failedLine(server_.url("/api/client_submit"),
                             "nothing received from the server for 2 seconds"));
  EXPECT_GE(elapsed, 1.5);
  EXPECT_LE(elapsed, 6.0);
}

// The limit counts time without data, not total time: a one-second gap never reaches 2 s, so the
// whole 4-second reply is read.
TEST_F(SubmissionTest, SlowButSteadyReplyIsNoStall) {
  Reply steady = Reply::text(500, "abcd");
  steady.chunkSize = 1;
  steady.chunkInterval = milliseconds(1000);  // 4 s in all, never 2 s silent
  server_.setReply("/api/client_submit", steady);
  HttpsClient client(sharedCertificates().caFile());
  client.setReplyStallLimit(milliseconds(2000));
  EXPECT_EQ(submitReport(client, server_.baseURL(), sampleRecord()),
            kRefusedPrefix + "500, 信息: abcd\n");
}

struct TrustCase {
  const char* name;
  bool useTestCA;
  // Pointer to the TestCertificates member function that selects which certificate pair the server
  // presents.
  tlstest::CertificatePair (tlstest::TestCertificates::*leaf)() const;
};

void PrintTo(const TrustCase& c, std::ostream* out) { *out << c.name; }

class SubmissionTrustTest : public testing::TestWithParam<TrustCase> {};

TEST_P(SubmissionTrustTest, UntrustedCertificateFailsBeforeAnyRequest) {
  // Calls the selected member function on the shared certificates to build the server.
  TlsTestServer server((sharedCertificates().*GetParam().leaf)());
  server.setReply("/api/client_submit", Reply::text(200, ""));
  server.start("127.0.0.1", 0);
  // When useTestCA is false, an empty path is passed instead of the test CA file, and the case
  // expects the test-signed server certificate to be rejected.
  HttpsClient client(GetParam().useTestCA ? sharedCertificates().caFile() : std::string());
  std::string line = submitReport(client, server.baseURL(), sampleRecord());
  std::string prefix =
      "上报失败: 连接服务器错误 (Post \"" + server.url("/api/client_submit") + "\": ";
  EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
  EXPECT_GT(line.size(), prefix.size() + 2);
  // The TLS failure happens before any HTTP request, so the server records nothing.
  EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, SubmissionTrustTest,
    testing::Values(TrustCase{"SystemStoreLacksTestCA", false, &tlstest::TestCertificates::server},
                    TrustCase{"WrongHostName", true, &tlstest::TestCertificates::otherHost},
                    TrustCase{"Expired", true, &tlstest::TestCertificates::expired}),
    [](const testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netcheck
