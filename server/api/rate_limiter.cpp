/*
 * Implements the per-client token bucket under one mutex. Each call first drops up to kExpirySteps
 * least recently used buckets that would be full by now. It then refills the caller's bucket for
 * the time since its last use and takes a token.
 */
#include "api/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace netcheck::server {
namespace {

// Least recently used buckets looked at per call, to drop those full again.
constexpr std::size_t kExpirySteps = 2;

}  // namespace

RateLimiter::RateLimiter(int perMinute, std::size_t tableSize)
    : perMinute_(perMinute), buckets_(perMinute > 0 ? tableSize : 1) {}

bool RateLimiter::allow(const IPAddress& client, int& retryAfterSeconds, Clock::time_point now) {
  if (perMinute_ <= 0) return true;
  const double capacity = perMinute_;
  const double perSecond = perMinute_ / 60.0;
  std::lock_guard lock(mutex_);
  // A bucket that has filled up again carries no state.
  buckets_.expireOldest(kExpirySteps, [&](const Bucket& bucket) {
    double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    return bucket.tokens + elapsed * perSecond >= capacity;
  });
  bool fresh = false;
  Bucket& bucket = buckets_.touch(clientKeyOf(client), fresh);
  if (fresh) {
    bucket = Bucket{capacity, now};
  } else {
    double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    // A clock reading earlier than the bucket's own adds nothing rather than removing tokens.
    bucket.tokens = std::min(capacity, bucket.tokens + std::max(0.0, elapsed) * perSecond);
    bucket.updated = now;
  }
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return true;
  }
  // At 6 per minute (0.1 a second) with 0.5 tokens left, the next token is (1 - 0.5) / 0.1 = 5
  // seconds away.
  retryAfterSeconds = std::max(1, static_cast<int>(std::ceil((1 - bucket.tokens) / perSecond)));
  return false;
}

std::size_t RateLimiter::size() {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

}  // namespace netcheck::server
