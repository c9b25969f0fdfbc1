/*
 * Turns resolved addresses into the probe's answer text, with each one labelled by the carrier
 * that getIPISP assigns, and builds the failure text.
 */
#include "dnsprobe/answer_format.h"

#include "common/text_join.h"
#include "dnsprobe/dnsprobe.h"

namespace netcheck {
namespace {

std::string labelled(const std::string& ipStr) { return ipStr + " (" + getIPISP(ipStr) + ")"; }

}  // namespace

std::string formatAnswers(const std::vector<IPAddress>& ips) {
  std::vector<std::string> results;
  for (const IPAddress& ip : ips) {
    if (ipv4Form(ip)) results.push_back(labelled(ipText(ip)));
  }
  // No address had an IPv4 form (an IPv6-only answer), so every address is listed instead; a
  // nonempty list never yields empty text.
  if (results.empty()) {
    for (const IPAddress& ip : ips) results.push_back(labelled(ipText(ip)));
  }
  return joinTexts(results, ", ");
}

std::string formatLookupFailure(std::string_view cause) {
  return "解析失败: " + std::string(cause);
}

}  // namespace netcheck
