#include "notify/what_to_check.h"

#include "common/text_join.h"

namespace netcheck::server {
namespace {

std::string viaNameserver(const StateChange& change) {
  if (change.probeNameserver.empty()) return "系统解析器";
  return change.probeNameserver;
}

}  // namespace

std::string whatToCheck(const StateChange& change) {
  const std::string& verdict = change.newVerdict;
  std::string dns = change.dnsCarriers.empty() ? "未知运营商" : joinTexts(change.dnsCarriers, "、");
  if (verdict == "cross_carrier") {
    return "公网地址在" + change.publicCarrier + "，DNS 却经" + dns + "回答（经 " +
           viaNameserver(change) + "）：请把学校的 DNS（或其转发器）指向" + change.publicCarrier +
           "的递归服务器。";
  }
  if (verdict == "fake_ip") {
    return "探测得到代理软件的虚假地址（198.18.0.0/15）：请检查电脑上的代理软件是否接管了 DNS。";
  }
  if (verdict == "probe_failed") {
    return "探测域名没有得到回答（经 " + viaNameserver(change) +
           "）：请检查这台 DNS 是否可达、是否放行向外的 DNS 查询。";
  }
  if (verdict == "match") {
    return "DNS 经" + dns + "回答，与公网运营商" + change.publicCarrier + "一致，无需处理。";
  }
  return "无法判断：请查看学校页面上的记录。";
}

}  // namespace netcheck::server
