/*
 * Tests the HTTP API layer by calling handlers directly with requests built by makeRequest and
 * reading replies through callNow, so no socket is involved. SubmitTest builds a submit handler
 * over a MemoryStore, a small carrier table and a Metrics object, then checks what the store
 * holds, what the metrics text shows and which status each bad request gets. The other tests cover
 * the public-IP, health and metrics handlers, the media-type matcher, the per-client rate limiter
 * driven by explicit time points, the refusal bodies, the service router and request header and
 * query parsing.
 */
#include "api/api_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "api/media_type.h"
#include "api/rate_limiter.h"
#include "api/refusals.h"
#include "api_test_support.h"
#include "memory_store.h"

namespace netcheck::testing {
namespace {

using server::HttpResponse;

// Header list for a JSON body; cases that want no Content-Type or a different one pass their own
// list instead.
const std::vector<std::pair<std::string, std::string>> kJson = {
    {"Content-Type", "application/json"}};

// Both prefixes map to the same carrier, so any carrier derived from this table can only be that
// one name. std::get throws bad_variant_access if parse returned its error alternative, which
// stops the fixture rather than letting it test with an empty table.
server::CarrierTable carrierTable() {
  auto parsed = server::CarrierTable::parse("203.0.113.0/24,电信\n218.0.0.0/16,电信\n", "test");
  return std::get<server::CarrierTable>(std::move(parsed));
}

class SubmitTest : public ::testing::Test {
 protected:
  // Rate 0 turns limiting off, as RateLimiter(0) below shows, and the default body limit is 1 MiB.
  // The options are brace-initialised in the order body limit, then rate.
  server::Handler handler(int rate = 0, std::size_t maxBytes = 1'048'576) {
    return server::makeSubmitHandler(store_, carriers_, metrics_, {maxBytes, rate});
  }
  // Every call comes from the same client address unless one is given, so all submits in a test
  // draw on one rate-limit bucket.
  HttpResponse submit(const server::Handler& h, const std::string& body,
                      const std::string& client = "198.51.100.7") {
    return callNow(h, makeRequest("POST", "/api/client_submit", client, kJson, body));
  }

  // gtest builds a new fixture for each TEST_F, so every test starts with an empty store, zeroed
  // metrics and ids from 1.
  MemoryStore store_;
  server::CarrierTable carriers_ = carrierTable();
  server::Metrics metrics_;
};

// An IPv4-mapped client is answered in dotted IPv4 form and IPv6 in lowercase compressed text, so
// the reply does not depend on how the transport spelled the address.
TEST(PublicIPHandler, AnswersTheClientAddressInTheCheckProgramsForm) {
  struct Case {
    std::string client;
    std::string body;
  } cases[] = {
      {"198.51.100.7", R"({"ip":"198.51.100.7"})"},
      {"::ffff:198.51.100.7", R"({"ip":"198.51.100.7"})"},
      {"2001:DB8:0:0:0:0:0:1", R"({"ip":"2001:db8::1"})"},
  };
  auto handler = server::makePublicIPHandler();
  for (const Case& c : cases) {
    // The query string is ignored: /api/ip?x=1 still gets the address.
    HttpResponse response = callNow(handler, makeRequest("GET", "/api/ip?x=1", c.client));
    EXPECT_EQ(response.status, 200) << c.client;
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(headerOf(response, "Content-Type"), "application/json");
  }
  // A POST gets 405, with an Allow header that lists exactly GET and HEAD.
  HttpResponse refused = callNow(handler, makeRequest("POST", "/api/ip"));
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(headerOf(refused, "Allow"), "GET, HEAD");
}

// Letter case, surrounding spaces and parameters after ';' are ignored, but the type must be the
// whole token: application/jsonx fails. Text after a parameter's '=' never counts, as the
// multipart case shows, and a missing header and an empty one both fail.
TEST(MediaType, JsonWithParametersAndAnyLetterCase) {
  struct Case {
    std::optional<std::string_view> value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON;charset=UTF-8", true},
      {" application/json ", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=application/json", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server::isMediaType(c.value, "application/json"), c.json)
        << (c.value ? std::string(*c.value) : "(none)");
  }
}

// Ids come from the store in submit order: the first record gets 1 and the second gets 2.
TEST_F(SubmitTest, StoresTheRecordWithItsDerivedFieldsAndAnswersItsId) {
  auto h = handler();
  HttpResponse first = submit(h, toJSON(sampleRecord()));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"id":1})");
  EXPECT_EQ(headerOf(first, "Content-Type"), "application/json");
  EXPECT_EQ(submit(h, toJSON(sampleRecord())).body, R"({"id":2})");

  // stored[0] is the first record; its peer is the fixture's default client address.
  auto stored = store_.stored();
  ASSERT_EQ(stored.size(), 2u);
  const auto& record = stored[0];
  EXPECT_EQ(record.peerIP, "198.51.100.7");
  EXPECT_EQ(toJSON(record.data), toJSON(sampleRecord()));
  // The handler fills in the derived fields before storing. The only carrier name they can hold is
  // the one in the fixture table.
  EXPECT_EQ(record.derived.publicCarrier, "电信");
  EXPECT_EQ(record.derived.dnsCarriers, std::vector<std::string>{"电信"});
  EXPECT_EQ(record.derived.verdict, "match");
  EXPECT_TRUE(record.derived.ipMismatch);  // public_ip is not the peer
  // The school key here equals the name that sampleRecord passes to sampleClientData.
  EXPECT_EQ(record.derived.schoolKey, "第一中学");
  // The trailing newline keeps a count of 2 from matching a prefix of a larger count such as 20.
  EXPECT_NE(metrics_.prometheusText().find("netcheck_records_stored_total 2\n"), std::string::npos);
}

// holdCommits parks the commit inside the store, so the test can check that the reply callback
// stays uncalled until commitPending runs. The handler is called directly because callNow would
// fail on a reply that has not come yet.
TEST_F(SubmitTest, AnswersOnlyAfterTheStoreHasCommitted) {
  store_.holdCommits = true;
  auto h = handler();
  std::optional<HttpResponse> got;
  h(makeRequest("POST", "/api/client_submit", "198.51.100.7", kJson, toJSON(sampleRecord())),
    [&](HttpResponse response) { got = std::move(response); });
  EXPECT_FALSE(got);
  EXPECT_EQ(store_.pendingCount(), 1u);
  store_.commitPending();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, R"({"id":1})");
}

// Each case must be refused with a non-empty, single-line body that contains bodyHolds; an empty
// bodyHolds matches any body. No case may reach the store.
TEST_F(SubmitTest, RefusesWhatIsNotARecord) {
  std::string record = toJSON(sampleRecord());
  // Drops the c4_result member and everything after it, then closes the object, giving a record
  // without that member.
  std::string withoutC4 = record.substr(0, record.find(",\"c4_result\"")) + "}";
  ClientData blank = sampleRecord();
  // A school made only of an ASCII space and an ideographic space (U+3000) must be refused as
  // blank, so blankness covers more than ASCII whitespace.
  blank.School = " \u3000 ";
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string bodyHolds;  // a part of the refusal line
  } cases[] = {
      {"GET", "GET", kJson, record, 405, ""},
      {"no content type", "POST", {}, record, 415, "application/json"},
      {"form", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, record, 415, ""},
      {"not JSON", "POST", kJson, "{\"school\":", 400, "不是有效的 JSON"},
      {"empty", "POST", kJson, "", 400, "不是有效的 JSON"},
      {"array", "POST", kJson, "[" + record + "]", 400, ""},
      {"member missing", "POST", kJson, withoutC4, 400, "c4_result"},
      {"member not a string", "POST", kJson, R"({"school":1})", 400, ""},
      {"invalid UTF-8", "POST", kJson, "{\"school\":\"\xff\"}", 400, ""},
      {"deep nesting", "POST", kJson, std::string(100000, '[') + std::string(100000, ']'), 400, ""},
      {"blank school name", "POST", kJson, toJSON(blank), 400, "学校名称为空"},
  };
  auto h = handler();
  for (const Case& c : cases) {
    HttpResponse response =
        callNow(h, makeRequest(c.method, "/api/client_submit", "198.51.100.7", c.headers, c.body));
    EXPECT_EQ(response.status, c.status) << c.name;
    // find on an empty bodyHolds returns 0, so cases with no expected text check only their status
    // and the line rules.
    EXPECT_NE(response.body.find(c.bodyHolds), std::string::npos)
        << c.name << ": " << response.body;
    EXPECT_EQ(response.body.find('\n'), std::string::npos) << c.name;
    EXPECT_FALSE(response.body.empty()) << c.name;
    // Only the GET case is 405, and its Allow header must name POST alone.
    if (c.status == 405) {
      EXPECT_EQ(headerOf(response, "Allow"), "POST");
    }
  }
  // No case may store a record, not even the GET case, whose body is well formed.
  EXPECT_TRUE(store_.stored().empty());
}

// A 100-byte limit is below the size of the sample record's JSON, so the body gets 413 and nothing
// is stored.
TEST_F(SubmitTest, RefusesABodyOverTheLimit) {
  auto h = handler(0, 100);
  EXPECT_EQ(submit(h, toJSON(sampleRecord())).status, 413);
  EXPECT_TRUE(store_.stored().empty());
}

// refuseRecords makes the store fail the record; the handler then answers with the standard 503
// refusal body, not a message of its own.
TEST_F(SubmitTest, AStoreThatCannotTakeTheRecordGives503) {
  store_.refuseRecords = true;
  HttpResponse response = submit(handler(), toJSON(sampleRecord()));
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, server::refusal(503).body);
}

// The bucket is keyed by client address: the third submit from the default address is refused, a
// different address still gets through, and only the three accepted records are stored.
TEST_F(SubmitTest, EachClientAddressHasItsOwnBucket) {
  auto h = handler(2);
  std::string record = toJSON(sampleRecord());
  EXPECT_EQ(submit(h, record).status, 200);
  EXPECT_EQ(submit(h, record).status, 200);
  HttpResponse refused = submit(h, record);
  EXPECT_EQ(refused.status, 429);
  // Two a minute: the next token comes 30 s after the last.
  int retryAfter = std::stoi(headerOf(refused, "Retry-After"));
  // 29 is accepted because some real time passes between the calls, so the wait left can round
  // down from just under 30 s.
  EXPECT_GE(retryAfter, 29);
  EXPECT_LE(retryAfter, 30);
  EXPECT_EQ(submit(h, record, "198.51.100.8").status, 200);
  EXPECT_EQ(store_.stored().size(), 3u);
}

TEST(RateLimiter, RefillsAtTheRateAndHoldsAtMostItsSize) {
  using namespace std::chrono_literals;
  server::RateLimiter limiter(60);  // one a second
  IPAddress client = *parseIP("192.0.2.1");
  // Every allow call takes this time point plus an explicit offset, so refills depend only on the
  // offsets added here and not on the wall clock.
  auto t = server::RateLimiter::Clock::time_point() + 1000h;
  int retry = 0;
  // A new bucket starts full: 60 tokens are taken at one instant, then the 61st call is refused
  // and retry is set to 1 second.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(limiter.allow(client, retry, t));
  EXPECT_FALSE(limiter.allow(client, retry, t));
  EXPECT_EQ(retry, 1);
  // One second later exactly one token has come back, and only one.
  EXPECT_TRUE(limiter.allow(client, retry, t + 1s));
  EXPECT_FALSE(limiter.allow(client, retry, t + 1s));
  // An hour of rest refills to the size of the bucket, not beyond.
  t += 1h;
  // An hour of rest would give 3600 tokens, but the bucket holds at most 60.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(limiter.allow(client, retry, t));
  EXPECT_FALSE(limiter.allow(client, retry, t));

  // Rate 0 means no limit: a thousand calls at one instant all pass.
  server::RateLimiter off(0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(off.allow(client, retry, t));
}

TEST(RateLimiter, OneBucketPerIPv6Slash64AndAFixedNumberOfBuckets) {
  using namespace std::chrono_literals;
  // Two tokens a minute per bucket, and the second argument caps the number of buckets kept at
  // three.
  server::RateLimiter limiter(2, 3);  // two a minute, three clients kept
  auto t = server::RateLimiter::Clock::time_point() + 1000h;
  int retry = 0;
  // Every address of one /64 draws on the same bucket.
  EXPECT_TRUE(limiter.allow(*parseIP("2001:db8:0:1::1"), retry, t));
  EXPECT_TRUE(limiter.allow(*parseIP("2001:db8:0:1::2"), retry, t));
  // A third address inside the same /64 is refused; at 2 a minute the next token is 30 s away.
  EXPECT_FALSE(limiter.allow(*parseIP("2001:db8:0:1:abcd::9"), retry, t));
  EXPECT_EQ(retry, 30);
  // A different /64 has its own full bucket.
  EXPECT_TRUE(limiter.allow(*parseIP("2001:db8:0:2::1"), retry, t));
  // Many more clients than the table holds: it stays at its size.
  for (int i = 0; i < 1000; ++i) {
    // Builds 1000 distinct addresses 198.51.x.y from the high and low bytes of i. Each new client
    // is allowed, and the table never grows past 3.
    IPAddress client = IPAddress::v4({198, 51, static_cast<std::uint8_t>(i >> 8),
                                      static_cast<std::uint8_t>(i)});
    ASSERT_TRUE(limiter.allow(client, retry, t));
    ASSERT_LE(limiter.size(), 3u);
  }
  // The /64 that ran dry was the least recently used and is forgotten: it
  // starts again with a full bucket, as nginx's limit_req zones do.
  EXPECT_TRUE(limiter.allow(*parseIP("2001:db8:0:1::1"), retry, t));
}

// The handler asks the store on each request, so setting isHealthy to false turns the next answer
// from 200 into 503.
TEST(StatusHandlers, HealthFollowsTheStore) {
  MemoryStore store;
  auto health = server::makeHealthHandler(store);
  EXPECT_EQ(callNow(health, makeRequest("GET", "/healthz")).status, 200);
  store.isHealthy = false;
  EXPECT_EQ(callNow(health, makeRequest("GET", "/healthz")).status, 503);
}

// Counters are fed directly, then read back through the handler as Prometheus text. A 3 ms commit
// is above the 0.0025 s bucket bound and within 0.005 s, so the first bucket reads 0 and the
// second reads 1.
TEST(StatusHandlers, MetricsOnlyForLoopbackClients) {
  server::Metrics metrics;
  metrics.countRequest("/api/ip", 200);
  metrics.countRequest("/api/ip", 200);
  metrics.countRequest("/api/client_submit", 413);
  metrics.recordStored(std::chrono::milliseconds(3));
  metrics.connectionOpened();
  auto handler = server::makeMetricsHandler(metrics);

  HttpResponse shown = callNow(handler, makeRequest("GET", "/metrics", "127.0.0.1"));
  EXPECT_EQ(shown.status, 200);
  for (const char* line : {
           "netcheck_http_requests_total{path=\"/api/ip\",status=\"200\"} 2\n",
           "netcheck_http_requests_total{path=\"/api/client_submit\",status=\"413\"} 1\n",
           "netcheck_records_stored_total 1\n",
           "netcheck_store_commit_seconds_bucket{le=\"0.0025\"} 0\n",
           "netcheck_store_commit_seconds_bucket{le=\"0.005\"} 1\n",
           "netcheck_store_commit_seconds_count 1\n",
           "netcheck_open_connections 1\n",
       }) {
    EXPECT_NE(shown.body.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(callNow(handler, makeRequest("GET", "/metrics", "::1")).status, 200);
  for (const char* client : {"198.51.100.7", "10.0.0.1", "2001:db8::1"}) {
    HttpResponse refused = callNow(handler, makeRequest("GET", "/metrics", client));
    EXPECT_EQ(refused.status, 403) << client;
    EXPECT_EQ(refused.body.find("netcheck_"), std::string::npos);
  }
}

// Each thread counts apart; a scrape adds them up, whichever threads
// counted and whichever other Metrics they counted into meanwhile.
TEST(StatusHandlers, RequestsCountedOnManyThreadsAddUpExactly) {
  server::Metrics metrics;
  // other is a second Metrics counted into on the same threads, so the test can check that its
  // counts stay apart from those in metrics.
  server::Metrics other;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  // Four threads each count 2000 /api/ip requests into metrics and 1000 into other (even i only).
  // Thread 0 alone also counts 2000 client_submit 503s.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        metrics.countRequest("/api/ip", 200);
        if (i % 2 == 0) other.countRequest("/api/ip", 200);
        if (t == 0) metrics.countRequest("/api/client_submit", 503);
      }
    });
  }
  // The main thread adds one more count while the workers run, making the expected /api/ip total
  // 4×2000+1 = 8001.
  metrics.countRequest("/api/ip", 200);  // this thread too
  // The text is read only after every join, so the totals must be exact.
  for (auto& thread : threads) thread.join();
  std::string text = metrics.prometheusText();
  EXPECT_NE(text.find("netcheck_http_requests_total{path=\"/api/client_submit\",status=\"503\"} " +
                      std::to_string(kEach) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("netcheck_http_requests_total{path=\"/api/ip\",status=\"200\"} " +
                      std::to_string(kThreads * kEach + 1) + "\n"),
            std::string::npos)
      << text;
  // other counted only on even i: 4×2000/2 = 4000.
  EXPECT_NE(other.prometheusText().find("netcheck_http_requests_total{path=\"/api/ip\",status=\"200\"} " +
                                        std::to_string(kThreads * kEach / 2) + "\n"),
            std::string::npos);
}

// Every status the server refuses with must have a non-empty, single-line, UTF-8 plain-text body.
// A byte of 0x80 or above shows that the text is not plain ASCII.
TEST(Refusals, OneLineOfTextWithoutALineFeed) {
  for (int status : {400, 403, 404, 405, 413, 415, 429, 431, 500, 503}) {
    HttpResponse response = server::refusal(status);
    EXPECT_EQ(response.status, status);
    EXPECT_FALSE(response.body.empty()) << status;
    EXPECT_EQ(response.body.find('\n'), std::string::npos) << status;
    EXPECT_EQ(headerOf(response, "Content-Type"), "text/plain; charset=utf-8");
    // Chinese: every line holds a character outside ASCII.
    bool wide = false;
    for (unsigned char c : response.body) wide = wide || c >= 0x80;
    EXPECT_TRUE(wide) << status;
  }
}

// Two routers are built from the same parts, one with an admin handler and one without. Routing
// uses the path without its query, /admin matches itself and anything under /admin/ but not
// /administrator, and unmatched paths get a route named other whose handler answers 404.
TEST(ServiceRouter, RoutesThePathsAndSendsTheRestTo404) {
  MemoryStore store;
  server::CarrierTable carriers;
  server::Metrics metrics;
  // This admin handler echoes the path, so a 200 shows that the request reached it.
  server::Handler admin = [](const server::HttpRequest& request, server::Reply reply) {
    reply(HttpResponse{200, {}, "admin " + std::string(request.path())});
  };
  // The fourth member is left at its default; the fifth is the optional admin handler.
  server::Router withAdmin = server::makeServiceRouter({store, carriers, metrics, {}, admin});
  server::Router without = server::makeServiceRouter({store, carriers, metrics, {}, std::nullopt});
  struct Case {
    std::string target;
    std::string route;
    int status;
  } cases[] = {
      {"/api/ip", "/api/ip", 200},
      {"/api/ip?q=1", "/api/ip", 200},
      {"/healthz", "/healthz", 200},
      {"/admin", "/admin", 200},
      {"/admin/", "/admin", 200},
      {"/admin/schools/3", "/admin", 200},
      {"/administrator", "other", 404},
      {"/api/ip/x", "other", 404},
      {"/", "other", 404},
  };
  for (const Case& c : cases) {
    server::HttpRequest request = makeRequest("GET", c.target, "127.0.0.1");
    server::Route route = withAdmin.find(request.path());
    EXPECT_EQ(route.name, c.route) << c.target;
    // Every route carries a handler, other included, so even unmatched paths can be called.
    ASSERT_NE(route.handler, nullptr);
    EXPECT_EQ(callNow(*route.handler, request).status, c.status) << c.target;
  }
  // Admin routes run on the blocking pool, while /api/ip and /healthz run on the IO thread.
  EXPECT_EQ(withAdmin.find("/admin/x").runOn, server::RunOn::kBlockingPool);
  EXPECT_EQ(withAdmin.find("/api/ip").runOn, server::RunOn::kIOThread);
  EXPECT_EQ(withAdmin.find("/healthz").runOn, server::RunOn::kIOThread);
  // Without an admin handler, /admin paths fall through to other and get 404.
  server::Route missing = without.find("/admin/login");
  EXPECT_EQ(missing.name, "other");
  EXPECT_EQ(callNow(*missing.handler, makeRequest("GET", "/admin/login")).status, 404);
}

// Header lookup ignores case, and the first header with a matching name wins. Query values are
// percent-decoded with '+' read as a space, a key without '=' gives an empty value, a malformed
// escape is kept as written, and an absent key gives nothing.
TEST(HttpRequest, HeadersAndQuery) {
  server::HttpRequest request =
      makeRequest("GET", "/admin/api/records?school=%E4%B8%80+%E4%B8%AD&limit=5&empty&bad=%zz",
                  "127.0.0.1", {{"content-TYPE", "a"}, {"Content-Type", "b"}});
  EXPECT_EQ(request.path(), "/admin/api/records");
  EXPECT_EQ(request.header("Content-Type"), "a");
  EXPECT_FALSE(request.header("Cookie"));
  EXPECT_EQ(request.query("school"), "一 中");
  EXPECT_EQ(request.query("limit"), "5");
  EXPECT_EQ(request.query("empty"), "");
  EXPECT_EQ(request.query("bad"), "%zz");
  EXPECT_FALSE(request.query("before"));
}

}  // namespace
}  // namespace netcheck::testing
