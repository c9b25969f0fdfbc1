/*
 * Checks getIPISP, which maps an address text to a carrier label. The three case groups show three
 * ways a text can earn a label: lying inside one IPv4 range, containing one hexadecimal group in
 * its text, or equalling one whole address text exactly. Every other text, the empty string
 * included, is expected to give 未知.
 */
#include <gtest/gtest.h>

#include "dnsprobe/dnsprobe.h"

namespace netcheck {
namespace {

struct CarrierCase {
  const char* ipStr;
  const char* label;
  friend void PrintTo(const CarrierCase& c, std::ostream* os) { *os << '"' << c.ipStr << '"'; }
};

class CarrierTest : public testing::TestWithParam<CarrierCase> {};

TEST_P(CarrierTest, LabelsTheAnswer) { EXPECT_EQ(getIPISP(GetParam().ipStr), GetParam().label); }

INSTANTIATE_TEST_SUITE_P(
    InsideFakeNet, CarrierTest,
    testing::Values(CarrierCase{"198.18.0.0", "移动"}, CarrierCase{"198.18.0.1", "移动"},
                    CarrierCase{"198.19.255.255", "移动"}, CarrierCase{"198.20.0.1", "未知"},
                    CarrierCase{"198.17.255.255", "未知"},
                    // Through the IPv4 form, whatever the case of the hexadecimal.
                    CarrierCase{"::FFFF:C612:1", "移动"}, CarrierCase{"::ffff:198.19.0.1", "移动"},
                    CarrierCase{"::ffff:198.20.0.1", "未知"},
                    // Not an address: the network test is skipped.
                    CarrierCase{"198.018.0.1", "未知"}, CarrierCase{"198.18.0.1 ", "未知"},
                    CarrierCase{"198.18.0.1/15", "未知"}, CarrierCase{"198.18.0.1%en0", "未知"}));

// Here the match is on the raw text and is case-sensitive. "c612" or "c613" anywhere gives 移动,
// even in text that is no address. Upper case, or "c614", does not.
INSTANTIATE_TEST_SUITE_P(
    HexGroups, CarrierTest,
    testing::Values(CarrierCase{"2001:db8::c612:1", "移动"},
                    CarrierCase{"2001:db8::c613:ff", "移动"},
                    CarrierCase{"2001:DB8::C612:1", "未知"}, CarrierCase{"::c612:1", "移动"},
                    CarrierCase{"::C613:1", "未知"}, CarrierCase{"2001:db8::c614:1", "未知"},
                    CarrierCase{"not-an-address-c613", "移动"}, CarrierCase{"xc612y", "移动"}));

INSTANTIATE_TEST_SUITE_P(
    WholeText, CarrierTest,
    testing::Values(CarrierCase{"112.0.0.139", "移动"}, CarrierCase{"218.0.0.189", "电信"},
                    CarrierCase{"221.0.0.130", "联通"}, CarrierCase{"166.111.0.61", "教育网"},
                    CarrierCase{"112.0.0.13", "未知"}, CarrierCase{"112.0.0.1390", "未知"},
                    CarrierCase{"112.0.0.139 ", "未知"}, CarrierCase{" 112.0.0.139", "未知"},
                    CarrierCase{"::ffff:112.0.0.139", "未知"}, CarrierCase{"166.111.0.62", "未知"},
                    CarrierCase{"", "未知"}, CarrierCase{"hello", "未知"}));

}  // namespace
}  // namespace netcheck
