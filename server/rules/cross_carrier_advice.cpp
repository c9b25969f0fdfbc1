/*
 * Builds the cross-carrier advice sentence. crossCarrierAdvice decides whether the window
 * qualifies, then joins the counts and carriers with two helpers: throughWhat, which says where
 * the answers came through, and whatToChange, which gives the remedy. Both helpers choose their
 * text by the probe label's kind.
 */
#include "rules/cross_carrier_advice.h"

#include "rules/carrier_table.h"

namespace netcheck::server {
namespace {

// "经 10.1.0.1（内网，学校自己的转发器）" and the like: where the answers came through.
std::string throughWhat(const CrossCarrierFacts& facts) {
  using Kind = NameserverLabel::Kind;
  // An empty probeDNS means the probes asked the computer's system resolver, so no address or
  // label is shown.
  if (facts.probeDNS.empty()) return "经电脑的系统解析器";
  std::string through = "经 " + facts.probeDNS + "（";
  switch (facts.probeLabel.kind) {
    case Kind::kPrivate:
      return through + "内网地址，学校自己的转发器）";
    case Kind::kResolver:
      return through + facts.probeLabel.text + "，公共 DNS）";
    case Kind::kCarrier:
      return through + facts.probeLabel.text + "的 DNS）";
    case Kind::kUnknown:
      break;
  }
  return through + "归属未知）";
}

// What the operator should change so that answers come from `carrier`.
std::string whatToChange(const CrossCarrierFacts& facts) {
  using Kind = NameserverLabel::Kind;
  const std::string& carrier = facts.publicCarrier;
  if (facts.probeDNS.empty()) {
    return "请检查电脑的 DNS 设置，改用" + carrier + "的 DNS 服务器";
  }
  switch (facts.probeLabel.kind) {
    case Kind::kPrivate:
      return "请把这台转发器的上游改为" + carrier + "的 DNS 服务器";
    case Kind::kResolver:
      return "公共 DNS 不按学校的出口运营商应答，请改用" + carrier + "的 DNS 服务器";
    case Kind::kCarrier:
    // A carrier's or unknown nameserver gets the general advice about the computer's or DHCP's
    // DNS.
    case Kind::kUnknown:
      break;
  }
  return "请把电脑或 DHCP 下发的 DNS 改为" + carrier + "的 DNS 服务器";
}

}  // namespace

std::optional<std::string> crossCarrierAdvice(const CrossCarrierFacts& facts) {
  // A strict majority is needed: of 10 records, 5 cross-carrier give 10 <= 10 and no advice, while
  // 6 give 12 > 10. Zero records give none.
  if (facts.recentRecords == 0 || facts.recentCrossCarrier * 2 <= facts.recentRecords) {
    return std::nullopt;
  }
  if (facts.publicCarrier.empty() || facts.publicCarrier == kUnknownCarrier) return std::nullopt;
  std::string answers = facts.dnsCarrier.empty() ? "别的运营商" : facts.dnsCarrier;
  return "近期 " + std::to_string(facts.recentRecords) + " 条记录中有 " +
         std::to_string(facts.recentCrossCarrier) + " 条跨运营商：公网出口在" +
         facts.publicCarrier + "，DNS 应答却来自" + answers + "，" + throughWhat(facts) + "。" +
         whatToChange(facts) + "。";
}

}  // namespace netcheck::server
