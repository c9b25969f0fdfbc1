/*
 * Implements the record store in memory so that handler and transport tests can run without a
 * database. storeRecord either answers at once with no id (refuseRecords), or queues the record
 * and commits it right away, or leaves it queued until the test calls commitPending; ids are
 * assigned at commit, in order, starting at 1. Reads of committed records take the same mutex as
 * commits. Every other store call returns a fixed empty or neutral answer.
 */
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/record_store.h"

namespace netcheck::testing {

// A RecordStore held in memory for tests of the handlers and the transport.
// Each record is "committed" at once, or only when the test calls
// commitPending() (holdCommits), or refused (refuseRecords).
class MemoryStore : public server::RecordStore {
 public:
  using Done = std::function<void(std::optional<std::int64_t>)>;

  // Public flags that the test sets directly: storeRecord reads holdCommits and refuseRecords,
  // healthy() reports isHealthy, and recordsAfter reads failReads.
  bool holdCommits = false;
  bool refuseRecords = false;
  bool isHealthy = true;
  bool failReads = false;  // recordsAfter() fails

  // The refusal callback runs after the lock is released, so `done` may call back into the store
  // without deadlocking on mutex_.
  void storeRecord(server::RecordToStore record, Done done) override {
    std::unique_lock lock(mutex_);
    if (refuseRecords) {
      lock.unlock();
      done(std::nullopt);
      return;
    }
    pending_.push_back({std::move(record), std::move(done)});
    // Held records and their callbacks stay in pending_ until commitPending() or close().
    if (holdCommits) return;
    lock.unlock();
    // Commits everything pending, not just this record, so records held earlier while holdCommits
    // was true go out here too, in arrival order.
    commitPending();
  }
  // Commits what is held and runs the callbacks.
  void commitPending() {
    // Callbacks are collected under the lock and run only after it is released, so a callback can
    // re-enter the store.
    std::vector<std::pair<std::int64_t, Done>> finished;
    {
      std::lock_guard lock(mutex_);
      for (auto& item : pending_) {
        server::StoredRecord stored;
        // Ids are the 1-based position in records_: with three records stored, the next one gets
        // 4, so ids stay dense and ascending.
        stored.id = static_cast<std::int64_t>(records_.size()) + 1;
        stored.peerIP = item.record.peerIP;
        stored.data = item.record.data;
        stored.derived = item.record.derived;
        records_.push_back(stored);
        finished.emplace_back(stored.id, std::move(item.done));
      }
      pending_.clear();
    }
    for (auto& [id, done] : finished) done(id);
  }
  std::size_t pendingCount() {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  std::vector<server::StoredRecord> stored() {
    std::lock_guard lock(mutex_);
    return records_;
  }

  void close() override { commitPending(); }
  bool healthy() override { return isHealthy; }
  // Ignores the query and returns every committed record.
  std::vector<server::StoredRecord> records(const server::RecordQuery&) override {
    return stored();
  }
  std::optional<server::StoredRecord> record(std::int64_t, const server::RegionScope&) override {
    return std::nullopt;
  }
  // Returns a page in id order: with ids 1 to 5, afterId 2 and limit 2, the page holds 3 and 4. A
  // limit of 0 or less gives an empty page, and failReads makes the read fail with nullopt.
  std::optional<std::vector<server::StoredRecord>> recordsAfter(
      std::int64_t afterId, int limit, const server::RegionScope&) override {
    std::lock_guard lock(mutex_);
    if (failReads) return std::nullopt;
    std::vector<server::StoredRecord> page;
    for (const auto& record : records_) {
      if (record.id > afterId && static_cast<int>(page.size()) < limit) page.push_back(record);
    }
    return page;
  }
  std::vector<server::SchoolSummary> schools(const server::SchoolQuery&) override { return {}; }
  std::optional<server::SchoolTotals> schoolTotals(const server::SchoolQuery&) override {
    return server::SchoolTotals{};
  }
  bool moveRecentWindow() override { return true; }
  std::optional<std::int64_t> recountTotals() override { return 0; }
  std::optional<server::SchoolSummary> school(std::int64_t, const server::RegionScope&) override {
    return std::nullopt;
  }
  std::optional<std::vector<server::HistoryRecord>> schoolHistory(
      std::int64_t, std::int64_t, int, const server::RegionScope&) override {
    return std::vector<server::HistoryRecord>{};
  }
  std::optional<std::vector<server::RegionCoverage>> regionCoverage(
      const server::RegionScope&, const server::RegionScope&) override {
    return std::vector<server::RegionCoverage>{};
  }
  std::optional<std::vector<server::RegisteredSchool>> neverSeenSchools(
      const server::NeverSeenQuery&) override {
    return std::vector<server::RegisteredSchool>{};
  }
  std::optional<std::vector<server::RegionScope>> regions(const server::RegionScope&) override {
    return std::vector<server::RegionScope>{};
  }
  std::int64_t deleteRecordsBefore(std::int64_t) override { return 0; }
  bool setAdminPassword(const std::string&, const std::string&,
                        const std::optional<server::RegionScope>&) override {
    return true;
  }
  std::optional<std::string> adminPasswordHash(const std::string&) override { return std::nullopt; }
  // Here `{}` is an empty optional, not an empty list, so admins() and apiTokens() answer as
  // failed reads, unlike the stubs above that return an empty vector.
  std::optional<std::vector<server::AdminAccount>> admins() override { return {}; }
  std::optional<std::int64_t> removeAdmin(const std::string&) override { return -1; }
  bool addApiToken(const std::string&, const server::ApiToken&) override { return true; }
  std::optional<server::ApiToken> apiToken(const std::string&) override { return std::nullopt; }
  std::optional<std::vector<server::ApiTokenInfo>> apiTokens() override { return {}; }
  std::optional<bool> revokeApiToken(const std::string&) override { return false; }
  void noteApiTokenUse(const std::string&, std::int64_t) override {}
  bool createSession(const std::string&, const server::AdminSession&) override { return true; }
  std::optional<server::AdminSession> session(const std::string&) override { return std::nullopt; }
  bool deleteSession(const std::string&) override { return true; }

 private:
  struct Pending {
    server::RecordToStore record;
    Done done;
  };
  std::mutex mutex_;
  std::deque<Pending> pending_;
  std::vector<server::StoredRecord> records_;
};

}  // namespace netcheck::testing
