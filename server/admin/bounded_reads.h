#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "store/record_store.h"

namespace netcheck::server {

// Records are up to a megabyte each, so a page of them is read from the
// store a few at a time and ends at a number of records or of bytes,
// whichever comes first (never before its first record).

// Records the store is asked for at once while a page is read: a few at
// first, then as many as the bytes seen so far say fit, up to the most.
inline constexpr int kFirstRecordsPerRead = 4;
inline constexpr int kMostRecordsPerRead = 50;

// How many records to read next, with `bytes` of `records` held so far and
// a budget of `maxBytes`.
int recordsToRead(std::size_t bytes, std::size_t records, std::size_t maxBytes);

// The bytes of a record's texts, what it costs to hold and to send.
std::size_t storedBytes(const StoredRecord& record);

struct RecordPage {
  std::vector<StoredRecord> records;
  std::optional<std::int64_t> next;  // the `before` of the following page; none at the end
};

// Newest first, as `query` filters them from `query.before` on: at most
// `count` records, and no more once `maxBytes` of them are held.
RecordPage readRecordPage(RecordStore& store, RecordQuery query, int count, std::size_t maxBytes);

}  // namespace netcheck::server
