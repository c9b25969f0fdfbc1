#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace netcheck::server {

// How many days back the "recent" window of a school's state reaches
// unless --recent-days says otherwise.
inline constexpr int kDefaultRecentDays = 30;

// The verdicts that mean a school must change something. "match" is good;
// "unknown" (无法判断) is neither.
inline constexpr std::string_view kBadVerdicts[] = {"cross_carrier", "fake_ip", "probe_failed"};

bool isBadVerdict(std::string_view verdict);

// A school's current state: the verdict of its latest record, and how the
// records of the recent window split by verdict. This is the one definition
// the overview's ranking, its badge and the notifications share.
struct SchoolState {
  std::string latestVerdict;  // empty before the first record
  std::int64_t lastSeen = 0;  // Unix seconds of the latest record
  std::map<std::string, std::int64_t> recentVerdicts;  // records in the window, by verdict

  std::int64_t recentRecords() const;
  std::int64_t recentBad() const;
  // Whether the latest record's verdict is a bad one.
  bool bad() const { return isBadVerdict(latestVerdict); }
};

// The trouble order of the overview: a higher share of bad records in the
// window first, then more bad records, then the more recently seen. A school
// with no record in the window has share 0. Equal states compare false both ways.
bool inMoreTrouble(const SchoolState& a, const SchoolState& b);

}  // namespace netcheck::server
