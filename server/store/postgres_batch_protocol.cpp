#include "store/postgres_batch_protocol.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <thread>

#include "store/postgres_statements.h"
#include "store/school_batch.h"
#include "store/state_change.h"
#include "store/store_errors.h"
#include "store/stored_fields.h"

namespace netcheck::server {
namespace {

constexpr std::string_view kBackend = kPostgresBackend;
// How long the writer tries to learn the outcome of a batch whose COMMIT
// went unanswered, reconnecting meanwhile; past it, the batch is refused.
constexpr auto kResolveFor = std::chrono::seconds(10);
constexpr auto kReconnectPause = std::chrono::milliseconds(250);
// A batch's marker is kept a day: a retry comes within seconds, and a day
// leaves room for instances whose clocks differ.
constexpr std::int64_t kMarkerSeconds = 86400;
constexpr std::int64_t kMarkerSweepSeconds = 3600;

// The elements of an array of this program's batch ids (hexadecimal, so
// written without quotes) as PostgreSQL writes it: "{a1,b2}".
std::vector<std::string> parseBatchIds(std::string_view text) {
  std::vector<std::string> ids;
  if (text.size() < 2) return ids;
  text = text.substr(1, text.size() - 2);
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    ids.emplace_back(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return ids;
}

std::string newBatchId() {
  std::random_device random;
  std::string id;
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = random();
    for (int nibble = 0; nibble < 8; ++nibble) id += kHex[(word >> (4 * nibble)) & 0xf];
  }
  return id;
}

std::vector<PostgresParam> schoolParams(const SchoolBatch& s, std::int64_t windowStart) {
  std::vector<PostgresParam> params = {s.schoolKey, s.school, numberParam(s.records),
                                       numberParam(s.lastSeen)};
  for (std::int64_t count : s.counts) params.push_back(numberParam(count));
  params.push_back(s.latestVerdict);
  params.push_back(numberParam(windowStart));
  for (const std::string* value :
       {&s.notify.verdict, &s.notify.health, &s.notify.toldHealth, &s.notify.toldVerdict}) {
    params.push_back(*value);
  }
  return params;
}

std::vector<PostgresParam> recordParams(const PendingRecord& pending) {
  const RecordToStore& r = pending.record;
  return {std::nullopt,  // the record's id, set once reserved
          numberParam(pending.receivedAt),
          r.peerIP,
          r.data.School,
          r.data.LocalIP,
          r.data.PublicIP,
          r.data.ConfiguredDNS,
          r.data.InterfacesInfo,
          r.data.Routes,
          r.data.OutboundIF,
          r.data.C4Result,
          r.derived.schoolKey,
          encodeCarriers(r.derived.dnsCarriers),
          r.derived.publicCarrier,
          r.derived.verdict,
          r.derived.ipMismatch ? "true" : "false",
          r.derived.probeDNS};
}

}  // namespace

PostgresBatchProtocol::PostgresBatchProtocol(std::string url, int recentDays,
                                             std::shared_ptr<const StoreFaults> faults)
    : url_(std::move(url)),
      recentDays_(recentDays),
      faults_(std::move(faults)),
      writerConnection_(std::make_unique<PostgresConnection>(url_, postgresStatements())) {}

std::optional<std::vector<std::int64_t>> PostgresBatchProtocol::commit(
    const std::vector<PendingRecord>& batch) {
  // Schools in key order (bytewise), as retention lowers them too: two
  // instances then lock summary rows in one order and cannot deadlock on
  // them. The totals rows their triggers change are in a slot each
  // transaction has to itself (schema step 8), so they cannot either.
  BatchSchools grouped = schoolsOfBatch(batch);
  std::vector<PostgresStep> steps;
  steps.reserve(batch.size() + 2 * grouped.schools.size() + 1);
  const std::string batchId = newBatchId();
  std::int64_t windowStart = recentWindowStart(std::time(nullptr), recentDays_);
  steps.push_back({"commit_async", {}});
  steps.push_back({"mark_batch", {batchId, numberParam(std::time(nullptr)), std::nullopt}});
  const std::size_t markStep = steps.size() - 1;
  for (const SchoolBatch& school : grouped.schools) {
    steps.push_back({"upsert_school", schoolParams(school, windowStart)});
    for (const auto& [day, counts] : school.days) {
      std::vector<PostgresParam> dayParams = {school.schoolKey, numberParam(day)};
      for (std::size_t i = 0; i < kVerdictColumnCount; ++i)
        dayParams.push_back(numberParam(counts[i]));
      steps.push_back({"upsert_day", std::move(dayParams)});
    }
  }
  const std::size_t firstRecord = steps.size();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (faults_ && faults_->beforeInsert) faults_->beforeInsert(i);
    steps.push_back({"insert_record", recordParams(batch[i])});
  }
  std::vector<std::int64_t> ids;
  // The ids of each attempt whose outcome was lost: a batch is sent again
  // with new ids, as the sequence may hand those out again after a crash
  // (the partitioned table's key holds the month too, so it would not
  // refuse a second record with one of them).
  std::vector<std::vector<std::int64_t>> inDoubtIds;
  bool inDoubt = false;
  auto resolveUntil = std::chrono::steady_clock::now() + kResolveFor;
  for (int attempt = 1;; ++attempt) {
    bool sent = false;
    std::unique_lock connectionLock(writerMutex_);
    try {
      // A connection the server closed while idle is replaced before the
      // batch goes out, so that its records are not lost with it.
      if (writerConnection_ && !writerConnection_->stillOpen()) writerConnection_.reset();
      if (!writerConnection_) connectWriter();
      if (ids.empty()) ids = reserveIds(batch.size());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        steps[firstRecord + i].params[kRecordIdParam] = numberParam(ids[i]);
      }
      steps[markStep].params[2] = numberParam(ids.front());
      sweepMarkers();
      sent = true;
      writerConnection_->runInOneTransaction(steps);
      if (faults_ && faults_->loseCommitAnswer && faults_->loseCommitAnswer()) {
        writerConnection_.reset();
        throw PostgresError("the connection was lost after COMMIT", "", true);
      }
      return committedAs(batchId, ids);
    } catch (const PostgresError& error) {
      dropFailedTransaction(error.lost);
      if (inDoubt && error.sqlState == "23505" && error.constraint == "committed_batches_pkey") {
        logStoreError(kBackend, "commit: batch " + batchId +
                                    " had been committed before its answer was lost");
        return committedAs(batchId, idsOfCommittedAttempt(batchId, inDoubtIds, ids));
      }
      // Ids that a batch lost with a crash had (the sequence went back
      // with it) and that a retry of that batch then stored: nothing of
      // this batch was stored, so it takes new ids. Not when an attempt
      // with these ids is in doubt: that one may yet be the one stored.
      if (!inDoubt && error.sqlState == "23505" && error.constraint == "records_pkey" &&
          attempt < kDeadlockRetries) {
        ids.clear();
        continue;
      }
      if (error.lost && sent) {
        inDoubt = true;
        inDoubtIds.push_back(std::move(ids));
        ids.clear();
      }
      // Again after losing a deadlock (PostgreSQL rolled the batch back).
      bool deadlock = lostToConcurrency(error);
      if (deadlock && attempt < kDeadlockRetries) continue;
      if (inDoubt && std::chrono::steady_clock::now() < resolveUntil) {
        connectionLock.unlock();
        if (!error.lost || attempt > 1) std::this_thread::sleep_for(kReconnectPause);
        continue;
      }
      // Once on a new connection when the old one was gone before the
      // batch left: nothing of it reached the server.
      if (error.lost && !inDoubt && attempt == 1) continue;
      logStoreError(kBackend, std::string("commit: ") + error.what() +
                                  (inDoubt ? " (batch " + batchId + ": outcome unknown)" : ""));
      return std::nullopt;
    } catch (...) {
      // Not the server's answer (bad_alloc, a number that did not convert):
      // the connection's state is unknown, so it goes, and the writer
      // refuses the batch.
      writerConnection_.reset();
      throw;
    }
  }
}

// Notes a committed batch for the sync, which finds it by its ids.
std::vector<std::int64_t> PostgresBatchProtocol::committedAs(const std::string& batchId,
                                                             std::vector<std::int64_t> ids) {
  std::lock_guard lock(unsyncedMutex_);
  unsynced_.push_back({ids.front(), ids.size(), batchId});
  return ids;
}

// Which attempt of a batch in doubt committed it, by the first id its
// marker holds (read on the writer's connection, which the conflict left
// usable); the latest attempt's when it cannot be told.
std::vector<std::int64_t> PostgresBatchProtocol::idsOfCommittedAttempt(
    const std::string& batchId, const std::vector<std::vector<std::int64_t>>& inDoubtIds,
    const std::vector<std::int64_t>& latest) {
  try {
    if (writerConnection_ && writerConnection_->usable()) {
      PostgresResult rows = writerConnection_->run("batch_first_id", {batchId});
      if (rows.rows() == 1 && !rows.text(0, 0).empty()) {
        std::int64_t first = rows.integer(0, 0);
        for (const std::vector<std::int64_t>& ids : inDoubtIds) {
          if (ids.front() == first) return ids;
        }
      }
    }
  } catch (const PostgresError& error) {
    if (error.lost) writerConnection_.reset();
  }
  return inDoubtIds.empty() ? latest : inDoubtIds.back();
}

// The marker of each batch the writer handed to the sync, in commit order;
// batches committed but never handed over (the writer refused them) are
// passed over and forgotten. Empty for a batch it does not know.
std::vector<std::string> PostgresBatchProtocol::batchIdsOf(
    const std::vector<const std::vector<std::int64_t>*>& batches) {
  std::lock_guard lock(unsyncedMutex_);
  std::vector<std::string> found;
  for (const std::vector<std::int64_t>* ids : batches) {
    auto match = std::find_if(unsynced_.begin(), unsynced_.end(), [&](const Unsynced& u) {
      return u.firstId == ids->front() && u.count == ids->size();
    });
    if (match == unsynced_.end()) {
      found.emplace_back();
      continue;
    }
    found.push_back(match->batchId);
    unsynced_.erase(unsynced_.begin(), match + 1);
  }
  return found;
}

std::optional<std::vector<bool>> PostgresBatchProtocol::makeDurable(
    const std::vector<const std::vector<std::int64_t>*>& batches) {
  std::vector<std::string> markers = batchIdsOf(batches);
  std::string wanted = "{";
  for (const std::string& marker : markers) {
    if (marker.empty()) continue;
    if (wanted.size() > 1) wanted += ",";
    wanted += marker;
  }
  wanted += "}";
  if (faults_ && faults_->beforeSync) faults_->beforeSync();
  auto resolveUntil = std::chrono::steady_clock::now() + kResolveFor;
  for (int attempt = 1;; ++attempt) {
    std::string why;
    bool waitCancelled = false;
    std::optional<std::string> flushed = flushOnSyncConnection(wanted, why, waitCancelled);
    // A flush whose wait for a synchronous standby was cancelled is on
    // this server alone: it is made again, on the same connection.
    if (!flushed && !waitCancelled) {
      flushed = flushOnWriterConnection(wanted);
      if (flushed && !syncFallbackLogged_) {
        logStoreError(kBackend, "sync: " + why + " (the writer's connection flushed instead)");
        syncFallbackLogged_ = true;
      }
    } else {
      syncFallbackLogged_ = false;
    }
    if (flushed) {
      std::vector<std::string> found = parseBatchIds(*flushed);
      std::vector<bool> durable;
      durable.reserve(batches.size());
      for (std::size_t b = 0; b < batches.size(); ++b) {
        bool stored =
            !markers[b].empty() && std::find(found.begin(), found.end(), markers[b]) != found.end();
        if (!stored) {
          logStoreError(kBackend, "sync: batch " + markers[b] + " (records " +
                                      numberParam(batches[b]->front()) + " to " +
                                      numberParam(batches[b]->back()) +
                                      ") was lost with the server before it was flushed");
        }
        durable.push_back(stored);
      }
      return durable;
    }
    if (std::chrono::steady_clock::now() >= resolveUntil) {
      logStoreError(kBackend, "sync: " + why + " (batches " + wanted + ": outcome unknown)");
      return std::nullopt;
    }
    // At once on a new connection when the old one was simply gone.
    if (attempt > 1) std::this_thread::sleep_for(kReconnectPause);
  }
}

// The flush on the sync thread's own connection (opened when there is
// none): the markers found, or nullopt and `why`.
std::optional<std::string> PostgresBatchProtocol::flushOnSyncConnection(const std::string& wanted,
                                                                        std::string& why,
                                                                        bool& waitCancelled) {
  try {
    if (syncConnection_ && !syncConnection_->stillOpen()) syncConnection_.reset();
    if (!syncConnection_) {
      syncConnection_ = std::make_unique<PostgresConnection>(url_, postgresSyncStatements());
    }
    std::string found = syncConnection_->run("flush_batches", {wanted}).text(0, 1);
    if (syncConnection_->takeCancelledReplicationWait()) {
      waitCancelled = true;
      why = "the wait for a synchronous standby was cancelled";
      return std::nullopt;
    }
    return found;
  } catch (const PostgresError& error) {
    if (error.lost) syncConnection_.reset();
    why = error.what();
    return std::nullopt;
  }
}

// The same flush on the writer's connection, between two of its batches;
// nullopt when it has none open or the flush fails there too.
std::optional<std::string> PostgresBatchProtocol::flushOnWriterConnection(
    const std::string& wanted) {
  std::lock_guard lock(writerMutex_);
  try {
    if (!writerConnection_ || !writerConnection_->stillOpen()) return std::nullopt;
    std::string found = writerConnection_->run("flush_batches", {wanted}).text(0, 1);
    if (writerConnection_->takeCancelledReplicationWait()) return std::nullopt;
    return found;
  } catch (const PostgresError& error) {
    if (error.lost) writerConnection_.reset();
    return std::nullopt;
  }
}

// Puts the writer's connection back in order after a failed batch.
void PostgresBatchProtocol::dropFailedTransaction(bool lost) {
  if (lost) {
    writerConnection_.reset();
    return;
  }
  if (!writerConnection_ || !writerConnection_->usable()) return;
  try {
    writerConnection_->execute("ROLLBACK");
  } catch (const PostgresError&) {
    writerConnection_.reset();
  }
}

std::vector<std::int64_t> PostgresBatchProtocol::reserveIds(std::size_t count) {
  PostgresResult rows = writerConnection_->run("reserve_ids", {numberParam(count)});
  if (rows.rows() != static_cast<int>(count)) throw PostgresError("no ids reserved", "", false);
  std::vector<std::int64_t> ids;
  ids.reserve(count);
  for (int row = 0; row < rows.rows(); ++row) ids.push_back(rows.integer(row, 0));
  return ids;
}

// Deletes markers older than a day, once an hour.
void PostgresBatchProtocol::sweepMarkers() {
  std::int64_t now = std::time(nullptr);
  if (now - lastMarkerSweep_ < kMarkerSweepSeconds) return;
  writerConnection_->run("drop_old_batches", {numberParam(now - kMarkerSeconds)});
  lastMarkerSweep_ = now;
}

void PostgresBatchProtocol::connectWriter() {
  writerConnection_ = std::make_unique<PostgresConnection>(url_, postgresStatements());
}

bool PostgresBatchProtocol::ping(std::string& why) {
  std::lock_guard lock(writerMutex_);
  for (;;) {
    bool fresh = false;
    try {
      if (writerConnection_ && !writerConnection_->stillOpen()) writerConnection_.reset();
      fresh = !writerConnection_;
      if (fresh) connectWriter();
      if (writerConnection_->run("ping", {}).rows() == 1) return true;
      why = "the server answered no row";
      return false;
    } catch (const PostgresError& error) {
      writerConnection_.reset();
      why = error.what();
      if (!fresh) continue;
      return false;
    }
  }
}

}  // namespace netcheck::server
