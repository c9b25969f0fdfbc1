#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "common/ip_address.h"

namespace netcheck::server {

// Submissions per client address: a token bucket holding `perMinute`
// tokens, refilled at `perMinute` a minute. 0 lets everything through.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimiter(int perMinute) : perMinute_(perMinute) {}

  // Takes a token for `client`; when none is left returns false and sets
  // `retryAfterSeconds` to when the next one is there (at least 1).
  bool allow(const IPAddress& client, int& retryAfterSeconds, Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point updated;
  };
  // Full buckets carry no state; they are dropped now and then.
  void forgetFullBuckets(Clock::time_point now);

  int perMinute_;
  std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;  // by address text
  Clock::time_point lastSweep_{};
};

}  // namespace netcheck::server
