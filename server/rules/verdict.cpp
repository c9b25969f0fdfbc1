#include "rules/verdict.h"

#include <algorithm>
#include <optional>

#include "rules/probe_answers.h"
#include "rules/probe_dns.h"
#include "rules/school_key.h"

namespace netcheck::server {
namespace {

bool sameAddress(const IPAddress& a, const IPAddress& b) {
  auto a4 = ipv4Form(a);
  auto b4 = ipv4Form(b);
  if (a4 || b4) return a4 == b4;
  return a == b;
}

std::string chooseVerdict(const ClientData& record, const std::vector<ProbeAnswer>& answers,
                          const DerivedFields& fields) {
  if (probeFailed(record.C4Result)) return "probe_failed";
  for (const ProbeAnswer& answer : answers) {
    if (answer.fake) return "fake_ip";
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

  std::vector<ProbeAnswer> answers = splitProbeAnswers(record.C4Result);
  for (const ProbeAnswer& answer : answers) {
    // Labels other than the four carriers ("未知", or anything a client
    // made up) say nothing about a carrier, and neither does the label of
    // a proxy's fake address: the check program labels the network it sits on.
    if (answer.fake || !isKnownCarrier(answer.label)) continue;
    if (std::find(fields.dnsCarriers.begin(), fields.dnsCarriers.end(), answer.label) ==
        fields.dnsCarriers.end()) {
      fields.dnsCarriers.emplace_back(answer.label);
    }
  }
  fields.publicCarrier = std::string(carriers.lookup(record.PublicIP));
  fields.verdict = chooseVerdict(record, answers, fields);
  fields.probeDNS = probeDNS(record.InterfacesInfo, record.OutboundIF);

  auto publicAddress = parseIP(record.PublicIP);
  auto peerAddress = parseIP(peerIP);
  fields.ipMismatch = publicAddress && (!peerAddress || !sameAddress(*publicAddress, *peerAddress));
  return fields;
}

}  // namespace netcheck::server
