/*
 * Checks probeResultOf, which merges the IPv4 and IPv6 lookups of one probe into the line the
 * probe prints. Addresses found in either family are formatted with IPv4 first, under the same
 * rules as formatAnswers. When neither family found any address, one family's failure status
 * becomes the 解析失败 text.
 */
#include "dnsprobe/lookup_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netcheck {
namespace {

// Every text must parse, because the parse result is dereferenced without a check.
FamilyLookup found(const std::vector<std::string>& texts) {
  FamilyLookup lookup{true, ARES_SUCCESS, {}};
  for (const std::string& text : texts) lookup.ips.push_back(*parseIP(text));
  return lookup;
}

FamilyLookup failed(int status) { return {true, status, {}}; }

struct LookupResultCase {
  const char* name;
  FamilyLookup ipv4;
  FamilyLookup ipv6;
  const char* result;
  friend void PrintTo(const LookupResultCase& c, std::ostream* os) { *os << c.name; }
};

class LookupResultTest : public testing::TestWithParam<LookupResultCase> {};

TEST_P(LookupResultTest, JoinsOrPicksTheDecidingFailure) {
  EXPECT_EQ(probeResultOf(GetParam().ipv4, GetParam().ipv6), GetParam().result);
}

// A failed IPv4 lookup decides the text unless its status is ARES_ENODATA; in that case the IPv6
// status is used. An IPv6 failure beside IPv4 addresses is ignored. An IPv4 success with no
// addresses gives the empty string rather than a failure text. In BothFoundIPv4First the mapped
// answer prints as IPv4, and 2001:db8::1 is dropped because IPv4 addresses are present.
INSTANTIATE_TEST_SUITE_P(
    Cases, LookupResultTest,
    testing::Values(
        LookupResultCase{"BothFoundIPv4First", found({"221.0.0.130", "203.0.113.7"}),
                         found({"::ffff:112.0.0.139", "2001:db8::1"}),
                         "221.0.0.130 (联通), 203.0.113.7 (未知), 112.0.0.139 (移动)"},
        LookupResultCase{"OnlyIPv6FoundInItsOrder", failed(ARES_EBADRESP),
                         found({"2001:db8::c612:1", "fd00::53"}),
                         "2001:db8::c612:1 (移动), fd00::53 (未知)"},
        LookupResultCase{"IPv6FailureIgnored", found({"218.0.0.189"}), failed(ARES_ETIMEOUT),
                         "218.0.0.189 (电信)"},
        LookupResultCase{"IPv4FailureDecides", failed(ARES_ETIMEOUT), failed(ARES_EBADRESP),
                         "解析失败: Timeout while contacting DNS servers"},
        LookupResultCase{"NoARecordLeavesItToIPv6", failed(ARES_ENODATA), failed(ARES_EBADRESP),
                         "解析失败: Misformatted DNS reply"},
        LookupResultCase{"NoRecordOfEitherType", failed(ARES_ENODATA), failed(ARES_ENODATA),
                         "解析失败: DNS server returned answer with no data"},
        LookupResultCase{"NameErrorBesideNoData", failed(ARES_ENOTFOUND), failed(ARES_ENODATA),
                         "解析失败: Domain name not found"},
        LookupResultCase{"SuccessWithoutAddressesIsEmpty", found({}), failed(ARES_ENODATA), ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netcheck
