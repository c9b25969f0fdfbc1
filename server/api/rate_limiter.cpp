#include "api/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace netcheck::server {
namespace {

constexpr std::chrono::minutes kSweepInterval(1);

}  // namespace

bool RateLimiter::allow(const IPAddress& client, int& retryAfterSeconds, Clock::time_point now) {
  if (perMinute_ <= 0) return true;
  const double capacity = perMinute_;
  const double perSecond = perMinute_ / 60.0;
  std::lock_guard lock(mutex_);
  if (now - lastSweep_ >= kSweepInterval) forgetFullBuckets(now);
  auto [it, fresh] = buckets_.try_emplace(ipText(client), Bucket{capacity, now});
  Bucket& bucket = it->second;
  if (!fresh) {
    double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    bucket.tokens = std::min(capacity, bucket.tokens + std::max(0.0, elapsed) * perSecond);
    bucket.updated = now;
  }
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return true;
  }
  retryAfterSeconds = std::max(1, static_cast<int>(std::ceil((1 - bucket.tokens) / perSecond)));
  return false;
}

void RateLimiter::forgetFullBuckets(Clock::time_point now) {
  lastSweep_ = now;
  const double perSecond = perMinute_ / 60.0;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    double elapsed = std::chrono::duration<double>(now - it->second.updated).count();
    if (it->second.tokens + elapsed * perSecond >= perMinute_) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace netcheck::server
