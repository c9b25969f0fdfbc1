#include "rules/school_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "rules/cross_carrier_advice.h"

namespace netcheck::testing {
namespace {

using server::SchoolState;

struct Named {
  const char* name;
  SchoolState state;
};

SchoolState state(std::map<std::string, std::int64_t> recent, std::int64_t lastSeen,
                  std::string latest = "match") {
  return SchoolState{std::move(latest), lastSeen, std::move(recent)};
}

TEST(SchoolStateTest, CountsTheWindowAndItsBadRecords) {
  SchoolState s = state({{"match", 2}, {"cross_carrier", 3}, {"fake_ip", 1}, {"unknown", 4},
                         {"probe_failed", 1}},
                        100, "unknown");
  EXPECT_EQ(s.recentRecords(), 11);
  EXPECT_EQ(s.recentBad(), 5);
  EXPECT_FALSE(s.bad());  // 无法判断 is neither good nor bad
  EXPECT_TRUE(state({}, 0, "probe_failed").bad());
  EXPECT_FALSE(state({}, 0, "").bad());
}

TEST(SchoolStateTest, RanksByShareThenBadCountThenLastSeen) {
  // Listed in the order the overview must show them.
  std::vector<Named> expected = {
      {"4 of 4 bad", state({{"cross_carrier", 4}}, 10)},
      {"2 of 2 bad, seen earlier", state({{"fake_ip", 1}, {"probe_failed", 1}}, 50)},
      {"1 of 1 bad", state({{"cross_carrier", 1}}, 90)},
      // 2 of 3 and 4 of 6 share 2/3: more bad records first
      {"4 of 6 bad", state({{"cross_carrier", 4}, {"match", 2}}, 5)},
      {"2 of 3 bad, seen later", state({{"cross_carrier", 2}, {"match", 1}}, 80)},
      {"2 of 3 bad", state({{"cross_carrier", 2}, {"match", 1}}, 70)},
      {"1 of 3 bad", state({{"cross_carrier", 1}, {"match", 2}}, 99)},
      // no bad record in the window (or no record at all): latest seen first
      {"all match, latest", state({{"match", 5}}, 98)},
      {"unknown only", state({{"unknown", 3}}, 60, "unknown")},
      // fixed last month: the old bad records are outside the window
      {"nothing recent", state({}, 40, "cross_carrier")},
      {"all match, old", state({{"match", 1}}, 1)},
  };
  std::vector<Named> shuffled = expected;
  std::reverse(shuffled.begin(), shuffled.end());
  std::rotate(shuffled.begin(), shuffled.begin() + 4, shuffled.end());
  std::stable_sort(shuffled.begin(), shuffled.end(), [](const Named& a, const Named& b) {
    return server::inMoreTrouble(a.state, b.state);
  });
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_STREQ(shuffled[i].name, expected[i].name) << "at " << i;
  }
}

TEST(SchoolStateTest, EqualStatesAreNotOrdered) {
  SchoolState a = state({{"cross_carrier", 1}, {"match", 1}}, 5);
  SchoolState b = state({{"cross_carrier", 2}, {"match", 2}}, 5);
  EXPECT_TRUE(server::inMoreTrouble(b, a));  // same share, more bad records
  EXPECT_FALSE(server::inMoreTrouble(a, a));
  EXPECT_FALSE(server::inMoreTrouble(state({}, 5), state({{"match", 3}}, 5)));
  EXPECT_FALSE(server::inMoreTrouble(state({{"match", 3}}, 5), state({}, 5)));
}

using server::CrossCarrierFacts;
using server::NameserverLabel;
using Kind = NameserverLabel::Kind;

struct AdviceCase {
  CrossCarrierFacts facts;
  const char* advice;  // nullptr: no sentence
};

class CrossCarrierAdviceTest : public ::testing::TestWithParam<AdviceCase> {};

TEST_P(CrossCarrierAdviceTest, OneSentenceWhenMostlyCrossCarrier) {
  auto advice = server::crossCarrierAdvice(GetParam().facts);
  if (GetParam().advice == nullptr) {
    EXPECT_FALSE(advice.has_value()) << *advice;
  } else {
    ASSERT_TRUE(advice.has_value());
    EXPECT_EQ(*advice, GetParam().advice);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrossCarrierAdviceTest,
    ::testing::Values(
        AdviceCase{{5, 4, "电信", "联通", "10.1.0.1", {Kind::kPrivate, "内网"}},
                   "近期 5 条记录中有 4 条跨运营商：公网出口在电信，DNS 应答却来自联通，经 "
                   "10.1.0.1（内网地址，学校自己的转发器）。请把这台转发器的上游改为电信的 DNS "
                   "服务器。"},
        AdviceCase{{3, 2, "移动", "电信", "218.2.2.2", {Kind::kCarrier, "电信"}},
                   "近期 3 条记录中有 2 条跨运营商：公网出口在移动，DNS 应答却来自电信，经 "
                   "218.2.2.2（电信的 DNS）。请把电脑或 DHCP 下发的 DNS 改为移动的 DNS 服务器。"},
        AdviceCase{{2, 2, "电信", "联通", "223.5.5.5", {Kind::kResolver, "阿里 DNS"}},
                   "近期 2 条记录中有 2 条跨运营商：公网出口在电信，DNS 应答却来自联通，经 "
                   "223.5.5.5（阿里 DNS，公共 DNS）。公共 DNS 不按学校的出口运营商应答，请改用电信"
                   "的 DNS 服务器。"},
        AdviceCase{{1, 1, "联通", "电信", "", {}},
                   "近期 1 条记录中有 1 条跨运营商：公网出口在联通，DNS 应答却来自电信，"
                   "经电脑的系统解析器。请检查电脑的 DNS 设置，改用联通的 DNS 服务器。"},
        AdviceCase{{1, 1, "联通", "", "8.8.8.8", {Kind::kUnknown, "未知"}},
                   "近期 1 条记录中有 1 条跨运营商：公网出口在联通，DNS 应答却来自别的运营商，经 "
                   "8.8.8.8（归属未知）。请把电脑或 DHCP 下发的 DNS 改为联通的 DNS 服务器。"},
        // half is not most; nothing recent; an unknown public carrier
        AdviceCase{{4, 2, "电信", "联通", "10.1.0.1", {Kind::kPrivate, "内网"}}, nullptr},
        AdviceCase{{0, 0, "电信", "联通", "10.1.0.1", {Kind::kPrivate, "内网"}}, nullptr},
        AdviceCase{{3, 3, "未知", "联通", "10.1.0.1", {Kind::kPrivate, "内网"}}, nullptr}));

}  // namespace
}  // namespace netcheck::testing
