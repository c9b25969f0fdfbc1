#include "notify/what_to_check.h"

#include "common/text_join.h"
#include "rules/cross_carrier_advice.h"

namespace netcheck::server {
namespace {

std::string viaNameserver(const StateChange& change) {
  if (change.probeNameserver.empty()) return "电脑的系统解析器";
  return change.probeNameserver;
}

std::int64_t recentCount(const StateChange& change, const std::string& verdict) {
  auto it = change.recentVerdicts.find(verdict);
  return it == change.recentVerdicts.end() ? 0 : it->second;
}

}  // namespace

std::string whatToCheck(const StateChange& change, const NameserverLabel& probeLabel) {
  const std::string& verdict = change.newVerdict;
  std::string dns = change.dnsCarriers.empty() ? "" : change.dnsCarriers.front();
  if (verdict == "cross_carrier") {
    CrossCarrierFacts facts;
    for (const auto& [name, count] : change.recentVerdicts) facts.recentRecords += count;
    facts.recentCrossCarrier = recentCount(change, "cross_carrier");
    facts.publicCarrier = change.publicCarrier;
    facts.dnsCarrier = dns;
    facts.probeDNS = change.probeNameserver;
    facts.probeLabel = probeLabel;
    if (auto advice = crossCarrierAdvice(facts)) return *advice;
    return "公网出口在" + change.publicCarrier + "，DNS 应答却来自" +
           (dns.empty() ? std::string("别的运营商") : dns) + "（经 " + viaNameserver(change) +
           "）：请检查学校的 DNS 或其转发器是否指向" + change.publicCarrier + "的 DNS 服务器。";
  }
  if (verdict == "fake_ip") {
    return "探测得到代理软件的虚假地址（198.18.0.0/15）：请检查电脑上的代理软件是否接管了 DNS。";
  }
  if (verdict == "probe_failed") {
    return "探测域名没有得到回答（经 " + viaNameserver(change) +
           "）：请检查这台 DNS 是否可达、是否放行向外的 DNS 查询。";
  }
  if (verdict == "match") {
    return "DNS 应答来自" + (dns.empty() ? change.publicCarrier : dns) + "，与公网出口的运营商" +
           change.publicCarrier + "一致，无需处理。";
  }
  return "无法判断：请查看学校页面上的记录。";
}

}  // namespace netcheck::server
