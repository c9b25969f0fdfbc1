#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace netcheck::server {

// The counters /metrics shows. Every method may be called from any thread.
class Metrics {
 public:
  Metrics();
  // One answered request; `route` is the router's name for its path, so
  // the label set stays bounded whatever paths clients make up.
  void countRequest(std::string_view route, int status);
  void connectionOpened() { openConnections_.fetch_add(1, std::memory_order_relaxed); }
  void connectionClosed() { openConnections_.fetch_sub(1, std::memory_order_relaxed); }
  std::int64_t openConnections() const { return openConnections_.load(); }
  // A connection closed at once because the limit was reached.
  void connectionRefused() { refusedConnections_.fetch_add(1, std::memory_order_relaxed); }
  // One delivery attempt of a notification.
  void notificationAttempt(bool delivered) {
    (delivered ? deliveredAttempts_ : failedAttempts_).fetch_add(1, std::memory_order_relaxed);
  }
  // The login pool's checks waiting now, and how many it lets wait.
  void loginQueue(std::size_t waiting, std::size_t limit) {
    loginQueueDepth_.store(waiting, std::memory_order_relaxed);
    loginQueueCapacity_.store(limit, std::memory_order_relaxed);
  }
  // Lines made at each scrape by someone else (the records' series, the
  // store's gauges), after the counters. A source runs on the I/O thread
  // and must not block.
  void addSource(std::function<std::string()> source);

  // The Prometheus text exposition format (version 0.0.4).
  std::string prometheusText() const;

 private:
  // The counters of this class, under its lock.
  std::string counterText() const;

  // Requests by route and status, each key counted by one thread only.
  struct RouteStatusLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      int byRoute = std::string_view(a.first).compare(std::string_view(b.first));
      return byRoute < 0 || (byRoute == 0 && a.second < b.second);
    }
  };
  using RequestCounts = std::map<std::pair<std::string, int>, std::uint64_t, RouteStatusLess>;
  // The requests one thread counted, under a lock that only that thread
  // and a scrape take, so that the I/O threads never wait for each other.
  struct RequestShard {
    std::mutex mutex;
    RequestCounts counts;
  };
  RequestShard& shardOfThisThread();
  // Every shard's counts added up.
  RequestCounts requestCounts() const;

  mutable std::mutex mutex_;
  // Tells a thread's cached shard of this object from one of an object
  // that had the same address before.
  const std::uint64_t id_;
  mutable std::mutex shardsMutex_;
  std::unordered_map<std::thread::id, std::unique_ptr<RequestShard>> shards_;
  std::atomic<std::int64_t> openConnections_{0};
  std::atomic<std::uint64_t> refusedConnections_{0};
  std::atomic<std::uint64_t> deliveredAttempts_{0};
  std::atomic<std::uint64_t> failedAttempts_{0};
  std::atomic<std::size_t> loginQueueDepth_{0};
  std::atomic<std::size_t> loginQueueCapacity_{0};
  std::vector<std::function<std::string()>> sources_;
};

}  // namespace netcheck::server
