#include "rules/forwarded_for.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netcheck::testing {
namespace {

struct ForwardedCase {
  const char* peer;
  const char* header;  // nullptr: no X-Forwarded-For
  std::vector<const char*> trusted;
  const char* client;
  friend void PrintTo(const ForwardedCase& c, std::ostream* os) {
    *os << c.peer << " / " << (c.header ? c.header : "(none)");
  }
};

class ClientAddressTest : public ::testing::TestWithParam<ForwardedCase> {};

TEST_P(ClientAddressTest, BelievesOnlyTrustedPeers) {
  const ForwardedCase& c = GetParam();
  std::vector<server::IPPrefix> trusted;
  for (const char* text : c.trusted) trusted.push_back(server::parsePrefix(text).value());
  auto peer = parseIP(c.peer).value();
  std::optional<std::string_view> header;
  if (c.header != nullptr) header = c.header;
  EXPECT_EQ(ipText(server::clientAddress(peer, header, trusted)), c.client);
}

const std::vector<const char*> kNone;
const std::vector<const char*> kProxies{"10.0.0.0/8", "::1/128", "fd00::/8"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientAddressTest,
    ::testing::Values(
        // without trusted peers the header is ignored
        ForwardedCase{"203.0.113.9", "198.51.100.1", kNone, "203.0.113.9"},
        ForwardedCase{"10.0.0.1", "198.51.100.1", kNone, "10.0.0.1"},
        // a peer outside the trusted ones cannot choose its address
        ForwardedCase{"203.0.113.9", "198.51.100.1", kProxies, "203.0.113.9"},
        ForwardedCase{"10.0.0.1", nullptr, kProxies, "10.0.0.1"},
        ForwardedCase{"10.0.0.1", "198.51.100.1", kProxies, "198.51.100.1"},
        ForwardedCase{"::ffff:10.0.0.1", "198.51.100.1", kProxies, "198.51.100.1"},
        // the rightmost untrusted address: what the client wrote itself is skipped
        ForwardedCase{"10.0.0.1", "1.1.1.1, 198.51.100.1, 10.0.0.7", kProxies, "198.51.100.1"},
        ForwardedCase{"10.0.0.1", "1.1.1.1,198.51.100.1,10.0.0.7,10.2.2.2", kProxies,
                      "198.51.100.1"},
        ForwardedCase{"::1", "2001:db8::5, fd00::1", kProxies, "2001:db8::5"},
        ForwardedCase{"::1", "\t198.51.100.1\t", kProxies, "198.51.100.1"},
        // all trusted: the leftmost
        ForwardedCase{"10.0.0.1", "10.9.9.9, 10.0.0.7", kProxies, "10.9.9.9"},
        // headers joined by the http layer
        ForwardedCase{"10.0.0.1", "1.1.1.1,198.51.100.1", kProxies, "198.51.100.1"},
        // not an address: the walk stops at the last address walked
        ForwardedCase{"10.0.0.1", "198.51.100.1, unknown, 10.0.0.7", kProxies, "10.0.0.7"},
        ForwardedCase{"10.0.0.1", "198.51.100.1, garbage", kProxies, "10.0.0.1"},
        ForwardedCase{"10.0.0.1", "198.51.100.1, 203.0.113.1:8080", kProxies, "10.0.0.1"},
        ForwardedCase{"10.0.0.1", "198.51.100.1,,", kProxies, "10.0.0.1"},
        ForwardedCase{"10.0.0.1", "", kProxies, "10.0.0.1"},
        ForwardedCase{"10.0.0.1", "[2001:db8::1]", kProxies, "10.0.0.1"}));

}  // namespace
}  // namespace netcheck::testing
