#include "admin/school_history.h"

#include <algorithm>
#include <map>

#include "rules/cross_carrier_advice.h"

namespace netcheck::server {
namespace {

// The most frequent key; ties go to the first seen.
template <typename Key>
Key mostFrequent(const std::vector<Key>& seen) {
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
  return best;
}

std::vector<TimelineDay> timelineDays(const std::vector<HistoryRecord>& history, std::int64_t now,
                                      const ViewContext& view) {
  LocalDate today = view.time.date(now);
  LocalDate first = addDays(today, -(kTimelineDays - 1));
  std::vector<TimelineDay> days(kTimelineDays);
  for (int i = 0; i < kTimelineDays; ++i) days[i].date = dateText(addDays(first, i));
  for (const HistoryRecord& record : history) {
    std::int64_t index = daysBetween(first, view.time.date(record.receivedAt));
    if (index < 0 || index >= kTimelineDays) continue;
    days[static_cast<std::size_t>(index)].verdicts[record.verdict] += 1;
  }
  return days;
}

std::vector<NameserverRow> nameserverRows(const std::vector<HistoryRecord>& history,
                                          const ViewContext& view) {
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
  std::stable_sort(sorted.begin(), sorted.end(), [](const NameserverRow& a, const NameserverRow& b) {
    return a.records > b.records;
  });
  return sorted;
}

std::optional<std::string> advice(const std::vector<HistoryRecord>& history,
                                  const SchoolState& state, std::int64_t now,
                                  const ViewContext& view) {
  CrossCarrierFacts facts;
  facts.recentRecords = state.recentRecords();
  auto cross = state.recentVerdicts.find("cross_carrier");
  facts.recentCrossCarrier = cross == state.recentVerdicts.end() ? 0 : cross->second;
  if (facts.recentCrossCarrier * 2 <= facts.recentRecords) return std::nullopt;
  std::int64_t windowStart = now - static_cast<std::int64_t>(view.recentDays) * 86400;
  std::vector<std::string> publicCarriers, dnsCarriers, nameservers;
  for (const HistoryRecord& record : history) {
    if (record.receivedAt < windowStart || record.verdict != "cross_carrier") continue;
    publicCarriers.push_back(record.publicCarrier);
    nameservers.push_back(record.probeDNS);
    for (const std::string& carrier : record.dnsCarriers) {
      if (carrier != record.publicCarrier) dnsCarriers.push_back(carrier);
    }
  }
  facts.publicCarrier = mostFrequent(publicCarriers);
  facts.dnsCarrier = mostFrequent(dnsCarriers);
  facts.probeDNS = mostFrequent(nameservers);
  if (!facts.probeDNS.empty()) {
    facts.probeLabel = nameserverLabel(facts.probeDNS, view.carrierTable(), view.resolvers);
  }
  return crossCarrierAdvice(facts);
}

}  // namespace

SchoolHistorySummary summarizeHistory(const std::vector<HistoryRecord>& history,
                                      const SchoolState& state, std::int64_t now,
                                      const ViewContext& view) {
  return {timelineDays(history, now, view), nameserverRows(history, view),
          advice(history, state, now, view)};
}

}  // namespace netcheck::server
