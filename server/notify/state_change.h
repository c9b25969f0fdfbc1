#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace netcheck::server {

// A school whose state turned from good to bad or back, as one outbox row
// keeps it and every target's message is made from it.
struct StateChange {
  std::int64_t schoolId = 0;
  std::string school;  // the latest spelling
  std::string schoolKey;
  std::string oldVerdict;  // empty: the school was not known good or bad before
  std::string newVerdict;
  std::string changedAt;  // RFC 3339 UTC
  int recentDays = 30;    // the window of the counts
  std::map<std::string, std::int64_t> recentVerdicts;  // records per verdict in the window
  std::string publicCarrier;                           // of the record that changed it
  std::vector<std::string> dnsCarriers;
  std::string probeNameserver;  // empty: the check program asked the system resolver
};

// The outbox's text of a change (JSON) and back; nullopt for text that is
// not one.
std::string encodeStateChange(const StateChange& change);
std::optional<StateChange> decodeStateChange(const std::string& text);

// Whether a verdict is one the operator must act on; "unknown" is neither
// good nor bad.
enum class SchoolHealth { kGood, kBad, kUndecided };
SchoolHealth healthOf(const std::string& verdict);

}  // namespace netcheck::server
