#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "store/record_store.h"

namespace netcheck::server {

struct SqliteMaintainerConnection;

// The SQLite store's writes outside the record stream: the recent window's
// move, the totals' recount, retention, administrators, tokens and
// sessions. Rare, so one connection behind a mutex. The methods are
// RecordStore's of the same names.
class SqliteMaintainer {
 public:
  SqliteMaintainer(const std::string& path, const StoreOptions& options);
  ~SqliteMaintainer();

  // Takes the days before the recent window out of the schools' recent
  // counts, once per window start (so about once a day): only the schools
  // with records on those days are touched.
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
  template <typename Result, typename Work>
  Result withMaintainer(Result failed, Work work);
  std::int64_t now() const;

  const int recentDays_;
  const std::function<std::int64_t()> clock_;
  std::atomic<std::int64_t> countedFrom_{-1};
  std::mutex maintainerMutex_;
  std::unique_ptr<SqliteMaintainerConnection> maintainer_;
};

}  // namespace netcheck::server
