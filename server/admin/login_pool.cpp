/*
 * A fixed set of worker threads drains a bounded FIFO. tryPost queues under the mutex and wakes
 * one worker. run takes one job at a time and runs it outside the lock. The destructor sets
 * stopping_, and workers exit once the queue is empty.
 */
#include "admin/login_pool.h"

#include <utility>

namespace netcheck::server {

LoginPool::LoginPool(int threads, std::size_t queueLimit, QueueWatcher watcher)
    : queueLimit_(queueLimit), watcher_(std::move(watcher)) {
  // Reports the empty queue once before any worker starts.
  queueChanged();
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

LoginPool::~LoginPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool LoginPool::tryPost(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= queueLimit_) return false;
    queue_.push_back(std::move(job));
    queueChanged();
  }
  ready_.notify_one();
  return true;
}

void LoginPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Workers return only on an empty queue, so jobs queued before shutdown still run.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      queueChanged();
    }
    job();
  }
}

void LoginPool::queueChanged() {
  if (watcher_) watcher_(queue_.size(), queueLimit_);
}

}  // namespace netcheck::server
