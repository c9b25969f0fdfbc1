/*
 * Sums a school's recent verdict counts and orders schools by trouble, comparing bad shares
 * exactly.
 */
#include "rules/school_state.h"

#include <algorithm>

namespace netcheck::server {

bool isBadVerdict(std::string_view verdict) {
  return std::find(std::begin(kBadVerdicts), std::end(kBadVerdicts), verdict) !=
         std::end(kBadVerdicts);
}

std::int64_t SchoolState::recentRecords() const {
  std::int64_t total = 0;
  for (const auto& [verdict, count] : recentVerdicts) total += count;
  return total;
}

std::int64_t SchoolState::recentBad() const {
  std::int64_t total = 0;
  for (const auto& [verdict, count] : recentVerdicts) {
    if (isBadVerdict(verdict)) total += count;
  }
  return total;
}

bool inMoreTrouble(const SchoolState& a, const SchoolState& b) {
  std::int64_t aBad = a.recentBad();
  std::int64_t bBad = b.recentBad();
  std::int64_t aAll = a.recentRecords();
  std::int64_t bAll = b.recentRecords();
  // aBad/aAll against bBad/bAll without division; an empty window is share 0.
  __int128 aShare = aAll == 0 ? 0 : static_cast<__int128>(aBad) * (bAll == 0 ? 1 : bAll);
  __int128 bShare = bAll == 0 ? 0 : static_cast<__int128>(bBad) * (aAll == 0 ? 1 : aAll);
  if (aShare != bShare) return aShare > bShare;
  if (aBad != bBad) return aBad > bBad;
  // This is the last tie-break. When lastSeen is also equal, both directions return false, as a
  // strict weak ordering for sorting requires.
  return a.lastSeen > b.lastSeen;
}

}  // namespace netcheck::server
