#include "rules/verdict.h"

#include <algorithm>
#include <optional>

#include "rules/ip_prefix.h"
#include "rules/school_key.h"

namespace netcheck::server {
namespace {

constexpr std::string_view kLookupFailed = "解析失败: ";
constexpr std::string_view kAnswerSeparator = ", ";
constexpr std::string_view kKnownCarriers[] = {"移动", "电信", "联通", "教育网"};
// Proxy software that answers DNS itself hands out addresses from here.
const IPPrefix kFakeIPRange{IPAddress::v4({198, 18, 0, 0}), 15};

// One "ADDR (LABEL)" of the probe's answer list.
struct ProbeAnswer {
  std::optional<IPAddress> address;
  std::string_view label;
};

std::vector<ProbeAnswer> splitAnswers(std::string_view text) {
  std::vector<ProbeAnswer> answers;
  while (!text.empty()) {
    std::size_t separator = text.find(kAnswerSeparator);
    std::string_view item = text.substr(0, separator);
    text.remove_prefix(separator == std::string_view::npos ? text.size()
                                                           : separator + kAnswerSeparator.size());
    ProbeAnswer answer;
    std::size_t open = item.rfind(" (");
    if (open != std::string_view::npos && item.ends_with(')')) {
      answer.address = parseIP(item.substr(0, open));
      answer.label = item.substr(open + 2, item.size() - open - 3);
    } else {
      answer.address = parseIP(item);
    }
    answers.push_back(answer);
  }
  return answers;
}

bool isKnownCarrier(std::string_view label) {
  return std::find(std::begin(kKnownCarriers), std::end(kKnownCarriers), label) !=
         std::end(kKnownCarriers);
}

bool sameAddress(const IPAddress& a, const IPAddress& b) {
  auto a4 = ipv4Form(a);
  auto b4 = ipv4Form(b);
  if (a4 || b4) return a4 == b4;
  return a == b;
}

std::string chooseVerdict(const ClientData& record, const std::vector<ProbeAnswer>& answers,
                          const DerivedFields& fields) {
  if (record.C4Result.empty() || record.C4Result.starts_with(kLookupFailed)) {
    return "probe_failed";
  }
  for (const ProbeAnswer& answer : answers) {
    if (answer.address && kFakeIPRange.contains(*answer.address)) return "fake_ip";
  }
  if (fields.dnsCarriers.empty() || fields.publicCarrier == kUnknownCarrier) return "unknown";
  if (fields.dnsCarriers.size() == 1 && fields.dnsCarriers[0] == fields.publicCarrier) {
    return "match";
  }
  return "cross_carrier";
}

}  // namespace

DerivedFields deriveFields(const ClientData& record, std::string_view peerIP,
                           const CarrierTable& carriers) {
  DerivedFields fields;
  fields.schoolKey = schoolKey(record.School);

  std::vector<ProbeAnswer> answers;
  if (!record.C4Result.starts_with(kLookupFailed)) answers = splitAnswers(record.C4Result);
  for (const ProbeAnswer& answer : answers) {
    // Labels other than the four carriers ("未知", or anything a client
    // made up) say nothing about a carrier.
    if (!isKnownCarrier(answer.label)) continue;
    if (std::find(fields.dnsCarriers.begin(), fields.dnsCarriers.end(), answer.label) ==
        fields.dnsCarriers.end()) {
      fields.dnsCarriers.emplace_back(answer.label);
    }
  }
  fields.publicCarrier = std::string(carriers.lookup(record.PublicIP));
  fields.verdict = chooseVerdict(record, answers, fields);

  auto publicAddress = parseIP(record.PublicIP);
  auto peerAddress = parseIP(peerIP);
  fields.ipMismatch = publicAddress && (!peerAddress || !sameAddress(*publicAddress, *peerAddress));
  return fields;
}

}  // namespace netcheck::server
