/*
 * Builds a notification's sentence from a state change: schoolAdvice's text when it gives one,
 * else a recovery sentence for "match", else a pointer to the school page.
 */
#include "notify/what_to_check.h"

#include "rules/school_advice.h"

namespace netcheck::server {

std::string whatToCheck(const StateChange& change, const NameserverLabel& probeLabel) {
  const std::string& verdict = change.newVerdict;
  std::string dns;
  // The answering carrier is the first DNS carrier that differs from the public one; it stays
  // empty when there are none or all match.
  for (const std::string& carrier : change.dnsCarriers) {
    if (carrier != change.publicCarrier) {
      dns = carrier;
      break;
    }
  }
  AdviceFacts facts;
  facts.verdict = verdict;
  for (const auto& [name, count] : change.recentVerdicts) facts.recentRecords += count;
  auto same = change.recentVerdicts.find(verdict);
  facts.recentOfVerdict = same == change.recentVerdicts.end() ? 0 : same->second;
  facts.publicCarrier = change.publicCarrier;
  facts.dnsCarrier = dns;
  facts.probeDNS = change.probeNameserver;
  facts.probeLabel = probeLabel;
  if (auto advice = schoolAdvice(facts)) return *advice;
  if (verdict == "match") {
    return "已恢复正常：DNS 应答来自" + change.publicCarrier + "，与出口运营商一致。";
  }
  return "无法判断：请查看学校页面上的记录。";
}

}  // namespace netcheck::server
