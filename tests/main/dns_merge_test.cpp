#include "main/dns_merge.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

using Servers = std::vector<std::string>;

TEST(UniqueDNSTest, KeepsFirstOccurrencesInOrderAndComparesExactly) {
  std::vector<InterfaceDetails> details{
      {"en0", {"192.168.1.5"}, {"192.168.1.1", "", "2001:DB8::1", "192.168.1.1"}},
      {"utun3", {"10.8.0.2"}, {"2001:db8::1", "8.8.8.8", "192.168.1.1"}},
  };
  EXPECT_EQ(uniqueDNS(details), (Servers{"192.168.1.1", "2001:DB8::1", "2001:db8::1", "8.8.8.8"}));
  EXPECT_EQ(uniqueDNS({}), Servers{});
}

struct OutboundCase {
  const char* label;
  const char* outIF;
  const char* dns;
  friend void PrintTo(const OutboundCase& c, std::ostream* os) { *os << c.label; }
};

class OutboundDNSTest : public testing::TestWithParam<OutboundCase> {};

TEST_P(OutboundDNSTest, PicksFirstServerOfOutboundInterface) {
  // en0 appears twice, the first time with no servers, so the match must move on to the next en0.
  // Two names share a prefix and one contains a space.
  std::vector<InterfaceDetails> details{
      {"en0", {"192.168.1.5"}, {}},
      {"en0", {"192.168.1.6"}, {"10.0.0.53", "10.0.0.54"}},
      {"utun3", {"10.8.0.2"}, {"10.8.0.1"}},
      {"本地连接", {"10.8.0.8"}, {"10.8.0.88"}},
      {"本地连接 2", {"10.8.0.9"}, {"10.8.0.99"}},
  };
  EXPECT_EQ(outboundDNS(details, GetParam().outIF), GetParam().dns) << GetParam().label;
}

// Names must match whole: "utun" does not select utun3, and "本地连接" picks its own entry, not "本地连接
// 2". An empty label, a leading space or an unknown name gives "".
INSTANTIATE_TEST_SUITE_P(
    Cases, OutboundDNSTest,
    testing::Values(OutboundCase{"skips entries without servers", "en0 (192.168.1.6)", "10.0.0.53"},
                    OutboundCase{"second interface", "utun3 (10.8.0.2)", "10.8.0.1"},
                    OutboundCase{"no space: whole label", "utun3", "10.8.0.1"},
                    OutboundCase{"empty label", "", ""},
                    OutboundCase{"unknown holder", "未知 (198.51.100.99)", ""},
                    OutboundCase{"exact name only", "utun (10.8.0.2)", ""},
                    OutboundCase{"leading space: empty name", " utun3", ""},
                    OutboundCase{"name with spaces", "本地连接 2 (10.8.0.9)", "10.8.0.99"},
                    OutboundCase{"name that begins another one", "本地连接 (10.8.0.8)", "10.8.0.88"}));

}  // namespace
}  // namespace netcheck
