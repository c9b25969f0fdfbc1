#include "rules/probe_dns.h"

#include <gtest/gtest.h>

#include "rules/interfaces_text.h"

namespace netcheck::testing {
namespace {

struct ProbeDNSCase {
  const char* interfacesInfo;
  const char* outboundIF;
  const char* probeDNS;
};

class ProbeDNSTest : public ::testing::TestWithParam<ProbeDNSCase> {};

TEST_P(ProbeDNSTest, FirstNameserverOfTheOutboundInterface) {
  const ProbeDNSCase& c = GetParam();
  EXPECT_EQ(server::probeDNS(c.interfacesInfo, c.outboundIF), c.probeDNS)
      << c.interfacesInfo << " / " << c.outboundIF;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeDNSTest,
    ::testing::Values(
        ProbeDNSCase{"en0|198.51.100.11|198.51.100.117", "en0 (198.51.100.11)", "198.51.100.117"},
        // the first of several, the outbound interface not the first item
        ProbeDNSCase{"en1|10.0.0.5|10.0.0.1;en0|192.168.1.5,192.168.1.6|192.168.1.1,8.8.8.8",
                     "en0 (192.168.1.6)", "192.168.1.1"},
        // no nameserver configured: the system resolver was asked
        ProbeDNSCase{"en0|192.168.1.5|", "en0 (192.168.1.5)", ""},
        // a first entry of that name without nameservers, a later one with
        ProbeDNSCase{"en0|192.168.1.5|;en0|192.168.1.7|10.1.0.1", "en0 (192.168.1.7)", "10.1.0.1"},
        // the outbound address on no listed interface, or no route at all
        ProbeDNSCase{"en0|192.168.1.5|10.1.0.1", "未知 (10.9.9.9)", ""},
        ProbeDNSCase{"en0|192.168.1.5|10.1.0.1", "", ""}, ProbeDNSCase{"", "en0 (10.0.0.5)", ""},
        // names are compared whole and exactly
        ProbeDNSCase{"en01|10.0.0.5|10.1.0.1", "en0 (10.0.0.5)", ""},
        ProbeDNSCase{"utun3|203.0.113.2|2001:db8::53", "utun3 (203.0.113.2)", "2001:db8::53"},
        // an item cut short keeps what it has
        ProbeDNSCase{"en0|10.0.0.5", "en0 (10.0.0.5)", ""},
        ProbeDNSCase{";;en0|10.0.0.5|10.1.0.1;", "en0 (10.0.0.5)", "10.1.0.1"}));

TEST(InterfacesTextTest, SplitsItemsFieldsAndLists) {
  auto entries = server::parseInterfacesInfo("en0|10.0.0.5,10.0.0.6|10.0.0.1,8.8.8.8;utun3|203.0.113.2|");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "en0");
  EXPECT_EQ(entries[0].addresses, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(entries[0].nameservers, (std::vector<std::string>{"10.0.0.1", "8.8.8.8"}));
  EXPECT_EQ(entries[1].name, "utun3");
  EXPECT_TRUE(entries[1].nameservers.empty());
  EXPECT_TRUE(server::parseInterfacesInfo("").empty());
}

}  // namespace
}  // namespace netcheck::testing
