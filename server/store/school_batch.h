#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/group_commit_writer.h"
#include "store/state_change.h"
#include "store/stored_fields.h"

namespace netcheck::server {

// What one batch adds to one school's summary row and to its per-day
// counts. The writer updates each school once a batch instead of once a
// record, and the row ends up as it would after the records one by one:
// the counts summed, the spelling and latest verdict of the last record
// received, the notify columns of the last good or bad record, and "told
// good" from the first good record (as the upsert applies it to a school
// not yet told anything).
struct SchoolBatch {
  std::string schoolKey;
  std::string school;  // the spelling of the batch's last record of the school
  std::int64_t records = 0;
  std::int64_t lastSeen = 0;  // the latest time received
  std::string latestVerdict;  // of the last record received at lastSeen
  Counts counts{};
  NotifyState notify;
  std::vector<std::pair<std::int64_t, Counts>> days;  // UTC day and its counts, in day order
  std::int64_t id = 0;  // the school's row, once the backend has it
  std::string storedKey;  // that row's key (a registered school's for an alias), likewise
};

// The batch's schools in key order (so that every instance locks summary
// rows in one order), and for each record of the batch the index of its
// school among them.
struct BatchSchools {
  std::vector<SchoolBatch> schools;
  std::vector<std::size_t> schoolOf;
};
BatchSchools schoolsOfBatch(const std::vector<PendingRecord>& batch);

}  // namespace netcheck::server
