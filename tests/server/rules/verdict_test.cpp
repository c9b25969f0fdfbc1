/*
 * Each case builds one client record, runs deriveFields on it with a small carrier table, and
 * checks the five fields it derives: school key, DNS carriers, public carrier, verdict and IP
 * mismatch. The cases also show which verdict wins. Probe failures come before fake addresses,
 * fake addresses come before unknown, and only after those does the code choose between match and
 * cross_carrier.
 */
#include "rules/verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netcheck::testing {
namespace {

using server::CarrierTable;

const CarrierTable& carriers() {
  static const CarrierTable table = std::get<CarrierTable>(CarrierTable::parse(
      "218.0.0.0/8,电信\n221.0.0.0/8,联通\n112.0.0.0/8,移动\n166.111.0.0/16,教育网\n"
      "240e::/20,电信\n",
      "carriers.csv"));
  return table;
}

// Each case holds three inputs (c4, publicIP, peerIP) and four expected outputs; schoolKey is
// expected to be the same for every case. PrintTo names a case in gtest output by its c4 text and
// public address only.
struct VerdictCase {
  const char* c4;
  const char* publicIP;
  const char* peerIP;
  std::vector<std::string> dnsCarriers;
  const char* publicCarrier;
  const char* verdict;
  bool ipMismatch;
  friend void PrintTo(const VerdictCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(c.c4)) << " public " << c.publicIP;
  }
};

class DeriveFieldsTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(DeriveFieldsTest, FirstMatchingVerdict) {
  const VerdictCase& c = GetParam();
  ClientData record;
  // The spaces around the name check that schoolKey is trimmed.
  record.School = " 第一中学 ";
  record.C4Result = c.c4;
  record.PublicIP = c.publicIP;
  server::DerivedFields fields = server::deriveFields(record, c.peerIP, carriers());
  EXPECT_EQ(fields.schoolKey, "第一中学");
  EXPECT_EQ(fields.dnsCarriers, c.dnsCarriers);
  EXPECT_EQ(fields.publicCarrier, c.publicCarrier);
  EXPECT_EQ(fields.verdict, c.verdict);
  EXPECT_EQ(fields.ipMismatch, c.ipMismatch);
}

// Most cases use this address as both the public and the peer address, so ipMismatch stays false
// unless a case changes one of the two.
const char* kTelecom = "218.1.2.3";

INSTANTIATE_TEST_SUITE_P(
    Cases, DeriveFieldsTest,
    ::testing::Values(
        VerdictCase{"218.0.0.189 (电信)", kTelecom, kTelecom, {"电信"}, "电信", "match", false},
        VerdictCase{
            "221.0.0.130 (联通)", kTelecom, kTelecom, {"联通"}, "电信", "cross_carrier", false},
        // order kept, repeats and 未知 dropped
        VerdictCase{"221.0.0.1 (联通), 1.2.3.4 (未知), 218.0.0.1 (电信), 221.0.0.2 (联通)",
                    kTelecom,
                    kTelecom,
                    {"联通", "电信"},
                    "电信",
                    "cross_carrier",
                    false},
        VerdictCase{"218.0.0.1 (电信), 218.0.0.2 (电信), 9.9.9.9 (未知)",
                    kTelecom,
                    kTelecom,
                    {"电信"},
                    "电信",
                    "match",
                    false},
        VerdictCase{"166.111.0.61 (教育网)",
                    "166.111.8.8",
                    "166.111.8.8",
                    {"教育网"},
                    "教育网",
                    "match",
                    false},
        VerdictCase{
            "2408::1 (联通)", "240e:1::9", "240e:1::9", {"联通"}, "电信", "cross_carrier", false},
        // probe failures come first
        VerdictCase{"", kTelecom, kTelecom, {}, "电信", "probe_failed", false},
        VerdictCase{"解析失败: Timeout while contacting DNS servers",
                    kTelecom,
                    kTelecom,
                    {},
                    "电信",
                    "probe_failed",
                    false},
        VerdictCase{
            "解析失败: 198.18.0.1 (移动)", kTelecom, kTelecom, {}, "电信", "probe_failed", false},
        // fake addresses from proxy software, IPv4-mapped too, before unknown;
        // their labels name the proxy's network, not a resolver, and are dropped
        VerdictCase{"198.18.0.1 (移动)", kTelecom, kTelecom, {}, "电信", "fake_ip", false},
        VerdictCase{"218.0.0.1 (电信), 198.19.255.255 (移动)",
                    "10.0.0.1",
                    kTelecom,
                    {"电信"},
                    "未知",
                    "fake_ip",
                    true},
        VerdictCase{
            "::ffff:198.18.3.4 (移动)", kTelecom, kTelecom, {}, "电信", "fake_ip", false},
        VerdictCase{"198.20.0.1 (未知)", kTelecom, kTelecom, {}, "电信", "unknown", false},
        // unknown: no carrier among the answers, or none for the public address
        VerdictCase{"1.2.3.4 (未知)", kTelecom, kTelecom, {}, "电信", "unknown", false},
        VerdictCase{"218.0.0.1 (电信)", "8.8.8.8", "8.8.8.8", {"电信"}, "未知", "unknown", false},
        VerdictCase{"218.0.0.1 (电信)", "获取失败", kTelecom, {"电信"}, "未知", "unknown", false},
        // labels outside the four carriers and items not in the agent's form
        VerdictCase{
            "218.0.0.1 (<b>x</b>), 218.0.0.2", kTelecom, kTelecom, {}, "电信", "unknown", false},
        VerdictCase{"nonsense", kTelecom, kTelecom, {}, "电信", "unknown", false},
        // ip_mismatch: public_ip an address other than the peer's
        VerdictCase{"218.0.0.189 (电信)", "218.9.9.9", kTelecom, {"电信"}, "电信", "match", true},
        VerdictCase{
            "218.0.0.189 (电信)", kTelecom, "::ffff:218.1.2.3", {"电信"}, "电信", "match", false},
        VerdictCase{"218.0.0.189 (电信)", "240e::1", kTelecom, {"电信"}, "电信", "match", true},
        VerdictCase{"218.0.0.189 (电信)", "", kTelecom, {"电信"}, "未知", "unknown", false}));

}  // namespace
}  // namespace netcheck::testing
