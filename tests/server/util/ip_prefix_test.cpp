/*
 * Table-driven tests for parsePrefix, prefixText and IPPrefix::contains. The first suite gives
 * parsePrefix a prefix string and expects either prefixText to give back a canonical form or a
 * refusal whose message holds a given fragment. The second pairs parsed prefixes with addresses
 * from parseIP and checks containment, including how IPv4-mapped IPv6 addresses relate to IPv4 and
 * IPv6 prefixes.
 */
#include "util/ip_prefix.h"

#include <gtest/gtest.h>

#include <string>

namespace netcheck::testing {
namespace {

using server::IPPrefix;
using server::parsePrefix;
using server::prefixText;

struct ParseCase {
  const char* text;
  const char* canonical;  // nullptr: refused
  // Matched with find, so the default empty fragment matches any refusal message.
  const char* why = "";   // a part of the reason for a refusal
  // Lets gtest name a failing case by its input text rather than by the struct's bytes.
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class ParsePrefixTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsePrefixTest, AcceptsOnlyNetworksWithZeroHostBits) {
  const ParseCase& c = GetParam();
  std::string why;
  auto prefix = parsePrefix(c.text, &why);
  if (c.canonical == nullptr) {
    EXPECT_FALSE(prefix.has_value());
    // The whole message is streamed so a failed match shows what the parser actually said.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    return;
  }
  ASSERT_TRUE(prefix.has_value()) << why;
  EXPECT_EQ(prefixText(*prefix), c.canonical);
}

// Accepted cases show that the canonical text is lowercase ("2001:DB8::/32" becomes
// "2001:db8::/32"). A length with a leading zero, an empty length, a trailing space, a negative
// length or one above the family's maximum all get the range message, and a zone index or an empty
// address is refused as no address.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParsePrefixTest,
    ::testing::Values(
        ParseCase{"10.0.0.0/8", "10.0.0.0/8"}, ParseCase{"0.0.0.0/0", "0.0.0.0/0"},
        ParseCase{"1.2.3.4/32", "1.2.3.4/32"}, ParseCase{"2001:DB8::/32", "2001:db8::/32"},
        ParseCase{"::/0", "::/0"}, ParseCase{"2001:db8::1/128", "2001:db8::1/128"},
        ParseCase{"::ffff:1.2.3.0/120", "::ffff:1.2.3.0/120"},
        ParseCase{"10.0.0.1/8", nullptr, "host bits set (the network is 10.0.0.0/8)"},
        ParseCase{"1.2.3.128/24", nullptr, "host bits set (the network is 1.2.3.0/24)"},
        ParseCase{"2001:db8::1/64", nullptr, "host bits set (the network is 2001:db8::/64)"},
        ParseCase{"::ffff:1.2.3.4/120", nullptr, "the network is ::ffff:1.2.3.0/120"},
        ParseCase{"10.0.0.0/33", nullptr, "0 to 32"}, ParseCase{"::/129", nullptr, "0 to 128"},
        ParseCase{"10.0.0.0/08", nullptr, "0 to 32"}, ParseCase{"10.0.0.0/", nullptr, "0 to 32"},
        ParseCase{"10.0.0.0/-1", nullptr, "0 to 32"}, ParseCase{"10.0.0.0/8 ", nullptr, "0 to 32"},
        ParseCase{"10.0.0.0/1000", nullptr, "0 to 32"},
        ParseCase{"10.0.0.0", nullptr, "no /LENGTH"},
        ParseCase{"10.0.0/8", nullptr, "not an IPv4 or IPv6 address"},
        ParseCase{"fe80::1%eth0/64", nullptr, "not an IPv4 or IPv6 address"},
        ParseCase{"/8", nullptr, "not an IPv4 or IPv6 address"}));

struct ContainsCase {
  const char* prefix;
  const char* address;
  bool contained;
};

class PrefixContainsTest : public ::testing::TestWithParam<ContainsCase> {};

TEST_P(PrefixContainsTest, MatchesTheLeadingBits) {
  const ContainsCase& c = GetParam();
  // Called without a reason pointer; parse failures are caught by the assertion below.
  auto prefix = parsePrefix(c.prefix);
  auto address = parseIP(c.address);
  // Both sides must parse, or the containment result below would mean nothing.
  ASSERT_TRUE(prefix && address);
  EXPECT_EQ(prefix->contains(*address), c.contained) << c.prefix << " " << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrefixContainsTest,
    ::testing::Values(
        ContainsCase{"198.18.0.0/15", "198.18.0.1", true},
        ContainsCase{"198.18.0.0/15", "198.19.255.255", true},
        ContainsCase{"198.18.0.0/15", "198.20.0.0", false},
        ContainsCase{"198.18.0.0/15", "198.17.255.255", false},
        ContainsCase{"198.18.0.0/15", "::ffff:198.19.1.1", true},  // mapped
        ContainsCase{"198.18.0.0/15", "::198.19.1.1", false},      // compatible, not mapped
        ContainsCase{"198.18.0.0/15", "2001:db8::c612:1", false},
        ContainsCase{"0.0.0.0/0", "::ffff:8.8.8.8", true}, ContainsCase{"0.0.0.0/0", "::1", false},
        ContainsCase{"1.2.3.4/32", "1.2.3.4", true}, ContainsCase{"1.2.3.4/32", "1.2.3.5", false},
        ContainsCase{"2001:db8::/32", "2001:db8:ffff::1", true},
        ContainsCase{"2001:db8::/33", "2001:db8:8000::1", false},
        ContainsCase{"2001:db8::/32", "10.0.0.1", false},
        // an IPv6 prefix sees an IPv4 address as its mapped form
        ContainsCase{"::ffff:10.0.0.0/104", "10.1.2.3", true},
        ContainsCase{"::ffff:10.0.0.0/104", "11.1.2.3", false},
        ContainsCase{"::ffff:0.0.0.0/96", "::ffff:1.2.3.4", true},
        // other IPv6 prefixes hold no IPv4 address, in either form
        ContainsCase{"::/0", "10.1.2.3", false}, ContainsCase{"::/0", "::ffff:10.1.2.3", false},
        ContainsCase{"::/0", "2001:db8::1", true}, ContainsCase{"::/0", "::10.1.2.3", true}));

}  // namespace
}  // namespace netcheck::testing
