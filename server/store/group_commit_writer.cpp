/*
 * Records go from submit into queue_, which run, the writer thread, drains in batches committed
 * outside mutex_. Each batch is then answered, or handed to runSync, which makes all waiting
 * batches durable with one call before answering. failing_ is shared: a failed commit, sync or
 * check sets it, submit refuses while it is set, and only a successful recover clears it. close
 * stops the writer before the sync thread, so no committed batch goes unanswered.
 */
#include "store/group_commit_writer.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <string>

#include "store/store_errors.h"

namespace netcheck::server {
namespace {

// While failing, the writer waits this long, or until close, between recovery attempts.
constexpr auto kRecoverInterval = std::chrono::milliseconds(500);
// An idle writer checks the store this often: a load balancer's health
// check (every few seconds) then never sees a state older than this.
constexpr auto kCheckInterval = std::chrono::seconds(1);

// The answer of one record; an exception from the caller's callback ends
// there, not in the writer.
void answer(std::string_view backend, PendingRecord& pending, std::optional<std::int64_t> id) {
  // Always called with mutex_ unlocked, so a callback may call submit again.
  try {
    pending.done(id);
  } catch (const std::exception& error) {
    logStoreError(backend, std::string("answer: ") + error.what());
  } catch (...) {
    logStoreError(backend, "answer: an unknown error");
  }
}

}  // namespace

// Adapts a plain Sync: one bool covers every waiting batch, e.g. three waiting give {true, true,
// true} or nullopt. An empty sync gives an empty SyncEach, so no sync thread starts.
GroupCommitWriter::GroupCommitWriter(std::string_view backend, const StoreOptions& options,
                                     CommitBatch commit, Recover recover, Check check,
                                     Sync sync)
    : GroupCommitWriter(
          backend, options, std::move(commit), std::move(recover), std::move(check),
          sync ? SyncEach([sync = std::move(sync)](
                              const std::vector<const std::vector<std::int64_t>*>& batches) {
            return sync() ? std::optional(std::vector<bool>(batches.size(), true)) : std::nullopt;
          })
               : SyncEach()) {}

GroupCommitWriter::GroupCommitWriter(std::string_view backend, const StoreOptions& options,
                                     CommitBatch commit, Recover recover, Check check,
                                     SyncEach syncEach)
    : backend_(backend),
      options_(options),
      commit_(std::move(commit)),
      recover_(std::move(recover)),
      check_(std::move(check)),
      sync_(std::move(syncEach)) {
  if (sync_) syncThread_ = std::thread([this] { runSync(); });
  thread_ = std::thread([this] { run(); });
}

GroupCommitWriter::~GroupCommitWriter() { close(); }

void GroupCommitWriter::submit(RecordToStore record,
                               std::function<void(std::optional<std::int64_t>)> done) {
  {
    std::lock_guard lock(mutex_);
    // Queued and syncing records share the capacity: with capacity 100, 60 queued and 40 awaiting
    // the sync, the next record is refused.
    if (!closing_ && !failing_ && queue_.size() + syncing_ < options_.queueCapacity) {
      queue_.push_back(PendingRecord{std::move(record), std::time(nullptr), std::move(done)});
      wake_.notify_one();
      return;
    }
  }
  done(std::nullopt);
}

void GroupCommitWriter::close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    wake_.notify_one();
  }
  // run returns only with queue_ empty, so every record submitted before closing_ was set has been
  // committed or refused.
  if (thread_.joinable()) thread_.join();
  // The writer has handed over its last batch.
  {
    std::lock_guard lock(mutex_);
    // Set only after the join, so the sync thread outlives the writer's last handover.
    syncStopping_ = true;
    syncWake_.notify_one();
  }
  if (syncThread_.joinable()) syncThread_.join();
}

std::size_t GroupCommitWriter::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + syncing_;
}

bool GroupCommitWriter::healthy() const {
  std::lock_guard lock(mutex_);
  return !failing_ && queue_.size() + syncing_ < options_.queueCapacity;
}

bool GroupCommitWriter::guarded(std::string_view what, const std::function<bool()>& call) {
  try {
    return call();
  } catch (const std::exception& error) {
    logStoreError(backend_, std::string(what) + ": " + error.what());
  } catch (...) {
    logStoreError(backend_, std::string(what) + ": an unknown error");
  }
  return false;
}

void GroupCommitWriter::noteCheck(bool answered, std::unique_lock<std::mutex>& lock) {
  if (!options_.faults || !options_.faults->afterCheck) return;
  // The hook runs without mutex_, so it may call healthy or queued.
  lock.unlock();
  options_.faults->afterCheck(answered);
  lock.lock();
}

void GroupCommitWriter::failQueued(std::unique_lock<std::mutex>& lock) {
  std::deque<PendingRecord> refused;
  refused.swap(queue_);
  lock.unlock();
  for (PendingRecord& pending : refused) answer(backend_, pending, std::nullopt);
  lock.lock();
}

// Entered and left locked; the commit runs unlocked so submit can go on queueing.
void GroupCommitWriter::commitBatch(std::vector<PendingRecord>& batch,
                                    std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::optional<std::vector<std::int64_t>> ids;
  bool committed = guarded("commit", [&] {
    ids = commit_(batch);
    // A count of ids other than the batch's size counts as a failed commit.
    return ids && ids->size() == batch.size();
  });
  // The health is set before anyone hears of the outcome, so that a client
  // told 503 never finds /healthz still saying "ok".
  if (!committed) {
    lock.lock();
    failing_ = true;
    lock.unlock();
  }
  // With a sync, these records are answered by runSync once their batch is known durable, not
  // here.
  if (committed && sync_) {
    Committed done{std::move(batch), std::move(*ids)};
    lock.lock();
    bool handedOver = guarded("sync", [&] {
      toSync_.push_back(std::move(done));  // on failure, `done` keeps the batch
      return true;
    });
    if (handedOver) {
      syncing_ += toSync_.back().batch.size();
      syncWake_.notify_one();
      return;
    }
    // No memory to hand it over: refused, as for a failed commit.
    failing_ = true;
    lock.unlock();
    // The batch is taken back and refused below; ids is not read once committed is false.
    batch = std::move(done.batch);
    committed = false;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    answer(backend_, batch[i], committed ? std::optional<std::int64_t>((*ids)[i]) : std::nullopt);
  }
  lock.lock();
}

// Takes every batch handed over since its last pass, so one sync covers several commits.
void GroupCommitWriter::runSync() {
  std::unique_lock lock(mutex_);
  for (;;) {
    syncWake_.wait(lock, [this] { return syncStopping_ || !toSync_.empty(); });
    if (toSync_.empty()) return;  // stopping, and everything is answered
    std::vector<Committed> pending;
    pending.swap(toSync_);
    lock.unlock();
    std::optional<std::vector<bool>> durable;
    bool told = guarded("sync", [&] {
      std::vector<const std::vector<std::int64_t>*> ids;
      ids.reserve(pending.size());
      for (const Committed& done : pending) ids.push_back(&done.ids);
      durable = sync_(ids);
      return durable && durable->size() == pending.size();
    });
    if (!told) {
      lock.lock();
      failing_ = true;
      lock.unlock();
    }
    std::size_t answered = 0;
    for (std::size_t b = 0; b < pending.size(); ++b) {
      Committed& done = pending[b];
      // Only a batch the sync marked durable gets its ids: {true, false} answers the first batch's
      // records and refuses the second's.
      bool stored = told && (*durable)[b];
      for (std::size_t i = 0; i < done.batch.size(); ++i) {
        answer(backend_, done.batch[i],
               stored ? std::optional<std::int64_t>(done.ids[i]) : std::nullopt);
      }
      answered += done.batch.size();
    }
    lock.lock();
    // Lowered only after the answers, so queued and healthy count these records until then.
    syncing_ -= answered;
  }
}

void GroupCommitWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // failQueued refuses what was queued when the failure was noted; later passes find the queue
    // empty, since submit refuses while failing_ is set.
    if (failing_) {
      failQueued(lock);
      if (closing_) return;
      wake_.wait_for(lock, kRecoverInterval, [this] { return closing_; });
      if (closing_) return;
      lock.unlock();
      bool recovered = guarded("reconnect", recover_);
      lock.lock();
      if (recovered) failing_ = false;
      noteCheck(recovered, lock);
      continue;
    }
    // An idle second ends in a check, so healthy stays current without traffic; a failed check
    // starts recovery.
    bool woken =
        wake_.wait_for(lock, kCheckInterval, [this] { return closing_ || !queue_.empty(); });
    if (!woken) {
      lock.unlock();
      bool answered = guarded("check", check_);
      lock.lock();
      if (!answered) failing_ = true;
      noteCheck(answered, lock);
      continue;
    }
    // Woken with an empty queue means closing; records still queued at close are committed first,
    // e.g. 250 with maxBatch 100 give batches of 100, 100 and 50.
    if (queue_.empty()) return;  // closing, and everything is committed
    std::vector<PendingRecord> batch;
    // maxBatch 0 counts as 1; with 7 queued and maxBatch 5, five are taken and two wait.
    std::size_t take = std::min(queue_.size(), std::max<std::size_t>(options_.maxBatch, 1));
    // Reserved before any record leaves the queue: should it fail, every
    // record is still queued and gets its refusal.
    if (!guarded("batch", [&] {
          batch.reserve(take);
          return true;
        })) {
      // The next pass then refuses the whole queue, these records included.
      failing_ = true;
      continue;
    }
    for (std::size_t i = 0; i < take; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    commitBatch(batch, lock);
  }
}

}  // namespace netcheck::server
