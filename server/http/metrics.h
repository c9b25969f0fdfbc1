#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace netcheck::server {

// The counters /metrics shows. Every method may be called from any thread.
class Metrics {
 public:
  // One answered request; `route` is the router's name for its path, so
  // the label set stays bounded whatever paths clients make up.
  void countRequest(std::string_view route, int status);
  void connectionOpened() { openConnections_.fetch_add(1, std::memory_order_relaxed); }
  void connectionClosed() { openConnections_.fetch_sub(1, std::memory_order_relaxed); }
  std::int64_t openConnections() const { return openConnections_.load(); }
  // A connection closed at once because the limit was reached.
  void connectionRefused() { refusedConnections_.fetch_add(1, std::memory_order_relaxed); }
  // A record the store committed, `latency` after it was handed over.
  void recordStored(std::chrono::steady_clock::duration latency);
  // A record the store could not take.
  void recordRefusedByStore() { storeRefusals_.fetch_add(1, std::memory_order_relaxed); }

  // The Prometheus text exposition format (version 0.0.4).
  std::string prometheusText() const;

 private:
  static constexpr std::array<double, 12> kLatencyBuckets = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, int>, std::uint64_t> requests_;
  std::array<std::uint64_t, kLatencyBuckets.size()> latencyCounts_{};
  std::uint64_t stored_ = 0;
  double latencySum_ = 0;
  std::atomic<std::int64_t> openConnections_{0};
  std::atomic<std::uint64_t> refusedConnections_{0};
  std::atomic<std::uint64_t> storeRefusals_{0};
};

}  // namespace netcheck::server
