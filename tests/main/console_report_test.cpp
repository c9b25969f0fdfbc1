/*
 * Checks the exact text renderReport builds from ClientData, a list of InterfaceDetails and the
 * probe domain, and that the banner and prompt constants match their literals. The expected
 * strings fix each label's spacing, the domain inside the DNS line, and the blank lines that open
 * and close the report.
 */
#include "main/console_report.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(ConsoleReportTest, RendersEveryLineWithItsSpacing) {
  ClientData data;
  data.School = "清华大学";
  data.OutboundIF = "en0 (192.168.1.5)";
  data.PublicIP = "203.0.113.9";
  data.C4Result = "112.0.0.139 (移动)";
  // Each entry is a name, its addresses and its DNS servers. Both lists are joined with ", ", and
  // an empty server list leaves "DNS: " with its trailing space.
  std::vector<InterfaceDetails> details{
      {"en0", {"192.168.1.5", "192.168.1.6"}, {"192.168.1.1", "8.8.8.8"}},
      {"utun3", {"10.8.0.2"}, {}},
  };
  EXPECT_EQ(renderReport(data, details, "probe.example"),
            "\n"
            "学校名称:      清华大学\n"
            "本地配置 IP:      en0 (192.168.1.5)\n"
            "NAT出口 IP:       203.0.113.9\n"
            "DNS拨测多线域名probe.example结果:  112.0.0.139 (移动)\n"
            "DNS配置信息:\n"
            "  > en0\n"
            "    IP:  192.168.1.5, 192.168.1.6\n"
            "    DNS: 192.168.1.1, 8.8.8.8\n"
            "  > utun3\n"
            "    IP:  10.8.0.2\n"
            "    DNS: \n"
            "\n");
}

TEST(ConsoleReportTest, EmptyValuesLeaveNothingAfterTheLabels) {
  ClientData data;
  data.School = "未知学校";
  // With no details, the "DNS配置信息:" heading is followed directly by the closing blank line.
  EXPECT_EQ(renderReport(data, {}, "p.example"),
            "\n"
            "学校名称:      未知学校\n"
            "本地配置 IP:      \n"
            "NAT出口 IP:       \n"
            "DNS拨测多线域名p.example结果:  \n"
            "DNS配置信息:\n"
            "\n");
}

TEST(ConsoleReportTest, FixedTextsAreExact) {
  EXPECT_EQ(kBanner,
            "=====================================\n"
            "    网络环境连通性与 DNS 自检工具\n"
            "=====================================\n");
  // The banner opens with a rule of exactly 37 '=' characters.
  EXPECT_EQ(std::string(37, '='), kBanner.substr(0, 37));
  EXPECT_EQ(kPrompt, "请输入您的学校名称 (按回车确认): ");
}

}  // namespace
}  // namespace netcheck
