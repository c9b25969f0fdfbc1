/*
 * Turns a school's stored records (newest first) into the three parts of its page: per-day verdict
 * counts over the timeline window, per-nameserver record and bad-record counts, and the advice
 * text. summarizeHistory calls the three helpers independently on the same history, and each walks
 * it once. The advice is built only when the newest record agrees with the SchoolState's latest
 * verdict. Its facts come from that record plus the records of the recent window that share its
 * verdict.
 */
#include "admin/school_history.h"

#include <algorithm>
#include <map>

#include "rules/school_advice.h"

namespace netcheck::server {
namespace {

// The most frequent key; ties go to the first seen.
template <typename Key>
Key mostFrequent(const std::vector<Key>& seen) {
  // A key takes the lead only by passing the best count so far, so among equal counts the key that
  // reached that count first wins: for a, b, b, a the result is b.
  std::map<Key, std::int64_t> counts;
  Key best{};
  std::int64_t bestCount = 0;
  for (const Key& key : seen) {
    std::int64_t count = ++counts[key];
    if (count > bestCount) {
      best = key;
      bestCount = count;
    }
  }
  // For an empty input this is a value-initialised Key.
  return best;
}

std::vector<TimelineDay> timelineDays(const std::vector<HistoryRecord>& history, std::int64_t now,
                                      const ViewContext& view) {
  LocalDate today = view.time.date(now);
  // first is the oldest day of the window, so the window ends on today and index 0 is first.
  LocalDate first = addDays(today, -(kTimelineDays - 1));
  std::vector<TimelineDay> days(kTimelineDays);
  for (int i = 0; i < kTimelineDays; ++i) days[i].date = dateText(addDays(first, i));
  for (const HistoryRecord& record : history) {
    // Days are counted in the view's time zone; a record two days before today lands at index
    // kTimelineDays - 3, and one outside the window is skipped.
    std::int64_t index = daysBetween(first, view.time.date(record.receivedAt));
    if (index < 0 || index >= kTimelineDays) continue;
    days[static_cast<std::size_t>(index)].verdicts[record.verdict] += 1;
  }
  return days;
}

std::vector<NameserverRow> nameserverRows(const std::vector<HistoryRecord>& history,
                                          const ViewContext& view) {
  // Keyed by address, so there is one row per nameserver; the empty address (system resolver)
  // sorts first and is left unlabelled.
  std::map<std::string, NameserverRow> rows;
  for (const HistoryRecord& record : history) {
    NameserverRow& row = rows[record.probeDNS];
    row.address = record.probeDNS;
    row.records += 1;
    if (isBadVerdict(record.verdict)) row.bad += 1;
  }
  std::vector<NameserverRow> sorted;
  for (auto& [address, row] : rows) {
    if (!address.empty()) {
      row.label = nameserverLabel(address, view.carrierTable(), view.resolvers);
    }
    sorted.push_back(std::move(row));
  }
  // Stable, so rows with equal counts keep the map's address order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const NameserverRow& a, const NameserverRow& b) {
    return a.records > b.records;
  });
  return sorted;
}

// The advice for the school's state, from its latest record: the
// nameserver that record's probe went to is the one named first, whatever
// most older records used.
std::optional<std::string> advice(const std::vector<HistoryRecord>& history,
                                  const SchoolState& state, std::int64_t now,
                                  const ViewContext& view) {
  // nullopt when the history is empty or out of step with the state's latest verdict, so the
  // advice never describes a verdict other than the state's.
  if (history.empty() || history.front().verdict != state.latestVerdict) return std::nullopt;
  const HistoryRecord& latest = history.front();
  AdviceFacts facts;
  facts.verdict = latest.verdict;
  facts.recentRecords = state.recentRecords();
  auto same = state.recentVerdicts.find(latest.verdict);
  facts.recentOfVerdict = same == state.recentVerdicts.end() ? 0 : same->second;
  facts.publicCarrier = latest.publicCarrier;
  // The DNS carrier named is the first one that differs from the public carrier; it stays empty
  // when all of them match.
  for (const std::string& carrier : latest.dnsCarriers) {
    if (carrier != latest.publicCarrier) {
      facts.dnsCarrier = carrier;
      break;
    }
  }
  facts.probeDNS = latest.probeDNS;
  if (!facts.probeDNS.empty()) {
    facts.probeLabel = nameserverLabel(facts.probeDNS, view.carrierTable(), view.resolvers);
  }
  // A recentDays of 7 gives a window starting 604800 seconds before now.
  std::int64_t windowStart = now - static_cast<std::int64_t>(view.recentDays) * 86400;
  std::vector<std::string> nameservers;
  for (const HistoryRecord& record : history) {
    if (record.receivedAt >= windowStart && record.verdict == latest.verdict) {
      nameservers.push_back(record.probeDNS);
    }
  }
  // With history newest first, a tie goes to the nameserver whose count was reached first walking
  // back from the latest record.
  if (!nameservers.empty()) facts.usualProbeDNS = mostFrequent(nameservers);
  return schoolAdvice(facts);
}

}  // namespace

SchoolHistorySummary summarizeHistory(const std::vector<HistoryRecord>& history,
                                      const SchoolState& state, std::int64_t now,
                                      const ViewContext& view) {
  return {timelineDays(history, now, view), nameserverRows(history, view),
          advice(history, state, now, view)};
}

}  // namespace netcheck::server
