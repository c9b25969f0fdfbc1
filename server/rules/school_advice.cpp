/*
 * Turns a school's AdviceFacts into Chinese advice. schoolAdvice picks a builder by the verdict
 * string. Each builder starts with the recent-window count sentence, then describes the latest
 * record and names its nameserver by label kind. Where it applies, it ends with a note that most
 * earlier records went through another nameserver. An empty probeDNS stands for the system
 * resolver throughout and gets its own wording.
 */
#include "rules/school_advice.h"

namespace netcheck::server {
namespace {

using Kind = NameserverLabel::Kind;

// "10.1.0.1（内网）", "223.5.5.5（阿里 DNS，公共 DNS）", "电脑的系统解析器".
std::string nameserverText(const AdviceFacts& facts) {
  // This is checked before the label, since with no nameserver the label has nothing to describe.
  if (facts.probeDNS.empty()) return "电脑的系统解析器";
  switch (facts.probeLabel.kind) {
    case Kind::kPrivate:
      return facts.probeDNS + "（内网）";
    case Kind::kResolver:
      return facts.probeDNS + "（" + facts.probeLabel.text + "，公共 DNS）";
    case Kind::kCarrier:
      return facts.probeDNS + "（" + facts.probeLabel.text + "的 DNS）";
    // kUnknown breaks out to the shared return after the switch, which also catches any kind not
    // listed.
    case Kind::kUnknown:
      break;
  }
  return facts.probeDNS + "（归属未知）";
}

// "近期 5 条记录中有 4 条跨运营商。"
std::string countsText(const AdviceFacts& facts, const std::string& label) {
  // With no records in the window there is no count sentence, and the advice starts directly with
  // the latest record.
  if (facts.recentRecords <= 0) return "";
  return "近期 " + std::to_string(facts.recentRecords) + " 条记录中有 " +
         std::to_string(facts.recentOfVerdict) + " 条" + label + "。";
}

// When older records went through another nameserver: the latest decides.
std::string usualText(const AdviceFacts& facts) {
  if (!facts.usualProbeDNS || *facts.usualProbeDNS == facts.probeDNS) return "";
  std::string usual = facts.usualProbeDNS->empty() ? "电脑的系统解析器" : *facts.usualProbeDNS;
  return "（此前多数记录经 " + usual + "，以最新一条为准。）";
}

std::string crossCarrier(const AdviceFacts& facts) {
  const std::string& carrier = facts.publicCarrier;
  std::string answers = facts.dnsCarrier.empty() ? "别的运营商" : facts.dnsCarrier;
  std::string text = countsText(facts, "跨运营商");
  // A school DNS server on the private network gets advice about its upstream forwarder instead of
  // the general sentence. An empty probeDNS never takes this branch, whatever its label says.
  if (!facts.probeDNS.empty() && facts.probeLabel.kind == Kind::kPrivate) {
    // The school's own DNS server answers the machines and asks upstream.
    return text + "最新一条：学校自己的 DNS 服务器 " + facts.probeDNS + "（内网）把查询转发到了" +
           answers + "，而出口在" + carrier + "。请把这台服务器的上游（转发地址）改为" + carrier +
           "的 DNS 服务器。" + usualText(facts);
  }
  text += "最新一条：出口在" + carrier + "，DNS 应答却来自" + answers + "，经 " +
          nameserverText(facts) + "。";
  // An empty probeDNS is tested first, so only a real nameserver is judged by whether it is a
  // public resolver.
  if (facts.probeDNS.empty()) {
    text += "请检查电脑的 DNS 设置，改用" + carrier + "的 DNS 服务器。";
  } else if (facts.probeLabel.kind == Kind::kResolver) {
    text += "公共 DNS 不按学校的出口运营商应答，请改用" + carrier + "的 DNS 服务器。";
  } else {
    text += "请把电脑或 DHCP 下发的 DNS 改为" + carrier + "的 DNS 服务器。";
  }
  return text + usualText(facts);
}

std::string fakeAddress(const AdviceFacts& facts) {
  return countsText(facts, "虚假地址") +
         "最新一条的探测得到代理软件的虚假地址（198.18.0.0/15）：电脑上的代理软件接管了 "
         "DNS。请关闭代理软件或其接管 DNS 的模式（如“增强模式”“TUN 模式”）后重新检查。";
}

std::string probeFailed(const AdviceFacts& facts) {
  std::string text = countsText(facts, "探测失败");
  if (facts.probeDNS.empty()) {
    return text +
           "最新一条的探测没有收到 DNS 应答（电脑的系统解析器）：请检查这台电脑的 DNS "
           "设置和网络连接。";
  }
  if (facts.probeLabel.kind == Kind::kPrivate) {
    return text + "最新一条的探测没有收到 DNS 应答：学校自己的 DNS 服务器 " + facts.probeDNS +
           "（内网）没有回答。请检查它是否在运行、能否向上游转发查询。" + usualText(facts);
  }
  return text + "最新一条的探测没有收到 DNS 应答（经 " + nameserverText(facts) +
         "）：请检查这台 DNS 服务器能否访问，以及防火墙是否放行 DNS 查询。" + usualText(facts);
}

}  // namespace

// The verdict is matched as exact strings, so any other code, "match" and "unknown" included,
// yields nullopt.
std::optional<std::string> schoolAdvice(const AdviceFacts& facts) {
  if (facts.verdict == "cross_carrier") return crossCarrier(facts);
  if (facts.verdict == "fake_ip") return fakeAddress(facts);
  if (facts.verdict == "probe_failed") return probeFailed(facts);
  return std::nullopt;
}

}  // namespace netcheck::server
