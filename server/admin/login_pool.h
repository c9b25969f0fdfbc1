#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace netcheck::server {

// The threads that check passwords (argon2id, 64 MiB and tens of
// milliseconds each), apart from every other pool, with a bounded queue:
// a flood of logins waits here or is refused, and never holds the threads
// that answer pages, health or the check program.
class LoginPool {
 public:
  // Called with the checks waiting and `queueLimit`, under the pool's lock
  // (so it must be quick), at the start and whenever the queue changes.
  using QueueWatcher = std::function<void(std::size_t waiting, std::size_t limit)>;

  LoginPool(int threads, std::size_t queueLimit, QueueWatcher watcher = {});
  // Runs what is queued, then joins the threads.
  ~LoginPool();
  LoginPool(const LoginPool&) = delete;
  LoginPool& operator=(const LoginPool&) = delete;

  // Queues `job`; false, and `job` dropped, when `queueLimit` jobs already wait.
  bool tryPost(std::function<void()> job);

 private:
  void run();
  void queueChanged();

  std::size_t queueLimit_;
  QueueWatcher watcher_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace netcheck::server
