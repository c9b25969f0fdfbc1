#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "store/record_store.h"

namespace netcheck::server {

// A record waiting for the writer, with the time it was received.
struct PendingRecord {
  RecordToStore record;
  std::int64_t receivedAt = 0;  // Unix seconds
  std::function<void(std::optional<std::int64_t>)> done;
};

// One writer thread behind a bounded queue: it takes everything queued (up
// to a batch), commits it in one transaction and then answers each record.
// While the backend fails, records are refused at once and the writer tries
// to recover every so often; while it is idle it checks the backend now and
// then, so that its view of the store's health is never old.
//
// Whatever the backend throws (its own errors, bad_alloc, a failed number
// conversion) ends that batch only: its records are refused, the writer
// counts the store as failing and goes on.
//
// A backend whose commit is not durable by itself (SQLite without a sync at
// each commit, PostgreSQL committing asynchronously) gives a Sync: a second
// thread makes the committed batches durable, all that are waiting at once,
// and only then answers their records, while the writer goes on with the
// next batch.
class GroupCommitWriter {
 public:
  // Stores a batch in one transaction; the new ids in order, or nullopt when
  // nothing was committed.
  using CommitBatch =
      std::function<std::optional<std::vector<std::int64_t>>(const std::vector<PendingRecord>&)>;
  // Makes the backend usable again (reconnects); true when it is.
  using Recover = std::function<bool()>;
  // Asks the backend a trivial question; true when it answered.
  using Check = std::function<bool()>;
  // Makes every batch committed so far durable; true when it did.
  using Sync = std::function<bool()>;
  // The same for a backend that may find a committed batch gone (PostgreSQL,
  // whose crash loses the asynchronous commits not yet flushed): given the
  // ids of each batch waiting, in commit order, whether each is durable (a
  // batch that is not is refused); nullopt when it could not tell, which
  // refuses them all and counts the store as failing.
  using SyncEach = std::function<std::optional<std::vector<bool>>(
      const std::vector<const std::vector<std::int64_t>*>& batches)>;

  GroupCommitWriter(std::string_view backend, const StoreOptions& options, CommitBatch commit,
                    Recover recover, Check check, Sync sync = nullptr);
  GroupCommitWriter(std::string_view backend, const StoreOptions& options, CommitBatch commit,
                    Recover recover, Check check, SyncEach syncEach);
  ~GroupCommitWriter();
  GroupCommitWriter(const GroupCommitWriter&) = delete;
  GroupCommitWriter& operator=(const GroupCommitWriter&) = delete;

  void submit(RecordToStore record, std::function<void(std::optional<std::int64_t>)> done);
  // Commits what is queued, then stops; later records are refused.
  void close();
  // The store as the writer last saw it: its last commit or check succeeded
  // and the queue has room. Never waits for the backend.
  bool healthy() const;
  // Records waiting in the queue now (or committed and waiting for the
  // sync), and how many it holds.
  std::size_t queued() const;
  std::size_t capacity() const { return options_.queueCapacity; }

 private:
  // A committed batch waiting for the sync, with its ids.
  struct Committed {
    std::vector<PendingRecord> batch;
    std::vector<std::int64_t> ids;
  };

  void run();
  void runSync();
  void failQueued(std::unique_lock<std::mutex>& lock);
  // Tells a test's fault hook the outcome of a check or a recovery.
  void noteCheck(bool answered, std::unique_lock<std::mutex>& lock);
  void commitBatch(std::vector<PendingRecord>& batch, std::unique_lock<std::mutex>& lock);
  // Runs a backend call; what it throws is logged and counts as false.
  bool guarded(std::string_view what, const std::function<bool()>& call);

  const std::string_view backend_;
  const StoreOptions options_;
  CommitBatch commit_;
  Recover recover_;
  Check check_;
  SyncEach sync_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<PendingRecord> queue_;
  std::condition_variable syncWake_;
  std::vector<Committed> toSync_;
  std::size_t syncing_ = 0;  // records committed and not yet answered; they count as queued
  bool closing_ = false;
  bool syncStopping_ = false;
  bool failing_ = false;
  std::thread thread_;
  std::thread syncThread_;
};

}  // namespace netcheck::server
