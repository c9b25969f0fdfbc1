#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/view_context.h"
#include "rules/nameserver_label.h"
#include "store/record_store.h"
#include "view/verdict_timeline.h"

namespace netcheck::server {

// One nameserver the school's probes went to ("" for the system resolver).
struct NameserverRow {
  std::string address;
  NameserverLabel label;
  std::int64_t records = 0;
  std::int64_t bad = 0;
};

// What the school page shows of the school's last 90 days.
struct SchoolHistorySummary {
  std::vector<TimelineDay> days;            // kTimelineDays local days, oldest first
  std::vector<NameserverRow> nameservers;   // most records first
  std::optional<std::string> advice;        // when its state is bad
};

// Sums up `history` (newest first, as the store gives it) as of `now`.
SchoolHistorySummary summarizeHistory(const std::vector<HistoryRecord>& history,
                                      const SchoolState& state, std::int64_t now,
                                      const ViewContext& view);

}  // namespace netcheck::server
