/*
 * Builds a page of stored records from several smaller store reads, so that a page stays under a
 * record count and a byte budget. storedBytes gives the cost of one record. recordsToRead turns
 * the bytes and records held so far into the size of the next read. readRecordPage loops on
 * store.records, moving query.before to the last record it kept. It sets next whenever it stops
 * while the store may still hold more.
 */
#include "admin/bounded_reads.h"

#include <algorithm>

namespace netcheck::server {

std::size_t storedBytes(const StoredRecord& record) {
  const ClientData& d = record.data;
  std::size_t bytes = record.receivedAt.size() + record.peerIP.size() + d.School.size() +
                      d.LocalIP.size() + d.PublicIP.size() + d.ConfiguredDNS.size() +
                      d.InterfacesInfo.size() + d.Routes.size() + d.OutboundIF.size() +
                      d.C4Result.size() + record.derived.schoolKey.size() +
                      record.derived.publicCarrier.size() + record.derived.verdict.size();
  for (const auto& carrier : record.derived.dnsCarriers) bytes += carrier.size();
  return bytes;
}

// Example: 100000 bytes in 4 records gives an average of 25000. With a budget of 1000000, 900000
// bytes are left, so 36 records are read next. The result is clamped to 1..50, and a budget
// already passed still reads 1.
int recordsToRead(std::size_t bytes, std::size_t records, std::size_t maxBytes) {
  if (records == 0 || bytes == 0) return kFirstRecordsPerRead;
  std::size_t average = std::max<std::size_t>(1, bytes / records);
  std::size_t left = bytes < maxBytes ? maxBytes - bytes : 0;
  return static_cast<int>(
      std::clamp<std::size_t>(left / average, 1, static_cast<std::size_t>(kMostRecordsPerRead)));
}

RecordPage readRecordPage(RecordStore& store, RecordQuery query, int count, std::size_t maxBytes) {
  RecordPage page;
  std::size_t bytes = 0;
  for (;;) {
    int wanted = count - static_cast<int>(page.records.size());
    // One more than still wanted tells whether another page follows.
    query.limit = std::min(wanted, recordsToRead(bytes, page.records.size(), maxBytes)) + 1;
    std::vector<StoredRecord> read = store.records(query);
    // read.size() can exceed query.limit - 1 only because one extra record was asked for.
    bool more = read.size() > static_cast<std::size_t>(query.limit - 1);
    if (more) read.pop_back();
    for (StoredRecord& record : read) {
      // The first record of a page is kept even when it alone passes the budget, so the page only
      // ends with no record when the store gave none. next names the last record kept.
      if (!page.records.empty() && bytes + storedBytes(record) > maxBytes) {
        page.next = page.records.back().id;
        return page;
      }
      bytes += storedBytes(record);
      page.records.push_back(std::move(record));
    }
    if (!more) return page;
    // The count is reached and the store had more, so the caller gets a next.
    if (static_cast<int>(page.records.size()) >= count) {
      page.next = page.records.back().id;
      return page;
    }
    query.before = page.records.back().id;
  }
}

}  // namespace netcheck::server
