/*
 * Folds a batch of pending records into one SchoolBatch per school key, then orders those by key
 * and gives each record its school's index. The first pass keeps schools in first-seen order, with
 * byKey mapping each key to that index. The second pass moves them into byKey's sorted order, and
 * `position` rewrites each record's first-seen index into its sorted one.
 */
#include "store/school_batch.h"

#include <algorithm>
#include <map>

namespace netcheck::server {

BatchSchools schoolsOfBatch(const std::vector<PendingRecord>& batch) {
  // The string_view keys point into the batch's records, which live for the whole call.
  std::map<std::string_view, std::size_t> byKey;  // key -> first-seen index
  std::vector<SchoolBatch> seen;
  std::vector<std::size_t> firstSeen(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const RecordToStore& r = batch[i].record;
    auto [at, added] = byKey.try_emplace(r.derived.schoolKey, seen.size());
    if (added) {
      seen.emplace_back();
      seen.back().schoolKey = r.derived.schoolKey;
      // Seeding lastSeen with the first record's time lets the >= test below take that record's
      // verdict.
      seen.back().lastSeen = batch[i].receivedAt;
    }
    firstSeen[i] = at->second;
    SchoolBatch& s = seen[at->second];
    s.school = r.data.School;
    ++s.records;
    // With >= a record received at the same second as an earlier one wins, so the batch's last of
    // them sets latestVerdict.
    if (batch[i].receivedAt >= s.lastSeen) {
      s.lastSeen = batch[i].receivedAt;
      s.latestVerdict = r.derived.verdict;
    }
    Counts counts = countsOf(r.derived.verdict, r.derived.publicCarrier, r.derived.dnsCarriers);
    for (std::size_t c = 0; c < kCountColumnCount; ++c) s.counts[c] += counts[c];
    std::int64_t day = utcDay(batch[i].receivedAt);
    // days stays sorted: the first entry at or after the day is found, and a new entry goes before
    // it unless it is that day; days {3, 7} and day 5 insert between them.
    auto dayAt = std::find_if(s.days.begin(), s.days.end(),
                              [day](const auto& entry) { return entry.first >= day; });
    if (dayAt == s.days.end() || dayAt->first != day) dayAt = s.days.insert(dayAt, {day, Counts{}});
    for (std::size_t c = 0; c < kCountColumnCount; ++c) dayAt->second[c] += counts[c];
    NotifyState state = notifyStateOf(r.derived.verdict);
    // Only a verdict with a health changes the notify columns, so the last such record decides
    // them.
    if (!state.health.empty()) {
      s.notify.verdict = state.verdict;
      s.notify.health = state.health;
    }
    // toldHealth is set once, from the first record that carries one.
    if (s.notify.toldHealth.empty() && !state.toldHealth.empty()) {
      s.notify.toldHealth = state.toldHealth;
      s.notify.toldVerdict = state.toldVerdict;
    }
  }
  // Key order; each record keeps pointing at its school.
  BatchSchools out;
  std::vector<std::size_t> position(seen.size());
  out.schools.reserve(seen.size());
  for (const auto& [key, index] : byKey) {
    // byKey iterates keys in ascending order, so position maps each first-seen index to its sorted
    // index.
    position[index] = out.schools.size();
    out.schools.push_back(std::move(seen[index]));
  }
  out.schoolOf.resize(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) out.schoolOf[i] = position[firstSeen[i]];
  return out;
}

}  // namespace netcheck::server
