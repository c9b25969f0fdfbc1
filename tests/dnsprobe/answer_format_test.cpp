/*
 * Checks formatAnswers, which turns a list of resolver answers into one line of "address (label)"
 * entries joined by ", ", and formatLookupFailure, which puts a fixed prefix before an error text.
 * Each parameter case parses its answer texts with parseIP, formats them and compares the result
 * with the expected line. PrintTo and the name generator give each case its own name in gtest
 * output.
 */
#include "dnsprobe/answer_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netcheck {
namespace {

struct FormatCase {
  const char* name;
  std::vector<std::string> answers;
  const char* formatted;
  friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
};

class FormatAnswersTest : public testing::TestWithParam<FormatCase> {};

// Every answer text must parse. A text that parseIP rejects ends the case before formatting, so
// the cases exercise formatting only.
TEST_P(FormatAnswersTest, FormatsInResolverOrder) {
  std::vector<IPAddress> ips;
  for (const std::string& text : GetParam().answers) {
    auto ip = parseIP(text);
    ASSERT_TRUE(ip.has_value()) << text;
    ips.push_back(*ip);
  }
  EXPECT_EQ(formatAnswers(ips), GetParam().formatted);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FormatAnswersTest,
    testing::Values(
        FormatCase{"Empty", {}, ""},
        FormatCase{"SingleTelecom", {"218.0.0.189"}, "218.0.0.189 (电信)"},
        FormatCase{"Unknown", {"203.0.113.7"}, "203.0.113.7 (未知)"},
        FormatCase{"IPv6DroppedBesideIPv4", {"112.0.0.139", "2001:db8::1"}, "112.0.0.139 (移动)"},
        FormatCase{"IPv6FirstStillDropped",
                   {"2001:db8::1", "203.0.113.7", "2001:db8::2", "221.0.0.130"},
                   "203.0.113.7 (未知), 221.0.0.130 (联通)"},
        FormatCase{
            "MappedCountsAsIPv4", {"::ffff:112.0.0.139", "2001:db8::1"}, "112.0.0.139 (移动)"},
        FormatCase{"MappedHexWrittenDotted", {"::ffff:c612:1"}, "198.18.0.1 (移动)"},
        FormatCase{"RepeatsKept",
                   {"112.0.0.139", "::ffff:112.0.0.139"},
                   "112.0.0.139 (移动), 112.0.0.139 (移动)"},
        FormatCase{"OnlyIPv6EachListed",
                   {"2001:db8::c612:1", "2001:db8::5"},
                   "2001:db8::c612:1 (移动), 2001:db8::5 (未知)"},
        // The label is taken from the written text, which is lower case.
        FormatCase{
            "IPv6WrittenCanonically", {"2001:0DB8:0:0:0:0:C612:1"}, "2001:db8::c612:1 (移动)"},
        FormatCase{"ThreeCarriersInOrder",
                   {"166.111.0.61", "221.0.0.130", "218.0.0.189"},
                   "166.111.0.61 (教育网), 221.0.0.130 (联通), 218.0.0.189 (电信)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatLookupFailureTest, PrefixesTheCause) {
  EXPECT_EQ(formatLookupFailure("Domain name not found"), "解析失败: Domain name not found");
  // An empty cause still keeps the prefix and its trailing space.
  EXPECT_EQ(formatLookupFailure(""), "解析失败: ");
}

}  // namespace
}  // namespace netcheck
