#include <gtest/gtest.h>

#include "dnsprobe/dnsprobe.h"

namespace netcheck {
namespace {

// Only numeric names here: they are answered without any lookup traffic.
// Names that need the system's resolver are covered where a namespace gives
// it a configuration of its own.
struct LiteralCase {
  const char* name;
  const char* domain;
  const char* result;
  friend void PrintTo(const LiteralCase& c, std::ostream* os) { *os << c.name; }
};

class SystemResolverLiteralTest : public testing::TestWithParam<LiteralCase> {};

TEST_P(SystemResolverLiteralTest, FormatsLikeTheDNSPath) {
  EXPECT_EQ(resolveDomain(GetParam().domain), GetParam().result);
  // An empty server means the system resolver.
  EXPECT_EQ(resolveDomainWithDNS(GetParam().domain, ""), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Literals, SystemResolverLiteralTest,
    testing::Values(LiteralCase{"IPv4", "112.0.0.139", "112.0.0.139 (移动)"},
                    LiteralCase{"MappedIPv6", "::ffff:218.0.0.189", "218.0.0.189 (电信)"},
                    LiteralCase{"IPv6", "2001:db8::c612:1", "2001:db8::c612:1 (移动)"},
                    LiteralCase{"IPv6UpperCase", "2001:DB8::5", "2001:db8::5 (未知)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netcheck
