#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/postgres_connection.h"
#include "store/retention.h"

namespace netcheck::server {

// The records table's months on PostgreSQL: a partition per UTC month,
// made ahead of time, and whole months taken out by retention.

// Months made ahead of the current one, so that a record never waits for
// a partition (one that finds none goes to the default partition and is
// moved into its month when that is made).
inline constexpr int kMonthsAhead = 2;
// How long a change of the partitions waits for a lock before it gives up
// until the next round, so that writers queued behind it never wait long.
inline constexpr std::string_view kPartitionLockTimeout = "1s";

// The statements below use; prepared on the store's connections.
const std::vector<PostgresStatement>& monthPartitionStatements();

// Makes the partitions of the month of `now` and the kMonthsAhead after it
// where missing (instances doing it at once queue on a lock). Throws
// PostgresError.
void makeMonthPartitions(PostgresConnection& c, std::int64_t now);

// Detaches every month that ends at or before `cutoff`, each in a short
// transaction of its own, and renames it for retirement. The retiring
// months to lower the schools by: those just detached and those an earlier
// round left unfinished. `complete` is false when a month could not be
// detached this round (its lock was not had in time). Throws PostgresError.
std::vector<std::string> detachExpiredMonths(PostgresConnection& c, std::int64_t cutoff,
                                             bool& complete);

// The next schools of a retiring month (called in a transaction): what its
// records counted, per school, and each school's key; empty when every
// school of the month has been lowered. `last` is set to the chunk's last
// school id, for noteRetired.
struct RetiringChunk {
  RetentionTally tally;
  std::vector<std::pair<std::string, std::int64_t>> byKey;  // key, school id
  std::int64_t last = 0;
  std::int64_t records = 0;
};
RetiringChunk nextRetiringChunk(PostgresConnection& c, const std::string& month);
// Notes in the same transaction that the chunk's schools are lowered.
void noteRetired(PostgresConnection& c, const std::string& month, std::int64_t last);
// Drops a retiring month whose schools are all lowered.
void dropRetired(PostgresConnection& c, const std::string& month);

}  // namespace netcheck::server
