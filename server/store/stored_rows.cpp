/*
 * Builds the SELECT texts for records and school summaries, and turns their rows into
 * StoredRecord, SchoolSummary and SchoolTotals values. Rows are read by column position through
 * StoredRow, whichever backend produced them. So each select's column order must match the fixed
 * positions its reader uses. failRead turns the exception being handled into a logged
 * StoreReadFailed.
 */
#include "store/stored_rows.h"

#include "rules/probe_dns.h"
#include "store/store_errors.h"
#include "store/stored_fields.h"

namespace netcheck::server {

std::string recordSelect(std::string_view where) {
  return "SELECT " + std::string(kRecordColumns) + " FROM records " + std::string(where);
}

std::string schoolSelect(std::string_view where) {
  // readSchool depends on this order: five fixed columns at 0 to 4, then the count columns, then
  // latest_verdict, then the recent verdict columns.
  return "SELECT id, school, school_key, records, last_seen, " + countColumnList("{c}") +
         ", latest_verdict, " + verdictColumnList("recent_{v}") + " FROM schools " +
         std::string(where);
}

StoredRecord readRecord(const StoredRow& row) {
  StoredRecord record;
  record.id = row.integer(0);
  record.receivedAt = formatUtc(row.integer(1));
  record.peerIP = row.text(2);
  record.data.School = row.text(3);
  record.data.LocalIP = row.text(4);
  record.data.PublicIP = row.text(5);
  record.data.ConfiguredDNS = row.text(6);
  record.data.InterfacesInfo = row.text(7);
  record.data.Routes = row.text(8);
  record.data.OutboundIF = row.text(9);
  record.data.C4Result = row.text(10);
  record.derived.schoolKey = row.text(11);
  record.derived.dnsCarriers = decodeCarriers(row.text(12));
  record.derived.publicCarrier = row.text(13);
  record.derived.verdict = row.text(14);
  record.derived.ipMismatch = row.boolean(15);
  record.derived.probeDNS = row.text(16);
  // Records stored before the column was kept have it empty: derive it.
  if (record.derived.probeDNS.empty()) {
    record.derived.probeDNS = probeDNS(record.data.InterfacesInfo, record.data.OutboundIF);
  }
  return record;
}

SchoolSummary readSchool(const StoredRow& row) {
  SchoolSummary summary;
  summary.id = row.integer(0);
  summary.school = row.text(1);
  summary.schoolKey = row.text(2);
  summary.records = row.integer(3);
  summary.lastSeen = formatUtc(row.integer(4));
  Counts counts{};
  // The count columns take positions 5 onward. With N count columns, latest_verdict sits at 5+N
  // and the recent verdicts start at 6+N.
  for (std::size_t i = 0; i < kCountColumnCount; ++i) {
    counts[i] = row.integer(5 + static_cast<int>(i));
  }
  setCounts(summary, counts);
  int next = 5 + static_cast<int>(kCountColumnCount);
  summary.state.latestVerdict = row.text(next++);
  // Column 4 is read twice. summary.lastSeen keeps the formatted text, and state.lastSeen keeps
  // the raw seconds.
  summary.state.lastSeen = row.integer(4);
  for (std::size_t i = 0; i < kVerdictColumnCount; ++i) {
    std::int64_t count = row.integer(next++);
    // Recent column i is labelled by kCountColumns[i], so the first kVerdictColumnCount count
    // columns carry the verdict labels in the same order. Zero counts are left out of the map.
    if (count > 0) summary.state.recentVerdicts[std::string(kCountColumns[i].label)] = count;
  }
  return summary;
}

// The row holds the main carrier at 0, its school count at 1 and verdict counts from 2 on. records
// adds every count, zeros included. The carrier's map entry is made even when all counts are zero.
void addTotalsRow(SchoolTotals& totals, const StoredRow& row) {
  totals.schools += row.integer(1);
  auto& verdicts = totals.verdictsByMainCarrier[row.text(0)];
  for (std::size_t i = 0; i < kVerdictColumnCount; ++i) {
    std::int64_t count = row.integer(2 + static_cast<int>(i));
    totals.records += count;
    if (count > 0) verdicts[std::string(kCountColumns[i].label)] += count;
  }
}

// The bare throw rethrows the exception being handled so its message can be read. Without an
// active exception it calls std::terminate. Anything not derived from std::exception keeps "an
// unknown error".
void failRead(std::string_view backend) {
  std::string what = "an unknown error";
  try {
    throw;
  } catch (const std::exception& error) {
    what = error.what();
  } catch (...) {
  }
  logStoreError(backend, "read: " + what);
  throw StoreReadFailed("the store could not read: " + what);
}

}  // namespace netcheck::server
