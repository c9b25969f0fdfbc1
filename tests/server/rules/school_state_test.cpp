/*
 * Tests the per-school summary SchoolState, made of the latest outcome, the time it was last seen
 * and a count per outcome over the recent window. The cases cover its totals, the inMoreTrouble
 * ordering used to rank schools, and the advice sentence schoolAdvice writes from an AdviceFacts.
 * The helper state() builds the summaries, and the ranking test sorts a shuffled list to prove the
 * whole order.
 */
#include "rules/school_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "rules/school_advice.h"

namespace netcheck::testing {
namespace {

using server::SchoolState;

struct Named {
  const char* name;
  SchoolState state;
};

// The arguments come in a different order from the aggregate, which takes latest, lastSeen and
// then recent, and latest defaults to a good outcome.
SchoolState state(std::map<std::string, std::int64_t> recent, std::int64_t lastSeen,
                  std::string latest = "match") {
  return SchoolState{std::move(latest), lastSeen, std::move(recent)};
}

TEST(SchoolStateTest, CountsTheWindowAndItsBadRecords) {
  SchoolState s = state({{"match", 2}, {"cross_carrier", 3}, {"fake_ip", 1}, {"unknown", 4},
                         {"probe_failed", 1}},
                        100, "unknown");
  // 11 is the sum of all five counts, 2+3+1+4+1. Only cross_carrier, fake_ip and probe_failed
  // count as bad, so 3+1+1 gives 5, while match and unknown count toward neither.
  EXPECT_EQ(s.recentRecords(), 11);
  EXPECT_EQ(s.recentBad(), 5);
  // bad() looks at the latest outcome only: probe_failed is bad even with an empty window, and an
  // empty outcome is not.
  EXPECT_FALSE(s.bad());  // 无法判断 is neither good nor bad
  EXPECT_TRUE(state({}, 0, "probe_failed").bad());
  EXPECT_FALSE(state({}, 0, "").bad());
}

// The worked order: first the share of bad records in the window, highest first, so 1 comes before
// 2/3, then 1/3, then 0. Equal shares go by more bad records, which puts 4 of 4 before 2 of 2
// before 1 of 1 whatever their times. The last-seen time breaks remaining ties, latest first. A
// window with no records ranks with the zero-bad ones, and the latest outcome plays no part:
// "nothing recent" is placed by its time 40 alone.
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
  // Reversing and then rotating by four leaves no entry in its expected place. stable_sort keeps
  // this shuffled order for any pair the comparator fails to order, so the list matches only if
  // every needed comparison returns true.
  std::rotate(shuffled.begin(), shuffled.begin() + 4, shuffled.end());
  std::stable_sort(shuffled.begin(), shuffled.end(), [](const Named& a, const Named& b) {
    return server::inMoreTrouble(a.state, b.state);
  });
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_STREQ(shuffled[i].name, expected[i].name) << "at " << i;
  }
}

// inMoreTrouble must be a strict ordering: false for a state against itself, and false both ways
// between an empty window and an all-match window seen at the same time.
TEST(SchoolStateTest, EqualStatesAreNotOrdered) {
  SchoolState a = state({{"cross_carrier", 1}, {"match", 1}}, 5);
  SchoolState b = state({{"cross_carrier", 2}, {"match", 2}}, 5);
  EXPECT_TRUE(server::inMoreTrouble(b, a));  // same share, more bad records
  EXPECT_FALSE(server::inMoreTrouble(a, a));
  EXPECT_FALSE(server::inMoreTrouble(state({}, 5), state({{"match", 3}}, 5)));
  EXPECT_FALSE(server::inMoreTrouble(state({{"match", 3}}, 5), state({}, 5)));
}

using server::AdviceFacts;
using server::NameserverLabel;
using Kind = NameserverLabel::Kind;

// The fields of facts, by position: the latest outcome, the records in the window, the bad ones
// among them, the egress carrier, the carrier that answered, the nameserver address, its label,
// and an optional nameserver that most earlier records used.
struct AdviceCase {
  AdviceFacts facts;
  const char* advice;  // nullptr: no sentence
};

class SchoolAdviceTest : public ::testing::TestWithParam<AdviceCase> {};

TEST_P(SchoolAdviceTest, EveryBadStateGetsItsSentence) {
  auto advice = server::schoolAdvice(GetParam().facts);
  if (GetParam().advice == nullptr) {
    // The streamed value is evaluated only when the expectation fails, which is when advice holds
    // a value.
    EXPECT_FALSE(advice.has_value()) << *advice;
  } else {
    ASSERT_TRUE(advice.has_value());
    EXPECT_EQ(*advice, GetParam().advice);
  }
}

// kInside is the label nameserverLabel gives a private address.
const NameserverLabel kInside{Kind::kPrivate, "内网"};

// The sentence depends on the outcome and on the nameserver label. A private label gets advice
// about the school's own forwarder, a carrier or unknown label gets advice about the computer or
// DHCP setting, and a resolver gets advice about public DNS. An empty address means the system
// resolver. A window count of 0 drops the opening count clause, and an empty answering carrier is
// written as another carrier. The note about the earlier nameserver appears when it differs from
// the latest one, as in the second case, and not in the first, where both are 10.1.0.1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SchoolAdviceTest,
    ::testing::Values(
        // The school's own DNS server forwards to the wrong carrier: advice of its own.
        AdviceCase{{"cross_carrier", 5, 4, "电信", "联通", "10.1.0.1", kInside, "10.1.0.1"},
                   "近期 5 条记录中有 4 条跨运营商。最新一条：学校自己的 DNS 服务器 10.1.0.1"
                   "（内网）把查询转发到了联通，而出口在电信。请把这台服务器的上游（转发地址）改为"
                   "电信的 DNS 服务器。"},
        // The latest record decides; the nameserver most older ones used is mentioned.
        AdviceCase{{"cross_carrier", 6, 6, "电信", "联通", "10.1.0.1", kInside, "198.51.100.117"},
                   "近期 6 条记录中有 6 条跨运营商。最新一条：学校自己的 DNS 服务器 10.1.0.1"
                   "（内网）把查询转发到了联通，而出口在电信。请把这台服务器的上游（转发地址）改为"
                   "电信的 DNS 服务器。（此前多数记录经 198.51.100.117，以最新一条为准。）"},
        AdviceCase{{"cross_carrier", 3, 2, "移动", "电信", "218.2.2.2", {Kind::kCarrier, "电信"}, std::nullopt},
                   "近期 3 条记录中有 2 条跨运营商。最新一条：出口在移动，DNS 应答却来自电信，经 "
                   "218.2.2.2（电信的 DNS）。请把电脑或 DHCP 下发的 DNS 改为移动的 DNS 服务器。"},
        AdviceCase{{"cross_carrier", 2, 1, "电信", "联通", "223.5.5.5", {Kind::kResolver, "阿里 DNS"}, std::nullopt},
                   "近期 2 条记录中有 1 条跨运营商。最新一条：出口在电信，DNS 应答却来自联通，经 "
                   "223.5.5.5（阿里 DNS，公共 DNS）。公共 DNS 不按学校的出口运营商应答，请改用电信"
                   "的 DNS 服务器。"},
        AdviceCase{{"cross_carrier", 1, 1, "联通", "电信", "", {}, std::nullopt},
                   "近期 1 条记录中有 1 条跨运营商。最新一条：出口在联通，DNS 应答却来自电信，经 "
                   "电脑的系统解析器。请检查电脑的 DNS 设置，改用联通的 DNS 服务器。"},
        AdviceCase{{"cross_carrier", 0, 0, "联通", "", "8.8.8.8", {Kind::kUnknown, "未知"}, std::nullopt},
                   "最新一条：出口在联通，DNS 应答却来自别的运营商，经 8.8.8.8（归属未知）。"
                   "请把电脑或 DHCP 下发的 DNS 改为联通的 DNS 服务器。"},
        AdviceCase{{"fake_ip", 4, 1, "电信", "", "10.1.0.1", kInside, std::nullopt},
                   "近期 4 条记录中有 1 条虚假地址。最新一条的探测得到代理软件的虚假地址"
                   "（198.18.0.0/15）：电脑上的代理软件接管了 DNS。请关闭代理软件或其接管 DNS "
                   "的模式（如“增强模式”“TUN 模式”）后重新检查。"},
        AdviceCase{{"probe_failed", 2, 2, "电信", "", "10.1.0.1", kInside, std::nullopt},
                   "近期 2 条记录中有 2 条探测失败。最新一条的探测没有收到 DNS 应答：学校自己的 "
                   "DNS 服务器 10.1.0.1（内网）没有回答。请检查它是否在运行、能否向上游转发查询。"},
        AdviceCase{{"probe_failed", 1, 1, "电信", "", "218.2.2.2", {Kind::kCarrier, "电信"},
                    "10.1.0.1"},
                   "近期 1 条记录中有 1 条探测失败。最新一条的探测没有收到 DNS 应答（经 218.2.2.2"
                   "（电信的 DNS））：请检查这台 DNS 服务器能否访问，以及防火墙是否放行 DNS 查询。"
                   "（此前多数记录经 10.1.0.1，以最新一条为准。）"},
        AdviceCase{{"probe_failed", 1, 1, "电信", "", "", {}, std::nullopt},
                   "近期 1 条记录中有 1 条探测失败。最新一条的探测没有收到 DNS 应答（电脑的系统解析器）"
                   "：请检查这台电脑的 DNS 设置和网络连接。"},
        // good or undecided states get none
        AdviceCase{{"match", 3, 3, "电信", "电信", "10.1.0.1", kInside, std::nullopt}, nullptr},
        AdviceCase{{"unknown", 3, 3, "未知", "", "10.1.0.1", kInside, std::nullopt}, nullptr}));

}  // namespace
}  // namespace netcheck::testing
