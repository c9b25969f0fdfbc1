/*
 * Wraps three backend parts behind RecordStore and only forwards calls. Record submissions, health
 * and queue figures go to Writer. Lookups and lists go to Readers. Window moves, recounts,
 * deletions and every admin, token and session change go to Maintainer. The outbox and registry
 * are owned here and handed out as raw pointers, valid until the store is destroyed.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/notification_outbox.h"
#include "store/record_store.h"

namespace netcheck::server {

// A store made of a backend's three parts, each with its own connections:
// the record stream goes to the writer, reads to the pool of readers, all
// other writes to the maintainer. Reads of the schools first move the
// recent window when it moved since. `where` is the backend's file or URL.
template <typename Writer, typename Readers, typename Maintainer>
class ComposedStore final : public RecordStore {
 public:
  // Members are built in declaration order, which this list follows: outbox, registry, maintainer,
  // then the readers (given only the fault hooks of `options`), and the writer last.
  ComposedStore(const std::string& where, const StoreOptions& options,
                std::unique_ptr<NotificationOutbox> outbox,
                std::unique_ptr<SchoolRegistry> registry)
      : outbox_(std::move(outbox)),
        registry_(std::move(registry)),
        maintainer_(where, options),
        readers_(where, options.faults),
        writer_(where, options) {}

  // The body runs before any member is destroyed, so the writer is closed while the maintainer,
  // readers, registry and outbox still exist; members then go in reverse order, writer first.
  ~ComposedStore() override { writer_.close(); }

  // Only queues the record: `done` later gets the new id, or nullopt when it was refused; when and
  // on which thread is up to Writer.
  void storeRecord(RecordToStore record,
                   std::function<void(std::optional<std::int64_t>)> done) override {
    writer_.submit(std::move(record), std::move(done));
  }
  void close() override { writer_.close(); }
  // Health is the writer's alone; a failing reader or maintainer does not show here.
  bool healthy() override { return writer_.healthy(); }
  NotificationOutbox* outbox() override { return outbox_.get(); }
  SchoolRegistry* registry() override { return registry_.get(); }
  std::size_t queuedRecords() const override { return writer_.queued(); }
  std::size_t queueCapacity() const override { return writer_.capacity(); }

  std::vector<StoredRecord> records(const RecordQuery& query) override {
    return readers_.records(query);
  }
  std::optional<StoredRecord> record(std::int64_t id, const RegionScope& scope) override {
    return readers_.record(id, scope);
  }
  std::optional<std::vector<StoredRecord>> recordsAfter(std::int64_t afterId, int limit,
                                                        const RegionScope& scope) override {
    return readers_.recordsAfter(afterId, limit, scope);
  }
  // The maintainer's result is dropped; the move only has to happen before the read, so the recent
  // counts returned belong to the window as it stands now.
  std::vector<SchoolSummary> schools(const SchoolQuery& query) override {
    maintainer_.moveRecentWindowIfNeeded();
    return readers_.schools(query);
  }
  std::optional<SchoolTotals> schoolTotals(const SchoolQuery& query) override {
    maintainer_.moveRecentWindowIfNeeded();
    return readers_.schoolTotals(query);
  }
  std::optional<SchoolSummary> school(std::int64_t id, const RegionScope& scope) override {
    maintainer_.moveRecentWindowIfNeeded();
    return readers_.school(id, scope);
  }
  // Unlike the school reads around it, history and the record reads do not move the window first.
  std::optional<std::vector<HistoryRecord>> schoolHistory(std::int64_t schoolId,
                                                          std::int64_t sinceUnixSeconds, int limit,
                                                          const RegionScope& scope) override {
    return readers_.schoolHistory(schoolId, sinceUnixSeconds, limit, scope);
  }
  std::optional<std::vector<RegionCoverage>> regionCoverage(const RegionScope& scope,
                                                            const RegionScope& region) override {
    maintainer_.moveRecentWindowIfNeeded();
    return readers_.regionCoverage(scope, region);
  }
  std::optional<std::vector<RegisteredSchool>> neverSeenSchools(
      const NeverSeenQuery& query) override {
    return readers_.neverSeenSchools(query);
  }
  std::optional<std::vector<RegionScope>> regions(const RegionScope& scope) override {
    return readers_.regions(scope);
  }
  // Returns the maintainer's bool, which the school reads above ignore.
  bool moveRecentWindow() override { return maintainer_.moveRecentWindowIfNeeded(); }
  std::optional<std::int64_t> recountTotals() override { return maintainer_.recountTotals(); }
  std::int64_t deleteRecordsBefore(std::int64_t cutoffUnixSeconds) override {
    return maintainer_.deleteRecordsBefore(cutoffUnixSeconds);
  }

  // Changes to admins, tokens and sessions go through the maintainer and their lookups through the
  // readers, each part on its own connections.
  bool setAdminPassword(const std::string& name, const std::string& passwordHash,
                        const std::optional<RegionScope>& scope) override {
    return maintainer_.setAdminPassword(name, passwordHash, scope);
  }
  std::optional<std::string> adminPasswordHash(const std::string& name) override {
    return readers_.adminPasswordHash(name);
  }
  std::optional<std::vector<AdminAccount>> admins() override { return readers_.admins(); }
  std::optional<std::int64_t> removeAdmin(const std::string& name) override {
    return maintainer_.removeAdmin(name);
  }

  bool addApiToken(const std::string& tokenId, const ApiToken& token) override {
    return maintainer_.addApiToken(tokenId, token);
  }
  std::optional<ApiToken> apiToken(const std::string& tokenId) override {
    return readers_.apiToken(tokenId);
  }
  std::optional<std::vector<ApiTokenInfo>> apiTokens() override { return readers_.apiTokens(); }
  std::optional<bool> revokeApiToken(const std::string& tokenId) override {
    return maintainer_.revokeApiToken(tokenId);
  }
  // Usage is written through the maintainer; no outcome reaches the caller.
  void noteApiTokenUse(const std::string& tokenId, std::int64_t unixSeconds) override {
    maintainer_.noteApiTokenUse(tokenId, unixSeconds);
  }

  bool createSession(const std::string& idHash, const AdminSession& session) override {
    return maintainer_.createSession(idHash, session);
  }
  std::optional<AdminSession> session(const std::string& idHash) override {
    return readers_.session(idHash);
  }
  bool deleteSession(const std::string& idHash) override {
    return maintainer_.deleteSession(idHash);
  }

 private:
  // Declaration order fixes construction and destruction order; keep writer_ last so it is built
  // last and destroyed first.
  std::unique_ptr<NotificationOutbox> outbox_;
  std::unique_ptr<SchoolRegistry> registry_;
  Maintainer maintainer_;
  Readers readers_;
  Writer writer_;  // last: its thread starts when all else is ready
};

}  // namespace netcheck::server
