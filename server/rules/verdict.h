#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/record/client_data.h"
#include "rules/carrier_table.h"
#include "rules/vocabulary.h"

namespace netcheck::server {

// What the server derives from one record.
struct DerivedFields {
  std::string schoolKey;
  std::vector<std::string> dnsCarriers;  // labels of the probe answers, in order, no repeats,
                                         // no "未知"
  std::string publicCarrier;             // the table's label for public_ip, else "未知"
  std::string verdict;  // "probe_failed", "fake_ip", "unknown", "match" or "cross_carrier"
  bool ipMismatch = false;  // public_ip is an address other than peer_ip
  std::string probeDNS;     // the nameserver the probe went to; "" for the system resolver
};

// Derives the fields of `record` as received from `peerIP` (address text).
DerivedFields deriveFields(const ClientData& record, std::string_view peerIP,
                           const CarrierTable& carriers);

}  // namespace netcheck::server
