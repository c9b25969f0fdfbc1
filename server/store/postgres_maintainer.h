#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "store/postgres_connection.h"
#include "store/record_store.h"

namespace netcheck::server {

// The PostgreSQL store's writes outside the record stream: the recent
// window's move, the totals' recount, retention, administrators, tokens and
// sessions. Rare, so one connection behind a mutex, opened when first
// needed. The methods are RecordStore's of the same names.
class PostgresMaintainer {
 public:
  PostgresMaintainer(std::string url, const StoreOptions& options);

  // Takes the days before the recent window out of the schools' recent
  // counts, once per window start (so about once a day): only the schools
  // with records on those days are touched. Instances doing it at once
  // queue on a lock; the later ones find no such days left.
  bool moveRecentWindowIfNeeded();
  std::optional<std::int64_t> recountTotals();
  std::int64_t deleteRecordsBefore(std::int64_t cutoffUnixSeconds);

  bool setAdminPassword(const std::string& name, const std::string& passwordHash,
                        const std::optional<RegionScope>& scope);
  std::optional<std::int64_t> removeAdmin(const std::string& name);
  bool addApiToken(const std::string& tokenId, const ApiToken& token);
  std::optional<bool> revokeApiToken(const std::string& tokenId);
  void noteApiTokenUse(const std::string& tokenId, std::int64_t unixSeconds);
  bool createSession(const std::string& idHash, const AdminSession& session);
  bool deleteSession(const std::string& idHash);

 private:
  // Takes the months wholly before `cutoff` out: each is detached at once
  // (its records leave every reader together), then its schools are
  // lowered a chunk per transaction, and the table dropped. A month left
  // unfinished (a failure, a stop) is finished by the next round. False
  // when a month could not be had this round, so that its records are not
  // deleted one by one meanwhile.
  bool retireExpiredMonths(std::int64_t cutoff, std::int64_t& retired);
  // The partitions of this month and the next ones, made once a day.
  void makeMonthsAheadIfNeeded();
  template <typename Result, typename Work>
  Result withMaintainer(Result failed, Work work);
  std::int64_t now() const;

  const std::string url_;
  const int recentDays_;
  const std::function<std::int64_t()> clock_;
  std::atomic<std::int64_t> countedFrom_{-1};
  std::atomic<std::int64_t> monthsMadeOn_{-1};  // the UTC day the partitions were last made
  std::mutex maintainerMutex_;
  std::unique_ptr<PostgresConnection> maintainer_;
};

}  // namespace netcheck::server
