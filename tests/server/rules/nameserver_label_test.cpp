/*
 * Checks that nameserverLabel names a DNS server address from two small tables: resolvers() gives
 * exact addresses and carriers() gives address prefixes, with private, shared, link-local and
 * unique-local ranges labelled as inside and anything else unknown. The cases show that an exact
 * resolver entry wins over both a carrier prefix that holds it and a private range. Both tables
 * are parsed once from inline text and shared by every case. A second suite checks that
 * ResolverTable::parse reports errors as the given file name, the 1-based line and a reason.
 */
#include "rules/nameserver_label.h"

#include <gtest/gtest.h>

namespace netcheck::testing {
namespace {

using server::CarrierTable;
using server::NameserverLabel;
using server::ResolverTable;
using Kind = NameserverLabel::Kind;

const CarrierTable& carriers() {
  static const CarrierTable table = std::get<CarrierTable>(CarrierTable::parse(
      "218.0.0.0/8,电信\n221.0.0.0/8,联通\n112.0.0.0/8,移动\n166.111.0.0/16,教育网\n"
      "223.5.0.0/16,联通\n240e::/20,电信\n",
      "carriers.csv"));
  return table;
}

const ResolverTable& resolvers() {
  static const ResolverTable table = std::get<ResolverTable>(ResolverTable::parse(
      "\xEF\xBB\xBF# public resolvers\n223.5.5.5,阿里 DNS\n114.114.114.114 , 114DNS\r\n"
      "\n2400:3200::1,阿里 DNS\n10.1.0.53,区教育局转发\n",
      "resolvers.csv"));
  return table;
}

struct LabelCase {
  const char* address;
  Kind kind;
  const char* text;
};

class NameserverLabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(NameserverLabelTest, ResolverThenInsideThenCarrier) {
  const LabelCase& c = GetParam();
  NameserverLabel label = server::nameserverLabel(c.address, carriers(), resolvers());
  EXPECT_EQ(label.kind, c.kind) << c.address;
  EXPECT_EQ(label.text, c.text) << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NameserverLabelTest,
    ::testing::Values(
        LabelCase{"218.2.2.2", Kind::kCarrier, "电信"},
        LabelCase{"166.111.8.28", Kind::kCarrier, "教育网"},
        LabelCase{"240e:1::1", Kind::kCarrier, "电信"},
        // an exact resolver entry wins over the prefix holding it
        LabelCase{"223.5.5.5", Kind::kResolver, "阿里 DNS"},
        LabelCase{"223.5.5.6", Kind::kCarrier, "联通"},
        LabelCase{"::ffff:114.114.114.114", Kind::kResolver, "114DNS"},
        LabelCase{"2400:3200:0::1", Kind::kResolver, "阿里 DNS"},
        LabelCase{"10.1.0.53", Kind::kResolver, "区教育局转发"},
        // private, shared, link-local and unique-local: a school's own forwarder
        LabelCase{"10.1.0.1", Kind::kPrivate, "内网"},
        LabelCase{"172.16.0.1", Kind::kPrivate, "内网"},
        LabelCase{"172.31.255.254", Kind::kPrivate, "内网"},
        LabelCase{"192.168.1.1", Kind::kPrivate, "内网"},
        LabelCase{"100.64.0.1", Kind::kPrivate, "内网"},
        LabelCase{"100.127.255.254", Kind::kPrivate, "内网"},
        LabelCase{"169.254.10.20", Kind::kPrivate, "内网"},
        LabelCase{"fe80::1", Kind::kPrivate, "内网"},
        LabelCase{"fd12:3456::53", Kind::kPrivate, "内网"},
        // just outside those ranges, and no address at all
        LabelCase{"172.32.0.1", Kind::kUnknown, "未知"},
        LabelCase{"100.128.0.1", Kind::kUnknown, "未知"},
        LabelCase{"8.8.8.8", Kind::kUnknown, "未知"},
        LabelCase{"", Kind::kUnknown, "未知"},
        LabelCase{"dns.example", Kind::kUnknown, "未知"}));

struct TableErrorCase {
  const char* text;
  const char* error;
};

class ResolverTableErrorTest : public ::testing::TestWithParam<TableErrorCase> {};

TEST_P(ResolverTableErrorTest, NamesFileAndLine) {
  auto parsed = ResolverTable::parse(GetParam().text, "resolvers.csv");
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_EQ(std::get<std::string>(parsed), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolverTableErrorTest,
    ::testing::Values(
        TableErrorCase{"223.5.5.5 阿里", "resolvers.csv:1: expected ADDR,NAME"},
        TableErrorCase{"# c\n223.5.5/24,阿里", "resolvers.csv:2: not an IP address: 223.5.5/24"},
        TableErrorCase{"223.5.5.5,", "resolvers.csv:1: no name after the comma"},
        TableErrorCase{"223.5.5.5,a\x01", "resolvers.csv:1: control character in the name"},
        TableErrorCase{"223.5.5.5,\xff", "resolvers.csv:1: not valid UTF-8"},
        TableErrorCase{"223.5.5.5,a\n::ffff:223.5.5.5,b",
                       "resolvers.csv:2: address 223.5.5.5 already given on line 1"}));

}  // namespace
}  // namespace netcheck::testing
