/*
 * Builds the console summary as one string. Record fields come first, then the probe line that
 * embeds the domain, then one indented block per interface with its addresses and nameservers
 * joined by ", ".
 */
#include "main/console_report.h"

#include "common/text_join.h"

namespace netcheck {

std::string renderReport(const ClientData& data, const std::vector<InterfaceDetails>& details,
                         std::string_view probeDomain) {
  std::string out = "\n";
  out += "学校名称:      " + data.School + "\n";
  out += "本地配置 IP:      " + data.OutboundIF + "\n";
  out += "NAT出口 IP:       " + data.PublicIP + "\n";
  out += "DNS拨测多线域名";
  out += probeDomain;
  out += "结果:  " + data.C4Result + "\n";
  out += "DNS配置信息:\n";
  // Interfaces appear in the order given; an empty list leaves only the heading.
  for (const InterfaceDetails& entry : details) {
    out += "  > " + entry.Name + "\n";
    out += "    IP:  " + joinTexts(entry.IPs, ", ") + "\n";
    out += "    DNS: " + joinTexts(entry.DNS, ", ") + "\n";
  }
  out += "\n";
  return out;
}

}  // namespace netcheck
