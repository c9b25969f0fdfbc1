/*
 * Checks the address helpers by round trip: parseIP reads text, ipText writes the canonical form,
 * ipv4Form extracts an IPv4 address where there is one, and isLoopback classifies. The
 * parameterized table drives each input through parse, text and a second parse, so one row tests
 * both the parser's rejections and the writer's RFC 5952 choices. The fixed tests below cover
 * which IPv6 forms count as IPv4 and where loopback starts and ends.
 */
#include "common/ip_address.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

// One table row; PrintTo makes gtest label a failing row by its quoted input instead of a byte
// dump.
struct TextCase {
  const char* input;
  const char* text;  // nullptr: does not parse
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }
};

class ParseAndTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(ParseAndTextTest, ParsesAndWritesCanonicalText) {
  const TextCase& c = GetParam();
  // A null expected text means the input must be rejected, so the test stops after checking that
  // nothing parsed.
  auto parsed = parseIP(c.input);
  if (c.text == nullptr) {
    EXPECT_FALSE(parsed.has_value()) << c.input;
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << c.input;
  EXPECT_EQ(ipText(*parsed), c.text);
  // The canonical text parses back to the same address (a mapped address
  // comes back as its IPv4 form).
  auto again = parseIP(ipText(*parsed));
  ASSERT_TRUE(again.has_value());
  if (auto v4 = ipv4Form(*parsed)) {
    EXPECT_EQ(ipv4Form(*again), v4);
  } else {
    EXPECT_EQ(*again, *parsed);
  }
}

// In "2001:db8:0:0:1:0:0:1" the two zero runs have equal length, so the first one becomes "::"; in
// "2001:0:0:1:0:0:0:1" the three-group run wins over the two-group run.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ParseAndTextTest,
    testing::Values(
        // IPv4: dotted decimal, no leading zeros
        TextCase{"192.168.1.1", "192.168.1.1"}, TextCase{"0.0.0.0", "0.0.0.0"},
        TextCase{"255.255.255.255", "255.255.255.255"}, TextCase{"010.0.0.1", nullptr},
        TextCase{"1.2.3.00", nullptr}, TextCase{"256.1.1.1", nullptr}, TextCase{"1.2.3", nullptr},
        TextCase{"1.2.3.4.5", nullptr}, TextCase{"1.2.3.", nullptr}, TextCase{" 1.2.3.4", nullptr},
        TextCase{"1.2.3.4 ", nullptr}, TextCase{"1..3.4", nullptr}, TextCase{"1234.1.1.1", nullptr},
        TextCase{"+1.2.3.4", nullptr}, TextCase{"", nullptr}, TextCase{"0x1.2.3.4", nullptr},
        // IPv6: RFC 5952 text
        TextCase{"2001:DB8::1", "2001:db8::1"},
        TextCase{"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"}, TextCase{"::", "::"},
        TextCase{"::1", "::1"}, TextCase{"1::", "1::"},
        TextCase{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
        TextCase{"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // longest run
        TextCase{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        TextCase{"fe80::1%en0", nullptr}, TextCase{"1:2:3:4:5:6:7:8:9", nullptr},
        TextCase{"1:2:3:4:5:6:7", nullptr}, TextCase{"1::2::3", nullptr},
        TextCase{"1:2:3:4:5:6:7::8", nullptr}, TextCase{":1::2", nullptr},
        TextCase{"1::2:", nullptr}, TextCase{":::", nullptr}, TextCase{"12345::1", nullptr},
        TextCase{"g::1", nullptr}, TextCase{"[::1]", nullptr},
        // Dotted tails, IPv4-mapped and IPv4-compatible forms
        TextCase{"::ffff:1.2.3.4", "1.2.3.4"}, TextCase{"::FFFF:C612:1", "198.18.0.1"},
        TextCase{"::1.2.3.4", "::102:304"}, TextCase{"::102:304", "::102:304"},
        TextCase{"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
        TextCase{"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        TextCase{"1:2:3:4:5:6:7:1.2.3.4", nullptr}, TextCase{"::ffff:01.2.3.4", nullptr},
        TextCase{"::1.2.3.4:5", nullptr}, TextCase{"::ffff:1.2.3", nullptr}));

TEST(IPv4FormTest, OnlyPlainAndMappedAddressesHaveOne) {
  EXPECT_TRUE(ipv4Form(*parseIP("10.0.0.1")).has_value());
  EXPECT_TRUE(ipv4Form(*parseIP("::ffff:10.0.0.1")).has_value());
  EXPECT_FALSE(ipv4Form(*parseIP("::10.0.0.1")).has_value());
  EXPECT_FALSE(ipv4Form(*parseIP("0:0:0:0:1:ffff:a00:1")).has_value());
  EXPECT_FALSE(ipv4Form(*parseIP("2001:db8::1")).has_value());
}

TEST(LoopbackTest, CoversV4BlockAndV6One) {
  EXPECT_TRUE(isLoopback(*parseIP("127.0.0.1")));
  EXPECT_TRUE(isLoopback(*parseIP("127.255.0.9")));
  EXPECT_TRUE(isLoopback(*parseIP("::1")));
  EXPECT_FALSE(isLoopback(*parseIP("128.0.0.1")));
  EXPECT_FALSE(isLoopback(*parseIP("::2")));
  EXPECT_FALSE(isLoopback(*parseIP("169.254.10.20")));
}

}  // namespace
}  // namespace netcheck
