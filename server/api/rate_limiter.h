#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

#include "common/ip_address.h"
#include "util/limiter_table.h"

namespace netcheck::server {

// Submissions per client (an IPv4 address, an IPv6 /64): a token bucket
// holding `perMinute` tokens, refilled at `perMinute` a minute. 0 lets
// everything through. The buckets live in a table of `tableSize` entries
// that forgets the least recently used client when full (who then starts
// with a full bucket again), so memory does not grow with the number of
// clients.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultTableSize = 100'000;

  explicit RateLimiter(int perMinute, std::size_t tableSize = kDefaultTableSize);

  // Takes a token for `client`; when none is left returns false and sets
  // `retryAfterSeconds` to when the next one is there (at least 1).
  bool allow(const IPAddress& client, int& retryAfterSeconds, Clock::time_point now = Clock::now());

  // Clients with a bucket now (those not yet forgotten).
  std::size_t size();

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point updated;
  };

  int perMinute_;
  std::mutex mutex_;
  LimiterTable<Bucket> buckets_;
};

}  // namespace netcheck::server
