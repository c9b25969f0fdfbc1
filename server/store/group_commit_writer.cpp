#include "store/group_commit_writer.h"

#include <chrono>
#include <ctime>

namespace netcheck::server {
namespace {

constexpr auto kRecoverInterval = std::chrono::milliseconds(500);

}  // namespace

GroupCommitWriter::GroupCommitWriter(const StoreOptions& options, CommitBatch commit,
                                     Recover recover)
    : options_(options), commit_(std::move(commit)), recover_(std::move(recover)) {
  thread_ = std::thread([this] { run(); });
}

GroupCommitWriter::~GroupCommitWriter() { close(); }

void GroupCommitWriter::submit(RecordToStore record,
                               std::function<void(std::optional<std::int64_t>)> done) {
  {
    std::lock_guard lock(mutex_);
    if (!closing_ && !failing_ && queue_.size() < options_.queueCapacity) {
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
  if (thread_.joinable()) thread_.join();
}

bool GroupCommitWriter::failing() const {
  std::lock_guard lock(mutex_);
  return failing_;
}

void GroupCommitWriter::failQueued(std::unique_lock<std::mutex>& lock) {
  std::deque<PendingRecord> refused;
  refused.swap(queue_);
  lock.unlock();
  for (PendingRecord& pending : refused) pending.done(std::nullopt);
  lock.lock();
}

void GroupCommitWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (failing_) {
      failQueued(lock);
      if (closing_) return;
      wake_.wait_for(lock, kRecoverInterval, [this] { return closing_; });
      if (closing_) return;
      lock.unlock();
      bool recovered = recover_();
      lock.lock();
      if (recovered) failing_ = false;
      continue;
    }
    wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, and everything is committed
    std::vector<PendingRecord> batch;
    std::size_t take = std::min(queue_.size(), std::max<std::size_t>(options_.maxBatch, 1));
    batch.reserve(take);
    for (std::size_t i = 0; i < take; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    std::optional<std::vector<std::int64_t>> ids = commit_(batch);
    bool committed = ids && ids->size() == batch.size();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i].done(committed ? std::optional<std::int64_t>((*ids)[i]) : std::nullopt);
    }
    lock.lock();
    if (!committed) failing_ = true;
  }
}

}  // namespace netcheck::server
