/*
 * Runs resolveDomainWithDNS against a fake DNS server on a loopback alias, and checks both the
 * returned text and what the server saw on the wire. Each fixture starts a fresh server in SetUp.
 * A test first configures replies or raw hooks on server_, then calls the resolver with
 * server_->address(), then inspects server_->queries(). Parameterised tables cover reply contents,
 * the arrival order of the A and AAAA replies, and spellings of the server address. Fixed tests
 * cover silence, timing, stray datagrams and truncation. Shared helpers count queries by type and
 * assert that every query was a UDP A or AAAA query for the exact name, sent from loopback.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/ip_address.h"
#include "dnsprobe/dnsprobe.h"
#include "fake_dns/fake_dns_server.h"
#include "fake_dns/hostile_replies.h"

namespace netcheck {
namespace {

using namespace std::chrono_literals;
using fakedns::DNSRecord;
using fakedns::DNSReply;
using fakedns::FakeDNSServer;
using fakedns::kTypeA;
using fakedns::kTypeAAAA;
using fakedns::ReceivedQuery;
using fakedns::Transport;

// Used both to configure the fake and as the name passed to the resolver, so
// expectOnlyUDPQueriesFor can compare qname against it exactly; any suffix the resolver added
// would fail that check.
constexpr const char* kDomain = "probe.netcheck.test";

// Counts the recorded queries whose qtype equals type; for example, two A queries and one AAAA
// give 2 for kTypeA. Tests compare this with 1 so that any retry shows up as a count of 2 or more.
int countOf(const std::vector<ReceivedQuery>& queries, std::uint16_t type) {
  int n = 0;
  for (const ReceivedQuery& q : queries) n += q.qtype == type ? 1 : 0;
  return n;
}

// Every message the server got was a UDP query for `domain` itself (no search
// suffix) from a loopback address, and no TCP connection was opened.
void expectOnlyUDPQueriesFor(const FakeDNSServer& server, const std::string& domain) {
  for (const ReceivedQuery& q : server.queries()) {
    EXPECT_TRUE(q.wellFormed);
    EXPECT_EQ(q.transport, Transport::kUDP);
    EXPECT_EQ(q.qname, domain);
    EXPECT_TRUE(q.qtype == kTypeA || q.qtype == kTypeAAAA) << q.qtype;
    // An ASSERT inside this void helper returns only from the helper, so an unparsable source ends
    // the loop but the calling test goes on.
    auto source = parseIP(q.sourceAddress);
    ASSERT_TRUE(source.has_value()) << q.sourceAddress;
    EXPECT_TRUE(isLoopback(*source)) << q.sourceAddress;
  }
  // Checked after the loop, so with no recorded queries at all this TCP check is the only one that
  // can fail.
  EXPECT_EQ(server.tcpConnections(), 0u);
}

// One row of the reply table: name labels the generated test and its printout, configure sets the
// server's replies, and result is the exact string the resolver must return.
struct AnswerCase {
  const char* name;
  std::function<void(FakeDNSServer&)> configure;
  const char* result;
  // Lets gtest print a failing parameter as its name rather than as the raw bytes of the struct
  // and its std::function.
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

// Starts a fake server on a free 127.0.53.x, port 53, for each case.
template <class Base>
class WithFakeDNSServer : public Base {
 protected:
  // A server per test means replies and recorded queries never carry over between cases; TEST_P
  // bodies rely on server_ being set before they run.
  void SetUp() override {
    server_ = FakeDNSServer::startOnFreeAddress(fakedns::loopbackAliases(), 53, 30s);
  }
  // Owned by the fixture and destroyed with it after each test.
  std::unique_ptr<FakeDNSServer> server_;
};

class ResolveWithDNSTest : public WithFakeDNSServer<testing::TestWithParam<AnswerCase>> {};

// Whatever the reply contents, the resolver must send exactly one A and one AAAA query and nothing
// else, so none of these cases may cost a retry.
TEST_P(ResolveWithDNSTest, AsksOnlyTheGivenServerOverUDP) {
  GetParam().configure(*server_);
  EXPECT_EQ(resolveDomainWithDNS(kDomain, server_->address()), GetParam().result);
  auto queries = server_->queries();
  EXPECT_EQ(countOf(queries, kTypeA), 1);
  EXPECT_EQ(countOf(queries, kTypeAAAA), 1);
  // The two counts alone would allow extra queries of other types; the total of 2 rules them out.
  EXPECT_EQ(queries.size(), 2u);
  expectOnlyUDPQueriesFor(*server_, kDomain);
}

// A reply with an empty record list, used for "this type has no records"; two of them give the
// no-data failure text below.
DNSReply noData() { return DNSReply::records({}); }

INSTANTIATE_TEST_SUITE_P(
    Answers, ResolveWithDNSTest,
    testing::Values(
        AnswerCase{"IPv6DroppedBesideIPv4",
                   [](FakeDNSServer& s) {
                     s.answerA(kDomain, {"112.0.0.139"});
                     // Because an IPv4 answer exists, the expected text lists only the A address
                     // and drops this IPv6 one.
                     s.answerAAAA(kDomain, {"2001:db8::1"});
                   },
                   "112.0.0.139 (移动)"},
        AnswerCase{"SingleTelecomAnswer",
                   [](FakeDNSServer& s) {
                     s.answerA(kDomain, {"218.0.0.189"});
                     s.setReply(kDomain, kTypeAAAA, noData());
                   },
                   "218.0.0.189 (电信)"},
        AnswerCase{"UnknownAnswer",
                   [](FakeDNSServer& s) {
                     // An address with no known label still appears, followed by the label this
                     // case expects for unknown addresses.
                     s.answerA(kDomain, {"203.0.113.7"});
                     s.setReply(kDomain, kTypeAAAA, noData());
                   },
                   "203.0.113.7 (未知)"},
        AnswerCase{
            "AnswersKeepTheServersOrder",
            [](FakeDNSServer& s) {
              // RFC 6724 sorting would move the link-local address first.
              s.answerA(kDomain, {"203.0.113.7", "221.0.0.130", "166.111.0.61", "169.254.10.20"});
              // With no AAAA data, the four A addresses come back joined by ", " in exactly the
              // order the server gave them, including the link-local one.
              s.setReply(kDomain, kTypeAAAA, noData());
            },
            "203.0.113.7 (未知), 221.0.0.130 (联通), 166.111.0.61 (教育网), 169.254.10.20 (未知)"},
        AnswerCase{"MappedAAAACountsAsIPv4",
                   [](FakeDNSServer& s) {
                     s.setReply(kDomain, kTypeA, noData());
                     s.answerAAAA(kDomain, {"::ffff:112.0.0.139", "2001:db8::1"});
                   },
                   "112.0.0.139 (移动)"},
        AnswerCase{"RepeatAcrossAAndMappedAAAA",
                   [](FakeDNSServer& s) {
                     s.answerA(kDomain, {"112.0.0.139"});
                     // The same IPv4 address reached through A and through a mapped AAAA appears
                     // twice, so no de-duplication happens.
                     s.answerAAAA(kDomain, {"::ffff:112.0.0.139"});
                   },
                   "112.0.0.139 (移动), 112.0.0.139 (移动)"},
        AnswerCase{"OnlyIPv6AnswersEachListed",
                   [](FakeDNSServer& s) {
                     s.setReply(kDomain, kTypeA, noData());
                     // With no IPv4 answer, every IPv6 address is listed. Each gets its own label
                     // from its own address, here one labelled and one unknown.
                     s.answerAAAA(kDomain, {"2001:db8::c612:1", "2001:db8::5"});
                   },
                   "2001:db8::c612:1 (移动), 2001:db8::5 (未知)"},
        AnswerCase{"OnlyIPv6AnswersKeepTheServersOrder",
                   [](FakeDNSServer& s) {
                     s.setReply(kDomain, kTypeA, noData());
                     // RFC 6724 sorting would put the ULA (lowest precedence) last.
                     s.answerAAAA(kDomain, {"fd00::53", "2001:db8::5"});
                   },
                   "fd00::53 (未知), 2001:db8::5 (未知)"},
        AnswerCase{"NameErrorOfOneTypeIgnored",
                   [](FakeDNSServer& s) {
                     // A name error on the A query alone does not fail the lookup while the AAAA
                     // query returns an address.
                     s.setReply(kDomain, kTypeA, {{}, fakedns::kRcodeNXDomain});
                     s.answerAAAA(kDomain, {"2001:db8::c613:ff"});
                   },
                   "2001:db8::c613:ff (移动)"},
        AnswerCase{
            "CNAMEChain",
            [](FakeDNSServer& s) {
              // The A reply follows two CNAMEs to node7's address. The AAAA reply ends its chain
              // with no address, so only the A address appears in the result.
              s.setReply(kDomain, kTypeA,
                         DNSReply::records({DNSRecord::cname(kDomain, "edge.cdn.test"),
                                            DNSRecord::cname("edge.cdn.test", "node7.cdn.test"),
                                            DNSRecord::a("node7.cdn.test", "221.0.0.130")}));
              s.setReply(kDomain, kTypeAAAA,
                         DNSReply::records({DNSRecord::cname(kDomain, "edge.cdn.test"),
                                            DNSRecord::cname("edge.cdn.test", "node7.cdn.test")}));
            },
            "221.0.0.130 (联通)"},
        AnswerCase{"TruncatedAnswerTakenAsItIs",
                   [](FakeDNSServer& s) {
                     DNSReply truncatedA =
                         DNSReply::records({DNSRecord::a(kDomain, "218.0.0.189")});
                     // The truncated flag does not stop the records from being used; the TCP check
                     // in the test confirms no retry was made over TCP.
                     truncatedA.truncated = true;
                     DNSReply truncatedEmpty = noData();
                     truncatedEmpty.truncated = true;
                     s.setReply(kDomain, kTypeA, truncatedA);
                     s.setReply(kDomain, kTypeAAAA, truncatedEmpty);
                   },
                   "218.0.0.189 (电信)"},
        AnswerCase{"NameErrorForBoth", [](FakeDNSServer& s) { s.answerNameError(kDomain); },
                   "解析失败: Domain name not found"},
        AnswerCase{"NoDataForBoth",
                   [](FakeDNSServer& s) {
                     s.setReply(kDomain, kTypeA, noData());
                     // Empty replies for both types give the no-data failure text, not a timeout
                     // or not-found text.
                     s.setReply(kDomain, kTypeAAAA, noData());
                   },
                   "解析失败: DNS server returned answer with no data"}),
    [](const auto& info) { return std::string(info.param.name); });

class ResolveWithDNSServerTest : public WithFakeDNSServer<testing::Test> {};

// A type that is never answered is asked twice (1 s, then 2 s) and given up
// after about 3 s; an answer of the other type is still returned.
TEST_F(ResolveWithDNSServerTest, AAAASilenceStillReturnsTheAAnswerWithinTheBound) {
  server_->answerA(kDomain, {"112.0.0.139"});
  server_->neverAnswer(kDomain, kTypeAAAA);
  auto start = std::chrono::steady_clock::now();
  std::string result = resolveDomainWithDNS(kDomain, server_->address());
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The measured wait goes to stdout so the real figure appears in the log even when the test
  // passes.
  std::cout << "AAAA never answered: returned after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";

  EXPECT_EQ(result, "112.0.0.139 (移动)");
  EXPECT_GE(elapsed, 2s);
  // The window from 2 s to 5 s gives slack around the expected wait. The lower bound shows the
  // resolver waited for the silent type instead of returning at the first answer.
  EXPECT_LE(elapsed, 5s);
  auto queries = server_->queries();
  EXPECT_EQ(countOf(queries, kTypeA), 1);
  // Two AAAA queries mean exactly one retry; the A query was answered the first time, so it was
  // sent only once.
  EXPECT_EQ(countOf(queries, kTypeAAAA), 2);
  expectOnlyUDPQueriesFor(*server_, kDomain);
}

TEST_F(ResolveWithDNSServerTest, SilenceForBothFailsWithTheTimeOutText) {
  server_->neverAnswer(kDomain, kTypeA);
  server_->neverAnswer(kDomain, kTypeAAAA);
  auto start = std::chrono::steady_clock::now();
  std::string result = resolveDomainWithDNS(kDomain, server_->address());
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::cout << "Nothing answered: returned after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";

  EXPECT_EQ(result, "解析失败: Timeout while contacting DNS servers");
  EXPECT_GE(elapsed, 2s);
  EXPECT_LE(elapsed, 5s);
  auto queries = server_->queries();
  // Both types are retried once, so each is counted twice; the timeout text is returned only when
  // neither type got an answer.
  EXPECT_EQ(countOf(queries, kTypeA), 2);
  EXPECT_EQ(countOf(queries, kTypeAAAA), 2);
  expectOnlyUDPQueriesFor(*server_, kDomain);
}

// The A and AAAA queries leave together: both are at the server before
// either is answered.
TEST_F(ResolveWithDNSServerTest, AAndAAAAAreAskedInParallel) {
  server_->neverAnswer(kDomain, kTypeA);
  server_->answerAAAA(kDomain, {"2001:db8::c612:1"});
  EXPECT_EQ(resolveDomainWithDNS(kDomain, server_->address()), "2001:db8::c612:1 (移动)");
  auto queries = server_->queries();
  // Asserted first so the indexing below cannot run past the end of the list.
  ASSERT_GE(queries.size(), 2u);
  EXPECT_NE(queries[0].qtype, queries[1].qtype);
  // If the resolver sent the queries one after another, the second recorded query would be the A
  // retry, about 1 s later. That would fail both the type check and the 500 ms bound.
  EXPECT_LT(queries[1].receivedAt - queries[0].receivedAt, 500ms);
}

// A server that demands TCP (a truncated reply) is never reached over TCP.
TEST_F(ResolveWithDNSServerTest, TruncatedEmptyReplyOpensNoTCPConnection) {
  DNSReply truncated = noData();
  truncated.truncated = true;
  // The default reply applies to every name and type, so both queries get an empty truncated
  // reply.
  server_->setDefaultReply(truncated);
  EXPECT_EQ(resolveDomainWithDNS(kDomain, server_->address()),
            "解析失败: DNS server returned answer with no data");
  // A TCP connect would have been seen by now; give a late one a moment.
  std::this_thread::sleep_for(200ms);
  // Checked after the pause so a TCP connect that arrives late is still counted.
  EXPECT_EQ(server_->tcpConnections(), 0u);
  expectOnlyUDPQueriesFor(*server_, kDomain);
}

// Datagrams that answer no query (random bytes, cut headers, replies under
// other IDs) ahead of each real reply are passed over: no retry, no delay.
TEST_F(ResolveWithDNSServerTest, DatagramsForNoQueryAheadOfTheAnswersCostNoRetry) {
  // For each query, the hook returns the messages to send in order: 30 datagrams unrelated to the
  // query, then the real reply under the query's ID.
  server_->setRawReplyHook([](const ReceivedQuery& query) {
    std::vector<fakedns::Message> out = fakedns::unrelatedDatagrams(query, 30);
    fakedns::DNSPacket reply = fakedns::replyPacket(query);
    // Only the A reply gets an address and the AAAA reply stays empty, so the expected result is
    // the A address alone.
    if (query.qtype == kTypeA) reply.addAnswer(DNSRecord::a(kDomain, "221.0.0.130"));
    out.push_back(reply.data());
    return std::optional(out);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolveDomainWithDNS(kDomain, server_->address()), "221.0.0.130 (联通)");
  // 900 ms is below the 1 s retry interval, so if the junk made the resolver wait for a retry,
  // this bound would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  auto queries = server_->queries();
  EXPECT_EQ(countOf(queries, kTypeA), 1);
  EXPECT_EQ(countOf(queries, kTypeAAAA), 1);
  expectOnlyUDPQueriesFor(*server_, kDomain);
}

// How the fake answers one query type when both replies are sent together.
enum class Answer { kAddresses, kMalformed, kNoData, kNameError };

// Builds the reply with the query's ID and question through replyPacket, then varies only the
// body. The kAddresses case picks an A or AAAA record by the query's type.
fakedns::Message replyOf(const ReceivedQuery& query, Answer answer) {
  fakedns::DNSPacket packet = fakedns::replyPacket(query);
  switch (answer) {
    case Answer::kAddresses:
      if (query.qtype == kTypeA) {
        packet.addAnswer(DNSRecord::a(kDomain, "112.0.0.139"));
      } else {
        packet.addAnswer(DNSRecord::aaaa(kDomain, "2001:db8::c612:1"));
      }
      break;
    case Answer::kMalformed:
      packet.overrideAnswerCount(1);  // claims an answer, carries none
      break;
    case Answer::kNoData:
      break;
    case Answer::kNameError:
      packet.setRcode(fakedns::kRcodeNXDomain);
      break;
  }
  // Returns the serialised bytes that the raw hook sends as they are.
  return packet.data();
}

struct ArrivalCase {
  const char* name;
  std::uint16_t firstType;  // whose reply the client reads first
  // The reply kind for the A query; aaaa below gives the kind for the AAAA query.
  Answer a;
  Answer aaaa;
  const char* result;
  friend void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }
};

class ArrivalOrderTest : public WithFakeDNSServer<testing::TestWithParam<ArrivalCase>> {};

// One type's failure never spoils the other's addresses, whichever reply
// arrives last; when both fail, the text does not depend on arrival order.
TEST_P(ArrivalOrderTest, OneTypesAddressesAreEnough) {
  const ArrivalCase& c = GetParam();
  // The hook sends both replies together, with firstType's reply first. Each reply is built by
  // replyOf, using the kind that the case gives for that query's type.
  server_->setRawReplyHook(fakedns::answerBothInOrder(c.firstType, [c](const ReceivedQuery& query) {
    return replyOf(query, query.qtype == kTypeA ? c.a : c.aaaa);
  }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolveDomainWithDNS(kDomain, server_->address()), c.result);
  // 900 ms is under the 1 s retry interval, so a case that passes got its result from the first
  // pair of replies.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "answered without a retry";
  auto queries = server_->queries();
  EXPECT_EQ(countOf(queries, kTypeA), 1);
  EXPECT_EQ(countOf(queries, kTypeAAAA), 1);
  ASSERT_EQ(queries.size(), 2u);
  // The same source port shows that both queries went out from one socket, which is why the
  // arrival order of their replies matters.
  EXPECT_EQ(queries[0].sourcePort, queries[1].sourcePort);
  expectOnlyUDPQueriesFor(*server_, kDomain);
}

// Each mix of addresses and a malformed reply appears in both arrival orders. In these rows a
// malformed reply beside no data, or beside another malformed reply, yields the misformatted text
// in either order, and a name error beside no data yields the not-found text.
INSTANTIATE_TEST_SUITE_P(
    Replies, ArrivalOrderTest,
    testing::Values(ArrivalCase{"MalformedAAAALast", kTypeA, Answer::kAddresses, Answer::kMalformed,
                                "112.0.0.139 (移动)"},
                    ArrivalCase{"MalformedAAAAFirst", kTypeAAAA, Answer::kAddresses,
                                Answer::kMalformed, "112.0.0.139 (移动)"},
                    ArrivalCase{"MalformedALast", kTypeAAAA, Answer::kMalformed, Answer::kAddresses,
                                "2001:db8::c612:1 (移动)"},
                    ArrivalCase{"MalformedAFirst", kTypeA, Answer::kMalformed, Answer::kAddresses,
                                "2001:db8::c612:1 (移动)"},
                    ArrivalCase{"BothAnsweredAFirst", kTypeA, Answer::kAddresses,
                                Answer::kAddresses, "112.0.0.139 (移动)"},
                    ArrivalCase{"NameErrorOfAAAALast", kTypeA, Answer::kAddresses,
                                Answer::kNameError, "112.0.0.139 (移动)"},
                    ArrivalCase{"BothMalformed", kTypeA, Answer::kMalformed, Answer::kMalformed,
                                "解析失败: Misformatted DNS reply"},
                    ArrivalCase{"MalformedABesideNoDataFirst", kTypeAAAA, Answer::kMalformed,
                                Answer::kNoData, "解析失败: Misformatted DNS reply"},
                    ArrivalCase{"MalformedABesideNoDataLast", kTypeA, Answer::kMalformed,
                                Answer::kNoData, "解析失败: Misformatted DNS reply"},
                    ArrivalCase{"NoDataABesideMalformedAAAA", kTypeAAAA, Answer::kNoData,
                                Answer::kMalformed, "解析失败: Misformatted DNS reply"},
                    ArrivalCase{"NameErrorABesideNoDataAAAA", kTypeAAAA, Answer::kNameError,
                                Answer::kNoData, "解析失败: Domain name not found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveWithDNSServerTextTest, NonAddressServerFailsWithoutSending) {
  // No fake server runs in this test, so only the returned text is checked. A text that is not an
  // address fails with the contact text.
  EXPECT_EQ(resolveDomainWithDNS(kDomain, "not-an-address"),
            "解析失败: Could not contact DNS servers");
  // A link-local address with a zone suffix is rejected in the same way as a non-address.
  EXPECT_EQ(resolveDomainWithDNS(kDomain, "fe80::1%eth0"),
            "解析失败: Could not contact DNS servers");
}

struct ServerTextCase {
  const char* name;
  const char* dnsServer;
  friend void PrintTo(const ServerTextCase& c, std::ostream* os) { *os << c.name; }
};

// Not built on WithFakeDNSServer: each case starts its own server on ::1, because that address
// cannot be chosen from a list of aliases.
class IPv6ServerTest : public testing::TestWithParam<ServerTextCase> {};

// The only IPv6 loopback address is ::1, so tests that need it wait their turn.
TEST_P(IPv6ServerTest, QueriesGoToTheBracketedTargetPort53) {
  auto server = FakeDNSServer::startOnFreeAddress({"::1"}, 53, 60s);
  server->answerA(kDomain, {"166.111.0.61"});
  server->answerAAAA(kDomain, {"2001:db8::1"});
  // The server answers both types, so the expected result is the A address alone, as with the IPv4
  // servers.
  EXPECT_EQ(resolveDomainWithDNS(kDomain, GetParam().dnsServer), "166.111.0.61 (教育网)");
  auto queries = server->queries();
  EXPECT_EQ(queries.size(), 2u);
  // Queries arriving from ::1 show the resolver used an IPv6 socket toward the IPv6 target.
  for (const ReceivedQuery& q : queries) EXPECT_EQ(q.sourceAddress, "::1");
  expectOnlyUDPQueriesFor(*server, kDomain);
}

// The short and the fully written-out spellings of ::1 must both reach the same server and give
// the same result.
INSTANTIATE_TEST_SUITE_P(Texts, IPv6ServerTest,
                         testing::Values(ServerTextCase{"Short", "::1"},
                                         ServerTextCase{"Long", "0:0:0:0:0:0:0:1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netcheck
