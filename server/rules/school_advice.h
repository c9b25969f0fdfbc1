#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rules/nameserver_label.h"

namespace netcheck::server {

// What a school's latest record and its recent window show, for the advice
// its page and its notifications both give.
struct AdviceFacts {
  std::string verdict;               // the school's state: its latest record's verdict
  std::int64_t recentRecords = 0;    // records in the recent window
  std::int64_t recentOfVerdict = 0;  // of them, records with `verdict`
  std::string publicCarrier;         // the latest record's public carrier
  std::string dnsCarrier;            // its answers' carrier other than that one, "" if none
  std::string probeDNS;              // the nameserver its probe went to, "" for the system resolver
  NameserverLabel probeLabel;        // that nameserver's label
  // The nameserver most of the window's records with `verdict` went to, when
  // it is not `probeDNS`; the latest record decides, this one is mentioned.
  std::optional<std::string> usualProbeDNS;
};

// One or two Chinese sentences saying what was seen and what to change, for
// a school whose state is bad (跨运营商, 虚假地址, 探测失败); nullopt for any
// other state.
std::optional<std::string> schoolAdvice(const AdviceFacts& facts);

}  // namespace netcheck::server
