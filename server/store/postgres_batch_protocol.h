#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/group_commit_writer.h"
#include "store/postgres_connection.h"
#include "store/record_store.h"

namespace netcheck::server {

// The PostgreSQL writer's batches, each stored exactly once and made
// durable before any of its records is answered: the writer's connection,
// on which batches are committed asynchronously, and the sync thread's own
// connection, which flushes them. The group commit writer calls commit()
// on its thread and makeDurable() on its sync thread.
class PostgresBatchProtocol {
 public:
  // Opens the writer's connection at once, so that a server that cannot be
  // reached fails the store's opening.
  PostgresBatchProtocol(std::string url, int recentDays, std::shared_ptr<const StoreFaults> faults);

  // Commits a batch exactly once. The batch carries an id of its own, and
  // its first statement inserts that id into committed_batches; its records
  // get ids reserved beforehand. When the connection is lost with the batch
  // in flight, nobody knows whether COMMIT happened, so the same batch (same
  // batch id, same record ids) is sent again on a new connection: if the
  // first one committed, its marker makes the retry fail on the marker's key
  // (a retry that meets a first attempt still in progress waits for it on
  // that key), and the reserved ids are the answer; if not, the retry stores
  // the batch. Only when the server cannot be reached for kResolveFor is the
  // batch refused without knowing.
  std::optional<std::vector<std::int64_t>> commit(const std::vector<PendingRecord>& batch);

  // Makes the committed batches durable (called by the writer's sync thread
  // alone, with the ids of each batch in commit order) and tells which are
  // stored: a batch whose marker is found after the flush is stored and
  // durable; one whose marker is not was lost with the server's crash
  // between its commit and the flush, and is refused: its clients send it
  // again, and it is stored once. (Its ids may since belong to other records:
  // the sequence went back with the crash.) When the sync connection cannot
  // flush (it was cut and a new one is refused, a pooler sent it to a
  // standby, a permission changed) the writer's own connection flushes: the
  // batches are committed, and refusing them would have their clients store
  // them twice. Only when neither can, for kResolveFor, is nothing known, and
  // every batch waiting is refused.
  std::optional<std::vector<bool>> makeDurable(
      const std::vector<const std::vector<std::int64_t>*>& batches);

  // Asks the writer's connection a trivial question. A connection that the
  // server has closed (a restart, an administrator's cut) tells so only when
  // used, so one that fails is replaced and asked again at once: the store
  // counts as failing only when a new connection cannot answer either, or a
  // record sent now would be refused although it could be stored.
  bool ping(std::string& why);

 private:
  std::vector<std::int64_t> committedAs(const std::string& batchId, std::vector<std::int64_t> ids);
  std::vector<std::int64_t> idsOfCommittedAttempt(
      const std::string& batchId, const std::vector<std::vector<std::int64_t>>& inDoubtIds,
      const std::vector<std::int64_t>& latest);
  std::vector<std::string> batchIdsOf(const std::vector<const std::vector<std::int64_t>*>& batches);
  std::optional<std::string> flushOnSyncConnection(const std::string& wanted, std::string& why,
                                                   bool& waitCancelled);
  std::optional<std::string> flushOnWriterConnection(const std::string& wanted);
  void dropFailedTransaction(bool lost);
  std::vector<std::int64_t> reserveIds(std::size_t count);
  void sweepMarkers();
  void connectWriter();

  const std::string url_;
  const int recentDays_;
  const std::shared_ptr<const StoreFaults> faults_;
  // The writer thread's, and the sync thread's when its own connection
  // cannot flush; held by either while it uses the connection.
  std::mutex writerMutex_;
  std::unique_ptr<PostgresConnection> writerConnection_;
  std::unique_ptr<PostgresConnection> syncConnection_;  // the sync thread's alone
  // Batches committed and not yet made durable, in commit order.
  struct Unsynced {
    std::int64_t firstId;
    std::size_t count;
    std::string batchId;
  };
  std::mutex unsyncedMutex_;
  std::deque<Unsynced> unsynced_;
  bool syncFallbackLogged_ = false;   // the sync thread's alone
  std::int64_t lastMarkerSweep_ = 0;  // the writer thread's alone
};

}  // namespace netcheck::server
