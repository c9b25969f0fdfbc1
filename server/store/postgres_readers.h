/*
 * Declares the PostgreSQL store's read side: each public method borrows a connection from one
 * shared ReaderPool, runs one prepared statement and returns RecordStore's types. Connections come
 * from openReader and are shared by all callers through the pool. The store faults object is kept
 * and passed along on every read.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/postgres_connection.h"
#include "store/reader_pool.h"
#include "store/record_store.h"

namespace netcheck::server {

// The PostgreSQL store's reads, each on a connection of a shared pool: the
// records, the schools, and the administrators', tokens' and sessions'
// lookups. The methods are RecordStore's of the same names.
class PostgresReaders {
 public:
  PostgresReaders(std::string url, std::shared_ptr<const StoreFaults> faults);

  std::vector<StoredRecord> records(const RecordQuery& query);
  std::optional<StoredRecord> record(std::int64_t id, const RegionScope& scope);
  std::optional<std::vector<StoredRecord>> recordsAfter(std::int64_t afterId, int limit,
                                                        const RegionScope& scope);
  std::vector<SchoolSummary> schools(const SchoolQuery& query);
  std::optional<SchoolTotals> schoolTotals(const SchoolQuery& query);
  std::optional<SchoolSummary> school(std::int64_t id, const RegionScope& scope);
  std::optional<std::vector<HistoryRecord>> schoolHistory(std::int64_t schoolId,
                                                          std::int64_t sinceUnixSeconds, int limit,
                                                          const RegionScope& scope);
  std::optional<std::vector<RegionCoverage>> regionCoverage(const RegionScope& scope,
                                                            const RegionScope& region);
  std::optional<std::vector<RegisteredSchool>> neverSeenSchools(const NeverSeenQuery& query);
  std::optional<std::vector<RegionScope>> regions(const RegionScope& scope);
  std::optional<std::string> adminPasswordHash(const std::string& name);
  std::optional<std::vector<AdminAccount>> admins();
  std::optional<std::vector<ApiTokenInfo>> apiTokens();
  std::optional<ApiToken> apiToken(const std::string& tokenId);
  std::optional<AdminSession> session(const std::string& idHash);

 private:
  std::unique_ptr<PostgresConnection> openReader();
  template <typename Result, typename Work>
  Result withReader(Result failed, Work work);
  template <typename Result, typename Work>
  Result withReaderOrThrow(Work work);

  // url_ must stay declared before readers_, because the pool's factory calls openReader, which
  // reads it.
  const std::string url_;
  const std::shared_ptr<const StoreFaults> faults_;
  ReaderPool<PostgresConnection> readers_;
};

}  // namespace netcheck::server
