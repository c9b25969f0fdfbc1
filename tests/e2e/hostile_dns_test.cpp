/*
 * Runs the checker against a nameserver that answers the probe with crafted bad datagrams, then
 * checks the probe result it prints and submits. Each HostileDNSCase holds a factory for a
 * RawReplyHook, which is installed on the first fake nameserver before the run. The hook maps each
 * received query to the list of datagrams sent back, built with perType and send from the reply
 * builders below, or with floodThenAnswer. The single parameterised test checks the console line,
 * the record's c4_result, time and memory bounds, and that every query went over UDP for the probe
 * domain.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "e2e_fixture.h"
#include "fake_dns/hostile_replies.h"

namespace netcheck::testing {
namespace {

using namespace std::chrono_literals;
using fakedns::DNSRecord;
using fakedns::kTypeA;
using fakedns::kTypeAAAA;
using fakedns::Message;
using fakedns::RawReplyHook;
using fakedns::ReceivedQuery;
using Replies = std::optional<std::vector<Message>>;

// The only name a query may carry: the test fails on any query for another name.
constexpr const char* kDomain = "probe.netcheck.example";
// Console prefix of the probe result; the test looks for it right after a line feed, followed by
// the exact result and the next section heading.
constexpr const char* kProbeLine = "DNS拨测多线域名probe.netcheck.example结果:  ";

// The honest answers: one A record, one AAAA record.
Message answerA(const ReceivedQuery& q) {
  // This address matches kMobileA below, so a run that accepts this answer prints that string.
  return fakedns::replyPacket(q).addAnswer(DNSRecord::a(kDomain, "112.0.0.139")).data();
}
Message answerAAAA(const ReceivedQuery& q) {
  return fakedns::replyPacket(q).addAnswer(DNSRecord::aaaa(kDomain, "2001:db8::c612:1")).data();
}
// Echoes the question with no answer records at all.
Message noData(const ReceivedQuery& q) { return fakedns::replyPacket(q).data(); }

// The A record cut off two bytes before the end of its address.
Message cutMidRecord(const ReceivedQuery& q) {
  Message whole = answerA(q);
  // The A record is last, so dropping two bytes leaves its length field claiming four address
  // bytes while only two remain.
  return fakedns::cutTo(whole, whole.size() - 2);
}

// Claims three answers and carries one.
Message countTooHigh(const ReceivedQuery& q) {
  // The header says 3 answers but the body ends after one record, so a parser that trusts the
  // count reads past the end.
  return fakedns::replyPacket(q)
      .addAnswer(DNSRecord::a(kDomain, "112.0.0.139"))
      .overrideAnswerCount(3)
      .data();
}

// The right ID, an answer for another name.
Message otherQuestion(const ReceivedQuery& q) {
  // The copy keeps the query's ID; only the name changes, so the reply matches by ID but not by
  // question.
  ReceivedQuery other = q;
  other.qname = "other.netcheck.example";
  return fakedns::replyPacket(other)
      .addAnswer(DNSRecord::a("other.netcheck.example", "203.0.113.66"))
      .data();
}

// The right question, the answer of an impostor, another ID.
Message otherID(const ReceivedQuery& q) {
  ReceivedQuery other = q;
  // XOR with a nonzero constant always gives a different ID: 0x1234 becomes 0x9235.
  other.id = static_cast<std::uint16_t>(q.id ^ 0x8001);
  return fakedns::replyPacket(other).addAnswer(DNSRecord::a(kDomain, "203.0.113.66")).data();
}

// 100 A records in plain DNS over UDP, far over its 512 bytes.
Message oversized(const ReceivedQuery& q) {
  // Each A record takes at least 16 bytes (a name of two or more, ten of type, class, TTL and
  // length, four of address), so 100 records come to 1600 bytes or more.
  fakedns::DNSPacket packet = fakedns::replyPacket(q);
  for (int i = 0; i < 100; ++i) {
    packet.addAnswer(DNSRecord::a(kDomain, "198.18.0." + std::to_string(i + 1)));
  }
  return packet.data();
}

using Builder = std::function<Message(const ReceivedQuery&)>;

// Answers A queries with `a` and AAAA queries with `aaaa`, each message list as given.
RawReplyHook perType(std::function<std::vector<Message>(const ReceivedQuery&)> a,
                     std::function<std::vector<Message>(const ReceivedQuery&)> aaaa) {
  // Both list functions are captured by value, so the hook stays usable after perType returns.
  return [a, aaaa](const ReceivedQuery& q) -> Replies {
    // A malformed query gets an empty list, not nullopt.
    if (!q.wellFormed) return std::vector<Message>{};
    // Every type other than A, AAAA included, goes to the `aaaa` function.
    return q.qtype == kTypeA ? a(q) : aaaa(q);
  };
}

// Calls each builder on the same query and keeps the results in the given order:
// send({otherQuestion, answerA}) puts the decoy first.
std::function<std::vector<Message>(const ReceivedQuery&)> send(std::vector<Builder> builders) {
  return [builders](const ReceivedQuery& q) {
    std::vector<Message> out;
    for (const Builder& b : builders) out.push_back(b(q));
    return out;
  };
}

// The first query of each type gets `count` unrelated datagrams before its
// answer; a retry (should the flood have pushed the answer out of the
// client's receive buffer) gets the answer alone.
RawReplyHook floodThenAnswer(int count) {
  // The set of types already flooded sits behind a shared_ptr, so all copies of the hook share one
  // record of it.
  auto flooded = std::make_shared<std::set<std::uint16_t>>();
  return [flooded, count](const ReceivedQuery& q) -> Replies {
    if (!q.wellFormed) return std::vector<Message>{};
    std::vector<Message> out;
    // insert().second is true only the first time a type is seen, so only that query gets the
    // flood and a retry of the same type does not.
    if (flooded->insert(q.qtype).second) out = fakedns::unrelatedDatagrams(q, count);
    // A queries get the honest address and every other type a no-data reply, so the expected
    // result is kMobileA.
    out.push_back(q.qtype == kTypeA ? answerA(q) : noData(q));
    return out;
  };
}

// One parameter of the suite. PrintTo prints only the label. hook is a factory called once per
// test, so state such as floodThenAnswer's set starts fresh. atLeast is a lower bound on run time
// and stays zero where no bound applies.
struct HostileDNSCase {
  const char* label;
  std::function<RawReplyHook()> hook;
  std::string probe;  // the probe result, exactly
  std::chrono::milliseconds atLeast{0};
  friend void PrintTo(const HostileDNSCase& c, std::ostream* os) { *os << c.label; }
};

// A run with one qualifying link whose nameserver sends what the case says.
class HostileDNSTest : public CheckRunTest, public ::testing::WithParamInterface<HostileDNSCase> {
 protected:
  // If the base setup skips the test, nothing else is built.
  void SetUp() override {
    CheckRunTest::SetUp();
    if (IsSkipped()) return;
    addOutboundLink();
    writeSystemFiles("nameserver 198.51.100.53\n");
    startPeers();
  }
};

TEST_P(HostileDNSTest, RunEndsWithTheRightProbeLine) {
  const HostileDNSCase& c = GetParam();
  // Builds the hook here, per test, and hands it to the first nameserver.
  dns_[0]->setRawReplyHook(c.hook());

  // The school name the program reads, ended by a line feed.
  ProcessResult run = runNetcheck("一中\n");
  std::cout << c.label << ": run took " << run.elapsed.count() << " ms, peak " << run.maxResidentKB
            << " KB, " << dns_[0]->queries().size() << " queries\n";

  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  // The result must sit exactly between the prefix and the next heading, so any extra text on the
  // line fails.
  EXPECT_NE(run.out.find(std::string("\n") + kProbeLine + c.probe + "\nDNS配置信息:\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(run.out.ends_with(kConsoleTailAccepted)) << run.out;
  EXPECT_EQ(nlohmann::json::parse(receivedRecord())["c4_result"], c.probe);
  // Timeout cases require at least 2 s, so the program must have kept waiting instead of giving up
  // at the first wrong datagram.
  EXPECT_GE(run.elapsed, c.atLeast);
  // Every case must finish within 10 s and under 100 * 1024 KB of peak memory.
  EXPECT_LT(run.elapsed, 10s);
  EXPECT_LT(run.maxResidentKB, 100 * 1024);
  // Covers every query the nameserver saw, retries included.
  for (const ReceivedQuery& q : dns_[0]->queries()) {
    EXPECT_EQ(q.transport, fakedns::Transport::kUDP);
    EXPECT_EQ(q.qname, kDomain);
  }
}

// The two failure results are the program's messages for a malformed reply and for a timeout.
const std::string kMisformatted = "解析失败: Misformatted DNS reply";
const std::string kTimeout = "解析失败: Timeout while contacting DNS servers";
const std::string kMobileA = "112.0.0.139 (移动)";
const std::string kMobileAAAA = "2001:db8::c612:1 (移动)";

// Where one type's reply is bad and the other's is a good answer, the good answer is expected, so
// a bad reply must not spoil its sibling; where neither yields an address, the error is expected.
INSTANTIATE_TEST_SUITE_P(
    Peers, HostileDNSTest,
    ::testing::Values(
        HostileDNSCase{"TruncatedAReplyBesideAAAAAnswer",
                       [] { return perType(send({cutMidRecord}), send({answerAAAA})); },
                       kMobileAAAA},
        HostileDNSCase{"TruncatedAReplyBesideNoData",
                       [] { return perType(send({cutMidRecord}), send({noData})); }, kMisformatted},
        HostileDNSCase{"AnswerCountLiesBesideAAAAAnswer",
                       [] { return perType(send({countTooHigh}), send({answerAAAA})); },
                       kMobileAAAA},
        HostileDNSCase{"AnswerCountLiesForBoth",
                       [] { return perType(send({countTooHigh}), send({countTooHigh})); },
                       kMisformatted},
        HostileDNSCase{
            "CompressionPointerLoop",
            [] { return perType(send({fakedns::compressionLoopReply}), send({noData})); },
            kMisformatted},
        HostileDNSCase{"OtherQuestionThenTheRealReply",
                       [] {
                         // The decoy comes first; the real answer after it must still be taken.
                         return perType(send({otherQuestion, answerA}), send({noData}));
                       },
                       kMobileA},
        HostileDNSCase{"OnlyOtherQuestionsGiveUpInTime",
                       [] { return perType(send({otherQuestion}), send({noData})); }, kTimeout, 2s},
        HostileDNSCase{"OtherIDThenTheRealReply",
                       [] {
                         // Both types get a wrong-ID datagram before the real reply.
                         return perType(send({otherID, answerA}), send({otherID, noData}));
                       },
                       kMobileA},
        HostileDNSCase{"OnlyOtherIDsGiveUpInTime",
                       [] { return perType(send({otherID}), send({otherID})); }, kTimeout, 2s},
        HostileDNSCase{"FloodOfUnrelatedDatagrams", [] { return floodThenAnswer(2000); }, kMobileA},
        HostileDNSCase{"ReplyOver512BytesBesideNoData",
                       [] { return perType(send({oversized}), send({noData})); }, kMisformatted},
        HostileDNSCase{"ReplyOver512BytesBesideAAAAAnswer",
                       [] { return perType(send({oversized}), send({answerAAAA})); }, kMobileAAAA}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace netcheck::testing
