/*
 * Checks ReplyScreen, which screens datagrams received for queries registered beforehand with
 * noteQuery. Each datagram is screened in place, and the returned length says what happened. A
 * well-formed reply to an open query passes unchanged. Anything matching no open query is dropped,
 * which returns 0. A matching but malformed reply is replaced by the query itself flagged as a
 * response, and endedByMalformedReply then reports the type it ended. The sequence test checks
 * that each sent query takes only one reply.
 */
#include "dnsprobe/reply_screen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fake_dns/dns_packet.h"

namespace netcheck {
namespace {

using fakedns::DNSPacket;
using fakedns::DNSQuestion;
using fakedns::DNSRecord;
using Message = std::vector<std::uint8_t>;

constexpr const char* kDomain = "probe.netcheck.example";
// The two queries get distinct IDs, so a reply's ID tells which query it answers.
constexpr std::uint16_t kIDOfA = 0x1234;
constexpr std::uint16_t kIDOfAAAA = 0x5678;

Message queryOf(std::uint16_t id, std::uint16_t qtype) {
  return DNSPacket().setID(id).setRecursionDesired().addQuestion({kDomain, qtype}).data();
}

DNSPacket replyTo(std::uint16_t id, std::uint16_t qtype, std::string name = kDomain) {
  DNSPacket packet;
  packet.setID(id).setResponse().setRecursionDesired().addQuestion({name, qtype});
  return packet;
}

Message answerA() {
  return replyTo(kIDOfA, kTypeA).addAnswer(DNSRecord::a(kDomain, "112.0.0.139")).data();
}

// drop must not exceed the message size.
Message cutShort(Message m, std::size_t drop) {
  m.resize(m.size() - drop);
  return m;
}

enum class Outcome { kPassed, kDropped, kStandIn };

struct ScreenCase {
  const char* name;
  std::function<Message()> datagram;
  Outcome outcome;
  // This is the query type the datagram should end as malformed. endedByMalformedReply must be
  // true for exactly that type and false for the other.
  std::uint16_t malformedType = 0;  // 0: none
  friend void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }
};

class ReplyScreenTest : public testing::TestWithParam<ScreenCase> {};

// One datagram after an A and an AAAA query have left.
TEST_P(ReplyScreenTest, ScreensOneDatagram) {
  const ScreenCase& c = GetParam();
  ReplyScreen screen;
  Message a = queryOf(kIDOfA, kTypeA);
  Message aaaa = queryOf(kIDOfAAAA, kTypeAAAA);
  screen.noteQuery(a.data(), a.size());
  screen.noteQuery(aaaa.data(), aaaa.size());

  Message datagram = c.datagram();
  Message buffer = datagram;
  buffer.resize(4096);
  std::size_t passed = screen.screen(buffer.data(), datagram.size(), buffer.size());
  buffer.resize(passed);

  switch (c.outcome) {
    case Outcome::kPassed:
      EXPECT_EQ(buffer, datagram);
      break;
    case Outcome::kDropped:
      EXPECT_EQ(passed, 0u);
      break;
    case Outcome::kStandIn: {
      // The query it answers, flagged as a response, with no answer.
      Message expected = c.malformedType == kTypeA ? a : aaaa;
      // The top bit of byte 2 in a DNS header is the QR flag. Setting it turns the copied query
      // into a response with no answer records.
      expected[2] |= 0x80;
      EXPECT_EQ(buffer, expected);
      break;
    }
  }
  EXPECT_EQ(screen.endedByMalformedReply(kTypeA), c.malformedType == kTypeA);
  EXPECT_EQ(screen.endedByMalformedReply(kTypeAAAA), c.malformedType == kTypeAAAA);
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, ReplyScreenTest,
    testing::Values(
        ScreenCase{"AnswerToA", answerA, Outcome::kPassed},
        ScreenCase{"NoDataForAAAA", [] { return replyTo(kIDOfAAAA, kTypeAAAA).data(); },
                   Outcome::kPassed},
        ScreenCase{"NameInOtherLetterCase",
                   [] { return replyTo(kIDOfA, kTypeA, "PROBE.Netcheck.example").data(); },
                   Outcome::kPassed},
        ScreenCase{"ServerFailure",
                   [] { return replyTo(kIDOfA, kTypeA).setRcode(fakedns::kRcodeServFail).data(); },
                   Outcome::kPassed},
        ScreenCase{"OtherID",
                   [] {
                     // 0x4321 matches neither query ID, so even a well-formed answer is dropped.
                     return replyTo(0x4321, kTypeA)
                         .addAnswer(DNSRecord::a(kDomain, "203.0.113.66"))
                         .data();
                   },
                   Outcome::kDropped},
        ScreenCase{"OtherName",
                   [] { return replyTo(kIDOfA, kTypeA, "other.netcheck.example").data(); },
                   Outcome::kDropped},
        ScreenCase{"OtherTypeUnderTheID", [] { return replyTo(kIDOfA, kTypeAAAA).data(); },
                   Outcome::kDropped},
        ScreenCase{"TwoQuestions",
                   [] {
                     return replyTo(kIDOfA, kTypeA).addQuestion({kDomain, kTypeA}).data();
                   },
                   Outcome::kDropped},
        ScreenCase{"ShorterThanAHeader",
                   [] {
                     // These three bytes are shorter than the 12-byte DNS header, so there is
                     // nothing to match on.
                     return Message{0x12, 0x34, 0x81};
                   },
                   Outcome::kDropped},
        ScreenCase{"QuestionCutShort", [] { return cutShort(replyTo(kIDOfA, kTypeA).data(), 3); },
                   Outcome::kDropped},
        ScreenCase{"RecordCutShort", [] { return cutShort(answerA(), 2); }, Outcome::kStandIn,
                   kTypeA},
        ScreenCase{"AnswerCountLies",
                   [] { return replyTo(kIDOfAAAA, kTypeAAAA).overrideAnswerCount(2).data(); },
                   Outcome::kStandIn, kTypeAAAA},
        ScreenCase{"Over512Bytes",
                   [] {
                     // Forty A records of at least 16 bytes each make 640 bytes or more, past 512.
                     // The matching reply is therefore treated as malformed.
                     DNSPacket packet = replyTo(kIDOfA, kTypeA);
                     for (int i = 1; i <= 40; ++i) {
                       packet.addAnswer(DNSRecord::a(kDomain, "198.18.0." + std::to_string(i)));
                     }
                     return packet.data();
                   },
                   Outcome::kStandIn, kTypeA}),
    [](const auto& info) { return std::string(info.param.name); });

// A query is answered once: a second reply to it finds nothing open, until
// the query is sent again.
TEST(ReplyScreenSequenceTest, AnsweredQueryTakesNoSecondReplyUntilSentAgain) {
  ReplyScreen screen;
  Message a = queryOf(kIDOfA, kTypeA);
  screen.noteQuery(a.data(), a.size());
  // Noting the same query twice still opens it only once: the first reply below passes and the
  // second is dropped.
  screen.noteQuery(a.data(), a.size());  // a retry of the same query
  Message reply = answerA();
  Message buffer = reply;
  EXPECT_EQ(screen.screen(buffer.data(), reply.size(), buffer.size()), reply.size());
  EXPECT_EQ(screen.screen(buffer.data(), reply.size(), buffer.size()), 0u);
  // Sending the query again reopens it, so the same reply passes once more.
  screen.noteQuery(a.data(), a.size());
  EXPECT_EQ(screen.screen(buffer.data(), reply.size(), buffer.size()), reply.size());
}

}  // namespace
}  // namespace netcheck
