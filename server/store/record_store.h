#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/record/client_data.h"
#include "rules/school_state.h"
#include "rules/verdict.h"
#include "store/notification_outbox.h"
#include "store/region_scope.h"
#include "store/school_registry.h"

namespace netcheck::server {

// A record as it is handed to the store.
struct RecordToStore {
  std::string peerIP;  // client address text
  ClientData data;
  DerivedFields derived;
};

// A record as the store keeps it.
struct StoredRecord {
  std::int64_t id = 0;
  std::string receivedAt;  // RFC 3339 UTC, "2026-12-16T21:33:01Z"
  std::string peerIP;
  ClientData data;
  DerivedFields derived;
};

// GET /admin/api/records and the school page: newest first.
struct RecordQuery {
  std::optional<std::string> schoolKey;
  std::optional<std::string> verdict;
  int limit = 100;                     // at most 1000
  std::optional<std::int64_t> before;  // only ids below this
  RegionScope scope;                   // only the records of its schools
};

// One school of the overview, kept up to date on every insert.
struct SchoolSummary {
  std::int64_t id = 0;
  std::string school;  // the latest spelling
  std::string schoolKey;
  std::int64_t records = 0;
  std::string lastSeen;  // RFC 3339 UTC
  std::map<std::string, std::int64_t> verdicts;
  std::map<std::string, std::int64_t> publicCarriers;
  std::map<std::string, std::int64_t> dnsCarriers;
  SchoolState state;  // the latest verdict and the recent window's counts
};

// One record of a school's page: what its timeline, nameserver table and
// advice are made of.
struct HistoryRecord {
  std::int64_t receivedAt = 0;  // Unix seconds
  std::string verdict;
  std::string probeDNS;
  std::string publicCarrier;
  std::vector<std::string> dnsCarriers;
};

// The orders schools come in. Each one ends with the school id, so that
// pages follow each other by keyset, and each has an index to walk.
enum class SchoolOrder {
  kLastSeen,  // the most recently seen first, then the higher id (the data API's)
  kTrouble,   // the recent window's share of bad records, then their number, then
              // the last seen, then the higher id: all highest first
  kName,      // by the school key (the name normalized, bytewise), then the lower id
  kRecords,   // the most records first, then the higher id
};

// A place in an order of schools: the values of the order's key that a
// school had when a page ended with it. The next page starts after this
// place, not after the school's place now, so that a school whose values
// changed in between is neither given twice nor passed over by the others.
// Each order reads only its own fields (and the id).
struct SchoolKeyset {
  std::int64_t id = 0;
  std::int64_t lastSeen = 0;       // kLastSeen, kTrouble: Unix seconds
  std::int64_t recentBad = 0;      // kTrouble: the bad records of the window
  std::int64_t recentRecords = 0;  // kTrouble: all records of the window (the share's divisor)
  std::int64_t records = 0;        // kRecords
  std::string schoolKey;           // kName
};

// Where `school` stands in every order, as it was read.
inline SchoolKeyset keysetOf(const SchoolSummary& school) {
  SchoolKeyset place;
  place.id = school.id;
  place.lastSeen = school.state.lastSeen;
  place.recentBad = school.state.recentBad();
  place.recentRecords = school.state.recentRecords();
  place.records = school.records;
  place.schoolKey = school.schoolKey;
  return place;
}

// Filters of the overview and one page of the matching schools in `order`,
// read with LIMIT: each absent filter matches everything.
struct SchoolQuery {
  std::optional<std::string> verdict;  // schools with at least one record of it
  std::optional<std::string> latestVerdict;  // schools whose latest record has it (the badge)
  std::optional<std::string> carrier;  // as public or DNS carrier
  std::optional<std::string> search;   // substring of the school key or spelling
  int limit = 1000;                    // schools in the page, 1 to 10001
  std::optional<SchoolKeyset> after;   // only schools after this place in that order
  SchoolOrder order = SchoolOrder::kLastSeen;
  std::int64_t offset = 0;  // schools skipped first (the overview's page numbers)
  RegionScope region;       // the overview's 地市 / 区县 filter
  RegionScope scope;        // the account's: only the schools it may see
};

// What every school matching a query's filters adds up to: the overview's
// totals and its chart, counted by the database.
struct SchoolTotals {
  std::int64_t schools = 0;
  std::int64_t records = 0;
  // Records by verdict of the schools whose most frequent public carrier is
  // the key ("未知" when none is known).
  std::map<std::string, std::map<std::string, std::int64_t>> verdictsByMainCarrier;
};

struct AdminSession {
  std::string user;
  std::string csrfToken;
  std::int64_t expiresAt = 0;  // Unix seconds
  RegionScope scope;           // the administrator's, read with the session
};

struct ApiToken {
  std::string name;
  std::string hash;  // as made by the admin module; never the token itself
  RegionScope scope;
};

// An administrator as list-admins shows it.
struct AdminAccount {
  std::string name;
  std::int64_t openSessions = 0;
  RegionScope scope;
};

// An API token as list-tokens shows it: never its secret or hash.
struct ApiTokenInfo {
  std::string id;
  std::string name;
  std::int64_t createdAt = 0;             // Unix seconds; 0 for tokens made before it was kept
  std::optional<std::int64_t> lastUsed;   // Unix seconds, to the minute
  RegionScope scope;
};

// One row of the region table: a city, or a district of one city, and how
// many schools of the current list there it covers.
struct RegionCoverage {
  std::string region;             // the city or the district
  std::int64_t registered = 0;    // schools of the current list
  std::int64_t seenRecently = 0;  // of them, with records in the recent window
  std::int64_t neverSeen = 0;     // of them, with no record at all (未检测)
  std::int64_t badNow = 0;        // of them, whose latest record's verdict is a bad one
};

// A school of the current list as the list of those never seen shows it.
struct RegisteredSchool {
  std::int64_t id = 0;
  std::string code;
  std::string name;
  std::string city;
  std::string district;
};

// Which registered schools never seen: by code, a page at a time.
struct NeverSeenQuery {
  RegionScope scope;                     // the account's
  RegionScope region;                    // the page's 地市 / 区县 filter
  std::optional<std::string> afterCode;  // only codes after this (bytewise)
  int limit = 500;                       // 1 to 10000
};

// The one storage interface; SQLite and PostgreSQL implement it. Every
// method may be called from any thread.
class RecordStore {
 public:
  virtual ~RecordStore() = default;

  // Queues a record for the writer, which commits many per transaction.
  // `done` runs once: on the writer's thread after the commit with the new
  // id, or with nullopt when the record was not stored; a full queue, a
  // closed or failing store call it with nullopt at once, on the caller's
  // thread, so the caller never waits for the store.
  virtual void storeRecord(RecordToStore record,
                           std::function<void(std::optional<std::int64_t>)> done) = 0;
  // Commits what is queued and stops the writer; later records are refused.
  virtual void close() = 0;
  // The store's health as its writer last saw it (its last commit or check,
  // at most a second or two old, succeeded and its queue has room); never
  // waits for the database, so it may be asked on an I/O thread.
  virtual bool healthy() = 0;

  // Throws StoreReadFailed when the store failed: an empty list means none.
  virtual std::vector<StoredRecord> records(const RecordQuery& query) = 0;
  // A record of a school inside `scope` (a record of another is none).
  virtual std::optional<StoredRecord> record(std::int64_t id, const RegionScope& scope = {}) = 0;
  // The records with ids above `afterId`, oldest first, at most `limit`
  // (1 to 1000) of them: one page of the CSV export, each its own read so
  // that a slow export does not pin one snapshot for its whole length.
  // nullopt when the store failed, so that a failure is never taken for the end.
  // Only the records of the schools inside `scope`.
  virtual std::optional<std::vector<StoredRecord>> recordsAfter(std::int64_t afterId, int limit,
                                                                const RegionScope& scope = {}) = 0;
  // One page of schools. Throws StoreReadFailed when the store failed.
  virtual std::vector<SchoolSummary> schools(const SchoolQuery& query) = 0;
  // The totals of the schools matching the query's filters (its order, page
  // and limit aside); nullopt when the store failed.
  virtual std::optional<SchoolTotals> schoolTotals(const SchoolQuery& query) = 0;
  // Takes the days that have left the recent window out of every school's
  // recent counts. Reads of the summaries do it first when the window moved
  // since; the server also calls it from time to time, so that no read pays
  // for it. False when the store failed.
  virtual bool moveRecentWindow() = 0;
  // Rebuilds the overview's kept totals from the schools as they are, in
  // one transaction that holds writers off; the schools counted, or nullopt
  // when the store failed.
  virtual std::optional<std::int64_t> recountTotals() = 0;
  // The school, when it lies inside `scope`: one outside is none, as an
  // unknown id is.
  virtual std::optional<SchoolSummary> school(std::int64_t id, const RegionScope& scope = {}) = 0;
  // The school's records received at or after `sinceUnixSeconds`, newest
  // first, at most `limit` (none for a school outside `scope`); nullopt when
  // the store failed.
  virtual std::optional<std::vector<HistoryRecord>> schoolHistory(
      std::int64_t schoolId, std::int64_t sinceUnixSeconds, int limit,
      const RegionScope& scope = {}) = 0;

  // The region table of the current list inside `scope` and `region`: one
  // row per city, or per district when `region` names a city, by name;
  // nullopt when the store failed.
  virtual std::optional<std::vector<RegionCoverage>> regionCoverage(const RegionScope& scope,
                                                                    const RegionScope& region) = 0;
  // A page of the schools of the current list with no record, by code;
  // nullopt when the store failed.
  virtual std::optional<std::vector<RegisteredSchool>> neverSeenSchools(
      const NeverSeenQuery& query) = 0;
  // Every city and district the registered schools inside `scope` have, by
  // city then district (each a RegionScope with both set); nullopt when the
  // store failed.
  virtual std::optional<std::vector<RegionScope>> regions(const RegionScope& scope) = 0;
  // Deletes records received before `cutoffUnixSeconds` (summaries follow);
  // returns how many.
  virtual std::int64_t deleteRecordsBefore(std::int64_t cutoffUnixSeconds) = 0;

  // The writing methods below return false when the store failed (logged).

  // Administrators: name and argon2id hash (sodium's string form); an
  // existing name gets the new hash.
  // `scope` nullopt: a new name sees the whole province, an existing one
  // keeps what it sees.
  virtual bool setAdminPassword(const std::string& name, const std::string& passwordHash,
                                const std::optional<RegionScope>& scope = std::nullopt) = 0;
  virtual std::optional<std::string> adminPasswordHash(const std::string& name) = 0;
  // Every administrator by name; nullopt when the store failed.
  virtual std::optional<std::vector<AdminAccount>> admins() = 0;
  // Deletes the administrator and their sessions in one transaction: the
  // number of sessions ended, -1 when there is no such name, nullopt when
  // the store failed.
  virtual std::optional<std::int64_t> removeAdmin(const std::string& name) = 0;

  // API tokens, found by their public id part.
  virtual bool addApiToken(const std::string& tokenId, const ApiToken& token) = 0;
  virtual std::optional<ApiToken> apiToken(const std::string& tokenId) = 0;
  // Every token by id; nullopt when the store failed.
  virtual std::optional<std::vector<ApiTokenInfo>> apiTokens() = 0;
  // Deletes a token: whether it existed, nullopt when the store failed.
  virtual std::optional<bool> revokeApiToken(const std::string& tokenId) = 0;
  // Notes that a token was used now (kept to the minute, so that busy
  // exporters do not write on every request).
  virtual void noteApiTokenUse(const std::string& tokenId, std::int64_t unixSeconds) = 0;

  // Sessions, found by a hash of the cookie value (never the value itself),
  // so that every instance on one database knows them. An expired session is
  // not returned; expired ones are deleted as new ones are made.
  virtual bool createSession(const std::string& idHash, const AdminSession& session) = 0;
  virtual std::optional<AdminSession> session(const std::string& idHash) = 0;
  virtual bool deleteSession(const std::string& idHash) = 0;

  // The notification outbox in the same database; nullptr for a store
  // without one.
  virtual NotificationOutbox* outbox() { return nullptr; }
  // The official list of schools in the same database; nullptr for a store
  // without one.
  virtual SchoolRegistry* registry() { return nullptr; }
  // Records waiting for the writer now, and how many its queue holds.
  virtual std::size_t queuedRecords() const { return 0; }
  virtual std::size_t queueCapacity() const { return 0; }
};

// Faults a test injects into the writer's commit; the server sets none.
struct StoreFaults {
  // Called before the record at `index` of a batch is inserted (inside the
  // transaction); what it throws, the writer meets.
  std::function<void(std::size_t index)> beforeInsert;
  // PostgreSQL: called once the server has answered a batch's COMMIT and
  // before that answer is taken; when it returns true the connection is
  // dropped as if the answer had been lost on the way.
  std::function<bool()> loseCommitAnswer;
  // PostgreSQL: called by the writer's sync thread after batches were
  // committed and before it makes them durable.
  std::function<void()> beforeSync;
  // Called inside every read from the pool of readers, with a connection
  // taken; what it throws, the read meets.
  std::function<void()> beforeRead;
  // Called by the writer after each check it makes of the store (idle, or
  // failing and trying to recover), with whether the store answered.
  std::function<void(bool answered)> afterCheck;
  // SQLite: called before each sync of the log ("log") and of the database
  // file after a checkpoint ("database"); when it returns true, that sync
  // fails as a write error reported by the kernel would (EIO).
  std::function<bool(std::string_view file)> failSync;
};

// A read that failed for a reason other than the database's answer (memory
// ran out, a value did not convert), or a list's read that the database
// failed: the store has logged it and throws this instead, so that the
// caller answers "store failed" (503).
struct StoreReadFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How much the writer holds and commits at once.
struct StoreOptions {
  std::size_t queueCapacity = 10000;          // records waiting for the writer
  std::size_t maxBatch = 500;                 // records per transaction
  std::shared_ptr<const StoreFaults> faults;  // tests only
  // Days the recent window of a school's state spans (whole UTC days, today
  // included). Every instance on one database must use the same.
  int recentDays = kDefaultRecentDays;
  // The clock the recent window is reckoned by (Unix seconds); tests move
  // it on to see days leave the window. Empty: the system's.
  std::function<std::int64_t()> clock;
  // SQLite: whether a missing file is made (serve) or refused (the account
  // commands, so that nothing is stored where no server reads).
  bool createMissing = true;
};

// Opens "sqlite:PATH" or "postgresql://..." and creates or migrates the
// schema; on failure returns nullptr and sets `why` to one line.
std::unique_ptr<RecordStore> openStore(const std::string& url, std::string& why);
std::unique_ptr<RecordStore> openStore(const std::string& url, const StoreOptions& options,
                                       std::string& why);

}  // namespace netcheck::server
