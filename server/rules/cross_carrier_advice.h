#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rules/nameserver_label.h"

namespace netcheck::server {

// What a school's recent records show about its cross-carrier answers.
struct CrossCarrierFacts {
  std::int64_t recentRecords = 0;
  std::int64_t recentCrossCarrier = 0;
  std::string publicCarrier;  // the school's usual public carrier in the window
  std::string dnsCarrier;     // the carrier most answers came from, "" if none
  std::string probeDNS;       // the nameserver most probes went to, "" for the system resolver
  NameserverLabel probeLabel; // that nameserver's label
};

// One Chinese sentence saying what was seen and what to check, for a
// school whose recent records are mostly (more than half) 跨运营商 and whose
// public carrier is known; nullopt otherwise.
std::optional<std::string> crossCarrierAdvice(const CrossCarrierFacts& facts);

}  // namespace netcheck::server
